/*
 * Builds the JSON description of an edition and its record types. DescribeRecords opens the
 * recordTypes array and lends its writer to the callback, which must end every object it begins
 * before the array is closed.
 */
#include "models/schema.h"

#include <span>

#include "models/customer.h"

namespace models {
namespace {

// Keys come from the customers' member table, so they match those in the records; an empty span
// gives an empty array.
void WriteKeys(json::Writer& writer, std::string_view name, std::span<const CustomerText> texts) {
  writer.Key(name);
  writer.BeginArray();
  for (const CustomerText text : texts) writer.String(KeyOf(kCustomerMembers, text));
  writer.EndArray();
}

}  // namespace

std::string DescribeRecords(const Edition& edition,
                            const std::function<void(json::Writer&)>& write_record_types) {
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("edition");
  writer.String(edition.name);
  writer.Key("login");
  writer.Bool(edition.login);
  writer.Key("recordTypes");
  writer.BeginArray();
  write_record_types(writer);
  writer.EndArray();
  writer.EndObject();
  return text;
}

void WriteCustomerDescription(json::Writer& writer, const Edition& edition) {
  writer.BeginObject();
  // Adds members to the object already open, so the edition's rules can follow in it.
  WriteRecordTypeMembers(writer, kCustomerType);
  writer.Key("latestFirst");
  writer.Bool(edition.customers_latest_first);
  WriteKeys(writer, "creationMembers", edition.creation_members);
  WriteKeys(writer, "importColumns", edition.import_columns);
  WriteKeys(writer, "duplicateKey", edition.duplicate_key);
  writer.EndObject();
}

}  // namespace models
