/*
 * Keeps follow-ups in a generic JSON file store, which the traits teach to decode, write, identify
 * and order the records. Plain reads and changes are forwarded to the store, the changes as
 * callbacks that edit the record they are handed. A callback that returns false declines the
 * change. Completing a follow-up works on the whole record list instead, so that closing one
 * record and adding its successor go into one save.
 */
#include "internal/storage/followup_storage.h"

#include "internal/storage/json_file_store.h"

namespace storage {
namespace {

struct FollowUpTraits {
  using Record = models::FollowUp;
  static Status Decode(const json::Value& v, Record* r) { return models::DecodeFollowUp(v, r); }
  static void Write(json::Writer& w, const Record& r) { models::WriteFollowUp(w, r); }
  static const std::string& Id(const Record& r) { return r.ID; }
  static clock_time::Time ListedBy(const Record& r) { return r.FollowUpTime; }
};

class followUpStorage final : public FollowUpStorage {
 public:
  using Store = JsonFileStore<FollowUpTraits>;

  followUpStorage(std::string file_path, clock_time::Clock now)
      : store_(std::move(file_path), true), now_(std::move(now)) {}

  Status CurrentRecords(std::shared_ptr<const Snapshot>* snapshot) override {
    return store_.Current(snapshot);
  }
  bool TryCurrentRecords(std::shared_ptr<const Snapshot>* snapshot) override {
    return store_.TryCurrent(snapshot);
  }
  SnapshotFile* File() override { return &store_.file(); }

  Status CreateFollowUp(models::FollowUp follow_up, std::string* assigned_id) override {
    return store_.Create(std::move(follow_up), now_, assigned_id);
  }

  Status DeleteFollowUp(const std::string& id) override { return store_.EraseFirst(id); }

  Status GetAllFollowUps(std::vector<models::FollowUp>* follow_ups) override {
    // The flag asks for listing order, latest first; GetPendingNotifications passes false and
    // keeps file order.
    return store_.ReadAll(follow_ups, true);
  }

  Status GetFollowUpByID(const std::string& id,
                         std::optional<models::FollowUp>* follow_up) override {
    return store_.FindByID(id, follow_up);
  }

  Status GetPendingNotifications(std::vector<models::FollowUp>* follow_ups) override {
    // Emptied before the read, so a failed read leaves no follow-ups from an earlier call in the
    // list.
    follow_ups->clear();
    std::vector<models::FollowUp> records;
    if (Status s = store_.ReadAll(&records, false); !s.ok()) return s;
    // One clock reading serves the whole pass, so records with equal times are judged alike.
    const clock_time::Time current = now_();
    for (models::FollowUp& record : records) {
      if (models::AwaitsReminder(record, current)) {
        follow_ups->push_back(std::move(record));
      }
    }
    return Status::OK();
  }

  Status MarkNotificationSent(const std::string& id) override {
    return store_.EditFirst(id, [](models::FollowUp& f) { f.NotificationSent = true; });
  }

  Status MarkNotificationSentIf(const models::FollowUp& posted, bool* marked) override {
    *marked = false;
    return store_.EditFirst(posted.ID, [&](models::FollowUp& f) {
      // A follow-up moved from 10:00 to 11:00 while its 10:00 reminder was going out no longer
      // matches posted; it stays unmarked, so the new time can still bring a reminder.
      if (f.NotificationSent || f.CustomerName != posted.CustomerName ||
          !(f.FollowUpTime == posted.FollowUpTime)) {
        return false;
      }
      f.NotificationSent = true;
      *marked = true;
      return true;
    });
  }

  Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& r) override {
    return store_.EditFirst(id, [&](models::FollowUp& f) { models::ApplyFollowUpChange(r, &f); });
  }

  Status UpdateFollowUps(const std::vector<std::string>& ids,
                         const models::UpdateFollowUpRequest& r, std::size_t* updated) override {
    return store_.EditEach(
        ids, [&](models::FollowUp& f) { models::ApplyFollowUpChange(r, &f); }, updated);
  }

  Status CompleteFollowUp(const std::string& id, const std::string& outcome,
                          const models::UpdateFollowUpRequest* next, models::FollowUp* completed,
                          models::FollowUp* created) override {
    // The callback can only answer true or false, so the reason for declining travels out through
    // refused. It stays OK when the change goes ahead, and a failure of the store itself takes
    // precedence over it at the end.
    Status refused;
    Status saved = store_.Modify([&](Store::Records& records) {
      const std::size_t found = records.Find(id);
      if (found == Snapshot::npos) {
        refused = Status::NotFound("Follow-up not found");
        return false;
      }
      models::FollowUp record;
      if (Status read = records.Get(found, &record); !read.ok()) {
        refused = Status::Corrupt(read.message());
        return false;
      }
      // Tested inside the change, on the very records to be saved: after a separate read
      // beforehand, another thread could complete the follow-up in between.
      if (models::Completed(record)) {
        refused = Status::Invalid("Follow-up already completed");
        return false;
      }
      if (next != nullptr) {
        *created = record;
        // The copy was taken before record gets its completion time and outcome, and a completed
        // record was refused above, so CompletedAt needs no clearing here. ID and CreatedAt are
        // blanked so that Store::Complete fills them in, and the changes in next come after the
        // clearing so that they win.
        created->ID.clear();
        created->CreatedAt = clock_time::Time();
        created->NotificationSent = false;
        created->Outcome.clear();
        models::ApplyFollowUpChange(*next, created);
        Store::Complete(*created, now_);
      }
      record.CompletedAt = now_();
      record.Outcome = outcome;
      // Replace must come before record is moved into *completed below. Both outputs are filled
      // before the save, so they count only when the returned status is OK.
      records.Replace(found, record);
      if (next != nullptr) records.Append(*created);
      *completed = std::move(record);
      return true;
    });
    return saved.ok() ? refused : saved;
  }

 private:
  Store store_;
  const clock_time::Clock now_;
};

}  // namespace

// The default for stores without a snapshot of their own: it builds one from a full read on each
// call, and a failed read leaves *snapshot as it was. It is defined here because FollowUpTraits is
// local to this file.
Status FollowUpStorage::CurrentRecords(std::shared_ptr<const Snapshot>* snapshot) {
  std::vector<models::FollowUp> records;
  if (Status s = GetAllFollowUps(&records); !s.ok()) return s;
  *snapshot = MakeSnapshot<FollowUpTraits>(records);
  return Status::OK();
}

std::unique_ptr<FollowUpStorage> NewFollowUpStorage(std::string file_path, clock_time::Clock now) {
  return std::make_unique<followUpStorage>(std::move(file_path), std::move(now));
}

}  // namespace storage
