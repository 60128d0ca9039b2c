#pragma once

// What the customer and follow-up handlers share: the path identifier rule, body decoding, JSON
// replies and the page reply.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/web/http.h"

namespace handlers {

// The record identifier of a path /api/<collection>/<id>[/...]: the fourth "/"-separated piece
// of the decoded path, cut before its first "?". A path of fewer than four pieces is answered
// 400 "Invalid URL format" and gives false.
bool TakePathIdentifier(web::ResponseWriter& w, const web::Request& r, std::string* id);

// True when the store operation succeeded; else answers 500 with the store's message.
bool StoreSucceeded(web::ResponseWriter& w, const Status& status);

// Answers a change: 200 with an empty body, or 500 with the store's message.
void AnswerChange(web::ResponseWriter& w, const Status& status);

// Reads the whole body and parses its first JSON value.
Status DecodeBody(const web::Request& r, json::Value* value);

// Answers status with "Content-Type: application/json" and json_text followed by a line break.
void WriteJSON(web::ResponseWriter& w, int status, std::string_view json_text);

// The page asked for by the query parameters page and pageSize (defaults 1 and 10).
struct PageRequest {
  std::int64_t page = 1;
  std::int64_t pageSize = 10;
};
PageRequest ReadPageRequest(const web::Request& r);

// Answers 200 with the page reply for records: {"<list_key>":[...],"page":..,"pageSize":..,
// "total":..,"totalPages":..}.
template <typename Record, typename WriteRecord>
void WritePage(web::ResponseWriter& w, const web::Request& r, std::string_view list_key,
               const std::vector<Record>& records, WriteRecord write_record) {
  const PageRequest page = ReadPageRequest(r);
  const std::uint64_t total = records.size();
  const std::uint64_t size = static_cast<std::uint64_t>(page.pageSize);
  // The page starts at (page - 1) * pageSize, which is only computed when it cannot overflow.
  const std::uint64_t pages_before = static_cast<std::uint64_t>(page.page - 1);
  const std::uint64_t start = pages_before <= total / size ? pages_before * size : total;
  const std::uint64_t end = start + std::min(size, total - start);
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key(list_key);
  writer.BeginArray();
  for (std::uint64_t i = start; i < end; ++i) write_record(writer, records[i]);
  writer.EndArray();
  writer.Key("page");
  writer.Int(page.page);
  writer.Key("pageSize");
  writer.Int(page.pageSize);
  writer.Key("total");
  writer.Int(static_cast<std::int64_t>(total));
  writer.Key("totalPages");
  writer.Int(static_cast<std::int64_t>(total / size + (total % size != 0)));
  writer.EndObject();
  WriteJSON(w, 200, text);
}

}  // namespace handlers
