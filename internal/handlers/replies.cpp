#include "internal/handlers/replies.h"

#include <openssl/rand.h>

#include <charconv>
#include <optional>

#include "internal/fileserver/content.h"

namespace handlers {
namespace {

// A decimal integer in the 64-bit range, with at most one sign ("+" or "-") before its digits.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first value of the query parameter key with every "+" of the query kept as a plus. The
// query form reads "+" as a blank, but in page=+2 it is the number's sign; a blank that was sent
// escaped (%20) stays a blank, and a blank is no digit.
std::string NumberParameter(const web::Request& r, std::string_view key) {
  web::Request signs_kept;
  for (char c : r.raw_query) {
    if (c == '+') {
      signs_kept.raw_query += "%2B";
    } else {
      signs_kept.raw_query.push_back(c);
    }
  }
  return signs_kept.QueryValue(key);
}

std::int64_t PositiveOr(const std::string& text, std::int64_t fallback) {
  std::optional<std::int64_t> value = ParseInteger(text);
  return value && *value >= 1 ? *value : fallback;
}

// Tells this process's validators from those of an earlier run, whose serials started alike.
const std::string& ProcessMark() {
  static const std::string mark = [] {
    unsigned char bytes[6] = {};
    RAND_bytes(bytes, sizeof bytes);
    std::string text;
    for (unsigned char b : bytes) {
      constexpr char kHex[] = "0123456789abcdef";
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 15]);
    }
    return text;
  }();
  return mark;
}

}  // namespace

std::string ETagOf(const storage::Snapshot& snapshot) {
  return "\"" + ProcessMark() + "-" + std::to_string(snapshot.serial()) + "\"";
}

bool AnsweredNotModified(web::ResponseWriter& w, const web::Request& r,
                         const storage::Snapshot& snapshot) {
  const std::string etag = ETagOf(snapshot);
  w.header().Set("ETag", etag);
  if (!fileserver::NoneMatchNames(r, etag)) return false;
  w.WriteStatus(304);
  return true;
}

bool TakePathIdentifier(web::ResponseWriter& w, const web::Request& r, std::string* id) {
  std::string_view path = r.path;
  std::size_t pieces = 1;
  std::size_t fourth_start = std::string_view::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    ++pieces;
    if (pieces == 4) fourth_start = i + 1;
  }
  if (pieces < 4) {
    web::Error(w, "Invalid URL format", 400);
    return false;
  }
  std::string_view piece = path.substr(fourth_start);
  piece = piece.substr(0, piece.find('/'));
  *id = std::string(piece.substr(0, piece.find('?')));
  return true;
}

bool StoreSucceeded(web::ResponseWriter& w, const Status& status) {
  if (!status.ok()) web::Error(w, status.message(), 500);
  return status.ok();
}

void AnswerChange(web::ResponseWriter& w, const Status& status) {
  if (StoreSucceeded(w, status)) w.WriteStatus(200);
}

Status DecodeBody(const web::Request& r, json::Value* value, std::size_t max_bytes) {
  return json::ReadFirst(
      [&r](char* buffer, std::size_t size) { return r.body->Read(buffer, size); }, value,
      max_bytes);
}

void WriteJSON(web::ResponseWriter& w, int status, std::string_view json_text) {
  w.header().Set("Content-Type", "application/json");
  w.WriteStatus(status);
  std::string body(json_text);
  body.push_back('\n');
  w.Write(body);
}

PageRequest ReadPageRequest(const web::Request& r) {
  PageRequest page;
  page.page = PositiveOr(NumberParameter(r, "page"), 1);
  page.page_size = PositiveOr(NumberParameter(r, "pageSize"), 10);
  return page;
}

std::uint64_t PageRequest::StartAmong(std::uint64_t total) const {
  const auto size = static_cast<std::uint64_t>(page_size);
  const auto pages_before = static_cast<std::uint64_t>(page - 1);
  return pages_before <= total / size ? pages_before * size : total;
}

std::string PageRequest::ReplyEnd(std::uint64_t total) const {
  const auto size = static_cast<std::uint64_t>(page_size);
  return "],\"page\":" + std::to_string(page) + ",\"pageSize\":" + std::to_string(page_size) +
         ",\"total\":" + std::to_string(total) +
         ",\"totalPages\":" + std::to_string(total / size + (total % size != 0)) + "}";
}

void WritePage(web::ResponseWriter& w, const web::Request& r, std::string_view list_key,
               const std::shared_ptr<const storage::Snapshot>& records) {
  // Runs of records this large are sent from where they lie rather than copied.
  constexpr std::size_t kCopyLimit = 64 << 10;
  const PageRequest page = ReadPageRequest(r);
  const std::uint64_t total = records->size();
  const std::uint64_t start = page.StartAmong(total);
  const std::uint64_t end =
      start + std::min(static_cast<std::uint64_t>(page.page_size), total - start);

  std::string head = "{";
  json::AppendQuoted(head, list_key);
  head += ":[";
  const std::string tail = page.ReplyEnd(total) + "\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteStatus(200);
  // The reply holds the blocks it sends, not the snapshot, and newer snapshots share most of
  // them: a slow client keeps little alive that the store does not hold anyway.
  std::string copy = std::move(head);
  records->ForEachListedRun(start, end,
                            [&](const storage::Snapshot::Block& block, std::string_view run) {
                              if (run.size() < kCopyLimit) {
                                copy.append(run);
                                return;
                              }
                              w.Write(copy);
                              copy.clear();
                              w.WriteShared(block, run);
                            });
  w.Write(copy.append(tail));
}

void WriteRecordByID(web::ResponseWriter& w, const web::Request& r,
                     const storage::Snapshot& records, std::string_view id,
                     std::string_view not_found) {
  const std::size_t found = records.Find(id);
  if (found == storage::Snapshot::npos) {
    web::Error(w, not_found, 404);
    return;
  }
  if (AnsweredNotModified(w, r, records)) return;
  WriteJSON(w, 200, records.Encoded(found));
}

}  // namespace handlers
