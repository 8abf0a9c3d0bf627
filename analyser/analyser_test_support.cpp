/*
 * Lets tests drive the analyser inside their own process, either whole through its command line or
 * record by record. A whole run gets simulated keys and captured streams; the fixture instead owns
 * an AnalysisState, into which feed and feed_status replay a built log. Both routes go through
 * suite::run_program, so a program that ends itself comes back to the test as a status.
 */
#include "analyser/analyser_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "analyser/replay_record.h"
#include "common/program_exit.h"

namespace tallyro::testing {

capture_log::RawRecord make_record(std::uint32_t ticks, const capture_log::Body& body) {
  capture_log::RawRecord r;
  // The length counts the four tick bytes ahead of the body, so a body of 10 bytes gives 14; an
  // equal bytes_read makes the record one that was read whole.
  r.length = static_cast<std::uint8_t>(body.size + 4);
  capture_log::encode_fixed32(r.body.data(), ticks);
  std::copy_n(body.bytes.begin(), body.size, r.body.begin() + 4);
  r.bytes_read = r.length;
  return r;
}

RunResult run_in_process(const std::vector<std::string>& args, platform::sim::SimConsole& console,
                         suite::ValueCase name_case) {
  std::vector<const char*> argv{"tallyro"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  CapturedStream out;
  CapturedStream err;
  const TallyroIo io{.console = &console, .out = out.get(), .err = err.get(), .name_case = name_case};
  const int status = suite::run_program(
      [&] { return run_tallyro(static_cast<int>(argv.size()), argv.data(), io); });
  return {status, out.text(), err.text()};
}

std::int32_t local_seconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Leaves it to mktime to decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return static_cast<std::int32_t>(std::mktime(&tm));
}

void set_time_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

ReplayFixture::ReplayFixture(bool full_detail, bool report_on_console) {
  state.io = TallyroIo{.console = &keys, .out = console_stream.get(), .err = console_stream.get()};
  state.settings.full_detail = full_detail ? 1 : 0;
  // With the report on the console, report and messages share console_stream, so a test must look
  // for both in console().
  state.fh_out.borrow(report_on_console ? console_stream.get() : report_stream.get());
  state.report_on_console = report_on_console;
  reset_replay(state.replay);
  state.replay.Exec_lst.reset(suite::llist_create(kExecutionInfoSize));
}

void ReplayFixture::feed(const LogBuilder& log) {
  const int status = feed_status(log);
  ASSERT_EQ(status, -1) << "the replay ended the program";
}

int ReplayFixture::feed_status(const LogBuilder& log) {
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(log.bytes().data()), log.bytes().size(), "rb");
  capture_log::ByteSource source(f);
  capture_log::RawRecord record;
  // Told of the state as the test left it: its rules and outputs may have changed.
  start_replay(state);
  const int status = suite::run_program([&] {
    return closing_outputs_at_end(state, [&] {
      while (capture_log::read_record(source, record) == capture_log::ReadStatus::record) {
        ++state.record_count;
        replay_record(state.replay, record, state.record_count);
      }
      // Tells a log read to its end from a status the program ended with.
      return -1;
    });
  });
  std::fclose(f);
  return status;
}

}  // namespace tallyro::testing
