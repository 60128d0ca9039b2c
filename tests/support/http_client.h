#pragma once

// A small HTTP/1.1 client for tests: it writes the exact bytes a test gives it to a loopback
// port and parses what comes back. Header-only, so that the server's own unit tests can use it
// as well as the black-box tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline bool SameFieldName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether headers hold a field called name, compared without letter case.
inline bool HasField(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return SameFieldName(field.first, name); });
}

// One response as the client read it.
struct HttpResponse {
  int status = 0;      // 0 when no response could be read
  std::string reason;  // the reason phrase; when status is 0, what went wrong
  HeaderList headers;  // in the order received
  std::string body;

  // The first value of name, compared without letter case; empty when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (SameFieldName(key, name)) return value;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const { return HasField(headers, name); }
};

// The bytes of an HTTP/1.1 request. Host is added, and Content-Length when there is a body or
// the method normally carries one, unless headers hold them already; with close, also
// "Connection: close".
inline std::string FormatRequest(std::string_view method, std::string_view target,
                                 std::string_view body, const HeaderList& headers,
                                 std::string_view host, bool close) {
  auto given = [&](std::string_view name) { return HasField(headers, name); };
  std::string bytes;
  bytes.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!given("Host")) bytes.append("Host: ").append(host).append("\r\n");
  for (const auto& [name, value] : headers) bytes.append(name + ": " + value + "\r\n");
  bool carries_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (carries_body && !given("Content-Length") && !given("Transfer-Encoding")) {
    bytes.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  }
  if (close && !given("Connection")) bytes.append("Connection: close\r\n");
  bytes.append("\r\n").append(body);
  return bytes;
}

// Connection is one persistent connection to 127.0.0.1:port, for keep-alive and pipelining:
// any number of sends and reads in any order. Every wait on the server is bounded by the
// timeout given.
class Connection {
 public:
  explicit Connection(int port, int timeout_seconds = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval timeout{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Writes all of bytes; false when the connection refuses them.
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return fd_ >= 0;
  }

  // Reads the next response, an interim one such as "100 Continue" included. The body ends as
  // Content-Length or chunked coding says, else with the connection; a response to HEAD
  // (head) has none.
  HttpResponse Read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(16 << 20);
    parser.skip(head);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      if (!pending_.empty()) {
        std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == http::error::need_more) ec = {};
        if (ec) return Failure("bad response: " + ec.message());
        if (used > 0) continue;
      }
      switch (Receive()) {
        case Received::kData:
          break;
        case Received::kEnd:
          if (!parser.got_some()) return Failure("connection closed before a response");
          parser.put_eof(ec);
          if (ec) return Failure("connection closed: " + ec.message());
          break;
        case Received::kFailure:
          return Failure(std::string("read failed: ") + std::strerror(errno));
      }
    }
    const auto& message = parser.get();
    HttpResponse response;
    response.status = static_cast<int>(message.result_int());
    response.reason = std::string(message.reason());
    for (const auto& field : message) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = message.body();
    return response;
  }

  // Reads and returns everything until the server closes the connection.
  std::string ReadToEnd() {
    while (Receive() == Received::kData) {
    }
    return std::exchange(pending_, {});
  }

  // Waits for the server to close the connection; true when it did (bytes it sends first are
  // kept for the next read), false when the wait ran out.
  bool WaitForClose() {
    while (true) {
      switch (Receive()) {
        case Received::kData:
          continue;
        case Received::kEnd:
          return true;
        case Received::kFailure:
          return errno != EAGAIN && errno != EWOULDBLOCK;
      }
    }
  }

 private:
  enum class Received { kData, kEnd, kFailure };

  Received Receive() {
    if (fd_ < 0) return Received::kFailure;
    char buffer[64 * 1024];
    while (true) {
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == ECONNRESET) return Received::kEnd;
      if (got < 0) return Received::kFailure;
      if (got == 0) return Received::kEnd;
      pending_.append(buffer, static_cast<std::size_t>(got));
      return Received::kData;
    }
  }

  static HttpResponse Failure(std::string what) {
    HttpResponse response;
    response.reason = std::move(what);
    return response;
  }

  int fd_ = -1;
  std::string pending_;  // received, not yet parsed
};

}  // namespace testing_support
