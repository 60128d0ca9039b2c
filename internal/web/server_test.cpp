/*
 * Runs the server end to end over loopback sockets: a test hands Server::Listen a small handler,
 * sends raw request bytes from a client and compares the bytes or parsed replies that come back.
 * The fixture owns the server and the thread inside Serve(), and its teardown frees parked
 * handlers, stops the server and joins that thread, in that order. Tests of the lanes park
 * handlers on a shared future to fill a pool and then show that other requests still get through.
 * The stream tests build on the same fixture and add a counting body source, whose log shows when
 * the server asks for pieces and when it lets the source go.
 */
#include "internal/web/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/locking/mutex.h"
#include "tests/support/http_client.h"

namespace web {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Connection;
using testing_support::FormatRequest;
using testing_support::HttpResponse;

// What the handler saw of a request, one "name=value" line each.
std::string Describe(const Request& r) {
  // A failed read gives a marker in place of the body, so a test can tell a broken body from an
  // empty one.
  std::string body;
  if (!r.body->ReadAll(&body)) body = "<read failed>";
  // The newline after each value lets a test match "host=\n" and so prove that a value is empty.
  // The body comes last and has no newline, so a match on it tests how it begins, not where it
  // ends.
  return "method=" + r.method + "\npath=" + r.path + "\nraw_path=" + r.raw_path +
         "\nquery=" + r.raw_query + "\nversion=" + std::to_string(r.version) + "\nhost=" + r.host +
         "\nx-note=" + r.header.Get("X-Note") + "\nbody=" + body;
}

void Describes(ResponseWriter& w, const Request& r) { w.Write(Describe(r)); }

// The blank line that ends the head is added straight after extra_headers, so a header passed in
// has to bring its own "\r\n". With none, Get("/a") gives "GET /a HTTP/1.1\r\nHost: test\r\n\r\n".
std::string Get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
         "\r\n";
}

// A server on a free port serving on a thread of its own for the length of one test.
class ServerTest : public ::testing::Test {
 protected:
  // A failed listen returns from here before a thread exists and leaves server_ null, which
  // TearDown takes as nothing to stop. A second Start in one test needs the first server torn
  // down, because assigning to a thread that is still joinable ends the process.
  void Start(Handler handler, ServerOptions options = {}) {
    Status status = Server::Listen(":0", std::move(handler), &server_, std::move(options));
    ASSERT_TRUE(status.ok()) << status.message();
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    // The server's destructor waits for running handlers to return, so one still parked on
    // released_ would hang the end of the test.
    ReleaseBlocked();
    // Stop makes Serve() return, and without it the join below would wait forever.
    server_->Stop();
    serving_.join();
  }

  // Serves every request with "served PATH"; a request for blocked_path first waits, counted in
  // blocked_, until ReleaseBlocked().
  void StartBlockingOn(const std::string& blocked_path, ServerOptions options = {}) {
    // The path is captured by value, since the handler lives on in the server after this call and
    // its argument are gone.
    Start(
        [this, blocked_path](ResponseWriter& w, const Request& r) {
          if (r.path == blocked_path) {
            // Counted before the wait, so a test that sees blocked_ reach n knows that n handlers
            // have each taken a thread. The count never goes down, even after the release.
            ++blocked_;
            released_.wait();
          }
          w.Write("served " + r.path);
        },
        std::move(options));
  }
  // Sends a GET of path on each of count connections of their own, and waits until handlers
  // of waiting of them block.
  std::vector<std::unique_ptr<Connection>> SendBlocked(const std::string& path, int count,
                                                       int waiting) {
    // The returned connections must be kept while the handlers are to stay busy, since dropping
    // one closes its socket. count may exceed what the lane can run at once, but waiting may not:
    // the polling loop has no time limit and would never end.
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < count; ++i) {
      connections.push_back(std::make_unique<Connection>(port()));
      EXPECT_TRUE(connections.back()->Send(Get(path)));
    }
    while (blocked_.load() < waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return connections;
  }
  void ReleaseBlocked() {
    // Setting a promise twice throws, and TearDown calls this again after a test has already done
    // so. The exchange lets the first call through and turns later ones into nothing.
    if (!release_called_.exchange(true)) release_.set_value();
  }
  int port() const { return server_->port(); }

  // The connection is new and closes on return, so this suits tests that don't care about
  // keep-alive. head is for replies to HEAD, where a Content-Length is not followed by a body.
  HttpResponse Exchange(const std::string& request, bool head = false) {
    Connection connection(port());
    EXPECT_TRUE(connection.Send(request));
    return connection.Read(head);
  }

  // Null until Start succeeds; TearDown relies on that.
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::promise<void> release_;
  // Shared, so that many handlers can wait on the one release, and those that arrive after it pass
  // straight through. It is initialized from release_, so it has to stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> release_called_{false};
  std::atomic<int> blocked_{0};
};

TEST_F(ServerTest, KeepAliveServesRequestsInTurnWithDateAndLength) {
  Start(Describes);
  Connection connection(port());
  for (const char* path : {"/first", "/second"}) {
    ASSERT_TRUE(connection.Send(Get(path)));
    // The reply is read before the next request goes out, so the second round proves that the
    // connection survived an exchange and was not just fed two requests at once.
    HttpResponse response = connection.Read();
    ASSERT_EQ(response.status, 200) << response.reason;
    EXPECT_EQ(response.reason, "OK");
    EXPECT_THAT(response.body, HasSubstr(std::string("path=") + path + "\n"));
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
    // The moment of the reply can't be known in advance, so the shape of the HTTP date is checked,
    // down to the two-digit day and the literal GMT.
    EXPECT_TRUE(std::regex_match(
        response.Header("Date"),
        std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep)"
                   R"(|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
        << response.Header("Date");
    // HTTP/1.1 keeps connections open by default, so a reply that keeps one open needs no
    // Connection header.
    EXPECT_FALSE(response.HasHeader("Connection"));
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start(Describes);
  Connection connection(port());
  // One send carries three requests, so the second and third are already waiting while the first
  // is handled; a reply out of turn would show the wrong path.
  ASSERT_TRUE(connection.Send(Get("/one") + Get("/two") + Get("/three")));
  for (const char* path : {"/one", "/two", "/three"}) {
    HttpResponse response = connection.Read();
    EXPECT_THAT(response.body, HasSubstr(std::string("path=") + path + "\n"));
  }
}

TEST_F(ServerTest, ClientAskingForCloseGetsConnectionClose) {
  Start(Describes);
  Connection connection(port());
  ASSERT_TRUE(connection.Send(Get("/", "Connection: close\r\n")));
  HttpResponse response = connection.Read();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Connection"), "close");
  EXPECT_TRUE(connection.WaitForClose());
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  Start(Describes);
  {
    Connection connection(port());
    ASSERT_TRUE(connection.Send("GET /old HTTP/1.0\r\n\r\n"));
    HttpResponse response = connection.Read();
    EXPECT_EQ(response.status, 200);
    EXPECT_THAT(response.body, HasSubstr("version=10\n"));
    // HTTP/1.0 requires no Host header, so the request is accepted and its host is empty; the
    // newline in the match is what proves the emptiness.
    EXPECT_THAT(response.body, HasSubstr("host=\n"));
    EXPECT_TRUE(connection.WaitForClose());
  }
  Connection connection(port());
  // The second round goes over the same connection, which shows that the promise of keep-alive in
  // the first reply was kept.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connection.Send("GET /kept HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    HttpResponse response = connection.Read();
    EXPECT_EQ(response.status, 200) << response.reason;
    EXPECT_EQ(response.Header("Connection"), "keep-alive");
  }
}

TEST_F(ServerTest, ChunkedBodyIsReassembled) {
  Start(Describes);
  // The first chunk gives 5 bytes, "hello", and the second 6, " world", with its extension after
  // the semicolon left out of the data. The zero chunk ends the body, so the handler reads 11
  // bytes.
  HttpResponse response = Exchange(
      "POST /up HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, HasSubstr("body=hello world"));
}

TEST_F(ServerTest, ExpectContinueGetsInterimReplyBeforeTheBody) {
  Start(Describes);
  Connection connection(port());
  ASSERT_TRUE(connection.Send(
      "PUT /up HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The handler asks for the body at once, and that is what brings the interim reply. The client
  // holds back "hello" until it arrives, so a server that waited for the body first would leave
  // both sides waiting.
  HttpResponse interim = connection.Read();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(connection.Send("hello"));
  HttpResponse response = connection.Read();
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, HasSubstr("body=hello"));
}

TEST_F(ServerTest, UnknownExpectationIsRefused) {
  Start(Describes);
  HttpResponse response = Exchange(Get("/", "Expect: something-else\r\n"));
  EXPECT_EQ(response.status, 417);
  EXPECT_EQ(response.Header("Connection"), "close");
}

TEST_F(ServerTest, HeadGetsTheHeaderOfGetWithoutBody) {
  Start([](ResponseWriter& w, const Request& r) {
    if (r.path == "/text") w.Write("twelve bytes");
  });
  Connection connection(port());
  // Both requests go out together, so the reply to GET follows the reply to HEAD directly on the
  // connection.
  ASSERT_TRUE(connection.Send("HEAD /text HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/text")));
  HttpResponse head = connection.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "12");
  // Were a body sent for HEAD, it would be read as the start of the next response.
  HttpResponse get = connection.Read();
  EXPECT_EQ(get.status, 200) << get.reason;
  EXPECT_EQ(get.body, "twelve bytes");

  ASSERT_TRUE(connection.Send("HEAD /empty HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/empty")));
  // The handler writes nothing for this path. The reply to HEAD then states no length, while the
  // same silence on GET is a body known to be empty, with length 0.
  EXPECT_FALSE(connection.Read(true).HasHeader("Content-Length"));
  EXPECT_EQ(connection.Read().Header("Content-Length"), "0");
}

TEST_F(ServerTest, StatusesWithoutBodyCarryNoLength) {
  Start([](ResponseWriter& w, const Request& r) {
    // The length is deliberately shorter than the 7 bytes written below, so that its effect shows:
    // with status 200 the client gets 5 bytes, "ignor".
    w.header().Set("Content-Length", "5");
    w.header().Set("Content-Type", "text/plain");
    // The path picks the status: "/204" loses its slash and becomes 204.
    w.WriteStatus(std::atoi(r.path.substr(1).c_str()));
    w.Write("ignored");
  });
  for (const char* status : {"204", "304"}) {
    Connection connection(port());
    // The request for /200 follows on the same connection, so body bytes wrongly sent after a 204
    // or 304 would be read as the start of its reply and spoil it.
    ASSERT_TRUE(connection.Send(Get(std::string("/") + status) + Get("/200")));
    HttpResponse response = connection.Read();
    EXPECT_EQ(std::to_string(response.status), status);
    EXPECT_FALSE(response.HasHeader("Content-Length")) << status;
    EXPECT_FALSE(response.HasHeader("Content-Type")) << status;
    // The handler's own Content-Length holds where a body is allowed.
    HttpResponse next = connection.Read();
    EXPECT_EQ(next.status, 200) << next.reason;
    EXPECT_EQ(next.body, "ignor");
  }
}

TEST_F(ServerTest, HandlerHeadersGoOutAndUnknownStatusGetsGenericText) {
  Start([](ResponseWriter& w, const Request&) {
    w.header().Set("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    w.header().Add("X-Multi", "a");
    w.header().Add("X-Multi", "b");
    // A line break inside a value would start a new header line if it went out as it stands; the
    // test looks for a header named Injected to rule that out.
    w.header().Set("X-Bad", "line\r\nInjected: yes");
    w.WriteStatus(599);
  });
  HttpResponse response = Exchange(Get("/"));
  EXPECT_EQ(response.status, 599);
  // 599 has no standard reason phrase, so the number itself is put into the text.
  EXPECT_EQ(response.reason, "status code 599");
  EXPECT_EQ(response.Header("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_FALSE(response.HasHeader("Injected"));
  std::vector<std::string> multi;
  // The raw list is walked so that both values are seen: fields added under one name go out
  // separately, in the order they were added.
  for (const auto& [name, value] : response.headers) {
    if (name == "X-Multi") multi.push_back(value);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ServerTest, HeaderChangesAfterTheStatusStayOutOfTheReply) {
  Start([](ResponseWriter& w, const Request&) {
    w.header().Set("X-Before", "sent");
    w.WriteStatus(202);
    // What was set stays readable; changes now reach nothing.
    w.header().Set("X-Seen", w.header().Get("X-Before"));
    // The reply's header was fixed by WriteStatus, so this removal must not reach it; the client
    // still finds X-Before.
    w.header().Del("X-Before");
    w.Write("body");
  });
  HttpResponse response = Exchange(Get("/"));
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.Header("X-Before"), "sent");
  EXPECT_FALSE(response.HasHeader("X-Seen"));
  EXPECT_EQ(response.body, "body");
}

TEST_F(ServerTest, LargeBodyArrivesIntact) {
  constexpr std::size_t kSize = 30 << 20;
  // The first term repeats every 251 bytes, so on its own it would miss a block lost in a multiple
  // of that. The second shifts the pattern by one every 4093 bytes: byte 4093 is 38 where the
  // first term alone gives 37.
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 7 + i / 4093) % 251); };
  Start([&](ResponseWriter& w, const Request& r) {
    std::string chunk(1 << 16, '\0');
    std::size_t position = 0;
    bool intact = true;
    // Read gives no value on failure and 0 at the end of the body. Both end the loop, and the
    // length check below then tells a body cut short from a whole one.
    while (std::optional<std::size_t> got = r.body->Read(chunk.data(), chunk.size())) {
      if (*got == 0) break;
      for (std::size_t i = 0; i < *got; ++i) intact = intact && chunk[i] == byte_at(position + i);
      position += *got;
    }
    intact = intact && position == kSize;
    w.Write(std::to_string(position) + (intact ? " intact" : " damaged"));
  });
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = byte_at(i);
  // A small body first, on the same connection, so the large one must not inherit from it.
  Connection connection(port());
  ASSERT_TRUE(connection.Send(FormatRequest("POST", "/upload", "small", {}, "test", false)));
  // "small" is 5 bytes and not kSize, so "damaged" is the expected answer here. It shows that the
  // handler read exactly this body and none of the request that follows.
  EXPECT_EQ(connection.Read().body, "5 damaged");
  ASSERT_TRUE(connection.Send(FormatRequest("POST", "/upload", body, {}, "test", false)));
  EXPECT_EQ(connection.Read().body, std::to_string(kSize) + " intact");
}

TEST_F(ServerTest, SlowHandlerAndSlowClientsHoldUpNoOtherRequest) {
  std::promise<void> slow_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Start([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") {
      // A promise takes one value, so this handler can serve a single request for /slow.
      slow_started.set_value();
      // The bound lets the handler return with a telling answer if the release never comes,
      // instead of holding up the server's destructor for good.
      bool freed = released.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      w.Write(freed ? "released" : "never released");
    } else {
      w.Write("fast");
    }
  });
  Connection slow(port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  // The other clients start once the slow handler is known to be running; otherwise the fast
  // request might be served before there was anything to hold it up.
  ASSERT_EQ(slow_started.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  // A client stuck inside its header and one stuck inside its body.
  Connection stuck_header(port());
  ASSERT_TRUE(stuck_header.Send("GET / HTTP/1.1\r\nHost: te"));
  Connection stuck_body(port());
  ASSERT_TRUE(stuck_body.Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\nabc"));

  EXPECT_EQ(Exchange(Get("/fast")).body, "fast");
  release.set_value();
  EXPECT_EQ(slow.Read().body, "released");
}

// The header of the replies the server gives by itself before closing.
const std::string kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

TEST_F(ServerTest, MalformedRequestsGetBadRequestAndClose) {
  Start(Describes);
  // The first field is sent as it stands, the second is the status text of the reply. The last
  // case has a good head and fails at its chunk size "zz", after the handler has begun reading,
  // and still has to end in the server's error and not in the handler's "<read failed>" text.
  const std::pair<std::string, std::string> cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: test\r\n\r\n", "400 Bad Request"},
      {"GET /a%2 HTTP/1.1\r\nHost: test\r\n\r\n", "400 Bad Request"},
      {"GET relative HTTP/1.1\r\nHost: test\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request: malformed Host header"},
      {"GET / HTTP/2.0\r\nHost: test\r\n\r\n",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "400 Bad Request"},
  };
  for (const auto& [request, reply] : cases) {
    Connection connection(port());
    ASSERT_TRUE(connection.Send(request));
    // The whole reply is compared byte for byte. The text appears twice because the body repeats
    // the status line after the version: "HTTP/1.1 400 Bad Request", the fixed headers, then "400
    // Bad Request".
    EXPECT_EQ(connection.ReadToEnd(), "HTTP/1.1 " + reply + kErrorHeaders + reply) << request;
  }
}

// Framing that two parsers could read differently is refused and ends the connection, so that
// what follows it, which another reading would take for a second request, is never answered.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndNothingBehindItIsServed) {
  Start(Describes);
  const std::string head = "POST / HTTP/1.1\r\nHost: test\r\n";
  const std::string smuggled = Get("/smuggled");
  // A complete chunked body: 2 bytes, "hi", then the zero chunk. Whichever way the framing is
  // read, a full request could end here, and so the one sent behind it would be next in line.
  const std::string chunks = "2\r\nhi\r\n0\r\n\r\n";
  // A length together with chunked in either order, codings that resemble chunked, chunked given
  // twice, and a chunk extension of 64 KiB, which is too long.
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n" + chunks, "400 Bad Request"},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\nhi", "400 Bad Request"},
      {"Transfer-Encoding: identity, chunked\r\n\r\n" + chunks, "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\n\r\n5;" + std::string(64 * 1024, 'e') +
           "\r\nhello\r\n0\r\n\r\n",
       "400 Bad Request"},
  };
  for (const auto& [rest, reply] : cases) {
    Connection connection(port());
    ASSERT_TRUE(connection.Send(head + rest + smuggled));
    // Reading to the end and finding exactly one error reply proves two things: the connection was
    // closed, and the request behind the bad one got no answer.
    EXPECT_EQ(connection.ReadToEnd(), "HTTP/1.1 " + reply + kErrorHeaders + reply)
        << rest.substr(0, 60);
  }
  Connection connection(port());
  // The framing is clear in this case, but the gzip coding is not supported, so the answer is 501.
  // Its body is a text of its own and does not repeat the status line as the 400 replies do.
  ASSERT_TRUE(connection.Send(head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks));
  EXPECT_EQ(connection.ReadToEnd(),
            "HTTP/1.1 501 Not Implemented" + kErrorHeaders + "Unsupported transfer encoding");
}

TEST_F(ServerTest, OversizedHeaderGets431) {
  Start(Describes);
  Connection connection(port());
  // 1100 KiB is over the default head limit. HeaderValuesMayUseTheWholeHeadLimit gets 1000 KiB and
  // another 20000 bytes through, so the limit lies between the two; a change of the default has to
  // keep both tests in mind.
  ASSERT_TRUE(connection.Send(Get("/", "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n")));
  EXPECT_THAT(connection.ReadToEnd(),
              StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

// The method and target are what gets sent; the other fields are what the handler should see, in
// the order Describe prints them.
struct TargetCase {
  std::string method;
  std::string target;
  std::string path;
  std::string raw_path;
  std::string query;
  std::string host;
};

TEST_F(ServerTest, TargetIsSplitAndDecoded) {
  Start(Describes);
  // raw_path is filled when encoding the decoded path again would not give back what was sent:
  // "/a%2Fb" decodes to "/a/b", which hides the escaped slash, so the original is kept. "/a%20b"
  // comes back the same and leaves it empty. A plus sign stays a plus in a path, and the first
  // question mark starts the query, so "/p?q=1?2" has the query "q=1?2".
  const TargetCase cases[] = {
      {"GET", "/a%20b?x=1&y=%20", "/a b", "", "x=1&y=%20", "test"},
      {"GET", "/a%2Fb", "/a/b", "/a%2Fb", "", "test"},
      {"GET", "/a%2db", "/a-b", "/a%2db", "", "test"},
      {"GET", "/caf%C3%A9", "/caf\xC3\xA9", "", "", "test"},
      {"GET", "/api/customers/abc%3Fx", "/api/customers/abc?x", "", "", "test"},
      {"GET", "/a+b?", "/a+b", "", "", "test"},
      {"GET", "/p?q=1?2", "/p", "", "q=1?2", "test"},
      {"GET", "//double", "//double", "", "", "test"},
      {"GET", "http://example.com:8080/p?q=1", "/p", "", "q=1", "example.com:8080"},
      {"OPTIONS", "/x", "/x", "", "", "test"},
  };
  for (const TargetCase& c : cases) {
    // The Host header is "test" throughout. The one absolute target has its own host, and that one
    // wins: the handler sees "example.com:8080".
    HttpResponse response = Exchange(c.method + " " + c.target + " HTTP/1.1\r\nHost: test\r\n\r\n");
    ASSERT_EQ(response.status, 200) << c.target;
    // The match runs from the method to the newline after the host in one piece, so a wrong or
    // unexpectedly filled field anywhere between breaks it.
    EXPECT_THAT(response.body,
                HasSubstr("method=" + c.method + "\npath=" + c.path + "\nraw_path=" + c.raw_path +
                          "\nquery=" + c.query + "\nversion=11\nhost=" + c.host + "\n"))
        << c.target;
  }
}

TEST_F(ServerTest, HeaderNamesAreCanonicalAndValuesTrimmed) {
  Request seen;
  Start([&](ResponseWriter& w, const Request& r) {
    // Copied before the reply is written, so the test may look at it once it has the response.
    seen = r;
    w.Write("ok");
  });
  HttpResponse response = Exchange(Get("/", "x-note: \t padded value \t\r\nX-NOTE: second\r\n"));
  ASSERT_EQ(response.status, 200);
  // Spaces and tabs around a value are dropped and those inside it stay. Names that differ only in
  // case are one header, whose values keep their order.
  EXPECT_EQ(seen.header.Values("X-Note"), (std::vector<std::string>{"padded value", "second"}));
  ASSERT_FALSE(seen.header.fields().empty());
  // Host was sent first, yet the first stored field is X-Note: the host is moved into
  // Request::host and does not stay among the headers.
  EXPECT_EQ(seen.header.fields()[0].first, "X-Note");
  EXPECT_FALSE(seen.header.Has("Host"));
  EXPECT_EQ(seen.host, "test");
  EXPECT_THAT(seen.remote_address, StartsWith("127.0.0.1:"));
}

// The client of a request is its peer, unless that peer is a trusted proxy: then the client
// its X-Forwarded-For names; the header of any other peer is ignored.
TEST_F(ServerTest, ClientAddressComesFromTheHeaderOfATrustedProxyOnly) {
  // The test's peer is 127.0.0.1. In the first round that is the trusted proxy, so its header
  // counts; in the second another address is trusted and the same header must change nothing.
  for (const char* trusted : {"127.0.0.1", "10.0.0.7"}) {
    ServerOptions options;
    ASSERT_TRUE(TrustedProxies::Parse(trusted, &options.trusted_proxies).ok());
    Start([](ResponseWriter& w, const Request& r) { w.Write(r.client_address); },
          std::move(options));
    const std::string expected = trusted == std::string("127.0.0.1") ? "203.0.113.5" : "127.0.0.1";
    EXPECT_EQ(Exchange(Get("/", "X-Forwarded-For: 6.6.6.6, 203.0.113.5\r\n")).body, expected)
        << trusted;
    EXPECT_EQ(Exchange(Get("/")).body, "127.0.0.1") << trusted;
    // The server is taken down by hand because Start needs serving_ to be joined before the next
    // round. Resetting server_ also makes the fixture's own TearDown return early after the last
    // round, where a second join would throw.
    TearDown();
    server_.reset();
  }
}

TEST_F(ServerTest, OptionsStarIsAnsweredByTheServer) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, const Request&) {
    ++calls;
    w.Write("handler");
  });
  HttpResponse response = Exchange("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Length"), "0");
  EXPECT_EQ(calls.load(), 0);
  // A body it came with is dropped, not read as the next request.
  Connection connection(port());
  // The body "GET / HTTP/1" is exactly the 12 bytes announced. Left in the input, it would run
  // into the next request line and give "GET / HTTP/1GET /after HTTP/1.1", which is malformed;
  // dropped, it leaves a proper request for /after.
  ASSERT_TRUE(
      connection.Send("OPTIONS * HTTP/1.1\r\nHost: test\r\nContent-Length: 12\r\n\r\n"
                      "GET / HTTP/1" +
                      Get("/after")));
  EXPECT_EQ(connection.Read().status, 200);
  EXPECT_EQ(connection.Read().body, "handler");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, ThrowingHandlerGets500AndTheServerGoesOn) {
  Start([](ResponseWriter& w, const Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  Connection connection(port());
  ASSERT_TRUE(connection.Send(Get("/throw")));
  EXPECT_THAT(connection.ReadToEnd(), StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  // Sent on a new connection, since the one whose handler threw has been closed.
  EXPECT_EQ(Exchange(Get("/after")).body, "fine");
}

// A temporary file filled with a known pattern, open for reading.
std::shared_ptr<OpenFile> PatternFile(std::size_t size, std::string* content) {
  char name[] = "/tmp/web-sendfile-XXXXXX";
  // mkstemp writes the real name into the array, so it can't be a string literal. The file is
  // unlinked next and lives on through the descriptor alone, so nothing is left in /tmp once that
  // is closed.
  int fd = ::mkstemp(name);
  ::unlink(name);
  content->resize(size);
  // The alphabet repeats every 26 bytes, so the byte at offset 100 is 'a' + 22, a 'w'.
  for (std::size_t i = 0; i < size; ++i) (*content)[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(::write(fd, content->data(), size), static_cast<ssize_t>(size));
  return std::make_shared<OpenFile>(fd);
}

TEST_F(ServerTest, FileSegmentsAreSentBetweenTextSegments) {
  std::string content;
  std::shared_ptr<OpenFile> file = PatternFile(12 << 20, &content);
  Start([&](ResponseWriter& w, const Request&) {
    w.Write("<");
    // The arguments after the file are an offset and a length. This segment starts at byte 100 and
    // ends inside the 12 MiB file; the later one takes bytes 3 to 7, "defgh".
    w.WriteFile(file, 100, 10 << 20);
    w.Write("|");
    w.WriteFile(file, 3, 5);
    w.Write(">");
  });
  std::string expected = "<" + content.substr(100, 10 << 20) + "|" + content.substr(3, 5) + ">";
  Connection connection(port());
  // The HEAD in the middle has to give the full length without a byte of the file, or the third
  // reply would be read from the wrong place.
  ASSERT_TRUE(
      connection.Send(Get("/file") + "HEAD /file HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/file")));
  HttpResponse response = connection.Read();
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(expected.size()));
  EXPECT_TRUE(response.body == expected) << "body of " << response.body.size() << " bytes differs";
  HttpResponse head = connection.Read(true);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(expected.size()));
  EXPECT_TRUE(connection.Read().body == expected);
}

TEST_F(ServerTest, TextLargerThanTheSocketTakesBeforeAFileArrivesWhole) {
  std::string content;
  std::shared_ptr<OpenFile> file = PatternFile(1 << 20, &content);
  // 8 MiB is meant to exceed what the socket accepts in one go, so the rest of the text has to go
  // out before the first byte of the file.
  const std::string text(8 << 20, 't');
  Start([&](ResponseWriter& w, const Request&) {
    w.Write(text);
    w.WriteFile(file, 0, 1 << 20);
  });
  Connection connection(port());
  ASSERT_TRUE(connection.Send(Get("/file")));
  // The kernel takes only part of the text while nobody reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HttpResponse response = connection.Read();
  EXPECT_TRUE(response.body == text + content)
      << "body of " << response.body.size() << " bytes differs";
}

TEST_F(ServerTest, AReplyOfAHundredThousandPiecesArrivesWhole) {
  // As a multipart reply of many one-byte ranges is built: text, then one byte of the file.
  constexpr int kPieces = 100'000;
  std::string content;
  std::shared_ptr<OpenFile> file = PatternFile(kPieces, &content);
  std::string expected;
  // The expected body is 200,000 bytes, a dash and a letter in turn, so a piece lost, doubled or
  // out of place shifts everything behind it.
  for (int i = 0; i < kPieces; ++i)
    expected += "-" + content.substr(static_cast<std::size_t>(i), 1);
  Start([&](ResponseWriter& w, const Request&) {
    for (int i = 0; i < kPieces; ++i) {
      w.Write("-");
      w.WriteFile(file, static_cast<std::uint64_t>(i), 1);
    }
  });
  Connection connection(port());
  // The second request checks that the connection is in order again after sending so many pieces.
  ASSERT_TRUE(connection.Send(Get("/pieces") + Get("/pieces")));
  for (int round = 0; round < 2; ++round) {
    HttpResponse response = connection.Read();
    EXPECT_TRUE(response.body == expected)
        << "body of " << response.body.size() << " bytes differs";
  }
}

TEST_F(ServerTest, FileShorterThanPromisedEndsTheConnection) {
  std::string content;
  std::shared_ptr<OpenFile> file = PatternFile(10, &content);
  // The reply promises 20 bytes and the file holds 10. The header is already out when the shortage
  // shows, so closing the connection is the one way left to tell the client.
  Start([&](ResponseWriter& w, const Request&) { w.WriteFile(file, 0, 20); });
  Connection connection(port());
  ASSERT_TRUE(connection.Send(Get("/")));
  // Status 0 is how the test client reports a reply that was cut short.
  EXPECT_EQ(connection.Read().status, 0);
}

// A plain loopback socket connected to port, for clients the test client cannot play.
int ConnectRaw(int port) {
  // The caller owns the descriptor and closes it. A failed connect is recorded, but the descriptor
  // is returned all the same.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST_F(ServerTest, ClientsDroppingDownloadsCostOnlyTheirConnections) {
  std::string content;
  std::shared_ptr<OpenFile> file = PatternFile(8 << 20, &content);
  Start([&](ResponseWriter& w, const Request& r) {
    // The size is that of the whole file, 8 MiB, so the reply is still under way when the client
    // leaves after a few bytes.
    if (r.path == "/file") return w.WriteFile(file, 0, content.size());
    w.Write("alive");
  });
  for (int i = 0; i < 5; ++i) {
    int fd = ConnectRaw(port());
    std::string request = Get("/file");
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char first[10];
    // Waiting for the first bytes makes sure the reply has started, so the reset below hits the
    // server while it is sending.
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);
    // Closing with unread data and no linger resets the connection mid-reply.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  // A write to a connection that was reset must not end the process or upset the server; that it
  // still answers here shows both.
  EXPECT_EQ(Exchange(Get("/")).body, "alive");
}

TEST_F(ServerTest, HeaderValuesMayUseTheWholeHeadLimit) {
  Start([](ResponseWriter& w, const Request& r) {
    w.Write(std::to_string(r.header.Get("X-Big").size()) + " " +
            std::to_string(r.header.Get("Authorization").size()));
  });
  for (std::size_t size :
       {std::size_t{70} << 10, std::size_t{100} << 10, std::size_t{1000} << 10}) {
    const std::string value(size, 'v');
    HttpResponse response = Exchange(Get(
        "/", "X-Big: " + value + "\r\nAuthorization: Bearer " + value.substr(0, 20000) + "\r\n"));
    EXPECT_EQ(response.status, 200) << size;
    // 20007 is "Bearer " with its 7 characters plus the 20000 of the token, so neither value is
    // cut although together they come close to the limit.
    EXPECT_EQ(response.body, std::to_string(size) + " 20007");
  }
}

TEST_F(ServerTest, ARequestRefusedFromItsHeadReceivesNoBody) {
  std::atomic<int> calls{0};
  // The handler never touches the body. That is what the cases below depend on, since reading is
  // what makes the server send "100 Continue" and wait for data.
  Start([&](ResponseWriter& w, const Request&) {
    ++calls;
    Error(w, "refused", 401);
  });
  // The client waits for "100 Continue", which never comes: the refusal does.
  {
    Connection connection(port());
    ASSERT_TRUE(
        connection.Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 100000000\r\n"
                        "Expect: 100-continue\r\n\r\n"));
    std::string reply = connection.ReadToEnd();
    // The reply is read raw from its first byte, so starting with 401 also proves that no interim
    // 100 came before it.
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  }
  // A client that sends a large body at once gets the reply and the end of the connection,
  // not a wait for the rest.
  {
    Connection connection(port());
    // Of the 100,000,000 bytes announced 1 MiB is sent. Far more than the 256 KiB the server is
    // willing to drain remains, so it closes instead of reading on.
    ASSERT_TRUE(
        connection.Send("PUT / HTTP/1.1\r\nHost: test\r\nContent-Length: 100000000\r\n\r\n" +
                        std::string(1 << 20, 'b')));
    HttpResponse response = connection.Read();
    EXPECT_EQ(response.status, 401);
    EXPECT_TRUE(connection.WaitForClose());
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ServerTest, ASmallUnreadBodyIsDroppedAndTheConnectionGoesOn) {
  Start([](ResponseWriter& w, const Request& r) { w.Write("seen " + r.path); });
  Connection connection(port());
  // 200,000 bytes is below the drain limit of 262,144, so the unread body is thrown away and the
  // connection kept. The second request does the same with a chunked body, where the server has to
  // find the end by its framing.
  ASSERT_TRUE(
      connection.Send("POST /first HTTP/1.1\r\nHost: test\r\nContent-Length: 200000\r\n\r\n" +
                      std::string(200000, 'x') +
                      "POST /second HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n"
                      "\r\n5\r\nhello\r\n0\r\n\r\n" +
                      Get("/third")));
  for (const char* path : {"/first", "/second", "/third"}) {
    EXPECT_EQ(connection.Read().body, std::string("seen ") + path);
  }
}

TEST_F(ServerTest, OverlongChunkFramingIsRefused) {
  Start(Describes);
  const std::string head = "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // An endless chunk extension, an endless chunk size made of zeros, and an endless trailer line
  // after a complete body: three places where a line might be collected without bound.
  const std::string cases[] = {
      "5;" + std::string(10000, 'e'),
      std::string(10000, '0'),
      "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(10000, 't'),
  };
  for (const std::string& framing : cases) {
    // Nothing ends the line: the server must not wait for its end.
    Connection connection(port());
    ASSERT_TRUE(connection.Send(head + framing));
    EXPECT_THAT(connection.ReadToEnd(), StartsWith("HTTP/1.1 400 Bad Request\r\n"))
        << framing.substr(0, 20);
  }
}

// Short enough to run out within a test. The time limit for quick-lane bodies and the shutdown
// grace keep their defaults.
ServerOptions ShortLimits() {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  options.stall_timeout = std::chrono::milliseconds(300);
  options.idle_timeout = std::chrono::milliseconds(300);
  return options;
}

TEST_F(ServerTest, ConnectionsThatStopProgressingAreClosed) {
  // Describes reads the body, so in the third case a handler is waiting for data when the stall
  // limit strikes; the first two never reach a handler.
  Start(Describes, ShortLimits());
  const std::string cases[] = {
      "",                                                                // idle from the start
      "GET / HTTP/1.1\r\nHost: te",                                      // a head unfinished
      "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc",  // a body stalled
  };
  for (const std::string& sent : cases) {
    Connection connection(port());
    ASSERT_TRUE(connection.Send(sent));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(connection.WaitForClose()) << sent;
    // The limits are 300 ms but are checked by a periodic sweep, so a close may come somewhat
    // later. Five seconds leaves room for that and is still far below the defaults of minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << sent;
  }
  // A kept-alive connection idle after its reply.
  Connection kept(port());
  ASSERT_TRUE(kept.Send(Get("/")));
  EXPECT_EQ(kept.Read().status, 200);
  EXPECT_TRUE(kept.WaitForClose());
}

TEST_F(ServerTest, ASlowBodyThatKeepsComingIsReadWhole) {
  Start(Describes, ShortLimits());
  Connection connection(port());
  // The head is complete, so the handler starts and waits in its read while the bytes trickle in;
  // it is the stall limit that applies, and every byte that arrives renews it.
  ASSERT_TRUE(connection.Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 12\r\n\r\n"));
  // Twelve bytes over 1.2 s, four times the stall limit, each within it.
  for (char c : std::string("slow-but-on!")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(connection.Send(std::string(1, c)));
  }
  HttpResponse response = connection.Read();
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, HasSubstr("body=slow-but-on!"));
}

TEST_F(ServerTest, ShutdownFinishesRequestsInFlightThenServeReturns) {
  std::promise<void> started;
  Start([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") {
      started.set_value();
      // Longer than it takes to call Shutdown, and well within the default grace of 5 seconds, so
      // the request is in flight during the shutdown but not abandoned.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    w.Write("done " + r.path);
  });
  Connection idle(port());
  ASSERT_TRUE(idle.Send(Get("/first")));
  EXPECT_EQ(idle.Read().body, "done /first");
  Connection busy(port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  // Without this wait the shutdown could come before the request was taken up, and its connection
  // would count as idle.
  started.get_future().wait();
  const int listened_on = port();
  server_->Shutdown();
  HttpResponse response = busy.Read();
  EXPECT_EQ(response.body, "done /slow");
  // The client did not ask for this. The reply is written after the shutdown began, so it
  // announces that the connection ends with it.
  EXPECT_EQ(response.Header("Connection"), "close");
  EXPECT_TRUE(idle.WaitForClose());
  // Stop is not called here: the join returns because Serve() ends by itself once the last
  // connection is done.
  serving_.join();
  EXPECT_FALSE(Connection(listened_on).connected());
  // TearDown joins serving_, which was joined above, and joining it again would throw. A thread
  // that does nothing gives it something to join.
  serving_ = std::thread([] {});
}

TEST_F(ServerTest, FilesPreflightsAndTheLoginNeverQueueBehindBlockedHandlers) {
  ServerOptions options;
  options.lane = [](const Request& r) {
    if (r.path == "/file") return Lane::kNetwork;
    if (r.path == "/login") return Lane::kQuick;
    return Lane::kBlocking;
  };
  // The blocking pool has at least 16 threads whatever the machine, so waiting below for 16
  // blocked handlers is bound to succeed, while the 200 requests are there to queue up behind
  // them.
  StartBlockingOn("/store", options);
  // More stuck store requests than the blocking pool has threads.
  std::vector<std::unique_ptr<Connection>> stuck = SendBlocked("/store", 200, 16);
  EXPECT_EQ(Exchange(Get("/file")).body, "served /file");
  EXPECT_EQ(Exchange("POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}").body,
            "served /login");
  // The replies can't be read before this. Requests still queued get a thread afterwards and find
  // the future ready, so they don't wait at all.
  ReleaseBlocked();
  for (auto& connection : stuck) EXPECT_EQ(connection->Read().body, "served /store");
}

TEST_F(ServerTest, WaitingHandlersHaveThreadsOfTheirOwnAndNoMore) {
  ServerOptions options;
  options.waiting_threads = 3;
  options.lane = [](const Request& r) {
    return r.path == "/poll" ? Lane::kWaits : Lane::kBlocking;
  };
  StartBlockingOn("/poll", options);
  // Five polls for three threads: the call returns once three handlers block, and the other two
  // stay queued.
  std::vector<std::unique_ptr<Connection>> polls = SendBlocked("/poll", 5, 3);
  // A blocking-lane request gets through while the waits lane is full, which shows that the two
  // share no threads.
  EXPECT_EQ(Exchange(Get("/save")).body, "served /save");
  // The polls beyond the lane's threads wait for a thread, not in one.
  EXPECT_EQ(blocked_.load(), 3);
  ReleaseBlocked();
  for (auto& connection : polls) EXPECT_EQ(connection->Read().body, "served /poll");
}

TEST_F(ServerTest, SlowBodiesOfQuickRequestsCostTheirConnectionsNotTheThreads) {
  ServerOptions options;
  options.lane = [](const Request&) { return Lane::kQuick; };
  // The limit covers the whole body, counted from its start, unlike the stall limit, which new
  // bytes extend.
  options.quick_body_timeout = std::chrono::milliseconds(500);
  Start(
      [](ResponseWriter& w, const Request& r) {
        std::string body;
        if (!r.body->ReadAll(&body)) body = "<read failed>";
        w.Write("got " + body);
      },
      options);
  // Many more clients sending their bodies slowly than the lane has threads.
  std::vector<std::unique_ptr<Connection>> slow;
  // Fifty clients against two threads of the quick lane, each with 1 of its 10 bytes sent. If a
  // handler waited for a body, two of them would be enough to block the lane.
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(
        slow.back()->Send("POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\n{"));
  }
  // The body arrives whole with a length and in two chunks of one byte each; the handler sees the
  // same two characters either way.
  for (const std::string& request : {
           "POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}"s,
           "POST /login HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
           "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"s,
       }) {
    EXPECT_EQ(Exchange(request).body, "got {}") << request;
  }
  Connection expecting(port());
  ASSERT_TRUE(expecting.Send(
      "POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // In this lane the connection reads the body before the handler runs, so it is the connection
  // that has to send the interim reply. Otherwise a client waiting for it would run into the time
  // limit.
  EXPECT_EQ(expecting.Read().status, 100);
  ASSERT_TRUE(expecting.Send("{}"));
  EXPECT_EQ(expecting.Read().body, "got {}");
  // A body longer than the lane takes reaches the handler cut, not whole.
  HttpResponse cut =
      Exchange("POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 1000000\r\n\r\n" +
               std::string(1'000'000, 'b'));
  // The body goes past the limit instead of stopping at it, which is how a handler can tell a body
  // that is too long from one that just fits.
  EXPECT_GT(cut.body.size(), options.quick_body_limit);
  EXPECT_LT(cut.body.size(), 1'000'000u);
  // The slow clients are closed once their time is up, although they are still sending.
  for (auto& connection : slow) ASSERT_TRUE(connection->Send("x"));
  for (auto& connection : slow) EXPECT_TRUE(connection->WaitForClose());
}

TEST_F(ServerTest, ReadsThatWouldWaitRunAgainWhereWaitingIsAllowed) {
  ServerOptions options;
  options.lane = [](const Request&) { return Lane::kReads; };
  locking::Mutex mutex;
  std::vector<std::string> runs;
  Start(
      [&](ResponseWriter& w, const Request& r) {
        {
          locking::MutexLock lock(mutex);
          // Noting both the path and whether waiting is allowed lets the end of the test show in
          // which order the runs came and where they ran.
          runs.push_back(r.path + (MayWait() ? " may wait" : " may not wait"));
        }
        // The first run writes a header, a status and a body before it gives up. This is the worst
        // case for the repeat, which has to start from a blank reply.
        if (r.path == "/waits" && !MayWait()) {
          w.header().Set("X-Dropped", "yes");
          w.WriteStatus(503);
          w.Write("dropped");
          w.RunWhereWaitingIsAllowed();
          return;
        }
        w.Write("served " + r.path);
      },
      options);
  HttpResponse quick = Exchange(Get("/quick"));
  EXPECT_EQ(quick.body, "served /quick");
  HttpResponse waits = Exchange(Get("/waits"));
  EXPECT_EQ(waits.status, 200);
  EXPECT_EQ(waits.body, "served /waits");
  EXPECT_EQ(waits.Header("X-Dropped"), "");
  // A request with a body may wait from the start.
  EXPECT_EQ(Exchange("POST /posted HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}").body,
            "served /posted");
  locking::MutexLock lock(mutex);
  // /quick has a single entry since it was answered on the network thread. /waits has two, the run
  // that gave up and the repeat, and /posted goes straight to the pool because it has a body.
  EXPECT_EQ(runs, (std::vector<std::string>{"/quick may not wait", "/waits may not wait",
                                            "/waits may wait", "/posted may wait"}));
  // The test's own thread isn't a network thread, so waiting is allowed on it.
  EXPECT_TRUE(MayWait());
}

TEST_F(ServerTest, FilesThatWouldWaitHoldUpNeitherTheApiNorPreflights) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  locking::Mutex mutex;
  std::vector<std::string> cached_runs;
  ServerOptions options;
  // With this choice of lanes, the requests below touch the network thread, the quick pool and the
  // reads lane as well as the files lane that is stuck.
  options.lane = [](const Request& r) {
    if (r.method == "OPTIONS") return Lane::kNetwork;
    if (r.path == "/login") return Lane::kQuick;
    if (r.path == "/read") return Lane::kReads;
    return Lane::kFiles;
  };
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/slow-file") {
          // A file on a stuck file system: the network thread gives it up at once.
          if (!MayWait()) return w.RunWhereWaitingIsAllowed();
          // Reached in the files pool alone, since a run on the network thread returns above. The
          // pool has 4 threads, so the count stops at 4 until the release, although 20 requests
          // were sent.
          ++blocked;
          released.wait();
        }
        if (r.path == "/cached-file") {
          locking::MutexLock lock(mutex);
          cached_runs.push_back(MayWait() ? "may wait" : "may not wait");
        }
        w.Write("served " + r.path);
      },
      options);
  // More requests for files on the stuck file system than the files lane has threads.
  std::vector<std::unique_ptr<Connection>> stuck;
  for (int i = 0; i < 20; ++i) {
    stuck.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(stuck.back()->Send(Get("/slow-file")));
  }
  while (blocked.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Exchange(Get("/read")).body, "served /read");
  EXPECT_EQ(Exchange("OPTIONS /read HTTP/1.1\r\nHost: test\r\n\r\n").body, "served /read");
  EXPECT_EQ(Exchange("POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}").body,
            "served /login");
  // This request is in the very lane whose pool is full. It gets through because its first run, on
  // the network thread, can answer without waiting.
  EXPECT_EQ(Exchange(Get("/cached-file")).body, "served /cached-file");
  EXPECT_EQ(blocked.load(), 4);
  release.set_value();
  for (auto& connection : stuck) EXPECT_EQ(connection->Read().body, "served /slow-file");
  locking::MutexLock lock(mutex);
  // A single run, and on the network thread: the request never had to queue for the stuck pool.
  EXPECT_EQ(cached_runs, std::vector<std::string>{"may not wait"});
}

// A request head or a quick-lane body that is still arriving, with its first bytes.
struct ArrivingCase {
  // Names the case in failure messages.
  std::string name;
  std::string start;  // sent first, then filler
  std::string end;    // what completes the request after the filler
};

TEST_F(ServerTest, RequestsBeyondTheMemoryBudgetAre503AndSmallOnesGoOn) {
  const std::string filler(120 * 1024, 'a');
  const std::vector<ArrivingCase> cases = {
      {"head", "GET /held HTTP/1.1\r\nHost: test\r\nX-Pad: ", "\r\n\r\n"},
      {"quick body",
       "POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: " +
           std::to_string(filler.size() + 1) + "\r\n\r\n",
       "}"},
  };
  ServerOptions options;
  // The first 8 KiB of a connection are free, so one request with 120 KiB of filler takes about
  // 112 KiB. One fits into 200 KiB, two need about 224 and do not, and a single request with the
  // filler twice, about 232, does not fit either.
  options.request_memory_budget = 200 * 1024;
  // This has to stay above the 240 KiB of a doubled filler, or the last request would be refused
  // with 431 for its size and not with 503 for the memory.
  options.limits.header_bytes = 512 * 1024;
  // Raised above the filler, since with the default of 64 KiB the body would be cut and handed on
  // instead of being held.
  options.quick_body_limit = 256 * 1024;
  options.header_timeout = std::chrono::milliseconds(800);
  options.quick_body_timeout = std::chrono::milliseconds(800);
  options.lane = [](const Request& r) {
    return r.path == "/login" ? Lane::kQuick : Lane::kNetwork;
  };
  Start(
      [](ResponseWriter& w, const Request& r) {
        std::string body;
        r.body->ReadAll(&body);
        w.Write("served " + r.path + " " + std::to_string(body.size()));
      },
      options);
  for (const ArrivingCase& c : cases) {
    // Two such requests at once are more than the budget holds: one of them at least is
    // refused, the other is held until its time runs out.
    Connection first(port());
    Connection second(port());
    ASSERT_TRUE(first.Send(c.start + filler));
    // The result is ignored on purpose: the server may refuse and close while the filler is still
    // being sent.
    second.Send(c.start + filler);
    // Ordinary requests need no more than their first read and are served meanwhile.
    EXPECT_EQ(Exchange(Get("/small")).body, "served /small 0") << c.name;
    EXPECT_EQ(Exchange("POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}").body,
              "served /login 2")
        << c.name;
    // The refused request reads 503. One that was admitted never gets its end, is closed when its
    // 800 ms are up and reads as status 0, so both calls return.
    std::vector<int> statuses = {first.Read().status, second.Read().status};
    EXPECT_THAT(statuses, ::testing::Contains(503)) << c.name;
    EXPECT_THAT(statuses, ::testing::Each(::testing::AnyOf(0, 503))) << c.name;
  }
  // What they held went back: one request of most of the budget is served.
  HttpResponse alone = Exchange(cases[0].start + filler + cases[0].end);
  EXPECT_EQ(alone.status, 200);
  // One that needs more than all of it is refused.
  EXPECT_EQ(Exchange(cases[0].start + filler + filler + cases[0].end).status, 503);
}

TEST_F(ServerTest, WithTheMemoryBudgetSpentOrdinaryRequestsAreStillServed) {
  ServerOptions options;
  // With nothing in the budget, a connection has just its free first 8 KiB to work with.
  options.request_memory_budget = 0;
  options.lane = [](const Request& r) {
    return r.path == "/login" ? Lane::kQuick : Lane::kNetwork;
  };
  Start(
      [](ResponseWriter& w, const Request& r) {
        std::string body;
        r.body->ReadAll(&body);
        w.Write("got " + std::to_string(body.size()));
      },
      options);
  // 20 KiB is well over the free 8 KiB, so the same padding has to be refused both in a head and
  // in a quick-lane body.
  const std::string pad(20 * 1024, 'p');
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {Get("/page", "Cookie: session=abc\r\n"), 200},
      {"POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 49\r\n\r\n" + std::string(49, 'x'),
       200},
      {"POST /login HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       200},
      {Get("/page", "X-Pad: " + pad + "\r\n"), 503},
      {"POST /login HTTP/1.1\r\nHost: test\r\nContent-Length: 20480\r\n\r\n" + pad, 503},
  };
  for (const Case& c : cases) {
    HttpResponse reply = Exchange(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 60);
    if (c.status == 503) {
      // The server writes this reply itself, with the status text as its body, and closes; the
      // handler's "got" never appears.
      EXPECT_EQ(reply.body, "503 Service Unavailable");
      EXPECT_EQ(reply.Header("Connection"), "close");
    }
  }
}

// The descriptors open in this process now.
std::size_t OpenDescriptors() {
  // Reading the directory takes a descriptor of its own, which is listed as well, so the count is
  // one higher than what stays open afterwards.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(ServerTest, AtTheDescriptorLimitTheLongestWaitingConnectionsMakeRoom) {
  ServerOptions options;
  // Room for a few hundred connections beside what this process and the server hold already.
  options.descriptor_limit = OpenDescriptors() + 300;
  // Within 16 descriptors of the limit the server starts asking waiting connections to close, and
  // it goes on accepting until half of these 16 are taken.
  options.descriptor_reserve = 16;
  StartBlockingOn("/busy", options);
  // The oldest connections: busy ones, whose handlers run, then ones sending a head slowly.
  std::vector<std::unique_ptr<Connection>> busy = SendBlocked("/busy", 3, 3);
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Connection>(port()));
    // The blank line is missing, so these heads never finish, and such connections count as
    // waiting for their clients just like idle ones.
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: test\r\n"));
  }
  // Then many more idle connections than there is room for.
  std::vector<std::unique_ptr<Connection>> idle;
  // Together with the 6 before them, 400 connections are about a hundred more than the limit
  // leaves room for, so many old ones have to go.
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // A fresh request is answered; the connections that waited longest for their clients made
  // the room, the newest live on, and busy ones never go.
  EXPECT_EQ(Exchange(Get("/fresh")).body, "served /fresh");
  // These had waited longer than the idle ones, so they are among the first to go. The busy
  // connections are older still and survive, as their wait is for a handler and not for a client.
  for (auto& connection : slow) EXPECT_TRUE(connection->WaitForClose());
  EXPECT_TRUE(idle.front()->WaitForClose());
  ASSERT_TRUE(idle.back()->Send(Get("/newest")));
  EXPECT_EQ(idle.back()->Read().body, "served /newest");
  ReleaseBlocked();
  for (auto& connection : busy) EXPECT_EQ(connection->Read().body, "served /busy");
}

// How often the test's streams were asked for a piece and whether the last one is gone; shared
// with the test, which outlives them.
struct StreamLog {
  // Atomic because the stream is asked on a pool thread while the test reads the count from its
  // own.
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
};

// A body of pieces pieces of size bytes, the nth all of letter 'a' + n % 26, or without end when
// pieces is negative; the call numbered fail_at fails.
class LetterStream : public BodyStream {
 public:
  LetterStream(std::shared_ptr<StreamLog> log, int pieces, std::size_t size, int fail_at)
      : log_(std::move(log)), pieces_(pieces), size_(size), fail_at_(fail_at) {}
  // The flag is how a test learns that the server has dropped its last reference to the stream.
  ~LetterStream() override { log_->destroyed = true; }

  Status Next(std::string* piece) override {
    // Counts calls, not pieces: the call that reports the end and one that fails are included, so
    // a body of 3 pieces read to its end makes 4.
    ++log_->calls;
    const int n = next_++;
    // Tested before the end of the body, so fail_at can also name the call that would have
    // reported the end. The default of -1 matches none, as n starts at 0.
    if (n == fail_at_) return Status::IoError("the disk went away");
    // Returning OK without putting anything into piece is what ends the body. A negative pieces_
    // skips this, and the stream goes on without end.
    if (pieces_ >= 0 && n >= pieces_) return Status::OK();
    // The letters repeat after 26 pieces, so piece 27 is made of 'b' again.
    piece->assign(size_, static_cast<char>('a' + n % 26));
    return Status::OK();
  }

 private:
  std::shared_ptr<StreamLog> log_;
  const int pieces_;
  const std::size_t size_;
  const int fail_at_;
  int next_ = 0;
};

// The letters LetterStream gives for pieces pieces of size bytes.
std::string Letters(int pieces, std::size_t size) {
  // Has to follow the same rule as LetterStream::Next, since it gives the expected body;
  // Letters(3, 5) is "aaaaabbbbbccccc".
  std::string body;
  for (int n = 0; n < pieces; ++n) body.append(size, static_cast<char>('a' + n % 26));
  return body;
}

// Waits, a bounded while, until done() holds; returns whether it does.
template <typename Condition>
bool Eventually(Condition done) {
  // At most 500 sleeps of 10 ms, about 5 seconds. The condition is tested once more after the
  // loop, so a change during the last sleep still counts.
  for (int i = 0; i < 500 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A server whose /stream?pieces=N&size=S&fail=K answers with a LetterStream (with a Content-Length
// the server must drop), logged in log_; every other path answers "plain".
class StreamTest : public ServerTest {
 protected:
  void StartStreams(ServerOptions options = {}) {
    Start(
        [this](ResponseWriter& w, const Request& r) {
          if (r.path != "/stream") return w.Write("plain");
          // A key missing from the query gives the fallback, so a plain /stream answers with 3
          // pieces of 5 bytes and never fails.
          auto number = [&](const char* key, int fallback) {
            const std::string text = r.QueryValue(key);
            return text.empty() ? fallback : std::atoi(text.c_str());
          };
          w.header().Set("Content-Type", "text/plain");
          // Deliberately wrong. The length of a stream isn't known beforehand, so the server has
          // to leave this header out, and a client that got it would wait for 99 bytes.
          w.header().Set("Content-Length", "99");
          w.WriteStream(std::make_shared<LetterStream>(log_, number("pieces", 3),
                                                       static_cast<std::size_t>(number("size", 5)),
                                                       number("fail", -1)));
        },
        std::move(options));
  }

  // One log serves every stream of a test: calls adds up over all of them, and destroyed stays
  // true from the first one that goes.
  std::shared_ptr<StreamLog> log_ = std::make_shared<StreamLog>();
};

TEST_F(StreamTest, StreamedBodiesAreChunkedToHttp11AndCloseDelimitedToHttp10) {
  StartStreams();
  struct Case {
    std::string request;
    std::string reply_after_head;  // everything sent after the head
  };
  // Each piece becomes one chunk with its size in hexadecimal, so 300 bytes are announced as
  // "12c". A stream without pieces consists of the last chunk alone. The HTTP/1.1 requests ask for
  // a close so that the reply can be read to the end of the connection.
  const Case cases[] = {
      {Get("/stream", "Connection: close\r\n"),
       "5\r\naaaaa\r\n5\r\nbbbbb\r\n5\r\nccccc\r\n0\r\n\r\n"},
      {Get("/stream?pieces=0", "Connection: close\r\n"), "0\r\n\r\n"},
      {Get("/stream?pieces=2&size=300", "Connection: close\r\n"),
       "12c\r\n" + Letters(1, 300) + "\r\n12c\r\n" + std::string(300, 'b') + "\r\n0\r\n\r\n"},
      // HTTP/1.0 has no chunks: the body ends with the connection, even one asked to stay.
      {"GET /stream HTTP/1.0\r\n\r\n", Letters(3, 5)},
      {"GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Letters(3, 5)},
  };
  for (const Case& c : cases) {
    Connection connection(port());
    ASSERT_TRUE(connection.Send(c.request));
    const std::string reply = connection.ReadToEnd();
    const std::size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.request;
    // Two bytes past the end keep the line break of the last header, so the search for
    // "chunked\r\n" works wherever that header stands. The body starts two bytes further on, after
    // the blank line.
    const std::string head = reply.substr(0, end + 2);
    EXPECT_THAT(
        head, StartsWith(c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0 200 OK\r\n"
                                                                         : "HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Content-Length"))) << c.request;
    EXPECT_THAT(head, Not(HasSubstr("keep-alive"))) << c.request;
    // Both sides are conditions, so this reads as "chunked exactly when the request was HTTP/1.1"
    // and covers the 1.0 cases, where the header must be missing.
    EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos,
              c.request.find("HTTP/1.1") != std::string::npos)
        << head;
    EXPECT_EQ(reply.substr(end + 4), c.reply_after_head) << c.request;
  }
  EXPECT_TRUE(Eventually([&] { return log_->destroyed.load(); }));
}

TEST_F(StreamTest, AConnectionGoesOnAfterAStreamedReplyOrItsHead) {
  StartStreams();
  Connection connection(port());
  // The first reply carries 4,000,000 bytes in 40 chunks, and the two requests after it show that
  // the connection knows where that body ended.
  ASSERT_TRUE(connection.Send(Get("/stream?pieces=40&size=100000") +
                              "HEAD /stream HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/after")));
  HttpResponse streamed = connection.Read();
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.body == Letters(40, 100000))
      << "body of " << streamed.body.size() << " bytes differs";
  EXPECT_EQ(streamed.Header("Content-Type"), "text/plain");
  // The head alone, as for GET, and the stream is never asked for a piece.
  const int calls = log_->calls;
  HttpResponse head = connection.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head.HasHeader("Content-Length"));
  EXPECT_EQ(connection.Read().body, "plain");
  EXPECT_EQ(log_->calls, calls);
}

TEST_F(StreamTest, AStreamThatFailsNeverLooksLikeAWholeBody) {
  StartStreams();
  // Before its first piece: the error reply.
  {
    Connection connection(port());
    // The stream is asked for its first piece before the head goes out, so a failure there can
    // still become a proper 500.
    ASSERT_TRUE(connection.Send(Get("/stream?fail=0")));
    EXPECT_THAT(connection.ReadToEnd(), StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  }
  // Midway, HTTP/1.1: the connection ends without the last chunk.
  {
    Connection connection(port());
    // Calls 0 and 1 deliver 100,000 bytes each before the third fails, so the 200 is already sent
    // and no other status can follow.
    ASSERT_TRUE(connection.Send(Get("/stream?fail=2&size=100000")));
    HttpResponse response = connection.Read();
    EXPECT_EQ(response.status, 0);
    EXPECT_THAT(response.reason, HasSubstr("partial message"));
  }
  // Midway, HTTP/1.0, where the end of the connection ends the body: it is reset instead.
  {
    int fd = ConnectRaw(port());
    const std::string request = "GET /stream?fail=2&size=100000 HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Keeps recv from waiting forever if the server neither closes nor resets; the error would
    // then be a different one and the check below would show it.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[65536];
    std::size_t received = 0;
    ssize_t got = 0;
    // Ends with 0 on an orderly close and with -1 on an error. The difference matters here, as an
    // orderly close would make the short body look whole.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      received += static_cast<std::size_t>(got);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(errno, ECONNRESET);
    // A whole body would be 3 pieces of 100,000 bytes; less than that must have arrived.
    EXPECT_LT(received, 300000u);
    ::close(fd);
  }
  EXPECT_EQ(Exchange(Get("/after")).body, "plain");
}

TEST_F(StreamTest, AStreamIsAskedOnlyAsFastAsItsClientReadsAndLetGoWhenItLeaves) {
  StartStreams();
  int fd = ConnectRaw(port());
  // Set before the request is sent, so that little of the reply can pile up on this side. Linux
  // doubles the value, which gives the 128 KiB counted below.
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = Get("/stream?pieces=-1&size=262144");
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Nobody reads: the stream stops being asked once the kernel's buffers are full.
  int settled = -1;
  // Ends when two looks 200 ms apart find the same count, which means the stream is no longer
  // being asked. After 50 rounds, about 10 seconds, it gives up, and the check that follows
  // catches a count still rising.
  for (int i = 0; i < 50 && settled != log_->calls; ++i) {
    settled = log_->calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(settled, log_->calls.load());
  // What the kernel holds: the server's send buffer grows up to tcp_wmem's largest size, the
  // client's takes 128 KiB; then the two pieces the server holds itself.
  std::size_t send_buffer = 4 << 20;
  // The file holds three numbers, smallest, default and largest, and reading three times leaves
  // the largest. If it can't be opened, the 4 MiB set above stay.
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> send_buffer >> send_buffer >> send_buffer;
  // With a largest send buffer of 4 MiB this allows (4096 + 128) / 256 = 16 pieces, rounded down,
  // and 4 more for what the server holds and for rounding.
  EXPECT_LE(static_cast<std::size_t>(settled), (send_buffer + (128 << 10)) / (256 << 10) + 4)
      << "pieces of 256 KiB made for a client that reads nothing";
  // Reading on asks for more.
  char buffer[65536];
  std::size_t received = 0;
  // 24 MiB is meant to be more than the buffers held, so it can't be reached without the server
  // asking for further pieces.
  while (received < (std::size_t{24} << 20)) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    received += static_cast<std::size_t>(got);
  }
  EXPECT_GT(log_->calls, settled);
  // Going away mid-body lets the stream go.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return log_->destroyed.load(); }));
  EXPECT_EQ(Exchange(Get("/after")).body, "plain");
}

TEST_F(StreamTest, AClientThatStopsReadingAStreamIsClosedAndTheStreamLetGo) {
  StartStreams(ShortLimits());
  Connection connection(port());
  // The client never reads and the stream never ends, so the 300 ms limit on a reply that makes no
  // progress is what has to end it.
  ASSERT_TRUE(connection.Send(Get("/stream?pieces=-1&size=262144")));
  EXPECT_TRUE(Eventually([&] { return log_->destroyed.load(); }));
  const int calls = log_->calls;
  EXPECT_EQ(Exchange(Get("/after")).body, "plain");
  // Other requests are still served, and the stream that was let go is not asked again.
  EXPECT_EQ(log_->calls, calls);
}

TEST(ServerListenTest, FailuresReadLikeTheStandardNetworkErrors) {
  std::unique_ptr<Server> taken;
  // This server never serves. Listening alone occupies the port, which is all the first case
  // needs.
  ASSERT_TRUE(Server::Listen(":0", Describes, &taken).ok());
  // Port 0 lets the system pick a free port, so the address for the conflict has to be built from
  // the one it chose.
  std::string busy = ":" + std::to_string(taken->port());
  const std::pair<std::string, std::string> cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {"8081", "listen tcp: address 8081: missing port in address"},
      {":a:b", "listen tcp: address :a:b: too many colons in address"},
      {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& [address, message] : cases) {
    std::unique_ptr<Server> server;
    Status status = Server::Listen(address, Describes, &server);
    EXPECT_FALSE(status.ok()) << address;
    EXPECT_EQ(status.message(), message);
    // A caller may rely on the pointer staying null when the status is an error.
    EXPECT_EQ(server, nullptr);
  }
}

TEST(ServerListenTest, ListensOnAllInterfacesAndNamedHosts) {
  for (const char* address : {":0", "127.0.0.1:0", "localhost:0"}) {
    std::unique_ptr<Server> server;
    Status status = Server::Listen(address, Describes, &server);
    // Checked before the thread is started, because returning early with a joinable thread on the
    // stack would end the process.
    ASSERT_TRUE(status.ok()) << status.message();
    std::thread serving([&] { server->Serve(); });
    Connection connection(server->port());
    EXPECT_TRUE(connection.Send(Get("/")));
    EXPECT_EQ(connection.Read().status, 200) << address;
    // Has to come before the join, and both before server goes out of scope, as the thread works
    // on it through a reference.
    server->Stop();
    serving.join();
  }
}

}  // namespace
}  // namespace web
