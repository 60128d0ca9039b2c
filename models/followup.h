#pragma once

#include <optional>
#include <string>

#include "internal/clock/time.h"
#include "internal/json/json.h"
#include "internal/status/status.h"

namespace models {

// One follow-up appointment. The member order is the order of its JSON members everywhere.
struct FollowUp {
  std::string ID;
  clock_time::Time CreatedAt;
  std::string CustomerName;
  std::string DealStatus;
  std::string CustomerLevel;
  std::string Industry;
  clock_time::Time FollowUpTime;
  bool NotificationSent = false;
};

// A change to one follow-up. FollowUpTime is applied only when it reads as RFC 3339.
struct UpdateFollowUpRequest {
  std::optional<std::string> CustomerName;
  std::optional<std::string> DealStatus;
  std::optional<std::string> CustomerLevel;
  std::optional<std::string> Industry;
  std::optional<std::string> FollowUpTime;
  std::optional<bool> NotificationSent;
};

void WriteFollowUp(json::Writer& writer, const FollowUp& follow_up);
Status DecodeFollowUp(const json::Value& value, FollowUp* follow_up);
Status DecodeUpdateFollowUpRequest(const json::Value& value, UpdateFollowUpRequest* request);

}  // namespace models
