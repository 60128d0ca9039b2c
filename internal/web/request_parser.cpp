#include "internal/web/request_parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>

#include "internal/ascii/ascii.h"
#include "internal/web/http.h"

namespace web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::string_view kErrorReplyHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

using ascii::EqualsIgnoreCase;
using ascii::TrimBlanks;

Refusal Refuse(std::string_view status) { return Refusal{std::string(status), std::string(status)}; }

// The parser takes only HTTP/1.0 and 1.1; a request line that is well formed but names another
// major version deserves the answer for an unsupported version, not for a malformed request.
bool NamesOtherMajorVersion(std::string_view received) {
  std::size_t end = received.find("\r\n");
  if (end == std::string_view::npos || end < 8) return false;
  std::string_view version = received.substr(end - 8, 8);
  return version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
         version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7])) &&
         version[5] != '1';
}

// --- Request targets ------------------------------------------------------------------------

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Characters a host may hold without escaping: unreserved and sub-delims, plus the ones a
// port or an IPv6 literal brings.
bool HostKeeps(unsigned char c) {
  return c >= 0x80 || std::isalnum(c) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// Decodes the host of an absolute request target; std::nullopt when it is not a valid host.
std::optional<std::string> ParseHost(std::string_view authority) {
  std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (host.starts_with('[')) {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos || !ValidOptionalPort(host.substr(end + 1))) {
      return std::nullopt;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c == '%') {
      // Only non-ASCII bytes may be escaped in a host, and "%25" in IPv6 zones.
      if (i + 2 >= host.size() || (host[i + 1] < '8' && host.substr(i, 3) != "%25")) {
        return std::nullopt;
      }
    } else if (!HostKeeps(c)) {
      return std::nullopt;
    }
  }
  return Unescape(host, false);
}

// Splits a request target into path, raw path, query and the host an absolute target names.
// False when the target is no valid request URI: no leading "/" without a scheme, a bad host,
// or a bad percent escape in the path.
bool ParseTarget(std::string_view target, Request* r, std::string* target_host) {
  if (target.empty()) return false;
  if (target == "*") {
    r->path = "*";
    return true;
  }
  std::string_view scheme;
  std::string_view rest = target;
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned char c = target[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = target.substr(0, i);
      rest = target.substr(i + 1);
    }
    break;
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    r->raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) return !scheme.empty();
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    std::optional<std::string> host = ParseHost(authority.substr(0, slash));
    if (!host) return false;
    *target_host = std::move(*host);
  }
  std::optional<std::string> path = Unescape(rest, false);
  if (!path) return false;
  r->path = std::move(*path);
  if (EscapePath(r->path) != rest) r->raw_path = std::string(rest);
  return true;
}

// --- Body framing ---------------------------------------------------------------------------

// "0\r\n\r\n": the shortest framing that can follow the head of a chunked body.
constexpr std::size_t kShortestChunkFraming = 5;

// Whether value names exactly one transfer coding, chunked, and nothing around it.
bool IsChunkedAlone(std::string_view value) { return EqualsIgnoreCase(value, "chunked"); }

// A coding listed before the final chunked that leaves where the body ends open to dispute:
// chunked applied twice, "identity" (no transfer coding, which some parsers take as one that
// lets a length frame the body) or an empty list element.
bool MakesFramingAmbiguous(std::string_view coding) {
  return coding.empty() || IsChunkedAlone(coding) || EqualsIgnoreCase(coding, "identity");
}

// RFC 9112 sections 6.1 and 6.3: a request body is framed by one Content-Length or by one
// Transfer-Encoding field that names chunked alone. A request whose framing two parsers could
// read differently is refused with 400, since the connection may be carrying a second request
// inside the first: a length beside a coding, two coding fields, chunked missing, not last or
// more than once. A request that only applies a coding the server does not implement before a
// final chunked gets 501, as Go's server answers it.
std::optional<Refusal> RefuseFraming(const RequestHead& head) {
  const std::string* codings = nullptr;
  bool has_length = false;
  for (const auto& [name, value] : head.fields) {
    if (EqualsIgnoreCase(name, "Content-Length")) {
      has_length = true;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      if (codings != nullptr) return Refuse("400 Bad Request");
      codings = &value;
    }
  }
  if (codings == nullptr) return std::nullopt;
  if (has_length) return Refuse("400 Bad Request");
  if (IsChunkedAlone(*codings)) return std::nullopt;
  std::string_view list = *codings;
  const std::size_t last_comma = list.rfind(',');
  if (last_comma == std::string_view::npos ||
      !IsChunkedAlone(TrimBlanks(list.substr(last_comma + 1)))) {
    return Refuse("400 Bad Request");
  }
  list = list.substr(0, last_comma);
  while (true) {
    const std::size_t comma = list.find(',');
    if (MakesFramingAmbiguous(TrimBlanks(list.substr(0, comma)))) return Refuse("400 Bad Request");
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return Refusal{"501 Not Implemented", "Unsupported transfer encoding"};
}

// Characters a Host header may hold.
bool ValidHostHeader(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
  });
}

}  // namespace

std::string Refusal::Reply() const {
  std::string reply = "HTTP/1.1 ";
  reply.append(status).append(kErrorReplyHeaders).append(body);
  return reply;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view piece = TrimBlanks(value.substr(0, comma));
    if (EqualsIgnoreCase(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The head's fields are kept in RequestHead as they come, so a field is as long as the head
// allows; body bytes go to the string the caller hands in.
class RequestParser::Impl : public http::basic_parser<true> {
 public:
  explicit Impl(RequestHead* head) : head_(head) {}
  std::string* body_ = nullptr;
  // The answer to a head whose body framing is refused.
  std::optional<Refusal> framing_refusal_;
  // Set while the next bytes are a chunk-size line, or the last chunk's line with the trailer:
  // how many bytes come before it (the line break that ends the previous chunk's data).
  std::optional<std::size_t> chunk_line_lead_;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    head_->method.assign(method.data(), method.size());
    head_->target.assign(target.data(), target.size());
    head_->version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    head_->fields.emplace_back(std::string(name.data(), name.size()),
                               std::string(TrimBlanks(std::string_view(value.data(), value.size()))));
  }
  void on_header_impl(error_code& ec) override {
    framing_refusal_ = RefuseFraming(*head_);
    if (framing_refusal_) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    head_->keep_alive = keep_alive();
    head_->chunked = chunked();
    if (content_length()) head_->content_length = *content_length();
    head_->has_body = head_->chunked || head_->content_length.value_or(0) > 0;
    if (head_->chunked) chunk_line_lead_ = 0;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, error_code&) override {
    body_->append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {
    chunk_line_lead_.reset();
  }
  std::size_t on_chunk_body_impl(std::uint64_t remaining, beast::string_view bytes,
                                 error_code&) override {
    body_->append(bytes.data(), bytes.size());
    if (bytes.size() == remaining) chunk_line_lead_ = 2;
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestHead* head_;
};

RequestParser::RequestParser(RequestLimits limits)
    : limits_(limits), impl_(std::make_unique<Impl>(&head_)) {
  impl_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
  impl_->body_limit(boost::none);
  impl_->eager(false);
}

RequestParser::~RequestParser() = default;

bool RequestParser::head_done() const { return impl_->is_header_done(); }
bool RequestParser::done() const { return impl_->is_done(); }

std::size_t RequestParser::Feed(std::string_view input, std::string* body) {
  if (refusal_ || impl_->is_done()) return 0;
  impl_->body_ = body;
  const bool head_was_done = impl_->is_header_done();
  std::size_t used = 0;
  while (used < input.size() && !impl_->is_done()) {
    std::string_view offered = input.substr(used);
    // A chunk line, or the last one with its trailer, is shown to the parser only as far as the
    // limit reaches with its line breaks, so that it must end there however its bytes arrive.
    std::optional<std::size_t> window;
    if (impl_->chunk_line_lead_) {
      // Beast's chunk parser takes for granted that a chunk line it reads again holds five bytes
      // at least (asserted in its debug builds). A well-formed chunk line is followed by at
      // least that much with what ends the body, so waiting for five bytes delays nothing; bytes
      // that cannot begin one go to the parser at once, to be refused.
      if (offered.size() < kShortestChunkFraming &&
          offered.find_first_not_of("0123456789abcdefABCDEF\r\n") == std::string_view::npos) {
        break;
      }
      window = *impl_->chunk_line_lead_ + limits_.chunk_framing_bytes + 2;
      offered = offered.substr(0, *window);
    }
    error_code ec;
    std::size_t n = impl_->put(boost::asio::const_buffer(offered.data(), offered.size()), ec);
    used += n;
    if (ec == http::error::need_more) {
      if (window && offered.size() == *window) {
        refusal_ = Refuse("400 Bad Request");
        return 0;
      }
      break;
    }
    if (ec) {
      Fail(input, ec.value());
      return 0;
    }
    // The head alone first: the caller decides about the request before its body is read.
    if (!head_was_done && impl_->is_header_done()) return used;
    if (n == 0) break;
  }
  return used;
}

void RequestParser::Fail(std::string_view input, int beast_error) {
  auto error = static_cast<http::error>(beast_error);
  if (impl_->framing_refusal_) {
    refusal_ = std::move(impl_->framing_refusal_);
  } else if (error == http::error::header_limit) {
    refusal_ = Refuse("431 Request Header Fields Too Large");
  } else if (error == http::error::bad_version && NamesOtherMajorVersion(input)) {
    refusal_ = Refuse("505 HTTP Version Not Supported: unsupported protocol version");
  } else {
    refusal_ = Refuse("400 Bad Request");
  }
}

std::optional<Refusal> BuildRequest(const RequestHead& head, Request* r) {
  r->method = head.method;
  r->target = head.target;
  r->version = head.version;
  std::string target_host;
  if (!ParseTarget(r->target, r, &target_host)) return Refuse("400 Bad Request");
  const std::string* host = nullptr;
  for (const auto& [name, value] : head.fields) {
    if (EqualsIgnoreCase(name, "Host")) {
      if (host != nullptr) return Refuse("400 Bad Request: too many Host headers");
      host = &value;
    } else {
      r->header.Add(name, value);
    }
  }
  if (r->version >= 11 && host == nullptr) {
    return Refuse("400 Bad Request: missing required Host header");
  }
  if (host != nullptr && !ValidHostHeader(*host)) {
    return Refuse("400 Bad Request: malformed Host header");
  }
  r->host = !target_host.empty() ? target_host : host == nullptr ? "" : *host;
  return std::nullopt;
}

ExpectAnswer AnswerExpect(const RequestHead& head) {
  for (const auto& [name, value] : head.fields) {
    if (!EqualsIgnoreCase(name, "Expect")) continue;
    if (value.empty()) return ExpectAnswer::kNone;
    if (!HasToken(value, "100-continue")) return ExpectAnswer::kExpectationFailed;
    return head.version >= 11 && head.has_body ? ExpectAnswer::kContinue : ExpectAnswer::kNone;
  }
  return ExpectAnswer::kNone;
}

}  // namespace web
