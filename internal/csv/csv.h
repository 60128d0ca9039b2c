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

}  // namespace csv
