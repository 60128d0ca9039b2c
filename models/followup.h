#pragma once

// The follow-up appointment as it is stored, sent and changed: the record, the change a client asks
// for, and the member table that drives their JSON forms. Records and changes are plain values
// owned by whoever holds them; the functions below keep nothing and may be called from any thread
// at once. A decoding failure is Invalid and names the member at fault (see json.h); the members
// read before it are left set.

#include <array>
#include <optional>
#include <string>

#include "internal/clock/time.h"
#include "internal/json/json.h"
#include "internal/status/status.h"
#include "models/members.h"
#include "models/record_type.h"

namespace models {

// One follow-up appointment.
struct FollowUp {
  std::string ID;
  clock_time::Time CreatedAt;
  std::string CustomerName;
  std::string DealStatus;
  std::string CustomerLevel;
  std::string Industry;
  clock_time::Time FollowUpTime;
  bool NotificationSent = false;
  // Extensions: when the follow-up was done (the zero time while it is open), and how it went.
  clock_time::Time CompletedAt;
  std::string Outcome;
  // The user name of the team member the follow-up is theirs; empty when it is nobody's.
  std::string Owner;
};

// A change to one follow-up. FollowUpTime is applied only when it reads as RFC 3339.
struct UpdateFollowUpRequest {
  std::optional<std::string> CustomerName;
  std::optional<std::string> DealStatus;
  std::optional<std::string> CustomerLevel;
  std::optional<std::string> Industry;
  std::optional<std::string> FollowUpTime;
  std::optional<bool> NotificationSent;
  // An RFC 3339 text completes the follow-up at that time; the empty text opens it again.
  std::optional<std::string> CompletedAt;
  std::optional<std::string> Outcome;
  std::optional<std::string> Owner;
};

// The follow-up's members, in the order of its JSON members everywhere: the original members,
// then any extension (see Origin).
inline constexpr auto kFollowUpMembers = std::to_array<Member<FollowUp, UpdateFollowUpRequest>>({
    {"id", &FollowUp::ID, nullptr, {.chinese = "编号", .english = "ID"}},
    {"createdAt",
     &FollowUp::CreatedAt,
     nullptr,
     {.chinese = "创建时间", .english = "Created", .sortable = true}},
    {"customerName",
     &FollowUp::CustomerName,
     &UpdateFollowUpRequest::CustomerName,
     {.chinese = "客户名称", .english = "Customer name", .sortable = true}},
    {"dealStatus",
     &FollowUp::DealStatus,
     &UpdateFollowUpRequest::DealStatus,
     {.chinese = "成交状态", .english = "Deal status", .sortable = true}},
    {"customerLevel",
     &FollowUp::CustomerLevel,
     &UpdateFollowUpRequest::CustomerLevel,
     {.chinese = "客户等级", .english = "Customer level", .sortable = true}},
    {"industry",
     &FollowUp::Industry,
     &UpdateFollowUpRequest::Industry,
     {.chinese = "行业", .english = "Industry", .sortable = true}},
    {"followUpTime",
     &FollowUp::FollowUpTime,
     &UpdateFollowUpRequest::FollowUpTime,
     {.chinese = "跟进时间", .english = "Follow-up time", .sortable = true}},
    {"notificationSent",
     &FollowUp::NotificationSent,
     &UpdateFollowUpRequest::NotificationSent,
     {.chinese = "提醒已发送（取消勾选即重新提醒）",
      .english = "Reminder sent (untick to remind again)"}},
    {"completedAt",
     &FollowUp::CompletedAt,
     &UpdateFollowUpRequest::CompletedAt,
     {.chinese = "完成时间", .english = "Done", .origin = Origin::kExtension, .sortable = true}},
    {"outcome",
     &FollowUp::Outcome,
     &UpdateFollowUpRequest::Outcome,
     {.chinese = "跟进结果",
      .english = "Outcome",
      .origin = Origin::kExtension,
      .multiline = true}},
    {"owner",
     &FollowUp::Owner,
     &UpdateFollowUpRequest::Owner,
     {.chinese = "负责人", .english = "Owner", .origin = Origin::kExtension, .sortable = true}},
});
static_assert(WellFormed(kFollowUpMembers));

// The filters of the follow-up list.
inline constexpr Filter kFollowUpFilters[] = {{"owner", "owner"}};

// The followups as a record type.
inline constexpr RecordType<FollowUp, UpdateFollowUpRequest, kFollowUpMembers.size()>
    kFollowUpType = {.name = "followups",
                     .list_key = "followUps",
                     .not_found = "Follow-up not found",
                     .chinese = "跟进",
                     .english = "Follow-ups",
                     .members = kFollowUpMembers,
                     .filters = kFollowUpFilters};

// Whether the follow-up is done: it has left the agenda, and no reminder is posted for it.
inline bool Completed(const FollowUp& follow_up) { return !follow_up.CompletedAt.IsZero(); }

// Whether a reminder for the follow-up is due at now: open, not yet announced, and its time
// strictly before now.
inline bool AwaitsReminder(const FollowUp& follow_up, const clock_time::Time& now) {
  return !Completed(follow_up) && !follow_up.NotificationSent && follow_up.FollowUpTime.Before(now);
}

// Writes the record as a JSON object with all its members in member order.
void WriteFollowUp(json::Writer& writer, const FollowUp& follow_up);
// Reads a record from a data-file element (an object or null); wrong kinds fail.
Status DecodeFollowUp(const json::Value& value, FollowUp* follow_up);
// Reads a change body's value (object or null) by the request-body rules.
Status DecodeUpdateFollowUpRequest(const json::Value& value, UpdateFollowUpRequest* request);
// Replaces each member of *follow_up whose new value request holds.
void ApplyFollowUpChange(const UpdateFollowUpRequest& request, FollowUp* follow_up);

}  // namespace models
