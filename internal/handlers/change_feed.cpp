/*
 * Answers with each list's validator and a state string joined from them, holding the request
 * while the caller's state is still current. Waiting is a loop that sleeps and reads the sources
 * again, so a change is noticed at the next check. A request must take a place before it waits and
 * give it back afterwards; the mutex guards only that counting and is not held during the sleep.
 */
#include "internal/handlers/change_feed.h"

#include <thread>

#include "internal/handlers/replies.h"
#include "internal/json/json.h"

namespace handlers {

ChangeFeed::ChangeFeed(std::vector<Source> sources, Options options)
    : sources_(std::move(sources)), options_(options) {}

// Validators "a" and "b" give the state a.b. The order is that of sources_, so it has to stay
// fixed for two states to be comparable.
Status ChangeFeed::Look(std::map<std::string, std::string>* lists, std::string* state) const {
  lists->clear();
  state->clear();
  for (const Source& source : sources_) {
    std::shared_ptr<const storage::Snapshot> snapshot;
    if (Status s = source.current(&snapshot); !s.ok()) return s;
    const std::string etag = ETagOf(*snapshot);
    (*lists)[source.name] = etag;
    // The validators without their quotes, joined.
    if (!state->empty()) state->push_back('.');
    state->append(etag.substr(1, etag.size() - 2));
  }
  return Status::OK();
}

// Looking the client up creates an entry with a count of zero, so a refusal removes it again;
// otherwise refused clients would pile up in the map.
bool ChangeFeed::Enter(const std::string& client) const {
  locking::MutexLock lock(mutex_);
  std::size_t& mine = waiting_by_client_[client];
  if (waiting_ >= options_.max_waiting || mine >= options_.max_waiting_per_client) {
    if (mine == 0) waiting_by_client_.erase(client);
    return false;
  }
  ++waiting_;
  ++mine;
  return true;
}

void ChangeFeed::Leave(const std::string& client) const {
  locking::MutexLock lock(mutex_);
  --waiting_;
  if (--waiting_by_client_[client] == 0) waiting_by_client_.erase(client);
}

void ChangeFeed::Get(web::ResponseWriter& w, const web::Request& r) const {
  if (!web::MayWait()) {
    w.RunWhereWaitingIsAllowed();
    return;
  }
  const std::string since = r.QueryValue("since");
  std::map<std::string, std::string> lists;
  std::string state;
  if (!StoreSucceeded(w, Look(&lists, &state))) return;
  int retry = 0;
  // A caller without a state, or with an outdated one, skips the wait and is answered at once.
  if (!since.empty() && since == state) {
    std::string client = r.header.Get("Authorization");
    if (client.empty()) client = r.remote_address;
    if (!Enter(client)) {
      retry = 1000;
    } else {
      const auto deadline = std::chrono::steady_clock::now() + options_.longest_wait;
      Status looked = Status::OK();
      while (state == since && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(options_.check_every);
        if (looked = Look(&lists, &state); !looked.ok()) break;
      }
      // Comes before the check of looked, so a failed read gives the place back too.
      Leave(client);
      if (!StoreSucceeded(w, looked)) return;
    }
  }
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("lists");
  writer.BeginObject();
  for (const auto& [name, etag] : lists) {
    writer.Key(name);
    writer.String(etag);
  }
  writer.EndObject();
  writer.Key("retry");
  writer.Int(retry);
  writer.Key("state");
  writer.String(state);
  writer.EndObject();
  w.header().Set("Cache-Control", "no-store");
  WriteJSON(w, 200, text);
}

}  // namespace handlers
