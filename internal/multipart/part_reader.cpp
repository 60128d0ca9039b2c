#include "internal/multipart/part_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "internal/ascii/ascii.h"

namespace multipart {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// Boundary lines, and lines of quoted-printable content, may be this long at most.
constexpr std::size_t kMaxLineLength = 4096;
constexpr std::int64_t kHeaderOverhead = 400;
constexpr std::int64_t kFieldNameOverhead = 200;

Status TooLarge() { return Status::Invalid("multipart: message too large"); }
Status ReadFailure() { return Status::IoError("multipart: unable to read the request body"); }
Status Truncated() { return Status::Invalid("multipart: unexpected EOF"); }

// Field names may hold a blank before the colon; such names are kept as they are.
bool IsValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return c == ' ' || web::IsTokenChar(c); });
}

// Visible characters, blanks, tabs and any byte from 0x80 up.
bool IsFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Whether text, which starts with a boundary of prefix_length bytes, holds a real boundary (1:
// followed by a blank, a line break, "--" or the end of the body), certainly not (-1), or cannot
// tell before more of the body is read (0).
int MatchAfterPrefix(std::string_view text, std::size_t prefix_length, bool body_ended) {
  if (text.size() == prefix_length) return body_ended ? 1 : 0;
  const char next = text[prefix_length];
  if (next == ' ' || next == '\t' || next == '\r' || next == '\n') return 1;
  if (next == '-') {
    if (text.size() == prefix_length + 1) return body_ended ? -1 : 0;
    if (text[prefix_length + 1] == '-') return 1;
  }
  return -1;
}

// How much of a stretch of buffered content belongs to the part before its closing boundary.
struct ContentScan {
  std::size_t content = 0;  // bytes at the front that are content
  bool part_ends = false;   // the part's closing boundary follows them
};

// Content ends before the first line break and dash boundary that is a real boundary; right at
// the start of a part the dash boundary alone ends it. Nothing content and no end means more of
// the body must be read to tell.
ContentScan ScanContent(std::string_view buffered, std::string_view dash_boundary,
                        std::string_view break_and_boundary, bool at_part_start, bool body_ended) {
  if (at_part_start) {
    if (buffered.starts_with(dash_boundary)) {
      switch (MatchAfterPrefix(buffered, dash_boundary.size(), body_ended)) {
        case -1:
          return {dash_boundary.size(), false};
        case 0:
          return {0, false};
        default:
          return {0, true};
      }
    }
    if (dash_boundary.starts_with(buffered)) return {0, false};
  }
  if (const void* found = memmem(buffered.data(), buffered.size(), break_and_boundary.data(),
                                 break_and_boundary.size());
      found != nullptr) {
    const std::size_t at = static_cast<const char*>(found) - buffered.data();
    switch (MatchAfterPrefix(buffered.substr(at), break_and_boundary.size(), body_ended)) {
      case -1:
        return {at + break_and_boundary.size(), false};
      case 0:
        return {at, false};
      default:
        return {at, true};
    }
  }
  if (break_and_boundary.starts_with(buffered)) return {0, false};
  // Everything is content except a tail that may be the start of a boundary.
  const void* last = memrchr(buffered.data(), break_and_boundary.front(), buffered.size());
  if (last != nullptr) {
    const std::size_t at = static_cast<const char*>(last) - buffered.data();
    if (break_and_boundary.starts_with(buffered.substr(at))) return {at, false};
  }
  return {buffered.size(), false};
}

}  // namespace

std::string PartHeader::Get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

void PartHeader::Add(std::string name, std::string_view value) {
  const bool new_name = std::none_of(fields.begin(), fields.end(),
                                     [&](const auto& field) { return field.first == name; });
  if (new_name) memory_cost += static_cast<std::int64_t>(name.size()) + kFieldNameOverhead;
  memory_cost += static_cast<std::int64_t>(value.size());
  fields.emplace_back(std::move(name), std::string(value));
}

void PartHeader::Remove(std::string_view name) {
  const std::size_t before = fields.size();
  std::erase_if(fields, [&](const auto& field) {
    if (field.first != name) return false;
    memory_cost -= static_cast<std::int64_t>(field.second.size());
    return true;
  });
  if (fields.size() != before) {
    memory_cost -= static_cast<std::int64_t>(name.size()) + kFieldNameOverhead;
  }
}

// Decodes quoted-printable content (RFC 2045) line by line, leniently: "=XX" is a byte, "=" at
// a line's end a soft break, blanks before a line break are dropped, and an "=" not followed by
// two hex digits stays literal unless a line break follows it.
class PartReader::QuotedPrintable {
 public:
  // Decodes raw content; the decoded bytes are output() until the next call.
  Status Decode(std::string_view raw) {
    output_.clear();
    while (!raw.empty()) {
      const char* newline = static_cast<const char*>(std::memchr(raw.data(), '\n', raw.size()));
      const std::size_t length =
          newline != nullptr ? static_cast<std::size_t>(newline - raw.data()) + 1 : raw.size();
      line_.append(raw.data(), length);
      raw.remove_prefix(length);
      if (line_.size() > kMaxLineLength) return Status::Invalid("quotedprintable: line too long");
      if (newline == nullptr) break;
      if (Status status = DecodeLine(line_, false); !status.ok()) return status;
      line_.clear();
    }
    return Status::OK();
  }

  // Decodes the last line, which has no line break.
  Status Finish() {
    finished_ = true;
    output_.clear();
    if (line_.empty()) return Status::OK();
    Status status = DecodeLine(line_, true);
    line_.clear();
    return status;
  }

  std::string_view output() const { return output_; }
  bool finished() const { return finished_; }

 private:
  Status DecodeLine(std::string_view whole, bool last) {
    std::string_view line = whole;
    while (!line.empty() && ascii::IsWhitespace(line.back())) line.remove_suffix(1);
    const std::string_view stripped = whole.substr(line.size());
    std::string_view line_break;
    if (!line.empty() && line.back() == '=') {
      line.remove_suffix(1);
      const bool breaks = stripped.starts_with("\n") || stripped.starts_with("\r\n");
      if (!breaks && !(stripped.empty() && !line.empty() && last)) {
        return Status::Invalid("quotedprintable: invalid bytes after =");
      }
    } else if (whole.ends_with("\r\n")) {
      line_break = "\r\n";
    } else if (whole.ends_with("\n")) {
      line_break = "\n";
    }
    const std::string text = std::string(line) + std::string(line_break);
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '=') {
        const int high = i + 2 < text.size() ? ascii::HexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? ascii::HexDigitValue(text[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
          output_.push_back(static_cast<char>(high * 16 + low));
          i += 2;
          continue;
        }
        if (i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n') {
          return Status::Invalid("quotedprintable: invalid hex byte");
        }
      } else if (c != '\t' && c != '\r' && c != '\n' && c < 0x80 && (c < ' ' || c > '~')) {
        return Status::Invalid("quotedprintable: invalid unescaped byte in body");
      }
      output_.push_back(static_cast<char>(c));
    }
    return Status::OK();
  }

  std::string line_;    // the line read so far
  std::string output_;  // what the last call decoded
  bool finished_ = false;
};

PartReader::PartReader(web::RequestBody* body, std::string_view boundary)
    : body_(body),
      buffer_(new char[kBufferSize]),
      dash_boundary_("--" + std::string(boundary)),
      line_break_("\r\n"),
      break_and_boundary_(line_break_ + dash_boundary_) {}

PartReader::~PartReader() = default;

std::string_view PartReader::Buffered() const {
  return std::string_view(buffer_.get() + begin_, end_ - begin_);
}

bool PartReader::Fill() {
  if (body_ended_ || read_failed_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Every caller consumes or copies what it has scanned, so the buffer is never full here; should
  // it be, reading stops rather than spinning.
  if (end_ == kBufferSize) {
    read_failed_ = true;
    return false;
  }
  const std::optional<std::size_t> got = body_->Read(buffer_.get() + end_, kBufferSize - end_);
  if (!got) {
    read_failed_ = true;
    return false;
  }
  if (*got == 0) {
    body_ended_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

Status PartReader::ReadBoundaryLine(std::string_view* line, bool* at_end) {
  while (true) {
    const std::string_view buffered = Buffered();
    const std::size_t window = std::min(buffered.size(), kMaxLineLength);
    if (const void* newline = std::memchr(buffered.data(), '\n', window); newline != nullptr) {
      const std::size_t length = static_cast<const char*>(newline) - buffered.data() + 1;
      *line = buffered.substr(0, length);
      begin_ += length;
      *at_end = false;
      return Status::OK();
    }
    if (buffered.size() >= kMaxLineLength) return Status::Invalid("multipart: line too long");
    if (!Fill()) {
      if (read_failed_) return ReadFailure();
      *line = Buffered();
      begin_ = end_;
      *at_end = true;
      return Status::OK();
    }
  }
}

bool PartReader::IsDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  const std::string_view rest = ascii::TrimLeadingBlanks(line.substr(dash_boundary_.size()));
  // A first boundary line ending in a bare "\n" switches the whole body to such line breaks.
  if (parts_read_ == 0 && rest == "\n") {
    line_break_ = "\n";
    break_and_boundary_ = line_break_ + dash_boundary_;
  }
  return rest == line_break_;
}

bool PartReader::IsFinalBoundary(std::string_view line) const {
  if (!line.starts_with(dash_boundary_) || !line.substr(dash_boundary_.size()).starts_with("--")) {
    return false;
  }
  const std::string_view rest = ascii::TrimLeadingBlanks(line.substr(dash_boundary_.size() + 2));
  return rest.empty() || rest == line_break_;
}

Status PartReader::NextPart(std::int64_t memory_budget, std::int64_t max_fields, PartHeader* header,
                            bool* done) {
  *done = false;
  if (in_part_) {
    std::string_view run;
    do {
      if (Status status = ReadContent(&run); !status.ok()) return status;
    } while (!run.empty());
    in_part_ = false;
    decoder_.reset();
  }
  if (dash_boundary_ == "--") return Status::Invalid("multipart: boundary is empty");

  bool expect_new_part = false;
  while (true) {
    std::string_view line;
    bool at_end = false;
    if (Status status = ReadBoundaryLine(&line, &at_end); !status.ok()) return status;
    if (IsFinalBoundary(line)) {
      *done = true;
      return Status::OK();
    }
    if (at_end) return Truncated();
    if (IsDelimiterLine(line)) break;
    if (expect_new_part) return Status::Invalid("multipart: expecting a new part");
    if (parts_read_ == 0) continue;  // the preamble
    // The line break between the previous part's content and the boundary that follows it.
    if (line == line_break_) {
      expect_new_part = true;
      continue;
    }
    return Status::Invalid("multipart: unexpected line between parts");
  }

  ++parts_read_;
  PartHeader read;
  if (Status status = ReadHeader(memory_budget, max_fields, &read); !status.ok()) return status;
  in_part_ = true;
  part_ended_ = false;
  part_bytes_read_ = 0;
  const std::string encoding = read.Get("Content-Transfer-Encoding");
  if (ascii::EqualsIgnoreCase(encoding, "quoted-printable")) {
    read.Remove("Content-Transfer-Encoding");
    decoder_ = std::make_unique<QuotedPrintable>();
  }
  *header = std::move(read);
  return Status::OK();
}

Status PartReader::ReadHeader(std::int64_t memory_budget, std::int64_t max_fields,
                              PartHeader* header) {
  header->fields.clear();
  header->memory_cost = kHeaderOverhead;
  if (Buffered().empty()) Fill();
  if (!Buffered().empty() && (Buffered().front() == ' ' || Buffered().front() == '\t')) {
    return Status::Invalid("malformed MIME header initial line");
  }
  while (true) {
    std::string line;
    if (Status status = ReadFieldLine(memory_budget - header->memory_cost, &line); !status.ok()) {
      return status;
    }
    if (line.empty()) return Status::OK();
    const std::size_t colon = line.find(':');
    const std::string_view name = std::string_view(line).substr(0, colon);
    const std::string_view raw_value = std::string_view(line).substr(colon + 1);
    if (!IsValidFieldName(name) || !std::all_of(raw_value.begin(), raw_value.end(), [](char c) {
          return IsFieldValueByte(static_cast<unsigned char>(c));
        })) {
      return Status::Invalid("malformed MIME header line");
    }
    if (--max_fields < 0) return TooLarge();
    header->Add(name.find(' ') == std::string_view::npos ? web::Header::CanonicalName(name)
                                                         : std::string(name),
                ascii::TrimLeadingBlanks(raw_value));
    if (header->memory_cost > memory_budget) return TooLarge();
  }
}

Status PartReader::ReadFieldLine(std::int64_t limit, std::string* line) {
  if (Status status = ReadHeaderLine(limit, line); !status.ok()) return status;
  if (line->empty()) return Status::OK();
  if (line->find(':') == std::string::npos) {
    return Status::Invalid("malformed MIME header: missing colon");
  }
  *line = std::string(ascii::TrimWhitespace(*line));
  // Lines that start with a blank continue the field.
  while (SkipBlanks() > 0) {
    std::string more;
    if (Status status = ReadHeaderLine(limit, &more); !status.ok()) return status;
    line->push_back(' ');
    line->append(ascii::TrimWhitespace(more));
  }
  return Status::OK();
}

Status PartReader::ReadHeaderLine(std::int64_t limit, std::string* line) {
  // A limit below zero leaves room for nothing but the blank line that ends a header.
  const std::size_t max_length = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  line->clear();
  while (true) {
    const std::string_view buffered = Buffered();
    const void* newline = std::memchr(buffered.data(), '\n', buffered.size());
    const std::size_t length =
        newline != nullptr ? static_cast<const char*>(newline) - buffered.data() : buffered.size();
    line->append(buffered.data(), length);
    begin_ += newline != nullptr ? length + 1 : length;
    // A "\r" at the end may be the first half of the line break.
    const bool ends_in_return = !line->empty() && line->back() == '\r';
    if (newline != nullptr && ends_in_return) line->pop_back();
    const std::size_t content = line->size() - (newline == nullptr && ends_in_return ? 1 : 0);
    if (content > max_length) return TooLarge();
    if (newline != nullptr) return Status::OK();
    // A header is closed by a blank line, so the body may not end inside one.
    if (!Fill()) return read_failed_ ? ReadFailure() : Truncated();
  }
}

std::size_t PartReader::SkipBlanks() {
  std::size_t count = 0;
  while (true) {
    if (begin_ == end_ && !Fill()) return count;
    const char c = buffer_[begin_];
    if (c != ' ' && c != '\t') return count;
    ++begin_;
    ++count;
  }
}

Status PartReader::ReadContent(std::string_view* run) {
  if (decoder_ == nullptr) return ReadRawContent(run);
  while (true) {
    std::string_view raw;
    if (Status status = ReadRawContent(&raw); !status.ok()) return status;
    if (raw.empty() && decoder_->finished()) {
      *run = {};
      return Status::OK();
    }
    Status status = raw.empty() ? decoder_->Finish() : decoder_->Decode(raw);
    if (!status.ok()) return status;
    if (raw.empty() || !decoder_->output().empty()) {
      *run = decoder_->output();
      return Status::OK();
    }
  }
}

Status PartReader::ReadRawContent(std::string_view* run) {
  *run = {};
  if (!in_part_ || part_ended_) return Status::OK();
  while (true) {
    const std::string_view buffered = Buffered();
    const ContentScan scan = ScanContent(buffered, dash_boundary_, break_and_boundary_,
                                         part_bytes_read_ == 0, body_ended_);
    if (scan.content > 0 || scan.part_ends) {
      *run = buffered.substr(0, scan.content);
      begin_ += scan.content;
      part_bytes_read_ += scan.content;
      part_ended_ = scan.part_ends;
      return Status::OK();
    }
    if (body_ended_) return Truncated();
    if (!Fill() && read_failed_) return ReadFailure();
  }
}

}  // namespace multipart
