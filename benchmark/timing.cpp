#include "benchmark/timing.h"

#include <cmath>

#include "common/program_exit.h"

namespace mimetra {

std::uint32_t micro_timer(MicroTimer& timer, IntervalTimer& source) {
  std::optional<std::uint64_t> now = source.microseconds();
  if (!now) return NO_TIME;
  if (!timer.started) {
    timer.started = true;
    timer.base = *now;
    return 0;
  }
  auto reading = static_cast<std::uint32_t>(*now - timer.base);
  // A genuine reading of all ones would be taken for "no time" and end the run: it is
  // reported one microsecond early instead.
  return reading == NO_TIME ? NO_TIME - 1 : reading;
}

std::uint32_t read_micro_timer(MicroTimer& timer, IntervalTimer& source, std::FILE* out) {
  std::uint32_t reading = micro_timer(timer, source);
  if (reading == NO_TIME) {
    std::fprintf(out, "procesor time not available \n");  // exact text, kept as users know it
    suite::end_program(255);
  }
  return reading;
}

std::uint32_t pit_microseconds(std::uint32_t ticks, std::uint16_t latched_count) {
  // One tick is 65536 counts = 54925.4595 us; one count is 0.8381 us.
  std::uint32_t counts = 65535u - latched_count;
  return ticks * 54925u + (counts * 8381u + ticks * 4595u) / 10000u;
}

double elapsed_ms(std::uint32_t elapsed) { return static_cast<double>(elapsed) / 1000.0; }

std::uint32_t elapsed_secs(std::uint32_t elapsed) {
  std::uint32_t secs = elapsed / 1000000u;
  return secs == 0 ? 1 : secs;
}

namespace {

/// The seconds a rate divides by: the microseconds as a fraction. A transfer too quick for
/// the clock to see counts as one microsecond, the clock's own resolution.
double rate_seconds(std::uint32_t elapsed) { return static_cast<double>(elapsed == 0 ? 1 : elapsed) / 1000000.0; }

}  // namespace

double kb_per_sec_whole(std::uint64_t bytes, std::uint32_t elapsed) {
  return std::floor(static_cast<double>(bytes / 1024u) / rate_seconds(elapsed));
}

float kb_per_sec_fraction(std::uint64_t bytes, std::uint32_t elapsed) {
  return static_cast<float>(static_cast<double>(bytes / 1024u) / rate_seconds(elapsed));
}

double per_second(double amount, std::uint32_t elapsed) { return amount / rate_seconds(elapsed); }

}  // namespace mimetra
