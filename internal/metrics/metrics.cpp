/*
 * Turns durations and counts into atomic bumps, and those into Prometheus text on a scrape. Record
 * picks a route's slot and bumps its counter and histogram; Write later walks the same slots and
 * hands each reading to an Exposition, which appends to the caller's string. The route list is
 * fixed in the constructor, so recording can index it without a lock.
 */
#include "internal/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// A sample value: integers as integers, others in the shortest form that reads back the same.
std::string FormatValue(double value) {
  // to_chars spells infinity "inf", which is not the spelling the text format uses.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // The longest such form, as in "-1.7976931348623157e+308", takes 24 characters, so the buffer
  // suffices and the error code is not looked at.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return std::string(buffer, result.ptr);
}

// Escapes the characters that would otherwise end the quoted value or the line early, or be read
// as an escape themselves.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // The first bound not less than the duration: 100 microseconds gives index 0, 101 gives 1, and
  // 60 seconds gives 16, the extra last bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBoundsSeconds.begin(), kBoundsSeconds.end(), seconds) -
      kBoundsSeconds.begin());
  buckets_[bucket].fetch_add(1, kRelaxed);
  // A negative duration adds nothing here, since the unsigned cast would make it enormous, but it
  // still counts in the first bucket.
  sum_nanoseconds_.fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count())), kRelaxed);
}

Histogram::Reading Histogram::Read() const {
  Reading reading;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kBoundsSeconds.size(); ++i) {
    // Buckets hold separate ranges and are summed here: 1, 1, 0 reads as 1, 2, 2.
    total += buckets_[i].load(kRelaxed);
    reading.at_or_below[i] = total;
  }
  // Summed from the same loads as the buckets, so count is never below the last cumulative figure.
  reading.count = total + buckets_.back().load(kRelaxed);
  reading.sum_seconds = static_cast<double>(sum_nanoseconds_.load(kRelaxed)) / 1e9;
  return reading;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::SampleStart(std::string_view name, Labels labels, std::string_view last_name,
                             std::string_view last_value) {
  out_.append(name);
  bool first = true;
  auto label = [&](std::string_view key, std::string_view value) {
    out_.append(first ? "{" : ",").append(key).append("=\"");
    AppendLabelValue(out_, value);
    out_.append("\"");
    first = false;
  };
  for (const auto& [key, value] : labels) label(key, value);
  // Lets Samples put "le" after the caller's labels, which an initializer_list cannot be extended
  // with.
  if (!last_name.empty()) label(last_name, last_value);
  if (!first) out_.append("}");
  out_.append(" ");
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  SampleStart(name, labels);
  out_.append(FormatValue(value)).append("\n");
}

void Exposition::Samples(std::string_view name, Labels labels, const Histogram& histogram) {
  const Histogram::Reading reading = histogram.Read();
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < Histogram::kBoundsSeconds.size(); ++i) {
    SampleStart(bucket, labels, "le", FormatValue(Histogram::kBoundsSeconds[i]));
    // Written as an integer, not through a double, so that large counts keep every digit.
    out_.append(std::to_string(reading.at_or_below[i])).append("\n");
  }
  SampleStart(bucket, labels, "le", "+Inf");
  out_.append(std::to_string(reading.count)).append("\n");
  Sample(std::string(name) + "_sum", labels, reading.sum_seconds);
  SampleStart(std::string(name) + "_count", labels);
  out_.append(std::to_string(reading.count)).append("\n");
}

RequestMetrics::RequestMetrics(std::vector<std::string> routes) {
  // Lands at index routes.size() of the list as given, the index that stands for unmatched
  // requests.
  routes.emplace_back("none");
  for (std::string& name : routes) {
    // Held by pointer because a Route contains atomics, which cannot be moved when the vector
    // grows.
    routes_.push_back(std::make_unique<Route>());
    routes_.back()->name = std::move(name);
  }
}

void RequestMetrics::Record(std::size_t route, int status, std::chrono::nanoseconds took) {
  // An index past the end also falls to the last entry, "none".
  Route& counted = *routes_[std::min(route, routes_.size() - 1)];
  // Status 404 goes to slot 304. A status outside the range bumps no counter, though its duration
  // is still observed.
  if (status >= kFirstStatus && status <= kLastStatus) {
    counted.by_status[static_cast<std::size_t>(status - kFirstStatus)].Add();
  }
  counted.took.Observe(took);
}

void RequestMetrics::Write(Exposition& out) const {
  out.Family("salesdesk_http_requests_total", "counter",
             "Requests answered, by route (the path pattern that took them) and status code.");
  for (const auto& route : routes_) {
    for (std::size_t i = 0; i < route->by_status.size(); ++i) {
      const std::uint64_t count = route->by_status[i].value();
      if (count == 0) continue;
      const std::string code = std::to_string(kFirstStatus + static_cast<int>(i));
      out.Sample("salesdesk_http_requests_total", {{"route", route->name}, {"code", code}},
                 static_cast<double>(count));
    }
  }
  out.Family("salesdesk_http_request_duration_seconds", "histogram",
             "Time the handlers took to answer requests, by route.");
  for (const auto& route : routes_) {
    out.Samples("salesdesk_http_request_duration_seconds", {{"route", route->name}}, route->took);
  }
}

ProgramMetrics& Program() {
  // Never destroyed, so code that runs while the process exits can still bump it.
  static ProgramMetrics* metrics = new ProgramMetrics();
  return *metrics;
}

}  // namespace metrics
