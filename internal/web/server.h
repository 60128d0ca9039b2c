#pragma once

// The HTTP/1.1 server: accepts connections on one address and runs every request through one
// handler.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/status/status.h"
#include "internal/web/client_address.h"
#include "internal/web/http.h"
#include "internal/web/request_parser.h"

namespace web {

// Where a request's handler runs. Network: on the thread that serves the connection, for
// handlers that never wait (a refusal, a preflight); a request that carries a body runs in the
// quick lane instead, since reading it waits for the client. Files: first on the network thread,
// for handlers that can tell whether a file-system call could wait (front-end files: only what
// the kernel answers from its caches, on a local file system, runs there); a handler that would
// have to wait asks to run again (ResponseWriter::RunWhereWaitingIsAllowed) and runs in a small
// pool of its own, so that a slow disk or a hung network mount holds up only other such
// requests. The bytes of the files they answer with go out from the network thread. Quick: a
// small pool of its own, for short work that must not queue behind store work (the login); the
// connection reads such a request's body whole before its handler runs (see ServerOptions), so
// a slow client costs its connection and never one of the few threads. Reads: like files, first
// on the network thread, as the stores can usually answer at once, then in a small pool of its
// own, where few threads serve many requests best. A request with a body starts in the pool of
// its lane (files or reads). Blocking: the large pool, for handlers that wait on saves and
// imports. Waits: a pool of its own (ServerOptions::waiting_threads), for handlers that wait for
// something to happen rather than for work to be done (a long poll), so that however many of them
// wait, saves and imports never queue behind them.
enum class Lane { kNetwork, kFiles, kQuick, kReads, kBlocking, kWaits };

struct ServerOptions {
  // A connection that has not sent a whole request head this long after its first byte, that
  // sends no byte of a body the handler waits for, or that takes none of a reply being sent,
  // for this long, is closed.
  std::chrono::milliseconds header_timeout = std::chrono::minutes(2);
  std::chrono::milliseconds stall_timeout = std::chrono::minutes(2);
  // A kept-alive connection idle between requests this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(3);
  // How long Shutdown() lets requests in flight finish before abandoning them.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
  // Whether SIGTERM and SIGINT make the server shut down as Shutdown() does.
  bool stop_on_signals = false;
  RequestLimits limits;
  // Threads of the waits lane: how many of its handlers may wait at once.
  std::size_t waiting_threads = 16;
  // A quick-lane request's body is read in full before the handler runs, up to quick_body_limit
  // bytes (a longer one reaches the handler cut a little after the limit, so that it sees it is
  // too long); a client that has not sent it all within quick_body_timeout is closed.
  std::size_t quick_body_limit = 64 * 1024;
  std::chrono::milliseconds quick_body_timeout = std::chrono::seconds(5);
  // Memory held for requests while they arrive, by all connections together: the bytes of the
  // input buffers and of the quick-lane bodies being read, beyond the first 8 KiB of each
  // connection (room for the first read and a small body, so that an ordinary request never
  // meets this limit). A connection whose head or quick-lane body would need more than is left
  // is answered 503 and closed; a body a handler reads as it goes is read in smaller pieces
  // instead. The connections already holding memory keep it (each within its own limits and
  // time limits): refusing the newcomer costs no search and no cross-thread work, and never cuts
  // short a request that was admitted. What a connection holds is given back when its request
  // is done or the connection starts closing.
  std::size_t request_memory_budget = std::size_t{256} << 20;
  // The descriptors the process may have open (0: its RLIMIT_NOFILE, as raised by Listen), and
  // how many of them connections leave free for the rest of the process: the files of the stores
  // and the front-end, and connections accepted meanwhile. Connections and the files their
  // replies send count against the limit. When they come within descriptor_reserve of it, the
  // server closes the connections that have waited longest for their clients (idle between
  // requests, not yet sent a byte, or still sending a head or a quick-lane body: a client that
  // holds a connection without using it loses it first); a connection whose handler runs or
  // whose reply is being sent is never closed for room. Closing takes a moment on the
  // connection's own thread, so accepting goes on until half of the reserve is taken, then waits
  // for the closes. When no connection can go, accepting pauses, with one log line, and new
  // clients wait in the listen queue until the count falls back.
  std::size_t descriptor_limit = 0;
  std::size_t descriptor_reserve = 128;
  // The peers whose X-Forwarded-For names the client of their requests (Request::client_address).
  TrustedProxies trusted_proxies;
  // Picks the lane of each request from its head; every request is blocking when unset.
  std::function<Lane(const Request&)> lane;
};

// Server listens on one TCP address and serves HTTP/1.1 (and 1.0) on every connection it
// accepts: keep-alive, pipelined requests answered in order, chunked request bodies and
// "Expect: 100-continue". A handler starts as soon as the request head is in; the body is read
// only as the handler reads it, and "100 Continue" is sent only then. A body the handler left
// unread is drained after the reply when at most 256 KiB of it remain, else the connection is
// closed. A handler that throws is answered 500 and its connection closed; a failure in the
// connection's own work closes that connection only, with one log line. A client sending a
// malformed request, a head larger than the limits, or overlong chunk framing gets the error
// reply and the connection is closed. The pieces of a streamed body (BodyStream) are made in the
// blocking lane's pool, the next one while one is written (see BodyStream); a connection sending
// one is busy, under the time limit of a reply being sent while it waits for the client and
// under none while it waits for the stream.
class Server {
 public:
  // Binds address, written as host ":" port where port is a number or a service name; an empty
  // host means every interface (IPv6 dual stack, IPv4 when IPv6 is missing). On failure the
  // status reads like "listen tcp :8081: bind: address already in use": Invalid for an address
  // that does not read, NotFound for a host or service name that does not resolve, IoError when
  // the address cannot be bound. Also raises the limit
  // of open files to the hard limit, since every connection holds one, and ignores SIGPIPE, so
  // that a client that goes away mid-reply cannot end the process.
  static Status Listen(std::string_view address, Handler handler, std::unique_ptr<Server>* server,
                       ServerOptions options = {});

  // Abandons what is still in flight, then waits for the handlers still running to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port bound, useful after listening on port 0.
  int port() const;

  // Serves until Stop() or until a Shutdown() has finished; the calling thread is one of the
  // threads that do the network work. Call it once.
  void Serve();

  // Stops accepting, closes idle connections, lets requests in flight finish and closes their
  // connections after the reply; Serve() returns when all are done, or after the grace period
  // with the rest abandoned. Safe from any thread.
  void Shutdown();

  // Makes Serve() return at once. Requests in flight are abandoned. Safe from any thread.
  void Stop();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Listens on address and serves with handler until a shutdown; returns the failure to listen.
Status ListenAndServe(std::string_view address, Handler handler, ServerOptions options = {});

// A request body held in memory; handlers' tests build requests with it.
std::shared_ptr<RequestBody> MemoryBody(std::string bytes);

}  // namespace web
