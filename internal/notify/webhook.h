#pragma once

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
