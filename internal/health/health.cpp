/*
 * Reports the health of the process as JSON, with status 200 when no problem was found and 503
 * otherwise. One request reads each store, measures free disk space and looks at the last reminder
 * pass, adding a line to a shared problem list for whatever fails. The store and reminder parts
 * are built as separate JSON texts first, because the reply opens with the verdict, which is known
 * only after the checks. They are then inserted raw into the final text.
 */
#include "internal/health/health.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "internal/json/json.h"

namespace health {
namespace {

// The free room for an unprivileged writer on the file system holding folder, or the parent of a
// folder that does not exist yet; std::nullopt when neither answers.
std::optional<std::uint64_t> FreeBytes(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) {
    // Just a missing folder leads on to its parent; other errors mean the room is unknown.
    if (errno != ENOENT) return std::nullopt;
    std::string parent = std::filesystem::path(folder).parent_path().string();
    // A relative name of one piece, such as "data", has an empty parent path, which stands for the
    // working directory.
    if (parent.empty()) parent = ".";
    if (::statvfs(parent.c_str(), &fs) != 0) return std::nullopt;
  }
  // f_bavail counts units of f_frsize bytes: 1000 units of 4096 are 4096000 bytes. The cast comes
  // first so that the product is made in 64 bits.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace

void HealthHandler::Get(web::ResponseWriter& w, const web::Request& r) const {
  if (r.method != "GET" && r.method != "HEAD") {
    web::Error(w, "Method not allowed", 405);
    return;
  }
  // Reading stores and asking the file system may block. Nothing has been written to the response
  // yet, so the request can start over on another thread.
  if (!web::MayWait()) {
    w.RunWhereWaitingIsAllowed();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> problems;
  std::string stores;
  json::Writer store_writer(stores);
  store_writer.BeginObject();
  for (const HealthSources::Store& store : sources_.stores) {
    std::size_t records = 0;
    // A failed read does not end the loop: the remaining stores are still reported, and this one
    // shows null instead of a count.
    const bool readable = store.read(&records).ok();
    if (!readable) problems.push_back("store " + store.name + " unreadable");
    store_writer.Key(store.name);
    store_writer.BeginObject();
    store_writer.Key("readable");
    store_writer.Bool(readable);
    store_writer.Key("records");
    if (readable) {
      store_writer.Int(static_cast<std::int64_t>(records));
    } else {
      store_writer.Null();
    }
    store_writer.EndObject();
  }
  store_writer.EndObject();

  const std::optional<std::uint64_t> free_bytes = FreeBytes(sources_.data_folder);
  // Unknown free space counts as low, so a failed measurement makes the reply 503.
  if (!free_bytes || *free_bytes < sources_.low_disk_bytes) problems.push_back("disk space low");

  std::string reminders = "null";
  if (sources_.reminders != nullptr) {
    const std::optional<ReminderStatus::Pass> pass = sources_.reminders->LastPass();
    // Before the first pass ends, lateness is measured from the start: with a limit of 120 seconds
    // and no pass after 121, the loop is late. The steady clock keeps changes of the system time
    // out of this.
    const auto since = pass ? pass->ended_steady : sources_.started;
    const bool late = now - since > sources_.reminders_late_after;
    // Both problems can be listed at once, when the last pass failed and no other has ended since
    // within the limit.
    if (pass && !pass->ok) problems.push_back("reminder pass failed");
    if (late) problems.push_back("reminder pass late");
    reminders.clear();
    json::Writer writer(reminders);
    writer.BeginObject();
    writer.Key("lastPass");
    pass ? writer.String(pass->ended.Format()) : writer.Null();
    writer.Key("outcome");
    pass ? writer.String(pass->ok ? "ok" : "failed") : writer.Null();
    writer.Key("late");
    writer.Bool(late);
    writer.EndObject();
  }

  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("status");
  writer.String(problems.empty() ? "ok" : "failing");
  writer.Key("problems");
  writer.BeginArray();
  for (const std::string& problem : problems) writer.String(problem);
  writer.EndArray();
  writer.Key("version");
  writer.String(sources_.version);
  writer.Key("uptimeSeconds");
  writer.Int(std::chrono::duration_cast<std::chrono::seconds>(now - sources_.started).count());
  writer.Key("stores");
  writer.Raw(stores);
  writer.Key("disk");
  writer.BeginObject();
  writer.Key("freeBytes");
  free_bytes ? writer.Int(static_cast<std::int64_t>(*free_bytes)) : writer.Null();
  writer.EndObject();
  writer.Key("reminders");
  writer.Raw(reminders);
  writer.EndObject();
  text.push_back('\n');

  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteStatus(problems.empty() ? 200 : 503);
  w.Write(text);
}

}  // namespace health
