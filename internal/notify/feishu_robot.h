#pragma once

// The Feishu group robot's side of a follow-up reminder: the card it is sent, the signature a
// robot with a secret checks, and how its reply tells an accepted card from a refused one. The
// card's wording and layout live here and nowhere else; posting it is PostJSON's job
// (webhook.h).
//
// Both functions keep no state and may be called from any thread at once. Their failures are
// IoErrors: the robot, or the signing it needs, failed the post.

#include <string>

#include "internal/clock/time.h"
#include "internal/notify/webhook.h"
#include "internal/status/status.h"

namespace notify {

// Appends to *body the reminder card for customer_name as compact JSON: an interactive card
// with the blue header "客户跟进提醒" and one markdown line that mentions everyone in the group
// and asks them to follow up "<customer_name>". The name is shown as typed: characters that
// would open the markdown's markup (mentions, links, emphasis, character references) are
// written so that they show as themselves, and a name without such markup is kept byte for
// byte.
//
// When secret is not empty the card also carries "timestamp", now() in Unix seconds, and
// "sign", Base64 of HMAC-SHA256 keyed with timestamp + "\n" + secret over an empty message; the
// secret itself never appears in the card. The only failure is a failure to sign, "cannot sign
// the Feishu card", after which *body holds an unfinished card.
Status WriteReminderCard(const std::string& customer_name, const std::string& secret,
                         const clock_time::Clock& now, std::string* body);

// Whether the robot took the card, judged from its reply to the post. Any status other than 200
// fails with "Feishu API returned status code: <status>". A 200 reply whose body is a JSON
// object with a numeric result code other than 0 is a refusal and fails with "Feishu API
// returned error code: <code>: <message>"; the code and message are read from "code" and "msg",
// or from "StatusCode" and "StatusMessage" in the robot's older replies, the message empty when
// missing. Every other 200 reply, one that is not JSON included, means the card was taken.
Status CheckRobotReply(const PostReply& reply);

}  // namespace notify
