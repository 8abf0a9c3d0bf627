// TALLYRO as a user runs it: the real program in a scratch directory, its outputs
// compared byte for byte with analyser/testdata. To regenerate the expected files on
// purpose, run with TALLYRO_UPDATE_GOLDEN=1 and review the diff before committing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "tests/support/files.h"
#include "tests/support/log_builder.h"
#include "tests/support/process.h"
#include "xbase/cdx_check.h"
#include "xbase/xbase_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace fn = capture_log::fn;

const std::string kTestdata = std::string(SUITE_SOURCE_DIR) + "/analyser/testdata";

using suite_test::LogBuilder;
using suite_test::ProcessResult;
using suite_test::read_file;
using suite_test::write_file;

/// A fresh directory per test, where the program runs.
class TallyroRun : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return scratch_.file(name); }

  /// Runs tallyro in the scratch directory with TZ set to `tz` (nullopt: TZ unset) and
  /// `input` as its standard input.
  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> tz = "EST5EDT",
                    const std::string& input = "") const {
    std::vector<std::string> argv{suite_test::program_path("tallyro")};
    argv.insert(argv.end(), args.begin(), args.end());
    return suite_test::run_process(argv, {.input = input, .cwd = dir_, .env = {{"TZ", std::move(tz)}}});
  }

  suite_test::TempDir scratch_{"tallyro_run"};
  std::string dir_ = scratch_.path();
};

/// The unified diff of two files, for a readable failure.
std::string unified_diff(const std::string& expected, const std::string& actual) {
  const ProcessResult diff = suite_test::run_process({"/usr/bin/diff", "-u", expected, actual});
  return diff.out.substr(0, 20000) + diff.err;
}

TEST_F(TallyroRun, SampleLogsGiveTheExpectedOutputs) {
  struct Case {
    const char* log;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"listing.log", {"listing.log", "/FULL", "/OUTPUT=listing.out"}, {"listing.out"}},
      {"monday.log", {"monday.log", "/OUTPUT", "/SPREADSHEET", "/SIMULATOR", "/HOTFILES"},
       {"monday.out", "monday.prn", "monday.sim"}},
  };
  const bool update = std::getenv("TALLYRO_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    fs::copy_file(kTestdata + "/" + c.log, file(c.log), fs::copy_options::overwrite_existing);
    const ProcessResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nDone\n"), std::string::npos);
    for (const std::string& name : c.outputs) {
      SCOPED_TRACE(name);
      const std::string golden = kTestdata + "/" + name;
      if (update) fs::copy_file(file(name), golden, fs::copy_options::overwrite_existing);
      EXPECT_TRUE(read_file(golden) == read_file(file(name))) << unified_diff(golden, file(name));
    }
  }
}

TEST_F(TallyroRun, NoArgumentShowsTheErrorAndTheUsage) {
  const ProcessResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("\tERROR: Missing input file name !\n\n\n", 0), 0U) << r.out;
  EXPECT_NE(r.err.find("TALLYRO (V1.0):"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Usage:\nTALLYRO input filename [switches] [@response file]\n\n"), std::string::npos) << r.out;
}

TEST_F(TallyroRun, AbsolutePathNamesTheInputNotASwitch) {
  fs::copy_file(kTestdata + "/listing.log", file("x.log"));
  const ProcessResult r = run({file("x.log"), "-output"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No output file name specified, defaulting to \"" + file("x.out") + "\"\n"), std::string::npos)
      << r.out;
  EXPECT_NE(read_file(file("x.out")).find("   Input file: " + file("x.log") + "\n"), std::string::npos);
}

TEST_F(TallyroRun, ExistingOutputAnsweredThroughStandardInput) {
  struct Case {
    const char* input;
    bool appended;
    bool replaced;
  };
  const Case cases[] = {
      {"N", false, true},
      {"A", true, false},
      {"Q", false, false},
      {"", false, false},  // no more input: Quit
  };
  fs::copy_file(kTestdata + "/listing.log", file("x.log"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    write_file(file("x.out"), "KEEP ME\n");
    const ProcessResult r = run({"x.log", "/O=x.out"}, "EST5EDT", c.input);
    EXPECT_EQ(r.status, c.appended || c.replaced ? 0 : 1);
    EXPECT_NE(r.out.find("Output file \"x.out\" already exists! (N)ew, (A)ppend, (Q)uit\n"), std::string::npos);
    const std::string report = read_file(file("x.out"));
    const bool has_report = report.find("Summary:") != std::string::npos;
    EXPECT_EQ(has_report, c.appended || c.replaced) << report;
    EXPECT_EQ(report.rfind("KEEP ME\n", 0) == 0, !c.replaced) << report;
  }
}

TEST_F(TallyroRun, DosLogWithoutTzIsShownInEasternTime) {
  fs::copy_file(kTestdata + "/monday.log", file("m.log"));
  const ProcessResult r = run({"m.log"}, std::nullopt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Capture start at 01-MAR-1993  09:15:00\n", 0), 0U) << r.out.substr(0, 200);
  // TZ set by the user wins.
  const ProcessResult utc = run({"m.log"}, "UTC0");
  EXPECT_EQ(utc.out.rfind("Capture start at 01-MAR-1993  14:15:00\n", 0), 0U) << utc.out.substr(0, 200);
}

TEST_F(TallyroRun, LinuxLogWithoutTzIsShownInThePlatformZone) {
  const std::int32_t stamp = 1700000000;
  suite_test::LogBuilder().stamp(0, stamp).name(9, fn::exec, "/usr/bin/make").write(file("l.log"));

  // What this process, without TZ, takes for local time.
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  unsetenv("TZ");
  tzset();
  std::tm tm{};
  const std::time_t t = stamp;
  localtime_r(&t, &tm);
  if (saved != nullptr) setenv("TZ", saved_tz.c_str(), 1);
  tzset();
  char expected[64];
  std::strftime(expected, sizeof expected, "%H:%M:%S", &tm);

  const ProcessResult r = run({"l.log"}, std::nullopt);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string("  ") + expected + "\n"), std::string::npos) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("/usr/bin/make"), std::string::npos);
}

TEST_F(TallyroRun, ReportToAPipeIsNotPaged) {
  fs::copy_file(kTestdata + "/monday.log", file("m.log"));
  const ProcessResult r = run({"m.log", "/HOTFILES"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("[MORE]"), std::string::npos);
  EXPECT_NE(r.out.find("Sorted List of all the files accessed"), std::string::npos);
}

// "> file" and a document named /dev/stdout: the messages and the document share the
// file's place, so neither overwrites the other.
TEST_F(TallyroRun, ADocumentNamedAsStandardOutputSharesItsFile) {
  fs::copy_file(kTestdata + "/monday.log", file("monday.log"));
  ASSERT_EQ(run({"monday.log", "/O=r.out", "/JSON=alone.json"}).status, 0);
  const std::string document = read_file(file("alone.json"));
  ASSERT_EQ(document.rfind("{\n", 0), 0U);
  for (const char* name : {"/dev/stdout", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> argv{suite_test::program_path("tallyro"), "monday.log", "/O=r.out", "/EXISTING=N",
                                  std::string("/JSON=") + name};
    const ProcessResult r =
        suite_test::run_process(argv, {.cwd = dir_, .env = {{"TZ", "EST5EDT"}}, .stdout_to = file("both.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string both = read_file(file("both.txt"));
    const std::size_t done = both.find("\nDone\n");
    ASSERT_NE(done, std::string::npos) << both;
    both.erase(done, 6);
    EXPECT_EQ(both, document);
  }
}

/// What a dBASE table holds when its header tells the truth: as many rows as it says,
/// then the end mark, and nothing more. The row count, or why it is not whole.
std::optional<std::uint32_t> whole_table_rows(const std::string& path, std::string& why) {
  const std::string table = read_file(path);
  if (table.size() < 33) {
    why = path + " is " + std::to_string(table.size()) + " bytes: no header";
    return std::nullopt;
  }
  const auto byte = [&](std::size_t at) { return std::uint32_t{static_cast<unsigned char>(table[at])}; };
  const std::uint32_t rows = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
  const std::size_t header = byte(8) | byte(9) << 8;
  const std::size_t row_size = byte(10) | byte(11) << 8;
  if (table.size() != header + std::size_t{rows} * row_size + 1 || table.back() != '\x1a') {
    why = path + ": the header says " + std::to_string(rows) + " rows of " + std::to_string(row_size) +
          " bytes after " + std::to_string(header) + ", the file is " + std::to_string(table.size()) + " bytes";
    return std::nullopt;
  }
  return rows;
}

std::string folder_listing(const std::string& dir) {
  std::string names;
  for (const auto& e : fs::directory_iterator(dir))
    names += e.path().filename().string() + " " +
             std::to_string(e.is_regular_file() ? fs::file_size(e.path()) : 0) + "\n";
  return names;
}

// A run ended from outside (Ctrl-C, kill, its standard output's reader gone) stops where
// it is, completes its tables with what it replayed, makes no document, says so in a line
// and ends with the status a shell gives for the signal.
TEST_F(TallyroRun, ASignalEndsTheRunWithItsStatusAndLeavesTheTablesWhole) {
  // 300 files read 100 times each: a detail table of about 3 MiB, which its writer
  // thread is writing when the signal comes, and a hot-file report longer than a pipe's
  // first write.
  LogBuilder log;
  log.stamp(0, 1);
  for (int f = 0; f < 300; ++f) {
    log.open(1, fn::open, 5, 3, "/data/file" + std::to_string(f));
    for (int i = 0; i < 100; ++i) log.transfer(2, fn::read, 5, 3, 512);
    log.handle(3, fn::close, 5, 3);
  }
  constexpr std::uint32_t kRecords = 1 + 300 * 102;
  const auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind(".tallyro-", 0) == 0;
    return n;
  };

  struct Case {
    const char* what;
    int signal_number;  // sent while TALLYRO waits for more of the log; SIGPIPE: its reader goes first
    std::vector<std::string> args;
    const char* said;  // before ": the tables"
    bool whole_log;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, {}, "TALLYRO interrupted by SIGTERM after record ", false},
      {"Ctrl-C", SIGINT, {}, "TALLYRO interrupted by SIGINT after record ", false},
      {"the terminal gone", SIGHUP, {}, "TALLYRO interrupted by SIGHUP after record ", false},
      // Every other signal that would end it from outside ends it as cleanly.
      {"Ctrl-\\", SIGQUIT, {}, "TALLYRO interrupted by SIGQUIT after record ", false},
      {"SIGUSR1", SIGUSR1, {}, "TALLYRO interrupted by SIGUSR1 after record ", false},
      {"an alarm", SIGALRM, {}, "TALLYRO interrupted by SIGALRM after record ", false},
      {"out of processor time", SIGXCPU, {}, "TALLYRO interrupted by SIGXCPU after record ", false},
      {"a real-time signal", SIGRTMIN + 2, {}, "TALLYRO interrupted by SIGRTMIN+2 after record ", false},
      {"/FULL into a reader gone", SIGPIPE, {"/FULL"}, "TALLYRO interrupted by SIGPIPE after record ", false},
      {"the report into a reader gone", SIGPIPE, {}, "TALLYRO interrupted by SIGPIPE after the whole log", true},
  };
  // A log fed into a FIFO whose reader has gone fails here with EPIPE, not with a signal.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"detail.DBF", "HOTFILES.DBF", "HOTFILES.CDX", "live.log"}) fs::remove(file(name));
    ASSERT_EQ(::mkfifo(file("live.log").c_str(), 0600), 0);
    std::vector<std::string> argv{suite_test::program_path("tallyro"), "live.log", "/HOTFILES", "/D=detail",
                                  "/JSON", "/CSV", "/PICTURE"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Started as a shell starts a command: none of these signals ignored. It waits for
    // the FIFO's writer before it writes anything.
    suite_test::Process tallyro(argv, {.stdin_from = "/dev/null", .cwd = dir_});
    const bool reader_gone = c.signal_number == SIGPIPE;
    if (reader_gone) tallyro.close_output();
    const int writer = ::open(file("live.log").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::vector<std::uint8_t>& bytes = log.bytes();
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(writer, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;  // only once TALLYRO has stopped reading
      at += static_cast<std::size_t>(n);
    }
    if (reader_gone) {
      ::close(writer);
    } else {
      // The whole log went in, but its end does not come: TALLYRO replays it and waits
      // for more, as on a log still being captured.
      EXPECT_TRUE(suite_test::wait_until([&] {
        std::error_code ec;
        return fs::file_size(file("detail.DBF"), ec) > (std::size_t{1} << 20);
      }));
      EXPECT_TRUE(suite_test::wait_until_sleeping(tallyro.pid()));
      EXPECT_EQ(temporaries(), 3);
      tallyro.signal(c.signal_number);
    }
    const ProcessResult r = tallyro.wait_or_kill(60);
    if (!reader_gone) ::close(writer);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 128 + c.signal_number) << r.err;

    // The line says where the run stopped; the tables hold exactly that much.
    const std::size_t at = r.err.find(c.said);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::uint32_t replayed = kRecords;
    std::size_t rest = at + std::string(c.said).size();
    if (!c.whole_log) {
      const std::size_t digits = r.err.find_first_not_of("0123456789", rest);
      ASSERT_NE(digits, rest) << r.err;
      replayed = static_cast<std::uint32_t>(std::stoul(r.err.substr(rest, digits - rest)));
      rest = digits;
    }
    EXPECT_EQ(r.err.substr(rest),
              ": the tables detail.DBF and HOTFILES.DBF (index HOTFILES.CDX) hold what was replayed; the JSON, CSV "
              "and picture are not written\n")
        << r.err;
    if (reader_gone) {
      EXPECT_NE(r.err.find("Error: could not write output file \"standard output\": "), std::string::npos) << r.err;
    } else {
      EXPECT_GT(replayed, 10000U);
    }

    std::string why;
    const std::optional<std::uint32_t> detail_rows = whole_table_rows(file("detail.DBF"), why);
    ASSERT_TRUE(detail_rows) << why;
    EXPECT_EQ(*detail_rows, replayed - 1);  // the time stamp makes no row
    const std::optional<std::uint32_t> hot_rows = whole_table_rows(file("HOTFILES.DBF"), why);
    ASSERT_TRUE(hot_rows) << why;
    // The dummy row, then one per file opened so far.
    EXPECT_EQ(*hot_rows, 1 + std::min<std::uint32_t>(300, (replayed - 1 + 101) / 102));
    const auto index = cdx_check::read_bytes(file("HOTFILES.CDX"));
    for (const auto& [tag, pad] : {std::pair{"FILE", ' '}, std::pair{"TOTAL", '\0'}}) {
      SCOPED_TRACE(tag);
      const cdx_check::TagWalk walk = cdx_check::walk_tag(index, tag, static_cast<std::uint8_t>(pad));
      EXPECT_EQ(walk.error, "");
      EXPECT_EQ(walk.keys.size(), *hot_rows);
    }
    const xbase_test::PerlReading reading =
        xbase_test::read_with_perl(file("HOTFILES.DBF"), file("HOTFILES.CDX"), {"FILE:C", "TOTAL:N"});
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.rows.size(), *hot_rows);
    EXPECT_EQ(reading.keys.at("FILE").size(), *hot_rows);

    // No document, half or whole, and no temporary file of one.
    EXPECT_EQ(temporaries(), 0) << folder_listing(dir_);
    for (const char* name : {"live.json", "live.csv", "live.html"}) EXPECT_FALSE(fs::exists(file(name))) << name;
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

// A fault is no request to stop: nothing is completed, but the temporary files of the
// unfinished documents go, and the process ends by the fault as it would have.
TEST_F(TallyroRun, AFaultLeavesNoTemporaryFile) {
  LogBuilder log;
  log.stamp(0, 1);
  log.open(1, fn::open, 5, 3, "/data/file");
  log.transfer(2, fn::read, 5, 3, 512);
  const auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind(".tallyro-", 0) == 0;
    return n;
  };
  // No core is written, and a sanitizer leaves these signals to the program.
  const std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\"",
                                      suite_test::program_path("tallyro"), "live.log", "/JSON", "/CSV", "/PICTURE"};
  const suite_test::RunOptions options{
      .stdin_from = "/dev/null",
      .cwd = dir_,
      .env = {{"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0"}}};
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    SCOPED_TRACE(::sigabbrev_np(signal_number));
    fs::remove(file("live.log"));
    ASSERT_EQ(::mkfifo(file("live.log").c_str(), 0600), 0);
    suite_test::Process tallyro(argv, options);
    const int writer = ::open(file("live.log").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::vector<std::uint8_t>& bytes = log.bytes();
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The log's end does not come: TALLYRO waits for more, its documents unfinished.
    EXPECT_TRUE(suite_test::wait_until([&] { return temporaries() == 3; }));
    EXPECT_TRUE(suite_test::wait_until_sleeping(tallyro.pid()));
    tallyro.signal(signal_number);
    const ProcessResult r = tallyro.wait_or_kill(60);
    ::close(writer);
    EXPECT_EQ(r.signal, signal_number) << r.status << r.err;
    EXPECT_EQ(temporaries(), 0) << folder_listing(dir_);
  }
}

}  // namespace
