// Request bodies of the JSON API: the first JSON value, read as the body arrives (in pieces of
// a size the first input byte sets) and decoded into each kind of request the handlers take.
// Reading it as it arrives must give what reading the whole text gives, and a record that
// decodes must write JSON that reads back whole.

#include <algorithm>
#include <cstdlib>
#include <optional>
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
  if (size == 0) return 0;
  // The first byte sets how many bytes each read of the body gives (0: as many as asked for).
  const std::size_t step = data[0] == 0 ? size : data[0];
  std::string_view text = fuzz::AsText(data + 1, size - 1);

  // The body as it arrives must read as the same text does.
  std::string_view unread = text;
  json::Value body;
  Status read = json::ReadFirst(
      [&unread, step](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
        std::size_t count = std::min({step, capacity, unread.size()});
        std::copy_n(unread.data(), count, buffer);
        unread.remove_prefix(count);
        return count;
      },
      &body);
  json::Value parsed;
  Status whole = json::ParseFirst(text, &parsed);
  if (read.code() != whole.code() || read.message() != whole.message()) std::abort();
  if (!read.ok()) return 0;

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
  // The change requests and the login shape are only decoded: any outcome is right for arbitrary
  // text, and what is looked for is a crash or a leak.
  models::UpdateCustomerRequest customer_change;
  models::DecodeUpdateCustomerRequest(body, &customer_change).IgnoreError();
  models::UpdateFollowUpRequest follow_up_change;
  models::DecodeUpdateFollowUpRequest(body, &follow_up_change).IgnoreError();

  // The login request's shape: two texts, matched without regard to letter case.
  std::string username;
  std::string password;
  const json::Field fields[] = {models::TextField("username", &username),
                                models::TextField("password", &password)};
  json::DecodeObject(body, fields).IgnoreError();
  return 0;
}
