#pragma once

// Posting JSON to a web hook, such as the group robot's address, over HTTP or HTTPS. A post waits
// for the peer (within its time limits), so it runs on a thread that may wait; posts from several
// threads at once are safe, each on a connection of its own. A post keeps nothing of its
// arguments once it returns.
//
// Failures: an address that does not read is Invalid; a post that gets no reply (no connection,
// a time limit passed, a broken transfer) is an IoError carrying the client's own error text. A
// reply of any status is no failure here: the caller judges it (see feishu_robot.h).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace notify {

// The outcome of one POST that got an HTTP reply.
struct PostReply {
  int status = 0;
  std::string body;  // at most the first 64 KiB of the reply body
};

// Posts body with "Content-Type: application/json" to url, used unchanged (http or https, the
// system's CA store), with a 10-second connect limit and a 30-second total limit. A request that
// gets no reply fails with the client's own error text.
Status PostJSON(const std::string& url, std::string_view body, PostReply* reply);

using PostFunction = std::function<Status(const std::string&, std::string_view, PostReply*)>;

// The bounds of one post. PostJSON uses the defaults; tests shorten them.
struct PostLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
  std::size_t max_body_bytes = 64 * 1024;
};

// PostJSON with other bounds. Reading stops once max_body_bytes of the reply body are in; the reply
// still counts, with the body cut there.
Status PostJSONWithLimits(const std::string& url, std::string_view body, PostReply* reply,
                          const PostLimits& limits);

}  // namespace notify
