#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "internal/json/json.h"
#include "internal/status/status.h"
#include "models/customer.h"

namespace models {

// One of the programs built from this tree, as the rules in which the programs differ. The
// start-up sequence receives one; every other part asks it for the rule it needs and none tells
// the programs apart by any other means. A copy is cheap: it refers to tables that live as long
// as the program.
struct Edition {
  // The program's name, as the screen is told it.
  std::string_view name;
  // The API sits behind the login, and the program needs the login settings to start.
  bool login;
  // The record types registered at start-up that the program leaves out, by name:
  // "followups" (follow-ups, their API and the reminder loop) where the program has none. It
  // keeps every other type, so that a new record type needs no line here.
  std::span<const std::string_view> record_types_left_out;
  // The port listened on; 0 when the PORT setting chooses it (8081 when unset).
  int fixed_port;
  // Customers are listed newest CreatedAt first, else in file order.
  bool customers_latest_first;
  // Two customers count as the same when these members read back alike (the store's key text,
  // see storage::DuplicateKey: the one rule for imports and CustomerExists).
  std::span<const CustomerText> duplicate_key;
  // The members a creation body sets; the others stay empty.
  std::span<const CustomerText> creation_members;
  // The members an import's columns fill, in column order.
  std::span<const CustomerText> import_columns;

  // Whether the program keeps the record type called name.
  constexpr bool Keeps(std::string_view name) const {
    for (std::string_view left_out : record_types_left_out) {
      if (left_out == name) return false;
    }
    return true;
  }

  // The editions, one program each. The build makes a program of every line of this form: the
  // quoted name is the program's.
  static const Edition kServer;       // program "server": customers, follow-ups, reminders, login
  static const Edition kServerLogin;  // program "server-login": customers and login
  static const Edition kServerBasic;  // program "server-basic": customers only, fixed port
};

namespace edition_record_types {
inline constexpr std::string_view kFollowUps[] = {"followups"};
}  // namespace edition_record_types

inline constexpr Edition Edition::kServer = {
    .name = "server",
    .login = true,
    .record_types_left_out = {},
    .fixed_port = 0,
    .customers_latest_first = true,
    .duplicate_key = customer_rules::kSameDescription,
    .creation_members = customer_rules::kCreateEveryText,
    .import_columns = customer_rules::kImportProductLast,
};

inline constexpr Edition Edition::kServerLogin = {
    .name = "server-login",
    .login = true,
    .record_types_left_out = edition_record_types::kFollowUps,
    .fixed_port = 0,
    .customers_latest_first = true,
    .duplicate_key = customer_rules::kSameDescription,
    .creation_members = customer_rules::kCreateEveryText,
    .import_columns = customer_rules::kImportInMemberOrder,
};

inline constexpr Edition Edition::kServerBasic = {
    .name = "server-basic",
    .login = false,
    .record_types_left_out = edition_record_types::kFollowUps,
    .fixed_port = 8080,
    .customers_latest_first = false,
    .duplicate_key = customer_rules::kSameOriginalTexts,
    .creation_members = customer_rules::kCreateNameAndProduct,
    .import_columns = customer_rules::kImportInMemberOrder,
};

// Reads a creation body's value (object or null) into the edition's creation members.
Status DecodeCreateCustomerRequest(const json::Value& value, const Edition& edition,
                                   Customer* customer);

}  // namespace models
