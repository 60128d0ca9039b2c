/*
 * Tests how proxy lists are read and how the client of a request is chosen. The first test parses
 * lists and asks about single addresses. The second is parameterized: it runs ClientAddress over a
 * table of cases, with the same two trusted proxies each time.
 */
#include "internal/web/client_address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace web {
namespace {

namespace ip = boost::asio::ip;

TEST(TrustedProxiesTest, ReadsAddressesAndNamesTheFirstThatIsNone) {
  TrustedProxies proxies;
  // The list mixes a comma, blanks and a tab and has blanks at both ends, none of which may yield
  // an empty piece.
  ASSERT_TRUE(TrustedProxies::Parse(" 127.0.0.1, ::1\t10.0.0.7 ", &proxies).ok());
  EXPECT_TRUE(proxies.Trusts(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(proxies.Trusts(ip::make_address("::ffff:127.0.0.1")));  // a dual-stack peer
  EXPECT_TRUE(proxies.Trusts(ip::make_address("::1")));
  EXPECT_TRUE(proxies.Trusts(ip::make_address("10.0.0.7")));
  EXPECT_FALSE(proxies.Trusts(ip::make_address("127.0.0.2")));

  // proxies still holds three addresses here, so this also checks that a successful Parse replaces
  // the list instead of adding to it.
  ASSERT_TRUE(TrustedProxies::Parse("", &proxies).ok());
  EXPECT_TRUE(proxies.empty());

  // Two pieces are bad, proxy.example and 10.0.0.300. The list is read from its end, so the last
  // one is named and the reading stops there.
  Status refused = TrustedProxies::Parse("127.0.0.1,proxy.example,10.0.0.300", &proxies);
  EXPECT_EQ(refused.code(), StatusCode::kInvalid);
  EXPECT_EQ(refused.message(), "10.0.0.300 is not an IP address");
  EXPECT_TRUE(proxies.empty());  // left as it was
}

struct ClientCase {
  std::string name;
  std::string peer;
  // One string for each header field, in the order received; a single string may list several
  // addresses.
  std::vector<std::string> forwarded_for;
  std::string client;
};

// Named in failure messages by its name alone.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

// Empty on purpose: it only ties the test to its parameter type.
class ClientAddressTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientAddressTest, IsThePeerUnlessATrustedProxyNamesAnother) {
  TrustedProxies proxies;
  ASSERT_TRUE(TrustedProxies::Parse("127.0.0.1 10.0.0.7", &proxies).ok());
  const ClientCase& c = GetParam();
  EXPECT_EQ(ClientAddress(ip::make_address(c.peer), proxies, c.forwarded_for), c.client);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAddressTest,
    ::testing::Values(
        ClientCase{"DirectClientCannotChooseItsAddress", "192.0.2.9", {"198.51.100.1"},
                   "192.0.2.9"},
        ClientCase{"ProxyWithoutHeaderIsTheClient", "127.0.0.1", {}, "127.0.0.1"},
        ClientCase{"ProxyNamesItsPeer", "127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
        ClientCase{"MappedPeerIsReadAsIPv4", "::ffff:127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
        // nginx appends its peer to what the client sent: the client's own entries come first.
        ClientCase{"EntriesBeforeTheProxysAreTheClients", "127.0.0.1",
                   {"6.6.6.6, 203.0.113.5"}, "203.0.113.5"},
        ClientCase{"LaterFieldsAreReadFirst", "127.0.0.1", {"6.6.6.6", "203.0.113.5"},
                   "203.0.113.5"},
        ClientCase{"ChainOfTrustedProxiesIsFollowed", "127.0.0.1",
                   {"203.0.113.5, 10.0.0.7"}, "203.0.113.5"},
        ClientCase{"IPv6ClientIsPlain", "127.0.0.1", {"2001:db8::1"}, "2001:db8::1"},
        ClientCase{"GarbageEndsTheReading", "127.0.0.1", {"203.0.113.5, unknown"},
                   "127.0.0.1"},
        ClientCase{"GarbageBeyondTrustedProxyKeepsThatProxy", "127.0.0.1",
                   {"<script>, 10.0.0.7"}, "10.0.0.7"},
        ClientCase{"EmptyFieldIsSkipped", "127.0.0.1", {"203.0.113.5", " , "},
                   "203.0.113.5"}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

}  // namespace
}  // namespace web
