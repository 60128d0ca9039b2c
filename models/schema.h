#pragma once

// The description of the records a program keeps, as the screen builds its views from it: the
// edition, and each record type it keeps with its members (see WriteMemberDescriptions), for
// customers with the edition's rules. The functions keep nothing and may be called from any
// thread.

#include <functional>
#include <string>

#include "internal/json/json.h"
#include "models/edition.h"

namespace models {

// The description as a JSON object, {"edition": name, "login": bool, "recordTypes": [...]}, the
// array filled by write_record_types, one object per record type.
std::string DescribeRecords(const Edition& edition,
                            const std::function<void(json::Writer&)>& write_record_types);

// The customers' object: {"name": "customers", "members": [...], "latestFirst": bool,
// "creationMembers": [keys], "importColumns": [keys], "duplicateKey": [keys]}.
void WriteCustomerDescription(json::Writer& writer, const Edition& edition);

// The object of a record type with no rules beyond its members: {"name", "members"}.
template <typename Type>
void WriteRecordTypeDescription(json::Writer& writer, const Type& type) {
  writer.BeginObject();
  WriteRecordTypeMembers(writer, type);
  writer.EndObject();
}

}  // namespace models
