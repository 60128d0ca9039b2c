/*
 * Accepts connections, spreads them over the io_context loops and keeps the process within its
 * descriptor limit until a signal or a call ends it. Listen binds the socket; Serve measures
 * descriptors, starts Accept and Sweep and runs the loops, one thread each. Accept asks
 * RoomForAConnection first, and Admit registers each session in a list guarded by sessions_mutex.
 * Through that list sessions are timed out, closed for room or told of a shutdown, each on its own
 * loop by asio::post. BeginShutdown stops accepting and starts a grace period, which Forget cuts
 * short when the last connection goes.
 */
#include "internal/web/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/ascii/ascii.h"
#include "internal/logging/logging.h"
#include "internal/web/listen_address.h"
#include "internal/web/server_core.h"
#include "internal/web/session.h"

namespace web {
namespace {

using boost::system::error_code;

// Opens, binds and listens; on failure gives the system call that failed and errno.
error_code OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dual_stack,
                        std::string* failed_call) {
  error_code ec;
  error_code ignored;
  *failed_call = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  // A failure to set either option is not fatal; bind then decides whether the address can be had.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ignored);
  *failed_call = "bind";
  acceptor.bind(endpoint, ec);
  if (!ec) {
    *failed_call = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  // Closing lets the caller open the same acceptor again for another address family. The separate
  // error variable keeps the failure in ec from being overwritten.
  if (ec) acceptor.close(ignored);
  return ec;
}

// Lifts the soft limit to the hard one, which needs no privilege. Listen calls this before Serve
// runs MeasureDescriptors, so the raised limit is the one connections are counted against.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Whole seconds are shown as such: 1000 ms gives "1s", 640 ms gives "640ms".
std::string FormatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

// How long accepting pauses when every descriptor is taken by connections that are all busy, and
// when connections asked to close for room have not closed yet.
constexpr std::chrono::milliseconds kRoomWait(20);
constexpr std::chrono::milliseconds kClosingWait(1);

// Keeps one accept or one retry timer pending at a time: each path either arms the next step or
// ends the chain because the server is stopping. Starting it a second time would put two chains on
// the same timer and delay.
void ServerCore::Accept() {
  if (!RoomForAConnection()) {
    // Connections asked to close free their descriptors in a moment; when none could be asked,
    // every connection is busy, which is worth a line.
    bool all_busy = closings_for_room.load() == 0;
    // The flag limits the line to one per pause; without it a full server would log every 20 ms.
    if (all_busy && !accept_paused_for_room) {
      accept_paused_for_room = true;
      logging::Println("http: Accept paused: " +
                       std::to_string(base_descriptors + connection_descriptors.load()) + " of " +
                       std::to_string(descriptor_limit) +
                       " descriptors in use and every connection busy");
    }
    accept_retry.expires_after(all_busy ? kRoomWait : kClosingWait);
    accept_retry.async_wait([this](error_code ec) {
      if (!ec) Accept();
    });
    return;
  }
  accept_paused_for_room = false;
  // Loops are taken in turn, and the accepted socket belongs to the chosen loop from the start.
  asio::io_context& loop = *loops[next_loop++ % loops.size()];
  acceptor.async_accept(loop, [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (!ec) {
      try {
        Admit(std::move(socket));
        accept_delay = std::chrono::milliseconds(0);
        return Accept();
      } catch (const std::exception&) {
        // A failed Admit has already removed its entry, so it is treated like a failed accept and
        // takes the same delayed retry.
        ec = asio::error::no_memory;
      }
    }
    // Out of descriptors, of memory and the like: wait a little, longer each time, and try
    // again.
    accept_delay = accept_delay.count() == 0
                       ? std::chrono::milliseconds(5)
                       : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
    try {
      logging::Println("http: Accept error: " + ec.message() + "; retrying in " +
                       FormatDelay(accept_delay));
    } catch (const std::exception&) {
      // No memory for the line: the retry matters more.
    }
    // The waits run 5, 10, 20 and so on to 640 and then stay at 1000 ms, until an admitted
    // connection sets the delay back to 0.
    accept_retry.expires_after(accept_delay);
    accept_retry.async_wait([this](error_code ec) {
      if (!ec) Accept();
    });
  });
}

void ServerCore::Admit(tcp::socket socket) {
  std::shared_ptr<Session> session;
  {
    locking::MutexLock lock(sessions_mutex);
    // The entry comes before the session because the session is given its iterator. If making the
    // session throws, the entry is taken out again, so no registration stays behind without a
    // session.
    auto entry = sessions.emplace(sessions.end());
    try {
      session = MakeSession(*this, std::move(socket), entry);
    } catch (...) {
      sessions.erase(entry);
      throw;
    }
    entry->session = session;
    entry->waiting_since = std::chrono::steady_clock::now().time_since_epoch().count();
    ++connection_descriptors;
  }
  // Start runs on the session's own loop, and the lambda's shared_ptr keeps the session alive
  // until then.
  asio::post(session->executor(), [session] { session->Start(); });
}

// Collects owning pointers under the lock and calls visit after releasing it, so visit may itself
// take sessions_mutex and no session can vanish during its visit. Sessions admitted meanwhile are
// not visited.
void ServerCore::EachSession(const std::function<void(const std::shared_ptr<Session>&)>& visit) {
  std::vector<std::shared_ptr<Session>> live;
  {
    locking::MutexLock lock(sessions_mutex);
    for (const Registration& entry : sessions) {
      if (std::shared_ptr<Session> session = entry.session.lock()) {
        live.push_back(std::move(session));
      }
    }
  }
  for (const std::shared_ptr<Session>& session : live) visit(session);
}

// Gives back the connection's descriptor in the count while the entry stays listed until Forget.
// The closed state keeps CloseForRoom from choosing it. Must be called once per admitted
// connection, or the count drifts.
void ServerCore::ReleaseSocket(Registrations::iterator entry) {
  locking::MutexLock lock(sessions_mutex);
  entry->state = ConnectionState::kClosed;
  --connection_descriptors;
  EndClosingForRoomLocked(*entry);
}

void ServerCore::EndClosingForRoom(Registrations::iterator entry) {
  locking::MutexLock lock(sessions_mutex);
  EndClosingForRoomLocked(*entry);
}

// The caller holds sessions_mutex. The flag makes the counter drop once per closing, however many
// of ReleaseSocket, EndClosingForRoom and Forget come by.
void ServerCore::EndClosingForRoomLocked(Registration& entry) {
  if (!entry.closing_for_room) return;
  entry.closing_for_room = false;
  --closings_for_room;
}

// Counts the descriptors open before the first connection. Serve calls this ahead of Accept, since
// a connection already open would be counted both here and in connection_descriptors.
void ServerCore::MeasureDescriptors() {
  error_code ec;
  base_descriptors = 0;
  // The listing's own descriptor is in it.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++base_descriptors;
  }
  if (base_descriptors > 0) --base_descriptors;
  descriptor_limit = options.descriptor_limit;
  rlimit limit{};
  if (descriptor_limit == 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptor_limit = limit.rlim_cur == RLIM_INFINITY
                           ? std::numeric_limits<std::size_t>::max() / 2
                           : static_cast<std::size_t>(limit.rlim_cur);
  }
}

// Starts closing waiting connections before the limit is reached and refuses only nearer to it.
// With a limit of 1000 and a reserve of 80, room is made from 920 on. At 925 in use and none
// closing, 6 are wanted, the batch is raised to 10 and at most 40 may be closing at once;
// accepting still goes on, and stops at 960.
bool ServerCore::RoomForAConnection() {
  const std::size_t reserve = options.descriptor_reserve;
  const std::size_t in_use = base_descriptors + connection_descriptors.load();
  const std::size_t make_room_at = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  if (in_use < make_room_at) return true;
  const std::size_t closing = closings_for_room.load();
  const std::size_t most_closing = std::max<std::size_t>(1, reserve / 2);
  const std::size_t wanted = in_use - make_room_at + 1;
  if (closing < wanted && closing < most_closing) {
    // In batches, so that accepting keeps pace with clients that connect again and again.
    std::size_t batch = std::max<std::size_t>(wanted - closing, reserve / 8);
    CloseForRoom(std::min(batch, most_closing - closing));
  }
  // The closings just asked for run later on their loops, so in_use does not reflect them yet.
  return in_use + reserve / 2 < descriptor_limit;
}

void ServerCore::CloseForRoom(std::size_t count) {
  std::vector<std::shared_ptr<Session>> chosen;
  {
    locking::MutexLock lock(sessions_mutex);
    std::vector<std::pair<std::chrono::steady_clock::rep, Registration*>> waiting;
    for (Registration& entry : sessions) {
      if (entry.closing_for_room ||
          entry.state.load(std::memory_order_relaxed) != ConnectionState::kWaiting) {
        continue;
      }
      waiting.emplace_back(entry.waiting_since.load(std::memory_order_relaxed), &entry);
    }
    count = std::min(count, waiting.size());
    // Brings the count entries that have waited longest to the front, in no particular order,
    // without sorting the whole list.
    std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                     waiting.end());
    for (std::size_t i = 0; i < count; ++i) {
      Registration& entry = *waiting[i].second;
      std::shared_ptr<Session> session = entry.session.lock();
      // A session already being destroyed is passed over unmarked, so fewer than count may be
      // closed.
      if (!session) continue;
      // Marked under the lock before the close is posted, so the next call neither picks this
      // connection again nor asks for too many others.
      entry.closing_for_room = true;
      ++closings_for_room;
      chosen.push_back(std::move(session));
    }
  }
  for (std::shared_ptr<Session>& session : chosen) {
    auto loop = session->executor();
    asio::post(loop, [session = std::move(session)] { session->CloseForRoom(); });
  }
}

void ServerCore::Forget(Registrations::iterator entry) {
  locking::MutexLock lock(sessions_mutex);
  // Must come before the erase: a closing still counted for a vanished entry would hold back later
  // ones in RoomForAConnection.
  EndClosingForRoomLocked(*entry);
  sessions.erase(entry);
  // The last connection of a shutdown is gone: Serve() need not wait out the grace period.
  if (stopping && sessions.empty() && !torn_down && !io.stopped()) {
    asio::post(io, [this] {
      grace.cancel();
      sweep.cancel();
    });
  }
}

void ServerCore::Sweep() {
  std::chrono::milliseconds shortest =
      std::min({options.header_timeout, options.stall_timeout, options.idle_timeout,
                options.quick_body_timeout});
  // A quarter of the shortest limit, kept between 10 ms and 1 s: a shortest limit of 2 s gives 500
  // ms, one of 10 s gives 1 s. A deadline can be noticed about that much late.
  sweep.expires_after(
      std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000)));
  sweep.async_wait([this](error_code ec) {
    if (ec) return;
    // One visit per loop, which checks its own connections.
    std::vector<std::pair<tcp::socket::executor_type, std::vector<std::shared_ptr<Session>>>>
        by_loop;
    EachSession([&](const std::shared_ptr<Session>& session) {
      auto executor = session->executor();
      auto group = std::find_if(by_loop.begin(), by_loop.end(),
                                [&](const auto& entry) { return entry.first == executor; });
      if (group == by_loop.end()) group = by_loop.insert(by_loop.end(), {executor, {}});
      group->second.push_back(session);
    });
    auto now = std::chrono::steady_clock::now();
    for (auto& [executor, group] : by_loop) {
      asio::post(executor, [group = std::move(group), now] {
        for (const std::shared_ptr<Session>& session : group) session->CheckDeadline(now);
      });
    }
    // In a shutdown, the requests still in flight keep their time limits.
    if (!stopping || !by_loop.empty()) Sweep();
  });
}

void ServerCore::BeginShutdown() {
  // The exchange makes a second call, such as a signal after Shutdown(), do nothing. It also sets
  // the flag before the acceptor closes, so a pending accept sees it and does not retry.
  if (stopping.exchange(true)) return;
  // Each loop ends once its connections are done.
  keep_running.clear();
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  if (signals) signals->cancel();
  bool any = false;
  EachSession([&](const std::shared_ptr<Session>& session) {
    any = true;
    asio::post(session->executor(), [session] { session->OnServerStopping(); });
  });
  // With no session there is no Forget to come that would cancel the sweep, and its timer would
  // keep the loop running.
  if (!any) {
    sweep.cancel();
    return;
  }
  // Connections that outlast the grace period are cut off by StopLoops.
  grace.expires_after(options.shutdown_grace);
  grace.async_wait([this](error_code ec) {
    if (!ec) StopLoops();
  });
}

struct Server::State : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  Stop();
  // No network thread runs now: handlers still waiting for a body give up, and those still
  // running finish before the connections they answer go away.
  state_->EachSession([](const std::shared_ptr<Session>& session) { session->FailBody(); });
  state_->files.join();
  state_->quick.join();
  state_->reads.join();
  state_->blocking.join();
  state_->waits.join();
}

Status Server::Listen(std::string_view address, Handler handler, std::unique_ptr<Server>* server,
                      ServerOptions options) {
  RaiseOpenFileLimit();
  // A client that goes away while a reply is sent must cost its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string host;
  std::string service;
  int port = 0;
  Status status = SplitHostPort(address, &host, &service);
  if (status.ok()) status = LookupPort(service, &port);
  asio::ip::address ip;
  if (status.ok() && !host.empty()) status = ResolveHost(host, &ip);
  // Each step above runs only if the earlier ones succeeded, so this reports the first failure. An
  // empty host is not resolved and means every local address.
  if (!status.ok()) return status.WithPrefix("listen tcp: ");

  auto state = std::make_unique<State>(std::move(handler), std::move(options));
  std::string failed_call;
  error_code ec;
  std::string shown;
  auto port_number = static_cast<asio::ip::port_type>(port);
  if (host.empty()) {
    shown = ":" + std::to_string(port);
    ec = OpenAcceptor(state->acceptor, tcp::endpoint(asio::ip::address_v6::any(), port_number),
                      true, &failed_call);
    // Only a machine without usable IPv6 falls back to IPv4; other errors, such as a port already
    // in use, are reported as they are.
    if (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL) {
      ec = OpenAcceptor(state->acceptor, tcp::endpoint(asio::ip::address_v4::any(), port_number),
                        false, &failed_call);
    }
  } else {
    tcp::endpoint endpoint(ip, port_number);
    shown = FormatAddress(endpoint);
    ec = OpenAcceptor(state->acceptor, endpoint, false, &failed_call);
  }
  if (ec) {
    return Status::IoError("listen tcp " + shown + ": " + failed_call + ": " +
                           ascii::Lowercase(std::strerror(ec.value())));
  }
  // Done only once listening has succeeded, so a failed Listen leaves the handling of SIGTERM and
  // SIGINT as it was.
  if (state->options.stop_on_signals) state->signals.emplace(state->io, SIGTERM, SIGINT);
  server->reset(new Server(std::move(state)));
  return Status::OK();
}

// Gives the port the system chose when 0 was asked for, and 0 once the acceptor is closed.
int Server::port() const {
  error_code ignored;
  return state_->acceptor.local_endpoint(ignored).port();
}

void Server::Serve() {
  ServerCore& core = *state_;
  // Without a guard, a loop that has no connection yet would run out of work and its thread would
  // end at once. BeginShutdown drops the guards.
  for (const auto& loop : core.loops) core.keep_running.push_back(asio::make_work_guard(*loop));
  core.MeasureDescriptors();
  core.Accept();
  core.Sweep();
  if (core.signals) {
    core.signals->async_wait([&core](error_code ec, int) {
      if (!ec) core.BeginShutdown();
    });
  }
  auto run = [](asio::io_context& loop) {
    // After a handler has thrown, run() may be called again without a restart. It returns normally
    // when the loop is stopped or has no work left.
    while (true) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        // A connection's failure escaped it; the others go on.
        logging::Println(std::string("http: ") + e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread itself runs core.io below.
  for (std::size_t i = 1; i < core.loops.size(); ++i) {
    threads.emplace_back([&run, &loop = *core.loops[i]] { run(loop); });
  }
  run(core.io);
  for (std::thread& thread : threads) thread.join();
}

// Returns at once; the shutdown itself begins on the main loop, so this may be called from another
// thread while Serve() runs.
void Server::Shutdown() {
  asio::post(state_->io,
             [core = static_cast<ServerCore*>(state_.get())] { core->BeginShutdown(); });
}

void Server::Stop() { state_->StopLoops(); }

// Blocks until the server has shut down or been stopped; an error comes only from Listen.
Status ListenAndServe(std::string_view address, Handler handler, ServerOptions options) {
  std::unique_ptr<Server> server;
  Status status = Server::Listen(address, std::move(handler), &server, std::move(options));
  if (!status.ok()) return status;
  server->Serve();
  return Status::OK();
}

}  // namespace web
