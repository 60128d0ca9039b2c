// Request heads and body framing as a connection receives them, without sockets: the request
// line, header fields, Content-Length and chunked bodies (extensions, trailers), "Expect:
// 100-continue", the target and Host checks, and pipelined requests. The first input byte sets
// how many bytes arrive at a time (its low seven bits; 0 for all at once), so that every split
// of the stream is tried, and whether the limits are the server's or small ones the fuzzer can
// reach. Bytes a parser has not used yet must stay within its limits.

#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/web/request_parser.h"

namespace {

// Room for the line break that completes what a limit measures.
constexpr std::size_t kSlack = 4;

// Parses the requests in stream, handed over step bytes at a time; stops at the first refusal.
void ParseRequests(std::string_view stream, std::size_t step, const web::RequestLimits& limits) {
  const std::size_t stream_size = stream.size();
  std::string received;
  std::size_t body_bytes = 0;
  while (true) {
    web::RequestParser parser(limits);
    std::string body;
    bool head_checked = false;
    while (!parser.done()) {
      std::size_t used = parser.Feed(received, &body);
      if (used > received.size()) std::abort();
      received.erase(0, used);
      if (parser.refusal()) {
        (void)parser.refusal()->Reply();
        return;
      }
      if (parser.head_done() && !head_checked) {
        head_checked = true;
        web::Request r;
        if (std::optional<web::Refusal> refusal = web::BuildRequest(parser.head(), &r)) {
          (void)refusal->Reply();
          return;
        }
        if (web::AnswerExpect(parser.head()) == web::ExpectAnswer::kExpectationFailed) return;
      }
      if (parser.done() || used > 0) continue;
      // What waits unused is an unfinished head or chunk line, which the limits bound.
      std::size_t bound = parser.head_done() ? limits.chunk_framing_bytes : limits.header_bytes;
      if (received.size() > bound + kSlack) std::abort();
      if (stream.empty()) return;
      std::size_t count = std::min(step, stream.size());
      received.append(stream.substr(0, count));
      stream.remove_prefix(count);
    }
    body_bytes += body.size();
    if (body_bytes > stream_size) std::abort();
    if (!parser.head().keep_alive) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] & 0x7f;
  if (step == 0) step = size;
  web::RequestLimits limits;
  if ((data[0] & 0x80) != 0) {
    limits.header_bytes = 256;
    limits.chunk_framing_bytes = 32;
  }
  ParseRequests(fuzz::AsText(data + 1, size - 1), step, limits);
  return 0;
}
