#pragma once

// Counters and histograms of durations that the rooms of the service bump as they work, and
// their text in the Prometheus text exposition format (version 0.0.4) for a scraper. Bumping one
// is a relaxed atomic addition, with no lock and no allocation, so it costs next to nothing on
// the path of a request; every member may be called from any thread at once. A reading taken
// while others bump is not one instant's, which scrapers allow for.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Durations counted in buckets with fixed upper bounds, from 100 microseconds to 10 seconds.
class Histogram {
 public:
  static constexpr std::array<double, 16> kBoundsSeconds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
      0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

  void Observe(std::chrono::nanoseconds duration);

  // Observations at or below each bound (cumulative, as the format has them), then all of them.
  struct Reading {
    std::array<std::uint64_t, kBoundsSeconds.size()> at_or_below{};
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Reading Read() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsSeconds.size() + 1> buckets_{};  // last: above
  std::atomic<std::uint64_t> sum_nanoseconds_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes one scrape's text into out: each family's HELP and TYPE lines, then its samples.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  // type is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  // The _bucket, _sum and _count samples of histogram under name with labels.
  void Samples(std::string_view name, Labels labels, const Histogram& histogram);

 private:
  void SampleStart(std::string_view name, Labels labels, std::string_view last_name = {},
                   std::string_view last_value = {});
  std::string& out_;
};

// Requests by route and status, with the time their handlers took, for a fixed list of routes
// given at the start; route routes.size() stands for the requests that match none.
class RequestMetrics {
 public:
  explicit RequestMetrics(std::vector<std::string> routes);

  // A request of route (0 to routes.size()) answered with status after took.
  void Record(std::size_t route, int status, std::chrono::nanoseconds took);
  // salesdesk_http_requests_total{route,code} and salesdesk_http_request_duration_seconds{route};
  // an unmatched request's route is "none".
  void Write(Exposition& out) const;

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kLastStatus = 599;
  struct Route {
    std::string name;
    std::array<Counter, kLastStatus - kFirstStatus + 1> by_status;
    Histogram took;
  };
  std::vector<std::unique_ptr<Route>> routes_;
};

// The measurements that rooms without a handle on the program's start-up bump: saves of the data
// files, and imports. One for the life of the process.
struct ProgramMetrics {
  Histogram save_seconds;
  Counter imports;
  Counter import_rows_stored;
  Counter import_rows_duplicate;
};
ProgramMetrics& Program();

}  // namespace metrics
