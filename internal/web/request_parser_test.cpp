/*
 * Drives the parser with literal requests, either by direct calls to Feed or through FeedInPieces,
 * which plays a connection that keeps a buffer of unused bytes. The tests check where each Feed
 * stops, that the body and the bytes after it do not depend on how the input was cut, and which
 * size limits end in a refusal. Each parser reads a single request, so every case makes a new one.
 * The Expect cases stop after the head, since that answer is worked out from the head alone.
 */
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

TEST(RequestParserTest, FramingBeyondItsLimitsIsRefused) {
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // An unfinished extension, size line and trailer in turn. None of them ends, so the unused bytes
  // pile up until they pass the default of 4096. In the first row the head takes 56 bytes, and the
  // fifth piece of 1000 leaves 4944 unused.
  const std::string cases[] = {
      "5;" + std::string(5000, 'e'),
      std::string(5000, '0') + "5",
      "0\r\nX-Trailer: " + std::string(5000, 't'),
  };
  for (const std::string& framing : cases) {
    RequestParser parser;
    Fed fed = FeedInPieces(parser, head + framing, 1000);
    EXPECT_EQ(fed.refusal, "400 Bad Request") << framing.substr(0, 10);
  }
  // Framing within the limits is fine.
  RequestParser parser;
  Fed fed = FeedInPieces(parser, head + "5;" + std::string(3000, 'e') + "\r\nhello\r\n0\r\n\r\n", 1000);
  EXPECT_TRUE(fed.done) << fed.refusal;
  EXPECT_EQ(fed.body, "hello");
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
