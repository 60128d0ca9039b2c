#pragma once

// Walking the parts of a multipart body (RFC 2046) as a stream, with lenient line rules: a
// preamble before the first boundary is skipped, blanks may pad a boundary line, and a body
// whose first boundary line ends in "\n" alone is read with "\n" line breaks throughout.
//
// A reader is used by one thread, the one that may wait for the body. A body that breaks these
// rules or a limit is Invalid; a body that cannot be read (the client went away) is an IoError.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/status/status.h"
#include "internal/web/http.h"

namespace multipart {

// The header of one part: its fields in the order received, names in canonical form.
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> fields;
  // What holding the header costs against a memory budget: 400 bytes, plus each distinct name
  // and 200 bytes for it, plus every value.
  std::int64_t memory_cost = 0;

  // The first value of a canonical name, or the empty text.
  std::string Get(std::string_view name) const;
  void Add(std::string name, std::string_view value);
  // Drops every field of name.
  void Remove(std::string_view name);
};

// Reads the parts of one body in turn. Each part's content is handed out in runs taken from one
// fixed buffer, so a body of any size is read in bounded memory.
class PartReader {
 public:
  // body must outlive the reader.
  PartReader(web::RequestBody* body, std::string_view boundary);
  ~PartReader();
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;

  // Moves on to the next part, skipping what is left of the current one, and reads its header.
  // The header may cost at most memory_budget and hold at most max_fields fields. *done is set,
  // and nothing read, at the closing boundary. A content of "Content-Transfer-Encoding:
  // quoted-printable" is decoded, and that field dropped from the header.
  Status NextPart(std::int64_t memory_budget, std::int64_t max_fields, PartHeader* header,
                  bool* done);

  // The next run of the current part's content in *run, empty at the part's end. The run stays
  // valid until the next call on the reader.
  Status ReadContent(std::string_view* run);

 private:
  class QuotedPrintable;

  bool Fill();
  std::string_view Buffered() const;
  Status ReadBoundaryLine(std::string_view* line, bool* at_end);
  bool IsDelimiterLine(std::string_view line);
  bool IsFinalBoundary(std::string_view line) const;
  Status ReadHeader(std::int64_t memory_budget, std::int64_t max_fields, PartHeader* header);
  Status ReadHeaderLine(std::int64_t limit, std::string* line);
  Status ReadFieldLine(std::int64_t limit, std::string* line);
  std::size_t SkipBlanks();
  Status ReadRawContent(std::string_view* run);

  web::RequestBody* body_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // buffered bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool body_ended_ = false;
  bool read_failed_ = false;

  std::string dash_boundary_;       // "--" boundary
  std::string line_break_;          // "\r\n", or "\n" for a body written with bare line feeds
  std::string break_and_boundary_;  // line_break_ followed by dash_boundary_
  int parts_read_ = 0;

  bool in_part_ = false;
  bool part_ended_ = false;
  std::uint64_t part_bytes_read_ = 0;
  std::unique_ptr<QuotedPrintable> decoder_;  // set while the current part is quoted-printable
};

}  // namespace multipart
