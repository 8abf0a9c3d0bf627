// Times of single operations: a fixed-size histogram and the figures read from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/timing.h"

namespace mimetra {

/// Counts nanosecond times in buckets whose width is at most 1/32 of their lower bound
/// (exact below 64 ns), so a percentile is within 1.6 % of the true time whatever the number
/// of operations, in a few kilobytes and without keeping every time.
class LatencyHistogram {
 public:
  void add(std::uint64_t ns);
  /// Adds every time `other` counted, as if they had been added here.
  void merge(const LatencyHistogram& other);
  std::uint64_t count() const { return count_; }
  std::uint64_t min() const { return min_; }
  std::uint64_t max() const { return max_; }
  /// The time at or below which `percent` of the operations took (nearest rank), as the
  /// middle of its bucket kept within [min, max]; the first and last ranks are min and max
  /// themselves; 0 without operations.
  std::uint64_t percentile(double percent) const;

  static constexpr int exact_below = 64;
  static constexpr int per_octave = 32;
  static constexpr std::size_t bucket_count = exact_below + (64 - 6) * per_octave;

 private:
  static std::size_t bucket_of(std::uint64_t ns);
  static std::uint64_t bucket_low(std::size_t index);
  static std::uint64_t bucket_width(std::size_t index);

  std::array<std::uint32_t, bucket_count> buckets_{};
  std::uint64_t count_ = 0, min_ = 0, max_ = 0;
};

/// What one kind of operation of a test took: its figures in nanoseconds.
struct LatencySummary {
  std::string kind;
  std::uint64_t count = 0, min = 0, median = 0, p99 = 0, max = 0;
  /// The times themselves, so that the figures of jobs run at once can be taken over all
  /// their operations (percentiles do not add up).
  LatencyHistogram times{};
};

LatencySummary summarize(const std::string& kind, const LatencyHistogram& histogram);

/// The log line after a result line: "   Latency us  read: min 1.20  median ..." with one
/// group per kind that ran; empty when none did.
std::string latency_line(const std::vector<LatencySummary>& kinds);

/// Times one operation on the run's clock into a histogram.
class OperationTimer {
 public:
  OperationTimer(IntervalTimer& clock, LatencyHistogram& histogram) : clock_(clock), histogram_(histogram) {}
  void start() {
    std::optional<std::uint64_t> now = clock_.nanoseconds();
    started_ = now.has_value();
    start_ = now.value_or(0);
  }
  void stop() {
    std::optional<std::uint64_t> end = clock_.nanoseconds();
    if (started_ && end && *end >= start_) histogram_.add(*end - start_);
    started_ = false;
  }

 private:
  IntervalTimer& clock_;
  LatencyHistogram& histogram_;
  bool started_ = false;
  std::uint64_t start_ = 0;
};

}  // namespace mimetra
