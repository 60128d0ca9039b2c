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
#include "models/record_type.h"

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
  // Extensions: how to reach the customer.
  std::string Phone;
  std::string ContactPerson;
  std::string WeChat;
  // Extension: the user name of the team member the customer is theirs; empty when nobody's.
  std::string Owner;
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
  std::optional<std::string> Phone;
  std::optional<std::string> ContactPerson;
  std::optional<std::string> WeChat;
  std::optional<std::string> Owner;
};

// The customer's members, in the order of its JSON members everywhere: the original members,
// then any extension (see Origin). A new member is one line here and one in each struct; an
// original member would also change the edition rules below.
inline constexpr auto kCustomerMembers = std::to_array<Member<Customer, UpdateCustomerRequest>>({
    {"id", &Customer::ID, nullptr, {.chinese = "编号", .english = "ID"}},
    {"createdAt",
     &Customer::CreatedAt,
     nullptr,
     {.chinese = "创建时间", .english = "Created", .sortable = true}},
    {"customerName",
     &Customer::CustomerName,
     &UpdateCustomerRequest::CustomerName,
     {.chinese = "客户名称", .english = "Customer name", .sortable = true}},
    {"intendedProduct",
     &Customer::IntendedProduct,
     &UpdateCustomerRequest::IntendedProduct,
     {.chinese = "意向产品", .english = "Intended product", .sortable = true}},
    {"version",
     &Customer::Version,
     &UpdateCustomerRequest::Version,
     {.chinese = "版本", .english = "Version", .sortable = true}},
    {"description",
     &Customer::Description,
     &UpdateCustomerRequest::Description,
     {.chinese = "问题描述", .english = "Description", .multiline = true, .sortable = true}},
    {"solution",
     &Customer::Solution,
     &UpdateCustomerRequest::Solution,
     {.chinese = "解决方案", .english = "Solution", .multiline = true, .sortable = true}},
    {"type",
     &Customer::Type,
     &UpdateCustomerRequest::Type,
     {.chinese = "类型", .english = "Type", .sortable = true}},
    {"module",
     &Customer::Module,
     &UpdateCustomerRequest::Module,
     {.chinese = "模块", .english = "Module", .sortable = true}},
    {"statusProgress",
     &Customer::StatusProgress,
     &UpdateCustomerRequest::StatusProgress,
     {.chinese = "状态进度", .english = "Status", .sortable = true}},
    {"reporter",
     &Customer::Reporter,
     &UpdateCustomerRequest::Reporter,
     {.chinese = "报告人", .english = "Reporter", .sortable = true}},
    {"contactPerson",
     &Customer::ContactPerson,
     &UpdateCustomerRequest::ContactPerson,
     {.chinese = "联系人", .english = "Contact person", .origin = Origin::kExtension}},
    {"phone",
     &Customer::Phone,
     &UpdateCustomerRequest::Phone,
     {.chinese = "电话", .english = "Phone", .origin = Origin::kExtension}},
    {"wechat",
     &Customer::WeChat,
     &UpdateCustomerRequest::WeChat,
     {.chinese = "微信", .english = "WeChat", .origin = Origin::kExtension}},
    {"owner",
     &Customer::Owner,
     &UpdateCustomerRequest::Owner,
     {.chinese = "负责人", .english = "Owner", .origin = Origin::kExtension, .sortable = true}},
});
static_assert(WellFormed(kCustomerMembers));

// The filters of the customer list.
inline constexpr Filter kCustomerFilters[] = {
    {"status", "statusProgress"},
    {"type", "type"},
    {"reporter", "reporter"},
    {"owner", "owner"},
};

// The customers as a record type.
inline constexpr RecordType<Customer, UpdateCustomerRequest, kCustomerMembers.size()>
    kCustomerType = {.name = "customers",
                     .list_key = "customers",
                     .not_found = "Customer not found",
                     .chinese = "客户",
                     .english = "Customers",
                     .members = kCustomerMembers,
                     .filters = kCustomerFilters};

using CustomerText = std::string Customer::*;
// The texts a person enters: every text member a change can set, in member order.
inline constexpr auto kCustomerTexts =
    ChangeableTexts<CountChangeableTexts(kCustomerMembers)>(kCustomerMembers);
// The original ones among them.
inline constexpr auto kOriginalCustomerTexts =
    ChangeableTexts<CountChangeableTexts(kCustomerMembers, Texts::kOriginal)>(kCustomerMembers,
                                                                              Texts::kOriginal);

// The rules in which the editions differ for customers (see models::Edition), in original
// members only: an extension is never an import column by position nor in a duplicate key.
namespace customer_rules {
// Creation: every text, or the name and the intended product (later members stay empty).
inline constexpr auto& kCreateEveryText = kCustomerTexts;
inline constexpr CustomerText kCreateNameAndProduct[] = {&Customer::CustomerName,
                                                         &Customer::IntendedProduct};
// Import columns: every original text in member order, or with the intended product last.
inline constexpr auto& kImportInMemberOrder = kOriginalCustomerTexts;
inline constexpr CustomerText kImportProductLast[] = {
    &Customer::CustomerName,   &Customer::Version,  &Customer::Description,
    &Customer::Solution,       &Customer::Type,     &Customer::Module,
    &Customer::StatusProgress, &Customer::Reporter, &Customer::IntendedProduct};
// Duplicate key: the description, or every original text.
inline constexpr CustomerText kSameDescription[] = {&Customer::Description};
inline constexpr auto& kSameOriginalTexts = kOriginalCustomerTexts;
}  // namespace customer_rules

// Writes the record as a JSON object with all its members in member order.
void WriteCustomer(json::Writer& writer, const Customer& customer);
// Reads a record from a data-file element (an object or null); wrong kinds fail.
Status DecodeCustomer(const json::Value& value, Customer* customer);
// Reads a change body's value (object or null) by the request-body rules.
Status DecodeUpdateCustomerRequest(const json::Value& value, UpdateCustomerRequest* request);
// Replaces each member of *customer whose new value request holds.
void ApplyCustomerChange(const UpdateCustomerRequest& request, Customer* customer);

}  // namespace models
