#pragma once

// The customer record as it is stored, sent and changed: the record, the change a client asks for,
// and the member table that drives their JSON forms. Records and changes are plain values owned
// by whoever holds them; the functions below keep nothing and may be called from any thread at
// once. A decoding failure is Invalid and names the member at fault (see json.h); the members
// read before it are left set.

#include <array>
#include <optional>
#include <string>

#include "internal/clock/time.h"
#include "internal/json/json.h"
#include "internal/status/status.h"
#include "models/members.h"

namespace models {

// One customer record.
struct Customer {
  std::string ID;
  clock_time::Time CreatedAt;
  std::string CustomerName;
  std::string IntendedProduct;
  std::string Version;
  std::string Description;
  std::string Solution;
  std::string Type;
  std::string Module;
  std::string StatusProgress;
  std::string Reporter;
};

// A change to one customer: each present member replaces the record's member of the same name.
struct UpdateCustomerRequest {
  std::optional<std::string> CustomerName;
  std::optional<std::string> IntendedProduct;
  std::optional<std::string> Version;
  std::optional<std::string> Description;
  std::optional<std::string> Solution;
  std::optional<std::string> Type;
  std::optional<std::string> Module;
  std::optional<std::string> StatusProgress;
  std::optional<std::string> Reporter;
};

// The customer's members, in the order of its JSON members everywhere. A new member is added
// here and in the two structs; models/edition.h says which editions create, import and compare
// by it.
inline constexpr auto kCustomerMembers = std::to_array<Member<Customer, UpdateCustomerRequest>>({
    {"id", &Customer::ID},
    {"createdAt", &Customer::CreatedAt},
    {"customerName", &Customer::CustomerName, &UpdateCustomerRequest::CustomerName},
    {"intendedProduct", &Customer::IntendedProduct, &UpdateCustomerRequest::IntendedProduct},
    {"version", &Customer::Version, &UpdateCustomerRequest::Version},
    {"description", &Customer::Description, &UpdateCustomerRequest::Description},
    {"solution", &Customer::Solution, &UpdateCustomerRequest::Solution},
    {"type", &Customer::Type, &UpdateCustomerRequest::Type},
    {"module", &Customer::Module, &UpdateCustomerRequest::Module},
    {"statusProgress", &Customer::StatusProgress, &UpdateCustomerRequest::StatusProgress},
    {"reporter", &Customer::Reporter, &UpdateCustomerRequest::Reporter},
});

using CustomerText = std::string Customer::*;
// The texts a person enters: every text member a change can set, in member order.
inline constexpr auto kCustomerTexts =
    ChangeableTexts<CountChangeableTexts(kCustomerMembers)>(kCustomerMembers);

// Writes the record as a JSON object with all its members in member order.
void WriteCustomer(json::Writer& writer, const Customer& customer);
// Reads a record from a data-file element (an object or null); wrong kinds fail.
Status DecodeCustomer(const json::Value& value, Customer* customer);
// Reads a change body's value (object or null) by the request-body rules.
Status DecodeUpdateCustomerRequest(const json::Value& value, UpdateCustomerRequest* request);
// Replaces each member of *customer whose new value request holds.
void ApplyCustomerChange(const UpdateCustomerRequest& request, Customer* customer);

}  // namespace models
