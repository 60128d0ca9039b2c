#include "internal/fileserver/content.h"

#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "internal/ascii/ascii.h"
#include "internal/fileserver/fileserver.h"

namespace fileserver {

using web::FormatHttpDate;
using web::Instant;
using web::ParseHttpDate;

namespace {

using namespace std::string_view_literals;

// 0001-01-01T00:00:00Z, the zero time of the clients' date handling.
constexpr Instant kZeroTime{-62135596800, 0};
constexpr Instant kEpoch{0, 0};

bool IsUnknownTime(Instant t) { return t == kZeroTime || t == kEpoch; }

using ascii::TrimWhitespace;

enum class Condition { kNone, kTrue, kFalse };

struct ScannedETag {
  std::string_view etag;  // empty when text does not start with a valid entity tag
  std::string_view rest;
};

// Reads W/"text" or "text" from the front of text.
ScannedETag ScanETag(std::string_view text) {
  text = TrimWhitespace(text);
  std::size_t start = text.starts_with("W/") ? 2 : 0;
  if (text.size() - start < 2 || text[start] != '"') return {};
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongETagMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool WeakETagMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags such as `"a", W/"b"`: kTrue as soon as matches accepts one, or
// at "*"; kFalse at the end of the list or at text that is no tag.
template <typename Match>
Condition AnyETagMatches(std::string_view list, Match matches) {
  while (true) {
    list = TrimWhitespace(list);
    if (list.empty()) return Condition::kFalse;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Condition::kTrue;
    ScannedETag scanned = ScanETag(list);
    if (scanned.etag.empty()) return Condition::kFalse;
    if (matches(scanned.etag)) return Condition::kTrue;
    list = scanned.rest;
  }
}

bool IsGetOrHead(const web::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Condition CheckIfMatch(const web::Header& reply, const web::Request& r) {
  std::string if_match = r.header.Get("If-Match");
  if (if_match.empty()) return Condition::kNone;
  std::string own = reply.Get("Etag");
  return AnyETagMatches(if_match,
                        [&](std::string_view etag) { return StrongETagMatch(etag, own); });
}

// kFalse when If-None-Match names the reply's entity tag or "*".
Condition CheckIfNoneMatch(const web::Header& reply, const web::Request& r) {
  std::string if_none_match = r.header.Get("If-None-Match");
  if (if_none_match.empty()) return Condition::kNone;
  std::string own = reply.Get("Etag");
  Condition any = AnyETagMatches(if_none_match,
                                 [&](std::string_view etag) { return WeakETagMatch(etag, own); });
  return any == Condition::kTrue ? Condition::kFalse : Condition::kTrue;
}

// kTrue when the file is not newer than the date of header; kNone when there is no usable date.
Condition CheckNotNewerThan(const web::Request& r, std::string_view header, Instant modtime) {
  std::string value = r.header.Get(header);
  if (value.empty() || IsUnknownTime(modtime)) return Condition::kNone;
  std::optional<Instant> date = ParseHttpDate(value);
  if (!date) return Condition::kNone;
  // Last-Modified carries whole seconds only.
  return modtime.TruncatedToSeconds() <= *date ? Condition::kTrue : Condition::kFalse;
}

Condition CheckIfRange(const web::Header& reply, const web::Request& r, Instant modtime) {
  if (!IsGetOrHead(r)) return Condition::kNone;
  std::string if_range = r.header.Get("If-Range");
  if (if_range.empty()) return Condition::kNone;
  std::string_view etag = ScanETag(if_range).etag;
  if (!etag.empty()) {
    return StrongETagMatch(etag, reply.Get("Etag")) ? Condition::kTrue : Condition::kFalse;
  }
  if (modtime == kZeroTime) return Condition::kFalse;
  std::optional<Instant> date = ParseHttpDate(if_range);
  return date && date->seconds == modtime.seconds ? Condition::kTrue : Condition::kFalse;
}

// Answers 304 or 412 when the request's conditions say so and gives std::nullopt; otherwise the
// Range header to honour, empty when there is none or If-Range rules it out.
std::optional<std::string> CheckPreconditions(web::ResponseWriter& w, const web::Request& r,
                                              Instant modtime) {
  Condition condition = CheckIfMatch(w.header(), r);
  if (condition == Condition::kNone) {
    condition = CheckNotNewerThan(r, "If-Unmodified-Since", modtime);
  }
  if (condition == Condition::kFalse) {
    w.WriteStatus(412);
    return std::nullopt;
  }
  switch (CheckIfNoneMatch(w.header(), r)) {
    case Condition::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteStatus(412);
      }
      return std::nullopt;
    case Condition::kNone:
      if (NotModifiedSince(r, modtime)) {
        WriteNotModified(w);
        return std::nullopt;
      }
      break;
    case Condition::kTrue:
      break;
  }
  std::string range = r.header.Get("Range");
  if (!range.empty() && CheckIfRange(w.header(), r, modtime) == Condition::kFalse) range.clear();
  return range;
}

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// The most ranges one reply is cut into; a request for more gets the whole content.
constexpr std::size_t kMaxRanges = 100;

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  std::string ContentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

struct ParsedRanges {
  enum class Outcome { kOk, kInvalid, kNoOverlap } outcome = Outcome::kOk;
  std::vector<ByteRange> ranges;
};

ParsedRanges Invalid() { return ParsedRanges{ParsedRanges::Outcome::kInvalid, {}}; }

// Reads "bytes=a-b, c-, -d" against a content of size bytes. Ranges starting at or past the end,
// and suffixes of no bytes, are dropped; when that leaves none, the outcome is kNoOverlap.
ParsedRanges ParseRange(std::string_view header, std::int64_t size) {
  ParsedRanges parsed;
  if (header.empty()) return parsed;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return Invalid();
  std::string_view list = header.substr(kUnit.size());
  bool dropped_past_end = false;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view range_text = TrimWhitespace(list.substr(0, comma));
    if (!range_text.empty()) {
      std::size_t dash = range_text.find('-');
      if (dash == std::string_view::npos) return Invalid();
      std::string_view first = TrimWhitespace(range_text.substr(0, dash));
      std::string_view last = TrimWhitespace(range_text.substr(dash + 1));
      ByteRange range;
      if (first.empty()) {
        // "-n": the last n bytes.
        if (last.empty() || last.front() == '-') return Invalid();
        std::optional<std::int64_t> suffix = ParseInt64(last);
        if (!suffix || *suffix < 0) return Invalid();
        range.start = size - std::min(*suffix, size);
        range.length = size - range.start;
        // The last 0 bytes (or any of an empty file) are no bytes at all: a reply for them would
        // name an end before its start.
        if (range.length == 0) {
          dropped_past_end = true;
        } else {
          parsed.ranges.push_back(range);
        }
      } else {
        std::optional<std::int64_t> start = ParseInt64(first);
        if (!start || *start < 0) return Invalid();
        if (*start >= size) {
          dropped_past_end = true;
        } else {
          range.start = *start;
          if (last.empty()) {
            range.length = size - range.start;
          } else {
            std::optional<std::int64_t> end = ParseInt64(last);
            if (!end || range.start > *end) return Invalid();
            range.length = std::min(*end, size - 1) - range.start + 1;
          }
          parsed.ranges.push_back(range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (dropped_past_end && parsed.ranges.empty()) parsed.outcome = ParsedRanges::Outcome::kNoOverlap;
  return parsed;
}

// Whether the ranges together ask for more bytes than the whole content has.
bool ExceedsSize(const std::vector<ByteRange>& ranges, std::int64_t size) {
  std::int64_t total = 0;
  for (const ByteRange& range : ranges) {
    if (range.length > size - total) return true;
    total += range.length;
  }
  return false;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kExtensionTypes = {
    ExtensionType{".avif", "image/avif"},
    ExtensionType{".css", "text/css; charset=utf-8"},
    ExtensionType{".gif", "image/gif"},
    ExtensionType{".htm", "text/html; charset=utf-8"},
    ExtensionType{".html", "text/html; charset=utf-8"},
    ExtensionType{".ico", "image/vnd.microsoft.icon"},
    ExtensionType{".jpeg", "image/jpeg"},
    ExtensionType{".jpg", "image/jpeg"},
    ExtensionType{".js", "text/javascript; charset=utf-8"},
    ExtensionType{".json", "application/json"},
    ExtensionType{".map", "application/json"},
    ExtensionType{".mjs", "text/javascript; charset=utf-8"},
    ExtensionType{".pdf", "application/pdf"},
    ExtensionType{".png", "image/png"},
    ExtensionType{".svg", "image/svg+xml"},
    ExtensionType{".txt", "text/plain; charset=utf-8"},
    ExtensionType{".wasm", "application/wasm"},
    ExtensionType{".webp", "image/webp"},
    ExtensionType{".woff", "font/woff"},
    ExtensionType{".woff2", "font/woff2"},
    ExtensionType{".xml", "text/xml; charset=utf-8"},
};

// The type for the extension of name (".HTML" counts as ".html"); empty when unknown.
std::string_view TypeByExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  const std::string extension = ascii::Lowercase(name.substr(dot));
  for (const ExtensionType& entry : kExtensionTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return {};
}

// Guesses the type from up to the first 512 bytes; a read failure sniffs what was read. Where
// waiting is not allowed, only bytes in the page cache are read, and std::nullopt tells that
// the others would have to be waited for.
std::optional<std::string> SniffFile(int fd) {
  std::array<char, 512> buffer;
  std::size_t filled = 0;
  const int flags = web::MayWait() ? 0 : RWF_NOWAIT;
  while (filled < buffer.size()) {
    iovec piece{buffer.data() + filled, buffer.size() - filled};
    ssize_t got = ::preadv2(fd, &piece, 1, static_cast<off_t>(filled), flags);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN, or a file that cannot be read so: the reply is worked out where waiting is allowed.
    if (got < 0 && flags != 0) return std::nullopt;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return DetectContentType(std::string_view(buffer.data(), filled));
}

// 30 random bytes in hexadecimal, as multipart boundaries are made.
std::optional<std::string> RandomBoundary() {
  std::array<unsigned char, 30> bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  return ascii::HexString(bytes);
}

void WriteRanges(web::ResponseWriter& w, const std::vector<ByteRange>& ranges,
                 std::string_view content_type, std::int64_t size,
                 const std::shared_ptr<web::OpenFile>& file) {
  std::optional<std::string> boundary = RandomBoundary();
  if (!boundary) {
    ServeError(w, "500 Internal Server Error", 500);
    return;
  }
  // Every part's header lines, then the closing delimiter, so that the length is known before
  // the status goes out.
  std::vector<std::string> part_heads;
  std::int64_t body_size = 0;
  for (const ByteRange& range : ranges) {
    std::string head = part_heads.empty() ? "" : "\r\n";
    head += "--" + *boundary + "\r\n";
    head += "Content-Range: " + range.ContentRange(size) + "\r\n";
    head += "Content-Type: " + std::string(content_type) + "\r\n\r\n";
    body_size += static_cast<std::int64_t>(head.size()) + range.length;
    part_heads.push_back(std::move(head));
  }
  std::string closing = "\r\n--" + *boundary + "--\r\n";
  body_size += static_cast<std::int64_t>(closing.size());

  web::Header& header = w.header();
  header.Set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  header.Set("Accept-Ranges", "bytes");
  if (header.Get("Content-Encoding").empty()) {
    header.Set("Content-Length", std::to_string(body_size));
  }
  w.WriteStatus(206);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    w.Write(part_heads[i]);
    w.WriteFile(file, static_cast<std::uint64_t>(ranges[i].start),
                static_cast<std::uint64_t>(ranges[i].length));
  }
  w.Write(closing);
}

}  // namespace

void SetLastModified(web::Header& header, Instant modtime) {
  if (!IsUnknownTime(modtime)) header.Set("Last-Modified", FormatHttpDate(modtime));
}

bool NotModifiedSince(const web::Request& r, Instant modtime) {
  return IsGetOrHead(r) && CheckNotNewerThan(r, "If-Modified-Since", modtime) == Condition::kTrue;
}

bool NoneMatchNames(const web::Request& r, std::string_view etag) {
  return AnyETagMatches(r.header.Get("If-None-Match"), [&](std::string_view tag) {
           return WeakETagMatch(tag, etag);
         }) == Condition::kTrue;
}

void WriteNotModified(web::ResponseWriter& w) {
  web::Header& header = w.header();
  header.Del("Content-Type");
  header.Del("Content-Length");
  header.Del("Content-Encoding");
  // Without an entity tag, Last-Modified is what lets the client revalidate next time.
  if (!header.Get("Etag").empty()) header.Del("Last-Modified");
  w.WriteStatus(304);
}

void ServeError(web::ResponseWriter& w, std::string_view message, int status) {
  web::Header& header = w.header();
  for (std::string_view name :
       {"Cache-Control"sv, "Content-Encoding"sv, "Etag"sv, "Last-Modified"sv}) {
    header.Del(name);
  }
  web::Error(w, message, status);
}

void ServeContent(web::ResponseWriter& w, const web::Request& r, std::string_view name,
                  Instant modtime, std::int64_t size, const std::shared_ptr<web::OpenFile>& file) {
  web::Header& header = w.header();
  SetLastModified(header, modtime);
  std::optional<std::string> range_header = CheckPreconditions(w, r, modtime);
  if (!range_header) return;

  std::string content_type = header.Get("Content-Type");
  if (!header.Has("Content-Type")) {
    content_type = TypeByExtension(name);
    if (content_type.empty()) {
      std::optional<std::string> sniffed = SniffFile(file->fd());
      if (!sniffed) return w.RunWhereWaitingIsAllowed();
      content_type = std::move(*sniffed);
    }
    header.Set("Content-Type", content_type);
  }

  ParsedRanges parsed = ParseRange(*range_header, size);
  switch (parsed.outcome) {
    case ParsedRanges::Outcome::kOk:
      break;
    case ParsedRanges::Outcome::kNoOverlap:
      // Some clients put a Range on every request; an empty file answers them in full.
      if (size == 0) break;
      header.Set("Content-Range", "bytes */" + std::to_string(size));
      ServeError(w, "invalid range: failed to overlap", 416);
      return;
    case ParsedRanges::Outcome::kInvalid:
      ServeError(w, "invalid range", 416);
      return;
  }
  std::vector<ByteRange> ranges = std::move(parsed.ranges);
  // A client asking for more than the whole file, or for more pieces than any reader of a file
  // needs, is either broken or attacking: send it whole.
  if (ranges.size() > kMaxRanges || ExceedsSize(ranges, size)) ranges.clear();
  if (ranges.size() > 1) {
    WriteRanges(w, ranges, content_type, size, file);
    return;
  }

  ByteRange sent{0, size};
  int status = 200;
  if (ranges.size() == 1) {
    sent = ranges.front();
    status = 206;
    header.Set("Content-Range", sent.ContentRange(size));
  }
  header.Set("Accept-Ranges", "bytes");
  if (header.Get("Content-Encoding").empty()) {
    header.Set("Content-Length", std::to_string(sent.length));
  }
  w.WriteStatus(status);
  w.WriteFile(file, static_cast<std::uint64_t>(sent.start),
              static_cast<std::uint64_t>(sent.length));
}

}  // namespace fileserver
