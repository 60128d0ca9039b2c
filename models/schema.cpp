#include "models/schema.h"

#include <span>

#include "internal/json/json.h"
#include "models/customer.h"
#include "models/followup.h"

namespace models {
namespace {

void WriteKeys(json::Writer& writer, std::string_view name, std::span<const CustomerText> texts) {
  writer.Key(name);
  writer.BeginArray();
  for (const CustomerText text : texts) writer.String(KeyOf(kCustomerMembers, text));
  writer.EndArray();
}

}  // namespace

std::string DescribeRecords(const Edition& edition) {
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("edition");
  writer.String(edition.name);
  writer.Key("login");
  writer.Bool(edition.login);
  writer.Key("recordTypes");
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("name");
  writer.String("customers");
  writer.Key("members");
  WriteMemberDescriptions(writer, kCustomerMembers);
  writer.Key("latestFirst");
  writer.Bool(edition.customers_latest_first);
  WriteKeys(writer, "creationMembers", edition.creation_members);
  WriteKeys(writer, "importColumns", edition.import_columns);
  WriteKeys(writer, "duplicateKey", edition.duplicate_key);
  writer.EndObject();
  if (edition.follow_ups) {
    writer.BeginObject();
    writer.Key("name");
    writer.String("followups");
    writer.Key("members");
    WriteMemberDescriptions(writer, kFollowUpMembers);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return text;
}

}  // namespace models
