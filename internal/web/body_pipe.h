#pragma once

// Request bodies as the server hands them to handlers. Private to the web room.

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/locking/mutex.h"
#include "internal/web/http.h"

namespace web {

// BodyPipe hands a body from the connection to the handler's thread as the handler reads it.
// The handler's Read asks the connection for more through ask_more and waits; the connection
// delivers what one read from the client brought, or the end, or a failure. Only the bytes of
// one read wait here at a time.
class BodyPipe : public RequestBody {
 public:
  explicit BodyPipe(std::function<void()> ask_more) : ask_more_(std::move(ask_more)) {}

  std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
    locking::MutexLock lock(mutex_);
    while (true) {
      if (offset_ < data_.size()) {
        std::size_t count = std::min(size, data_.size() - offset_);
        std::memcpy(buffer, data_.data() + offset_, count);
        offset_ += count;
        return count;
      }
      if (failed_) return std::nullopt;
      if (ended_) return 0;
      if (!asked_) {
        asked_ = true;
        std::function<void()> ask = ask_more_;
        lock.Unlock();
        ask();
        lock.Lock();
        continue;
      }
      delivered_.Wait(mutex_);
    }
  }

  // The connection's side, from its loop.
  void Deliver(std::string&& bytes, bool end) {
    locking::MutexLock lock(mutex_);
    data_ = std::move(bytes);
    offset_ = 0;
    ended_ = end;
    asked_ = false;
    delivered_.NotifyAll();
  }
  // Every later read fails: the body cannot be had (the client went away, stalled or sent
  // malformed framing), or the handler is done with it.
  void Fail() {
    locking::MutexLock lock(mutex_);
    failed_ = true;
    ask_more_ = [] {};
    delivered_.NotifyAll();
  }

 private:
  locking::Mutex mutex_;
  locking::CondVar delivered_;
  std::function<void()> ask_more_ GUARDED_BY(mutex_);
  std::string data_ GUARDED_BY(mutex_);
  std::size_t offset_ GUARDED_BY(mutex_) = 0;
  bool asked_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
};

// The body of every request that declares none: it reads as 0 bytes.
std::shared_ptr<RequestBody> TheEmptyBody();

}  // namespace web
