/*
 * Pins the results and exact error texts of the address functions, mostly with tables of inputs. A
 * row with an empty failure text must succeed and is then compared by value; any other row must
 * fail with that very message. Splitting and port lookup are tested apart, because a split hands
 * back a port such as "http" without reading it. The last test uses single calls and relies on the
 * system resolver for its unknown name.
 */
#include "internal/web/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(ListenAddressTest, SplitsHostAndPortOrSaysWhatIsWrong) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
    std::string failure;  // empty when the address splits
  };
  const Case cases[] = {
      {":8080", "", "8080", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {"8081", "", "", "address 8081: missing port in address"},
      {":a:b", "", "", "address :a:b: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80]", "", "", "address [::1]:80]: unexpected ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    std::string host;
    std::string port;
    Status status = SplitHostPort(c.address, &host, &port);
    EXPECT_EQ(status.ok(), c.failure.empty()) << c.address;
    if (!status.ok()) {
      EXPECT_EQ(status.message(), c.failure);
      continue;
    }
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(ListenAddressTest, ReadsPortsAsNumbersOrServiceNames) {
  struct Case {
    std::string service;
    int port;
    std::string failure;
  };
  // 65535 is the last port accepted and 65536 the first refused. The twenty-digit row does not fit
  // in 64 bits, so it checks that overflow gives "invalid port" and neither wraps round nor is
  // taken for a service name.
  const Case cases[] = {
      {"", 0, ""},
      {"8080", 8080, ""},
      {"+80", 80, ""},
      {"-0", 0, ""},
      {"00080", 80, ""},
      {"65535", 65535, ""},
      {"65536", 0, "address 65536: invalid port"},
      {"-1", 0, "address -1: invalid port"},
      {"99999999999999999999", 0, "address 99999999999999999999: invalid port"},
      {"no-such-service", 0, "lookup tcp/no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a lookup that reports success without writing the port fails even in
    // the rows that expect 0.
    int port = -1;
    Status status = LookupPort(c.service, &port);
    EXPECT_EQ(status.ok(), c.failure.empty()) << c.service;
    if (status.ok()) {
      EXPECT_EQ(port, c.port) << c.service;
    } else {
      EXPECT_EQ(status.message(), c.failure);
    }
  }
}

TEST(ListenAddressTest, WritesEndpointsAsConnectionsNameThem) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(FormatAddress(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 80)), "127.0.0.1:80");
  EXPECT_EQ(FormatAddress(ip::tcp::endpoint(ip::make_address("::1"), 8080)), "[::1]:8080");
  EXPECT_EQ(FormatAddress(ip::tcp::endpoint(ip::make_address("::ffff:10.0.0.2"), 9)),
            "10.0.0.2:9");
  ip::address resolved;
  ASSERT_TRUE(ResolveHost("127.0.0.1", &resolved).ok());
  EXPECT_EQ(resolved.to_string(), "127.0.0.1");
  // The top-level domain "invalid" is reserved and never registered, so this name should not
  // resolve on any network.
  EXPECT_EQ(ResolveHost("no-such-host.invalid", &resolved).message(),
            "lookup no-such-host.invalid: no such host");
}

}  // namespace
}  // namespace web
