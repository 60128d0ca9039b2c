/*
 * Settles who owns a new record and handles the two ends of a bulk reassignment: ReadReassignment
 * checks the caller, the body and the new owner in that order and answers any refusal itself, and
 * once the records are saved AnswerReassignment reports the outcome.
 */
#include "internal/handlers/ownership.h"

#include "internal/accounts/caller.h"
#include "internal/handlers/replies.h"
#include "internal/json/json.h"

namespace handlers {

void OwnByCaller(const web::Request& r, std::string* owner) {
  const accounts::Caller* caller = accounts::CallerOf(r);
  // An owner already named is kept, and without a caller it stays empty.
  if (owner->empty() && caller != nullptr && !caller->from_settings) *owner = caller->username;
}

bool ReadReassignment(web::ResponseWriter& w, const web::Request& r, const accounts::Team* team,
                      Reassignment* reassignment) {
  if (!accounts::ActsAsAdministrator(r)) {
    web::Error(w, "Only an administrator may reassign records", 403);
    return false;
  }
  json::Value body;
  const json::Field fields[] = {
      {"ids",
       [&](const json::Value& v) {
         if (v.kind() != json::Value::Kind::kArray) return Status::Invalid("expected an array");
         reassignment->ids.clear();
         for (const json::Value& id : v.array()) {
           if (id.kind() != json::Value::Kind::kString) return Status::Invalid("expected texts");
           reassignment->ids.push_back(id.string());
         }
         return Status::OK();
       }},
      {"owner", [&](const json::Value& v) { return json::SetString(v, &reassignment->owner); }},
  };
  // The body may take up to 16 MiB (16 << 20 bytes), as it lists every record to move.
  if (!DecodeBody(r, &body, 16 << 20).ok() || !json::DecodeObject(body, fields).ok()) {
    web::Error(w, "Invalid request body", 400);
    return false;
  }
  const std::string& owner = reassignment->owner;
  // An empty owner means nobody and passes unchecked; without a team, every named owner is
  // unknown.
  if (!owner.empty() && (team == nullptr || !team->Find(owner))) {
    web::Error(w, "Unknown owner: " + owner, 400);
    return false;
  }
  return true;
}

void AnswerReassignment(web::ResponseWriter& w, const Status& saved, std::size_t updated) {
  if (!StoreSucceeded(w, saved)) return;
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("reassigned");
  writer.Int(static_cast<std::int64_t>(updated));
  writer.EndObject();
  WriteJSON(w, 200, text);
}

}  // namespace handlers
