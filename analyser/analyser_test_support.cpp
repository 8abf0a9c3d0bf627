#include "analyser/analyser_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/program_exit.h"

namespace tallyro::testing {

LogBuilder& LogBuilder::body(std::uint32_t ticks, const capture_log::Body& b) {
  capture_log::append_whole_record(bytes_, ticks, b.view());
  return *this;
}

LogBuilder& LogBuilder::stamp(std::uint32_t ticks, std::int32_t seconds) {
  return body(ticks, capture_log::time_stamp_body(seconds));
}

LogBuilder& LogBuilder::open(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle,
                             std::uint8_t sft, const std::string& path) {
  return body(ticks, capture_log::open_body(code, handle, sft, path));
}

LogBuilder& LogBuilder::handle(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle,
                               std::uint8_t sft) {
  return body(ticks, capture_log::handle_body(code, handle, sft));
}

LogBuilder& LogBuilder::transfer(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle,
                                 std::uint8_t sft, std::uint16_t size) {
  return body(ticks, capture_log::transfer_body(code, handle, sft, size));
}

LogBuilder& LogBuilder::name(std::uint32_t ticks, std::uint8_t code, const std::string& path) {
  return body(ticks, capture_log::name_body(code, path));
}

LogBuilder& LogBuilder::fcb(std::uint32_t ticks, std::uint8_t code, char drive, const char (&name)[9],
                            const char (&ext)[4], std::uint8_t size) {
  std::array<std::uint8_t, 8> n{};
  std::array<std::uint8_t, 3> e{};
  for (std::size_t i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(name[i]);
  for (std::size_t i = 0; i < 3; ++i) e[i] = static_cast<std::uint8_t>(ext[i]);
  capture_log::Body b = capture_log::fcb_body(code, static_cast<std::uint8_t>(drive), n, e);
  b.bytes[13] = size;  // the builder always writes 0; a future writer may not
  return body(ticks, b);
}

LogBuilder& LogBuilder::find_next(std::uint32_t ticks) { return body(ticks, capture_log::find_next_body()); }

LogBuilder& LogBuilder::lock(std::uint32_t ticks, std::uint8_t handle, std::uint8_t sft, std::uint8_t mode) {
  return body(ticks, capture_log::lock_body(handle, sft, mode));
}

LogBuilder& LogBuilder::raw(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::string LogBuilder::write(const std::string& path) const {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  return path;
}

capture_log::RawRecord make_record(std::uint32_t ticks, const capture_log::Body& body) {
  capture_log::RawRecord r;
  r.length = static_cast<std::uint8_t>(body.size + 4);
  capture_log::encode_fixed32(r.body.data(), ticks);
  std::copy_n(body.bytes.begin(), body.size, r.body.begin() + 4);
  r.bytes_read = r.length;
  return r;
}

CapturedStream::CapturedStream() : file_(std::tmpfile()) {}
CapturedStream::~CapturedStream() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string CapturedStream::text() const {
  std::fflush(file_);
  const long end = std::ftell(file_);
  std::string s(static_cast<std::size_t>(end < 0 ? 0 : end), '\0');
  std::rewind(file_);
  const std::size_t n = std::fread(s.data(), 1, s.size(), file_);
  s.resize(n);
  std::fseek(file_, 0, SEEK_END);
  return s;
}

ScratchDir::ScratchDir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("tallyro_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  // Unique: other builds of the suite (a sanitizer build, other worktrees) may run the
  // same test at the same moment.
  std::string pattern = ::testing::TempDir() + name + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory: " + pattern);
  path_ = pattern;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::filesystem::current_path(previous_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RunResult run_in_process(const std::vector<std::string>& args, platform::sim::SimConsole& console,
                         ValueCase name_case) {
  std::vector<const char*> argv{"tallyro"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  CapturedStream out;
  CapturedStream err;
  const TallyroIo io{.console = &console, .out = out.get(), .err = err.get(), .name_case = name_case};
  const int status = suite::run_program(
      [&] { return run_tallyro(static_cast<int>(argv.size()), argv.data(), io); });
  return {status, out.text(), err.text()};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::int32_t local_seconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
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
  state.fh_out = report_on_console ? console_stream.get() : report_stream.get();
  state.report_on_console = report_on_console;
  reset_replay(state.replay);
  state.replay.Exec_lst.reset(llist_create(kExecutionInfoSize));
}

void ReplayFixture::feed(const LogBuilder& log) {
  const int status = feed_status(log);
  ASSERT_EQ(status, -1) << "the replay ended the program";
}

int ReplayFixture::feed_status(const LogBuilder& log) {
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(log.bytes().data()), log.bytes().size(), "rb");
  capture_log::ByteSource source(f);
  capture_log::RawRecord record;
  const int status = suite::run_program([&] {
    while (capture_log::read_record(source, record) == capture_log::ReadStatus::record) {
      ++state.record_count;
      replay_record(state, record);
    }
    return -1;
  });
  std::fclose(f);
  return status;
}

}  // namespace tallyro::testing
