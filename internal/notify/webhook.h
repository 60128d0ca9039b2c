#pragma once

// Posting JSON to a web hook, such as the group robot's address, over HTTP or HTTPS. A post waits
// for the peer (within its time limits), so it runs on a thread that may wait; posts from several
// threads at once are safe, each on a connection of its own. A post keeps nothing of its
// arguments once it returns.
//
// Failures: an address that does not read is Invalid; a post that gets no reply (no connection,
// a time limit passed, a broken transfer, the caller gave up) is an IoError carrying the client's
// own error text. A reply of any status is no failure here: the caller judges it (see
// feishu_robot.h). Redirects are never followed: the address carries the robot's token, which a
// redirect could hand to another host or to plain http, and a redirected POST may come back as
// a GET that no robot saw. A 3xx reply is handed back like any other.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace notify {

// The outcome of one POST. status and body are set when a reply came; sent_unanswered tells a
// failed post whose whole request reached the peer, which then let the time limit pass (or the
// caller gave up) without a reply: the peer may well have acted on it.
struct PostReply {
  int status = 0;
  std::string body;  // at most the first max_body_bytes of the reply body
  bool sent_unanswered = false;
};

// The bounds of one post. The defaults serve the robot; tests shorten them.
struct PostLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
  std::size_t max_body_bytes = 64 * 1024;
  // Asked about once a second while the post runs; true ends it as a failure ("stopped"). Empty:
  // the post runs to its limits.
  std::function<bool()> give_up;
};

// Posts body with "Content-Type: application/json" to url, used unchanged (http or https, the
// system's CA store), within limits. Reading stops once max_body_bytes of the reply body are in;
// the reply still counts, with the body cut there.
Status PostJSON(const std::string& url, std::string_view body, const PostLimits& limits,
                PostReply* reply);

using PostFunction =
    std::function<Status(const std::string&, std::string_view, const PostLimits&, PostReply*)>;

// The webhook address as an operator may see it: scheme, host and port, never the path or query
// that carry the robot's token. Invalid, with the reason, when url is not an http or https
// address with a host.
Status DescribeWebhookAddress(const std::string& url, std::string* shown);

}  // namespace notify
