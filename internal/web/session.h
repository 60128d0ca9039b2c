#pragma once

// One connection of the server. Private to the web room.

#include <boost/asio.hpp>
#include <chrono>
#include <list>
#include <memory>

#include "internal/web/server_core.h"

namespace web {

// Session serves one connection: it reads a request head, starts the handler in the request's
// lane, feeds the body to the handler as it reads it, writes the response and reads the next
// request. Everything but the handler runs on the connection's loop, and every call below is
// made there (post to executor()). A session keeps itself alive while it has work in flight and
// leaves the server's list of sessions when it goes.
class Session {
 public:
  virtual ~Session() = default;

  // Starts reading the first request.
  virtual void Start() = 0;
  // From the server on shutdown: an idle connection closes now, a busy one after its reply.
  virtual void OnServerStopping() = 0;
  // When nothing runs on the network threads any more: a handler still reading the body stops
  // waiting for it. The one call that may come from any thread.
  virtual void FailBody() = 0;
  // From the server's sweep: closes the connection when its time limit has passed at now.
  virtual void CheckDeadline(std::chrono::steady_clock::time_point now) = 0;
  // From the server when it needs the descriptor for a new connection: closes the connection
  // unless it has become busy meanwhile.
  virtual void CloseForRoom() = 0;

  virtual boost::asio::ip::tcp::socket::executor_type executor() = 0;
};

// A session for socket, which server accepted; registration is the session's entry in
// server.sessions, filled in by the caller.
std::shared_ptr<Session> MakeSession(ServerCore& server, boost::asio::ip::tcp::socket socket,
                                     Registrations::iterator registration);

}  // namespace web
