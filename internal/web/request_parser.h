#pragma once

// Reading HTTP/1.x requests from bytes, without a connection: the head, the body framing
// (Content-Length or chunked) and the checks of the request target and Host that decide
// whether a request can be served at all. The server feeds it what it receives; tests and
// fuzzers feed it bytes directly. A parser is used by one thread at a time; the functions keep
// nothing and may be called from any thread. A request that cannot be served is answered by a
// Refusal, which the caller sends as it is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/web/http.h"

namespace web {

// What a request may hold before it is refused.
struct RequestLimits {
  // The request line and every header field together (1 MiB of fields plus the slack clients
  // of other servers expect). Any single field may use all of it.
  std::size_t header_bytes = (1 << 20) + 4096;
  // One chunk-size line with its extensions, without its line break; the last chunk's line with
  // its trailer, their line breaks included, up to the empty line that ends the body. Longer
  // framing is refused however its bytes arrive.
  std::size_t chunk_framing_bytes = 4096;
};

// A request the server answers by itself and then closes the connection: the status line's
// text after the version ("400 Bad Request") and the plain-text body.
struct Refusal {
  std::string status;
  std::string body;

  // The whole reply as the server writes it.
  std::string Reply() const;
};

// The request head as received, before it is checked.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;  // name as sent, value trimmed
  bool keep_alive = true;    // by the version and the Connection field
  bool has_body = false;     // a Content-Length above 0 or a chunked body
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
};

// RequestParser reads one request. Feed it bytes as they arrive; it takes the head first and
// stops there, so the caller can decide about the request before any body byte is read, then
// the body, piece by piece. A body is framed by one Content-Length or by one Transfer-Encoding
// field naming chunked alone (RFC 9112 section 6); a head that frames it any other way is
// refused with 400 and the connection is not to be used again, except that a coding the server
// does not implement before a final chunked gets 501 "Unsupported transfer encoding". Complete lines are taken as they come; an unfinished line is not
// copied, the caller keeps those bytes until more arrive.
class RequestParser {
 public:
  explicit RequestParser(RequestLimits limits = {});
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Feeds received bytes and returns how many were used; hand what was not used again, with
  // more behind it. While the head is incomplete its complete lines are used; the call that
  // completes the head uses no byte past it. After that, body bytes are used and appended to
  // *body; once the request is complete nothing more is used (what is left belongs to the next
  // request). After a failure nothing is used and refusal() tells the answer.
  std::size_t Feed(std::string_view input, std::string* body);

  bool head_done() const;
  bool done() const;
  const std::optional<Refusal>& refusal() const { return refusal_; }
  // Valid once head_done().
  const RequestHead& head() const { return head_; }

 private:
  class Impl;
  void Fail(std::string_view input, int beast_error);

  RequestLimits limits_;
  std::unique_ptr<Impl> impl_;
  RequestHead head_;
  std::optional<Refusal> refusal_;
};

// Fills r from a complete head: method, target, path, raw path and query, version, Host, the
// header (Host taken out). Gives the refusal instead when the request cannot be served: a target
// that is no valid request URI, a missing, repeated or malformed Host. r's body is left alone.
std::optional<Refusal> BuildRequest(const RequestHead& head, Request* r);

// What the server does about an Expect field: nothing, send "100 Continue" before the first
// body byte is read, or answer 417.
enum class ExpectAnswer { kNone, kContinue, kExpectationFailed };
ExpectAnswer AnswerExpect(const RequestHead& head);

// Whether the comma-separated header value holds token, compared without letter case.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace web
