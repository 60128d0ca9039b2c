#include "internal/charset/charset.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "internal/ascii/ascii.h"
#include "internal/utf8/utf8.h"

namespace charset {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

struct Known {
  std::string_view name;   // as Names() gives it
  const char* iconv_name;  // glibc's name; the Microsoft forms are what Excel writes and reads
};

constexpr std::array<Known, 9> kKnown = {{
    {"UTF-8", "UTF-8"},
    {"UTF-16LE", "UTF-16LE"},
    {"UTF-16BE", "UTF-16BE"},
    {"GB18030", "GB18030"},
    {"Big5", "CP950"},
    {"Shift_JIS", "CP932"},
    {"EUC-JP", "EUC-JP"},
    {"EUC-KR", "CP949"},
    {"windows-1252", "CP1252"},
}};

// Other names of the known charsets, lower case: the detector's names and common aliases.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kAliases = {{
    {"utf8", "UTF-8"},
    {"utf-8-sig", "UTF-8"},
    {"ascii", "UTF-8"},
    {"us-ascii", "UTF-8"},
    {"utf-16", "UTF-16LE"},
    {"gbk", "GB18030"},
    {"gb2312", "GB18030"},
    {"cp936", "GB18030"},
    {"x-gbk", "GB18030"},
    {"hz-gb-2312", "GB18030"},
    {"big5-hkscs", "Big5"},
    {"cp950", "Big5"},
    {"shift-jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"cp932", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"euc_jp", "EUC-JP"},
    {"euc_kr", "EUC-KR"},
    {"uhc", "EUC-KR"},
    {"cp949", "EUC-KR"},
    {"latin-1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-15", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"ansi", "windows-1252"},
    {"utf_16le", "UTF-16LE"},
    {"utf_16be", "UTF-16BE"},
    {"euc-kr", "EUC-KR"},
    {"euc-jp", "EUC-JP"},
}};

// Single-byte charsets of Latin script the detector may name for Western text: short texts with
// a few accented letters are often taken for Central European or Mac ones.
constexpr std::array<std::string_view, 13> kLatinFamily = {
    "iso-8859-2",  "iso-8859-3",        "iso-8859-4",   "iso-8859-9",   "iso-8859-10",
    "iso-8859-13", "iso-8859-16",       "windows-1250", "windows-1254", "windows-1257",
    "mac-roman",   "mac-centraleurope", "ibm852"};

const Known* FindKnown(std::string_view name) {
  for (const Known& known : kKnown) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

// The line and column (counted from 1, in bytes) of content[offset], for an ASCII-compatible
// charset.
std::string PlaceOf(std::string_view content, std::size_t offset) {
  const std::string_view before = content.substr(0, offset);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column);
}

Status NotOfCharset(std::string_view content, std::size_t offset, std::string_view charset) {
  const bool wide = charset.starts_with("UTF-16");
  std::string bytes;
  for (std::size_t i = offset; i < content.size() && i < offset + 2; ++i) {
    if (!bytes.empty()) bytes += ' ';
    ascii::AppendHex(static_cast<unsigned char>(content[i]), ascii::LetterCase::kUpper, bytes);
  }
  const std::string place = wide ? "byte " + std::to_string(offset + 1) : PlaceOf(content, offset);
  return Status::Invalid(place + ": the bytes " + bytes + " are not " + std::string(charset) +
                         " text");
}

// Converts content (without a byte-order mark) from iconv_name; on failure *bad_offset is where
// the first sequence that does not convert starts.
bool Convert(std::string_view content, const char* iconv_name, std::string* out,
             std::size_t* bad_offset) {
  iconv_t converter = iconv_open("UTF-8", iconv_name);
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    *bad_offset = 0;
    return false;
  }
  // Grown as the conversion proceeds, so text that fails early costs little memory.
  std::string converted(std::min<std::size_t>(content.size() + 16, 1 << 20), '\0');
  char* in = const_cast<char*>(content.data());
  std::size_t in_left = content.size();
  std::size_t used = 0;
  bool ok = true;
  // The charsets here are stateless, so no final flush is needed.
  while (in_left > 0) {
    char* out_at = converted.data() + used;
    std::size_t out_left = converted.size() - used;
    const std::size_t result = iconv(converter, &in, &in_left, &out_at, &out_left);
    used = converted.size() - out_left;
    if (result != static_cast<std::size_t>(-1)) continue;
    if (errno != E2BIG) {
      ok = false;
      *bad_offset = static_cast<std::size_t>(in - content.data());
      break;
    }
    converted.resize(converted.size() * 2);
  }
  iconv_close(converter);
  if (!ok) return false;
  converted.resize(used);
  *out = std::move(converted);
  return true;
}

bool DecodesIn(std::string_view content, const Known& known) {
  std::string ignored;
  std::size_t offset = 0;
  return Convert(content, known.iconv_name, &ignored, &offset);
}

// The detector's name for content, lower case; "" when it has none.
std::string DetectorName(std::string_view content) {
  // The first 256 KB tell as well as the whole file does, at a bounded cost (the detector reads
  // some 10 MB a second).
  const std::size_t sample = std::min<std::size_t>(content.size(), 256 << 10);
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(
      uchardet_new(), uchardet_delete);
  if (detector == nullptr) return "";
  if (uchardet_handle_data(detector.get(), content.data(), sample) != 0) return "";
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  return name == nullptr ? "" : ascii::Lowercase(name);
}

// Whether a code point is one Western text holds: a Latin letter of windows-1252 or common
// punctuation. Decoding other Latin charsets' text as windows-1252 gives mostly other signs.
bool WesternCharacter(char32_t c) {
  if (c >= 0xC0 && c <= 0xFF) return c != 0xD7 && c != 0xF7;
  static constexpr std::u32string_view kOthers =
      U"\u0152\u0153\u0160\u0161\u0178\u017D\u017E\u0192\u00A0\u00A1\u00A3\u00A7\u00A9\u00AA"
      U"\u00AB\u00AE\u00B0\u00B4\u00B7\u00BA\u00BB\u00BF\u2013\u2014\u2018\u2019\u201A\u201C"
      U"\u201D\u201E\u2020\u2022\u2026\u20AC\u2122";
  return kOthers.find(c) != std::u32string_view::npos;
}

// Whether text, decoded from windows-1252, holds at least nine Western characters in ten of its
// non-ASCII ones.
bool ReadsAsWestern(std::string_view text) {
  std::size_t western = 0;
  std::size_t others = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8::SequenceLength(text, i);
    if (length == 0) return false;
    char32_t c = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (text[i + k] & 0x3F);
    (WesternCharacter(c) ? western : others) += 1;
    i += length;
  }
  return western >= 9 * others;
}

// The detection without the candidates. A likely charset the detector named is not yet known
// to decode the whole content.
Detection DetectName(std::string_view content) {
  Detection d;
  if (content.starts_with(kUtf16LeBom) || content.starts_with(kUtf16BeBom)) {
    d.name = content.starts_with(kUtf16LeBom) ? "UTF-16LE" : "UTF-16BE";
    d.certainty = Certainty::kCertain;
    d.byte_order_mark = true;
    return d;
  }
  if (utf8::IsValid(content)) {
    d.name = "UTF-8";
    d.certainty = Certainty::kCertain;
    d.byte_order_mark = content.starts_with(kUtf8Bom);
    return d;
  }
  const std::string detected = DetectorName(content);
  std::string_view name = Canonical(detected);
  const Known* known = FindKnown(name);
  if (known != nullptr && known->name.starts_with("UTF")) known = nullptr;  // not without a mark
  if (known != nullptr) {
    // Whether the content decodes in it is for the caller to find, as it decodes.
    d.name = known->name;
    d.certainty = Certainty::kLikely;
    return d;
  }
  if (std::find(kLatinFamily.begin(), kLatinFamily.end(), detected) != kLatinFamily.end()) {
    std::string western;
    std::size_t offset = 0;
    if (Convert(content, "CP1252", &western, &offset) && ReadsAsWestern(western)) {
      d.name = "windows-1252";
      d.certainty = Certainty::kLikely;
    }
  }
  return d;
}

}  // namespace

std::string_view CertaintyName(Certainty certainty) {
  switch (certainty) {
    case Certainty::kCertain:
      return "certain";
    case Certainty::kLikely:
      return "likely";
    case Certainty::kUnsure:
      break;
  }
  return "unsure";
}

const std::vector<std::string_view>& Names() {
  static const auto* names = [] {
    auto* list = new std::vector<std::string_view>();
    for (const Known& known : kKnown) list->push_back(known.name);
    return list;
  }();
  return *names;
}

std::string_view Canonical(std::string_view name) {
  for (const Known& known : kKnown) {
    if (ascii::EqualsIgnoreCase(known.name, name)) return known.name;
  }
  const std::string lower = ascii::Lowercase(name);
  for (const auto& [alias, canonical] : kAliases) {
    if (alias == lower) return canonical;
  }
  return "";
}

Detection Detect(std::string_view content) {
  Detection d = DetectName(content);
  if (d.certainty == Certainty::kLikely && !DecodesIn(content, *FindKnown(d.name))) {
    d = Detection();
  }
  if (d.byte_order_mark) {
    d.candidates = {d.name};
    return d;
  }
  if (d.certainty == Certainty::kCertain) {
    // Valid UTF-8: plain ASCII reads alike in every candidate, so only UTF-8 is offered.
    d.candidates = {d.name};
    return d;
  }
  if (!d.name.empty()) d.candidates.push_back(d.name);
  for (const Known& known : kKnown) {
    if (known.name.starts_with("UTF") || known.name == d.name) continue;
    if (DecodesIn(content, known)) d.candidates.emplace_back(known.name);
  }
  if (d.name.empty() && !d.candidates.empty()) d.name = d.candidates.front();
  return d;
}

Status DecodeView(std::string_view content, std::string_view charset, std::string* converted,
                  std::string_view* text) {
  if (charset.starts_with("UTF-16")) {
    if (content.starts_with(kUtf16LeBom)) charset = "UTF-16LE";
    if (content.starts_with(kUtf16BeBom)) charset = "UTF-16BE";
  }
  const Known* known = FindKnown(charset);
  if (known == nullptr) return Status::Invalid("unknown charset \"" + std::string(charset) + "\"");
  std::size_t skipped = 0;
  if (charset == "UTF-8" && content.starts_with(kUtf8Bom)) skipped = kUtf8Bom.size();
  if ((charset == "UTF-16LE" && content.starts_with(kUtf16LeBom)) ||
      (charset == "UTF-16BE" && content.starts_with(kUtf16BeBom))) {
    skipped = 2;
  }
  const std::string_view body = content.substr(skipped);
  if (charset == "UTF-8") {
    const std::size_t end = utf8::ValidEnd(body, 0);
    if (end != body.size()) return NotOfCharset(content, skipped + end, charset);
    *text = body;
    return Status::OK();
  }
  std::size_t offset = 0;
  if (!Convert(body, known->iconv_name, converted, &offset)) {
    return NotOfCharset(content, skipped + offset, charset);
  }
  *text = *converted;
  return Status::OK();
}

Status Decode(std::string_view content, std::string_view charset, std::string* utf8) {
  std::string_view text;
  if (Status s = DecodeView(content, charset, utf8, &text); !s.ok()) return s;
  if (text.data() != utf8->data()) utf8->assign(text);
  return Status::OK();
}

std::string_view PlainImportText(std::string_view content, std::string* converted) {
  if (utf8::IsValid(content)) return content;
  const Detection detected = DetectName(content);
  if (!detected.name.empty() && detected.name != "GB18030" &&
      Decode(content, detected.name, converted).ok()) {
    return *converted;
  }
  if (Decode(content, "GB18030", converted).ok()) return *converted;
  return content;
}

}  // namespace charset
