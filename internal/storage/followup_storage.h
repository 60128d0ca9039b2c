#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/time.h"
#include "internal/storage/snapshot.h"
#include "models/followup.h"

namespace storage {

// FollowUpStorage keeps every follow-up appointment in one JSON file, with the same file rules,
// snapshot, queue of saves, failure texts and thread safety as the customer store.
class FollowUpStorage {
 public:
  virtual ~FollowUpStorage() = default;

  // The records as they stand now, listed latest FollowUpTime first.
  // By default a snapshot of what GetAllFollowUps gives, made for each call.
  virtual Status CurrentRecords(std::shared_ptr<const Snapshot>* snapshot);
  // As CurrentRecords, only when that needs no lock and no read of the file (true); false
  // otherwise, and by default.
  virtual bool TryCurrentRecords(std::shared_ptr<const Snapshot>*) { return false; }

  virtual Status CreateFollowUp(models::FollowUp follow_up, std::string* assigned_id = nullptr) = 0;
  virtual Status DeleteFollowUp(const std::string& id) = 0;
  // Every record, latest FollowUpTime first.
  virtual Status GetAllFollowUps(std::vector<models::FollowUp>* follow_ups) = 0;
  virtual Status GetFollowUpByID(const std::string& id,
                                 std::optional<models::FollowUp>* follow_up) = 0;
  // The records not yet notified whose FollowUpTime is strictly before the clock's time, read
  // once after the load; in file order.
  virtual Status GetPendingNotifications(std::vector<models::FollowUp>* follow_ups) = 0;
  // Sets NotificationSent on the first record with that identifier and saves; an unknown
  // identifier is no failure and writes nothing.
  virtual Status MarkNotificationSent(const std::string& id) = 0;
  virtual Status UpdateFollowUp(const std::string& id,
                                const models::UpdateFollowUpRequest& request) = 0;
};

std::unique_ptr<FollowUpStorage> NewFollowUpStorage(std::string file_path,
                                                    clock_time::Clock now = clock_time::Now);

}  // namespace storage
