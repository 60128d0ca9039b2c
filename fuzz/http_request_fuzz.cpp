// Request heads and body framing as a connection receives them, without sockets: request lines,
// header fields, Content-Length and chunked bodies (extensions, trailers), "Expect:
// 100-continue" and pipelined requests, parsed as the server's connections parse them (the same
// limits, the body taken in fixed-size pieces). The first input byte sets how many bytes arrive
// at a time, so that every split of the stream is tried.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/web/http.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The server's limit on a request's header: 1 MiB of fields and some slack.
constexpr std::uint32_t kHeaderLimit = (1 << 20) + 4096;

// Parses the requests in stream, handed over step bytes at a time; stops at the first error.
void ParseRequests(std::string_view stream, std::size_t step) {
  std::string received;
  char piece[512];
  while (true) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    bool headers_read = false;
    while (!parser.is_done()) {
      if (parser.is_header_done() && !headers_read) {
        headers_read = true;
        web::Header header;
        for (const auto& field : parser.get()) header.Add(field.name_string(), field.value());
        (void)web::Unescape(parser.get().target(), false);
        (void)header.Get("Expect");
      }
      auto& body = parser.get().body();
      body.data = piece;
      body.size = sizeof piece;
      beast::error_code ec;
      std::size_t used = received.empty() ? 0 : parser.put(boost::asio::buffer(received), ec);
      received.erase(0, used);
      std::size_t taken = sizeof piece - body.size;
      if (taken > sizeof piece) std::abort();
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) return;
      if (used > 0 || parser.is_done()) continue;
      if (stream.empty()) {
        parser.put_eof(ec);
        return;
      }
      std::size_t count = std::min(step, stream.size());
      received.append(stream.substr(0, count));
      stream.remove_prefix(count);
    }
    if (!parser.get().keep_alive()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] == 0 ? size : data[0];
  ParseRequests(fuzz::AsText(data + 1, size - 1), step);
  return 0;
}
