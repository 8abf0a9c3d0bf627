/*
 * Pins down the clock arithmetic and the figures computed from elapsed times. The MicroTimer tests
 * set a simulated source by hand, so each reading is exact and no real time passes. The figures
 * are compared as printed text, because rounding and padding are part of what must stay the same.
 */
#include "benchmark/timing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "benchmark/bench_test_support.h"
#include "tests/support/in_process.h"

namespace mimetra {
namespace {

// The latched count runs downwards: 65535 means no count has passed since the tick, 0 means 65535
// have.
TEST(PitMicroseconds, TicksAndLatchedCount) {
  struct Case {
    std::uint32_t ticks;
    std::uint16_t latched;
    std::uint32_t expected;
  } cases[] = {
      {3, 40000, 186177},                // 164775 + 21402
      {0, 65535, 0},                     // right after a tick: nothing gone by
      {1, 65535, 54925},                 // a whole tick, the 0.4595 truncated
      {10, 65535, 549254},               // ten ticks: 549250 + 45950/10000
      {0, 0, 54924},                     // a tick but one count: 65535 * 0.8381
      // 100000 ticks: 5492500000 mod 2^32 = 1197532704, plus 459500000 / 10000 = 45950.
      {100000, 65535, 1197578654u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ticks) + " ticks, count " + std::to_string(c.latched));
    EXPECT_EQ(pit_microseconds(c.ticks, c.latched), c.expected);
  }
}

// The large starting value shows that the first reading is subtracted. The third reading is 1235,
// not 1, because readings count from the first and not from the previous one.
TEST(MicroTimer, FirstReadingIsZeroAndLaterOnesCountFromIt) {
  platform::sim::SimTimer source;
  source.now = 987654321;
  MicroTimer timer;
  EXPECT_EQ(micro_timer(timer, source), 0u);
  source.now += 1234;
  EXPECT_EQ(micro_timer(timer, source), 1234u);
  source.now += 1;
  EXPECT_EQ(micro_timer(timer, source), 1235u);
}

// The first reading is 3694967296; the second wraps to 3600000000 and is the smaller. Unsigned
// 32-bit subtraction still gives 4200000000, which holds for spans shorter than 2^32 microseconds.
TEST(MicroTimer, ElapsedTimeIsRightAcrossTheWrap) {
  platform::sim::SimTimer source;
  MicroTimer timer;
  (void)micro_timer(timer, source);
  source.now += (1ull << 32) - 600000000ull;  // 65 minutes before the wrap
  std::uint32_t before = micro_timer(timer, source);
  source.now += 4200000000ull;  // 70 minutes later, past 2^32
  std::uint32_t after = micro_timer(timer, source);
  EXPECT_LT(after, before);
  EXPECT_EQ(static_cast<std::uint32_t>(after - before), 4200000000u);
}

TEST(MicroTimer, AGenuineAllOnesReadingIsNotTakenForNoTime) {
  platform::sim::SimTimer source;
  MicroTimer timer;
  (void)micro_timer(timer, source);
  source.now += 0xFFFFFFFFull;
  EXPECT_EQ(micro_timer(timer, source), 0xFFFFFFFEu);
}

// The source fails on the very first reading, before the timer has an origin. The message must
// match to the byte, including the space before the newline.
TEST(ReadMicroTimer, NoTimeEndsTheProgramWith255) {
  platform::sim::SimTimer source;
  source.fail = true;
  MicroTimer timer;
  suite_test::CapturedStream out;
  EXPECT_EQ(suite_test::exit_status_of([&] { (void)read_micro_timer(timer, source, out.get()); }), 255);
  EXPECT_EQ(out.text(), "procesor time not available \n");
}

// The format must hold exactly one floating-point conversion, as a single double is passed.
std::string format(const char* fmt, double value) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, value);
  return text;
}

// The minus sign pads on the right, so 0.01 is followed by three spaces. 5 us is 0.005 ms, whose
// nearest double lies just above it and so rounds up to 0.01.
TEST(Figures, MillisecondsAsPrinted) {
  EXPECT_EQ(format("%-7.2f", elapsed_ms(1234567)), "1234.57");
  EXPECT_EQ(format("%9.2f", elapsed_ms(1234567)), "  1234.57");
  EXPECT_EQ(format("%-7.2f", elapsed_ms(5)), "0.01   ");
}

// The whole figure is cut off before printing, while the fractional one is rounded by the format:
// 1466 KB in 3 s is 488.67, giving 488 and 489. Bytes are first cut to whole KB, so 1500000 counts
// as 1464.
TEST(Figures, KbPerSecondFromTheMicroseconds) {
  struct Case {
    std::uint32_t bytes, elapsed;
    const char* whole;
    const char* fraction;
  } cases[] = {
      {1466 * 1024, 3000000, "488", "489"},      // the two roundings of 488.67
      {1466 * 1024, 3700000, "396", "396"},      // 3.7 s, not 3 whole seconds
      {1500000, 400000, "3660", "3660"},         // 1464 KB in 0.4 s
      {2048 * 1024, 1900000, "1077", "1078"},    // 1.9 s is 1.9 s
      {2150 * 1024, 1310, "1641221", "1641221"},  // creations of 1.31 ms and 1.44 ms differ
      {2150 * 1024, 1440, "1493055", "1493056"},
      {1499436, 1420, "1030985", "1030986"},     // 1464 KB in 1.42 ms and in 5.03 ms
      {1499436, 5030, "291053", "291054"},
      {4096, 0, "4000000", "4000000"},           // too quick to see: one microsecond
      {1023, 10, "0", "0"},                      // less than one KB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes in " + std::to_string(c.elapsed) + " us");
    EXPECT_EQ(format("%.0f", kb_per_sec_whole(c.bytes, c.elapsed)), c.whole);
    EXPECT_EQ(format("%.0f", kb_per_sec_fraction(c.bytes, c.elapsed)), c.fraction);
  }
}

// Times under a second are raised to 1, so the result can serve as a divisor; longer ones are
// truncated, 2.999999 s giving 2.
TEST(Figures, ElapsedSecsIsAtLeastOne) {
  EXPECT_EQ(elapsed_secs(0), 1u);
  EXPECT_EQ(elapsed_secs(999999), 1u);
  EXPECT_EQ(elapsed_secs(2999999), 2u);
}

}  // namespace
}  // namespace mimetra
