/*
 * Bodies whose bytes are all at hand before a handler reads: one copies out of a string it owns,
 * the other is at its end from the start. Neither waits or fails.
 */
#include "internal/web/body_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/web/server.h"

namespace web {
namespace {

class StringBody : public RequestBody {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}

  std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
    // At the end of the string this is 0, which tells the reader that the body is over: 10 bytes
    // read by fours give 4, 4, 2, 0.
    std::size_t count = std::min(size, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

// The body of a request that declares none; one serves every such request.
class EmptyBody : public RequestBody {
 public:
  std::optional<std::size_t> Read(char*, std::size_t) override { return 0; }
};

}  // namespace

std::shared_ptr<RequestBody> TheEmptyBody() {
  static const std::shared_ptr<RequestBody> body = std::make_shared<EmptyBody>();
  return body;
}

std::shared_ptr<RequestBody> MemoryBody(std::string bytes) {
  return std::make_shared<StringBody>(std::move(bytes));
}

}  // namespace web
