// The benchmark's run state shared by the driver, the operations and the outputs, and the break question.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/run_report.h"
#include "benchmark/timing.h"
#include "platform/bench_platform.h"
#include "platform/console.h"

namespace mimetra {

namespace replay {
struct Plan;
}

/// Exit status of a run ended by a confirmed break: what a shell reports for SIGINT.
inline constexpr int BREAK_EXIT_STATUS = 130;
/// Exit status of a run ended by SIGTERM or SIGHUP (told apart by no one; a shell's 143).
inline constexpr int TERMINATED_EXIT_STATUS = 143;
/// Exit status of a run whose standard output's reader went away: a shell's 141 for SIGPIPE,
/// which scripts already take for "the reader had enough".
inline constexpr int BROKEN_PIPE_EXIT_STATUS = 141;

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
  std::string log_name = "the log file";            ///< as messages name the outputs
  std::string spread_name = "the spreadsheet file";
  bool log_line_open = false;           ///< the log's last text did not end its line
  std::FILE* failed_output = nullptr;   ///< the output whose write failed; nothing more goes into it
  const char* stop_reason = nullptr;    ///< why the run is ending early, for the log's last line
  RunReport report{};                   ///< every figure, for the JSON result
  std::vector<TestFigures> tests{};     ///< the running sequence's result lines so far
  TestFigures test{};                   ///< the running test: name, count and size set by the sequence
  bool direct_requested = false;        ///< /DIRECT: transfers bypass the page cache where they can
  std::map<std::string, bool> direct_on{};  ///< per drive-list entry, after the header's probe
  std::map<std::string, std::string> direct_refusals{};  ///< why an entry's transfers stay buffered
  /// Random transfer sizes printed with "%d" of a 16-bit int, as the DOS program did (above
  /// 32767 they show negative); otherwise the size moved is printed.
  bool signed_random_sizes = true;
  /// Result lines give operations per second and MiB per second, times to the microsecond
  /// and totals in ms under a second; off, they are the DOS program's texts.
  bool rates = false;
  std::uint32_t duration_us = 0;  ///< /DURATION: each transfer test runs at least this long; 0: its counts once
  bool cold = false;              ///< /COLD: the test file leaves the page cache before each read test
  const replay::Plan* replay_plan = nullptr;  ///< /REPLAY: the log's calls, run instead of the tests (borrowed)
  ReplayFiles* replay_files = nullptr;        ///< where a replay works (borrowed)
  std::uint64_t replay_seed = 0;
  /// Linux: where errors and warnings go (standard error), so that the console stream
  /// carries the results alone; nullptr = `con`, the one console of DOS.
  std::FILE* messages = nullptr;
  /// The random tests visit every record once before any twice (a new order each pass), as
  /// the tools people compare with do; off, the 15-bit draws of old, which repeat records.
  bool distinct_records = false;
  int jobs = 0;  ///< /JOBS: threads running each sequence at once; 0: the sequence runs here
  /// File services of a job of their own (a thread may not share another's); empty where
  /// the platform has no jobs.
  std::function<std::unique_ptr<FileOps>()> job_files{};
  /// Called as each test of a sequence starts: the jobs wait there for each other.
  std::function<void()> test_gate{};
};

/// A random test's transfer size as the console and the log print it.
inline int shown_random_size(const Bench& bench, std::uint16_t size) {
  return bench.signed_random_sizes ? static_cast<std::int16_t>(size) : static_cast<int>(size);
}

/// Where the run's errors and warnings go.
inline std::FILE* message_stream(const Bench& bench) { return bench.messages != nullptr ? bench.messages : bench.con; }

/// Writes into one of the run's own output files (`stream` is fh_log or fh_spreadlog;
/// nothing when it is absent). The first write that fails ends the run with status 1,
/// naming the file.
void out_printf(Bench& bench, std::FILE* stream, const char* format, ...) __attribute__((format(printf, 3, 4)));

/// Pushes both outputs to their files, ending the run at the first that fails, so a full
/// disk is noticed at the sequence it happened in and not an hour later.
void flush_outputs(Bench& bench);

/// Closes both outputs. With `report`, a failed close ends the run with status 1 (the
/// normal end); without, it is only told on the error stream (the run is ending anyway).
void close_outputs(Bench& bench, bool report);

/// Tracks what a progress line last showed, so a screen is updated when it changes and
/// not at every transfer (the lines stay buffered otherwise, for the price of one write).
struct Progress {
  long shown = -1;
  void update(Bench& bench, long value) {
    if (bench.live_progress && value != shown) std::fflush(bench.con);
    shown = value;
  }
};

/// Prints a progress line, which rewrites itself with a carriage return: on a screen only.
/// Into a pipe or a file such lines would bury what a script reads, and writing them would
/// add to every measured time for nobody.
void progress_line(Bench& bench, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// read_micro_timer on the run's clock.
std::uint32_t now(Bench& bench);

/// Asks "Do you really want to abort (Y/N)"; 0 to end the program, else 1. The question goes
/// where the person who answers sees it: the console, or the terminal when the console is
/// redirected and the keys come from the terminal. The caller's way out closes the outputs
/// and removes the run's files.
int break_handler(Bench& bench);

/// A point where the run may end early: a termination signal, a console that can no longer be
/// written (its reader gone, its disk full), a pending break answered Y.
void safe_point(Bench& bench);

/// Ends the run because the console cannot be written: status 141 when the failure was a pipe
/// whose reader went away, 1 otherwise. `error` is the failed call's errno, 0 when unknown.
[[noreturn]] void console_failed(Bench& bench, int error);

/// Prints "<text>: <system's description of the last error>" on the error stream.
void system_error(Bench& bench, const char* text);

}  // namespace mimetra
