// The monotonic clock MIMETRA times its operations with, as the platforms provide it.
#pragma once

#include <cstdint>
#include <optional>

namespace mimetra {

/// The clock source behind micro_timer. Abstract so tests can set the time by hand.
class IntervalTimer {
 public:
  virtual ~IntervalTimer() = default;
  /// Microseconds on a monotonic scale with an arbitrary origin; nullopt when no time can be read.
  virtual std::optional<std::uint64_t> microseconds() = 0;
  /// The same scale in nanoseconds, for the times of single operations.
  virtual std::optional<std::uint64_t> nanoseconds() {
    std::optional<std::uint64_t> us = microseconds();
    if (!us) return std::nullopt;
    return *us * 1000u;
  }
};

}  // namespace mimetra
