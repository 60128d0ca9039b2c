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

// Threads of the quick and the reads lanes (see Lane).
constexpr std::size_t kQuickThreads = 2;
constexpr std::size_t kReadThreads = 4;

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
        quick(kQuickThreads),
        reads(kReadThreads),
        blocking(std::max<std::size_t>(16, 4 * IoThreads())) {}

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
  void Forget(std::list<std::weak_ptr<Session>>::iterator entry) EXCLUDES(sessions_mutex);
  // Closes the connections that have run out of time. The connections keep their deadlines as
  // plain times, checked here a few times per shortest time limit, so that a request costs no
  // timer of its own.
  void Sweep();

  Handler handler;
  ServerOptions options;
  // Live connections, so a shutdown and the sweep can reach them. Declared before the loops:
  // sessions that a loop still holds leave this list when the loop goes.
  locking::Mutex sessions_mutex;
  std::list<std::weak_ptr<Session>> sessions GUARDED_BY(sessions_mutex);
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
  asio::thread_pool quick;
  asio::thread_pool reads;
  asio::thread_pool blocking;
};

}  // namespace web
