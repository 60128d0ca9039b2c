#pragma once

// The number formats of spreadsheet cells: a format code compiled once, then applied to each
// value. A NumberFormat holds no state beyond its compiled code, so once made it may be used from
// any thread at once; nothing here fails (see NumberFormat).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spreadsheet {

struct NumberFormatSection;

// Which day a date serial counts from: the 1900 system (serial 1 is 1900-01-01 and serial 60 the
// 1900-02-29 that never was, kept for compatibility) or the 1904 system (serial 0 is 1904-01-01).
enum class DateSystem { k1900, k1904 };

// NumberFormat is one compiled number format code, such as "#,##0.00", "0%",
// "yyyy-mm-dd h:mm" or "[>100]0;[Red]-0.0;\"zero\";@", turning a cell's value into the text a
// spreadsheet in the en-US locale shows. Colour and locale tags are ignored, except that a
// [$sym-lcid] tag shows its currency symbol and that [DBNum1], [DBNum2] and [DBNum3] with the
// zh-CN tag [$-804] show Chinese numerals (一千〇一, 壹仟零壹, full-width digits). Any code compiles: pieces that mean
// nothing are shown as literal text, and a code far longer than spreadsheets allow is taken
// for General. Formatting never fails.
class NumberFormat {
 public:
  // The General format.
  NumberFormat();
  explicit NumberFormat(std::string_view code);
  NumberFormat(const NumberFormat&);
  NumberFormat(NumberFormat&&) noexcept;
  NumberFormat& operator=(const NumberFormat&);
  NumberFormat& operator=(NumberFormat&&) noexcept;
  ~NumberFormat();

  // True for the General format, which shows a number by its value alone.
  bool IsGeneral() const;

  std::string Format(double value, DateSystem date_system) const;

  // A text value shown through the code's text section (the fourth, or a last one holding "@");
  // a code without one shows the text unchanged.
  std::string FormatText(std::string_view text) const;

 private:
  std::vector<NumberFormatSection> sections_;
};

// The code of a built-in format id as LibreOffice reads it in the en-US locale, with the Chinese
// date and time formats that Chinese Excel stores by id alone. Empty for ids that have none,
// which show as General.
std::string_view BuiltinNumberFormat(uint32_t id);

}  // namespace spreadsheet
