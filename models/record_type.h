#pragma once

// A record type as a whole: its name and the table of its members (members.h). From this the
// store, the API handler, the routes and the screen's view of a record type are made, so that a
// record type of plain members needs nothing but its description and one line at start-up. Its
// records have the members ID and CreatedAt. Descriptions are constants: any thread may use them.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "internal/json/json.h"
#include "models/members.h"

namespace models {

template <typename RecordT, typename ChangeT, std::size_t N>
struct RecordType {
  using Record = RecordT;
  using Change = ChangeT;

  // The collection's path piece ("/api/<name>", "/api/<name>/<id>"), its data file
  // ("./data/<name>.json") and the name the screen knows it by.
  std::string_view name;
  // The member of a page reply that holds the records.
  std::string_view list_key;
  // The error reply to an identifier no record has.
  std::string_view not_found;
  // What the screen calls the records, in zh-CN and in English.
  std::string_view chinese;
  std::string_view english;
  const std::array<Member<Record, Change>, N>& members;
  // The filters the list offers, in the order it shows them.
  std::span<const Filter> filters = {};
};

// Writes the type's name, list key, labels, members' descriptions and filters as members of the
// object being written.
template <typename Record, typename Change, std::size_t N>
void WriteRecordTypeMembers(json::Writer& writer, const RecordType<Record, Change, N>& type) {
  writer.Key("name");
  writer.String(type.name);
  writer.Key("listKey");
  writer.String(type.list_key);
  writer.Key("labels");
  writer.BeginObject();
  writer.Key("zh-CN");
  writer.String(type.chinese);
  writer.Key("en");
  writer.String(type.english);
  writer.EndObject();
  writer.Key("members");
  WriteMemberDescriptions(writer, type.members, type.filters);
  writer.Key("filters");
  writer.BeginArray();
  for (const Filter& filter : type.filters) {
    writer.BeginObject();
    writer.Key("param");
    writer.String(filter.param);
    writer.Key("key");
    writer.String(filter.key);
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace models
