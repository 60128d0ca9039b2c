/*
 * Fills a ServingSettings from environment variables and joins a host and port into a listen
 * address. LoadServingSettings gathers the values in a local copy and stops at the first one
 * refused. The copy moves to the caller only after the last check.
 */
#include "cmd/server/settings.h"

#include <charconv>

#include "internal/notify/webhook_address.h"

namespace server {
namespace {

constexpr int kMostBackupDays = 3650;

Status ReadBackupDays(const std::string& text, int* days) {
  // Unset or empty leaves *days at the caller's default.
  if (text.empty()) return Status::OK();
  int value = -1;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "7 " gives 7 with end short of the
  // text's end and is refused.
  if (failure != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > kMostBackupDays) {
    return Status::Invalid("BACKUP_DAYS must be a whole number of days from 0 to " +
                           std::to_string(kMostBackupDays));
  }
  *days = value;
  return Status::OK();
}

}  // namespace

Status LoadServingSettings(const models::Edition& edition, ServingSettings* settings) {
  ServingSettings loaded;
  loaded.listen_host = Setting("LISTEN_ADDRESS");
  if (Status s = web::TrustedProxies::Parse(Setting("TRUSTED_PROXY"), &loaded.trusted_proxies);
      !s.ok()) {
    return Status::Invalid("TRUSTED_PROXY: " + s.message());
  }
  loaded.metrics_address = Setting("METRICS_ADDRESS");
  loaded.backup_folder = Setting("BACKUP_FOLDER");
  if (loaded.backup_folder.empty()) loaded.backup_folder = "./data/backups";
  if (Status s = ReadBackupDays(Setting("BACKUP_DAYS"), &loaded.backup_days); !s.ok()) return s;
  // The address is checked but not stored; an edition without followups skips the check.
  if (const std::string webhook = Setting("FEISHU_WEBHOOK_URL");
      edition.Keeps("followups") && !webhook.empty()) {
    if (Status s = notify::CheckWebhookAddress("FEISHU_WEBHOOK_URL", webhook); !s.ok()) return s;
  }
  *settings = std::move(loaded);
  return Status::OK();
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  const bool bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return (bare_ipv6 ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace server
