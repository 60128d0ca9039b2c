#pragma once

// The follow-up API, the list of customer names for the follow-up form, and the reminder pass.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/accounts/team.h"
#include "internal/clock/time.h"
#include "internal/handlers/list_views.h"
#include "internal/health/reminder_status.h"
#include "internal/locking/mutex.h"
#include "internal/notify/feishu_robot.h"
#include "internal/notify/webhook.h"
#include "internal/schedule/schedule.h"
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
  // Optional parts of the reminder pass; the defaults are the real clock and client and the
  // robot's own limits. post is called only on the thread that runs the pass.
  struct ReminderOptions {
    std::string webhook_secret;  // FEISHU_WEBHOOK_SECRET; signs each card when not empty
    clock_time::Clock now = clock_time::Now;
    notify::PostFunction post = notify::PostJSON;
    notify::PostLimits post_limits;  // its give_up is the pass's own
    notify::PacingLimits pacing;
    // A card the robot throttles waits this long before it is posted again, twice at most in a
    // pass; then the pass ends and what is left stays due.
    std::chrono::milliseconds throttle_wait{10'000};
    // A card refused for good (a refusal the same card meets again) is posted again after this
    // long at the soonest.
    std::chrono::milliseconds refusal_retry{std::chrono::hours(1)};
    // Follow-ups due longer ago than this go out together as one backlog card per pass, when
    // there are two or more; zero keeps one card for each.
    std::chrono::seconds backlog_after{0};
    // The cards carry the follow-up's time and deal state under the mention line.
    bool card_details = false;
    // The service's address as people open it (https://desk.example.com): when set, each card
    // links to the customer's page there.
    std::string customer_page_base;
    // The Feishu user id to mention on a follow-up's card (its owner's); empty, or no function,
    // mentions everyone.
    std::function<std::string(const models::FollowUp&)> mention_id_for;
    // Hears each pass's end with its cards (RunReminderPass), when set; it must outlive the
    // handler.
    health::ReminderStatus* status = nullptr;
  };

  // The reminder pass's last outcome, for the health reply and the log.
  struct ReminderPassReport {
    bool ran = false;          // a pass has run since start-up
    clock_time::Time started;  // when the last pass began
    clock_time::Time ended;    // and when it ended
    bool listing_failed = false;
    std::size_t due = 0;          // due follow-ups at its start
    std::size_t sent = 0;         // cards the robot took, gathered ones counted one each
    std::size_t unconfirmed = 0;  // of those, posts sent whole that got no reply in time
    std::size_t gathered = 0;     // follow-ups that went out on a backlog card
    std::size_t throttled = 0;    // cards the robot throttled, left due
    std::size_t refused = 0;      // cards refused for good
    std::size_t failed = 0;       // other failures, left due
    std::size_t held = 0;         // refused before, not tried again within the hour
    std::size_t changed = 0;      // changed or deleted during the pass, left to their new state
    std::size_t shortened = 0;    // cards cut to fit the robot's size limit
    std::size_t left = 0;         // not reached before the pass ended (stop, throttling)
    std::string refusals;         // each refusal code once: "<code> (<advice>)", "; " between

    bool SameOutcome(const ReminderPassReport& other) const;
  };

  // Why the last post for one due follow-up failed, for the screen.
  struct ReminderFailure {
    std::string follow_up_id;
    std::string reason;    // the failure line's message
    std::string code;      // the robot's code or the HTTP status; empty when there was no reply
    std::string advice;    // what the code means and what to do; empty when not known
    bool refused = false;  // refused for good: tried again after refusal_retry
    clock_time::Time at;
  };

  // The follow-ups are kept in follow_ups; customers is only read, for the name list. Cards go
  // to feishu_webhook, used unchanged; when it is empty no card is ever posted.
  // team, where there is a login, names the owners a reassignment may give.
  FollowUpHandler(storage::FollowUpStorage& follow_ups, storage::CustomerStorage& customers,
                  std::string feishu_webhook, ReminderOptions options,
                  const accounts::Team* team = nullptr);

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
  // POST /api/followups/reassign: hands follow-ups to another owner (see ownership.h).
  void ReassignFollowUps(web::ResponseWriter& w, const web::Request& r) const;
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
  // GET /api/agenda: the open follow-ups (not completed) in four groups, each earliest
  // follow-up time first: "overdue" (before now), "today" (before todayEnd), "thisWeek" (before
  // weekEnd) and "later". The query's todayEnd and weekEnd (RFC 3339, as the screen's own zone
  // sees the day and the week) default to the next local midnight and the next local Monday;
  // group (one of the four keys) answers that group alone; page and pageSize (ReadPageRequest)
  // cut the same page out of each group. 200 with {"now","todayEnd","weekEnd","groups":[{"key",
  // "total","followUps":[...]}...],"page","pageSize"}.
  void GetAgenda(web::ResponseWriter& w, const web::Request& r) const;
  // GET /api/timeline?customerName=NAME: every follow-up whose customer name is NAME byte for
  // byte, completed ones with their outcome included, latest follow-up time first (the store's
  // listing order). 200 with {"followUps":[...]}.
  void GetTimeline(web::ResponseWriter& w, const web::Request& r) const;
  // GET /api/customers/list: 200 with {"customers":[...]}, the customers' names in the customer
  // store's listing order, each once and none empty; null in place of the list when there are
  // none. 500 with the reader's message when a stored customer does not decode.
  void GetCustomerList(web::ResponseWriter& w, const web::Request& r) const;

  // One reminder pass: posts a card for every due follow-up in file order and marks each one
  // whose card the robot took. Only a failure to list the due follow-ups is returned, and then
  // nothing is posted; a follow-up whose card failed or whose mark failed gets the line "Error
  // sending notification for follow-up <ID>: <message>" or "Error marking notification as sent
  // for follow-up <ID>: <message>" on standard output and the pass goes on.
  //
  // Delivery, once per follow-up as far as the robot allows:
  // - Each follow-up is read again just before its card is built: one deleted, marked or moved to
  //   a later time since the listing is left alone, and a renamed one is posted by its new name.
  //   The mark then sets the flag only if the record is still as posted (MarkNotificationSentIf),
  //   so a change made while the card was on its way is never overwritten.
  // - A post whose whole request reached the robot but got no reply within the time limit counts
  //   as taken: the robot acts on a card it has read before it answers, so posting it again would
  //   most likely show it twice, each with its mention. A post that got no connection, or lost it
  //   while sending, stays due.
  // - A 200 reply counts only with the robot's success body; redirects are not followed.
  // - Posts keep the robot's pace (at most 5 a second and 100 a minute, counted across passes);
  //   a throttled card waits and is posted again, and is no failure.
  // - A card over the robot's size limit is shortened, never left unsent for its size.
  // - A card refused for good (a bad signature, a missing keyword, a bad address) is tried again
  //   only after refusal_retry; the last failure of each due follow-up is kept (Failures).
  // - With backlog_after set, two or more follow-ups due longer ago than that go out as one
  //   backlog card per pass instead of one card each.
  // - Once stop is set the pass ends within about a second: a post in flight is given up, and
  //   every follow-up not posted stays due.
  // A pass that differs in its outcome from the one before writes one summary line to the log.
  Status CheckAndSendNotifications(const schedule::StopSignal& stop) const;
  // The pass with no stop signal.
  Status CheckAndSendNotifications() const;
  // Builds the plain reminder card for customer_name (notify/feishu_robot.h) and posts it to the
  // webhook. Fails with "Feishu webhook URL not configured" when there is no webhook, with the
  // client's error text when the post gets no reply, and as notify::JudgeRobotReply says when
  // the robot does not take the card.
  Status SendFeishuNotification(const std::string& customer_name) const;
  // The options' status, or null.
  health::ReminderStatus* reminder_status() const { return options_.status; }

  // The last pass's report; ran is false before the first pass.
  ReminderPassReport LastReminderPass() const;
  // The last failure of each follow-up still due at the last pass, in file order.
  std::vector<ReminderFailure> ReminderFailures() const;
  // GET /api/reminders/failures: 200 with {"failures":[...],"lastPass":...,"now":...}:
  // "failures", the last failure of each follow-up still due at the last pass, in file order:
  // "id", "reason" (the failure line's message), "code" and "advice" (when known), "refused"
  // (true: refused for good, tried again hourly) and "at" (RFC 3339); "lastPass", the last pass
  // that ended since start-up as {"started","ended"} (RFC 3339), null before the first one ends,
  // so that the screen calls a follow-up undelivered only once a pass has had it due; "now", the
  // server's time, by which the screen places those times on its own clock.
  void GetReminderFailures(web::ResponseWriter& w, const web::Request& r) const;
  // The start-up line about reminders: on or off, signed or not, the webhook's host (never its
  // token), or why its address will not serve.
  std::string DescribeReminders() const;

 private:
  storage::FollowUpStorage& follow_ups_;
  storage::CustomerStorage& customers_;
  std::string feishu_webhook_;
  ReminderOptions options_;
  const accounts::Team* const team_;
  const ListViews views_;

  // One post of a card body, paced, with throttled posts waiting and posted again. What the
  // pass counts goes into *report.
  struct PostOutcome;
  PostOutcome PostCard(const std::string& card, const schedule::StopSignal& stop,
                       ReminderPassReport* report) const;
  // The card for a follow-up as the options shape it; customer_ids maps names to the one customer
  // that has each, for the link.
  notify::ReminderCard CardFor(const models::FollowUp& follow_up,
                               const std::map<std::string, std::string>& customer_ids) const;
  // Posts one backlog card for the late follow-ups and marks those it held; the others go on
  // being due. Those it held are removed from *late.
  void SendBacklogCard(std::vector<models::FollowUp>* late, const schedule::StopSignal& stop,
                       ReminderPassReport* report) const;
  // Counts, stores and prints the failure of the card for follow_up.
  void NoteFailure(const models::FollowUp& follow_up, const notify::RobotVerdict& verdict,
                   ReminderPassReport* report) const;
  // Each customer name that one customer alone has, with that customer's ID; a name that several
  // share maps to the empty text. Empty when the customers cannot be read.
  std::map<std::string, std::string> CustomerIdsByName() const;
  // Marks a follow-up whose card the robot took, printing a failed mark.
  void MarkSent(const models::FollowUp& posted, ReminderPassReport* report) const;

  // What the reminder passes keep from one to the next: the pace of posts, the last failure of
  // each due follow-up, the last report.
  struct ReminderMemory {
    explicit ReminderMemory(const notify::PacingLimits& limits) : pacer(limits) {}

    locking::Mutex mutex;
    notify::PostPacer pacer GUARDED_BY(mutex);
    std::vector<ReminderFailure> failures GUARDED_BY(mutex);
    // When each refused follow-up may be tried again.
    std::map<std::string, std::chrono::steady_clock::time_point> retry_after GUARDED_BY(mutex);
    ReminderPassReport last GUARDED_BY(mutex);
  };
  mutable ReminderMemory reminders_;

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
// the log line "Error checking notifications: <message>" on standard error. The pass's end, with
// its cards, goes to the options' status.
void RunReminderPass(const FollowUpHandler& handler, const schedule::StopSignal& stop);

}  // namespace handlers
