// Test helpers for the analyser: in-process runs of the driver and a replay state ready
// for records; capture logs, captured streams and files come from the test kit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analyser/tallyro.h"
#include "capture/capture_log.h"
#include "platform/sim/console_sim.h"
#include "tests/support/captured_stream.h"
#include "tests/support/files.h"
#include "tests/support/log_builder.h"
#include "tests/support/process.h"

namespace tallyro::testing {

using suite_test::CapturedStream;
using suite_test::LogBuilder;
using suite_test::read_file;
/// Status and both streams of an in-process run, as of a process.
using RunResult = suite_test::ProcessResult;

/// One record as the record loop holds it.
capture_log::RawRecord make_record(std::uint32_t ticks, const capture_log::Body& body);

/// Runs the driver in this process with `args` (without the program name).
RunResult run_in_process(const std::vector<std::string>& args, platform::sim::SimConsole& console,
                         suite::ValueCase name_case = suite::ValueCase::keep);

/// Seconds since 1970 of a local date and time under the current TZ.
std::int32_t local_seconds(int year, int month, int day, int hour, int minute, int second);

/// Sets TZ for the test process and applies it.
void set_time_zone(const char* tz);

/// A state ready for replay_record: outputs captured, replay reset, Exec_lst created.
struct ReplayFixture {
  explicit ReplayFixture(bool full_detail = true, bool report_on_console = false);
  void feed(const LogBuilder& log);
  /// Replays one built record; returns the exit status if the program ended, else -1.
  int feed_status(const LogBuilder& log);
  std::string report() const { return report_stream.text(); }
  std::string console() const { return console_stream.text(); }

  CapturedStream report_stream;
  CapturedStream console_stream;
  platform::sim::SimConsole keys;
  AnalysisState state;
};

}  // namespace tallyro::testing
