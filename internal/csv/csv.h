#pragma once

// Reading comma-separated files the way the import expects them: RFC 4180 records, read
// leniently as to line ends and empty lines (see Parse). Nothing here keeps state, so any thread
// may call it at once; a parse failure is Invalid, a sink's failure is returned as it is.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace csv {

// One record: its fields in order, each exactly as read.
using Record = std::vector<std::string>;

// Parses content into records. Fields are separated by ","; a record ends at "\n" ("\r\n" counts
// as "\n", a "\r" elsewhere outside quotes is data, and a final "\r" at the very end is dropped);
// empty lines are skipped. A field that starts with '"' is quoted and may hold commas, line
// breaks (a "\r\n" inside becomes "\n") and "" for a quote. A '"' inside an unquoted field, text
// after a closing quote other than "," or the line end, and a quote never closed are errors.
// Blanks stay part of fields and a byte-order mark stays in the first field. Every record must
// have as many fields as the first one. A final record without a line break is fine.
//
// On failure *records is left unchanged and the error names the line, and the column where it
// has one: "parse error on line 2, column 5: bare \" in non-quoted-field", "record on line 3:
// wrong number of fields".
Status Parse(std::string_view content, std::vector<Record>* records);

// Receives each record as it is parsed, numbered from 0; it may take the fields. Its failure
// stops the parse and is returned.
using RecordSink = std::function<Status(std::size_t index, Record& record)>;

// Parses content by the rules of Parse, handing each record to sink as soon as it is read, so
// that the records are never all held at once. Records before a parse error have been handed
// out by the time it is returned.
Status Parse(std::string_view content, const RecordSink& sink);

// The separators a table's fields may be split by, in the order they are preferred when more than
// one splits a file evenly: comma, semicolon, tab, colon.
inline constexpr std::string_view kSeparators = ",;\t:";

// One record of a table read by ReadTable: the line it starts on (counted from 1) and its fields;
// or, for a record that cannot be read, the place and cause of the fault in plain words.
struct TableRow {
  std::size_t line = 0;
  Record fields;
  bool readable = true;
  std::size_t error_line = 0;
  std::size_t error_column = 0;  // characters, counted from 1
  std::string cause;
};

// Receives each record of a table as it is read; it may take the fields.
using TableSink = std::function<void(TableRow& row)>;

// Reads content as a table the way spreadsheet programs open text files: fields split by
// separator; a record ends at "\r\n", "\n" or a lone "\r" (Mac files); empty lines are skipped;
// records may have any number of fields. A field that starts with '"' is quoted: it may hold the
// separator and line breaks (each becomes "\n") and "" for a quote. A '"' inside an unquoted field
// is plain text. Two faults make a record unreadable: text after the closing quote of a quoted
// field, and a quote that is never closed; the reading goes on at the line after the one the
// fault was met on (for an unclosed quote, the line it was opened on), so one bad record costs
// itself alone.
void ReadTable(std::string_view content, char separator, const TableSink& sink);

// The separator of kSeparators that splits the first records of content (up to 100) most
// evenly: the most records into the same number of fields, more than one, and of those the one
// giving the most fields; ',' when none splits any. Quotes only switch splitting off and on, so that files that
// escape quotes with a backslash split as meant.
char DetectSeparator(std::string_view content);

}  // namespace csv
