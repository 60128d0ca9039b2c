/*
 * Builds JSON values, decodes them into record fields and writes text that can stand inside HTML.
 * DecodeObject sends each member to a setter chosen by its key and adds the place and the field's
 * name to a setter's failure. On the way out, Writer turns a sequence of calls into text, its
 * stack of open levels deciding commas and line breaks, with keys and strings going through
 * AppendQuoted. ForEachMember and AppendIndented work straight on compact text without building
 * values, so they rely on its form: no blanks between tokens, and quotes inside strings escaped.
 */
#include "internal/json/json.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "internal/ascii/ascii.h"
#include "internal/json/scanner.h"
#include "internal/utf8/utf8.h"

namespace json {

Value Value::Bool(bool b) {
  Value value;
  value.kind_ = Kind::kBool;
  value.bool_ = b;
  return value;
}

Value Value::Number(std::string text, double number) {
  Value value;
  value.kind_ = Kind::kNumber;
  // Numbers and strings share text_, so only kind_ tells them apart.
  value.text_ = std::move(text);
  value.number_ = number;
  return value;
}

Value Value::String(std::string text) {
  Value value;
  value.kind_ = Kind::kString;
  value.text_ = std::move(text);
  return value;
}

Value Value::Array(std::vector<Value> items) {
  Value value;
  value.kind_ = Kind::kArray;
  value.array_ = std::move(items);
  return value;
}

Value Value::Object(std::vector<Member> members) {
  Value value;
  value.kind_ = Kind::kObject;
  value.object_ = std::move(members);
  return value;
}

namespace {

// Case-insensitive key match against an ASCII field key by Unicode simple folding: ASCII letters
// fold to each other, and the only other characters that fold to ASCII are the Kelvin sign (K)
// and the long s (S).
bool EqualFold(std::string_view field_key, std::string_view key) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  constexpr std::string_view kLongS = "\xC5\xBF";
  // pos counts bytes of key and can move three for one field character, so the lengths cannot be
  // compared up front. For field "key", a Kelvin sign followed by "ey" takes pos to 3, 4 and 5,
  // the whole key.
  std::size_t pos = 0;
  for (char field_char : field_key) {
    if (pos == key.size()) return false;
    const char wanted = ascii::ToUpper(field_char);
    const char c = key[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (ascii::ToUpper(c) != wanted) return false;
      ++pos;
    } else if (wanted == 'K' && key.substr(pos, kKelvinSign.size()) == kKelvinSign) {
      pos += kKelvinSign.size();
    } else if (wanted == 'S' && key.substr(pos, kLongS.size()) == kLongS) {
      pos += kLongS.size();
    } else {
      return false;
    }
  }
  // Bytes left over mean that key is longer, as "names" is for the field "name".
  return pos == key.size();
}

// The exact pass runs over all fields first, so with fields "ID" and "id" the key "id" finds the
// second although the first would match by folding. The result points into fields.
const Field* FindField(std::span<const Field> fields, std::string_view key) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields) {
    if (EqualFold(field.key, key)) return &field;
  }
  return nullptr;
}

}  // namespace

Status DecodeObject(const Value& value, std::span<const Field> fields) {
  if (value.is_null()) return Status::OK();
  if (value.kind() != Value::Kind::kObject) {
    return Status::Invalid(internal::AtPlace(value.place(), "expected an object"));
  }
  for (const auto& [key, member] : value.object()) {
    const Field* field = FindField(fields, key);
    if (field == nullptr) continue;
    // The first refusal ends the decoding, but members set before it stay set, so after a failure
    // the record may be partly filled.
    if (Status set = field->set(member); !set.ok()) {
      std::string what = set.message();
      what += " for ";
      what += field->key;
      return Status::Invalid(internal::AtPlace(member.place(), what));
    }
  }
  return Status::OK();
}

Status SetString(const Value& value, std::string* out) {
  if (value.is_null()) return Status::OK();
  if (value.kind() != Value::Kind::kString) return Status::Invalid("expected a string");
  *out = value.string();
  return Status::OK();
}

// Unlike SetString, null here clears what was there. A value of the wrong kind leaves *out as it
// was, because the text is read into a local first.
Status SetOptionalString(const Value& value, std::optional<std::string>* out) {
  if (value.is_null()) {
    out->reset();
    return Status::OK();
  }
  std::string text;
  Status set = SetString(value, &text);
  if (set.ok()) *out = std::move(text);
  return set;
}

Status SetBool(const Value& value, bool* out) {
  if (value.is_null()) return Status::OK();
  if (value.kind() != Value::Kind::kBool) return Status::Invalid("expected true or false");
  *out = value.boolean();
  return Status::OK();
}

Status SetOptionalBool(const Value& value, std::optional<bool>* out) {
  if (value.is_null()) {
    out->reset();
    return Status::OK();
  }
  bool b = false;
  Status set = SetBool(value, &b);
  if (set.ok()) *out = b;
  return set;
}

namespace {

// ASCII bytes that the HTML-safe writer copies as they are.
constexpr std::array<bool, 0x80> kPlainAscii = [] {
  // Control characters below 0x20 stay false and so get escaped. The table has 0x80 entries, so a
  // byte must be known to be ASCII before it is looked up.
  std::array<bool, 0x80> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void AppendEscapedAscii(std::string& out, unsigned char c) {
  out.push_back('\\');
  switch (c) {
    case '"':
    case '\\':
      out.push_back(static_cast<char>(c));
      return;
    case '\b':
      out.push_back('b');
      return;
    case '\f':
      out.push_back('f');
      return;
    case '\n':
      out.push_back('n');
      return;
    case '\r':
      out.push_back('r');
      return;
    case '\t':
      out.push_back('t');
      return;
  }
  out += "u00";
  ascii::AppendHex(c, ascii::LetterCase::kLower, out);
}

// Whether the eight bytes at p are all plain ASCII, by the classic tests for a zero byte and a
// byte below a bound on the whole word.
bool AllPlainAscii(const char* p) {
  using utf8::kEachByte;
  using utf8::kHighBits;
  const std::uint64_t word = utf8::LoadWord(p);
  // Subtracting bound from a byte below it borrows and sets its high bit: 0x1f - 0x20 gives 0xff,
  // while 0x20 - 0x20 gives 0. Masking with ~w discards bytes whose high bit was set already. A
  // borrow may also mark the next byte up, but only when a lower byte really was below the bound,
  // so the yes or no stays right.
  auto any_below = [](std::uint64_t w, std::uint64_t bound) {
    return ((w - kEachByte * bound) & ~w & kHighBits) != 0;
  };
  auto any_equal = [&](char c) {
    // The exclusive or turns a byte equal to c into zero, the one value below 1.
    return any_below(word ^ (kEachByte * static_cast<unsigned char>(c)), 1);
  };
  return (word & kHighBits) == 0 && !any_below(word, 0x20) && !any_equal('"') && !any_equal('\\') &&
         !any_equal('<') && !any_equal('>') && !any_equal('&');
}

// Reads text[pos + 2] without a bounds check of its own; the caller has already found a three-byte
// sequence at pos.
bool IsLineOrParagraphSeparator(std::string_view text, std::size_t pos) {
  return text.substr(pos, 2) == "\xE2\x80" && (text[pos + 2] == '\xA8' || text[pos + 2] == '\xA9');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Plain bytes are copied in runs; run_start is where the current run began.
  std::size_t run_start = 0;
  std::size_t pos = 0;
  // Copies the pending run up to pos, then steps over the bytes that the caller replaces with an
  // escape. It moves pos, so anything needed from the text there must be read beforehand, as
  // last_digit is below.
  auto end_run = [&](std::size_t skipped) {
    out.append(text, run_start, pos - run_start);
    pos += skipped;
    run_start = pos;
  };
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      // A word that fails the test only means that one of its eight bytes is special, so the first
      // byte is then judged alone and the word test is tried again from the next.
      if (pos + 8 <= text.size() && AllPlainAscii(text.data() + pos)) {
        pos += 8;
      } else if (kPlainAscii[c]) {
        ++pos;
      } else {
        end_run(1);
        AppendEscapedAscii(out, c);
      }
      continue;
    }
    const std::size_t length = utf8::SequenceLength(text, pos);
    if (length == 0) {
      end_run(1);
      out += "\\ufffd";
    } else if (length == 3 && IsLineOrParagraphSeparator(text, pos)) {
      const char last_digit = text[pos + 2] == '\xA8' ? '8' : '9';
      end_run(3);
      out += "\\u202";
      out.push_back(last_digit);
    } else {
      pos += length;
    }
  }
  end_run(0);
  out.push_back('"');
}

namespace {

// Where the string starting at the quote text[i] ends, one past its closing quote; npos when
// it does not.
std::size_t StringEnd(std::string_view text, std::size_t i) {
  // The first quote not escaped: one after an even run of backslashes.
  for (i = text.find('"', i + 1); i != std::string_view::npos; i = text.find('"', i + 1)) {
    // The count stops at the opening quote at the latest, so it cannot run back past the string.
    // One backslash before a quote escapes it; two are an escaped backslash, and the quote closes
    // the string.
    std::size_t backslashes = 0;
    while (text[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Where the compact value starting at text[i] ends; npos when it does not.
std::size_t ValueEnd(std::string_view text, std::size_t i) {
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i);
      // At depth 0 the string is the whole value; deeper down it is passed over so that brackets
      // and commas inside it are not counted.
      if (i == std::string_view::npos || depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // This bracket closes the object around a bare value: in {"a":1} the value starts at 5 and
      // the bracket at 6 ends it.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return depth == 0 ? i : std::string_view::npos;
}

}  // namespace

bool ForEachMember(std::string_view compact,
                   const std::function<void(std::string_view key, std::string_view text)>& each) {
  if (compact.size() < 2 || compact[0] != '{') return false;
  // Handled apart because the loop below expects a quote after the brace.
  if (compact == "{}") return true;
  std::size_t i = 1;
  while (i < compact.size() && compact[i] == '"') {
    const std::size_t key_end = StringEnd(compact, i);
    if (key_end == std::string_view::npos || key_end >= compact.size() || compact[key_end] != ':') {
      return false;
    }
    const std::size_t value_end = ValueEnd(compact, key_end + 1);
    if (value_end == std::string_view::npos || value_end >= compact.size()) return false;
    // In {"a":1,"b":2} the first key starts at 1, key_end is 4 and value_end is 6, so the key is
    // one byte from 2 and the value one byte from 5. Both views point into compact and last only
    // as long as its text.
    each(compact.substr(i + 1, key_end - i - 2),
         compact.substr(key_end + 1, value_end - key_end - 1));
    if (compact[value_end] == '}') return value_end + 1 == compact.size();
    if (compact[value_end] != ',') return false;
    i = value_end + 1;
  }
  // Reached when no quote starts the next member, as after a trailing comma.
  return false;
}

namespace {

// Whether a word of eight bytes holds a '"' or a '\\'.
bool HoldsQuoteOrBackslash(std::uint64_t word) {
  auto holds = [word](unsigned char byte) {
    // A byte equal to the one sought becomes zero, and only from a zero byte does subtracting one
    // start a borrow that sets a high bit.
    const std::uint64_t x = word ^ (utf8::kEachByte * byte);
    return ((x - utf8::kEachByte) & ~x & utf8::kHighBits) != 0;
  };
  return holds('"') || holds('\\');
}

}  // namespace

void AppendIndented(std::string& out, std::string_view compact, int indent, int depth) {
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent), ' ');
  };
  // Text between structural characters is copied in runs; strings pass through whole.
  std::size_t run = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    if (in_string) {
      // Most of a record is the text of its strings: skipped eight bytes at a time.
      while (i + 8 <= compact.size() &&
             !HoldsQuoteOrBackslash(utf8::LoadWord(compact.data() + i))) {
        i += 8;
      }
      if (i >= compact.size()) break;
    }
    const char c = compact[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character too, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '{' && c != '[' && c != '}' && c != ']' && c != ',' && c != ':') continue;
    out.append(compact.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array is written whole and its closing bracket consumed here, so
        // depth stays unchanged and no line break is added.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
          run = i + 1;
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break so that the bracket lines up with the line that
        // opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      default:  // ':'
        out.append(": ");
    }
  }
  // A value with no brackets, such as 12 or a single string, never moves run from 0 and is copied
  // whole here.
  out.append(compact.substr(std::min(run, compact.size())));
}

void Writer::Newline() {
  if (indent_ == 0) return;
  out_.push_back('\n');
  out_.append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
}

// Writes whatever must stand before a value or key. A value after its key needs nothing, because
// the comma and line break were written before the key; a value at the top level needs nothing
// either.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  Newline();
}

void Writer::Begin(char bracket, bool is_object) {
  // Must come before the push, so that the comma and indentation are those of the enclosing level.
  BeforeValue();
  out_.push_back(bracket);
  levels_.push_back(Level{.is_object = is_object});
}

void Writer::End() {
  // A level must be open, since back() on an empty vector is undefined. Popping before Newline
  // indents the bracket by the outer level, and the saved level, not the method called, picks the
  // bracket.
  const Level level = levels_.back();
  levels_.pop_back();
  if (!level.empty) Newline();
  out_.push_back(level.is_object ? '}' : ']');
}

void Writer::BeginObject() { Begin('{', true); }
void Writer::EndObject() { End(); }
void Writer::BeginArray() { Begin('[', false); }
void Writer::EndArray() { End(); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
}

void Writer::Int(std::int64_t number) {
  BeforeValue();
  // The longest 64-bit value, the lowest negative one, takes 20 characters, so to_chars cannot run
  // out of room. It writes no terminator, hence the append up to result.ptr.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, result.ptr);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view json_text) {
  BeforeValue();
  // Copied unchecked and not laid out again, so the text keeps its own form even when this writer
  // indents.
  out_ += json_text;
}

const Value* FindLastMember(const Value& object, std::string_view key) {
  if (object.kind() != Value::Kind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const Value::Member& member : object.object()) {
    // The search goes on after a match so that the last duplicate wins. The pointer refers into
    // object and is valid only while object is kept unchanged.
    if (member.first == key) found = &member.second;
  }
  return found;
}

}  // namespace json
