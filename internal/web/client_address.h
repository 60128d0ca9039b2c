#pragma once

// The address of the client a request comes from, as the logs and the login's brake see it: the
// connection's peer, or, when that peer is a proxy the program trusts, the client the proxy names
// in X-Forwarded-For. A client that talks to the server directly cannot choose its address by
// sending that header, since a peer that is not a trusted proxy is never asked. Pure functions
// and plain values: safe from any thread once made.

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace web {

// The proxies whose X-Forwarded-For the server believes; none by default.
class TrustedProxies {
 public:
  // Reads IP addresses separated by commas or blanks ("127.0.0.1, ::1"); "" trusts none. A piece
  // that is no IP address fails Invalid with "TEXT is not an IP address".
  static Status Parse(std::string_view text, TrustedProxies* out);

  bool Trusts(const boost::asio::ip::address& peer) const;
  bool empty() const { return addresses_.empty(); }

 private:
  std::vector<boost::asio::ip::address> addresses_;  // IPv4-mapped IPv6 stored as IPv4
};

// The address as clients are named: IPv4 and IPv6 in their usual text, an IPv4 address mapped
// into IPv6 as IPv4, no brackets, no port.
std::string FormatIP(const boost::asio::ip::address& address);

// The client of a request that arrived from peer with the X-Forwarded-For values forwarded_for
// (in the order received): peer itself, unless proxies trust it; then the list is read from its
// end, where each proxy appends the peer it heard from, past the addresses of trusted proxies,
// and the first other address is the client. A piece that is no IP address ends the reading: the
// last trusted address before it is taken, since a proxy never writes such a piece and a client
// may. Formatted as FormatIP does.
std::string ClientAddress(const boost::asio::ip::address& peer, const TrustedProxies& proxies,
                          const std::vector<std::string>& forwarded_for);

}  // namespace web
