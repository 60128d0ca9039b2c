/*
 * Answers the list, distinct-value and export requests of one record type from a snapshot of its
 * records. A request is parsed into a ListQuery, gets the snapshot's index through TakeIndex, and
 * has Select turn the two into record positions before a reply is begun, so that a refusal can
 * still be sent as 400. A list request with an empty query skips the index and writes its page
 * straight from the snapshot. The kept index and its serial, guarded by one mutex, are the state
 * that requests share. An export outlives its call: ExportStream owns what it needs and makes the
 * file while it is sent.
 */
#include "internal/handlers/list_views.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "internal/handlers/replies.h"
#include "internal/handlers/table_export.h"
#include "internal/json/json.h"
#include "internal/release/release_elsewhere.h"

namespace handlers {
namespace {

void InvalidQuery(web::ResponseWriter& w, const Status& status) {
  web::Error(w, "Invalid list query: " + status.message(), 400);
}

// An empty text gives no pieces, while an empty piece is kept wherever it stands: "a," has size 2,
// and at reaches 2 after the first piece, which at <= text.size() still admits, giving "a" and "".
// WriteExport pairs labels with keys by index and relies on none being dropped.
std::vector<std::string> SplitList(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at <= text.size() && !text.empty()) {
    std::size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

// The whole text must be digits that fit 64 bits: "10" gives 10, while "", "10x", "-1" and an
// overflowing number give the fallback.
std::uint64_t CountParameter(const web::Request& r, std::string_view key, std::uint64_t fallback) {
  const std::string text = r.QueryValue(key);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

// The records an export selected as the rows of its file, made piece by piece while the file
// is sent. It holds the snapshot and its index until the file is done or the client has gone.
class ExportStream : public web::BodyStream {
 public:
  ExportStream(std::shared_ptr<const storage::Snapshot> records,
               std::shared_ptr<const listing::ListIndex> index,
               std::vector<std::uint32_t> positions, std::vector<int> columns,
               std::vector<std::string> headings, std::int64_t offset_minutes,
               TableExport::Format format, std::string_view sheet)
      : records_(std::move(records)),
        index_(std::move(index)),
        positions_(std::move(positions)),
        columns_(std::move(columns)),
        headings_(std::move(headings)),
        offset_minutes_(offset_minutes),
        table_(format, sheet),
        cells_(columns_.size()) {}

  // The first call writes the headings, and each call adds rows until a piece's worth of bytes is
  // ready or the rows run out. The call that adds the last row also finishes the file; a later one
  // leaves piece as it was. With nothing selected, the file is its headings alone.
  Status Next(std::string* piece) override {
    if (finished_) return Status::OK();
    if (!headings_written_) {
      if (Status s = table_.AddRow(headings_); !s.ok()) return s;
      headings_written_ = true;
    }
    while (next_ < positions_.size() && table_.bytes_ready() < kStreamPieceSize) {
      if (Status s = table_.AddRow(Cells(positions_[next_++])); !s.ok()) return s;
    }
    if (next_ < positions_.size()) {
      table_.TakeBytes(piece);
      return Status::OK();
    }
    // Set before Finish, so that a failure there does not lead to a second Finish on the same
    // table.
    finished_ = true;
    return table_.Finish(piece);
  }

 private:
  // The texts of the record at position k of the index, in the export's columns.
  const std::vector<std::string>& Cells(std::uint32_t k) {
    for (std::size_t j = 0; j < columns_.size(); ++j) {
      const int c = columns_[j];
      // Every kind has to fill the cell: cells_ is reused for each row, so a kind without a case
      // would leave the previous row's text. The reference returned holds this row only until the
      // next call.
      switch (index_->columns()[c].kind) {
        case listing::Kind::kText:
          cells_[j].assign(index_->Text(c, k));
          break;
        case listing::Kind::kTime:
          cells_[j] = FormatLocalMinutes(index_->Time(c, k), offset_minutes_);
          break;
        case listing::Kind::kFlag:
          cells_[j] = index_->Flag(c, k) ? "true" : "false";
          break;
      }
    }
    return cells_;
  }

  const std::shared_ptr<const storage::Snapshot> records_;  // what the index reads from
  const std::shared_ptr<const listing::ListIndex> index_;
  const std::vector<std::uint32_t> positions_;
  const std::vector<int> columns_;
  const std::vector<std::string> headings_;
  bool headings_written_ = false;
  const std::int64_t offset_minutes_;
  TableExport table_;
  std::vector<std::string> cells_;
  std::size_t next_ = 0;
  bool finished_ = false;
};

// An index let go: freeing the memory of one of many records takes tens of milliseconds, which
// another thread spends while the request that replaced it is answered.
struct Retired {
  std::shared_ptr<const listing::ListIndex> index;
  Retired() = default;
  Retired(const Retired&) = delete;
  Retired& operator=(const Retired&) = delete;
  ~Retired() {
    if (index) release::ReleaseElsewhere(std::move(index));
  }
};

}  // namespace

ListViews::ListViews(std::string list_key, std::vector<listing::Column> columns)
    : list_key_(std::move(list_key)), columns_(std::move(columns)) {}

bool ListViews::TakeQuery(web::ResponseWriter& w, const web::Request& r,
                          listing::ListQuery* query) {
  if (Status s = listing::ParseListQuery(r.raw_query, query); !s.ok()) {
    InvalidQuery(w, s);
    return false;
  }
  return true;
}

bool ListViews::TakeIndex(web::ResponseWriter& w,
                          const std::shared_ptr<const storage::Snapshot>& records,
                          std::shared_ptr<const listing::ListIndex>* index) const {
  // The index a new one replaces: let go after the lock is released (declared before it), where
  // it is freed off the request's path.
  Retired replaced;
  locking::MutexLock lock(made_.mutex, std::defer_lock);
  // Making an index takes a while; a thread that may not wait leaves that to another.
  if (web::MayWait()) {
    // The lock is held for the whole making, so threads that wait here for the same snapshot find
    // the finished index at the check below.
    lock.Lock();
  } else if (!lock.TryLock()) {
    w.RunWhereWaitingIsAllowed();
    return false;
  }
  if (made_.index && made_.serial == records->serial()) {
    *index = made_.index;
    return true;
  }
  // The lock was free but the kept index is missing or of another snapshot, and making one would
  // hold up this thread.
  if (!web::MayWait()) {
    w.RunWhereWaitingIsAllowed();
    return false;
  }
  // Another snapshot's index gives most of this one's; the old index goes once the new one is
  // kept, so that about two are held at once.
  std::shared_ptr<const listing::ListIndex> made;
  const Status status = made_.index ? listing::ListIndex::Derive(*made_.index, *records, &made)
                                    : listing::ListIndex::Build(*records, columns_, &made);
  if (!StoreSucceeded(w, status)) return false;
  // A request on an older snapshot, still in flight, is answered from an index of its own.
  if (!made_.index || records->serial() > made_.serial) {
    // With serial 7 kept, a request on 9 puts its index in place of it, while one on 5 derives its
    // own from 7 and leaves 7 kept. The exchange only moves the old index into replaced, whose
    // destructor runs after the lock's.
    replaced.index = std::exchange(made_.index, made);
    made_.serial = records->serial();
  }
  *index = std::move(made);
  return true;
}

void ListViews::WriteList(web::ResponseWriter& w, const web::Request& r,
                          const std::shared_ptr<const storage::Snapshot>& records) const {
  listing::ListQuery query;
  if (!TakeQuery(w, r, &query)) return;
  if (query.empty()) {
    if (AnsweredNotModified(w, r, *records)) return;
    WritePage(w, r, list_key_, records);
    return;
  }
  std::shared_ptr<const listing::ListIndex> index;
  if (!TakeIndex(w, records, &index)) return;
  const PageRequest page = ReadPageRequest(r);
  // A start past every record selects none.
  const std::uint64_t start = page.StartAmong(records->size());
  listing::Selection selection;
  if (Status s = listing::Select(*index, query, start, static_cast<std::uint64_t>(page.page_size),
                                 &selection);
      !s.ok()) {
    InvalidQuery(w, s);
    return;
  }
  // Checked after Select has accepted the query, so a query it refuses is answered 400 even if the
  // client's validator still matches.
  if (AnsweredNotModified(w, r, *records)) return;
  std::string body = "{";
  json::AppendQuoted(body, list_key_);
  body += ":[";
  for (std::size_t i = 0; i < selection.positions.size(); ++i) {
    if (i > 0) body.push_back(',');
    // Selected positions follow the listing's order, which the snapshot translates to the position
    // its encoded text is found by; that text goes into the reply as it is.
    body.append(records->Encoded(records->FilePositionOfListed(selection.positions[i])));
  }
  body += page.ReplyEnd(selection.total);
  WriteJSON(w, 200, body);
}

void ListViews::WriteValues(web::ResponseWriter& w, const web::Request& r,
                            const std::shared_ptr<const storage::Snapshot>& records) const {
  listing::ListQuery query;
  if (!TakeQuery(w, r, &query)) return;
  const std::string member = r.QueryValue("member");
  if (member.empty()) {
    InvalidQuery(w, Status::Invalid("member is missing"));
    return;
  }
  std::shared_ptr<const listing::ListIndex> index;
  if (!TakeIndex(w, records, &index)) return;
  const int c = index->ColumnOf(member);
  if (c < 0 || index->columns()[c].kind != listing::Kind::kText) {
    InvalidQuery(w, Status::Invalid("no values of " + member));
    return;
  }
  // Any order the request asked for is replaced, because the grouping below counts only
  // neighbours: sorted as a, a, b the loop writes a with 2 and b with 1.
  query.sort_key = member;
  query.descending = false;
  listing::Selection selection;
  if (Status s = listing::Select(*index, query, 0, UINT64_MAX, &selection); !s.ok()) {
    InvalidQuery(w, s);
    return;
  }
  if (AnsweredNotModified(w, r, *records)) return;
  const std::uint64_t limit = CountParameter(r, "limit", UINT64_MAX);
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("member");
  writer.String(member);
  writer.Key("values");
  writer.BeginArray();
  // The selection is in the member's order, so equal values lie together.
  std::uint64_t written = 0;
  // The limit counts distinct values and not records, and 0 gives an empty array.
  for (std::size_t i = 0; i < selection.positions.size() && written < limit;) {
    const std::string_view value = index->Text(c, selection.positions[i]);
    std::size_t end = i + 1;
    while (end < selection.positions.size() && index->Text(c, selection.positions[end]) == value) {
      ++end;
    }
    writer.BeginObject();
    writer.Key("count");
    writer.Int(static_cast<std::int64_t>(end - i));
    writer.Key("value");
    writer.String(value);
    writer.EndObject();
    ++written;
    i = end;
  }
  writer.EndArray();
  writer.EndObject();
  WriteJSON(w, 200, text);
}

void ListViews::WriteExport(web::ResponseWriter& w, const web::Request& r,
                            const std::shared_ptr<const storage::Snapshot>& records) const {
  listing::ListQuery query;
  if (!TakeQuery(w, r, &query)) return;
  const std::string format = r.QueryValue("format");
  if (format != "csv" && format != "xlsx") {
    InvalidQuery(w, Status::Invalid("format is csv or xlsx"));
    return;
  }
  // Selecting every record and making the file take a while.
  if (!web::MayWait()) {
    w.RunWhereWaitingIsAllowed();
    return;
  }
  std::shared_ptr<const listing::ListIndex> index;
  if (!TakeIndex(w, records, &index)) return;
  std::vector<std::string> keys = SplitList(r.QueryValue("columns"), ',');
  std::vector<std::string> labels = SplitList(r.QueryValue("labels"), '\n');
  const std::vector<std::string> optional = SplitList(r.QueryValue("optional"), ',');
  // Whole minutes east of UTC, strictly within a day either way: "-330" and "1439" are taken,
  // while "1440", "" and "90x" fall back to 0, which is UTC.
  const std::int64_t offset_minutes = [&] {
    const std::string text = r.QueryValue("offset");
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > -24 * 60 &&
                   value < 24 * 60
               ? value
               : 0;
  }();
  listing::Selection selection;
  if (Status s = listing::Select(*index, query, 0, UINT64_MAX, &selection); !s.ok()) {
    InvalidQuery(w, s);
    return;
  }
  std::vector<int> columns;
  std::vector<std::string> headings;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int c = index->ColumnOf(keys[i]);
    if (c < 0) {
      InvalidQuery(w, Status::Invalid("unknown member " + keys[i]));
      return;
    }
    const bool may_go = std::find(optional.begin(), optional.end(), keys[i]) != optional.end();
    // Only text columns can be left out, and the scan stops at the first selected record with a
    // text. If nothing is selected, every optional text column goes.
    if (may_go && index->columns()[c].kind == listing::Kind::kText &&
        std::none_of(selection.positions.begin(), selection.positions.end(),
                     [&](std::uint32_t k) { return !index->Text(c, k).empty(); })) {
      continue;
    }
    columns.push_back(c);
    // i runs over the requested keys and not the columns kept, so a dropped column takes its label
    // with it: keys a,b,c with labels A,B,C and b left out give A and C.
    headings.push_back(i < labels.size() ? labels[i] : keys[i]);
  }
  const std::string sheet = r.QueryValue("sheet");
  w.header().Set("Content-Type", format == "csv" ? "text/csv; charset=utf-8"
                                                 : "application/vnd.openxmlformats-officedocument."
                                                   "spreadsheetml.sheet");
  w.header().Set("Content-Disposition", "attachment");
  w.header().Set("ETag", ETagOf(*records));
  // From here a refusal can no longer be sent; a failure while rows are made comes out only as the
  // status of ExportStream::Next.
  w.WriteStatus(200);
  w.WriteStream(std::make_shared<ExportStream>(
      records, std::move(index), std::move(selection.positions), std::move(columns),
      std::move(headings), offset_minutes,
      format == "csv" ? TableExport::Format::kCsv : TableExport::Format::kXlsx,
      sheet.empty() ? list_key_ : sheet));
}

}  // namespace handlers
