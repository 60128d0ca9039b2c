#pragma once

// A stand-in for the group robot in tests: a small HTTP server on 127.0.0.1 that answers each
// request through a function of the request and records what it saw. Header-only, for the unit
// tests of this folder and the black-box tests of the programs alike.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/locking/mutex.h"

namespace webhook_testing {

// What the server saw of one request.
struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
  std::chrono::steady_clock::time_point received;
};

// How the server answers one request.
struct Answer {
  std::string raw;                     // bytes sent back as they are
  bool drop = false;                   // close without a reply
  bool hold = false;                   // keep the connection silent until the server is released
  std::chrono::milliseconds delay{0};  // wait this long (or until released) before the reply
};

// A whole reply with Content-Length and "Connection: close".
inline std::string Reply(int status, std::string_view reason, std::string_view body,
                         std::string_view extra_headers = "") {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  raw += extra_headers;
  raw += "\r\n";
  raw += body;
  return raw;
}

// Serves one connection at a time, one request per connection.
class WebhookServer {
 public:
  explicit WebhookServer(std::function<Answer(const SeenRequest&)> answer)
      : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~WebhookServer() {
    Release();
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  WebhookServer(const WebhookServer&) = delete;
  WebhookServer& operator=(const WebhookServer&) = delete;

  std::string Url(std::string_view path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Lets held connections go.
  void Release() {
    locking::MutexLock lock(mutex_);
    released_ = true;
    changed_.NotifyAll();
  }

  // Waits at most timeout for count requests in all; false when they did not come.
  bool WaitForRequests(std::size_t count, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    locking::MutexLock lock(mutex_);
    while (seen_.size() < count) {
      if (!changed_.WaitUntil(mutex_, deadline)) return seen_.size() >= count;
    }
    return true;
  }

  std::vector<SeenRequest> Seen() {
    locking::MutexLock lock(mutex_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      SeenRequest request;
      if (ReadRequest(connection, &request)) {
        Answer answer = answer_(request);
        {
          locking::MutexLock lock(mutex_);
          seen_.push_back(request);
          changed_.NotifyAll();
        }
        if (answer.hold) {
          locking::MutexLock lock(mutex_);
          while (!released_) changed_.Wait(mutex_);
        } else if (!answer.drop) {
          const auto reply_at = std::chrono::steady_clock::now() + answer.delay;
          {
            locking::MutexLock lock(mutex_);
            while (!released_ && changed_.WaitUntil(mutex_, reply_at)) {
            }
          }
          SendAll(connection, answer.raw);
        }
      }
      ::close(connection);
    }
  }

  static bool ReadRequest(int connection, SeenRequest* request) {
    std::string data;
    char buffer[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    request->received = std::chrono::steady_clock::now();
    request->head = data.substr(0, head_end + 2);
    std::size_t content_length = 0;
    if (std::size_t at = request->head.find("Content-Length: "); at != std::string::npos) {
      content_length = std::stoul(request->head.substr(at + 16));
    }
    request->body = data.substr(head_end + 4);
    while (request->body.size() < content_length) {
      ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      request->body.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The client may hang up early (a bounded body read does); that ends the send quietly.
  static void SendAll(int connection, std::string_view data) {
    while (!data.empty()) {
      ssize_t sent = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  std::function<Answer(const SeenRequest&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  locking::Mutex mutex_;
  locking::CondVar changed_;
  bool released_ GUARDED_BY(mutex_) = false;
  std::vector<SeenRequest> seen_ GUARDED_BY(mutex_);
};

// A stand-in for the Feishu group robot that keeps its rules: at most 5 posts in any second and
// 100 in any minute by arrival (others are throttled, code 11232), a body of at most 20 KB
// (else 9499), the keyword 客户跟进提醒 (else 19024); a card it takes gets {"code":0,...}. It
// keeps the bodies it took. Answer runs on the server's thread, the rest on any.
class StandInRobot {
 public:
  Answer Take(const SeenRequest& request) {
    locking::MutexLock lock(mutex_);
    const auto now = request.received;
    std::size_t in_second = 0;
    std::size_t in_minute = 0;
    for (auto at : accepted_at_) {
      if (now - at < std::chrono::seconds(1)) ++in_second;
      if (now - at < std::chrono::seconds(60)) ++in_minute;
    }
    if (in_second >= 5 || in_minute >= 100) {
      ++throttled_;
      return Answer{Reply(200, "OK", R"({"code":11232,"data":{},"msg":"frequency limited"})")};
    }
    accepted_at_.push_back(now);
    if (request.body.size() > 20 * 1024) {
      ++refused_;
      return Answer{Reply(200, "OK", R"({"code":9499,"data":{},"msg":"Bad Request"})")};
    }
    if (request.body.find("客户跟进提醒") == std::string::npos) {
      ++refused_;
      return Answer{Reply(200, "OK", R"({"code":19024,"data":{},"msg":"Key Words Not Found"})")};
    }
    taken_.push_back(request.body);
    return Answer{Reply(200, "OK",
                        R"({"StatusCode":0,"StatusMessage":"success","code":0,)"
                        R"("data":{},"msg":"success"})")};
  }

  std::vector<std::string> Taken() {
    locking::MutexLock lock(mutex_);
    return taken_;
  }
  std::size_t Throttled() {
    locking::MutexLock lock(mutex_);
    return throttled_;
  }
  std::size_t Refused() {
    locking::MutexLock lock(mutex_);
    return refused_;
  }

 private:
  locking::Mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_at_ GUARDED_BY(mutex_);
  std::vector<std::string> taken_ GUARDED_BY(mutex_);
  std::size_t throttled_ GUARDED_BY(mutex_) = 0;
  std::size_t refused_ GUARDED_BY(mutex_) = 0;
};

}  // namespace webhook_testing
