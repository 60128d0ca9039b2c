#pragma once

// What the connections of a server share with it. Private to the web room: the server
// (server.cpp) owns one, and every session (session.cpp) holds a reference to it for its life.

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/locking/mutex.h"
#include "internal/web/server.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session;

// Threads of the files, the quick and the reads lanes (see Lane).
constexpr std::size_t kFileThreads = 4;
constexpr std::size_t kQuickThreads = 2;
constexpr std::size_t kReadThreads = 4;

// How a connection stands when the server looks for one to close for room (see ServerOptions).
enum class ConnectionState {
  kWaiting,  // for its client: for a request, the rest of one, or the close of a closing one
  kBusy,     // its handler runs or its reply is being sent
  kClosed,   // its socket is closed
};

// A connection in the server's list: its state is written by the connection's loop and read by
// the acceptor; closing_for_room is used under the list's lock.
struct Registration {
  std::weak_ptr<Session> session;
  std::atomic<ConnectionState> state{ConnectionState::kWaiting};
  // Since when it has waited for its client, in steady-clock ticks.
  std::atomic<std::chrono::steady_clock::rep> waiting_since{0};
  // The server has asked the connection to close for room, and it has not closed yet.
  bool closing_for_room = false;
};
using Registrations = std::list<Registration>;

// Everything the connections share with the server.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        loops(MakeLoops()),
        io(*loops.front()),
        acceptor(io),
        accept_retry(io),
        grace(io),
        sweep(io),
        files(kFileThreads),
        quick(kQuickThreads),
        reads(kReadThreads),
        blocking(std::max<std::size_t>(16, 4 * IoThreads())),
        waits(std::max<std::size_t>(1, options.waiting_threads)) {}

  // Sessions that a loop still holds go with it and leave `sessions` through Forget, while the
  // loops, the first one included, are going: Forget must not look at them then.
  ~ServerCore() { torn_down = true; }

  static unsigned IoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

  // One event loop per network thread: a connection stays on the loop that accepted it, so
  // its work never waits for a lock or moves between threads.
  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops() {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < IoThreads(); ++i)
      loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
  }
  void StopLoops() {
    for (const auto& loop : loops) loop->stop();
  }

  void Accept();
  // Starts serving a connection just accepted.
  void Admit(tcp::socket socket) EXCLUDES(sessions_mutex);
  void BeginShutdown();
  // Visits every live connection, outside the lock.
  void EachSession(const std::function<void(const std::shared_ptr<Session>&)>& visit)
      EXCLUDES(sessions_mutex);
  void Forget(Registrations::iterator entry) EXCLUDES(sessions_mutex);
  // The connection's socket is closed: its descriptor counts no more. Any thread.
  void ReleaseSocket(Registrations::iterator entry) EXCLUDES(sessions_mutex);
  // The connection asked to close for room stays after all (it became busy), or has closed.
  void EndClosingForRoom(Registrations::iterator entry) EXCLUDES(sessions_mutex);
  void EndClosingForRoomLocked(Registration& entry) REQUIRES(sessions_mutex);

  // Takes bytes from the budget of request memory; false, taking nothing, when that much is not
  // left. Any thread.
  bool TakeRequestMemory(std::size_t bytes) {
    if (request_memory.fetch_add(bytes) + bytes <= options.request_memory_budget) return true;
    request_memory.fetch_sub(bytes);
    return false;
  }
  void GiveRequestMemory(std::size_t bytes) { request_memory.fetch_sub(bytes); }

  // Counts the descriptors open when serving starts and works out the limit.
  void MeasureDescriptors();
  // Whether a connection may be accepted now. Within the reserve of the limit, first asks the
  // connections that have waited longest for their clients to close; they close on their own
  // loops, and until then they may take up to half of the reserve.
  bool RoomForAConnection() EXCLUDES(sessions_mutex);
  // Asks up to count connections, those that have waited longest for their clients, to close.
  void CloseForRoom(std::size_t count) EXCLUDES(sessions_mutex);
  // Closes the connections that have run out of time. The connections keep their deadlines as
  // plain times, checked here a few times per shortest time limit, so that a request costs no
  // timer of its own.
  void Sweep();

  Handler handler;
  ServerOptions options;
  // Live connections, so a shutdown and the sweep can reach them. Declared before the loops:
  // sessions that a loop still holds leave this list when the loop goes.
  locking::Mutex sessions_mutex;
  Registrations sessions GUARDED_BY(sessions_mutex);
  std::atomic<bool> stopping{false};
  std::atomic<bool> torn_down{false};
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Keeps the loops running while they have no connection, until a shutdown.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_loop = 0;
  // The first loop, which also accepts, and runs the timers and signals of the server itself.
  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::chrono::milliseconds accept_delay{0};
  std::optional<asio::signal_set> signals;
  asio::steady_timer grace;
  asio::steady_timer sweep;
  // Bytes of request memory taken by all connections (see ServerOptions).
  std::atomic<std::size_t> request_memory{0};
  // Descriptors open before serving started, the limit, those that connections hold (sockets and
  // the files of replies in progress) and those of connections asked to close for room and not
  // closed yet, which will soon be free.
  std::size_t base_descriptors = 0;
  std::size_t descriptor_limit = 0;
  std::atomic<std::size_t> connection_descriptors{0};
  std::atomic<std::size_t> closings_for_room{0};  // changed under sessions_mutex
  bool accept_paused_for_room = false;
  asio::thread_pool files;
  asio::thread_pool quick;
  asio::thread_pool reads;
  asio::thread_pool blocking;
  asio::thread_pool waits;
};

}  // namespace web
