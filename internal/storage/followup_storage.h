#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/time.h"
#include "internal/storage/json_file_store.h"
#include "internal/storage/snapshot.h"
#include "models/followup.h"

namespace storage {

// FollowUpStorage keeps every follow-up appointment in one JSON file, an array of record
// objects, with the file rules, snapshot, queue of saves, failures, thread safety and ownership
// of the customer store (customer_storage.h): every operation sees the file as it is when it
// begins; a read failure fails the operation and changes nothing; a change returns once it is
// durable, and one whose save fails leaves the file as it was; every operation may be called
// from any thread at once, and all but TryCurrentRecords may wait.
class FollowUpStorage {
 public:
  virtual ~FollowUpStorage() = default;

  // The records as they stand now, listed latest FollowUpTime first, for replies that copy their
  // stored text. The snapshot stays valid, and unchanged, for as long as it is held.
  // By default a snapshot of what GetAllFollowUps gives, made for each call.
  virtual Status CurrentRecords(std::shared_ptr<const Snapshot>* snapshot);
  // As CurrentRecords, only when that needs no lock and no call to the file system (true): the
  // snapshot a look at the file confirmed in the last 2 ms, so a hand edit made within those
  // 2 ms may not show yet. False otherwise, and by default.
  virtual bool TryCurrentRecords(std::shared_ptr<const Snapshot>*) { return false; }
  // The data file under the records, for the history (internal/history), or null for a store
  // that keeps none.
  virtual SnapshotFile* File() { return nullptr; }

  // Appends the record, giving it a new identifier when its ID is empty and the current local
  // time when its CreatedAt is the zero time; every other member is stored as given. On success
  // *assigned_id (when given) holds the record's identifier.
  virtual Status CreateFollowUp(models::FollowUp follow_up, std::string* assigned_id = nullptr) = 0;
  // Removes the first record with that identifier; an unknown identifier is no failure and
  // writes nothing.
  virtual Status DeleteFollowUp(const std::string& id) = 0;
  // Every record, latest FollowUpTime first (equal times in the order exchange_order.h gives).
  virtual Status GetAllFollowUps(std::vector<models::FollowUp>* follow_ups) = 0;
  // The first record with that identifier, or std::nullopt when there is none (no failure).
  virtual Status GetFollowUpByID(const std::string& id,
                                 std::optional<models::FollowUp>* follow_up) = 0;
  // The follow-ups due for a reminder: those open and not yet notified whose FollowUpTime is
  // strictly before the clock's time, read once after the file (models::AwaitsReminder); in
  // file order.
  virtual Status GetPendingNotifications(std::vector<models::FollowUp>* follow_ups) = 0;
  // Sets NotificationSent on the first record with that identifier and saves; an unknown
  // identifier is no failure and writes nothing.
  virtual Status MarkNotificationSent(const std::string& id) = 0;
  // Sets NotificationSent on the first record with posted's identifier, and saves, only when that
  // record is still as posted shows it for its reminder: not notified, with posted's customer
  // name and follow-up time. *marked tells whether it was marked; a record changed since (moved
  // to another time, renamed, marked or deleted) is left as it now is, and that is no failure.
  virtual Status MarkNotificationSentIf(const models::FollowUp& posted, bool* marked) = 0;
  // Applies the present members of request to the first record with that identifier and saves;
  // an unknown identifier is no failure and writes nothing.
  virtual Status UpdateFollowUp(const std::string& id,
                                const models::UpdateFollowUpRequest& request) = 0;
  // The same for the first record of each identifier in ids, saved in one change; *updated
  // counts the records changed.
  virtual Status UpdateFollowUps(const std::vector<std::string>& ids,
                                 const models::UpdateFollowUpRequest& request,
                                 std::size_t* updated) = 0;

  // Completes the first record with that identifier at the clock's time with outcome and, when
  // next is given, appends in the same save the follow-up after it: a copy of the record as it
  // was, open, not notified, with a new identifier and the clock's time as CreatedAt, and the
  // present members of *next applied. Both are stored, or, on a failure, neither. On success
  // *completed is the completed record as stored and *created (when next is given) the new one.
  // NotFound "Follow-up not found" when no record has that identifier, Invalid "Follow-up
  // already completed" when it is done already; neither writes anything.
  virtual Status CompleteFollowUp(const std::string& id, const std::string& outcome,
                                  const models::UpdateFollowUpRequest* next,
                                  models::FollowUp* completed, models::FollowUp* created) = 0;
};

// The store on file_path, with now as the clock of creation times and of the due test; touches
// no file until its first operation. The caller owns the store.
std::unique_ptr<FollowUpStorage> NewFollowUpStorage(std::string file_path,
                                                    clock_time::Clock now = clock_time::Now);

}  // namespace storage
