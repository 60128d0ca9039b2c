#pragma once

// The settings start-up reads from the environment.

#include <cstdlib>
#include <string>

#include "internal/status/status.h"
#include "internal/web/client_address.h"
#include "models/edition.h"

namespace server {

// The variable's value; an unset variable and an empty one read alike.
inline std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The variable's value as a whole number of at most nine digits; fallback when it is unset,
// empty or not such a number.
inline long WholeSetting(const char* name, long fallback) {
  const std::string text = Setting(name);
  if (text.empty() || text.size() > 9) return fallback;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The settings of serving and of keeping the data, in every edition.
struct ServingSettings {
  // LISTEN_ADDRESS: the host or IP address to listen on, "" for every address; the port is PORT's
  // (or the edition's fixed one).
  std::string listen_host;
  // TRUSTED_PROXY: the proxies whose X-Forwarded-For names the client.
  web::TrustedProxies trusted_proxies;
  // METRICS_ADDRESS: host:port of the metrics listener; "" for none.
  std::string metrics_address;
  // BACKUP_FOLDER, "./data/backups" when unset: where the daily copies go.
  std::string backup_folder;
  // BACKUP_DAYS, 7 when unset: how many daily copies are kept; 0 makes none.
  int backup_days = 7;
};

// Reads the serving settings, and checks FEISHU_WEBHOOK_URL in an edition with reminders
// (notify/webhook_address.h). A bad value fails Invalid with a line that names the setting and
// never its value; settings is left alone then. Not while another thread changes the
// environment.
Status LoadServingSettings(const models::Edition& edition, ServingSettings* settings);

// "host:port" for the listener, an IPv6 address in brackets; ":port" for every address.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace server
