#pragma once

// The description of the records a program keeps, as the screen builds its views from it: the
// record types the edition offers, each with its members (see WriteMemberDescriptions), and for
// customers the edition's rules. The function keeps nothing and may be called from any thread.

#include <string>

#include "models/edition.h"

namespace models {

// The description as a JSON object:
//   {"edition": name, "login": bool,
//    "recordTypes": [{"name": "customers", "members": [...], "latestFirst": bool,
//                     "creationMembers": [keys], "importColumns": [keys],
//                     "duplicateKey": [keys]},
//                    {"name": "followups", "members": [...]}]}
// the follow-ups only in an edition that has them.
std::string DescribeRecords(const Edition& edition);

}  // namespace models
