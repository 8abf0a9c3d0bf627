// The benchmark's run state shared by the driver, the operations and the outputs, and the break question.
#pragma once

#include <cstdint>
#include <cstdio>

#include "benchmark/bench_platform.h"
#include "benchmark/timing.h"
#include "platform/console.h"

namespace mimetra {

/// Exit status of a run ended by a confirmed break: what a shell reports for SIGINT.
inline constexpr int BREAK_EXIT_STATUS = 130;

/// Everything one program run works with. The platform parts are borrowed from main.
struct Bench {
  FileOps& files;
  IntervalTimer& clock;
  BenchSystem& system;
  UseLib& uselib;
  platform::Console& console;
  std::FILE* con = stdout;  ///< the console
  std::FILE* err = stderr;
  std::FILE* fh_log = nullptr;        ///< absent when no log is written
  std::FILE* fh_spreadlog = nullptr;  ///< absent when no spreadsheet file is written
  MicroTimer timer;
  std::uint32_t FileSize = 0;  ///< the test file's size, for the random tests' bounds
  bool live_progress = false;  ///< the console is a screen: progress lines are pushed out as they change
};

/// Tracks what a progress line last showed, so a screen is updated when it changes and
/// not at every transfer (the lines stay buffered otherwise, for the price of one write).
struct Progress {
  long shown = -1;
  void update(Bench& bench, long value) {
    if (bench.live_progress && value != shown) std::fflush(bench.con);
    shown = value;
  }
};

/// read_micro_timer on the run's clock.
std::uint32_t now(Bench& bench);

/// Asks "Do you really want to abort (Y/N)"; 0 to end the program (outputs closed), else 1.
int break_handler(Bench& bench);

/// A point where a pending break is answered; a confirmed one ends the program.
void safe_point(Bench& bench);

/// Prints "<text>: <system's description of the last error>" on the error stream.
void system_error(Bench& bench, const char* text);

}  // namespace mimetra
