// MIMETRA run as a real process on real directories, its files parsed back.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/spreadsheet_fields.h"
#include "tests/support/users.h"

namespace {

namespace fs = std::filesystem;

using suite_test::Process;
using suite_test::ProcessResult;
using suite_test::read_file;
using suite_test::RunOptions;
using suite_test::Stream;

// Splits at line feeds and drops them. A final line feed adds no empty element, so back() is the
// last real line, while blank lines inside the text keep their place: "a\n\nb\n" gives "a", "" and
// "b". The tests that index log lines or take the last row depend on both.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}


std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives each test a fresh temporary tree with two separate directories: one to benchmark and one
// for logs, results and templates. Because the outputs go elsewhere, an empty bench_dir after a
// run proves that the program removed its own files. Tests that need a finished process use run();
// those that send signals or answer while it runs use start().
class MimetraProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_dir = root / "bench";
    out_dir = root / "out";
    fs::create_directory(bench_dir);
    fs::create_directory(out_dir);
  }

  /// Starts MIMETRA in the background; its standard input is a pipe unless `options`
  /// say otherwise.
  static Process start(const std::vector<std::string>& args, const RunOptions& options = {}) {
    // The program's path goes first, as argv[0]; the arguments follow without a shell, so blanks
    // and quotes in them need no escaping.
    std::vector<std::string> argv{suite_test::program_path("mimetra")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, options);
  }

  /// Runs MIMETRA to its end with `input` on stdin; its exit status. What it printed is
  /// console() and errors().
  int run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{suite_test::program_path("mimetra")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each run replaces the previous result, so a test that runs twice must look at the first
    // console text, or copy it, before the second run.
    last_ = suite_test::run_process(argv, {.input = input});
    return last_.status;
  }

  std::string console() const { return last_.out; }
  std::string errors() const { return last_.err; }

  ProcessResult last_;
  // Must stay declared before `root`: members are initialised in declaration order, and root takes
  // its value from scratch.path().
  suite_test::TempDir scratch{"mimetra_program_test"};
  fs::path root = scratch.path();
  fs::path bench_dir, out_dir;
};

// With no workload keyword the built-in mix runs, which leaves the two small random tests out.
// That is why the labels below omit them and their spreadsheet columns must hold 0.
TEST_F(MimetraProgram, DefaultWorkloadOnARealDirectoryLeavesNothingBehind) {
  std::string log = (out_dir / "run.log").string();
  std::string prn = (out_dir / "run.prn").string();
  ASSERT_EQ(run({bench_dir.string(), "/LOGFILE=" + log, "/SPREADLOG=" + prn}), 0) << console();
  EXPECT_TRUE(fs::is_empty(bench_dir));

  std::vector<std::string> log_lines = lines_of(read_file(log));
  ASSERT_GT(log_lines.size(), 20u);
  // The log header opens with two line feeds, so the first text is at index 2.
  EXPECT_EQ(log_lines[2].rfind("Benchmark for PC: ", 0), 0u);
  // /tmp is a local disk or tmpfs here: its mount point, then the local-drive text.
  EXPECT_EQ(log_lines[4].substr(log_lines[4].size() - 13), "  Local drive") << log_lines[4];
  EXPECT_EQ(log_lines[4][0], '/');
  for (const char* label : {"Test file creation                       Elapsed time ",
                            "Big Buffers Write benchmark              Elapsed time ",
                            "Big Buffers Read benchmark               Elapsed time ",
                            "Small Buffers Write benchmark            Elapsed time ",
                            "Small Buffers Read benchmark             Elapsed time ",
                            "Big Random Write benchmark               Elapsed time ",
                            "Big Random Read benchmark                Elapsed time ",
                            "Path Search benchmark                    Elapsed time ",
                            "Create and Open/Close                    Elapsed time "}) {
    bool found = false;
    // rfind with position 0 can match only at the start of the line, so this is a "starts with"
    // test; a label in the middle of a line does not count.
    for (const std::string& line : log_lines) found = found || line.rfind(label, 0) == 0;
    EXPECT_TRUE(found) << label;
  }

  std::vector<std::string> rows = lines_of(read_file(prn));
  ASSERT_GE(rows.size(), 2u);
  // One drive and one run write one result row, so the row is the last line and its column titles
  // are the line before it.
  std::vector<std::string> header = suite_test::spreadsheet_fields(rows[rows.size() - 2]);
  std::vector<std::string> row = suite_test::spreadsheet_fields(rows.back());
  ASSERT_EQ(header.size(), 13u);
  ASSERT_EQ(row.size(), 13u);
  EXPECT_EQ(header[0], "\"Date\"");
  EXPECT_EQ(row[2], '"' + bench_dir.string() + '"');
  // Fields 3 to 12 are the ten results, each at its column number in the sequence plus 3. The
  // small random write is column 4 and the small random read column 5, hence fields 7 and 8.
  for (std::size_t i = 3; i < 13; ++i) {
    SCOPED_TRACE(header[i]);
    bool random_small = i == 7 || i == 8;
    EXPECT_EQ(row[i].find_first_not_of("0123456789"), std::string::npos);
    if (random_small) {
      EXPECT_EQ(row[i], "0");
    } else {
      // A test that ran must show some elapsed time; 0 stands for one that was left out.
      EXPECT_NE(row[i], "0");
    }
  }
}

TEST_F(MimetraProgram, RandomSizesAbove32767ArePrintedAsTheyAre) {
  std::string log = (out_dir / "big.log").string();
  std::string prn = (out_dir / "big.prn").string();
  ASSERT_EQ(run({bench_dir.string(), "/LOGFILE=" + log, "/SPREADLOG=" + prn, "FILESIZE=200000", "RANDSMALLREADCNT=2",
                 "RANDSMALLREADSIZE=40000", "RANDBIGWRITECNT=1", "RANDBIGWRITESIZE=65535"}),
            0)
      << console();
  EXPECT_NE(console().find("\nSmall Random Read (2 * 40000 Bytes)\n"), std::string::npos) << console();
  EXPECT_NE(console().find("\nBig Random Write (1 * 65535 Bytes)\n"), std::string::npos) << console();
  EXPECT_NE(read_file(log).find("Small Random Read      (2 * 40000 bytes)\n"), std::string::npos);
  EXPECT_NE(read_file(log).find("Big Random Write       (1 * 65535 bytes)\n"), std::string::npos);
  EXPECT_NE(read_file(prn).find("\"Small Random Read   (2 * 40000 bytes)\"\n"), std::string::npos);
}

// Covers a template that sets a few tests: those run with its numbers, and the others stay at zero
// instead of being filled from the default mix. The directory is passed with a trailing slash as
// well.
TEST_F(MimetraProgram, ATemplateGivenAsResponseFile) {
  // As TALLYRO writes it: comments, blanks around "=", two keywords on a line, opens without creates.
  std::ofstream(out_dir / "app.sim") << "; MIMETRA input file (usage: \"MIMETRA [options] @APP.SIM\")\n"
                                        "; Ratio used: 4\n;\n;\n"
                                        "SmallReadCnt       =  750   SmallReadSize       =    512\n"
                                        "RandBigWriteCnt    =    1   RandBigWriteSize    =   8192\n"
                                        "OpenClose          =   10\n";
  std::string prn = (out_dir / "t.prn").string();
  ASSERT_EQ(run({bench_dir.string() + "/", '@' + (out_dir / "app.sim").string(), "/SPREADLOG=" + prn}), 0)
      << console();
  std::string text = console();
  EXPECT_NE(text.find("\nReading Small Buffers (750 * 512 Bytes)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nBig Random Write (1 * 8192 Bytes)\n"), std::string::npos);
  EXPECT_NE(text.find("\nCreate and Open/Close (0 Create and 10 Open/Close)\n"), std::string::npos);
  // Zero searches still print their heading, since benchmark_drive calls the path search and the
  // create test whatever their counts, unlike the transfers, which it skips.
  EXPECT_NE(text.find("\nPath search (0 FindFirst and 0 FindNext)\n   Nothing to do\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(bench_dir));
  std::vector<std::string> row = suite_test::spreadsheet_fields(lines_of(read_file(prn)).back());
  ASSERT_EQ(row.size(), 13u);
  EXPECT_NE(row[6], "0");   // small read
  EXPECT_NE(row[9], "0");   // big random write
  EXPECT_EQ(row[11], "0");  // path search: nothing to do
  EXPECT_NE(row[12], "0");  // the opens
  // Neither the template nor the command line sets FileSize, so the 1500000 bytes are the
  // program's own default.
  EXPECT_NE(read_file(prn).find("\"Total temporary file size:  1500000 bytes\""), std::string::npos);
}

TEST_F(MimetraProgram, AnEmptyTemplateSaysWhatRunsInstead) {
  // What TALLYRO writes from too few records: its comments and no keyword.
  std::ofstream(out_dir / "mon.sim") << "; MIMETRA input file (usage: \"MIMETRA [options] @MON.SIM\")\n;\n";
  std::string sim = (out_dir / "mon.sim").string();
  ASSERT_EQ(run({bench_dir.string(), "@" + sim, "CREATE=0"}), 0) << console();
  EXPECT_NE(errors().find("Response file \"" + sim + "\" holds no workload: the built-in default mix runs instead"),
            std::string::npos)
      << console();
  EXPECT_NE(console().find("\nReading Big Buffers (67 * 8713 Bytes)\n"), std::string::npos);
  // A template that sets a test is run as it is, without the notice.
  std::ofstream(out_dir / "app.sim") << "Create = 2\n";
  ASSERT_EQ(run({bench_dir.string(), '@' + (out_dir / "app.sim").string()}), 0) << console();
  EXPECT_EQ(errors().find("holds no workload"), std::string::npos);
  // Big random reads alone on the command line are no workload either, and are told so.
  ASSERT_EQ(run({bench_dir.string(), "RandBigReadCnt=20", "RandBigReadSize=4096", "CREATE=0"}), 0) << console();
  EXPECT_NE(errors().find("RandBigReadCnt and RandBigWriteCnt alone make no workload: the built-in default mix"),
            std::string::npos)
      << console();
  EXPECT_NE(console().find("\nReading Big Buffers (67 * 8713 Bytes)\n"), std::string::npos);
}

// Checks that a finite count repeats the sequence, and that workload tests left at zero stay at
// zero in each row.
TEST_F(MimetraProgram, OnlyRandomSmallTestsThreeRunsBackToBack) {
  std::string prn = (out_dir / "r.prn").string();
  ASSERT_EQ(run({bench_dir.string(), "/COUNT=3", "/INTERVAL=0", "/SPREADLOG=" + prn, "RANDSMALLREADCNT=50",
                 "RANDSMALLREADSIZE=100", "RANDSMALLWRITECNT=20", "RANDSMALLWRITESIZE=512"}),
            0);
  std::string text = console();
  EXPECT_EQ(count_of(text, "\nBenchmarking drive \""), 3u);
  // With a finite count, mimetra_main skips both the announcement and the pause when the interval
  // is 0. An endless run announces "Pausing (0 min)" even then, and other tests use that as their
  // signal.
  EXPECT_EQ(count_of(text, "Pausing"), 0u);
  std::vector<std::string> lines = lines_of(read_file(prn));
  ASSERT_GE(lines.size(), 4u);
  // Three runs on one drive give the last three lines; the size check above leaves room for at
  // least one heading line before them.
  for (std::size_t r = lines.size() - 3; r < lines.size(); ++r) {
    std::vector<std::string> row = suite_test::spreadsheet_fields(lines[r]);
    ASSERT_EQ(row.size(), 13u);
    for (std::size_t i : {3u, 4u, 5u, 6u, 9u, 10u, 11u, 12u}) EXPECT_EQ(row[i], "0") << lines[r];
    EXPECT_NE(row[7], "0");
    EXPECT_NE(row[8], "0");
  }
  EXPECT_TRUE(fs::is_empty(bench_dir));
}

TEST_F(MimetraProgram, AnExistingLogAnsweredAppendOrQuit) {
  std::string log = (out_dir / "MIMETRA.LOG").string();
  std::ofstream(log) << "old content\n";
  // The "A" on standard input answers the question about the existing file, which appears because
  // neither /EXISTING nor a new name avoids it.
  ASSERT_EQ(run({bench_dir.string(), "/LOGFILE=" + log, "SMALLREADCNT=1", "SMALLREADSIZE=10"}, "A"), 0);
  std::string text = read_file(log);
  // Append keeps the old text, and the header's own two line feeds set the new run apart from it.
  EXPECT_EQ(text.rfind("old content\n\n\nBenchmark for PC: ", 0), 0u) << text;
  // Quit ends the program while it opens its outputs, before the first sequence: the status is 1,
  // the log stays as it was and no drive heading is printed.
  EXPECT_EQ(run({bench_dir.string(), "/LOGFILE=" + log}, "Q"), 1);
  EXPECT_EQ(read_file(log), text);
  EXPECT_EQ(console().find("Benchmarking drive"), std::string::npos);
}

TEST_F(MimetraProgram, LongEntriesAreBenchmarkedWhole) {
  // 77 characters: more than a dummy-file slot (67) or the search pattern (76) held, within
  // what the command line takes (78).
  fs::path deep = bench_dir / std::string(77 - bench_dir.string().size() - 1, 'd');
  fs::create_directory(deep);
  // Guards the arithmetic above: the separator takes one character, so a bench_dir of 40
  // characters gets 36 times "d", and 40 + 1 + 36 = 77. A name of another length would no longer
  // test the limits named there.
  ASSERT_EQ(deep.string().size(), 77u);
  ASSERT_EQ(run({deep.string(), "CREATE=12", "FINDFIRST=3", "FINDNEXT=2"}), 0) << console();
  // The files are found again for removal by their full paths, so a path cut short anywhere would
  // leave some of them here.
  EXPECT_TRUE(fs::is_empty(deep));
}

TEST_F(MimetraProgram, CtrlCAnsweredNoThenYes) {
  Process p = start({bench_dir.string(), "/COUNT=0", "FILESIZE=200000", "BIGWRITECNT=20", "BIGWRITESIZE=8192"});
  // Seeing the first pause means that the break handler is installed, since mimetra_main does that
  // before its first pass. An earlier SIGINT would meet the system's default action and end the
  // process without a question.
  ASSERT_TRUE(p.wait_for(Stream::out, "Pausing (0 min)"));
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.wait_for(Stream::out, "Do you really want to abort (Y/N) "));
  std::size_t passes = count_of(p.out(), "Pausing (0 min)");
  ASSERT_TRUE(p.write("N"));
  // Two more pauses than before the answer have a whole sequence between them, so the run really
  // went on and did not just finish the step it was in.
  EXPECT_TRUE(p.wait_for(Stream::out, "Pausing (0 min)", passes + 2));  // it went on
  ASSERT_TRUE(p.signal(SIGINT));
  // The question must show up a second time; without the count, the text of the first one would
  // satisfy the wait at once.
  ASSERT_TRUE(p.wait_for(Stream::out, "Do you really want to abort (Y/N) ", 2));
  ASSERT_TRUE(p.write("Y"));
  p.close_input();
  const ProcessResult r = p.wait_or_kill();
  // 130 is 128 + 2, the shell's convention for a process ended by SIGINT.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(count_of(r.out, "\nAborting....\n"), 1u);
}

TEST_F(MimetraProgram, ANameIsNeverTakenForASwitch) {
  // The absolute path starts with "/", as the switches do. It must be taken as a drive entry, and
  // shown just as typed, with its trailing slash.
  ASSERT_EQ(run({bench_dir.string() + "/", "CREATE=1"}), 0);
  EXPECT_NE(console().find("\nBenchmarking drive \"" + bench_dir.string() + "/\"\n"), std::string::npos);
}

TEST_F(MimetraProgram, EveryNumberIsCheckedAgainstTheRangeItTakes) {
  // A refusal names the word and the range actually taken, before anything is made; a
  // negative pause was once taken and slept 18 hours, and one over 1092 minutes slept
  // its product modulo 65536 seconds.
  const auto refused = [](const char* value, const char* range, const char* keyword) {
    return std::string("Error: \"") + value + "\" is not a number from " + range + " for " + keyword +
           "\n\nType MIMETRA /? for help\n\n";
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  ///< the end of standard output
  } cases[] = {
      {{"/COUNT=2", "/INTERVAL=-1"}, 2, refused("-1", "0 to 1092", "/INTERVAL")},
      {{"/COUNT=2", "/INTERVAL=1093"}, 2, refused("1093", "0 to 1092", "/INTERVAL")},
      {{"/INTERVAL=32767"}, 2, refused("32767", "0 to 1092", "/INTERVAL")},
      {{"/INTERVAL=1.5"}, 2, refused("1.5", "0 to 1092", "/INTERVAL")},
      {{"/COUNT=-1"}, 2, refused("-1", "0 to 32767", "/COUNT")},
      {{"/COUNT=32768"}, 2, refused("32768", "0 to 32767", "/COUNT")},
      {{"RandSmallReadCnt=-5"}, 2, refused("-5", "0 to 32767", "RANDSMALLREADCNT")},
      {{"RandSmallReadCnt=40000"}, 2, refused("40000", "0 to 32767", "RANDSMALLREADCNT")},
      {{"FindNext=-1"}, 2, refused("-1", "0 to 32767", "FINDNEXT")},
      {{"OpenClose=-32768"}, 2, refused("-32768", "0 to 32767", "OPENCLOSE")},
      {{"BigReadSize=65536"}, 2, refused("65536", "0 to 65535", "BIGREADSIZE")},
      {{"BigReadSize=-1"}, 2, refused("-1", "0 to 65535", "BIGREADSIZE")},
      {{"FileSize=4294967296"}, 2, refused("4294967296", "0 to 4294967295", "FILESIZE")},
      // The ends of the ranges are taken; a count of 1 makes no pause.
      {{"/COUNT=1", "/INTERVAL=1092", "CREATE=1"}, 0, "Total Elapsed Time: "},
      {{"/COUNT=2", "/INTERVAL=0", "CREATE=0", "OPENCLOSE=1", "RandSmallReadCnt=0"}, 0, "Total Elapsed Time: "},
  };
  const fs::path log = out_dir / "range.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{bench_dir.string(), "/LOGFILE=" + log.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), c.status) << console();
    if (c.status == 0) {
      EXPECT_NE(console().rfind(c.message), std::string::npos) << console();
      EXPECT_TRUE(fs::exists(log));
      fs::remove(log);
    } else {
      // A refusal is no result: it goes to standard error, and nothing to standard output.
      EXPECT_EQ(console(), "");
      ASSERT_GE(errors().size(), c.message.size()) << errors();
      EXPECT_EQ(errors().substr(errors().size() - c.message.size()), c.message);
      EXPECT_FALSE(fs::exists(log));
    }
    EXPECT_TRUE(fs::is_empty(bench_dir));
  }
}

TEST_F(MimetraProgram, AMissingDirectoryFailsWithTheSystemsReason) {
  // The directory is not checked up front: the run starts, fails to create its test file and ends
  // with status 1.
  EXPECT_EQ(run({(bench_dir / "missing").string()}), 1);
  std::string expected = "Cannot open temporary file in \"" + (bench_dir / "missing").string() +
                         "\": No such file or directory\n";
  EXPECT_NE(errors().find(expected), std::string::npos) << errors();
}

/// The log's last line, with its line feed; marked when the log does not end a line.
std::string last_line(const std::string& text) {
  // Without any line feed, rfind gives npos, and npos + 1 wraps to 0, so the whole text is
  // returned behind the marker. An empty log gives the marker alone.
  if (text.empty() || text.back() != '\n') return "(no line end) " + text.substr(text.rfind('\n') + 1);
  // Starting at size - 2 steps over the final line feed and finds the one before it. For "a\nb\n"
  // the search starts at index 2, finds index 1 and returns "b\n"; a single line finds nothing and
  // comes back whole.
  return text.substr(text.rfind('\n', text.size() - 2) + 1);
}

/// A small file system mounted for one test (we may be root), unmounted and removed after.
class Mount {
 public:
  Mount(const fs::path& where, const char* type, const char* options) : where_(where) {
    fs::create_directories(where);
    // These file systems have no device, so the type's name also stands in the source's place.
    // Mounting needs privileges; a failure is just recorded, and each test decides whether to skip
    // or to do without.
    mounted_ = suite_test::run_process({"/bin/mount", "-t", type, "-o", options, type, where.string()}).status == 0;
  }
  // Runs at the end of the test body, before the fixture's temporary tree goes, so the tree's
  // removal does not meet a busy mount point. A mount that failed is not unmounted.
  ~Mount() {
    if (mounted_) (void)suite_test::run_process({"/bin/umount", where_.string()});
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Interrupts an endless default run at different depths, so that the break falls into different
// steps. Whatever files exist at that moment must go, and the log must still end with one complete
// reason line.
TEST_F(MimetraProgram, CtrlCAnsweredYesAtAnyMomentLeavesNothingBehind) {
  std::string log = (out_dir / "c.log").string();
  // Ten moments, counted from the first sequence's start (before it the break is the
  // system's own, and a loaded machine may take a while to get there).
  for (int ms : {50, 100, 200, 350, 500, 700, 900, 1200, 1500, 1900}) {
    SCOPED_TRACE(std::to_string(ms) + " ms");
    // A log left by the previous round would bring up the question about existing files, and that
    // would swallow the "Y" meant for the break.
    fs::remove(log);
    Process p = start({bench_dir.string(), "/COUNT=0", "/LOGFILE=" + log});
    ASSERT_TRUE(p.wait_for(Stream::out, "\nBenchmarking drive \""));
    // The moment chosen, not waited for: whichever step the run is in, the answer holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_TRUE(p.signal(SIGINT));
    // Written without waiting for the question; the pipe holds the key until the program reads it.
    ASSERT_TRUE(p.write("Y"));
    p.close_input();
    EXPECT_EQ(p.wait_or_kill().status, 130);
    EXPECT_TRUE(fs::is_empty(bench_dir));
    // last_line also proves that an unfinished result line was ended first: wind_down puts a line
    // feed before the stars when the log's line is still open.
    EXPECT_EQ(last_line(read_file(log)), "*** Benchmark aborted by the user (exit status 130)\n");
  }
}

/// An attacker in a folder anyone may write: every new file of MIMETRA's (eight hex
/// digits) is replaced at once by a link to `victim`, until stopped or for 60 seconds.
/// With a user, the attacker is a process of that user's; otherwise a thread of the test.
class LinkSwapper {
 public:
  LinkSwapper(const fs::path& folder, const fs::path& victim, const suite_test::TemporaryUser* user = nullptr)
      : folder_(folder), victim_(victim) {
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ >= 0) ::inotify_add_watch(watch_, folder.c_str(), IN_CREATE);
    if (user == nullptr) {
      thread_ = std::thread([this] { run(); });
      return;
    }
    // Each swap is told by a byte on the pipe.
    if (::pipe2(told_, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(told_[0]);
      if (!user->become()) ::_exit(2);
      run();
      ::_exit(0);
    }
    ::close(told_[1]);
  }
  ~LinkSwapper() {
    stop();
    if (watch_ >= 0) ::close(watch_);
  }
  /// Stops the attacker; the number of names it replaced.
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
      char byte;
      while (::read(told_[0], &byte, 1) == 1) ++swaps_;
      ::close(told_[0]);
    }
    return swaps_;
  }

 private:
  void run() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    alignas(inotify_event) char events[4096];
    while (!stop_ && std::chrono::steady_clock::now() < deadline && watch_ >= 0) {
      pollfd ready{watch_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      ssize_t n = ::read(watch_, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        std::string name = event->len ? event->name : "";
        if (name.size() != 8 || !std::all_of(name.begin(), name.end(), ::isxdigit)) continue;
        std::string planted = (folder_ / (name + ".lnk")).string();
        if (::symlink(victim_.c_str(), planted.c_str()) == 0 &&
            ::rename(planted.c_str(), (folder_ / name).c_str()) == 0) {
          ++swaps_;
          if (child_ == 0 && ::write(told_[1], "s", 1) != 1) ::_exit(3);
        }
      }
    }
  }
  fs::path folder_, victim_;
  int watch_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
  pid_t child_ = -1;
  int told_[2] = {-1, -1};
};

TEST_F(MimetraProgram, ALinkPlantedAtOneOfItsNamesEndsTheRunAndLeadsNowhere) {
  fs::path shared = root / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);  // mode 777: anyone may rename over its entries
  fs::path victim = out_dir / "victim";
  std::string precious(5000, 'v');
  std::ofstream(victim) << precious;
  ::chmod(victim.c_str(), 0600);
  // The attacker is another user where one can be made; the test's own thread otherwise.
  const suite_test::TemporaryUser neighbour;
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);  // the neighbour may reach the shared folder
  int status = 0;
  int swaps = 0;
  {
    LinkSwapper attacker(shared, victim, neighbour.made() ? &neighbour : nullptr);
    // A test file that lives long: a link that lands on it is met when the run opens it
    // again. The default mix's names live so briefly that on two busy CPUs the links
    // landed only on names the run had already given up, and it ended well.
    status = run({shared.string(), "FILESIZE=20000000"});
    swaps = attacker.stop();
  }
  ASSERT_GT(swaps, 0) << "the link swapper never got a name to replace";
  EXPECT_TRUE(read_file(victim) == precious) << "the victim's file was written into";
  EXPECT_EQ(status, 1) << console() << errors();
  EXPECT_NE(errors().find(": the name no longer leads to the file this run created\n"), std::string::npos)
      << errors();
  // Its own files are removed; the planted links, which are not its own, stay.
  for (const fs::directory_entry& entry : fs::directory_iterator(shared))
    EXPECT_TRUE(entry.is_symlink()) << entry.path();
}

// SIGTERM asks nothing: the run ends by itself, removes its files and completes both the log and
// the JSON document.
TEST_F(MimetraProgram, SigtermEndsTheRunCleanly) {
  std::string log = (out_dir / "t.log").string();
  std::string json = (out_dir / "t.json").string();
  Process p = start({bench_dir.string(), "/COUNT=0", "/LOGFILE=" + log, "/JSON=" + json});
  ASSERT_TRUE(p.wait_for(Stream::out, "Pausing (0 min)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // into the next sequence, whatever it does
  ASSERT_TRUE(p.signal(SIGTERM));
  p.close_input();
  // 143 is 128 + 15, the number of SIGTERM.
  EXPECT_EQ(p.wait_or_kill().status, 143);
  EXPECT_TRUE(fs::is_empty(bench_dir));
  EXPECT_EQ(last_line(read_file(log)), "*** Benchmark ended by a termination signal (exit status 143)\n");
  std::string document = read_file(json);
  // The document is written while the program winds down, so it carries complete = false and the
  // same status as the process.
  EXPECT_NE(document.find("\"complete\": false,\n  \"exit_status\": 143,\n"), std::string::npos) << document;
  // The closing brace shows that the document was written to its end and not cut off.
  EXPECT_EQ(document.substr(document.size() - 2), "}\n");
}

TEST_F(MimetraProgram, EverySignalThatWouldEndItEndsTheRunCleanly) {
  std::string log = (out_dir / "s.log").string();
  for (int signal_number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGRTMIN + 1}) {
    SCOPED_TRACE(signal_number);
    fs::remove(log);
    Process p = start({bench_dir.string(), "/COUNT=0", "/LOGFILE=" + log});
    ASSERT_TRUE(p.wait_for(Stream::out, "Pausing (0 min)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // into the next sequence
    ASSERT_TRUE(p.signal(signal_number));
    p.close_input();
    EXPECT_EQ(p.wait_or_kill().status, 128 + signal_number);
    EXPECT_TRUE(fs::is_empty(bench_dir));
    EXPECT_EQ(last_line(read_file(log)), "*** Benchmark ended by a termination signal (exit status " +
                                             std::to_string(128 + signal_number) + ")\n");
  }
}

TEST_F(MimetraProgram, AFaultRemovesItsFilesAndEndsTheProcessByTheFault) {
  // A big test file, so that the fault finds it there. No core is written, and a
  // sanitizer leaves these signals to the program.
  const std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\"",
                                      suite_test::program_path("mimetra"), bench_dir.string(), "FILESIZE=100000000"};
  const RunOptions options{.env = {{"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0"}}};
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    SCOPED_TRACE(::sigabbrev_np(signal_number));
    Process p(argv, options);
    ASSERT_TRUE(suite_test::wait_until([&] { return !fs::is_empty(bench_dir); }));
    ASSERT_TRUE(p.signal(signal_number));
    const ProcessResult r = p.wait_or_kill();
    EXPECT_EQ(r.signal, signal_number) << r.status << r.err;
    EXPECT_TRUE(fs::is_empty(bench_dir));
    fs::remove_all(bench_dir);
    fs::create_directory(bench_dir);
  }
}

TEST_F(MimetraProgram, ItsFolderRemovedMidRunEndsItNamingTheFolder) {
  // Removed once its dummy files are made, while it opens and closes them.
  Process p = start({bench_dir.string(), "FILESIZE=4096", "SMALLREADCNT=1", "SMALLREADSIZE=10", "CREATE=10",
                     "OPENCLOSE=32000"},
                    {.stdin_from = "/dev/null"});
  ASSERT_TRUE(suite_test::wait_until([&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(bench_dir, ec), fs::directory_iterator()) >= 10;
  }));
  // It deletes and makes files meanwhile: removed again until the folder is gone.
  std::error_code ec;
  for (int attempt = 0; attempt < 100 && fs::exists(bench_dir); ++attempt) fs::remove_all(bench_dir, ec);
  ASSERT_FALSE(fs::exists(bench_dir));
  const ProcessResult r = p.wait_or_kill();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(" temporary file \"" + bench_dir.string() + "/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\" in \"" + bench_dir.string() + "\": No such file or directory\n"), std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + r.err).find("Assertion"), std::string::npos) << r.out << r.err;
  fs::create_directory(bench_dir);
}

TEST_F(MimetraProgram, AFullDiskLeavesNoTestFile) {
  fs::path small = root / "small";
  Mount tmpfs(small, "tmpfs", "size=2m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  std::string log = (out_dir / "f.log").string();
  EXPECT_EQ(run({small.string(), "/LOGFILE=" + log, "FILESIZE=4000000"}), 1);
  EXPECT_NE(errors().find(", disk full ?\n"), std::string::npos) << console();
  EXPECT_TRUE(fs::is_empty(small));
  EXPECT_EQ(last_line(read_file(log)), "*** Benchmark stopped by an error (exit status 1)\n");
}

TEST_F(MimetraProgram, JobsRunTheWorkloadTogetherAndReportEachAndAll) {
  const std::string log = (out_dir / "j.log").string(), json = (out_dir / "j.json").string();
  ASSERT_EQ(run({bench_dir.string(), "/JOBS=3", "/LOGFILE=" + log, "/JSON=" + json, "FILESIZE=400000", "BIGREADCNT=20",
                 "BIGREADSIZE=8192", "RANDSMALLREADCNT=300", "RANDSMALLREADSIZE=4096", "FINDFIRST=3", "FINDNEXT=8",
                 "CREATE=4", "OPENCLOSE=10"}),
            0)
      << console() << errors();
  EXPECT_TRUE(fs::is_empty(bench_dir));
  // Each test: the line of all three, then one line for each job, then the latencies of all.
  const std::vector<std::string> lines = lines_of(read_file(log));
  std::size_t tests = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("(3 jobs together)") == std::string::npos) continue;
    ++tests;
    ASSERT_LT(i + 4, lines.size());
    for (int job = 1; job <= 3; ++job)
      EXPECT_EQ(lines[i + job].rfind("   job " + std::to_string(job) + " ", 0), 0u) << lines[i + job];
    EXPECT_EQ(lines[i + 4].rfind("   Latency us  ", 0), 0u) << lines[i + 4];
  }
  EXPECT_EQ(tests, 5u);  // creation, big reads, small random reads, search, create and open

  const std::string document = read_file(json);
  EXPECT_NE(document.find("\"cache_mode\": \"buffered\", \"jobs\": 3, "), std::string::npos) << document;
  EXPECT_EQ(count_of(document, "{\"job\": "), 3 * tests);
  // All three jobs' reads together, their latencies taken over all of them.
  const std::size_t random = document.find("{\"name\": \"Small Random Read benchmark\", \"count\": 300");
  ASSERT_NE(random, std::string::npos) << document;
  const std::string entry = document.substr(random, document.find("\"jobs\": [", random) - random);
  EXPECT_NE(entry.find("\"operations\": 900, "), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"read\": {\"operations\": 900, "), std::string::npos) << entry;
}

TEST_F(MimetraProgram, EveryJobsFilesAreRemovedOnSigtermAndCtrlC) {
  struct Case {
    int signal_number;
    const char* answer;
    int status;
  } cases[] = {{SIGTERM, "", 143}, {SIGINT, "Y", 130}};
  const std::string log = (out_dir / "js.log").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal_number);
    fs::remove(log);
    Process p = start({bench_dir.string(), "/JOBS=4", "/DURATION=30", "/LOGFILE=" + log, "FILESIZE=1000000",
                       "RANDSMALLREADCNT=100", "RANDSMALLREADSIZE=4096"});
    // Each job's test file is there, at once.
    std::size_t files = 0;
    for (int tries = 0; tries < 2000 && files < 4; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      files = static_cast<std::size_t>(std::distance(fs::directory_iterator(bench_dir), fs::directory_iterator()));
    }
    ASSERT_EQ(files, 4u);
    ASSERT_TRUE(p.signal(c.signal_number));
    if (*c.answer) {
      ASSERT_TRUE(p.wait_for(Stream::out, "Do you really want to abort (Y/N) "));
      ASSERT_TRUE(p.write(c.answer));
    }
    p.close_input();
    EXPECT_EQ(p.wait_or_kill().status, c.status);
    EXPECT_TRUE(fs::is_empty(bench_dir));
    EXPECT_EQ(last_line(read_file(log)).rfind("*** Benchmark ", 0), 0u) << read_file(log);
  }
}

TEST_F(MimetraProgram, JobsOnAFolderTooSmallForThemAndOnAFullOne) {
  fs::path small = root / "small";
  Mount tmpfs(small, "tmpfs", "size=2m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  const std::string log = (out_dir / "jt.log").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  ///< on standard error, where refusals and warnings go
  } cases[] = {
      // Four test files of 600000 bytes do not fit in 2 MiB: refused before anything is made.
      {{"/JOBS=4", "FILESIZE=600000"}, 1,
       "\" has 2097152 bytes free: /JOBS=4 needs 2662144 (a test file of 600000 bytes and its dummy files for each "
       "job)\n"},
      {{"/JOBS=3", "FILESIZE=600000", "/COLD", "BIGREADCNT=10", "BIGREADSIZE=4096"}, 0,
       "/COLD on \"" + small.string() + "\" changes nothing: its file system keeps files in memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove(log);
    std::vector<std::string> args{small.string(), "/LOGFILE=" + log};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), c.status) << console() << errors();
    EXPECT_NE(errors().find(c.text), std::string::npos) << errors();
    EXPECT_EQ(fs::exists(log), c.status == 0);
    EXPECT_TRUE(fs::is_empty(small));
  }

  // Room for the bytes, not for the files: a job that cannot make its dummy files ends them all.
  fs::path few = root / "few";
  Mount inodes(few, "tmpfs", "size=2m,nr_inodes=8");
  ASSERT_TRUE(inodes.mounted());
  fs::remove(log);
  // Each job's search holds its dummy files while it runs; a search long enough to outlast
  // a time slice makes the jobs' dummy files meet even on one CPU, where short searches ran
  // one after the other and all fitted.
  EXPECT_EQ(run({few.string(), "/LOGFILE=" + log, "/JOBS=4", "FILESIZE=100000", "FINDFIRST=2", "FINDNEXT=30000"}), 1);
  // Told once, by the job that failed first, named; the jobs it ended say nothing.
  const std::string told = ": Cannot open temporary file in \"" + few.string() + "\": No space left on device\n";
  ASSERT_EQ(count_of(errors(), told), 1u) << errors() << console();
  const std::size_t at = errors().find(told);
  const std::size_t line = errors().rfind('\n', at) + 1;
  EXPECT_EQ(errors().substr(line, 4), "Job ") << errors();
  EXPECT_TRUE(fs::is_empty(few));
  EXPECT_EQ(last_line(read_file(log)), "*** Benchmark stopped by an error (exit status 1)\n");
}

TEST_F(MimetraProgram, AnUnwritableLogFailsNamingIt) {
  // /dev/full opens normally but fails writes with "No space left on device". It exists already,
  // so the "A" answers the question about existing outputs.
  EXPECT_EQ(run({bench_dir.string(), "/LOGFILE=/dev/full", "CREATE=1"}, "A"), 1);
  EXPECT_NE(errors().find("\"/dev/full\": No space left on device\n"), std::string::npos)
      << errors();
  EXPECT_TRUE(fs::is_empty(bench_dir));
}

// Runs one command over up to three kinds of file system: a disk that takes O_DIRECT, a memory
// file system and one that refuses the flag. The run must finish with status 0 on all of them,
// falling back to buffered transfers and giving the reason in the log.
TEST_F(MimetraProgram, DirectTransfersOnADiskAndTheFallbacks) {
  const suite_test::TempDir disk_dir("mimetra_direct", "/var/tmp");
  const fs::path disk = disk_dir.path();
  {
    // Where /var/tmp is not on a disk that takes O_DIRECT, there is no direct case to check.
    struct statfs where {};
    // Tries the flag on a real file, because support depends on the file system and not on the
    // system call. A successful open is not enough: tmpfs is ruled out separately, since it keeps
    // its files in memory.
    int fd = ::open((disk / "probe").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    bool direct = fd >= 0 && ::statfs(disk.c_str(), &where) == 0 && where.f_type != TMPFS_MAGIC;
    if (fd >= 0) ::close(fd);
    // The probe has to go before the run, or the check for an empty directory at the end would
    // find it.
    fs::remove(disk / "probe");
    if (!direct) GTEST_SKIP() << disk << " takes no direct transfers";
  }
  fs::path ram = root / "ram";
  Mount ramfs(ram, "ramfs", "mode=0700");
  // Optional, so that the directory is created only where /dev/shm exists and is still removed
  // when the test ends.
  std::optional<suite_test::TempDir> shm_dir;
  if (fs::is_directory("/dev/shm")) shm_dir.emplace("mimetra_direct", "/dev/shm");
  const fs::path shm = shm_dir ? fs::path(shm_dir->path()) : fs::path();
  std::vector<std::string> args{disk.string()};
  if (!shm.empty()) args.push_back(shm.string());
  if (ramfs.mounted()) args.push_back(ram.string());
  std::string log = (out_dir / "d.log").string();
  for (const char* a : {"/DIRECT", "BIGREADCNT=20", "BIGREADSIZE=8192", "RANDSMALLREADCNT=50",
                        "RANDSMALLREADSIZE=4096", "RANDSMALLWRITECNT=5", "RANDSMALLWRITESIZE=4096"})
    args.push_back(a);
  args.push_back("/LOGFILE=" + log);
  EXPECT_EQ(run(args), 0) << console() << errors();
  std::string text = read_file(log);
  EXPECT_NE(text.find("Page cache: \"" + disk.string() + "\" transfers direct (O_DIRECT), sizes in multiples of "),
            std::string::npos)
      << text;
  if (!shm.empty()) {
    EXPECT_NE(text.find("Page cache: \"" + shm.string() +
                        "\" transfers buffered; direct transfers refused: its file system keeps files in memory; "),
              std::string::npos)
        << text;
  }
  if (ramfs.mounted()) {
    EXPECT_NE(text.find("Page cache: \"" + ram.string() +
                        "\" transfers buffered; direct transfers refused: the file system refuses O_DIRECT "
                        "(Invalid argument); "),
              std::string::npos)
        << text;
  }
  // Eight arguments are not drives: /DIRECT, the six workload keywords and /LOGFILE. With three
  // drives there are 11, and 11 - 8 = 3 random read lines, one per drive. Adding an option above
  // changes the 8.
  EXPECT_EQ(count_of(text, "Small Random Read benchmark "), args.size() - 8);
  EXPECT_TRUE(fs::is_empty(disk));
  if (!shm.empty()) {
    EXPECT_TRUE(fs::is_empty(shm));
  }
}

TEST_F(MimetraProgram, AReaderThatGoesAwayEndsTheRunCleanly) {
  // Sixteen sequences print some 13 KB, so the console's buffer goes out several times while
  // the test files exist; the reader leaves at once (a reader that died) or after the first
  // block (`| head`).
  std::vector<std::string> args(16, bench_dir.string());
  std::string log = (out_dir / "p.log").string();
  args.push_back("/LOGFILE=" + log);
  for (bool reads_first_block : {false, true}) {
    SCOPED_TRACE(reads_first_block ? "the reader takes one block" : "the reader is gone from the start");
    fs::remove(log);
    Process p = start(args);
    if (reads_first_block) {
      // Waits until something has arrived, so that in this round the reader leaves in the middle
      // of the run and not before its first output.
      EXPECT_TRUE(p.wait_until([&] { return !p.out().empty(); }));
    }
    p.close_output();
    const ProcessResult r = p.wait_or_kill(60);
    // 141 is 128 + 13, the number of SIGPIPE. The program reports the status itself after its
    // cleanup; the signal's default action would leave the test files and an unfinished log.
    EXPECT_EQ(r.status, 141);
    EXPECT_TRUE(fs::is_empty(bench_dir));
    EXPECT_EQ(last_line(read_file(log)), "*** Benchmark stopped: its standard output's reader went away (exit status 141)\n");
    EXPECT_NE(r.err.find("Cannot write to standard output: Broken pipe (its reader went away)\n"), std::string::npos)
        << r.err;
    // Keeps the rounds independent: files left by a failed first round would otherwise make the
    // second fail too.
    for (const fs::directory_entry& left : fs::directory_iterator(bench_dir)) fs::remove(left.path());
  }
}

TEST_F(MimetraProgram, TheBreakQuestionIsAskedOnTheTerminalWhenTheOutputIsAPipe) {
  if (!suite_test::pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal here";
  // `mimetra ... | cat` typed at a terminal; the same Ctrl-C ends cat, so the pipe's reader
  // goes away just as the question is asked.
  struct Case {
    const char* what;
    // Sent to the terminal, which still works after the pipe has lost its reader.
    const char* key;  ///< typed at the question; empty: a SIGTERM comes instead
    int status;
    const char* last;
  } cases[] = {
      {"answered Y", "y", 130, "*** Benchmark aborted by the user (exit status 130)\n"},
      {"answered N: the run goes on until it writes into the dead pipe", "n", 141,
       "*** Benchmark stopped: its standard output's reader went away (exit status 141)\n"},
      {"a SIGTERM while the question waits", "", 143, "*** Benchmark ended by a termination signal (exit status 143)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path log = out_dir / "q.log";
    fs::remove(log);
    Process p = start({bench_dir.string(), "/COUNT=0", "/INTERVAL=0", "/LOGFILE=" + log.string()}, {.terminal = true});
    // Progress is followed through the log, so the wait does not depend on when the program
    // flushes its piped output. A finished sequence also means that the break handler is in place.
    ASSERT_TRUE(p.wait_until([&] { return read_file(log).find("Total Elapsed Time") != std::string::npos; }));
    ASSERT_TRUE(p.signal(SIGINT));
    bool asked = p.wait_for(Stream::terminal, "Do you really want to abort (Y/N) ");
    EXPECT_TRUE(asked) << p.text(Stream::terminal);
    // Checked after the question has been seen on the terminal; text in the pipe would go to the
    // next program and not to the user.
    EXPECT_FALSE(p.wait_for(Stream::out, "Do you really", 1, 0)) << "asked in the pipe";
    // The pipe dies while the question is open. A "y" must still give 130, so the answer counts
    // for more than the dead pipe; after an "n" the next writes meet it and give 141.
    p.close_output();
    if (*c.key) {
      ASSERT_TRUE(p.write(c.key));
    } else {
      ASSERT_TRUE(p.signal(SIGTERM));
    }
    std::optional<ProcessResult> r = p.wait(10);
    if (!r) {
      // Not ended: the question was never seen, or the signal waits for a key.
      p.write("y");
      // Reports the hang as a failure, but only after a key has been typed, so that the process
      // can end and the next case starts clean.
      ADD_FAILURE() << "still running; status after more: " << p.wait_or_kill(10).status;
      continue;
    }
    EXPECT_EQ(r->status, c.status);
    if (*c.key == 'y') {
      // The pipe has no reader any more, so the farewell must go to the terminal as well.
      EXPECT_TRUE(p.wait_for(Stream::terminal, "Aborting....", 1, 2)) << p.text(Stream::terminal);
    }
    EXPECT_TRUE(fs::is_empty(bench_dir));
    EXPECT_EQ(last_line(read_file(log)), c.last);
  }
}

// Here the question goes through standard output and its answer through a pipe. main.cpp makes the
// console's wait give way to a pending termination; without that, the process would sit until a
// key came.
TEST_F(MimetraProgram, ATerminationWhileTheQuestionWaitsIsObeyedAtOnce) {
  std::string log = (out_dir / "w.log").string();
  Process p = start({bench_dir.string(), "/COUNT=0", "/LOGFILE=" + log});
  ASSERT_TRUE(p.wait_for(Stream::out, "Pausing (0 min)"));
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.wait_for(Stream::out, "Do you really want to abort (Y/N) "));
  ASSERT_TRUE(p.signal(SIGTERM));
  // No key has been sent so far, so an end within this wait can come only from the signal.
  const std::optional<ProcessResult> r = p.wait(10);
  if (!r) {
    p.write("n");  // what the waiting program needs to go on
    p.close_input();
    ADD_FAILURE() << "the termination waited for a key; status after it: " << p.wait_or_kill().status;
    return;
  }
  EXPECT_EQ(r->status, 143);
  // "Aborting" belongs to a "Y" answer; seeing it here would mean that the signal had been taken
  // for one.
  EXPECT_EQ(r->out.find("Aborting"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(bench_dir));
  EXPECT_EQ(last_line(read_file(log)), "*** Benchmark ended by a termination signal (exit status 143)\n");
}

}  // namespace
