#include "models/customer.h"

#include <functional>

#include "models/fields.h"

namespace models {

void WriteCustomer(json::Writer& writer, const Customer& c) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(c.ID);
  writer.Key("createdAt");
  writer.String(c.CreatedAt.Format());
  const std::pair<const char*, const std::string*> texts[] = {
      {"customerName", &c.CustomerName},
      {"intendedProduct", &c.IntendedProduct},
      {"version", &c.Version},
      {"description", &c.Description},
      {"solution", &c.Solution},
      {"type", &c.Type},
      {"module", &c.Module},
      {"statusProgress", &c.StatusProgress},
      {"reporter", &c.Reporter},
  };
  for (const auto& [key, text] : texts) {
    writer.Key(key);
    writer.String(*text);
  }
  writer.EndObject();
}

Status DecodeCustomer(const json::Value& value, Customer* c) {
  const json::Field fields[] = {
      TextField("id", &c->ID),
      TimeField("createdAt", &c->CreatedAt),
      TextField("customerName", &c->CustomerName),
      TextField("intendedProduct", &c->IntendedProduct),
      TextField("version", &c->Version),
      TextField("description", &c->Description),
      TextField("solution", &c->Solution),
      TextField("type", &c->Type),
      TextField("module", &c->Module),
      TextField("statusProgress", &c->StatusProgress),
      TextField("reporter", &c->Reporter),
  };
  return json::DecodeObject(value, "Customer", fields);
}

Status DecodeUpdateCustomerRequest(const json::Value& value, UpdateCustomerRequest* r) {
  const json::Field fields[] = {
      OptionalTextField("customerName", &r->CustomerName),
      OptionalTextField("intendedProduct", &r->IntendedProduct),
      OptionalTextField("version", &r->Version),
      OptionalTextField("description", &r->Description),
      OptionalTextField("solution", &r->Solution),
      OptionalTextField("type", &r->Type),
      OptionalTextField("module", &r->Module),
      OptionalTextField("statusProgress", &r->StatusProgress),
      OptionalTextField("reporter", &r->Reporter),
  };
  return json::DecodeObject(value, "UpdateCustomerRequest", fields);
}

bool SameTexts(const Customer& a, const Customer& b) {
  return a.CustomerName == b.CustomerName && a.IntendedProduct == b.IntendedProduct &&
         a.Version == b.Version && a.Description == b.Description && a.Solution == b.Solution &&
         a.Type == b.Type && a.Module == b.Module && a.StatusProgress == b.StatusProgress &&
         a.Reporter == b.Reporter;
}

bool SameCustomer(const Customer& a, const Customer& b, Edition edition) {
  return edition == Edition::kServerBasic ? SameTexts(a, b) : a.Description == b.Description;
}

std::size_t SameCustomerHash(const Customer& c, Edition edition) {
  const std::hash<std::string> hash;
  if (edition != Edition::kServerBasic) return hash(c.Description);
  std::size_t combined = 0;
  for (const std::string* text :
       {&c.CustomerName, &c.IntendedProduct, &c.Version, &c.Description, &c.Solution, &c.Type,
        &c.Module, &c.StatusProgress, &c.Reporter}) {
    combined = combined * 31 + hash(*text);
  }
  return combined;
}

}  // namespace models
