#pragma once

// The health reply, GET /healthz: whether the program can do its work, for a monitor that polls
// it. It carries nothing secret (no setting, no record, no message of a failure), so it needs no
// login.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/health/reminder_status.h"
#include "internal/status/status.h"
#include "internal/web/http.h"

namespace health {

// What the reply is made from. The functions and the reminder status must outlive the handler.
struct HealthSources {
  std::string version;
  std::chrono::steady_clock::time_point started;
  // Each store, by the name the reply gives it; read fails when its data file cannot be read,
  // else gives the number of records.
  struct Store {
    std::string name;
    std::function<Status(std::size_t* records)> read;
  };
  std::vector<Store> stores;
  // The folder whose file system's free room is reported (its parent's while it does not exist).
  std::string data_folder = "./data";
  // Less free room than this is a problem: a save needs room for a whole new data file.
  std::uint64_t low_disk_bytes = std::uint64_t{64} << 20;
  // The reminder loop's status, or null in a program without reminders.
  const ReminderStatus* reminders = nullptr;
  // No pass ended for this long (counted from the start before the first) is a problem: the loop
  // has stopped or hangs.
  std::chrono::steady_clock::duration reminders_late_after = std::chrono::minutes(5);
};

// HealthHandler answers /healthz. Get may run on any threads at once.
class HealthHandler {
 public:
  explicit HealthHandler(HealthSources sources) : sources_(std::move(sources)) {}

  // GET or HEAD: 200 when there is no problem, else 503, with the JSON object {"status": "ok" or
  // "failing", "problems": [texts such as "store customers unreadable", "disk space low",
  // "reminder pass failed", "reminder pass late"], "version", "uptimeSeconds", "stores": {name:
  // {"readable", "records"}}, "disk": {"freeBytes"} ("freeBytes" null when the file system does
  // not answer, which is a problem too), "reminders": {"lastPass": RFC 3339 or null, "outcome":
  // "ok", "failed" or null, "late"} or null without reminders}, and "Cache-Control: no-store".
  // Any other method: 405 "Method not allowed". On a thread that may not wait it asks to run
  // elsewhere, since reading a store may wait for the disk.
  void Get(web::ResponseWriter& w, const web::Request& r) const;

 private:
  const HealthSources sources_;
};

}  // namespace health
