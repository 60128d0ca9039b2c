// Request bodies of the JSON API: the first JSON value, decoded into each kind of request the
// handlers take. A record that decodes must write JSON that reads back whole.

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/json/json.h"
#include "models/customer.h"
#include "models/fields.h"
#include "models/followup.h"

namespace {

void CheckWritten(const std::string& text) {
  json::Value value;
  if (!json::ParseWhole(text, &value).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value body;
  if (!json::ParseFirst(fuzz::AsText(data, size), &body).ok()) return 0;

  models::Customer customer;
  if (models::DecodeCustomer(body, &customer).ok()) {
    std::string text;
    json::Writer writer(text, 2);
    models::WriteCustomer(writer, customer);
    CheckWritten(text);
  }
  models::FollowUp follow_up;
  if (models::DecodeFollowUp(body, &follow_up).ok()) {
    std::string text;
    json::Writer writer(text);
    models::WriteFollowUp(writer, follow_up);
    CheckWritten(text);
  }
  models::UpdateCustomerRequest customer_change;
  (void)models::DecodeUpdateCustomerRequest(body, &customer_change);
  models::UpdateFollowUpRequest follow_up_change;
  (void)models::DecodeUpdateFollowUpRequest(body, &follow_up_change);

  // The login request's shape: two texts, matched without regard to letter case.
  std::string username;
  std::string password;
  const json::Field fields[] = {models::TextField("username", &username),
                                models::TextField("password", &password)};
  (void)json::DecodeObject(body, "LoginRequest", fields);
  return 0;
}
