#include "internal/storage/followup_storage.h"

#include "internal/storage/customer_storage.h"
#include "internal/storage/json_file_store.h"

namespace storage {
namespace {

struct FollowUpTraits {
  using Record = models::FollowUp;
  static constexpr std::string_view kListTypeName = "[]models.FollowUp";
  static Status Decode(const json::Value& v, Record* r) { return models::DecodeFollowUp(v, r); }
  static void Write(json::Writer& w, const Record& r) { models::WriteFollowUp(w, r); }
};

class followUpStorage final : public FollowUpStorage {
 public:
  followUpStorage(std::string file_path, clock_time::Clock now)
      : store(std::move(file_path)), now(std::move(now)) {}

  Status CreateFollowUp(models::FollowUp follow_up, std::string* assigned_id) override {
    if (follow_up.ID.empty()) follow_up.ID = GenerateUUID();
    if (follow_up.CreatedAt.IsZero()) follow_up.CreatedAt = now();
    Status s = store.Modify([&](std::vector<models::FollowUp>& records) {
      records.push_back(follow_up);
      return true;
    });
    if (s.ok() && assigned_id != nullptr) *assigned_id = follow_up.ID;
    return s;
  }

  Status DeleteFollowUp(const std::string& id) override {
    return store.Modify([&](std::vector<models::FollowUp>& records) {
      models::FollowUp* found = Store::FindByID(records, id);
      if (found == nullptr) return false;
      records.erase(records.begin() + (found - records.data()));
      return true;
    });
  }

  Status GetAllFollowUps(std::vector<models::FollowUp>* follow_ups) override {
    if (Status s = store.Read(follow_ups); !s.ok()) return s;
    OrderLatestFirst(*follow_ups, [](const models::FollowUp& f) { return f.FollowUpTime; });
    return Status::OK();
  }

  Status GetFollowUpByID(const std::string& id,
                         std::optional<models::FollowUp>* follow_up) override {
    follow_up->reset();
    std::vector<models::FollowUp> records;
    if (Status s = store.Read(&records); !s.ok()) return s;
    if (models::FollowUp* found = Store::FindByID(records, id)) *follow_up = std::move(*found);
    return Status::OK();
  }

  Status GetPendingNotifications(std::vector<models::FollowUp>* follow_ups) override {
    follow_ups->clear();
    std::vector<models::FollowUp> records;
    if (Status s = store.Read(&records); !s.ok()) return s;
    const clock_time::Time current = now();
    for (models::FollowUp& record : records) {
      if (!record.NotificationSent && record.FollowUpTime.Before(current)) {
        follow_ups->push_back(std::move(record));
      }
    }
    return Status::OK();
  }

  Status MarkNotificationSent(const std::string& id) override {
    return store.Modify([&](std::vector<models::FollowUp>& records) {
      models::FollowUp* found = Store::FindByID(records, id);
      if (found == nullptr) return false;
      found->NotificationSent = true;
      return true;
    });
  }

  Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& r) override {
    return store.Modify([&](std::vector<models::FollowUp>& records) {
      models::FollowUp* f = Store::FindByID(records, id);
      if (f == nullptr) return false;
      ApplyPresentTexts({{&r.CustomerName, &f->CustomerName},
                         {&r.DealStatus, &f->DealStatus},
                         {&r.CustomerLevel, &f->CustomerLevel},
                         {&r.Industry, &f->Industry}});
      if (r.FollowUpTime) {
        if (std::optional<clock_time::Time> t = clock_time::ParseRFC3339(*r.FollowUpTime)) {
          f->FollowUpTime = *t;
        }
      }
      if (r.NotificationSent) f->NotificationSent = *r.NotificationSent;
      return true;
    });
  }

 private:
  using Store = JsonFileStore<FollowUpTraits>;
  Store store;
  const clock_time::Clock now;
};

}  // namespace

std::unique_ptr<FollowUpStorage> NewFollowUpStorage(std::string file_path, clock_time::Clock now) {
  return std::make_unique<followUpStorage>(std::move(file_path), std::move(now));
}

}  // namespace storage
