/*
 * Compiles a format code into sections when a NumberFormat is made, then picks a section for the
 * value at hand and passes it to a renderer. Format sets aside a trailing text section, chooses
 * among the rest by condition or by sign, and hands on the value's magnitude with the minus sign
 * as a separate flag. Values the chosen section cannot show fall back to GeneralText, while
 * FormatText uses the text section or returns its input.
 */
#include "internal/spreadsheet/number_format.h"

#include <algorithm>
#include <cmath>

#include "internal/spreadsheet/number_format_internal.h"

namespace spreadsheet {

using internal::Compare;
using internal::CompileNumberFormat;
using internal::GeneralText;
using internal::kInteger;
using internal::kLastSerial;
using internal::RenderDate;
using internal::RenderNumber;
using internal::RenderText;
using internal::Section;
using internal::TokenKind;

NumberFormat::NumberFormat() : NumberFormat("General") {}

NumberFormat::NumberFormat(std::string_view code) : sections_(CompileNumberFormat(code)) {}

// Defaulted here because the header merely declares NumberFormatSection, and copying or destroying
// the vector needs the complete type.
NumberFormat::NumberFormat(const NumberFormat&) = default;
NumberFormat::NumberFormat(NumberFormat&&) noexcept = default;
NumberFormat& NumberFormat::operator=(const NumberFormat&) = default;
NumberFormat& NumberFormat::operator=(NumberFormat&&) noexcept = default;
NumberFormat::~NumberFormat() = default;

bool NumberFormat::IsGeneral() const {
  return sections_.size() == 1 && sections_[0].tokens.size() == 1 &&
         sections_[0].tokens[0].kind == TokenKind::kGeneral;
}

std::string NumberFormat::Format(double value, DateSystem date_system) const {
  if (!std::isfinite(value)) return "#NUM!";
  // A trailing section holding @ is for text only.
  size_t count = sections_.size();
  if (count == 4 || (count > 1 && sections_[count - 1].has_text)) --count;
  // A lone text section such as "@" has no placeholders for a number, so 12.5 goes to GeneralText
  // and shows as "12.5".
  if (count == 1 && sections_[0].has_text && !sections_[0].has_digits) count = 0;
  if (count == 0) return GeneralText(value);

  const Section* chosen = nullptr;
  bool conditional = std::any_of(sections_.begin(), sections_.begin() + count,
                                 [](const Section& s) { return s.compare != Compare::kNone; });
  bool show_magnitude = false;
  if (conditional) {
    for (size_t i = 0; i < count && !chosen; ++i) {
      if (sections_[i].Matches(value)) chosen = &sections_[i];
    }
    if (!chosen) return GeneralText(value);
    show_magnitude = chosen->ForNegativesOnly();
  } else if (value < 0 && count >= 2) {
    // The second section supplies its own sign: with "0;(0)", -5 is rendered from the magnitude 5
    // and no minus flag.
    chosen = &sections_[1];
    show_magnitude = true;
  } else if (value == 0 && count >= 3) {
    chosen = &sections_[2];
  } else {
    chosen = &sections_[0];
  }
  bool negative = value < 0 && !show_magnitude;
  double magnitude = std::fabs(value);

  // A numerator this large would not fit the arithmetic; no spreadsheet shows it sensibly anyway.
  if (chosen->is_fraction) {
    double scaled = chosen->Scaled(magnitude);
    bool whole_less = chosen->placeholders[kInteger].empty();
    if (!std::isfinite(scaled) ||
        (whole_less && scaled * static_cast<double>(chosen->MaxDenominator()) >= 9e18)) {
      return GeneralText(value);
    }
  }
  if (chosen->is_date) {
    // A serial still flagged negative needs an elapsed format, which shows a minus sign before the
    // text of its magnitude; other date formats fall back to General.
    if (magnitude >= kLastSerial || (negative && !chosen->elapsed)) return GeneralText(value);
    std::string text = RenderDate(*chosen, magnitude, date_system);
    return negative ? "-" + text : text;
  }
  return RenderNumber(*chosen, magnitude, negative);
}

std::string NumberFormat::FormatText(std::string_view text) const {
  const Section* section = nullptr;
  if (sections_.size() >= 4) {
    section = &sections_[3];
  } else if (sections_.back().has_text) {
    section = &sections_.back();
  }
  return section ? RenderText(*section, text) : std::string(text);
}

}  // namespace spreadsheet
