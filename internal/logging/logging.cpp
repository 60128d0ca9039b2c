/*
 * Builds the whole stamped line before taking the lock, so that the process-wide mutex is held
 * only while bytes go out.
 */
#include "internal/logging/logging.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "internal/locking/mutex.h"

namespace logging {

void Println(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, stamp_size);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');

  // One line at a time, whole.
  static locking::Mutex write_mutex;
  locking::MutexLock lock(write_mutex);
  std::string_view rest = line;
  // write may accept only part of the line, so the loop carries on with the rest while the lock is
  // still held.
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace logging
