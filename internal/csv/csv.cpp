/*
 * Parses CSV text held in memory and hands each record to a sink as soon as it is complete. The
 * reader splits the content into physical lines and counts them; the record parser pulls further
 * lines from that same reader while a quoted field is open, which keeps the line numbers in errors
 * right. Every record must have as many fields as the first. The first error ends the parse, by
 * which time the sink may already have received earlier records.
 */
#include "internal/csv/csv.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>


namespace csv {
namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kBadQuote = "extraneous or missing \" in quoted-field";

// One physical line of the content, without its line break.
struct Line {
  // Points into the content, which must outlive it.
  std::string_view text;
  bool has_break = false;  // ended by "\n" rather than by the end of the content

  // The length the line has once "\r\n" is read as "\n".
  std::size_t normalized_size() const { return text.size() + (has_break ? 1 : 0); }
};

// Hands out the content line by line and counts the lines, empty ones included.
class LineReader {
 public:
  explicit LineReader(std::string_view content) : content_(content) {}

  // False once the content is used up.
  bool Next(Line* line) {
    // A final "\n" starts no further line: "a\n" is one line.
    if (position_ >= content_.size()) return false;
    ++number_;
    const char* begin = content_.data() + position_;
    const std::size_t left = content_.size() - position_;
    const char* newline = static_cast<const char*>(std::memchr(begin, '\n', left));
    std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - begin) : left;
    // Advances past the whole line break before a "\r" is cut from the length below: for "a\r\nb"
    // the next line starts at 3, while this one has length 1.
    position_ += newline != nullptr ? length + 1 : length;
    // "\r\n" is a line break; a lone "\r" is dropped only at the very end of the content.
    if (length > 0 && begin[length - 1] == '\r') --length;
    line->text = std::string_view(begin, length);
    line->has_break = newline != nullptr;
    return true;
  }

  int number() const { return number_; }

 private:
  std::string_view content_;
  std::size_t position_ = 0;
  int number_ = 0;
};

Status ParseError(int record_line, int line, std::size_t column, std::string_view what) {
  std::string message;
  // The record's own line is named only when the error lies on a later one.
  if (record_line != line) {
    message = "record on line " + std::to_string(record_line) + "; ";
  }
  message += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
             ": " + std::string(what);
  return Status::Invalid(std::move(message));
}

// Counts bytes from 1. The pointer must lie in line.text or at its end, so rest and line have to
// move on together.
std::size_t ColumnOf(const char* at, const Line& line) {
  return static_cast<std::size_t>(at - line.text.data()) + 1;
}

// Parses the record that starts on line, reading further lines while a quoted field spans them.
Status ParseRecord(LineReader& lines, Line line, Record* record) {
  // Taken now, as reading further lines raises the number.
  const int record_line = lines.number();
  std::string_view rest = line.text;
  while (true) {
    // An empty rest means the line ended in a comma, so "a," still gives a second, empty field.
    if (rest.empty() || rest.front() != '"') {
      const char* comma = static_cast<const char*>(std::memchr(rest.data(), ',', rest.size()));
      const std::size_t length =
          comma != nullptr ? static_cast<std::size_t>(comma - rest.data()) : rest.size();
      const std::string_view field = rest.substr(0, length);
      if (const void* quote = std::memchr(field.data(), '"', field.size()); quote != nullptr) {
        return ParseError(record_line, lines.number(),
                          ColumnOf(static_cast<const char*>(quote), line), kBareQuote);
      }
      record->emplace_back(field);
      if (comma == nullptr) return Status::OK();
      rest.remove_prefix(length + 1);
      continue;
    }

    std::string value;
    rest.remove_prefix(1);
    while (true) {
      const char* quote = static_cast<const char*>(std::memchr(rest.data(), '"', rest.size()));
      if (quote != nullptr) {
        const std::size_t length = static_cast<std::size_t>(quote - rest.data());
        value.append(rest.data(), length);
        rest.remove_prefix(length + 1);
        // A doubled quote stands for one: "a""b" in quotes gives a"b.
        if (!rest.empty() && rest.front() == '"') {
          value.push_back('"');
          rest.remove_prefix(1);
          continue;
        }
        if (rest.empty() || rest.front() == ',') break;
        // The column is that of the quote, not of what follows it: "a"b fails at column 3.
        return ParseError(record_line, lines.number(), ColumnOf(quote, line), kBadQuote);
      }
      if (rest.empty() && !line.has_break) {
        return ParseError(record_line, lines.number(), ColumnOf(rest.data(), line), kBadQuote);
      }
      // The field goes on past the end of this line.
      value.append(rest);
      // A break inside quotes becomes "\n", even where the content has "\r\n".
      if (line.has_break) value.push_back('\n');
      const int quote_line = lines.number();
      const std::size_t end_column = line.normalized_size() + 1;
      Line next;
      // A blank line inside quotes has size 1 for its break and is kept. Size 0 comes only from a
      // lone "\r" ending the content, which counts as the end; the error then points just past the
      // line before.
      if (!lines.Next(&next) || next.normalized_size() == 0) {
        return ParseError(record_line, quote_line, end_column, kBadQuote);
      }
      line = next;
      rest = line.text;
    }
    record->push_back(std::move(value));
    if (rest.empty()) return Status::OK();
    rest.remove_prefix(1);
  }
}

}  // namespace

Status Parse(std::string_view content, const RecordSink& sink) {
  LineReader lines(content);
  std::size_t records = 0;
  std::size_t fields_per_record = 0;
  Line line;
  Record record;
  while (lines.Next(&line)) {
    // Blank lines between records are skipped but still counted; a line of spaces is a record.
    if (line.text.empty()) continue;
    // The sink may have moved the fields out, so the record is emptied before it is used again.
    record.clear();
    record.reserve(fields_per_record);
    const int record_line = lines.number();
    if (Status status = ParseRecord(lines, line, &record); !status.ok()) return status;
    if (records == 0) {
      fields_per_record = record.size();
    } else if (record.size() != fields_per_record) {
      return Status::Invalid("record on line " + std::to_string(record_line) +
                             ": wrong number of fields");
    }
    // Records are numbered from 0, and an error from the sink stops the parse and is returned as
    // it is.
    if (Status status = sink(records++, record); !status.ok()) return status;
  }
  return Status::OK();
}

Status Parse(std::string_view content, std::vector<Record>* records) {
  std::vector<Record> parsed;
  Status status = Parse(content, [&parsed](std::size_t, Record& record) {
    parsed.push_back(std::move(record));
    return Status::OK();
  });
  // On failure *records keeps what it held before.
  if (!status.ok()) return status;
  *records = std::move(parsed);
  return Status::OK();
}

}  // namespace csv
