/*
 * Checks the measurements through their readings and the text they produce, with durations chosen
 * to fall on, between and above the bucket bounds. The request test looks for single lines
 * anywhere in the output, so it does not depend on their order.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HistogramTest, CountsEachDurationAtItsBoundAndAbove) {
  Histogram histogram;
  histogram.Observe(microseconds(100));  // on the first bound: counted there
  histogram.Observe(microseconds(101));
  histogram.Observe(milliseconds(3));
  histogram.Observe(seconds(60));  // above every bound
  const Histogram::Reading reading = histogram.Read();
  EXPECT_EQ(reading.at_or_below[0], 1u);
  EXPECT_EQ(reading.at_or_below[1], 2u);  // 0.00025
  // 3 ms lies between the bounds 2.5 ms and 5 ms, so the figure stays at 2 here and rises at the
  // next index.
  EXPECT_EQ(reading.at_or_below[4], 2u);  // 0.0025
  EXPECT_EQ(reading.at_or_below[5], 3u);  // 0.005
  // The 60 second observation is above the last bound and so shows up only in count.
  EXPECT_EQ(reading.at_or_below.back(), 3u);
  EXPECT_EQ(reading.count, 4u);
  // 0.0001 + 0.000101 + 0.003 + 60 seconds.
  EXPECT_NEAR(reading.sum_seconds, 60.003201, 1e-9);
}

TEST(ExpositionTest, WritesFamiliesSamplesAndEscapedLabels) {
  std::string text;
  Exposition out(text);
  out.Family("x_total", "counter", "Things.");
  // The first label value holds a quote, a backslash and a line break, one for each escape.
  out.Sample("x_total", {{"path", "a\"b\\c\nd"}, {"code", "200"}}, 3);
  out.Sample("y", {}, 0.5);
  EXPECT_EQ(text,
            "# HELP x_total Things.\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "y 0.5\n");
}

TEST(RequestMetricsTest, CountsByRouteAndStatusWithUnmatchedAsNone) {
  RequestMetrics requests({"/api/customers", "/healthz"});
  requests.Record(0, 200, microseconds(50));
  requests.Record(0, 200, microseconds(50));
  requests.Record(0, 404, milliseconds(2));
  requests.Record(2, 404, microseconds(10));  // no route
  // Longer than the 10 second bound, so the le="10" bucket stays 0 while the sum shows 20.
  requests.Record(1, 503, seconds(20));
  std::string text;
  Exposition out(text);
  requests.Write(out);
  // The two 50 microsecond requests fall under the first bound; the 2 ms one joins them only
  // further up, which makes 3 at +Inf.
  for (const char* line : {
           "salesdesk_http_requests_total{route=\"/api/customers\",code=\"200\"} 2\n",
           "salesdesk_http_requests_total{route=\"/api/customers\",code=\"404\"} 1\n",
           "salesdesk_http_requests_total{route=\"none\",code=\"404\"} 1\n",
           "salesdesk_http_requests_total{route=\"/healthz\",code=\"503\"} 1\n",
           "salesdesk_http_request_duration_seconds_bucket{route=\"/api/customers\",le=\"0.0001\"}"
           " 2\n",
           "salesdesk_http_request_duration_seconds_bucket{route=\"/api/customers\",le=\"+Inf\"}"
           " 3\n",
           "salesdesk_http_request_duration_seconds_count{route=\"/api/customers\"} 3\n",
           "salesdesk_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"10\"} 0\n",
           "salesdesk_http_request_duration_seconds_sum{route=\"/healthz\"} 20\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("code=\"201\""), std::string::npos);  // only codes that were answered
}

}  // namespace
}  // namespace metrics
