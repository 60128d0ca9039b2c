#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/clock/time.h"
#include "internal/notify/webhook.h"
#include "internal/storage/customer_storage.h"
#include "internal/storage/followup_storage.h"
#include "internal/web/http.h"

namespace handlers {

// FollowUpHandler answers the follow-up API and the customer-name list, and carries the reminder
// pass that posts due follow-ups to the Feishu group robot.
class FollowUpHandler {
 public:
  // Optional parts of the reminder pass; the defaults are the real clock and client.
  struct ReminderOptions {
    std::string webhook_secret;  // FEISHU_WEBHOOK_SECRET; signs each card when not empty
    clock_time::Clock now = clock_time::Now;
    notify::PostFunction post = notify::PostJSON;
    int min_post_spacing_milliseconds = 200;
  };

  FollowUpHandler(storage::FollowUpStorage& follow_ups, storage::CustomerStorage& customers,
                  std::string feishu_webhook, ReminderOptions options);

  void GetFollowUps(web::ResponseWriter& w, const web::Request& r) const;
  void GetFollowUpByID(web::ResponseWriter& w, const web::Request& r) const;
  void CreateFollowUp(web::ResponseWriter& w, const web::Request& r) const;
  void UpdateFollowUp(web::ResponseWriter& w, const web::Request& r) const;
  void DeleteFollowUp(web::ResponseWriter& w, const web::Request& r) const;
  void GetCustomerList(web::ResponseWriter& w, const web::Request& r) const;

  // One reminder pass: posts a card for every due follow-up in file order and marks each one
  // whose card was accepted. Only a failure to list the due follow-ups is returned; failures of
  // single follow-ups are printed to standard output.
  Status CheckAndSendNotifications() const;
  // Builds the reminder card for customer_name and posts it to the webhook.
  Status SendFeishuNotification(const std::string& customer_name) const;

 private:
  storage::FollowUpStorage& follow_ups_;
  storage::CustomerStorage& customers_;
  std::string feishu_webhook_;
  ReminderOptions options_;

  // The customer-name reply, made once per snapshot of the customers: requests that find the
  // same snapshot share it.
  struct NameList {
    std::mutex mutex;
    std::weak_ptr<const storage::Snapshot> made_from;
    std::string reply;
  };
  mutable NameList name_list_;
};

// One reminder pass as the reminder loop runs it: a failure to list the due follow-ups becomes
// the log line "Error checking notifications: <message>" on standard error.
void RunReminderPass(const FollowUpHandler& handler);

}  // namespace handlers
