#pragma once

// What the customer and follow-up handlers share: the path identifier rule, body decoding, JSON
// replies and the page reply. The functions keep no state and may be called from any thread at
// once, each with its own request and response.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/storage/snapshot.h"
#include "internal/web/http.h"

namespace handlers {

// The record identifier of a path /api/<collection>/<id>[/...]: the fourth "/"-separated piece
// of the decoded path, cut before its first "?". A path of fewer than four pieces is answered
// 400 "Invalid URL format" and gives false.
bool TakePathIdentifier(web::ResponseWriter& w, const web::Request& r, std::string* id);

// True when the store operation succeeded; else answers 500 with the store's message.
bool StoreSucceeded(web::ResponseWriter& w, const Status& status);

// The records of store (a customer or follow-up store) for a reply: taken at once when the
// store can tell without waiting that its snapshot holds what the file holds; else read as the
// store reads them where waiting is allowed (500 with the store's message on failure), or, on a
// thread that may not wait, left for the handler to run again elsewhere. True when *records
// is set.
template <typename Store>
bool TakeRecords(web::ResponseWriter& w, Store& store,
                 std::shared_ptr<const storage::Snapshot>* records) {
  if (store.TryCurrentRecords(records)) return true;
  if (!web::MayWait()) {
    w.RunWhereWaitingIsAllowed();
    return false;
  }
  return StoreSucceeded(w, store.CurrentRecords(records));
}

// Answers a change: 200 with an empty body, or 500 with the store's message.
void AnswerChange(web::ResponseWriter& w, const Status& status);

// Reads the body's first JSON value as it arrives; nothing after it is kept (json::ReadFirst).
// Fails when there is no value, when it is malformed or longer than max_bytes, or when the body
// cannot be read; *value is then unspecified.
Status DecodeBody(const web::Request& r, json::Value* value, std::size_t max_bytes = SIZE_MAX);

// Answers status with "Content-Type: application/json" and json_text followed by a line break.
void WriteJSON(web::ResponseWriter& w, int status, std::string_view json_text);

// The page asked for by the query parameters page and pageSize (defaults 1 and 10).
struct PageRequest {
  std::int64_t page = 1;
  std::int64_t page_size = 10;

  // Where the page starts among total records: (page - 1) * page_size, or total when the page
  // lies past them (the product is made only when it cannot overflow).
  std::uint64_t StartAmong(std::uint64_t total) const;
  // What follows the records of a page reply of total records:
  // ],"page":..,"pageSize":..,"total":..,"totalPages":..}
  std::string ReplyEnd(std::uint64_t total) const;
};
PageRequest ReadPageRequest(const web::Request& r);

// Answers 200 with the page reply of the snapshot's listing: {"<list_key>":[...],"page":..,
// "pageSize":..,"total":..,"totalPages":..}. Long runs of the records' stored text are sent as
// they lie in the snapshot's blocks, which the reply holds until it has been sent.
void WritePage(web::ResponseWriter& w, const web::Request& r, std::string_view list_key,
               const std::shared_ptr<const storage::Snapshot>& records);

// The validator of replies made from snapshot: "<process>-<serial>", quoted.
std::string ETagOf(const storage::Snapshot& snapshot);

// Sets the ETag of snapshot on w; when r's If-None-Match names it (or is "*"), answers 304 and
// gives true.
bool AnsweredNotModified(web::ResponseWriter& w, const web::Request& r,
                         const storage::Snapshot& snapshot);

// Answers 200 with the first record of the snapshot whose identifier is id, with the snapshot's
// validator (304 when If-None-Match names it), or 404 with not_found as an error reply.
void WriteRecordByID(web::ResponseWriter& w, const web::Request& r,
                     const storage::Snapshot& records, std::string_view id,
                     std::string_view not_found);

}  // namespace handlers
