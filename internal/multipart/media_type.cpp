/*
 * Splits a header value into a lower-case type and a map of parameters. ParseMediaType cuts the
 * type off at the first ";", then calls ConsumeParam repeatedly, each call handing back the text
 * that is left. Names containing "*" are set aside by base name and joined by JoinPieces once all
 * parameters are read, since pieces may come in any order. The Consume helpers signal failure by
 * returning their input unconsumed, and the result is written out only on success.
 */
#include "internal/multipart/media_type.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "internal/ascii/ascii.h"
#include "internal/web/http.h"

namespace multipart {
namespace {

// The zero byte is excluded first because strchr also finds the terminator of its string and would
// report it as special.
bool IsSpecial(unsigned char c) { return c != 0 && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

// Blanks, control bytes and everything from 0x7f up are out. "*", "'" and "%" remain token
// characters, which lets an unquoted name*=UTF-8''%41 be read as plain tokens.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsSpecial(c); }

// Whether bytes are exactly the UTF-8 form of one Unicode white space character.
bool IsSpaceCharacter(std::string_view bytes) {
  switch (bytes.size()) {
    case 1:
      return std::strchr("\t\n\v\f\r ", bytes[0]) != nullptr && bytes[0] != '\0';
    case 2:
      // U+0085 and U+00A0.
      return bytes == "\xC2\x85" || bytes == "\xC2\xA0";
    case 3: {
      // U+1680 and U+3000.
      if (bytes == "\xE1\x9A\x80" || bytes == "\xE3\x80\x80") return true;
      if (bytes[0] != '\xE2') return false;
      const unsigned char second = static_cast<unsigned char>(bytes[1]);
      const unsigned char third = static_cast<unsigned char>(bytes[2]);
      if (second == 0x80) return third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF;
      return second == 0x81 && third == 0x9F;
    }
    default:
      return false;
  }
}

// Tries prefixes of one to three bytes, the longest form a white space character takes, and starts
// over after each one removed. For "\xC2\xA0 x" the two-byte prefix goes first, then the blank,
// and "x" matches nothing.
std::string_view TrimLeftSpace(std::string_view text) {
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      if (IsSpaceCharacter(text.substr(0, length))) {
        text.remove_prefix(length);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// The right end is tested by suffixes in the same way. A shorter suffix cannot match inside a
// longer valid character, because each form starts with an ASCII or a lead byte.
std::string_view TrimSpace(std::string_view text) {
  text = TrimLeftSpace(text);
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      if (IsSpaceCharacter(text.substr(text.size() - length))) {
        text.remove_suffix(length);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// Splits text into its leading token and the rest.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && IsTokenChar(static_cast<unsigned char>(text[length]))) ++length;
  return {text.substr(0, length), text.substr(length)};
}

// A token or a quoted string at the start of text, and the rest; nothing consumed when neither.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view text) {
  // The caller recognises failure by the rest being as long as the input, so each failing return
  // here hands back the whole text.
  if (text.empty()) return {"", text};
  if (text[0] != '"') {
    auto [token, rest] = ConsumeToken(text);
    return {std::string(token), rest};
  }
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return {std::move(value), text.substr(i + 1)};
    // A backslash before anything but a special character is taken literally, as browsers send
    // Windows paths unescaped.
    if (c == '\\' && i + 1 < text.size() && IsSpecial(static_cast<unsigned char>(text[i + 1]))) {
      // Takes the escaped character and steps past it, so an escaped quote does not end the
      // string: "a\"b" gives a"b.
      value.push_back(text[++i]);
      continue;
    }
    // A line break inside quotes fails the whole value, as does reaching the end without a closing
    // quote.
    if (c == '\r' || c == '\n') return {"", text};
    value.push_back(c);
  }
  return {"", text};
}

// The rest is a view into the parsed text, so that text must outlive the Param.
struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

// "; name=value" at the start of text; an empty name when text does not start with one.
Param ConsumeParam(std::string_view text) {
  std::string_view rest = TrimLeftSpace(text);
  if (rest.empty() || rest[0] != ';') return {"", "", text};
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return {"", "", text};
  rest = TrimLeftSpace(after_name);
  if (rest.empty() || rest[0] != '=') return {"", "", text};
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  // Tells a missing value from an empty one: for name="" the two quotes were consumed and the rest
  // is shorter, so the empty value stands.
  if (value.empty() && after_value.size() == rest.size()) return {"", "", text};
  return {ascii::Lowercase(name), std::move(value), after_value};
}

// Decodes %XX escapes; false when a "%" is not followed by two hex digits.
bool PercentDecode(std::string_view text, std::string* out) {
  std::optional<std::string> decoded = web::Unescape(text, false);
  if (!decoded) return false;
  *out = std::move(*decoded);
  return true;
}

// Decodes "charset'language'percent-encoded text"; only UTF-8 and US-ASCII are understood.
bool DecodeCharsetValue(std::string_view text, std::string* out) {
  // For UTF-8''%E5%AE%A2 the quotes are at 5 and 6, and decoding starts at 7. The language between
  // them is ignored.
  const std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string charset = ascii::Lowercase(text.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return PercentDecode(text.substr(second + 1), out);
}

// A lone token passes, as Content-Disposition needs for "form-data". In "a/b/c" the text "/c" is
// left over and the type is refused.
bool IsValidType(std::string_view type) {
  auto [main_type, rest] = ConsumeToken(type);
  if (main_type.empty()) return false;
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  auto [subtype, after] = ConsumeToken(rest.substr(1));
  return !subtype.empty() && after.empty();
}

using Pieces = std::map<std::string, std::string>;

// Joins the RFC 2231 pieces of one parameter; false when none of them forms a value.
bool JoinPieces(const std::string& name, const Pieces& pieces, std::string* value) {
  // A name* value settles the matter alone: when it does not decode, numbered pieces are not tried
  // and a plain parameter of that name stays.
  if (auto whole = pieces.find(name + "*"); whole != pieces.end()) {
    return DecodeCharsetValue(whole->second, value);
  }
  std::string joined;
  bool found = false;
  // Counts up from 0 and stops at the first number missing in both forms, so later pieces are
  // ignored. With *0="ab", *1*=%63d and *2=.csv the result is abcd.csv.
  for (int n = 0;; ++n) {
    const std::string plain = name + "*" + std::to_string(n);
    if (auto piece = pieces.find(plain); piece != pieces.end()) {
      found = true;
      joined += piece->second;
      continue;
    }
    auto encoded = pieces.find(plain + "*");
    if (encoded == pieces.end()) break;
    found = true;
    std::string decoded;
    // Only piece 0 carries the charset and language prefix; later encoded pieces are bare
    // percent-encoded text.
    const bool ok = n == 0 ? DecodeCharsetValue(encoded->second, &decoded)
                           : PercentDecode(encoded->second, &decoded);
    if (ok) joined += decoded;
  }
  if (found) *value = std::move(joined);
  return found;
}

}  // namespace

Status ParseMediaType(std::string_view value, MediaType* media_type) {
  const std::string_view base = value.substr(0, value.find(';'));
  MediaType parsed;
  // The view points into the temporary lower-case string, so it has to be copied within this same
  // statement.
  parsed.type = std::string(TrimSpace(ascii::Lowercase(base)));
  if (!IsValidType(parsed.type)) return Status::Invalid("mime: invalid media type");

  std::map<std::string, Pieces> pieces_by_name;
  std::string_view rest = value.substr(base.size());
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    Param param = ConsumeParam(rest);
    if (param.name.empty()) {
      // Nothing was consumed, so param.rest is all that is left; a lone ";" with blanks around it
      // ends the list.
      if (TrimSpace(param.rest) == ";") break;
      return Status::Invalid("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* target = &parsed.params;
    // Both filename*0 and filename*1* are filed under "filename", each keeping its full name as
    // key for JoinPieces.
    if (const std::size_t star = param.name.find('*'); star != std::string::npos) {
      target = &pieces_by_name[param.name.substr(0, star)];
    }
    // emplace keeps an existing entry, so a repeated name passes only with an equal value. Names
    // arrive in lower case, hence NAME=b collides with name=a.
    auto [slot, inserted] = target->emplace(param.name, param.value);
    if (!inserted && slot->second != param.value) {
      return Status::Invalid("mime: duplicate parameter name");
    }
    rest = param.rest;
  }
  for (const auto& [name, pieces] : pieces_by_name) {
    std::string joined;
    // Assigning here replaces a plain value read earlier; without a joined value the plain one is
    // left alone.
    if (JoinPieces(name, pieces, &joined)) parsed.params[name] = std::move(joined);
  }
  *media_type = std::move(parsed);
  return Status::OK();
}

}  // namespace multipart
