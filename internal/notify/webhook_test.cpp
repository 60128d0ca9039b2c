/*
 * Exercises PostJSON over real loopback connections, and DescribeWebhookAddress on plain strings.
 * Most tests start a WebhookServer whose handler chooses the answer, post to it, then check the
 * Status, the PostReply and sometimes the requests the server recorded. A reply of whatever HTTP
 * status counts as success here, even 500 or 307; a failed Status means that no reply was
 * obtained.
 */
#include "internal/notify/webhook.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/notify/webhook_test_server.h"

namespace notify {
namespace {

using webhook_testing::Answer;
using webhook_testing::Reply;
using webhook_testing::SeenRequest;
using webhook_testing::WebhookServer;

// raw goes out byte for byte; status and body are what PostJSON must make of it.
struct ReplyCase {
  const char* name;
  std::string raw;
  int status;
  std::string body;
};

class PostJSONReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(PostJSONReplyTest, PostsTheBodyAndReportsTheReply) {
  const ReplyCase& reply_case = GetParam();
  WebhookServer server([&](const SeenRequest&) { return Answer{reply_case.raw}; });
  const std::string card = R"({"msg_type":"interactive","name":"客户 \u0026 co"})";

  PostReply reply;
  Status status = PostJSON(server.Url("/open-apis/bot/v2/hook/abc?x=1"), card, {}, &reply);

  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(reply.status, reply_case.status);
  EXPECT_EQ(reply.body, reply_case.body);
  // The server records a request before it answers, so the record is complete once PostJSON has
  // returned with a reply.
  std::vector<SeenRequest> seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /open-apis/bot/v2/hook/abc?x=1 HTTP/1.1\r\n"))
      << seen[0].head;
  // The line breaks on both sides pin the whole header line: a charset parameter after the type
  // would fail. The recorded head keeps its last line break, so the match works for the final
  // header too.
  EXPECT_NE(seen[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
      << seen[0].head;
  EXPECT_EQ(seen[0].body, card);
}

// NoContent has no Content-Length and must still end, with an empty body. Chunked sends "abc" as a
// chunk of 3 and "de" as a chunk of 2, which must arrive joined as "abcde" without the chunk
// sizes.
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
  const std::size_t bound = PostLimits{}.max_body_bytes;
  // Exactly the bound, one byte over and far over: each must give the first bound bytes and an OK
  // status, so an overlong reply is cut short rather than refused.
  for (std::size_t size : {bound, bound + 1, 4 * bound}) {
    SCOPED_TRACE(size);
    WebhookServer server(
        [&](const SeenRequest&) { return Answer{Reply(200, "OK", std::string(size, 'x'))}; });
    PostReply reply;
    Status status = PostJSON(server.Url(), "{}", {}, &reply);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(bound, 'x'));
  }
}

// A port that nothing listens on: bound once, then closed.
int ClosedPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero from the initialization above, which makes bind pick a free one;
  // getsockname then reads it back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// A redirect is handed back, never followed: the address carries the robot's token.
TEST(PostJSONTest, DoesNotFollowARedirect) {
  // Following the relative target would reach this same server and show as a second request.
  // Following the absolute one would bypass this server, so there the expected OK status and 307
  // are what catch it.
  for (const char* location : {"/moved", "http://127.0.0.2:1/hook"}) {
    SCOPED_TRACE(location);
    WebhookServer server([&](const SeenRequest&) {
      return Answer{
          Reply(307, "Temporary Redirect", "", "Location: " + std::string(location) + "\r\n")};
    });
    PostReply reply;
    Status status = PostJSON(server.Url(), R"({"a":1})", {}, &reply);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(server.Seen().size(), 1u);
  }
}

// Only a post whose whole request went out and whose reply then did not come in time counts as
// sent unanswered; a connection closed without a reply, or refused, does not.
TEST(PostJSONTest, TellsAPostSentWholeThatGotNoReply) {
  WebhookServer dropping([](const SeenRequest&) { return Answer{.raw = {}, .drop = true}; });
  PostReply reply;
  Status status = PostJSON(dropping.Url(), "{}", {}, &reply);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Empty reply from server");
  EXPECT_FALSE(reply.sent_unanswered);

  WebhookServer holding([](const SeenRequest&) { return Answer{.raw = {}, .hold = true}; });
  PostLimits limits;
  limits.total = std::chrono::milliseconds(200);
  // The server reads the whole body before its handler's hold takes effect, so all 100,000 bytes
  // have gone out when the 200 ms run out.
  status = PostJSON(holding.Url(), std::string(100'000, 'x'), limits, &reply);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("timed out"), std::string::npos) << status.message();
  EXPECT_TRUE(reply.sent_unanswered);
  holding.Release();

  // reply still holds sent_unanswered = true from the post before, so the check below also shows
  // that PostJSON resets it.
  status = PostJSON("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/hook", "{}", limits,
                    &reply);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(reply.sent_unanswered);
}

// A post given up while it waits ends within about a second, as "stopped".
TEST(PostJSONTest, APostGivenUpEndsSoon) {
  WebhookServer holding([](const SeenRequest&) { return Answer{.raw = {}, .hold = true}; });
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  PostLimits limits;
  // Turns true 100 ms after the post is set up, while the server is holding the connection, and
  // stays true from then on.
  limits.give_up = [&] { return std::chrono::steady_clock::now() >= give_up_at; };
  PostReply reply;
  Status status = PostJSON(holding.Url(), "{}", limits, &reply);
  // Taken before Release, so the time measured is that of the giving up alone.
  const auto ended = std::chrono::steady_clock::now();
  holding.Release();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "stopped");
  // The small request went out whole before the post was given up, so it counts as sent unanswered
  // although no time limit ended it.
  EXPECT_TRUE(reply.sent_unanswered);
  EXPECT_LT(ended - give_up_at, std::chrono::milliseconds(1'500));
}

// Scheme, host and port are kept, while the path and the query, where a token may stand, are
// dropped. The last three rows must be refused: an unsupported scheme, no scheme, and no host.
TEST(PostJSONTest, DescribesTheAddressWithoutItsToken) {
  struct {
    std::string url;
    std::string shown;  // empty: refused
  } cases[] = {
      {"https://open.feishu.cn/open-apis/bot/v2/hook/t0k3n", "https://open.feishu.cn"},
      {"http://127.0.0.1:8099/hook?x=secret", "http://127.0.0.1:8099"},
      {"ftp://host/hook", ""},
      {"open.feishu.cn/open-apis/bot/v2/hook/t0k3n", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string shown;
    Status status = DescribeWebhookAddress(c.url, &shown);
    // Success must coincide with a non-empty expected text, so one line covers both accepted and
    // refused rows.
    EXPECT_EQ(status.ok(), !c.shown.empty()) << status.message();
    if (status.ok()) {
      EXPECT_EQ(shown, c.shown);
    }
  }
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
    Status status = PostJSON(c.url, "{}", {}, &reply);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.message().empty());
    // An empty text is found in every message, so for those rows only the two checks above count:
    // the post fails, and with some explanation.
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status.message();
  }
}

}  // namespace
}  // namespace notify
