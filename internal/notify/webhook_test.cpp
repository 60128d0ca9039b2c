#include "internal/notify/webhook.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace notify {
namespace {

// What the test server saw of one request.
struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
};

// How the test server answers one request.
struct Answer {
  std::string raw;    // bytes sent back as they are
  bool drop = false;  // close without a reply
  bool hold = false;  // keep the connection silent until the server is released
};

std::string Reply(int status, std::string_view reason, std::string_view body,
                  std::string_view extra_headers = "") {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  raw += extra_headers;
  raw += "\r\n";
  raw += body;
  return raw;
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers each request through a
// function of the request and records what it saw.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<Answer(const SeenRequest&)> answer)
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

  ~LoopbackServer() {
    Release();
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string Url(std::string_view path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Lets held connections go.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      SeenRequest request;
      if (ReadRequest(connection, &request)) {
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(request);
        }
        Answer answer = answer_(request);
        if (answer.hold) {
          std::unique_lock lock(mutex_);
          released_changed_.wait(lock, [this] { return released_; });
        } else if (!answer.drop) {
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
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::vector<SeenRequest> seen_;
};

struct ReplyCase {
  const char* name;
  std::string raw;
  int status;
  std::string body;
};

class PostJSONReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(PostJSONReplyTest, PostsTheBodyAndReportsTheReply) {
  const ReplyCase& reply_case = GetParam();
  LoopbackServer server([&](const SeenRequest&) { return Answer{reply_case.raw}; });
  const std::string card = R"({"msg_type":"interactive","name":"客户 \u0026 co"})";

  PostReply reply;
  Status status = PostJSON(server.Url("/open-apis/bot/v2/hook/abc?x=1"), card, &reply);

  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(reply.status, reply_case.status);
  EXPECT_EQ(reply.body, reply_case.body);
  std::vector<SeenRequest> seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /open-apis/bot/v2/hook/abc?x=1 HTTP/1.1\r\n"))
      << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
      << seen[0].head;
  EXPECT_EQ(seen[0].body, card);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PostJSONReplyTest,
    testing::Values(
        ReplyCase{"Ok", Reply(200, "OK", R"({"code":0,"msg":"success"})"), 200,
                  R"({"code":0,"msg":"success"})"},
        ReplyCase{"NoContent", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204, ""},
        ReplyCase{"ServerError", Reply(500, "Internal Server Error", "boom"), 500, "boom"},
        ReplyCase{"Chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                  200, "abcde"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(PostJSONTest, ReadsAtMostTheBoundOfTheReplyBody) {
  const std::size_t bound = PostLimits{}.maxBodyBytes;
  for (std::size_t size : {bound, bound + 1, 4 * bound}) {
    SCOPED_TRACE(size);
    LoopbackServer server(
        [&](const SeenRequest&) { return Answer{Reply(200, "OK", std::string(size, 'x'))}; });
    PostReply reply;
    Status status = PostJSON(server.Url(), "{}", &reply);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(bound, 'x'));
  }
}

TEST(PostJSONTest, FollowsARedirectThatKeepsThePost) {
  LoopbackServer server([](const SeenRequest& request) {
    if (request.head.starts_with("POST /hook ")) {
      return Answer{Reply(307, "Temporary Redirect", "", "Location: /moved\r\n")};
    }
    return Answer{Reply(200, "OK", "moved ok")};
  });
  PostReply reply;
  Status status = PostJSON(server.Url(), R"({"a":1})", &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "moved ok");
  std::vector<SeenRequest> seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].head.starts_with("POST /moved HTTP/1.1\r\n")) << seen[1].head;
  EXPECT_EQ(seen[1].body, R"({"a":1})");
}

TEST(PostJSONTest, ADroppedConnectionIsAFailure) {
  LoopbackServer server([](const SeenRequest&) { return Answer{.raw = {}, .drop = true}; });
  PostReply reply;
  Status status = PostJSON(server.Url(), "{}", &reply);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Empty reply from server");
}

TEST(PostJSONTest, AReplyPastTheTotalLimitIsAFailure) {
  LoopbackServer server([](const SeenRequest&) { return Answer{.raw = {}, .hold = true}; });
  PostReply reply;
  PostLimits limits;
  limits.total = std::chrono::milliseconds(200);
  Status status = PostJSONWithLimits(server.Url(), "{}", &reply, limits);
  server.Release();
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("timed out"), std::string::npos) << status.message();
}

// A port that nothing listens on: bound once, then closed.
int ClosedPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

TEST(PostJSONTest, AnAddressThatGivesNoReplyFailsWithTheClientsText) {
  struct {
    std::string url;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/hook", "Failed to connect"},
      {"ftp://127.0.0.1/hook", "not supported"},
      {"127.0.0.1/hook", ""},
      {"", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PostReply reply;
    Status status = PostJSON(c.url, "{}", &reply);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.message().empty());
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status.message();
  }
}

}  // namespace
}  // namespace notify
