/*
 * Turns the text of a listen address into values a socket can use, and an endpoint back into text.
 * SplitHostPort cuts the address in two; its port text is in the form LookupPort takes and its
 * host text in the form ResolveHost takes. Nothing is kept between calls, and failures come back
 * as a Status.
 */
#include "internal/web/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "[::1]:80" gives "::1" and "80", and ":80" gives an empty host. host can already be written when
// a later check fails, so use the outputs only after OK.
Status SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  auto failure = [&](std::string_view why) {
    return Status::Invalid("address " + std::string(address) + ": " + std::string(why));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failure("missing port in address");
  std::size_t host_start = 0;
  std::size_t port_search = 0;
  if (address.starts_with('[')) {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return failure("missing ']' in address");
    if (end + 1 == address.size()) return failure("missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons, while
    // "[::1]x:80" counts as having no port.
    if (end + 1 != colon) {
      return failure(address[end + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    *host = std::string(address.substr(1, end - 1));
    // The searches below start past the one valid pair of brackets, so they find only stray ones,
    // in the port too.
    host_start = 1;
    port_search = end + 1;
  } else {
    *host = std::string(address.substr(0, colon));
    if (host->find(':') != std::string::npos) return failure("too many colons in address");
  }
  if (address.find('[', host_start) != std::string_view::npos) {
    return failure("unexpected '[' in address");
  }
  if (address.find(']', port_search) != std::string_view::npos) {
    return failure("unexpected ']' in address");
  }
  *port = std::string(address.substr(colon + 1));
  return Status::OK();
}

Status LookupPort(const std::string& service, int* port) {
  if (service.empty()) {
    *port = 0;
    return Status::OK();
  }
  std::string_view digits = service;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = std::all_of(digits.begin(), digits.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!numeric) {
    // The reentrant lookup keeps its strings in buffer, so entry is good only inside this block;
    // the port number is copied out, turned from network to host byte order.
    servent entry{};
    servent* found = nullptr;
    char buffer[4096];
    if (getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
      return Status::NotFound("lookup tcp/" + service + ": unknown port");
    }
    *port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return Status::OK();
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    // The cap keeps a long run of digits from overflowing: value stays at 1 << 30, which the range
    // check then refuses.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 1 << 30);
  }
  // "-0" passes as port 0, while "-1" is refused.
  if (value > 65535 || (negative && value != 0)) {
    return Status::Invalid("address " + service + ": invalid port");
  }
  *port = static_cast<int>(value);
  return Status::OK();
}

Status ResolveHost(const std::string& host, asio::ip::address* address) {
  error_code ec;
  *address = asio::ip::make_address(host, ec);
  if (!ec) return Status::OK();
  addrinfo hints{};
  // Asking for one socket type keeps an address from being listed once per type. The family stays
  // unset, so both IPv4 and IPv6 may come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    return Status::NotFound("lookup " + host + ": no such host");
  }
  std::optional<asio::ip::address> chosen;
  for (addrinfo* info = results; info != nullptr; info = info->ai_next) {
    asio::ip::address candidate;
    if (info->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(info->ai_addr);
      candidate = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (info->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(info->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      candidate = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    // The first IPv4 address wins; without one, the first IPv6 address does. For the results v6,
    // v4 a, v4 b the choice is v4 a.
    if (!chosen || (candidate.is_v4() && !chosen->is_v4())) chosen = candidate;
  }
  // chosen holds its own copy, so the list can go before either return below.
  freeaddrinfo(results);
  if (!chosen) return Status::NotFound("lookup " + host + ": no such host");
  *address = *chosen;
  return Status::OK();
}

std::string FormatAddress(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  // Without brackets the port could not be told from the address's own colons; SplitHostPort
  // expects them too.
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace web
