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
  void on_header_impl(error_code&) override {
    head_->keep_alive = keep_alive();
    head_->chunked = chunked();
    if (content_length()) head_->content_length = *content_length();
    head_->has_body = head_->chunked || head_->content_length.value_or(0) > 0;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, error_code&) override {
    body_->append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code&) override {
    body_->append(bytes.data(), bytes.size());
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
    error_code ec;
    std::size_t n =
        impl_->put(boost::asio::const_buffer(input.data() + used, input.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      Fail(input, ec.value());
      return 0;
    }
    // The head alone first: the caller decides about the request before its body is read.
    if (!head_was_done && impl_->is_header_done()) return used;
    if (n == 0) break;
  }
  // What is left unused while the body is not complete is a chunk line or the trailer not yet
  // ended; those are small.
  if (head_was_done && !impl_->is_done() && input.size() - used > limits_.chunk_framing_bytes) {
    refusal_ = Refuse("400 Bad Request");
    return 0;
  }
  return used;
}

void RequestParser::Fail(std::string_view input, int beast_error) {
  auto error = static_cast<http::error>(beast_error);
  if (error == http::error::header_limit) {
    refusal_ = Refuse("431 Request Header Fields Too Large");
  } else if (error == http::error::bad_transfer_encoding) {
    refusal_ = Refusal{"501 Not Implemented", "Unsupported transfer encoding"};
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
