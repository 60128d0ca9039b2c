// The reminder pass of FollowUpHandler: one Feishu card per due follow-up (or one for a backlog),
// the mark for each card the robot took, and what the passes keep for the operator.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/handlers/followup_handler.h"
#include "internal/handlers/replies.h"
#include "internal/logging/logging.h"
#include "internal/notify/feishu_robot.h"
#include "internal/storage/change_journal.h"

namespace handlers {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Failure lines go straight to standard output, undated, and are flushed at once so that they
// are seen while the process runs on. A failed write is not reported.
void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintSendFailure(const std::string& id, const std::string& message) {
  PrintLine("Error sending notification for follow-up " + id + ": " + message + "\n");
}

// Whether a follow-up read again just before its post is still due as the listing found it.
bool StillDue(const std::optional<models::FollowUp>& current, const clock_time::Time& now) {
  // A record deleted since the listing reads back as no value and so is not due.
  return current.has_value() && models::AwaitsReminder(*current, now);
}

// The summary line of a pass: what happened to its cards, the counts that are not zero.
std::string SummaryLine(const FollowUpHandler::ReminderPassReport& report) {
  std::string line = "Reminders: " + std::to_string(report.due) + " due";
  auto add = [&](std::size_t count, std::string_view what) {
    // Zero counts are left out: 3 due, 2 sent and 1 failed gives "Reminders: 3 due, 2 sent, 1
    // failed (will retry next minute)".
    if (count != 0) line += ", " + std::to_string(count) + " " + std::string(what);
  };
  add(report.sent, "sent");
  // "of those" points back to the sent count, so this line and the next must come right after it.
  // Both overlap with sent, and the numbers in the line need not add up to the due count.
  add(report.unconfirmed, "of those had no reply in time (sent whole, so counted as sent)");
  add(report.gathered, "of those went on one backlog card");
  add(report.shortened, "shortened to the robot's size limit");
  add(report.throttled, "throttled (will retry)");
  add(report.failed, "failed (will retry next minute)");
  add(report.refused, "refused for good (will retry hourly)");
  add(report.held, "held after a refusal");
  add(report.changed, "changed during the pass (left to their new state)");
  add(report.left, "left for the next pass");
  if (!report.refusals.empty()) line += "; refused: " + report.refusals;
  return line;
}

}  // namespace

bool FollowUpHandler::ReminderPassReport::SameOutcome(const ReminderPassReport& other) const {
  // The start and end times are left out on purpose: they differ from pass to pass, and comparing
  // them would put a summary line in the log for each pass.
  return listing_failed == other.listing_failed && due == other.due && sent == other.sent &&
         unconfirmed == other.unconfirmed && gathered == other.gathered &&
         throttled == other.throttled && refused == other.refused && failed == other.failed &&
         held == other.held && changed == other.changed && shortened == other.shortened &&
         left == other.left && refusals == other.refusals;
}

// What became of one card's post.
struct FollowUpHandler::PostOutcome {
  enum class Kind {
    kTaken,      // the robot took it, or had it whole and let the time limit pass
    kThrottled,  // still throttled after the waits
    kStopped,    // the pass was stopped before the robot had the card
    kNotTaken,   // refused or failed: verdict says how
  };
  // PostCard returns refusals and failures by filling in the verdict alone and relies on this
  // default for the kind.
  Kind kind = Kind::kNotTaken;
  // Set only together with kTaken, when the card was sent whole but no reply came.
  bool unconfirmed = false;
  // The callers read it only for kNotTaken.
  notify::RobotVerdict verdict;
};

// Each attempt waits for a slot, posts, records the post and judges the reply; only a throttled
// reply leads to another attempt. The slot is asked for and recorded under separate locks, so two
// threads posting at once could be given the same slot.
FollowUpHandler::PostOutcome FollowUpHandler::PostCard(const std::string& card,
                                                       const schedule::StopSignal& stop,
                                                       ReminderPassReport* report) const {
  using Kind = PostOutcome::Kind;
  notify::PostLimits limits = options_.post_limits;
  // Lets a post already in flight be given up when the pass is stopped. The reference to stop is
  // good for as long as this call runs, which is as long as limits exists.
  limits.give_up = [&stop] { return stop.stopped(); };
  // Counts the first post too: with the default wait of 10 seconds, a card that stays throttled is
  // posted three times with two waits, so it takes at least 20 seconds.
  constexpr int kPostsWhenThrottled = 3;
  PostOutcome outcome;
  for (int attempt = 0; attempt < kPostsWhenThrottled; ++attempt) {
    // The first attempt skips this wait. SleepUntil gives false when the stop comes, and the card
    // is then reported as stopped, not as failed.
    if (attempt > 0 && !stop.SleepUntil(SteadyClock::now() + options_.throttle_wait)) {
      return {Kind::kStopped, false, {}};
    }
    SteadyClock::time_point slot;
    {
      // Held only to ask for the slot, not through the sleep or the post, so requests that read
      // the failures or the last report are not kept waiting.
      locking::MutexLock lock(reminders_.mutex);
      slot = reminders_.pacer.NextSlot();
    }
    if (!stop.SleepUntil(slot)) return {Kind::kStopped, false, {}};
    notify::PostReply reply;
    Status posted = options_.post(feishu_webhook_, card, limits, &reply);
    {
      // Counted from the post's end, by which the robot had it, so that the time a post takes
      // to arrive never crowds the robot's window. Only the loop's thread posts.
      locking::MutexLock lock(reminders_.mutex);
      // Recorded before the result is looked at, so a failed post uses up pace as well.
      reminders_.pacer.Record(SteadyClock::now());
    }
    if (!posted.ok()) {
      // Has to come before the stop test: a card sent whole counts as taken even when the stop
      // arrived meanwhile. The other way round, the follow-up would stay due and its card would be
      // posted twice.
      if (reply.sent_unanswered) return {Kind::kTaken, true, {}};
      if (stop.stopped()) return {Kind::kStopped, false, {}};
      outcome.verdict = {notify::Delivery::kFailed, posted, "", ""};
      return outcome;
    }
    outcome.verdict = notify::JudgeRobotReply(reply);
    switch (outcome.verdict.delivery) {
      case notify::Delivery::kTaken:
        return {Kind::kTaken, false, {}};
      case notify::Delivery::kThrottled:
        // Goes on with the next attempt of the for loop; after the third it falls out to the count
        // below.
        continue;
      case notify::Delivery::kRefused:
      case notify::Delivery::kFailed:
        return outcome;
    }
  }
  // Adds one for the card, whatever number of follow-ups it carries; SendBacklogCard adds the
  // rest.
  ++report->throttled;
  outcome.kind = Kind::kThrottled;
  return outcome;
}

namespace {

// A time as the cards show it: "2024-05-01 09:30", in the offset it was given with.
std::string ShownTime(const clock_time::Time& time) {
  // The first 16 characters of an RFC 3339 time end with the minutes, so seconds and offset are
  // cut off and only the T between date and time is left to replace.
  std::string text = time.Format().substr(0, 16);
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text;
}

// Text as a part of an address's query, as encodeURIComponent writes it.
std::string QueryPart(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    // char may be signed, and a negative value would give an index outside kHex. As an unsigned
    // byte, 0xC3 splits into 12 and 3 and becomes "%C3"; a character of several UTF-8 bytes
    // becomes several such groups.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

}  // namespace

notify::ReminderCard FollowUpHandler::CardFor(
    const models::FollowUp& follow_up,
    const std::map<std::string, std::string>& customer_ids) const {
  notify::ReminderCard card{follow_up.CustomerName, "", {}, ""};
  // Calling an empty std::function throws, so it is tested first; the mention then stays empty,
  // which means everyone.
  if (options_.mention_id_for) card.mention_id = options_.mention_id_for(follow_up);
  if (options_.card_details) {
    card.details.push_back("时间：" + ShownTime(follow_up.FollowUpTime));
    if (!follow_up.DealStatus.empty()) card.details.push_back("成交状态：" + follow_up.DealStatus);
    if (!follow_up.Owner.empty()) card.details.push_back("负责人：" + follow_up.Owner);
  }
  if (!options_.customer_page_base.empty()) {
    std::string base = options_.customer_page_base;
    while (base.ends_with('/')) base.pop_back();
    // A name that one customer alone has links to that customer's page. A shared name, mapped to
    // the empty text, and a name not in the map both link to the list searched by name, which also
    // covers customers that could not be read.
    auto found = customer_ids.find(follow_up.CustomerName);
    card.link = found != customer_ids.end() && !found->second.empty()
                    ? base + "/#customer?id=" + QueryPart(found->second)
                    : base + "/#customers?q=" + QueryPart(follow_up.CustomerName);
  }
  return card;
}

// Called once for each follow-up, also for those that shared a backlog card, so refused and failed
// count follow-ups there, not cards.
void FollowUpHandler::NoteFailure(const models::FollowUp& follow_up,
                                  const notify::RobotVerdict& verdict,
                                  ReminderPassReport* report) const {
  const bool refused = verdict.delivery == notify::Delivery::kRefused;
  ++(refused ? report->refused : report->failed);
  if (refused) {
    const std::string refusal =
        verdict.code + (verdict.advice.empty() ? "" : " (" + verdict.advice + ")");
    if (report->refusals.find(refusal) == std::string::npos) {
      report->refusals += (report->refusals.empty() ? "" : "; ") + refusal;
    }
  }
  PrintSendFailure(follow_up.ID, verdict.failure.message());
  // Taken only after the line is printed, so slow output does not hold up readers of the failures.
  locking::MutexLock lock(reminders_.mutex);
  if (refused) {
    // A steady clock deadline, so setting the system clock neither shortens nor lengthens the
    // hold. The time in the failure below comes from the options' clock, because people read it.
    reminders_.retry_after[follow_up.ID] = SteadyClock::now() + options_.refusal_retry;
  }
  ReminderFailure failure{follow_up.ID, verdict.failure.message(),
                          verdict.code, verdict.advice,
                          refused,      options_.now()};
  // Keeps one entry for each follow-up: a later failure replaces the earlier one in its place.
  auto same = [&](const ReminderFailure& f) { return f.follow_up_id == follow_up.ID; };
  auto found = std::find_if(reminders_.failures.begin(), reminders_.failures.end(), same);
  if (found != reminders_.failures.end()) {
    *found = std::move(failure);
  } else {
    reminders_.failures.push_back(std::move(failure));
  }
}

void FollowUpHandler::MarkSent(const models::FollowUp& posted, ReminderPassReport* report) const {
  // Counts the card the robot took, whatever becomes of the mark below.
  ++report->sent;
  {
    locking::MutexLock lock(reminders_.mutex);
    // The card has arrived, so its earlier failure and its hold are over even if the mark then
    // fails.
    std::erase_if(reminders_.failures,
                  [&](const ReminderFailure& f) { return f.follow_up_id == posted.ID; });
    reminders_.retry_after.erase(posted.ID);
  }
  bool marked = false;
  // A named object, so that it lasts to the end of the method and covers the store call; a
  // temporary would be gone before it.
  const storage::ScopedChangeContext as_reminder(
      {.user = "reminder", .action = "remind", .group = ""});
  if (Status s = follow_ups_.MarkNotificationSentIf(posted, &marked); !s.ok()) {
    PrintLine("Error marking notification as sent for follow-up " + posted.ID + ": " + s.message() +
              "\n");
  } else if (!marked) {
    // The record changed while the card was on its way. The follow-up then counts both as sent and
    // as changed.
    ++report->changed;
  }
}

void FollowUpHandler::SendBacklogCard(std::vector<models::FollowUp>* late,
                                      const schedule::StopSignal& stop,
                                      ReminderPassReport* report) const {
  // Built in the order of *late, because the count that WriteBacklogCard returns is used below to
  // cut *late at the same place.
  std::vector<notify::BacklogEntry> entries;
  entries.reserve(late->size());
  for (const models::FollowUp& follow_up : *late) {
    entries.push_back({follow_up.CustomerName, ShownTime(follow_up.FollowUpTime)});
  }
  std::string card;
  std::size_t included = 0;
  if (Status written = notify::WriteBacklogCard(entries, options_.webhook_secret, options_.now,
                                                &card, &included);
      !written.ok()) {
    // Nothing was posted, yet each follow-up gets its own failure. As kFailed, not kRefused, it
    // sets no hold, so the next pass tries again.
    for (const models::FollowUp& follow_up : *late) {
      NoteFailure(follow_up, {notify::Delivery::kFailed, written, "", ""}, report);
    }
    late->clear();
    return;
  }
  if (included < late->size()) ++report->shortened;
  // Splits the list where the card was full. With 5 late follow-ups and 3 included, the first 3
  // are copied to on_card, the other 2 count as left and stay due, and shortened goes up by one.
  std::vector<models::FollowUp> on_card(late->begin(),
                                        late->begin() + static_cast<std::ptrdiff_t>(included));
  late->erase(late->begin(), late->begin() + static_cast<std::ptrdiff_t>(included));
  report->left += late->size();
  late->clear();

  PostOutcome outcome = PostCard(card, stop, report);
  switch (outcome.kind) {
    case PostOutcome::Kind::kTaken:
      report->gathered += on_card.size();
      report->unconfirmed += outcome.unconfirmed ? on_card.size() : 0;
      for (const models::FollowUp& follow_up : on_card) MarkSent(follow_up, report);
      return;
    case PostOutcome::Kind::kThrottled:
      // PostCard has already counted one. For 4 follow-ups on the card this adds 3, so that all 4
      // show as throttled.
      report->throttled += on_card.size() - 1;
      return;
    case PostOutcome::Kind::kStopped:
      report->left += on_card.size();
      return;
    case PostOutcome::Kind::kNotTaken:
      // The one verdict is noted for each follow-up, so after a refusal each has its own hold and
      // none goes out alone in the next pass.
      for (const models::FollowUp& follow_up : on_card) {
        NoteFailure(follow_up, outcome.verdict, report);
      }
      return;
  }
}

Status FollowUpHandler::CheckAndSendNotifications() const {
  const schedule::StopSignal never_stopped;
  return CheckAndSendNotifications(never_stopped);
}

// Works in a fixed order: list what is due, forget failures that are over, set aside held
// follow-ups, send the backlog card, then the single cards, and last store the report. The
// memory's mutex is taken for short steps only and never while a card is being posted.
Status FollowUpHandler::CheckAndSendNotifications(const schedule::StopSignal& stop) const {
  ReminderPassReport report;
  report.ran = true;
  report.started = options_.now();
  try {
    std::vector<models::FollowUp> due;
    if (Status listed = follow_ups_.GetPendingNotifications(&due); !listed.ok()) {
      report.listing_failed = true;
      report.ended = options_.now();
      locking::MutexLock lock(reminders_.mutex);
      // Stored on this way out too, so the last report shows the failed listing. The next pass
      // that lists well and finds something due then differs from it and is logged.
      reminders_.last = report;
      return listed;
    }
    report.due = due.size();
    {
      // Failures of follow-ups no longer due are over.
      locking::MutexLock lock(reminders_.mutex);
      std::erase_if(reminders_.failures, [&](const ReminderFailure& f) {
        return std::none_of(due.begin(), due.end(),
                            [&](const models::FollowUp& d) { return d.ID == f.follow_up_id; });
      });
      // A follow-up that was moved to a later time loses its hold here, so it is tried without
      // delay when it comes due again.
      std::erase_if(reminders_.retry_after, [&](const auto& entry) {
        return std::none_of(due.begin(), due.end(),
                            [&](const models::FollowUp& d) { return d.ID == entry.first; });
      });
    }

    // Each follow-up as it is now, when it is still due, else left out.
    std::vector<models::FollowUp> current;
    current.reserve(due.size());
    // When it returns false it has already counted the follow-up, as failed or as changed, so the
    // callers just pass over it.
    auto reread = [&](const models::FollowUp& listed, models::FollowUp* now_state) {
      if (feishu_webhook_.empty()) {
        *now_state = listed;
        return true;
      }
      std::optional<models::FollowUp> found;
      if (Status s = follow_ups_.GetFollowUpByID(listed.ID, &found); !s.ok()) {
        NoteFailure(listed, {notify::Delivery::kFailed, s, "", ""}, &report);
        return false;
      }
      // Asks the clock anew instead of using the pass's start, since waits and earlier posts may
      // have taken a while.
      if (!StillDue(found, options_.now())) {
        ++report.changed;
        return false;
      }
      *now_state = std::move(*found);
      return true;
    };

    // The refused ones wait for their hour; with a backlog setting, the long overdue go
    // together.
    std::vector<models::FollowUp> late;
    std::vector<models::FollowUp> one_by_one;
    const clock_time::Time started = report.started;
    const std::int64_t backlog_seconds = options_.backlog_after.count();
    for (models::FollowUp& follow_up : due) {
      {
        locking::MutexLock lock(reminders_.mutex);
        auto retry = reminders_.retry_after.find(follow_up.ID);
        // A hold that has run out is not removed here: the follow-up is tried, then a card taken
        // erases the entry and another refusal sets a new time.
        if (retry != reminders_.retry_after.end() && SteadyClock::now() < retry->second) {
          ++report.held;
          continue;
        }
      }
      // Strictly earlier than the limit: with an hour set and a pass begun at 10:00:00, 08:59:59
      // is late and 09:00:00 is not. Without a webhook none is late, so each gets its own failure
      // line below.
      const bool is_late =
          backlog_seconds > 0 && !feishu_webhook_.empty() &&
          follow_up.FollowUpTime.unix_seconds() < started.unix_seconds() - backlog_seconds;
      (is_late ? late : one_by_one).push_back(std::move(follow_up));
    }
    // One follow-up alone needs no backlog card. It goes to the front of the single cards, being
    // overdue the longest.
    if (late.size() == 1) {
      one_by_one.insert(one_by_one.begin(), std::move(late.front()));
      late.clear();
    }
    if (!late.empty()) {
      std::vector<models::FollowUp> still_late;
      for (const models::FollowUp& follow_up : late) {
        models::FollowUp now_state;
        if (reread(follow_up, &now_state)) still_late.push_back(std::move(now_state));
      }
      // Reading again may have dropped some, so the test for a single one is repeated. The last
      // branch counts those that a stop left unposted, and adds zero when none remained.
      if (still_late.size() == 1) {
        one_by_one.insert(one_by_one.begin(), std::move(still_late.front()));
      } else if (!still_late.empty() && !stop.stopped()) {
        SendBacklogCard(&still_late, stop, &report);
      } else {
        report.left += still_late.size();
      }
    }

    // Read once, by the first card that links to its customer.
    bool customers_listed = false;
    std::map<std::string, std::string> customer_ids;
    for (std::size_t i = 0; i < one_by_one.size(); ++i) {
      const models::FollowUp& listed = one_by_one[i];
      // A throttled backlog card ends the pass here as well, before the first single card. The
      // current follow-up is among those left: with 5 in the list and the second throttled, the
      // loop arrives with i at 2 and counts 3.
      if (stop.stopped() || report.throttled > 0) {
        report.left += one_by_one.size() - i;
        break;
      }
      if (feishu_webhook_.empty()) {
        NoteFailure(listed,
                    {notify::Delivery::kFailed,
                     Status::Invalid("Feishu webhook URL not configured"), "", ""},
                    &report);
        continue;
      }
      models::FollowUp follow_up;
      if (!reread(listed, &follow_up)) continue;
      std::string card;
      bool shortened = false;
      if (!customers_listed && !options_.customer_page_base.empty()) {
        // Set before the read, so that customers that cannot be read are not asked for again with
        // each card; those cards link to the search by name.
        customers_listed = true;
        customer_ids = CustomerIdsByName();
      }
      notify::ReminderCard content = CardFor(follow_up, customer_ids);
      if (Status written = notify::WriteReminderCard(content, options_.webhook_secret, options_.now,
                                                     &card, &shortened);
          !written.ok()) {
        NoteFailure(follow_up, {notify::Delivery::kFailed, written, "", ""}, &report);
        continue;
      }
      if (shortened) ++report.shortened;
      PostOutcome outcome = PostCard(card, stop, &report);
      switch (outcome.kind) {
        case PostOutcome::Kind::kTaken:
          report.unconfirmed += outcome.unconfirmed ? 1 : 0;
          // Passes the record as read again, not as listed: the mark is set only if the store
          // still holds what was posted, and the listed state may be older.
          MarkSent(follow_up, &report);
          break;
        // PostCard has counted it, and the test at the top of the loop ends the pass.
        case PostOutcome::Kind::kThrottled:
          break;
        case PostOutcome::Kind::kStopped:
          ++report.left;
          break;
        case PostOutcome::Kind::kNotTaken:
          NoteFailure(follow_up, outcome.verdict, &report);
          break;
      }
    }
  } catch (const std::exception& e) {
    // Leaves without storing a report, so the last report is still that of an earlier pass.
    return Status::IoError(e.what());
  }

  report.ended = options_.now();
  bool changed = false;
  {
    locking::MutexLock lock(reminders_.mutex);
    // Compared before the old report is overwritten. A pass with nothing due writes no line but is
    // still stored, so after 3 due, 0 due and 3 due again, the third pass is logged even if it
    // ends like the first.
    changed = !report.SameOutcome(reminders_.last) && report.due > 0;
    reminders_.last = report;
  }
  if (changed) {
    try {
      logging::Println(SummaryLine(report));
    } catch (const std::exception&) {
      // Out of memory for the line itself: the next pass that differs writes one.
    }
  }
  return Status::OK();
}

// A single post outside the pass: it asks for no slot, is not recorded in the pace, marks no
// follow-up and does not try again when throttled.
Status FollowUpHandler::SendFeishuNotification(const std::string& customer_name) const {
  if (feishu_webhook_.empty()) return Status::Invalid("Feishu webhook URL not configured");
  try {
    std::string card;
    if (Status written = notify::WriteReminderCard({customer_name, "", {}, ""},
                                                   options_.webhook_secret, options_.now, &card);
        !written.ok()) {
      return written;
    }
    notify::PostReply reply;
    if (Status posted = options_.post(feishu_webhook_, card, options_.post_limits, &reply);
        !posted.ok()) {
      return posted;
    }
    return notify::JudgeRobotReply(reply).failure;
  } catch (const std::exception& e) {
    return Status::IoError(e.what());
  }
}

FollowUpHandler::ReminderPassReport FollowUpHandler::LastReminderPass() const {
  locking::MutexLock lock(reminders_.mutex);
  // Returns a copy made under the lock, so the caller can read it while another pass runs.
  return reminders_.last;
}

std::vector<FollowUpHandler::ReminderFailure> FollowUpHandler::ReminderFailures() const {
  locking::MutexLock lock(reminders_.mutex);
  return reminders_.failures;
}

std::map<std::string, std::string> FollowUpHandler::CustomerIdsByName() const {
  std::map<std::string, std::string> ids;
  std::vector<models::Customer> customers;
  // A failed read gives an empty map instead of an error, so reminders still go out, only with the
  // search link.
  if (!customers_.GetAllCustomers(&customers).ok()) return ids;
  for (const models::Customer& customer : customers) {
    // A name that two customers share links to the list of both instead.
    auto [at, inserted] = ids.emplace(customer.CustomerName, customer.ID);
    // If customers 7 and 9 are both named X, the first stores "7" and the second finds the entry
    // and empties it. Erasing it instead would let a third X put its own ID there.
    if (!inserted) at->second.clear();
  }
  return ids;
}

void FollowUpHandler::GetReminderFailures(web::ResponseWriter& w, const web::Request&) const {
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("failures");
  writer.BeginArray();
  // Loops over a copy, so the mutex is not held while the reply is written.
  for (const ReminderFailure& failure : ReminderFailures()) {
    writer.BeginObject();
    writer.Key("id");
    writer.String(failure.follow_up_id);
    writer.Key("reason");
    writer.String(failure.reason);
    writer.Key("code");
    writer.String(failure.code);
    writer.Key("advice");
    writer.String(failure.advice);
    writer.Key("refused");
    writer.Bool(failure.refused);
    writer.Key("at");
    writer.String(failure.at.Format());
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("lastPass");
  // A report is stored only after its end time is set, so once ran is true both times can be
  // shown.
  if (const ReminderPassReport last = LastReminderPass(); last.ran) {
    writer.BeginObject();
    writer.Key("started");
    writer.String(last.started.Format());
    writer.Key("ended");
    writer.String(last.ended.Format());
    writer.EndObject();
  } else {
    writer.Null();
  }
  writer.Key("now");
  // The same clock that stamped the failures and the pass, so the times in one reply can be
  // compared with each other.
  writer.String(options_.now().Format());
  writer.EndObject();
  WriteJSON(w, 200, text);
}

std::string FollowUpHandler::DescribeReminders() const {
  if (feishu_webhook_.empty()) return "Reminders off: FEISHU_WEBHOOK_URL is not set";
  std::string shown;
  if (Status s = notify::DescribeWebhookAddress(feishu_webhook_, &shown); !s.ok()) {
    return "Reminders on, but FEISHU_WEBHOOK_URL does not serve (" + s.message() +
           "): every card will fail";
  }
  // Tells only whether a secret is set, never the secret itself.
  return "Reminders on: cards go to " + shown +
         (options_.webhook_secret.empty() ? ", unsigned" : ", signed");
}

void RunReminderPass(const FollowUpHandler& handler, const schedule::StopSignal& stop) {
  Status checked = handler.CheckAndSendNotifications(stop);
  // Comes before the log line, so the status hears of a failed pass whatever happens to the line.
  // After a failure the counts are all zero, since the last report could repeat the cards of an
  // earlier pass.
  if (health::ReminderStatus* status = handler.reminder_status(); status != nullptr) {
    // A pass that failed before its end made no report of its own.
    const FollowUpHandler::ReminderPassReport report =
        checked.ok() ? handler.LastReminderPass() : FollowUpHandler::ReminderPassReport{};
    status->PassEnded(checked.ok(), {.sent = report.sent,
                                     .refused = report.refused,
                                     .failed = report.failed,
                                     .throttled = report.throttled});
  }
  if (checked.ok()) return;
  try {
    logging::Println("Error checking notifications: " + checked.message());
  } catch (const std::exception&) {
    // Out of memory for the line itself: the next pass tries again.
  }
}

}  // namespace handlers
