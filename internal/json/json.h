#pragma once

// JSON as the service reads and writes it: request bodies decoded leniently (first value only,
// exact-then-case-insensitive key matching, unknown keys ignored, null leaves a member empty),
// data files read as exactly one value, and a writer whose text is safe inside HTML and script
// (< > & escaped, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd).
//
// Failures are one plain line that says what is wrong and, where the text is at hand, where:
// "line 3, column 14: expected a string for customerName". Lines and columns count from 1; lines
// end at "\n", and columns count characters (UTF-8 code points), each byte that is not part of
// valid UTF-8 counting as one. A failure shows at most one byte of the text itself. Every
// failure is Invalid, except a stream that cannot be read (ReadFirst), which is an IoError.
//
// Values, writers and decoding keep nothing shared: each is used by one thread at a time, and
// different ones may be used on different threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/status/status.h"

namespace json {

// A place in a text (see the file comment); line 0 when the place is not known.
struct Place {
  std::size_t line = 0;
  std::size_t column = 0;
};

// Value is a parsed JSON value that keeps object members in document order, duplicates included.
// Strings hold UTF-8; every byte of invalid UTF-8 in the input reads as U+FFFD.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  bool boolean() const { return bool_; }
  // The number as written in the document ("1e3", "-0.5") and as a double.
  const std::string& number_text() const { return text_; }
  double number() const { return number_; }
  const std::string& string() const { return text_; }
  const std::vector<Value>& array() const { return array_; }
  const std::vector<Member>& object() const { return object_; }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(std::string text, double value);
  static Value String(std::string text);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<Member> members);

  // Where the value starts in the text it was read from, for failures to name. Values read by
  // ParseFirst and ReadFirst know it; values read by ParseWhole do not (see ParseWholeArray).
  Place place() const { return place_; }
  void set_place(Place place) { place_ = place; }

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  Place place_;
  double number_ = 0;
  std::string text_;
  std::vector<Value> array_;
  std::vector<Member> object_;
};

// The value of the last member of object named key exactly (the one a decoder that lets later
// duplicates win keeps), or nullptr; nullptr too when object is not an object.
const Value* FindLastMember(const Value& object, std::string_view key);

// Parses the first JSON value of text; whatever follows it is not looked at. Empty text, text
// that holds only blanks, or a malformed first value is a failure ("line 1, column 1: unexpected
// end of the text", "line 2, column 5: unexpected character 'x', expected a value", ...).
Status ParseFirst(std::string_view text, Value* out);

// Reads the first JSON value of a stream as ParseFirst reads it from text: bytes are taken from
// read only until the value is complete or proved malformed, and nothing after it is kept, so a
// value followed by any amount of other bytes costs only the value. read fills a buffer and
// returns the count, 0 at the end of the stream, std::nullopt on a failure, which gives the
// failure "unable to read the input". A value longer than max_bytes is refused ("value too
// large") once that many bytes of it are read.
Status ReadFirst(const std::function<std::optional<std::size_t>(char*, std::size_t)>& read,
                 Value* out, std::size_t max_bytes = SIZE_MAX);

// Parses text that must hold exactly one JSON value, with nothing but blanks around it.
Status ParseWhole(std::string_view text, Value* out);

// Reads text that must hold exactly one JSON value, an array or null (no elements), handing its
// elements to each_element one by one as they are read, without keeping them, so that a large
// array is never held whole. Any other value fails ("line 1, column 1: expected an array"). A
// syntax error anywhere is reported before a failure of each_element, which ends the handing
// over. The element each_element failed on is then read again with the places of its values
// and handed to it once more, so that its failure can say where it was met; that second answer
// is the result when it is a failure too.
Status ParseWholeArray(std::string_view text,
                       const std::function<Status(const Value&)>& each_element);

// One member of a record as the decoder sees it: its JSON key and what to do with the value
// found under it. The setter is called for every matching key in document order, so a later
// duplicate wins; for a value it cannot take it returns a failure that says what it expected
// ("expected a string").
struct Field {
  std::string_view key;
  std::function<Status(const Value&)> set;
};

// Decodes an object into a record's fields: each key of the object goes to the field whose key
// equals it exactly, else to the first field whose key equals it without regard to letter case
// (Unicode simple folding, so "K" matches the Kelvin sign); unknown keys are ignored. null
// decodes as nothing at all. Any other kind of value fails ("expected an object"), and so does
// the object at the first member, in document order, that its setter refuses: the failure
// names the member by its field's key ("expected a string for customerName"). Each failure
// starts with the place of the value it was met at when that value knows it. Field keys are
// ASCII.
Status DecodeObject(const Value& value, std::span<const Field> fields);

// Setters for the common member kinds. A text member ignores null; an optional member is reset
// by null; anything else of the wrong kind fails ("expected a string", "expected true or
// false").
Status SetString(const Value& value, std::string* out);
Status SetOptionalString(const Value& value, std::optional<std::string>* out);
Status SetBool(const Value& value, bool* out);
Status SetOptionalBool(const Value& value, std::optional<bool>* out);

// Appends text as a JSON string literal, safe inside HTML and script: \" \\ \b \f \n \r \t, other
// control characters as \u00XX, < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, each byte that is not valid UTF-8 as \ufffd; other characters as they are.
void AppendQuoted(std::string& out, std::string_view text);

// Appends compact JSON text (as a Writer with indent 0 writes it) laid out as a Writer with
// indent blanks per level writes the same value, the value standing at nesting level depth: its
// members on lines indented by (depth + 1) * indent blanks and its closing bracket by
// depth * indent. The text before the value's first character is the caller's to write.
void AppendIndented(std::string& out, std::string_view compact, int indent, int depth);

// Hands each member of compact, a JSON object as a Writer writes it with indent 0, to each in
// document order: its key as written (without unescaping) and the text of its value (for a
// string, the quoted and escaped string, so two texts that a Writer writes alike compare
// equal). False when compact is not such an object whole; the members before the fault have
// been handed over by then.
bool ForEachMember(std::string_view compact,
                   const std::function<void(std::string_view key, std::string_view text)>& each);

// Writer builds JSON text in out: compact when indent is 0, else with each member and element on
// a line of its own, indented by indent blanks per level, ": " after each key (an empty array
// or object stays "[]" or "{}"; no line break at the end). The caller writes keys in the
// order it wants them.
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Int(std::int64_t number);
  void Bool(bool b);
  void Null();
  // Writes text that is already JSON (a nested value written by another writer, compact).
  void Raw(std::string_view json_text);

 private:
  void BeforeValue();
  void Newline();
  void Begin(char bracket, bool is_object);
  void End();

  std::string& out_;
  int indent_;
  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace json
