#pragma once

// ReleaseElsewhere: ends a value's life on a short thread of its own, for values whose release
// takes a while (the memory of a large list index, the last descriptor of a large file already
// replaced) and whose owner must not wait for it. When no thread can be started, the value is
// released on the calling thread instead. Any thread may call it.

#include <system_error>
#include <thread>
#include <utility>

namespace release {

template <typename T>
void ReleaseElsewhere(T value) {
  try {
    std::thread([released = std::move(value)] {}).detach();
  } catch (const std::system_error&) {
    // The value went with the task that could not start.
  }
}

}  // namespace release
