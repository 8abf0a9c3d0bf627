// Test helpers for the analyser: capture logs built record by record, captured output
// streams, and in-process runs of the driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analyser/tallyro.h"
#include "capture/capture_log.h"
#include "platform/sim/console_sim.h"

namespace tallyro::testing {

/// A capture log in memory, written with the capture's own record builders.
class LogBuilder {
 public:
  LogBuilder& stamp(std::uint32_t ticks, std::int32_t seconds);
  LogBuilder& open(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft,
                   const std::string& path);
  LogBuilder& handle(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft);
  LogBuilder& transfer(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft,
                       std::uint16_t size);
  LogBuilder& name(std::uint32_t ticks, std::uint8_t code, const std::string& path);
  LogBuilder& fcb(std::uint32_t ticks, std::uint8_t code, char drive, const char (&name)[9],
                  const char (&ext)[4], std::uint8_t size = 0);
  LogBuilder& find_next(std::uint32_t ticks);
  LogBuilder& lock(std::uint32_t ticks, std::uint8_t handle, std::uint8_t sft, std::uint8_t mode);
  /// Raw bytes, for records no builder makes (bad lengths, missing zero bytes).
  LogBuilder& raw(const std::vector<std::uint8_t>& bytes);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  /// Writes the log to `path`; returns the path.
  std::string write(const std::string& path) const;

 private:
  LogBuilder& body(std::uint32_t ticks, const capture_log::Body& b);
  std::vector<std::uint8_t> bytes_;
};

/// One record as the record loop holds it.
capture_log::RawRecord make_record(std::uint32_t ticks, const capture_log::Body& body);

/// A stream whose text tests read back.
class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* get() const { return file_; }
  std::string text() const;

 private:
  std::FILE* file_;
};

/// A fresh directory for one test, named after it; the working directory while it lives.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

/// Runs the driver in this process with `args` (without the program name).
RunResult run_in_process(const std::vector<std::string>& args, platform::sim::SimConsole& console,
                         ValueCase name_case = ValueCase::keep);

std::string read_file(const std::string& path);
void write_text(const std::string& path, const std::string& text);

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
