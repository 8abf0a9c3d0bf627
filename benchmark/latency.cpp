/*
 * Sorts operation times into buckets that widen with the time, and reads percentiles back from the
 * bucket counts. Both add and merge keep the exact count, minimum and maximum beside the buckets,
 * and percentile leans on them for its end ranks and limits. The summaries built from a histogram
 * are then turned into one log line.
 */
#include "benchmark/latency.h"

#include <bit>
#include <cmath>
#include <cstdio>

namespace mimetra {

// Each power of two from 64 up is split into 32 equal steps. For 1000 ns, msb is 9 and shift 4, so
// 1000 >> 4 = 62 and the index is 64 + 3 * 32 + 30 = 190.
std::size_t LatencyHistogram::bucket_of(std::uint64_t ns) {
  if (ns < exact_below) return static_cast<std::size_t>(ns);
  int msb = 63 - std::countl_zero(ns);  // 6 or more
  int shift = msb - 5;                   // leaves the 32..63 of the octave
  return static_cast<std::size_t>(exact_below + (msb - 6) * per_octave + ((ns >> shift) - per_octave));
}

// Inverse of bucket_of: index 190 gives octave 3 and step 30, so 62 << 4 = 992, the lowest time in
// that bucket.
std::uint64_t LatencyHistogram::bucket_low(std::size_t index) {
  if (index < exact_below) return index;
  std::size_t octave = (index - exact_below) / per_octave;
  std::size_t step = (index - exact_below) % per_octave;
  return (static_cast<std::uint64_t>(per_octave) + step) << (octave + 1);
}

std::uint64_t LatencyHistogram::bucket_width(std::size_t index) {
  if (index < exact_below) return 1;
  return std::uint64_t{1} << ((index - exact_below) / per_octave + 1);
}

void LatencyHistogram::add(std::uint64_t ns) {
  std::uint32_t& bucket = buckets_[bucket_of(ns)];
  // A full bucket stays at its limit instead of wrapping to 0, while count_ goes on.
  if (bucket != UINT32_MAX) ++bucket;
  if (count_ == 0 || ns < min_) min_ = ns;
  if (count_ == 0 || ns > max_) max_ = ns;
  ++count_;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  if (other.count_ == 0) return;
  for (std::size_t i = 0; i < bucket_count; ++i) {
    // Added in 64 bits so that the overflow can be seen and capped.
    std::uint64_t sum = std::uint64_t{buckets_[i]} + other.buckets_[i];
    buckets_[i] = sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
  }
  if (count_ == 0 || other.min_ < min_) min_ = other.min_;
  if (count_ == 0 || other.max_ > max_) max_ = other.max_;
  count_ += other.count_;
}

std::uint64_t LatencyHistogram::percentile(double percent) const {
  if (count_ == 0) return 0;
  // Rounded up: 50 percent of 5 operations is 2.5, hence rank 3.
  auto rank = static_cast<std::uint64_t>(std::ceil(percent / 100.0 * static_cast<double>(count_)));
  if (rank < 1) rank = 1;
  if (rank >= count_) return max_;
  if (rank == 1) return min_;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < bucket_count; ++i) {
    seen += buckets_[i];
    if (seen >= rank) {
      // Bucket 190 is 16 wide, so its middle is 992 + 7 = 999.
      std::uint64_t middle = bucket_low(i) + (bucket_width(i) - 1) / 2;
      return middle < min_ ? min_ : (middle > max_ ? max_ : middle);
    }
  }
  // Reached when capped buckets add up to less than the rank.
  return max_;
}

LatencySummary summarize(const std::string& kind, const LatencyHistogram& histogram) {
  return {kind, histogram.count(), histogram.min(), histogram.percentile(50), histogram.percentile(99),
          histogram.max(), histogram};
}

std::string latency_line(const std::vector<LatencySummary>& kinds) {
  std::string line;
  for (const LatencySummary& k : kinds) {
    if (k.count == 0) continue;
    char text[200];
    // The heading depends on the text so far, so skipped kinds cannot take it away.
    std::snprintf(text, sizeof text, "%s%s: min %.2f  median %.2f  p99 %.2f  max %.2f",
                  line.empty() ? "   Latency us  " : ";  ", k.kind.c_str(), k.min / 1000.0, k.median / 1000.0,
                  k.p99 / 1000.0, k.max / 1000.0);
    line += text;
  }
  if (!line.empty()) line += "\n";
  return line;
}

}  // namespace mimetra
