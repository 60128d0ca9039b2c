/*
 * Answers the web requests for follow-up records and for the list of customer names. Reads take a
 * shared snapshot of a store and pass it to the list views or to the lookup by ID; writes decode
 * the body, refuse a malformed one before the store is touched, and then turn the store's status
 * into the reply. When a helper that was given w reports false, the method returns at once and
 * writes nothing more. The one thing these methods change in the handler itself is the cached name
 * list, which has its own mutex.
 */
#include "internal/handlers/followup_handler.h"

#include <unordered_set>

#include "internal/handlers/ownership.h"
#include "internal/handlers/replies.h"
#include "models/fields.h"

namespace handlers {
namespace {

void WriteFollowUpReply(web::ResponseWriter& w, int status, const models::FollowUp& f) {
  std::string text;
  json::Writer writer(text);
  models::WriteFollowUp(writer, f);
  WriteJSON(w, status, text);
}

// {"customers":[...]}: the names, each once and none empty, in the order of the listing; null
// when there are none.
Status NameListReply(const storage::Snapshot& customers, std::string* text) {
  // Drops repeated names and also tells how many were written. An empty name is tested before the
  // insert and never enters the set: counted here, it would keep the array from being opened at
  // the first real name. The names "", "A", "A", "B" give ["A","B"].
  std::unordered_set<std::string> kept;
  json::Writer writer(*text);
  writer.BeginObject();
  writer.Key("customers");
  // k counts in listing order, while Encoded takes a position in the file, so each k is mapped
  // before the record is read.
  for (std::size_t k = 0; k < customers.size(); ++k) {
    json::Value value;
    models::Customer c;
    if (Status s = json::ParseWhole(customers.Encoded(customers.FilePositionOfListed(k)), &value);
        !s.ok()) {
      // One record that does not parse fails the whole list and leaves *text half written, so a
      // caller must drop the text on failure.
      return s;
    }
    if (Status s = models::DecodeCustomer(value, &c); !s.ok()) return s;
    if (c.CustomerName.empty() || !kept.insert(c.CustomerName).second) continue;
    // Opened only at the first kept name, so that a list without names can still be written as
    // null below.
    if (kept.size() == 1) writer.BeginArray();
    writer.String(c.CustomerName);
  }
  if (kept.empty()) {
    writer.Null();
  } else {
    writer.EndArray();
  }
  writer.EndObject();
  return Status::OK();
}

}  // namespace

// The pacing is read from the member options_, since the parameter has been moved from by then.
// This relies on options_ being declared before reminders_ in the class.
FollowUpHandler::FollowUpHandler(storage::FollowUpStorage& follow_ups,
                                 storage::CustomerStorage& customers, std::string feishu_webhook,
                                 ReminderOptions options, const accounts::Team* team)
    : follow_ups_(follow_ups),
      customers_(customers),
      feishu_webhook_(std::move(feishu_webhook)),
      options_(std::move(options)),
      team_(team),
      views_("followUps", ColumnsOf(models::kFollowUpMembers)),
      reminders_(options_.pacing) {}

void FollowUpHandler::GetFollowUps(web::ResponseWriter& w, const web::Request& r) const {
  // The request holds its own reference, so the records it lists stay alive until the reply is
  // written, whatever the store holds by then.
  std::shared_ptr<const storage::Snapshot> follow_ups;
  if (!TakeRecords(w, follow_ups_, &follow_ups)) return;
  views_.WriteList(w, r, follow_ups);
}

void FollowUpHandler::GetFollowUpValues(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> follow_ups;
  if (!TakeRecords(w, follow_ups_, &follow_ups)) return;
  views_.WriteValues(w, r, follow_ups);
}

void FollowUpHandler::ExportFollowUps(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> follow_ups;
  if (!TakeRecords(w, follow_ups_, &follow_ups)) return;
  views_.WriteExport(w, r, follow_ups);
}

void FollowUpHandler::GetFollowUpByID(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  std::shared_ptr<const storage::Snapshot> follow_ups;
  if (!TakeRecords(w, follow_ups_, &follow_ups)) return;
  WriteRecordByID(w, r, *follow_ups, id, "Follow-up not found");
}

void FollowUpHandler::CreateFollowUp(web::ResponseWriter& w, const web::Request& r) const {
  models::FollowUp follow_up;
  std::string follow_up_time;
  const json::Field fields[] = {
      models::TextField("customerName", &follow_up.CustomerName),
      models::TextField("dealStatus", &follow_up.DealStatus),
      models::TextField("customerLevel", &follow_up.CustomerLevel),
      models::TextField("industry", &follow_up.Industry),
      models::TextField("followUpTime", &follow_up_time),
      models::TextField("owner", &follow_up.Owner),
  };
  json::Value body;
  if (!DecodeBody(r, &body).ok() || !json::DecodeObject(body, fields).ok()) {
    web::Error(w, "Invalid request body", 400);
    return;
  }
  // A body that leaves out followUpTime keeps the text empty and is refused here, not by the
  // decoding above.
  std::optional<clock_time::Time> when = clock_time::ParseRFC3339(follow_up_time);
  if (!when) {
    web::Error(w, "Invalid follow-up time format", 400);
    return;
  }
  follow_up.FollowUpTime = *when;
  // Has to follow the decoding, which writes the body's owner into the same member.
  OwnByCaller(r, &follow_up.Owner);
  follow_up.CreatedAt = clock_time::Now();
  // The store puts the new ID straight into the record, so the reply below already carries it.
  if (!StoreSucceeded(w, follow_ups_.CreateFollowUp(follow_up, &follow_up.ID))) return;
  WriteFollowUpReply(w, 201, follow_up);
}

void FollowUpHandler::ReassignFollowUps(web::ResponseWriter& w, const web::Request& r) const {
  Reassignment reassignment;
  if (!ReadReassignment(w, r, team_, &reassignment)) return;
  models::UpdateFollowUpRequest change;
  // Only the owner is set in the change; members left unset keep their stored values.
  change.Owner = reassignment.owner;
  std::size_t updated = 0;
  const Status saved = follow_ups_.UpdateFollowUps(reassignment.ids, change, &updated);
  AnswerReassignment(w, saved, updated);
}

void FollowUpHandler::UpdateFollowUp(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  json::Value body;
  models::UpdateFollowUpRequest request;
  if (!DecodeBody(r, &body).ok() || !models::DecodeUpdateFollowUpRequest(body, &request).ok()) {
    web::Error(w, "Invalid request body", 400);
    return;
  }
  AnswerChange(w, follow_ups_.UpdateFollowUp(id, request));
}

void FollowUpHandler::CompleteFollowUp(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  std::string outcome;
  std::optional<models::UpdateFollowUpRequest> next;
  const json::Field fields[] = {
      models::TextField("outcome", &outcome),
      {"next",
       [&next](const json::Value& v) {
         // An explicit null means the same as leaving "next" out: the follow-up is completed and
         // none is created.
         if (v.is_null()) {
           next.reset();
           return Status::OK();
         }
         // emplace makes the request before it is decoded, so next holds a value even after a
         // failed decoding. The returned status then leads to the 400 below, before next is used.
         return models::DecodeUpdateFollowUpRequest(v, &next.emplace());
       }},
  };
  json::Value body;
  if (!DecodeBody(r, &body).ok() || !json::DecodeObject(body, fields).ok()) {
    web::Error(w, "Invalid request body", 400);
    return;
  }
  if (next) {
    // The next follow-up starts open and unannounced whatever the body says.
    next->NotificationSent.reset();
    next->CompletedAt.reset();
    next->Outcome.reset();
    // Checked before the store is called, so a bad time for the next follow-up also leaves the
    // present one uncompleted.
    if (!next->FollowUpTime || !clock_time::ParseRFC3339(*next->FollowUpTime)) {
      web::Error(w, "Invalid follow-up time format", 400);
      return;
    }
  }
  models::FollowUp completed;
  models::FollowUp created;
  const Status s =
      follow_ups_.CompleteFollowUp(id, outcome, next ? &*next : nullptr, &completed, &created);
  // These two outcomes have replies of their own and must be picked out before StoreSucceeded,
  // which answers a failure as a store error.
  if (s.code() == StatusCode::kNotFound) {
    web::Error(w, s.message(), 404);
    return;
  }
  if (s.code() == StatusCode::kInvalid) {
    web::Error(w, s.message(), 409);
    return;
  }
  if (!StoreSucceeded(w, s)) return;
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("completed");
  models::WriteFollowUp(writer, completed);
  writer.Key("next");
  // Asks next, not created: created is filled only when a next follow-up was requested.
  if (next) {
    models::WriteFollowUp(writer, created);
  } else {
    writer.Null();
  }
  writer.EndObject();
  WriteJSON(w, 200, text);
}

void FollowUpHandler::DeleteFollowUp(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  AnswerChange(w, follow_ups_.DeleteFollowUp(id));
}

void FollowUpHandler::GetCustomerList(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> customers;
  if (!TakeRecords(w, customers_, &customers)) return;
  // Making the list takes a while; a thread that may not wait leaves that to another.
  locking::MutexLock lock(name_list_.mutex, std::defer_lock);
  // A waiting thread blocks for the lock and may build the list. Another goes on only if it gets
  // the lock at once and the list already fits this snapshot; otherwise the request is handed
  // over. TryLock comes first so that MadeFrom is asked only with the mutex held.
  if (web::MayWait()) {
    lock.Lock();
  } else if (!lock.TryLock() || !name_list_.MadeFrom(customers)) {
    w.RunWhereWaitingIsAllowed();
    return;
  }
  // Asked again under the lock, because another request may have made the list while this one
  // waited.
  if (!name_list_.MadeFrom(customers)) {
    std::string text;
    // On failure the cached reply and its snapshot stay as they were, so the next request tries
    // again.
    if (!StoreSucceeded(w, NameListReply(*customers, &text))) return;
    name_list_.reply = std::move(text);
    // Held weakly, so the cache does not keep an old snapshot alive. Once that snapshot is gone
    // the pointer yields null, which matches no later one.
    name_list_.made_from = customers;
  }
  if (AnsweredNotModified(w, r, *customers)) return;
  // Written with the lock still held, since another request could replace the shared text.
  WriteJSON(w, 200, name_list_.reply);
}

}  // namespace handlers
