#pragma once

// A record described once, as a table of its members: each member's JSON key, where the record
// keeps it, where the record's change request keeps a new value for it, and how a person sees it
// (labels in both languages, one line or several, whether the list sorts by it). The
// table drives the record's encoding, its decoding, the decoding of its change requests and their
// application, the import's header labels and the description the screen builds its views from,
// so a new member is one line of the table (and one of each struct). Tables are constants and the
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

// Whether a member is one of the record's original members, which every client knows and every
// file holds, or an extension added since: an extension is a text or a time, optional, written
// only when set (a text that is not empty, a time that is not the zero time) and after the
// original members, so that the files and replies of a record without it stay as they were; it
// is never an import column by position nor part of an original duplicate key.
enum class Origin { kOriginal, kExtension };

// How a person sees a member.
struct Presentation {
  std::string_view chinese = {};  // label in zh-CN
  std::string_view english = {};  // label in English
  Origin origin = Origin::kOriginal;
  bool multiline = false;  // entered and shown as several lines
  bool sortable = false;   // the list orders by it
};

// A filter of a record list: the address parameter that chooses a value, and the key of the
// member whose value it chooses.
struct Filter {
  std::string_view param;
  std::string_view key;
};

// One member of Record. A text or time member may be changed by an optional text of Change (a
// time only by a text that reads as RFC 3339, or an extension time by the empty text, which
// unsets it), a flag by an optional flag; a member without a change pointer is never changed by
// a request.
template <typename Record, typename Change>
struct Member {
  using Text = std::string Record::*;
  using Time = clock_time::Time Record::*;
  using Flag = bool Record::*;
  using TextChange = std::optional<std::string> Change::*;
  using FlagChange = std::optional<bool> Change::*;

  constexpr Member(std::string_view key, Text text, TextChange change, Presentation shown)
      : key(key), stored(text), text_change(change), shown(shown) {}
  constexpr Member(std::string_view key, Time time, TextChange change, Presentation shown)
      : key(key), stored(time), text_change(change), shown(shown) {}
  constexpr Member(std::string_view key, Flag flag, FlagChange change, Presentation shown)
      : key(key), stored(flag), flag_change(change), shown(shown) {}

  constexpr bool extension() const { return shown.origin == Origin::kExtension; }
  constexpr bool text() const { return std::holds_alternative<Text>(stored); }
  constexpr bool time() const { return std::holds_alternative<Time>(stored); }
  // Whether record holds a value here: a text that is not empty, a time that is not the zero
  // time; a flag always.
  bool IsSetIn(const Record& record) const {
    if (const Text* text = std::get_if<Text>(&stored)) return !(record.**text).empty();
    if (const Time* time = std::get_if<Time>(&stored)) return !(record.**time).IsZero();
    return true;
  }

  std::string_view key;
  std::variant<Text, Time, Flag> stored;
  TextChange text_change = nullptr;
  FlagChange flag_change = nullptr;
  Presentation shown;
};

// Whether a table keeps the rules above: distinct keys, extensions texts or times that a change
// can set, after every original member.
template <typename Record, typename Change, std::size_t N>
constexpr bool WellFormed(const std::array<Member<Record, Change>, N>& table) {
  bool extensions_began = false;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].key == table[i].key) return false;
    }
    if (table[i].extension()) {
      if (!(table[i].text() || table[i].time()) || table[i].text_change == nullptr) return false;
      extensions_began = true;
    } else if (extensions_began) {
      return false;
    }
  }
  return true;
}

// One visitor made of several lambdas, one for each kind of member.
template <typename... Kinds>
struct Overloaded : Kinds... {
  using Kinds::operator()...;
};
template <typename... Kinds>
Overloaded(Kinds...) -> Overloaded<Kinds...>;

// Writes record as a JSON object: every member in table order, an extension only when set.
template <typename Record, typename Change, std::size_t N>
void WriteMembers(json::Writer& writer, const Record& record,
                  const std::array<Member<Record, Change>, N>& table) {
  using M = Member<Record, Change>;
  writer.BeginObject();
  for (const M& member : table) {
    if (member.extension() && !member.IsSetIn(record)) continue;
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
// as RFC 3339 stays as it is, except that the empty text unsets an extension time.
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
                     } else if (member.extension() && given->empty()) {
                       record->*time = clock_time::Time();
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

// Which members a list of texts takes.
enum class Texts { kAll, kOriginal };

constexpr bool Takes(Texts which, bool extension) { return which == Texts::kAll || !extension; }

// How many text members a change can set (the original ones only, or all).
template <typename Record, typename Change, std::size_t N>
constexpr std::size_t CountChangeableTexts(const std::array<Member<Record, Change>, N>& table,
                                           Texts which = Texts::kAll) {
  std::size_t count = 0;
  for (const auto& member : table) {
    count += member.text() && member.text_change != nullptr && Takes(which, member.extension());
  }
  return count;
}

// The text members a change can set, in table order; Count is CountChangeableTexts(table, which).
template <std::size_t Count, typename Record, typename Change, std::size_t N>
constexpr std::array<std::string Record::*, Count> ChangeableTexts(
    const std::array<Member<Record, Change>, N>& table, Texts which = Texts::kAll) {
  std::array<std::string Record::*, Count> texts{};
  std::size_t count = 0;
  for (const auto& member : table) {
    using Text = typename Member<Record, Change>::Text;
    if (member.text() && member.text_change != nullptr && Takes(which, member.extension())) {
      texts[count++] = std::get<Text>(member.stored);
    }
  }
  return texts;
}

// The member of the table that keeps text; null for a text the table does not hold.
template <typename Record, typename Change, std::size_t N>
constexpr const Member<Record, Change>* MemberOf(const std::array<Member<Record, Change>, N>& table,
                                                 std::string Record::*text) {
  for (const auto& member : table) {
    using Text = typename Member<Record, Change>::Text;
    if (member.text() && std::get<Text>(member.stored) == text) return &member;
  }
  return nullptr;
}

// The key of text member in the table; empty for a member the table does not hold.
template <typename Record, typename Change, std::size_t N>
constexpr std::string_view KeyOf(const std::array<Member<Record, Change>, N>& table,
                                 std::string Record::*text) {
  const auto* member = MemberOf(table, text);
  return member == nullptr ? std::string_view() : member->key;
}

// The text member of the table whose key is key; null when there is none.
template <typename Record, typename Change, std::size_t N>
constexpr std::string Record::*TextOfKey(const std::array<Member<Record, Change>, N>& table,
                                         std::string_view key) {
  for (const auto& member : table) {
    using Text = typename Member<Record, Change>::Text;
    if (member.text() && member.key == key) return std::get<Text>(member.stored);
  }
  return nullptr;
}

// Writes the table as the screen reads it: an array of members, each with its key, its kind
// ("text", "time" or "flag"), its labels by language, whether it is original or an extension,
// whether a change may set it, and how the list shows it (filterable: one of filters is by it).
template <typename Record, typename Change, std::size_t N>
void WriteMemberDescriptions(json::Writer& writer,
                             const std::array<Member<Record, Change>, N>& table,
                             std::span<const Filter> filters) {
  using M = Member<Record, Change>;
  writer.BeginArray();
  for (const M& member : table) {
    writer.BeginObject();
    writer.Key("key");
    writer.String(member.key);
    writer.Key("kind");
    writer.String(std::visit(Overloaded{
                                 [](typename M::Text) { return "text"; },
                                 [](typename M::Time) { return "time"; },
                                 [](typename M::Flag) { return "flag"; },
                             },
                             member.stored));
    writer.Key("labels");
    writer.BeginObject();
    writer.Key("zh-CN");
    writer.String(member.shown.chinese);
    writer.Key("en");
    writer.String(member.shown.english);
    writer.EndObject();
    writer.Key("origin");
    writer.String(member.extension() ? "extension" : "original");
    writer.Key("changeable");
    writer.Bool(member.text_change != nullptr || member.flag_change != nullptr);
    writer.Key("multiline");
    writer.Bool(member.shown.multiline);
    writer.Key("filterable");
    bool filterable = false;
    for (const Filter& filter : filters) filterable |= filter.key == member.key;
    writer.Bool(filterable);
    writer.Key("sortable");
    writer.Bool(member.shown.sortable);
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace models
