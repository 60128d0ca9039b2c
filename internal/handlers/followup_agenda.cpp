// The agenda and a customer's timeline of FollowUpHandler: views of the follow-up listing that a
// salesperson works through, each record sent as the snapshot holds its text.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handlers/followup_handler.h"
#include "internal/handlers/replies.h"

namespace handlers {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// What the agenda and the timeline need of a record, read from its stored text without decoding
// it: whether it is done, and its customer name as written (quoted and escaped).
struct Glance {
  bool completed = false;
  std::string_view quoted_name;
};

Glance GlanceAt(std::string_view encoded) {
  Glance glance;
  const bool whole = json::ForEachMember(encoded, [&](std::string_view key, std::string_view text) {
    if (key == "completedAt") glance.completed = true;
    if (key == "customerName") glance.quoted_name = text;
  });
  // A record the store wrote always reads whole; anything else is left out as done.
  if (!whole) glance.completed = true;
  return glance;
}

// The instant of query parameter key, or fallback when it is missing or not RFC 3339.
clock_time::Time TimeParameter(const web::Request& r, std::string_view key,
                               const clock_time::Time& fallback) {
  std::optional<clock_time::Time> given = clock_time::ParseRFC3339(r.QueryValue(key));
  return given ? *given : fallback;
}

// The start of the local day that follows the day of now, days later (0 for tomorrow), in the
// zone of now's offset.
clock_time::Time LocalMidnightAfter(const clock_time::Time& now, std::int64_t days) {
  const std::int64_t local = now.unix_seconds() + now.offset_seconds();
  const std::int64_t day = local >= 0 ? local / kSecondsPerDay : (local + 1) / kSecondsPerDay - 1;
  const std::int64_t midnight = (day + 1 + days) * kSecondsPerDay;
  const std::int32_t offset = clock_time::LocalOffsetAt(midnight - now.offset_seconds());
  return clock_time::Time::FromUnix(midnight - offset, 0, offset);
}

// The days from the day of now to the next Monday (1 on a Sunday, 7 on a Monday).
std::int64_t DaysToMonday(const clock_time::Time& now) {
  const std::int64_t local = now.unix_seconds() + now.offset_seconds();
  const std::int64_t day = local >= 0 ? local / kSecondsPerDay : (local + 1) / kSecondsPerDay - 1;
  // 1 January 1970 was a Thursday: (day + 3) mod 7 counts from Monday.
  const std::int64_t from_monday = ((day + 3) % 7 + 7) % 7;
  return 7 - from_monday;
}

void WriteRecords(json::Writer& writer, const storage::Snapshot& records,
                  const std::vector<std::size_t>& positions, std::size_t begin, std::size_t end) {
  writer.BeginArray();
  for (std::size_t k = begin; k < end; ++k) writer.Raw(records.Encoded(positions[k]));
  writer.EndArray();
}

}  // namespace

void FollowUpHandler::GetAgenda(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> records;
  if (!TakeRecords(w, follow_ups_, &records)) return;
  // Looking at every record takes a while with many; a thread that may not wait leaves it.
  if (!web::MayWait() && records->size() > 1000) {
    w.RunWhereWaitingIsAllowed();
    return;
  }
  const clock_time::Time now = options_.now();
  const clock_time::Time today_end = TimeParameter(r, "todayEnd", LocalMidnightAfter(now, 0));
  const clock_time::Time week_end =
      TimeParameter(r, "weekEnd", LocalMidnightAfter(now, DaysToMonday(now) - 1));
  constexpr std::array<std::string_view, 4> kGroups = {"overdue", "today", "thisWeek", "later"};
  // The file positions of the open records of each group, earliest first: the listing is latest
  // first.
  std::array<std::vector<std::size_t>, kGroups.size()> groups;
  for (std::size_t k = records->size(); k-- > 0;) {
    const std::size_t i = records->FilePositionOfListed(k);
    if (GlanceAt(records->Encoded(i)).completed) continue;
    const clock_time::Time& when = records->ListedBy(i);
    const std::size_t group = when.Before(now)         ? 0
                              : when.Before(today_end) ? 1
                              : when.Before(week_end)  ? 2
                                                       : 3;
    groups[group].push_back(i);
  }

  const std::string only = r.QueryValue("group");
  const PageRequest page = ReadPageRequest(r);
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("now");
  writer.String(now.Format());
  writer.Key("todayEnd");
  writer.String(today_end.Format());
  writer.Key("weekEnd");
  writer.String(week_end.Format());
  writer.Key("groups");
  writer.BeginArray();
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    if (!only.empty() && only != kGroups[g]) continue;
    const std::uint64_t total = groups[g].size();
    const std::uint64_t begin = page.StartAmong(total);
    const std::uint64_t end =
        begin + std::min(static_cast<std::uint64_t>(page.page_size), total - begin);
    writer.BeginObject();
    writer.Key("key");
    writer.String(kGroups[g]);
    writer.Key("total");
    writer.Int(static_cast<std::int64_t>(total));
    writer.Key("followUps");
    WriteRecords(writer, *records, groups[g], begin, end);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("page");
  writer.Int(page.page);
  writer.Key("pageSize");
  writer.Int(page.page_size);
  writer.EndObject();
  WriteJSON(w, 200, text);
}

void FollowUpHandler::GetTimeline(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> records;
  if (!TakeRecords(w, follow_ups_, &records)) return;
  if (!web::MayWait() && records->size() > 1000) {
    w.RunWhereWaitingIsAllowed();
    return;
  }
  std::string quoted_name;
  json::AppendQuoted(quoted_name, r.QueryValue("customerName"));
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < records->size(); ++k) {
    const std::size_t i = records->FilePositionOfListed(k);
    if (GlanceAt(records->Encoded(i)).quoted_name == quoted_name) kept.push_back(i);
  }
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("followUps");
  WriteRecords(writer, *records, kept, 0, kept.size());
  writer.EndObject();
  WriteJSON(w, 200, text);
}

}  // namespace handlers
