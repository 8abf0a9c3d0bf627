// The microsecond clock of the benchmark and the figures derived from elapsed times.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/interval_timer.h"

namespace mimetra {

/// micro_timer's own state: unset until the first reading, then the origin of all readings.
struct MicroTimer {
  bool started = false;
  std::uint64_t base = 0;
};

/// The reading that means no time is available.
inline constexpr std::uint32_t NO_TIME = 0xFFFFFFFFu;

/// Microseconds since the first reading of the run, wrapping at 2^32; the first call returns 0.
/// Returns NO_TIME when the source fails.
std::uint32_t micro_timer(MicroTimer& timer, IntervalTimer& source);

/// micro_timer, ending the program with status 255 ("procesor time not available") on NO_TIME.
std::uint32_t read_micro_timer(MicroTimer& timer, IntervalTimer& source, std::FILE* out);

/// A PC interval-timer reading: whole BIOS ticks since the base and the latched channel-0
/// count v, turned into microseconds exactly as 32-bit unsigned arithmetic gives it.
std::uint32_t pit_microseconds(std::uint32_t ticks, std::uint16_t latched_count);

/// Elapsed microseconds as milliseconds.
double elapsed_ms(std::uint32_t elapsed);
/// Whole seconds of an elapsed time, at least 1.
std::uint32_t elapsed_secs(std::uint32_t elapsed);
/// Whole KB moved per second of the elapsed microseconds, the quotient truncated (the
/// test-file creation).
double kb_per_sec_whole(std::uint64_t bytes, std::uint32_t elapsed);
/// The same quotient kept with its fraction in single precision (the sequential tests).
float kb_per_sec_fraction(std::uint64_t bytes, std::uint32_t elapsed);
/// `amount` per second of the elapsed microseconds, with the fraction (operations per
/// second; with bytes / 1048576, MiB per second).
double per_second(double amount, std::uint32_t elapsed);

/// Bytes in a MiB, the unit of the bandwidth figures.
inline constexpr double MIB = 1048576.0;

}  // namespace mimetra
