// The reminder pass of FollowUpHandler: one Feishu card per due follow-up, and the mark for each
// card the robot accepted.

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/handlers/followup_handler.h"
#include "internal/logging/logging.h"
#include "internal/notify/feishu_robot.h"
#include "internal/storage/change_journal.h"

namespace handlers {
namespace {

// Failure lines go straight to standard output, undated, and are flushed at once so that they
// are seen while the process runs on. A failed write is not reported.
void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Keeps the posts of one pass at least the robot's minimum spacing apart, counted from the end
// of one post to the start of the next.
class PostSpacing {
 public:
  explicit PostSpacing(int milliseconds) : spacing_(milliseconds) {}

  Status Post(const std::function<Status()>& post) {
    std::this_thread::sleep_until(next_post_);
    Status result = post();
    next_post_ = std::chrono::steady_clock::now() + spacing_;
    return result;
  }

 private:
  std::chrono::milliseconds spacing_;
  std::chrono::steady_clock::time_point next_post_;  // the clock's epoch: the first post is free
};

}  // namespace

Status FollowUpHandler::CheckAndSendNotifications() const {
  try {
    std::vector<models::FollowUp> due;
    if (Status listed = follow_ups_.GetPendingNotifications(&due); !listed.ok()) return listed;
    // Without an address nothing is posted, so there is nothing to space out.
    PostSpacing spacing(feishu_webhook_.empty() ? 0 : options_.min_post_spacing_milliseconds);
    for (const models::FollowUp& follow_up : due) {
      Status sent = spacing.Post([&] { return SendFeishuNotification(follow_up.CustomerName); });
      if (options_.status != nullptr) {
        sent.ok() ? options_.status->CardSent() : options_.status->CardRefused();
      }
      if (!sent.ok()) {
        PrintLine("Error sending notification for follow-up " + follow_up.ID + ": " +
                  sent.message() + "\n");
        continue;
      }
      const storage::ScopedChangeContext as_reminder(
          {.user = "reminder", .action = "remind", .group = ""});
      if (Status marked = follow_ups_.MarkNotificationSent(follow_up.ID); !marked.ok()) {
        PrintLine("Error marking notification as sent for follow-up " + follow_up.ID + ": " +
                  marked.message() + "\n");
      }
    }
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::IoError(e.what());
  }
}

Status FollowUpHandler::SendFeishuNotification(const std::string& customer_name) const {
  if (feishu_webhook_.empty()) return Status::Invalid("Feishu webhook URL not configured");
  try {
    std::string card;
    if (Status written =
            notify::WriteReminderCard(customer_name, options_.webhook_secret, options_.now, &card);
        !written.ok()) {
      return written;
    }
    notify::PostReply reply;
    if (Status posted = options_.post(feishu_webhook_, card, &reply); !posted.ok()) return posted;
    return notify::CheckRobotReply(reply);
  } catch (const std::exception& e) {
    return Status::IoError(e.what());
  }
}

void RunReminderPass(const FollowUpHandler& handler) {
  Status checked = handler.CheckAndSendNotifications();
  if (handler.reminder_status() != nullptr) handler.reminder_status()->PassEnded(checked.ok());
  if (checked.ok()) return;
  try {
    logging::Println("Error checking notifications: " + checked.message());
  } catch (const std::exception&) {
    // Out of memory for the line itself: the next pass tries again.
  }
}

}  // namespace handlers
