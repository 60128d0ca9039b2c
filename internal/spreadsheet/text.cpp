/*
 * Implements the text rules that the spreadsheet readers share. DecodeEscapes finds escapes with
 * EscapedUnit, joins surrogate pairs and writes the result through AppendUtf8. StringItemText
 * gathers raw text between element events and decodes it only in Take, so an escape split over
 * several Text calls is still recognized.
 */
#include "internal/spreadsheet/text.h"

#include <cmath>
#include <cstdint>

namespace spreadsheet {
// For example, 0x20AC takes three bytes: E2 82 AC.
void AppendUtf8(uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

namespace {

// The UTF-16 unit of an escape "_xHHHH_" at text[at], or -1 when there is none.
int EscapedUnit(std::string_view text, size_t at) {
  // An escape is seven characters long. The subtraction is unsigned, so at must not lie beyond the
  // end of text.
  if (text.size() - at < 7 || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') {
    return -1;
  }
  unsigned unit = 0;
  auto result = std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16);
  // The end pointer must be reached so that all four characters are hex digits; "_x00G1_" is not
  // an escape.
  return result.ec == std::errc() && result.ptr == text.data() + at + 6 ? static_cast<int>(unit)
                                                                        : -1;
}

}  // namespace

bool ParseNumber(std::string_view s, double* value) {
  s = ascii::TrimWhitespace(s);
  // std::from_chars accepts no leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto result = std::from_chars(s.data(), s.data() + s.size(), *value);
  // std::from_chars also reads "inf" and "nan", which isfinite turns away.
  return result.ec == std::errc() && result.ptr == s.data() + s.size() && std::isfinite(*value);
}

std::string DecodeEscapes(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    int unit = EscapedUnit(text, i);
    if (unit < 0) {
      out.push_back(text[i++]);
      continue;
    }
    // Decoded output is not scanned again, so "_x005F_x0041_" becomes the literal text "_x0041_".
    i += 7;
    uint32_t code_point = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = i < text.size() ? EscapedUnit(text, i) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        code_point =
            0x10000 + ((code_point - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        i += 7;
      } else {
        // A high surrogate without its low half becomes the replacement character. Whatever
        // follows is left for the next turn of the loop.
        code_point = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code_point = 0xFFFD;
    }
    AppendUtf8(code_point, &out);
  }
  return out;
}

void StringItemText::Reset() {
  text_.clear();
  phonetic_depth_ = 0;
  collecting_ = false;
}

void StringItemText::Start(std::string_view name) {
  if (name == "rPh") ++phonetic_depth_;
  if (name == "t" && phonetic_depth_ == 0) collecting_ = true;
}

void StringItemText::End(std::string_view name) {
  if (name == "rPh" && phonetic_depth_ > 0) --phonetic_depth_;
  if (name == "t") collecting_ = false;
}

void StringItemText::Text(std::string_view text) {
  if (collecting_) text_.append(text);
}

// Moves the text out, so Reset has to come before the next item is collected.
std::string StringItemText::Take() { return DecodeEscapes(std::move(text_)); }

}  // namespace spreadsheet
