// The benchmark's clock, calendar, sleep and signal handling (SIGINT, SIGTERM, SIGHUP, SIGPIPE) on Linux.
#pragma once

#include <csignal>

#include "platform/bench_platform.h"
#include "platform/interval_timer.h"

namespace platform {

/// CLOCK_MONOTONIC in microseconds.
class MonotonicTimer final : public mimetra::IntervalTimer {
 public:
  std::optional<std::uint64_t> microseconds() override;
  std::optional<std::uint64_t> nanoseconds() override;
};

class LinuxBenchSystem final : public mimetra::BenchSystem {
 public:
  /// From here on SIGPIPE is only noted: a reader that goes away makes the writes fail with
  /// EPIPE, and the run ends through its own way out instead of leaving its files behind.
  LinuxBenchSystem();
  mimetra::Stamp now_stamp() override;
  std::uint32_t calendar_seconds() override;
  void sleep_seconds(std::uint16_t seconds, const std::function<void()>& safe_point) override;
  /// SIGINT only sets a flag from here on; the question is asked at the next safe point.
  /// Every other signal that would end the program (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
  /// SIGALRM, SIGXCPU, the real-time ones, ...) sets another: the run ends at the next
  /// safe point, cleaned up. Signals the caller had ignored stay ignored.
  void install_break_handler() override;
  bool take_break() override;
  bool take_termination() override;
  int termination_signal() override { return taken_signal_; }
  /// Whether a termination signal waits to be taken, leaving it pending: the console asks this
  /// when a signal interrupts the wait for a key.
  bool termination_pending() const;
  bool take_broken_pipe() override;
  std::uint64_t memory_bytes() override;

 private:
  int taken_signal_ = SIGTERM;
};

}  // namespace platform
