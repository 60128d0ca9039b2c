// ReadTable and DetectSeparator: the lenient reading of text tables for the import with choices.

#include <algorithm>
#include <cstring>
#include <map>

#include "internal/csv/csv.h"

namespace csv {
namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

class TableReader {
 public:
  TableReader(std::string_view text, char separator) : text_(text), separator_(separator) {}

  bool AtEnd() const { return pos_ >= text_.size(); }

  // Reads the record at the reading position into *row; false for an empty line, which holds no
  // record.
  bool Next(TableRow* row) {
    row->line = line_;
    row->fields.clear();
    row->readable = true;
    row->cause.clear();
    bool any_quoted = false;
    while (true) {
      if (!AtEnd() && text_[pos_] == '"') {
        any_quoted = true;
        std::string value;
        if (!ReadQuoted(&value, row)) return true;
        row->fields.push_back(std::move(value));
      } else {
        row->fields.emplace_back(ReadUnquoted());
      }
      if (AtEnd()) break;
      if (text_[pos_] == separator_) {
        ++pos_;
        continue;
      }
      SkipLineEnd();
      break;
    }
    return any_quoted || row->fields.size() > 1 || !row->fields.front().empty();
  }

 private:
  std::string_view ReadUnquoted() {
    const std::size_t start = pos_;
    while (!AtEnd() && text_[pos_] != separator_ && !IsLineEnd(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Reads the quoted field at the reading position; false when the record is unreadable, *row
  // then saying why and the reading position at the line where reading goes on.
  bool ReadQuoted(std::string* value, TableRow* row) {
    const std::size_t open_line = line_;
    const std::size_t open_line_start = line_start_;
    const std::size_t open_column = Column(pos_);
    ++pos_;
    while (true) {
      const char* found =
          static_cast<const char*>(std::memchr(text_.data() + pos_, '"', text_.size() - pos_));
      if (found == nullptr) {
        Unreadable(row, open_line, open_column,
                   "a quoted field opened here is never closed (a \" is missing)");
        // Reading goes on at the line after the one the quote was opened on.
        line_ = open_line;
        line_start_ = open_line_start;
        pos_ = open_line_start;
        SkipRestOfLine();
        return false;
      }
      AppendWithLineBreaks(static_cast<std::size_t>(found - text_.data()), value);
      ++pos_;  // the quote
      if (!AtEnd() && text_[pos_] == '"') {
        value->push_back('"');
        ++pos_;
        continue;
      }
      if (AtEnd() || text_[pos_] == separator_ || IsLineEnd(text_[pos_])) return true;
      Unreadable(row, line_, Column(pos_),
                 "text after the closing quote of a quoted field (a quote inside a quoted field "
                 "is written twice: \"\")");
      SkipRestOfLine();
      return false;
    }
  }

  // Appends the text up to end to value, each line break in it as "\n", counting the lines.
  void AppendWithLineBreaks(std::size_t end, std::string* value) {
    while (pos_ < end) {
      const char c = text_[pos_];
      if (!IsLineEnd(c)) {
        const std::size_t start = pos_;
        while (pos_ < end && !IsLineEnd(text_[pos_])) ++pos_;
        value->append(text_.substr(start, pos_ - start));
        continue;
      }
      value->push_back('\n');
      SkipLineEnd();
    }
  }

  void SkipLineEnd() {
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
    line_start_ = pos_;
  }

  void SkipRestOfLine() {
    while (!AtEnd() && !IsLineEnd(text_[pos_])) ++pos_;
    if (!AtEnd()) SkipLineEnd();
  }

  // The character column of text_[at] on the current line, counted from 1.
  std::size_t Column(std::size_t at) const {
    std::size_t column = 1;
    for (std::size_t i = line_start_; i < at; ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    return column;
  }

  static void Unreadable(TableRow* row, std::size_t line, std::size_t column,
                         std::string_view cause) {
    row->readable = false;
    row->error_line = line;
    row->error_column = column;
    row->cause = cause;
    row->fields.clear();
  }

  std::string_view text_;
  const char separator_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

void ReadTable(std::string_view content, char separator, const TableSink& sink) {
  TableReader reader(content, separator);
  TableRow row;
  while (!reader.AtEnd()) {
    if (reader.Next(&row)) sink(row);
  }
}

char DetectSeparator(std::string_view content) {
  // The first records are enough. Quotes are only counted in and out, so that a record of a
  // file that escapes its quotes otherwise (\") still splits as it is meant to.
  constexpr std::size_t kSampleBytes = 64 << 10;
  constexpr std::size_t kSampleRecords = 100;
  const std::string_view sample = content.substr(0, kSampleBytes);
  char best = ',';
  std::pair<std::size_t, std::size_t> best_score{0, 0};
  for (const char separator : kSeparators) {
    std::map<std::size_t, std::size_t> records_by_width;
    std::size_t records = 0;
    std::size_t width = 1;
    bool in_quotes = false;
    bool empty = true;
    for (std::size_t i = 0; i <= sample.size() && records < kSampleRecords; ++i) {
      const char c = i < sample.size() ? sample[i] : '\n';
      if (c == '"') in_quotes = !in_quotes;
      if (in_quotes) continue;
      if (c == separator) ++width;
      if (!IsLineEnd(c)) {
        empty = false;
        continue;
      }
      if (!empty) {
        ++records;
        if (width > 1) ++records_by_width[width];
      }
      width = 1;
      empty = true;
    }
    // The most records that agree, then the most fields: a comma inside the fields of a file
    // split by semicolons seldom splits the header too.
    std::pair<std::size_t, std::size_t> score{0, 0};
    for (const auto& [w, count] : records_by_width) score = std::max(score, std::pair{count, w});
    if (score > best_score) {
      best = separator;
      best_score = score;
    }
  }
  return best;
}

}  // namespace csv
