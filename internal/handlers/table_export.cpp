/*
 * Turns rows of texts into the bytes of a download, either CSV built here or a workbook that takes
 * over each call when the format is XLSX. Rows pile up in a buffer that the caller may empty
 * between rows with TakeBytes, watching bytes_ready, and Finish hands over what is left. The
 * buffer starts with the byte-order mark, so the first bytes taken carry it and later ones do not.
 * The time formatter stands apart and shares no state with the export.
 */
#include "internal/handlers/table_export.h"

#include <cstdio>

namespace handlers {
namespace {

// Whether text starts (at_end false) or ends with a character that a JavaScript pattern's \s
// matches: ASCII blanks and the Unicode space separators, U+FEFF among them.
bool BlankAtEdge(std::string_view text, bool at_end) {
  // Each of these takes two or three bytes in UTF-8, so they are compared as whole prefixes or
  // suffixes, not as single characters.
  static constexpr std::string_view kWide[] = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                               "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                               "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
                                               "\u202F", "\u205F", "\u3000", "\uFEFF"};
  if (text.empty()) return false;
  const char edge = at_end ? text.back() : text.front();
  if (std::string_view(" \t\n\r\f\v").find(edge) != std::string_view::npos) return true;
  for (std::string_view wide : kWide) {
    if (at_end ? text.ends_with(wide) : text.starts_with(wide)) return true;
  }
  return false;
}

void AppendCsvField(std::string_view text, std::string& out) {
  std::string cell;
  // The guard goes in before the quoting test, which then sees the guarded cell: a tab followed by
  // x becomes '<tab>x and stays unquoted, as the tab is no longer at the edge.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    cell.push_back('\'');
  }
  cell.append(text);
  const bool quoted = cell.find_first_of("\",\r\n") != std::string::npos ||
                      BlankAtEdge(cell, false) || BlankAtEdge(cell, true);
  if (!quoted) {
    out += cell;
    return;
  }
  out.push_back('"');
  // A double quote inside a quoted field is doubled: a"b is written as "a""b".
  for (const char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
  // Moves day 0 to 0000-03-01. With years that begin in March the leap day comes last, so month
  // lengths follow one formula. Day 0 of 1970 gives era 4, year 369 of the era and day 306 of that
  // year, which is 1 January 1970.
  days += 719468;
  // Division rounds toward zero, so negative days are shifted first to round down; doe then stays
  // within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<std::int64_t>(yoe) + era * 400 + (*month <= 2);
}

}  // namespace

TableExport::TableExport(Format format, std::string_view sheet_name) {
  if (format == Format::kXlsx) workbook_.emplace(sheet_name);
}

Status TableExport::AddRow(const std::vector<std::string>& cells) {
  if (workbook_) return workbook_->AddRow(cells);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) csv_.push_back(',');
    AppendCsvField(cells[i], csv_);
  }
  csv_ += "\r\n";
  return Status::OK();
}

std::size_t TableExport::bytes_ready() const {
  return workbook_ ? workbook_->bytes_ready() : csv_.size();
}

void TableExport::TakeBytes(std::string* out) {
  if (workbook_) return workbook_->TakeBytes(out);
  out->append(csv_);
  csv_.clear();
}

Status TableExport::Finish(std::string* out) {
  if (workbook_) return workbook_->Finish(out);
  TakeBytes(out);
  return Status::OK();
}

std::string FormatLocalMinutes(listing::Instant when, std::int64_t offset_minutes) {
  const std::int64_t seconds = when.seconds + offset_minutes * 60;
  // Rounds down for times before 1970 as well: -1 second is day -1 with 86399 seconds in it, shown
  // as 23:59.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const std::int64_t in_day = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, &year, &month, &day);
  // Years above 9999 also give the empty text, as they do not fit the four-digit form.
  if (year <= 1 || year > 9999) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(year),
                month, day, static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day % 3600 / 60));
  return text;
}

}  // namespace handlers
