/*
 * Binds the table-driven templates of models/members.h to kFollowUpMembers.
 */
#include "models/followup.h"

namespace models {

void WriteFollowUp(json::Writer& writer, const FollowUp& follow_up) {
  WriteMembers(writer, follow_up, kFollowUpMembers);
}

Status DecodeFollowUp(const json::Value& value, FollowUp* follow_up) {
  return DecodeMembers(value, follow_up, kFollowUpMembers);
}

Status DecodeUpdateFollowUpRequest(const json::Value& value, UpdateFollowUpRequest* request) {
  // followUpTime is read as plain text here, so a malformed time passes decoding and
  // ApplyFollowUpChange later skips it without an error.
  return DecodeChange(value, request, kFollowUpMembers);
}

void ApplyFollowUpChange(const UpdateFollowUpRequest& request, FollowUp* follow_up) {
  ApplyChange(request, follow_up, kFollowUpMembers);
}

}  // namespace models
