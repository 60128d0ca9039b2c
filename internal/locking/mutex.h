#pragma once

// The lock of this tree: std::mutex and std::condition_variable, carrying clang's thread-safety
// attributes (see thread_annotations.h), which libstdc++'s own types lack. Every lock in the tree
// is a locking::Mutex, so that the compiler checks each member marked GUARDED_BY against it.
//
// Thread safety: a Mutex and a CondVar may be used by any thread at once, as their std types may;
// a MutexLock belongs to the thread that made it.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/locking/thread_annotations.h"

namespace locking {

// Mutex is a std::mutex that the analysis knows as a lock. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // True when the lock was free and is now held by the caller.
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// MutexLock holds a Mutex from its construction to its end, as std::unique_lock does; Unlock and
// Lock let go of it and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  // Does not take the lock yet: Lock or TryLock does.
  MutexLock(Mutex& mutex, std::defer_lock_t) EXCLUDES(mutex) : mutex_(mutex), held_(false) {}
  ~MutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mutex_.Unlock();
  }
  bool TryLock() TRY_ACQUIRE(true) { return held_ = mutex_.TryLock(); }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// CondVar is a std::condition_variable waited on with a held Mutex. A wait lets go of the lock,
// sleeps until notified (or spuriously, or at the deadline), and takes the lock again before it
// returns, so callers wait in a loop over their condition:
//   while (!done_) changed_.Wait(mutex_);
// (std::condition_variable's waits that take a predicate would call it where the analysis cannot
// see the lock held.)
class CondVar {
 public:
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();
  }
  // False when the wait ended because deadline passed; the caller's condition may hold even so.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock lock(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = condition_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace locking
