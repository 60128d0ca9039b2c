#pragma once

// HistoryHandler answers the history's API, beside the records' own: a record's history, the
// recycle bin and restoring from it, undoing a change group, and deleting many records at once.
// Every change it makes goes through the stores' queues (one save per store per request) and so
// is in the history itself, as "restore", "undo" or "delete", in the request's change group.
//
//   GET  /api/history?type=T&id=ID[&limit=N]    {"entries":[ENTRY...]} newest first (limit 100)
//   POST /api/history/undo {"group":G[,"skipChanged":true]}
//        200 {"undone":N,"changed":[{"type","id"}],"group":G2}; 409 {"error","changed"} when a
//        record has changed since and skipChanged is not set (nothing is undone then); 404 when
//        the group is unknown.
//   GET  /api/recycle-bin?type=T[&limit=N][&before=NUMBER]
//        {"items":[ENTRY + "followups":K...]} newest first (limit 50); K counts the follow-ups
//        deleted with a customer and still in the bin.
//   POST /api/recycle-bin/restore {"type":T,"id":ID[,"followups":true]}
//        200 {"restored":N,"group":G}; 404 when the record is not in the bin; 409 when a record
//        with that identifier is stored again.
//   POST /api/bulk/delete {"type":T,"ids":[ID...][,"followups":true]}
//        200 {"deleted":N,"followupsDeleted":M,"group":G}: one save per store; with followups, a
//        customer's follow-ups (those of its customerName) go with it.
//
// ENTRY is {"number","type","id","time","user","action","group","before","after","changes"},
// before and after the record (or null), changes the members an update changed:
// [{"member","before","after"}]. Faults in a request are 400 {"error":"..."}; a store's failure
// is 500 with its message. The handler keeps no state of its own; every operation may run on
// any thread at once.

#include <string>
#include <vector>

#include "internal/history/history_log.h"
#include "internal/storage/json_file_store.h"
#include "internal/web/http.h"

namespace handlers {

class HistoryHandler {
 public:
  // A record type with its history: its name ("customers"), its data file and its log, which
  // outlive the handler.
  struct Kept {
    std::string name;
    storage::SnapshotFile* file = nullptr;
    history::HistoryLog* log = nullptr;
  };
  explicit HistoryHandler(std::vector<Kept> kept) : kept_(std::move(kept)) {}

  void RecordHistory(web::ResponseWriter& w, const web::Request& r) const;
  void Undo(web::ResponseWriter& w, const web::Request& r) const;
  void RecycleBin(web::ResponseWriter& w, const web::Request& r) const;
  void Restore(web::ResponseWriter& w, const web::Request& r) const;
  void BulkDelete(web::ResponseWriter& w, const web::Request& r) const;

 private:
  const Kept* Find(std::string_view name) const;

  const std::vector<Kept> kept_;
};

}  // namespace handlers
