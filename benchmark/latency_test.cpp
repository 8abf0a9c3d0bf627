// The single-operation figures: percentiles of known sets of times, and the log line.
#include "benchmark/latency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace mimetra {
namespace {

/// The nearest-rank percentile of a sorted copy: what the histogram must come close to.
std::uint64_t exact_percentile(std::vector<std::uint64_t> times, double percent) {
  std::sort(times.begin(), times.end());
  auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(times.size())));
  return times[std::max<std::size_t>(rank, 1) - 1];
}

TEST(LatencyHistogram, KnownSetsOfTimes) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> times;
    std::uint64_t min, median, p99, max;
  } cases[] = {
      // 1..100 ns: exact below 64 ns; 99 lies in the 98..99 bucket, told by its lower half.
      {"1 to 100 ns", {}, 1, 50, 98, 100},
      {"one time", {12345}, 12345, 12345, 12345, 12345},
      // 98 fast reads and two slow ones: the median is fast, p99 is the first slow one, told
      // as the middle of its bucket 4980736..5111807 (0.9 % off).
      {"two outliers", {}, 2000, 2000, 5046271, 9000000},
      {"all equal", std::vector<std::uint64_t>(1000, 70000), 70000, 70000, 70000, 70000},
  };
  for (int i = 1; i <= 100; ++i) cases[0].times.push_back(static_cast<std::uint64_t>(i));
  cases[2].times.assign(98, 2000);
  cases[2].times.push_back(5000000);
  cases[2].times.push_back(9000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatencyHistogram h;
    for (std::uint64_t t : c.times) h.add(t);
    EXPECT_EQ(h.count(), c.times.size());
    EXPECT_EQ(h.min(), c.min);
    EXPECT_EQ(h.percentile(50), c.median);
    EXPECT_EQ(h.percentile(99), c.p99);
    EXPECT_EQ(h.max(), c.max);
  }
  EXPECT_EQ(LatencyHistogram{}.percentile(50), 0u);
}

TEST(LatencyHistogram, WithinBucketPrecisionOfTheSortedTimes) {
  // Times spread over six decades, as a mix of cached and disk operations gives them.
  std::mt19937_64 random(42);
  std::lognormal_distribution<double> spread(9.0, 2.0);
  std::vector<std::uint64_t> times;
  LatencyHistogram h;
  for (int i = 0; i < 100000; ++i) {
    auto t = static_cast<std::uint64_t>(spread(random)) + 1;
    times.push_back(t);
    h.add(t);
  }
  for (double p : {1.0, 50.0, 90.0, 99.0, 99.9}) {
    SCOPED_TRACE(p);
    double exact = static_cast<double>(exact_percentile(times, p));
    EXPECT_NEAR(static_cast<double>(h.percentile(p)), exact, exact / 64.0 + 1.0);
  }
  EXPECT_EQ(h.min(), *std::min_element(times.begin(), times.end()));
  EXPECT_EQ(h.max(), *std::max_element(times.begin(), times.end()));
}

TEST(LatencyHistogram, MergedHistogramsAreTheHistogramOfAllTheirTimes) {
  // Jobs whose times differ: the merged median is no job's own.
  std::mt19937_64 random(7);
  std::lognormal_distribution<double> spread(9.0, 2.0);
  LatencyHistogram all, merged, empty;
  std::vector<LatencyHistogram> jobs(4);
  for (std::size_t j = 0; j < jobs.size(); ++j)
    for (int i = 0; i < 5000; ++i) {
      auto t = static_cast<std::uint64_t>(spread(random) * static_cast<double>(j + 1)) + 1;
      jobs[j].add(t);
      all.add(t);
    }
  merged.merge(empty);
  for (const LatencyHistogram& job : jobs) merged.merge(job);
  merged.merge(empty);
  EXPECT_EQ(merged.count(), all.count());
  EXPECT_EQ(merged.min(), all.min());
  EXPECT_EQ(merged.max(), all.max());
  for (double p : {1.0, 50.0, 99.0, 99.9}) EXPECT_EQ(merged.percentile(p), all.percentile(p)) << p;
}

TEST(LatencyHistogram, TheWholeRangeFitsItsBuckets) {
  LatencyHistogram h;
  for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{1} << 40,
                          ~std::uint64_t{0}})
    h.add(t);
  EXPECT_EQ(h.count(), 5u);
  EXPECT_EQ(h.percentile(100), ~std::uint64_t{0});
  EXPECT_EQ(h.percentile(20), 0u);
  EXPECT_EQ(h.percentile(60), 64u);
  EXPECT_EQ(h.percentile(80), (std::uint64_t{1} << 40) + (std::uint64_t{1} << 34) - 1);  // its bucket is 2^35 wide
}

TEST(LatencyLine, OneGroupPerKindThatRan) {
  LatencyHistogram reads, none;
  for (std::uint64_t t : {1500u, 2500u, 40000u}) reads.add(t);
  // Nanoseconds shown as microseconds; 2500 ns lies in the 2496..2559 bucket.
  EXPECT_EQ(latency_line({summarize("read", reads)}),
            "   Latency us  read: min 1.50  median 2.53  p99 40.00  max 40.00\n");
  EXPECT_EQ(latency_line({summarize("FindFirst", reads), summarize("FindNext", none)}),
            "   Latency us  FindFirst: min 1.50  median 2.53  p99 40.00  max 40.00\n");
  EXPECT_EQ(latency_line({summarize("Create", none)}), "");
}

}  // namespace
}  // namespace mimetra
