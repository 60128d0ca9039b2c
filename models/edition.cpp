/*
 * Builds one decoder field per creation member, keyed from kCustomerMembers, so the edition's
 * table alone decides which members get filled.
 */
#include "models/edition.h"

#include <vector>

#include "models/fields.h"

namespace models {

Status DecodeCreateCustomerRequest(const json::Value& value, const Edition& edition,
                                   Customer* customer) {
  std::vector<json::Field> fields;
  fields.reserve(edition.creation_members.size());
  for (CustomerText member : edition.creation_members) {
    // Each field points into *customer; kServerBasic yields two, customerName and intendedProduct.
    fields.push_back(TextField(KeyOf(kCustomerMembers, member), &(customer->*member)));
  }
  return json::DecodeObject(value, fields);
}

}  // namespace models
