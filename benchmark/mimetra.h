// mimetra: the benchmark's main program, the sequence run on each drive, and the schedule.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "benchmark/bench.h"
#include "benchmark/mimetra_cmd.h"
#include "common/parsecmd.h"

namespace mimetra {

/// The platform parts of one program run, borrowed from main.
struct MimetraPlatform {
  FileOps& files;
  IntervalTimer& clock;
  BenchSystem& system;
  UseLib& uselib;
  platform::Console& console;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  suite::ValueCase name_rule = suite::ValueCase::keep;  ///< how output-file names are normalised
  /// The DOS program's texts to the letter: random sizes above 32767 printed negative, result
  /// lines without rates, and none of the switches only a real system has. A real system
  /// prints the size and the rates.
  bool dos_texts = false;
  ReplayFiles* replay_files = nullptr;  ///< where a capture log can be replayed; borrowed, absent on DOS
  /// New file services for one job of /JOBS, safe to use beside the others from another
  /// thread; without it /JOBS is refused.
  std::function<std::unique_ptr<FileOps>()> job_files{};
};

/// MIMETRA's main program. Returns 0 after the last run; every other ending goes
/// through suite::end_program, so call it inside suite::run_program.
int mimetra_main(MimetraPlatform& platform, int argc, const char* const* argv);

/// One benchmark sequence on the drive-list entry `dir`; returns 1.
int benchmark_drive(Bench& bench, MimetraMap& map, const char* dir);

}  // namespace mimetra
