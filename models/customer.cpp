/*
 * Binds the table-driven templates of models/members.h to kCustomerMembers, so encoding, decoding
 * and changes share one member list.
 */
#include "models/customer.h"

namespace models {

void WriteCustomer(json::Writer& writer, const Customer& customer) {
  WriteMembers(writer, customer, kCustomerMembers);
}

Status DecodeCustomer(const json::Value& value, Customer* customer) {
  return DecodeMembers(value, customer, kCustomerMembers);
}

Status DecodeUpdateCustomerRequest(const json::Value& value, UpdateCustomerRequest* request) {
  // The table gives id and createdAt no change pointer, so no decoder field is built for them.
  return DecodeChange(value, request, kCustomerMembers);
}

void ApplyCustomerChange(const UpdateCustomerRequest& request, Customer* customer) {
  ApplyChange(request, customer, kCustomerMembers);
}

}  // namespace models
