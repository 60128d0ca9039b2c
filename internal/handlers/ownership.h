#pragma once

// Who a customer or follow-up is: the owner member, a team member's user name. A record made by
// a team member is theirs unless its body names another owner; the settings account's records
// stay nobody's unless it names one, so that what a client of that account sees is as before. An
// administrator hands records to another owner in bulk: POST /api/<type>/reassign with
// {"ids":[...],"owner":NAME} ("" for nobody), one change saved once, answered 200
// {"reassigned":N}. Refusals: 403 "Only an administrator may reassign records", 400 "Invalid
// request body", 400 "Unknown owner: NAME". The functions keep nothing; any thread may call
// them.

#include <string>
#include <vector>

#include "internal/accounts/team.h"
#include "internal/web/http.h"

namespace handlers {

// Sets *owner to the acting team member's user name when it is empty and one acts.
void OwnByCaller(const web::Request& r, std::string* owner);

// A reassignment asked for: the records' identifiers and their new owner.
struct Reassignment {
  std::vector<std::string> ids;
  std::string owner;
};

// Reads a reassignment request, checking the caller and the owner against team; false after
// answering the refusal.
bool ReadReassignment(web::ResponseWriter& w, const web::Request& r, const accounts::Team* team,
                      Reassignment* reassignment);

// Answers a reassignment's save: 200 {"reassigned":updated}, or 500 with the store's message.
void AnswerReassignment(web::ResponseWriter& w, const Status& saved, std::size_t updated);

}  // namespace handlers
