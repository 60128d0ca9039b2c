#pragma once

// Listen addresses and endpoints as text: "host:port" read into a host and a port number, and an
// endpoint written back. Pure functions of their arguments (names are looked up through the
// system's resolver and services database); safe from any thread. A text that does not read is
// Invalid; a host or service name that does not resolve is NotFound.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace web {

// Splits "host:port" into its two parts; an error text like "address 8081: missing port in
// address" otherwise.
Status SplitHostPort(std::string_view address, std::string* host, std::string* port);

// The port number of service: decimal (with an optional sign) or a name from the services
// database; "" is port 0. Failures read "lookup tcp/NAME: unknown port" and "address TEXT:
// invalid port".
Status LookupPort(const std::string& service, int* port);

// The address to bind for host: IP literals as they are, names through the resolver (IPv4
// preferred). A failure reads "lookup HOST: no such host".
Status ResolveHost(const std::string& host, boost::asio::ip::address* address);

// "1.2.3.4:80", "[::1]:80": the endpoint as connections and listeners name it, IPv4 addresses
// mapped into IPv6 written as IPv4.
std::string FormatAddress(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace web
