#pragma once

// ChangeFeed: the long poll that tells open list pages when a list has changed, so that an edit
// made by a colleague (or by hand in a data file) shows without reading the lists again.
//
// GET /api/changes[?since=STATE] answers {"lists":{NAME:ETAG,...},"retry":MS,"state":STATE}:
// the validator (ETag) each list's replies carry now, and STATE, which names them all. When
// since names the state of now, the request waits until a list changes or a few seconds have
// passed, whichever comes first, and then answers. A client asks again with the state it got,
// after retry milliseconds (0 but when the feed is full). At most max_waiting requests wait at
// once, and at most max_waiting_per_client of them with one client (its Authorization header, else
// its address); a request over either bound is answered at once with a retry of a second.
//
// Threads: Get waits, so it runs only where waiting is allowed (it asks to run elsewhere on a
// network thread); any number may run at once. The sources must outlive the feed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/locking/mutex.h"
#include "internal/status/status.h"
#include "internal/storage/snapshot.h"
#include "internal/web/http.h"

namespace handlers {

class ChangeFeed {
 public:
  // One list: its name and how to read its current snapshot.
  struct Source {
    std::string name;
    std::function<Status(std::shared_ptr<const storage::Snapshot>*)> current;
  };
  struct Options {
    std::chrono::milliseconds longest_wait = std::chrono::seconds(4);
    std::chrono::milliseconds check_every = std::chrono::milliseconds(200);
    std::size_t max_waiting = 16;
    std::size_t max_waiting_per_client = 2;
  };

  ChangeFeed(std::vector<Source> sources, Options options);

  void Get(web::ResponseWriter& w, const web::Request& r) const;

 private:
  // The lists' validators now, and the state naming them; a store's failure is returned.
  Status Look(std::map<std::string, std::string>* lists, std::string* state) const;
  // Takes a waiting place for client; false when the feed or the client's share is full.
  bool Enter(const std::string& client) const;
  void Leave(const std::string& client) const;

  const std::vector<Source> sources_;
  const Options options_;

  mutable locking::Mutex mutex_;
  mutable std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  mutable std::map<std::string, std::size_t> waiting_by_client_ GUARDED_BY(mutex_);
};

}  // namespace handlers
