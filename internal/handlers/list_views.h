#pragma once

// ListViews: what a list screen asks of one record type beyond a page, answered from the store's
// snapshot (listing/query.h gives the query parameters): the list searched, filtered and ordered;
// the distinct values of a member, for filter menus and suggestions; and every selected record
// as a CSV or XLSX file. Every list and record reply made from a snapshot carries the snapshot's
// validator (ETag), and a request whose If-None-Match names it is answered 304 without a body.
//
// The index of a snapshot (listing/index.h) is made by the first request that needs it, on a
// thread that may wait, and shared by every later request on the same snapshot; requests that
// arrive while it is made wait for that one making. The index of the latest snapshot asked about
// is kept, and the index of a later snapshot is derived from it, so that after a change only the
// records that changed are read again. A request on an older snapshot, still in flight, gets an
// index of its own made the same way and not kept. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/listing/index.h"
#include "internal/listing/query.h"
#include "internal/locking/mutex.h"
#include "internal/storage/snapshot.h"
#include "internal/web/http.h"
#include "models/members.h"

namespace handlers {

// The columns an index keeps for a member table: every member, by kind; a search looks in the
// texts a change may set.
template <typename Table>
std::vector<listing::Column> ColumnsOf(const Table& members) {
  std::vector<listing::Column> columns;
  for (const auto& member : members) {
    using Member = std::remove_cvref_t<decltype(member)>;
    listing::Kind kind = listing::Kind::kText;
    if (std::holds_alternative<typename Member::Time>(member.stored)) kind = listing::Kind::kTime;
    if (std::holds_alternative<typename Member::Flag>(member.stored)) kind = listing::Kind::kFlag;
    columns.push_back({std::string(member.key), kind, member.text_change != nullptr});
  }
  return columns;
}

class ListViews {
 public:
  ListViews(std::string list_key, std::vector<listing::Column> columns);

  // GET of the list: with only page and pageSize (listing::ListQuery empty), the page reply of
  // the listing as WritePage writes it; with a query, the same reply of the records it selects
  // in its order ("total" and "totalPages" count those). 400 "Invalid list query: ..." for a
  // query that does not read or names a member the records lack.
  void WriteList(web::ResponseWriter& w, const web::Request& r,
                 const std::shared_ptr<const storage::Snapshot>& records) const;

  // GET of distinct values: member=KEY and the list query: {"member":KEY,"values":[{"value",
  // "count"}]}, the values of KEY among the selected records in the list's order of KEY, with
  // how many records hold each; at most limit=N of them (all without it). 400 as above, and
  // "Invalid list query: member is missing".
  void WriteValues(web::ResponseWriter& w, const web::Request& r,
                   const std::shared_ptr<const storage::Snapshot>& records) const;

  // GET of an export: every record the list query selects, in its order, as a file: format=csv
  // (UTF-8 with a byte-order mark, CRLF) or format=xlsx (one sheet of text cells), columns=KEY,..
  // in that order, headings given by labels=LABEL\nLABEL.. (the keys without it), optional=KEY,..
  // the columns left out when no selected record holds them, times written "YYYY-MM-DD HH:MM"
  // at offset=MINUTES east of UTC, and sheet=NAME for the XLSX sheet's name. A cell that a
  // spreadsheet would take for a formula starts with a single quote in CSV; XLSX cells are text.
  void WriteExport(web::ResponseWriter& w, const web::Request& r,
                   const std::shared_ptr<const storage::Snapshot>& records) const;

 private:
  // The index of records; false after asking to run where waiting is allowed, or after a 500.
  bool TakeIndex(web::ResponseWriter& w, const std::shared_ptr<const storage::Snapshot>& records,
                 std::shared_ptr<const listing::ListIndex>* index) const;
  // The query of r, or false after a 400.
  static bool TakeQuery(web::ResponseWriter& w, const web::Request& r, listing::ListQuery* query);

  const std::string list_key_;
  const std::vector<listing::Column> columns_;

  // The index kept and the serial of the snapshot it was made from; held while one is made.
  struct Made {
    locking::Mutex mutex;
    std::uint64_t serial GUARDED_BY(mutex) = 0;
    std::shared_ptr<const listing::ListIndex> index GUARDED_BY(mutex);
  };
  mutable Made made_;
};

}  // namespace handlers
