#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/clock/time.h"
#include "internal/json/json.h"
#include "internal/status/status.h"
#include "models/edition.h"

namespace models {

// One customer record. The member order is the order of its JSON members everywhere.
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

// Writes the record as a JSON object with all eleven members in member order.
void WriteCustomer(json::Writer& writer, const Customer& customer);
// Reads a record from a data-file element (an object or null); wrong kinds fail.
Status DecodeCustomer(const json::Value& value, Customer* customer);
// Reads a change body's value (object or null) by the request-body rules.
Status DecodeUpdateCustomerRequest(const json::Value& value, UpdateCustomerRequest* request);

// Whether the nine text members of a and b are equal, byte for byte.
bool SameTexts(const Customer& a, const Customer& b);

// Whether a and b count as the same customer by the edition's rule: an equal Description, or in
// server-basic equal nine texts.
bool SameCustomer(const Customer& a, const Customer& b, Edition edition);
// A hash of what SameCustomer compares, equal for records it counts as the same.
std::size_t SameCustomerHash(const Customer& customer, Edition edition);

}  // namespace models
