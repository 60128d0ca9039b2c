#pragma once

// A record described once, as a table of its members: each member's JSON key, where the record
// keeps it and where the record's change request keeps a new value for it. The table drives the
// record's encoding, its decoding, the decoding of its change requests and their application, so
// a new member is one line of the table (and one of each struct). Tables are constants and the
// functions keep nothing, so any thread may use them at once.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/clock/time.h"
#include "internal/json/json.h"
#include "internal/status/status.h"
#include "models/fields.h"

namespace models {

// One member of Record. A text or time member may be changed by an optional text of Change (a
// time only by a text that reads as RFC 3339), a flag by an optional flag; a member without a
// change pointer is never changed by a request.
template <typename Record, typename Change>
struct Member {
  using Text = std::string Record::*;
  using Time = clock_time::Time Record::*;
  using Flag = bool Record::*;
  using TextChange = std::optional<std::string> Change::*;
  using FlagChange = std::optional<bool> Change::*;

  constexpr Member(std::string_view key, Text text, TextChange change = nullptr)
      : key(key), stored(text), text_change(change) {}
  constexpr Member(std::string_view key, Time time, TextChange change = nullptr)
      : key(key), stored(time), text_change(change) {}
  constexpr Member(std::string_view key, Flag flag, FlagChange change = nullptr)
      : key(key), stored(flag), flag_change(change) {}

  std::string_view key;
  std::variant<Text, Time, Flag> stored;
  TextChange text_change = nullptr;
  FlagChange flag_change = nullptr;
};

// One visitor made of several lambdas, one for each kind of member.
template <typename... Kinds>
struct Overloaded : Kinds... {
  using Kinds::operator()...;
};
template <typename... Kinds>
Overloaded(Kinds...) -> Overloaded<Kinds...>;

// Writes record as a JSON object: every member, in table order.
template <typename Record, typename Change, std::size_t N>
void WriteMembers(json::Writer& writer, const Record& record,
                  const std::array<Member<Record, Change>, N>& table) {
  using M = Member<Record, Change>;
  writer.BeginObject();
  for (const M& member : table) {
    writer.Key(member.key);
    std::visit(Overloaded{
                   [&](typename M::Text text) { writer.String(record.*text); },
                   [&](typename M::Time time) { writer.String((record.*time).Format()); },
                   [&](typename M::Flag flag) { writer.Bool(record.*flag); },
               },
               member.stored);
  }
  writer.EndObject();
}

// The decoder field that sets member of *record.
template <typename Record, typename Change>
json::Field StoredField(const Member<Record, Change>& member, Record* record) {
  using M = Member<Record, Change>;
  return std::visit(
      Overloaded{
          [&](typename M::Text text) { return TextField(member.key, &(record->*text)); },
          [&](typename M::Time time) { return TimeField(member.key, &(record->*time)); },
          [&](typename M::Flag flag) { return BoolField(member.key, &(record->*flag)); },
      },
      member.stored);
}

// Decodes value into *record by every member of the table (see json::DecodeObject).
template <typename Record, typename Change, std::size_t N>
Status DecodeMembers(const json::Value& value, Record* record,
                     const std::array<Member<Record, Change>, N>& table) {
  std::array<json::Field, N> fields;
  for (std::size_t i = 0; i < N; ++i) fields[i] = StoredField(table[i], record);
  return json::DecodeObject(value, fields);
}

// Decodes value into *change by the members a change can set, in table order.
template <typename Record, typename Change, std::size_t N>
Status DecodeChange(const json::Value& value, Change* change,
                    const std::array<Member<Record, Change>, N>& table) {
  std::array<json::Field, N> fields;
  std::size_t count = 0;
  for (const Member<Record, Change>& member : table) {
    if (member.text_change != nullptr) {
      fields[count++] = OptionalTextField(member.key, &(change->*member.text_change));
    } else if (member.flag_change != nullptr) {
      fields[count++] = OptionalBoolField(member.key, &(change->*member.flag_change));
    }
  }
  return json::DecodeObject(value, std::span(fields.data(), count));
}

// Replaces each member of *record whose new value change holds; a time whose text does not read
// as RFC 3339 stays as it is.
template <typename Record, typename Change, std::size_t N>
void ApplyChange(const Change& change, Record* record,
                 const std::array<Member<Record, Change>, N>& table) {
  using M = Member<Record, Change>;
  for (const M& member : table) {
    std::visit(Overloaded{
                   [&](typename M::Text text) {
                     if (member.text_change == nullptr) return;
                     if (const auto& given = change.*member.text_change) record->*text = *given;
                   },
                   [&](typename M::Time time) {
                     if (member.text_change == nullptr) return;
                     const auto& given = change.*member.text_change;
                     if (!given) return;
                     if (std::optional<clock_time::Time> t = clock_time::ParseRFC3339(*given)) {
                       record->*time = *t;
                     }
                   },
                   [&](typename M::Flag flag) {
                     if (member.flag_change == nullptr) return;
                     if (const auto& given = change.*member.flag_change) record->*flag = *given;
                   },
               },
               member.stored);
  }
}

// How many text members a change can set.
template <typename Record, typename Change, std::size_t N>
constexpr std::size_t CountChangeableTexts(const std::array<Member<Record, Change>, N>& table) {
  std::size_t count = 0;
  for (const auto& member : table) {
    count += std::holds_alternative<typename Member<Record, Change>::Text>(member.stored) &&
             member.text_change != nullptr;
  }
  return count;
}

// The text members a change can set, in table order; Count is CountChangeableTexts(table).
template <std::size_t Count, typename Record, typename Change, std::size_t N>
constexpr std::array<std::string Record::*, Count> ChangeableTexts(
    const std::array<Member<Record, Change>, N>& table) {
  std::array<std::string Record::*, Count> texts{};
  std::size_t count = 0;
  for (const auto& member : table) {
    using Text = typename Member<Record, Change>::Text;
    if (std::holds_alternative<Text>(member.stored) && member.text_change != nullptr) {
      texts[count++] = std::get<Text>(member.stored);
    }
  }
  return texts;
}

// The key of text member in the table; empty for a member the table does not hold.
template <typename Record, typename Change, std::size_t N>
constexpr std::string_view KeyOf(const std::array<Member<Record, Change>, N>& table,
                                 std::string Record::*text) {
  for (const auto& member : table) {
    using Text = typename Member<Record, Change>::Text;
    if (std::holds_alternative<Text>(member.stored) && std::get<Text>(member.stored) == text) {
      return member.key;
    }
  }
  return {};
}

}  // namespace models
