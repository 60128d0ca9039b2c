#pragma once

// The follow-up API, the list of customer names for the follow-up form, and the reminder pass.

#include <memory>
#include <string>

#include "internal/clock/time.h"
#include "internal/handlers/list_views.h"
#include "internal/health/reminder_status.h"
#include "internal/locking/mutex.h"
#include "internal/notify/webhook.h"
#include "internal/storage/customer_storage.h"
#include "internal/storage/followup_storage.h"
#include "internal/web/http.h"
#include "models/followup.h"

namespace handlers {

// FollowUpHandler answers the follow-up API and the list of customer names, and carries the
// reminder pass that posts due follow-ups to the Feishu group robot.
//
// Requests. Each operation answers one request whose path and method the router has already
// placed (cmd/server/routes.h) and writes the whole reply into w. Replies, refusals, store
// failures (500 with the store's own message), the ID taken from the path and the hand-over
// from a network thread are as for CustomerHandler (customer_handler.h).
//
// Threads. Every operation, the reminder pass included, may run at once with any other on any
// thread. The reminder pass waits for the network and sleeps between posts, so it runs on a
// thread of its own (the reminder loop), never on a server's network thread.
//
// Lifetime. The handler refers to both stores and owns neither: they must outlive the handler,
// every request in flight through it and the reminder loop that runs its passes.
class FollowUpHandler {
 public:
  // Optional parts of the reminder pass; the defaults are the real clock and client. post is
  // called only on the thread that runs the pass.
  struct ReminderOptions {
    std::string webhook_secret;  // FEISHU_WEBHOOK_SECRET; signs each card when not empty
    clock_time::Clock now = clock_time::Now;
    notify::PostFunction post = notify::PostJSON;
    int min_post_spacing_milliseconds = 200;
    // Hears each card's fate and each pass's end (RunReminderPass), when set; it must outlive
    // the handler.
    health::ReminderStatus* status = nullptr;
  };

  // The follow-ups are kept in follow_ups; customers is only read, for the name list. Cards go
  // to feishu_webhook, used unchanged; when it is empty no card is ever posted.
  FollowUpHandler(storage::FollowUpStorage& follow_ups, storage::CustomerStorage& customers,
                  std::string feishu_webhook, ReminderOptions options);

  // GET /api/followups: 200 with the page reply of the store's listing under "followUps" (see
  // WritePage in replies.h), the page chosen by the query (ReadPageRequest); with a list query,
  // of the follow-ups it selects (ListViews::WriteList).
  void GetFollowUps(web::ResponseWriter& w, const web::Request& r) const;
  // GET /api/views/followups/values and /api/views/followups/export: ListViews::WriteValues and
  // ListViews::WriteExport on the follow-ups.
  void GetFollowUpValues(web::ResponseWriter& w, const web::Request& r) const;
  void ExportFollowUps(web::ResponseWriter& w, const web::Request& r) const;
  // GET /api/followups/<id>: 200 with the first record whose ID is id; 404 "Follow-up not
  // found" when there is none.
  void GetFollowUpByID(web::ResponseWriter& w, const web::Request& r) const;
  // POST /api/followups: the body's first JSON value, an object (or null) with the texts
  // customerName, dealStatus, customerLevel, industry and followUpTime, becomes a new record
  // with a new ID, the current time as CreatedAt and no reminder sent: 201 with that record once
  // it is saved. 400 "Invalid request body" when the value is missing or malformed or a member
  // has the wrong kind; 400 "Invalid follow-up time format" when followUpTime is not an RFC 3339
  // date and time.
  void CreateFollowUp(web::ResponseWriter& w, const web::Request& r) const;
  // PUT /api/followups/<id>: the members present in the body's first JSON value are set on the
  // first record whose ID is id: 200 with an empty body once saved, and also when no record has
  // that ID. 400 "Invalid request body" as for CreateFollowUp.
  void UpdateFollowUp(web::ResponseWriter& w, const web::Request& r) const;
  // DELETE /api/followups/<id>: removes the first record whose ID is id: 200 with an empty
  // body, an unknown ID included.
  void DeleteFollowUp(web::ResponseWriter& w, const web::Request& r) const;
  // POST /api/followups/<id>/complete: completes the first record whose ID is id, now, with the
  // body's "outcome" (a text; none gives the empty text) and, when the body holds "next" (an
  // object with "followUpTime", RFC 3339, and optionally the texts customerName, dealStatus,
  // customerLevel and industry), creates in the same save the follow-up after it, a copy of
  // this one's members with those applied (storage::FollowUpStorage::CompleteFollowUp). 200 with
  // {"completed":<record>,"next":<record or null>}. 400 "Invalid request body" or "Invalid
  // follow-up time format" as for CreateFollowUp, 404 "Follow-up not found", 409 "Follow-up
  // already completed" (so that a request sent twice creates one next follow-up).
  void CompleteFollowUp(web::ResponseWriter& w, const web::Request& r) const;
  // GET /api/customers/list: 200 with {"customers":[...]}, the customers' names in the customer
  // store's listing order, each once and none empty; null in place of the list when there are
  // none. 500 with the reader's message when a stored customer does not decode.
  void GetCustomerList(web::ResponseWriter& w, const web::Request& r) const;

  // One reminder pass: posts a card for every due follow-up in file order, each post at least
  // min_post_spacing_milliseconds after the end of the one before, and marks each one whose
  // card was accepted. Only a failure to list the due follow-ups is returned, and then nothing
  // is posted; a follow-up whose card failed or whose mark failed gets the line "Error sending
  // notification for follow-up <ID>: <message>" or "Error marking notification as sent for
  // follow-up <ID>: <message>" on standard output and the pass goes on.
  Status CheckAndSendNotifications() const;
  // Builds the reminder card for customer_name (notify/feishu_robot.h) and posts it to the
  // webhook. Fails with "Feishu webhook URL not configured" when there is no webhook, with the
  // client's error text when the post gets no reply, and as notify::CheckRobotReply says when
  // the robot refuses the card.
  Status SendFeishuNotification(const std::string& customer_name) const;
  // The options' status, or null.
  health::ReminderStatus* reminder_status() const { return options_.status; }

 private:
  storage::FollowUpStorage& follow_ups_;
  storage::CustomerStorage& customers_;
  std::string feishu_webhook_;
  ReminderOptions options_;
  const ListViews views_;

  // The customer-name reply, made once per snapshot of the customers: requests that find the
  // same snapshot share it.
  struct NameList {
    // A function, not an expression with a temporary: clang's analysis loses a lock taken by
    // TryLock in a condition whose other operand makes one.
    bool MadeFrom(const std::shared_ptr<const storage::Snapshot>& snapshot) const REQUIRES(mutex) {
      return made_from.lock() == snapshot;
    }

    locking::Mutex mutex;
    std::weak_ptr<const storage::Snapshot> made_from GUARDED_BY(mutex);
    std::string reply GUARDED_BY(mutex);
  };
  mutable NameList name_list_;
};

// One reminder pass as the reminder loop runs it: a failure to list the due follow-ups becomes
// the log line "Error checking notifications: <message>" on standard error. The pass's end, ok
// unless that failure, goes to the options' status.
void RunReminderPass(const FollowUpHandler& handler);

}  // namespace handlers
