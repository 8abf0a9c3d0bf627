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

namespace {

namespace fs = std::filesystem;
namespace fn = capture_log::fn;

const std::string kTestdata = std::string(SUITE_SOURCE_DIR) + "/analyser/testdata";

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

// A run ended from outside (Ctrl-C, kill, a closed pipe) skips the destructors; the
// documents' temporary files must still go.
TEST_F(TallyroRun, ASignalThatEndsTheRunLeavesNoTemporaryDocument) {
  const auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind(".tallyro-", 0) == 0;
    return n;
  };
  for (int signal_number : {SIGTERM, SIGINT, SIGPIPE}) {
    SCOPED_TRACE(signal_number);
    const std::string fifo = file("live.log");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Started as a shell starts a command: none of these signals ignored.
    suite_test::Process tallyro({suite_test::program_path("tallyro"), "live.log", "/JSON", "/CSV", "/PICTURE"},
                                {.stdin_from = "/dev/null", .cwd = dir_});
    // The log is read as it comes: TALLYRO waits here with its documents started.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::vector<std::uint8_t> stamp = {9, 0, 0, 0, 0, 0xFF, 0x5D, 0x4C, 0x3B, 0x2A};
    ASSERT_EQ(::write(writer, stamp.data(), stamp.size()), static_cast<ssize_t>(stamp.size()));
    EXPECT_TRUE(tallyro.wait_until([&] { return temporaries() == 3; })) << temporaries();
    tallyro.signal(signal_number);
    // Not ended within the time: failed, and not left behind.
    const suite_test::ProcessResult r = tallyro.wait_or_kill(60);
    ::close(writer);
    EXPECT_EQ(r.signal, signal_number) << r.status << r.err;
    EXPECT_EQ(temporaries(), 0) << [&] {
      std::string names;
      for (const auto& e : fs::directory_iterator(dir_)) names += e.path().filename().string() + " " + std::to_string(e.is_regular_file() ? fs::file_size(e.path()) : 0) + "\n";
      return names;
    }();
    EXPECT_FALSE(fs::exists(file("live.json")));
  }
}

}  // namespace
