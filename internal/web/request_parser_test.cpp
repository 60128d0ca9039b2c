#include "internal/web/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

// Feeds request as a client sending it in pieces of step bytes would, keeping what the parser
// leaves unused; gives the body, and the bytes left once the request is complete.
struct Fed {
  bool head_done = false;
  bool done = false;
  std::string refusal;
  std::string body;
  std::string left;
};

Fed FeedInPieces(RequestParser& parser, const std::string& request, std::size_t step) {
  Fed fed;
  std::string pending;
  // Ends on completion or refusal as well as at the end of the input, so a request cut short
  // simply leaves done false and does not hang.
  for (std::size_t at = 0; at < request.size() && !parser.done() && !parser.refusal();) {
    std::size_t take = std::min(step, request.size() - at);
    pending.append(request, at, take);
    at += take;
    std::size_t used;
    // One Feed per piece is not enough: the call that completes the head stops there even when
    // body bytes are already in pending. A return of 0 means the parser needs more bytes or has
    // refused, and either ends the loop.
    do {
      used = parser.Feed(pending, &fed.body);
      pending.erase(0, used);
    } while (used > 0 && !parser.done());
    // Adds what was never sent, so left is the same for every step. With step 1 pending is empty
    // here and "NEXT" comes from request; with step 4096 everything was sent and substr(at) is
    // empty.
    if (parser.done()) pending += request.substr(at);
  }
  fed.head_done = parser.head_done();
  fed.done = parser.done();
  if (parser.refusal()) fed.refusal = parser.refusal()->status;
  fed.left = pending;
  return fed;
}

TEST(RequestParserTest, TheHeadStopsTheFirstFeedBeforeAnyBodyByte) {
  RequestParser parser;
  const std::string head = "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n";
  std::string body;
  // The input already holds the body and the start of another request, yet only the head may be
  // counted as used.
  EXPECT_EQ(parser.Feed(head + "hello" + "GET /next", &body), head.size());
  ASSERT_TRUE(parser.head_done());
  EXPECT_EQ(body, "");
  EXPECT_EQ(parser.head().method, "POST");
  EXPECT_EQ(parser.head().content_length, 5u);
  EXPECT_TRUE(parser.head().has_body);
  EXPECT_EQ(parser.Feed("hello" "GET /next", &body), 5u);
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(body, "hello");
}

TEST(RequestParserTest, BodiesComeWholeWhateverPiecesTheyArriveIn) {
  // The chunk sizes are hexadecimal and count the leading space of " world". The extension after
  // "5" and the trailer field must be consumed without showing up in the body.
  const std::string chunked =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\nNEXT";
  const std::string sized = "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello worldNEXT";
  for (const std::string& request : {chunked, sized}) {
    for (std::size_t step : {1, 3, 7, 64, 4096}) {
      RequestParser parser;
      Fed fed = FeedInPieces(parser, request, step);
      EXPECT_TRUE(fed.done) << step;
      EXPECT_EQ(fed.body, "hello world") << step;
      EXPECT_EQ(fed.left, "NEXT") << step;
    }
  }
}

TEST(RequestParserTest, OneFieldMayFillTheHeadLimit) {
  // This is 1048476 bytes, which with the other lines stays under the default limit of 1052672.
  // Sent twice in one field, as below, it is 2096952 bytes and goes over.
  const std::string value((1 << 20) - 100, 'v');
  RequestParser parser;
  Fed fed = FeedInPieces(parser, "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + value + "\r\n\r\n", 16384);
  ASSERT_TRUE(fed.head_done) << fed.refusal;
  ASSERT_EQ(parser.head().fields.size(), 2u);
  EXPECT_EQ(parser.head().fields[1].second, value);

  RequestParser over;
  fed = FeedInPieces(over, "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + value + value + "\r\n\r\n", 16384);
  EXPECT_EQ(fed.refusal, "431 Request Header Fields Too Large");
}

// A chunk line of exactly the limit passes and one byte more is refused, whether the line is
// the first, one after a chunk's data or the last with its trailer, and whether it arrives whole
// or in pieces; a line that never ends is refused once it outgrows the limit.
TEST(RequestParserTest, ChunkFramingIsBoundedHoweverItArrives) {
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A line of size bytes: the chunk size "5" and an extension filling the rest.
  auto line = [](std::size_t size) { return "5;" + std::string(size - 2, 'e'); };
  // The last chunk's line and a trailer field of size bytes together, their line breaks
  // included (not the empty line that ends the body).
  auto last = [](std::size_t size) { return "0\r\nX-T: " + std::string(size - 10, 't') + "\r\n"; };
  struct Case {
    std::string framing;
    std::string body;     // as read whole when the refusal is empty
    std::string refusal;
  };
  const std::string hello = "5\r\nhello\r\n";
  const std::string end = "\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {line(4096) + end, "hello", ""},
      {line(4097) + end, "", "400 Bad Request"},
      {hello + line(4096) + end, "hellohello", ""},
      {hello + line(4097) + end, "", "400 Bad Request"},
      {std::string(4094, '0') + "\r\n\r\n", "", ""},
      {std::string(4095, '0') + "\r\n\r\n", "", "400 Bad Request"},
      {hello + last(4096) + "\r\n", "hello", ""},
      {hello + last(4097) + "\r\n", "", "400 Bad Request"},
      {line(64 * 1024) + end, "", "400 Bad Request"},
      {line(5000), "", "400 Bad Request"},
      {std::string(5000, '0') + "5", "", "400 Bad Request"},
      {"0\r\nX-Trailer: " + std::string(5000, 't'), "", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    const std::string request = head + c.framing;
    for (std::size_t step : {std::size_t{1}, std::size_t{1000}, request.size()}) {
      SCOPED_TRACE(c.framing.substr(0, 12) + "... of " + std::to_string(c.framing.size()) +
                   " bytes in pieces of " + std::to_string(step));
      RequestParser parser;
      Fed fed = FeedInPieces(parser, request, step);
      EXPECT_EQ(fed.refusal, c.refusal);
      if (c.refusal.empty()) {
        EXPECT_TRUE(fed.done);
        EXPECT_EQ(fed.body, c.body);
      }
    }
  }
}

// Only one Content-Length or one Transfer-Encoding naming chunked alone frames a body; every
// other way of naming a coding is refused from the head, before a body byte is taken.
TEST(RequestParserTest, BodyFramingFollowsRfc9112) {
  struct Case {
    std::string version;
    std::string fields;
    std::string refusal;  // empty: the head is taken
  };
  const Case cases[] = {
      {"1.1", "Transfer-Encoding: chunked", ""},
      {"1.1", "transfer-encoding: CHUNKED", ""},
      {"1.0", "Transfer-Encoding: chunked", ""},
      {"1.1", "Content-Length: 2", ""},
      {"1.1", "Content-Length: 2\r\nTransfer-Encoding: chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 2", "400 Bad Request"},
      {"1.0", "Content-Length: 2\r\nTransfer-Encoding: chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: xchunked\r\nContent-Length: 2", "400 Bad Request"},
      {"1.1", "Content-Length: 2\r\nTransfer-Encoding: xchunked", "400 Bad Request"},
      {"1.1", "Content-Length: 0\r\nTransfer-Encoding: gzip, chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: xchunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: gzip", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: chunked, gzip", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: chunked,", "400 Bad Request"},
      {"1.1", "Transfer-Encoding:", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: identity, chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: chunked, chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: , chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: gzip, identity, chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: xchunked\r\nTransfer-Encoding: gzip", "400 Bad Request"},
      {"1.1", "Transfer-Encoding: gzip, chunked", "501 Not Implemented"},
      {"1.1", "Transfer-Encoding: deflate , gzip,chunked", "501 Not Implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("HTTP/" + c.version + " " + c.fields);
    RequestParser parser;
    std::string body;
    const std::string head = "POST / HTTP/" + c.version + "\r\nHost: a\r\n" + c.fields + "\r\n\r\n";
    const std::size_t used = parser.Feed(head + "2\r\nhi\r\n0\r\n\r\n", &body);
    if (c.refusal.empty()) {
      EXPECT_EQ(used, head.size());
      EXPECT_TRUE(parser.head_done());
      EXPECT_FALSE(parser.refusal());
    } else {
      EXPECT_EQ(used, 0u);
      ASSERT_TRUE(parser.refusal());
      EXPECT_EQ(parser.refusal()->status, c.refusal);
    }
    EXPECT_EQ(body, "");
  }
}

TEST(RequestParserTest, ExpectationsAreAnsweredFromTheHead) {
  struct Case {
    std::string head;
    ExpectAnswer answer;
  };
  // The second row matches the token despite its capital C but has no body to wait for, and the
  // third is HTTP/1.0; both therefore give kNone. An unknown expectation fails even without a
  // body.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       ExpectAnswer::kContinue},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 0\r\n\r\n",
       ExpectAnswer::kNone},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", ExpectAnswer::kNone},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: other\r\n\r\n", ExpectAnswer::kExpectationFailed},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ExpectAnswer::kNone},
  };
  for (const Case& c : cases) {
    RequestParser parser;
    std::string body;
    parser.Feed(c.head, &body);
    ASSERT_TRUE(parser.head_done()) << c.head;
    EXPECT_EQ(AnswerExpect(parser.head()), c.answer) << c.head;
  }
}

}  // namespace
}  // namespace web
