/*
 * Checks how host and port are joined, and how LoadServingSettings treats unset, valid and refused
 * variables. The loading cases set real environment variables of the test process, and their
 * shared fixture clears them after each case. Each load goes into a fresh ServingSettings, so no
 * result carries over.
 */
#include "cmd/server/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace server {
namespace {

TEST(JoinHostPortTest, BracketsABareIPv6Address) {
  EXPECT_EQ(JoinHostPort("", "8081"), ":8081");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "8081"), "127.0.0.1:8081");
  EXPECT_EQ(JoinHostPort("::1", "8081"), "[::1]:8081");
  EXPECT_EQ(JoinHostPort("[::1]", "8081"), "[::1]:8081");
  EXPECT_EQ(JoinHostPort("desk.example", "http"), "desk.example:http");
}

// The environment is the process's own: each case sets what it needs and clears it again.
class ServingSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A variable set by a new case belongs in this list too, or its value would reach the cases
    // that run later in the same process.
    for (const char* name : {"LISTEN_ADDRESS", "TRUSTED_PROXY", "METRICS_ADDRESS", "BACKUP_FOLDER",
                             "BACKUP_DAYS", "FEISHU_WEBHOOK_URL"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(ServingSettingsTest, DefaultsListenEverywhereAndKeepAWeekOfCopies) {
  ServingSettings settings;
  ASSERT_TRUE(LoadServingSettings(models::Edition::kServer, &settings).ok());
  EXPECT_EQ(settings.listen_host, "");
  EXPECT_TRUE(settings.trusted_proxies.empty());
  EXPECT_EQ(settings.metrics_address, "");
  EXPECT_EQ(settings.backup_folder, "./data/backups");
  EXPECT_EQ(settings.backup_days, 7);
}

TEST_F(ServingSettingsTest, BackupDaysAreAWholeNumberUpToTenYears) {
  // Both ends of the range are accepted.
  for (const auto& [text, days] : {std::pair<const char*, int>{"0", 0}, {"3650", 3650}}) {
    ::setenv("BACKUP_DAYS", text, 1);
    ServingSettings settings;
    ASSERT_TRUE(LoadServingSettings(models::Edition::kServer, &settings).ok()) << text;
    EXPECT_EQ(settings.backup_days, days);
  }
  // "3651" and "-1" parse but fall outside the range; "+7" and "seven" fail at their first
  // character, and "7 " leaves a space unread.
  for (const char* text : {"3651", "-1", "+7", "7 ", "seven"}) {
    ::setenv("BACKUP_DAYS", text, 1);
    ServingSettings settings;
    // 99 differs from the default 7, so a failed load that wrote its defaults back would show.
    settings.backup_days = 99;
    Status s = LoadServingSettings(models::Edition::kServer, &settings);
    EXPECT_EQ(s.message(), "BACKUP_DAYS must be a whole number of days from 0 to 3650") << text;
    EXPECT_EQ(settings.backup_days, 99);  // left alone
  }
}

// The same address fails in one edition and loads in the other, so the edition alone decides
// whether it is checked.
TEST_F(ServingSettingsTest, TheWebhookIsCheckedOnlyWhereRemindersAre) {
  ::setenv("FEISHU_WEBHOOK_URL", "https://open.feishu.cn/open-apis/bot/v2/hook/...", 1);
  ServingSettings settings;
  EXPECT_FALSE(LoadServingSettings(models::Edition::kServer, &settings).ok());
  EXPECT_TRUE(LoadServingSettings(models::Edition::kServerLogin, &settings).ok());
}

}  // namespace
}  // namespace server
