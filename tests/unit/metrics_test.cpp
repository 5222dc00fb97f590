/*
 * Records known values and searches the rendered text for exact lines, first on a single Histogram
 * and then on a Metrics object that hands out route ids and counts requests by them.
 */
#include "metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, HistogramBucketsAreCumulativeAndInclusive) {
  Histogram h;
  // On a bound counts in that bucket (le is "less or equal").
  for (std::chrono::microseconds d : {500us, 1000us, 1001us, 30000000us, 90000000us}) h.observe(d);
  std::string out;
  h.render(out, "t", "route=\"/x/\"");
  // 500 and 1000 us count from 0.001 on, 1001 us from 0.0025 on. 30 s is past 10 and joins at 60,
  // and 90 s is seen only in +Inf.
  struct {
    const char* le;
    int count;
  } cases[] = {{"0.001", 2}, {"0.0025", 3}, {"10", 3}, {"60", 4}, {"+Inf", 5}};
  for (const auto& c : cases)
    EXPECT_NE(out.find(std::string("t_bucket{route=\"/x/\",le=\"") + c.le + "\"} " + std::to_string(c.count) +
                       "\n"),
              std::string::npos)
        << c.le << "\n"
        << out;
  // The sum is in seconds: 500 + 1000 + 1001 + 30000000 + 90000000 us is 120002501 us.
  EXPECT_NE(out.find("t_sum{route=\"/x/\"} 120.002501\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_count{route=\"/x/\"} 5\n"), std::string::npos) << out;
}

TEST(Metrics, RoutesKeepTheirIdsAndShareTheLastPastTheBound) {
  Metrics m;
  const uint16_t a = m.routeId("/a/");
  EXPECT_EQ(m.routeId("/a/"), a);
  EXPECT_NE(m.routeId("/b/"), a);
  // Asks for twice as many names as there are ids; every answer must still be below the bound.
  for (int i = 0; i < 2 * static_cast<int>(Metrics::kMaxRoutes); ++i)
    EXPECT_LT(m.routeId("/r" + std::to_string(i) + "/"), Metrics::kMaxRoutes);
  m.countRequest(a, 204, 0, 1ms);
  m.countRequest(a, 0, 0, 1ms);  // nothing final went out: counted as a fault
  const std::string text = m.render();
  EXPECT_NE(text.find("tarnwick_http_requests_total{route=\"/a/\",code=\"2xx\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("tarnwick_http_requests_total{route=\"/a/\",code=\"5xx\"} 1\n"), std::string::npos);
}

TEST(Metrics, LabelValuesAreEscaped) {
  Metrics m;
  // Asking for an id is enough to make the route appear in the output.
  m.routeId("/a\"b\\c/");
  EXPECT_NE(m.render().find("route=\"/a\\\"b\\\\c/\""), std::string::npos);
}

}  // namespace
}  // namespace tw
