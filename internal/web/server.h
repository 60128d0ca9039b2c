#pragma once

// The HTTP/1.1 server: accepts connections on one address and runs every request through one
// handler.

#include <memory>
#include <string>
#include <string_view>

#include "internal/status/status.h"
#include "internal/web/http.h"

namespace web {

// Server listens on one TCP address and serves HTTP/1.1 (and 1.0) on every connection it
// accepts: keep-alive, pipelined requests answered in order, chunked request bodies and
// "Expect: 100-continue". Each request's body is received in full before its handler runs, so
// handlers may block (on files, on large bodies) without holding up any other connection; a
// handler that throws is answered 500 and its connection closed. Connections have no time limits.
class Server {
 public:
  // Binds address, written as host ":" port where port is a number or a service name; an empty
  // host means every interface (IPv6 dual stack, IPv4 when IPv6 is missing). On failure the
  // status reads like "listen tcp :8081: bind: address already in use". Also raises the limit
  // of open files to the hard limit, since every connection holds one.
  static Status Listen(std::string_view address, Handler handler, std::unique_ptr<Server>* server);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port bound, useful after listening on port 0.
  int port() const;

  // Serves until Stop() is called; the calling thread is one of the threads that do the network
  // work. Call it once.
  void Serve();

  // Makes Serve() return. Requests in flight are abandoned. Safe from any thread.
  void Stop();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Listens on address and serves with handler; returns only when listening fails.
Status ListenAndServe(std::string_view address, Handler handler);

// A request body held in memory, as the server builds for small requests; handlers' tests
// build requests with it.
std::shared_ptr<RequestBody> MemoryBody(std::string bytes);

// A request body held as the server holds a received one of that size: in memory while small,
// else in an unlinked temporary file. Null when the temporary file cannot be written.
std::shared_ptr<RequestBody> SpooledBody(std::string_view bytes);

}  // namespace web
