/*
 * Does the decimal arithmetic behind number display, on digit strings instead of doubles. A
 * Decimal stands for 0.DIGITS times ten to the power of point, so 12.5 is "125" with point 2, and
 * zero is an empty string with point 0. ToDecimal builds one from a magnitude, RoundToDecimals
 * shortens it, and IntegerDigits and FractionDigits read out its two sides; GeneralText joins
 * these steps for the General format.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/spreadsheet/number_format_internal.h"

namespace spreadsheet::internal {
namespace {

constexpr int kSignificantDigits = 15;

void StripTrailingZeros(Decimal* d) {
  while (!d->digits.empty() && d->digits.back() == '0') d->digits.pop_back();
  if (d->digits.empty()) d->point = 0;
}

// Keeps the first `keep` digits, rounding half away from zero; keep may be zero or negative.
void RoundToDigits(Decimal* d, int keep) {
  if (keep >= static_cast<int>(d->digits.size())) return;
  if (keep < 0) {
    *d = Decimal();
    return;
  }
  bool round_up = d->digits[keep] >= '5';
  d->digits.resize(keep);
  if (round_up) {
    // The carry runs left over nines and drops them. If nothing but nines was kept, the number
    // gains a place: 9.96 to one decimal keeps "99", which becomes "1" with point 2, or 10.
    int i = keep - 1;
    while (i >= 0 && d->digits[i] == '9') --i;
    if (i < 0) {
      d->digits.assign(1, '1');
      d->point += 1;
    } else {
      d->digits.resize(i + 1);
      ++d->digits[i];
    }
  }
  StripTrailingZeros(d);
}

}  // namespace

void RoundToDecimals(Decimal* d, int decimals) {
  if (d->digits.empty()) return;
  // The count can reach zero or less for small values: with no decimals, 0.5 keeps 0 digits and
  // rounds to 1, while 0.05 keeps -1 and becomes zero.
  RoundToDigits(d, d->point + decimals);
}

Decimal ToDecimal(double magnitude) {
  Decimal d;
  if (!(magnitude > 0) || !std::isfinite(magnitude)) return d;
  char buffer[64];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  d.point = exponent + 1;
  StripTrailingZeros(&d);
  // to_chars gives the shortest digits that read back as the same double, up to 17. Cutting them
  // to 15 makes 0.30000000000000004 show as 0.3.
  RoundToDigits(&d, kSignificantDigits);
  return d;
}

std::string IntegerDigits(const Decimal& d) {
  if (d.digits.empty() || d.point <= 0) return "";
  std::string s = d.digits.substr(0, std::min<size_t>(d.point, d.digits.size()));
  // Digits stop at the last nonzero one, so "12" with point 5 needs padding to "12000".
  s.append(d.point - s.size(), '0');
  return s;
}

std::string FractionDigits(const Decimal& d, int count) {
  // Cuts without rounding, so call RoundToDecimals first. Places outside the stored digits stay
  // zero: 0.05 is "5" with point -1, which gives "05" for two places.
  std::string s(count, '0');
  for (int k = 0; k < count; ++k) {
    int index = d.point + k;
    if (index >= 0 && index < static_cast<int>(d.digits.size())) s[k] = d.digits[index];
  }
  return s;
}

void AppendExponentSign(int exponent, bool always, std::string* out) {
  if (exponent < 0) {
    out->push_back('-');
  } else if (always) {
    out->push_back('+');
  }
}

std::string GeneralText(double value) {
  if (!std::isfinite(value)) return "#NUM!";
  if (value == 0) return "0";
  std::string out = value < 0 ? "-" : "";
  Decimal d = ToDecimal(std::fabs(value));
  int decimals = static_cast<int>(d.digits.size()) - d.point;
  // Here 1 - point is the size of the negative exponent. 0.00001 stays plain, 1e-10 turns
  // scientific, and so does 1.23456789012345e-5, which would need 19 decimals.
  bool tiny = d.point < -3 && (1 - d.point > 9 || decimals > 16);
  if (d.point > 15 || tiny) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) out.append(".").append(d.digits, 1);
    int exponent = d.point - 1;
    out.push_back('E');
    AppendExponentSign(exponent, true, &out);
    if (std::abs(exponent) < 10) out.push_back('0');
    out.append(std::to_string(std::abs(exponent)));
    return out;
  }
  std::string integer = IntegerDigits(d);
  out.append(integer.empty() ? "0" : integer);
  if (decimals > 0) out.append(".").append(FractionDigits(d, decimals));
  return out;
}

}  // namespace spreadsheet::internal
