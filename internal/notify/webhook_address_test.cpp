/*
 * Runs a table of addresses through CheckWebhookAddress and checks each verdict. A row with an
 * empty refusal must come back OK; the others must come back kInvalid with exactly the row's text.
 * Since whole messages are compared, a refusal that quoted the address would fail its row.
 */
#include "internal/notify/webhook_address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace notify {
namespace {

struct AddressCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // or underscores.
  std::string name;
  std::string address;
  std::string refusal;  // "" when accepted
};

// Named in failure messages by its name alone.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class WebhookAddressTest : public ::testing::TestWithParam<AddressCase> {};

// Begins with HOOK because the test passes that as setting.
const char kPlaceholder[] =
    "HOOK still holds a placeholder: set the group robot's own address, or leave it unset";
const char kNotHttps[] =
    "HOOK must be an https:// address (http:// only for a loopback host): the robot's address "
    "carries its credential";

TEST_P(WebhookAddressTest, AcceptsHttpsAndLoopbackOnlyAndNeverShowsTheAddress) {
  const AddressCase& c = GetParam();
  Status checked = CheckWebhookAddress("HOOK", c.address);
  if (c.refusal.empty()) {
    EXPECT_TRUE(checked.ok()) << checked.message();
    return;
  }
  EXPECT_EQ(checked.code(), StatusCode::kInvalid);
  EXPECT_EQ(checked.message(), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebhookAddressTest,
    ::testing::Values(
        AddressCase{"Https", "https://open.feishu.cn/open-apis/bot/v2/hook/0a1b-2c3d", ""},
        AddressCase{"HttpsInCapitals", "HTTPS://open.feishu.cn/open-apis/bot/v2/hook/x", ""},
        AddressCase{"LoopbackIPv4", "http://127.0.0.1:4567/open-apis/bot/v2/hook/t-1?x=1", ""},
        AddressCase{"LoopbackIPv6", "http://[::1]:4567/hook", ""},
        AddressCase{"Localhost", "http://LocalHost:4567/hook", ""},
        AddressCase{"ReadmeExample", "https://open.feishu.cn/open-apis/bot/v2/hook/\u2026",
                    kPlaceholder},
        AddressCase{"SettingsFileExample", "https://open.feishu.cn/open-apis/bot/v2/hook/...",
                    kPlaceholder},
        AddressCase{"ChangeMe", "CHANGE-ME", kPlaceholder},
        AddressCase{"PlainHttpElsewhere", "http://open.feishu.cn/open-apis/bot/v2/hook/x",
                    kNotHttps},
        AddressCase{"LoopbackLookalike", "http://127.0.0.1.example.com/hook",
                    "HOOK is not a web address"},
        AddressCase{"LoopbackNameLookalike", "http://localhost.example.com/hook", kNotHttps},
        AddressCase{"OtherScheme", "ftp://127.0.0.1/hook", kNotHttps},
        AddressCase{"NoScheme", "open.feishu.cn/open-apis/bot/v2/hook/x",
                    "HOOK is not a web address"},
        AddressCase{"NoHost", "https:///hook", "HOOK is not a web address"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

}  // namespace
}  // namespace notify
