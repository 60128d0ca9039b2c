#pragma once

// The Feishu group robot's side of a follow-up reminder: the cards it is sent, the signature a
// robot with a secret checks, how its reply tells an accepted card from a refused one, and the
// pace it accepts posts at. The cards' wording and layout live here and nowhere else; posting
// them is PostJSON's job (webhook.h).
//
// The robot's rules relied on (Feishu's custom-bot guide, open.feishu.cn/document/client-docs/
// bot-v3/add-custom-bot): at most 100 posts a minute and 5 a second per robot, a request body of
// at most 20 KB, a reply {"code":0,...} (older robots: {"StatusCode":0,...}) for a card taken, and
// result codes for refusals: 11232 throttled, 9499 bad request, 19021 signature, 19022 address not
// allowed, 19024 keyword. Feishu's gateway may also throttle with HTTP 429 (its rate-limit guide,
// server-docs/api-call-guide/frequency-control), a code that can come on a 400 reply as well.
//
// The functions keep no state and may be called from any thread at once; PostPacer is a plain
// value. Failures are IoErrors: the robot, or the signing it needs, failed the post.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "internal/clock/time.h"
#include "internal/notify/webhook.h"
#include "internal/status/status.h"

namespace notify {

// The largest card posted, in bytes of its JSON text: the robot refuses bodies over 20 KB.
inline constexpr std::size_t kMaxCardBytes = 20'000;

// What one reminder card says. With no mention id, no details and no link it is the plain card.
struct ReminderCard {
  std::string customer_name;
  // The Feishu user id of the person to mention; empty mentions everyone in the group.
  std::string mention_id;
  // Lines under the mention line (the time, the deal state, the owner), each shown as typed.
  std::vector<std::string> details;
  // The address of the customer's page, shown as a link on a line of its own; empty: none.
  std::string link;
};

// Appends to *body the reminder card as compact JSON: an interactive card with the blue header
// "客户跟进提醒" and one markdown text that mentions the person (or everyone) and asks them to
// follow up "<customer_name>", then the details and the link. Names and details are shown as
// typed: characters that would open the markdown's markup (mentions, links, emphasis, character
// references) are written so that they show as themselves, and text without such markup is kept
// byte for byte. A card that would pass kMaxCardBytes is shortened: each detail to 200
// characters, then the name, cut with "…" at a character's boundary; *shortened (when given)
// tells whether that happened.
//
// When secret is not empty the card also carries "timestamp", now() in Unix seconds, and
// "sign", Base64 of HMAC-SHA256 keyed with timestamp + "\n" + secret over an empty message; the
// secret itself never appears in the card. The only failure is a failure to sign, "cannot sign
// the Feishu card", after which *body holds an unfinished card.
Status WriteReminderCard(const ReminderCard& card, const std::string& secret,
                         const clock_time::Clock& now, std::string* body,
                         bool* shortened = nullptr);

// One line of the backlog card: a follow-up whose reminder is long overdue.
struct BacklogEntry {
  std::string customer_name;
  std::string due;  // its follow-up time as people read it
};

// Appends to *body one card for many overdue follow-ups: the same header, a line that mentions
// everyone and counts them, and one line per entry ("<customer_name>" and its time), as many as
// fit in kMaxCardBytes, in the order given, with a last line counting those left out. *included
// is how many entries the card holds (at least one when entries is not empty; an entry's name
// is cut with "…" when it alone would not fit). Signed and failing as WriteReminderCard.
Status WriteBacklogCard(const std::vector<BacklogEntry>& entries, const std::string& secret,
                        const clock_time::Clock& now, std::string* body, std::size_t* included);

// What the robot's reply means for the card.
enum class Delivery {
  kTaken,      // the success reply
  kThrottled,  // not taken for now (11232, 429): post it again after a wait
  kRefused,    // refused for a reason that posting the same card again will meet again
  kFailed,     // anything else: no success reply, so not known to be taken (a 5xx, a proxy's page)
};

struct RobotVerdict {
  Delivery delivery = Delivery::kFailed;
  // OK when taken; else the failure as a follow-up's line shows it: "Feishu API returned status
  // code: <status>" for a status other than 200, "Feishu API returned error code: <code>:
  // <message>" for a 200 with a result code other than 0 (code and message from "code" and "msg",
  // or "StatusCode" and "StatusMessage"), "Feishu API returned no success reply" for a 200
  // without a result code.
  Status failure;
  // The robot's result code, else the HTTP status when it is not 200, as text; empty when none.
  std::string code;
  // What a refusal or throttling means and what to do about it, for the operator; empty when the
  // code is not known.
  std::string advice;
};

RobotVerdict JudgeRobotReply(const PostReply& reply);

// The robot's limits on the pace of posts, with a margin for the time a post takes to arrive.
struct PacingLimits {
  std::size_t per_short = 5;
  std::chrono::milliseconds short_window{1'100};
  std::size_t per_long = 100;
  std::chrono::milliseconds long_window{61'000};
};

// When the next post to the robot may start so that no window of the limits holds more posts
// than it allows, counting every post recorded, across passes. Posts are best recorded by their
// end: the robot had each one by then, so however long posts take to arrive, the robot sees
// them no closer together. A plain value, not safe for concurrent use.
class PostPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PostPacer(PacingLimits limits) : limits_(limits) {}

  Clock::time_point NextSlot() const;
  void Record(Clock::time_point post_end);

 private:
  PacingLimits limits_;
  std::deque<Clock::time_point> posts_;  // the latest per_long posts' times, oldest first
};

}  // namespace notify
