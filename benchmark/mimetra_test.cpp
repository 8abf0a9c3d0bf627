/*
 * Runs the whole benchmark program in-process against simulated files, timer, console and system
 * services, then checks what it printed, which exit status it gave and which files it left. A
 * fixture collects the simulated parts; its runner turns a list of arguments and prepared key
 * presses into one program run, and its readers return the screen text or an output file for
 * comparison. Time comes from the simulated timer, so elapsed times, rates and dates can be
 * compared as exact text. Simulated objects and captured streams live as long as one test, so a
 * test with several runs must clear or reset what it inspects. A derived fixture switches off the
 * DOS texts to reach the behaviour of a real system.
 */
#include "benchmark/mimetra.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <set>
#include <vector>

#include "benchmark/bench_test_support.h"
#include "common/program_exit.h"
#include "tests/support/files.h"

namespace mimetra {
namespace {

namespace fs = std::filesystem;

/// MIMETRA run in-process on the simulated platform, with real output files in a temporary directory.
class MimetraRun : public ::testing::Test {
 protected:

  // Performs one program run and returns its exit status, so refusals and aborts are compared as
  // numbers while the test process goes on. `keys` are the answers waiting at the console,
  // `terminal` says whether the console is a screen. The console is made anew for each call, but
  // `out`, `err`, `files` and `system` carry over from an earlier call in the same test.
  int run(std::vector<std::string> args, std::string keys = "", bool terminal = false) {
    console = platform::sim::SimConsole(std::move(keys), terminal);
    std::vector<const char*> argv{"mimetra"};
    // The pointers refer to the strings in `args`, which is taken by value and not changed
    // afterwards, so they stay valid until the program returns. No null pointer ends the list; the
    // program gets the count.
    for (const std::string& a : args) argv.push_back(a.c_str());
    MimetraPlatform sim{files, timer, system, uselib, console, out.get(), err.get(), name_rule, dos_texts};
    return suite::run_program([&] { return mimetra_main(sim, static_cast<int>(argv.size()), argv.data()); });
  }
  // Console text with each carriage return turned into a line feed, so that text rewritten on the
  // same screen line can be searched as separate lines. Tests that check the carriage returns
  // themselves use `out.text()` instead.
  std::string screen() const {
    std::string text = out.text();
    for (char& c : text)
      if (c == '\r') c = '\n';
    return text;
  }
  // Takes a name relative to the temporary directory, while the switches on the command line need
  // the full path, hence `dir + "/b.log"` there and `read("b.log")` here.
  std::string read(const std::string& name) const { return suite_test::read_file(scratch.file(name)); }
  /// The console lines that start with `prefix`, in order.
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    std::stringstream in(screen());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

  /// upper: the DOS rules (values upper-cased, numbers wrapped, no range checks).
  suite::ValueCase name_rule = suite::ValueCase::keep;
  /// The DOS program's texts; off, a real system's (rates, and the switches only it has).
  bool dos_texts = true;
  // Members are initialised in the order of their declaration: `dir` needs `scratch`, and `files`
  // and `system` take the address of `timer`, so these must stay ahead of their users. Sharing one
  // timer is what lets a simulated transfer's cost show up in the program's measured times.
  suite_test::TempDir scratch{"mimetra_test"};
  std::string dir = scratch.path();
  platform::sim::SimTimer timer;
  platform::sim::SimFiles files{&timer};
  platform::sim::SimBenchSystem system{&timer};
  platform::sim::SimUseLib uselib;
  platform::sim::SimConsole console;
  suite_test::CapturedStream out, err;
};

// With no workload parameter the program falls back on its default workload. Each heading is
// searched with its line feeds, so a changed count, size or spacing fails the test.
TEST_F(MimetraRun, OnlyADriveRunsTheDefaultWorkloadOnceWithoutFiles) {
  EXPECT_EQ(run({"D:\\"}), 0);
  EXPECT_EQ(lines_starting("Benchmarking drive").size(), 1u);
  std::string s = screen();
  for (const char* line :
       {"\nBenchmarking drive \"D:\\\"\n", "\nCreating the test file   (size 1500000 bytes)\n",
        "\nWriting Big Buffers (2 * 7218 Bytes)\n", "\nReading Big Buffers (67 * 8713 Bytes)\n",
        "\nWriting Small Buffers (46 * 847 Bytes)\n", "\nReading Small Buffers (352 * 492 Bytes)\n",
        "\nBig Random Write (3 * 7374 Bytes)\n", "\nBig Random Read (111 * 6713 Bytes)\n",
        "\nPath search (513 FindFirst and 438 FindNext)\n", "\nCreate and Open/Close (11 Create and 142 Open/Close)\n",
        "\nTotal Elapsed Time: "})
    EXPECT_NE(s.find(line), std::string::npos) << line;
  // The default workload has no small random tests, and a single sequence has nothing to pause
  // for.
  EXPECT_EQ(s.find("Small Random"), std::string::npos);
  EXPECT_EQ(s.find("Pausing"), std::string::npos);
  // The two random tests, and only they, ask the system to read nothing ahead.
  EXPECT_EQ(files.random_advice.size(), 2u);
  EXPECT_TRUE(files.files.empty());  // test file and dummies all removed
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(system.installed);
  EXPECT_NE(err.text().find("MIMETRA"), std::string::npos);  // the banner
}

// `sequences` is the number of drives times the count: two drives with /COUNT=3 give 6. Pauses
// fall only between repetitions, so the same case has two of them, each 10 * 60 = 600 seconds.
// Without an interval, with interval 0 or with a single repetition there is none.
TEST_F(MimetraRun, CountAndIntervalSchedule) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> pauses;
    std::vector<std::uint16_t> sleeps;
    std::size_t sequences;
    bool dos = false;
  } cases[] = {
      {{"C:\\", "D:\\", "/COUNT=3", "/INTERVAL=10"},
       {"Pausing (10 min) for next Benchmark sequence (Nbr 1)", "Pausing (10 min) for next Benchmark sequence (Nbr 2)"},
       {600, 600}, 6},
      {{"C:\\", "/COUNT=3"}, {}, {}, 3},
      {{"C:\\", "/COUNT=3", "/INTERVAL=0"}, {}, {}, 3},
      {{"C:\\", "/COUNT=1", "/INTERVAL=5"}, {}, {}, 1},
      // DOS: the minutes become an unsigned 16-bit number of seconds, 66000 mod 65536
      // (under Linux rules a pause over 1092 minutes is refused)
      {{"C:\\", "/COUNT=2", "/INTERVAL=1100"}, {"Pausing (1100 min) for next Benchmark sequence (Nbr 1)"}, {464}, 2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Captured text and recorded sleeps pile up over the runs of this loop; without clearing, a
    // case would also see the pauses of the cases before it.
    out.clear();
    system.sleeps.clear();
    name_rule = c.dos ? suite::ValueCase::upper : suite::ValueCase::keep;
    ASSERT_EQ(run(c.args), 0);
    EXPECT_EQ(lines_starting("Pausing"), c.pauses);
    EXPECT_EQ(system.sleeps, c.sleeps);
    std::vector<std::string> drives = lines_starting("Benchmarking drive");
    ASSERT_EQ(drives.size(), c.sequences);
    if (c.sequences == 6) {
      // The whole drive list is worked through before it is repeated: C, D, C, D, not C three
      // times and then D.
      EXPECT_EQ(drives, (std::vector<std::string>{"Benchmarking drive \"C:\\\"", "Benchmarking drive \"D:\\\"",
                                                  "Benchmarking drive \"C:\\\"", "Benchmarking drive \"D:\\\"",
                                                  "Benchmarking drive \"C:\\\"", "Benchmarking drive \"D:\\\""}));
    }
  }
}

TEST_F(MimetraRun, CountZeroRunsUntilABreakIsConfirmed) {
  // /COUNT=0 has no end of its own, so the break at the third sleep is what finishes this run. It
  // comes after three sequences, each followed by its pause.
  system.break_at_sleep = 3;
  EXPECT_EQ(run({"C:\\", "/COUNT=0"}, "Y"), BREAK_EXIT_STATUS);
  EXPECT_EQ(lines_starting("Benchmarking drive").size(), 3u);
  EXPECT_EQ(lines_starting("Pausing (0 min) for next Benchmark sequence").size(), 3u);
  std::fprintf(stderr, "%s", screen().c_str());
  // An endless run goes through the pause step even without /INTERVAL, with a length of 0, unlike
  // a counted run, which skips it. That gives the program a sleep at which this break can arrive.
  EXPECT_EQ(system.sleeps, (std::vector<std::uint16_t>{0, 0, 0}));
  EXPECT_NE(screen().find("\nDo you really want to abort (Y/N) \nAborting....\n"), std::string::npos);
}

// The counterpart of the confirmed break: after "n" the question has appeared once, nothing is
// aborted, both sequences run and the exit status is 0. The log must still hold the results of the
// last test of a sequence.
TEST_F(MimetraRun, ABreakAnsweredNoLetsTheScheduleFinish) {
  system.breaks_at = {50};
  EXPECT_EQ(run({"C:\\", "/COUNT=2", "/LOGFILE=" + dir + "/b.log"}, "n"), 0);
  EXPECT_EQ(lines_starting("Benchmarking drive").size(), 2u);
  EXPECT_EQ(lines_starting("Aborting").size(), 0u);
  EXPECT_EQ(lines_starting("Do you really want to abort (Y/N) ").size(), 1u);
  EXPECT_NE(read("b.log").find("Create and Open/Close                    Elapsed time"), std::string::npos);
}

// Bad arguments and a failed library start must end the program before it creates a test file or
// opens the log. `banner` tells whether the program's name is expected on standard error by then:
// a missing drive and a failed library start come after the banner, the bad values before it.
TEST_F(MimetraRun, RefusalsBeforeAnythingIsMeasured) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t init_status;
    const char* message;
    bool banner;
    bool dos = false;  ///< under Linux rules the parser refuses a negative count (exit 2)
  } cases[] = {
      {{"/COUNT=2"}, 0, "ERROR: No drive has been specified !\n\nType MIMETRA /? for help\n\n", true},
      {{"C:\\", "/COUNT=-1"}, 0, "ERROR: Invalid COUNT value ! \n", false, true},
      {{"C:\\", "BIGREADCNT=-3", "BIGREADSIZE=512"}, 0, "ERROR: Invalid BIGREADCNT value ! \n", false, true},
      {{"C:\\", "FILESIZE=1000", "RANDBIGREADCNT=4", "RANDBIGREADSIZE=4096", "CREATE=1"}, 0,
       "ERROR: Invalid RANDBIGREADSIZE value (larger than the test file of 1000 bytes) ! \n", false},
      {{"C:\\"}, 7, "Error initializing UseLib library (7)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    out.clear();
    err.clear();
    uselib.init_status = c.init_status;
    name_rule = c.dos ? suite::ValueCase::upper : suite::ValueCase::keep;
    std::vector<std::string> args = c.args;
    // A valid log switch is added to every case, so the missing file at the end shows that the
    // refusal came first, and not merely that no log was asked for.
    args.push_back("/LOGFILE=" + dir + "/never.log");
    EXPECT_EQ(run(args), 1);
    // On Linux the refusal is no result: it goes beside them, to standard error.
    const std::string text = c.dos ? out.text() : err.text();
    // Guards the subtraction below: with text shorter than the message, the unsigned difference
    // would wrap and `substr` would throw instead of reporting a mismatch.
    ASSERT_GE(text.size(), std::string(c.message).size()) << text;
    // Only the end of the text is compared, because the banner may stand before the message. This
    // also proves that nothing is printed after the refusal.
    EXPECT_EQ(text.substr(text.size() - std::string(c.message).size()), c.message);
    if (!c.dos) {
      EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(err.text().find("MIMETRA") != std::string::npos, c.banner);
    // The counter is never reset in this loop, so 0 means that no case so far has created a file.
    EXPECT_EQ(files.counts.create, 0);
    EXPECT_FALSE(fs::exists(dir + "/never.log"));
  }
}

// Naming any test parameter replaces the default workload: tests that aren't named get a count of
// 0. Other tests rely on this when they pass CREATE=1 for a short run.
TEST_F(MimetraRun, OnlyRandomSmallTestsFillTheirColumns) {
  // Each transfer costs 7 us on the simulated timer, so 3 writes take 21 us and 10 reads 70 us.
  // These are the two figures in the spreadsheet row, and they become 0.02 ms and 0.07 ms in the
  // log.
  files.transfer_cost = 7;
  ASSERT_EQ(run({"C:\\", "/SPREADLOG=" + dir + "/r.prn", "/LOGFILE=" + dir + "/r.log", "RANDSMALLREADCNT=10",
                 "RANDSMALLREADSIZE=100", "RANDSMALLWRITECNT=3", "RANDSMALLWRITESIZE=40000"}),
            0);
  std::string prn = read("r.prn");
  // Searching from the end picks the last row and skips whatever stands before it in the file. The
  // date is written day first: the same simulated day is 1994-03-07 in the JSON result.
  std::string row = prn.substr(prn.rfind("\"07/03/1994\""));
  EXPECT_EQ(row, "\"07/03/1994\" \" 9:05:02\" \"C:\\\" 0 0 0 0 21 70 0 0 0 0\n");
  std::string s = screen();
  // Under the DOS texts the size is shown as a signed 16-bit number, so 40000 appears as 40000 -
  // 65536 = -25536.
  EXPECT_NE(s.find("\nSmall Random Write (3 * -25536 Bytes)\n"), std::string::npos);
  EXPECT_NE(s.find("\nSmall Random Read (10 * 100 Bytes)\n"), std::string::npos);
  EXPECT_NE(s.find("\nPath search (0 FindFirst and 0 FindNext)\n   Nothing to do\n"), std::string::npos);
  EXPECT_NE(s.find("\nCreate and Open/Close (0 Create and 0 Open/Close)\n   Nothing to do\n"), std::string::npos);

  std::string log = read("r.log");
  EXPECT_NE(log.find("\nBenchmarking drive \"C:\\\"                         07/03/1994  9:05:02\n"
                     "\nTest file creation                       Elapsed time "),
            std::string::npos)
      << log;
  // A test with a count of 0 leaves only its padded name in the log, without a time or a line end.
  // That is why the search and the create labels share one line here. With equal transfer times,
  // all four latency figures are 7.00.
  EXPECT_NE(log.find("\nSmall Random Write benchmark             Elapsed time      0.02 ms\n"
                     "   Latency us  write: min 7.00  median 7.00  p99 7.00  max 7.00\n"
                     "Small Random Read benchmark              Elapsed time      0.07 ms\n"
                     "   Latency us  read: min 7.00  median 7.00  p99 7.00  max 7.00\n"
                     "Path Search benchmark                 Create and Open/Close                 \n"
                     "Total Elapsed Time: "),
            std::string::npos)
      << log;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/// The text after the last line feed but one: the file's last line, with its line feed.
std::string last_line(const std::string& text) {
  // A text that lacks its final line feed comes back with a marker in front, so it can't equal any
  // expected line and the failure message shows the reason.
  if (text.empty() || text.back() != '\n') return "(no line end) " + text.substr(text.rfind('\n') + 1);
  // Starting the search at `size() - 2` steps over the final line feed. For "a\nb\n" it starts at
  // index 2, finds the feed at index 1 and returns "b\n". With a single line nothing is found, and
  // `npos + 1` wraps to 0, which returns the whole text.
  return text.substr(text.rfind('\n', text.size() - 2) + 1);
}

// Each case ends an endless run at a different stage, by a confirmed break, a termination signal
// or a failed write. Whatever the stage, the simulated files must be gone, no handle may stay
// open, the log must end with a complete line giving the reason, and the JSON result must be
// finished and marked incomplete.
TEST_F(MimetraRun, EveryWayOutRemovesTheRunsFilesAndEndsTheLogLine) {
  struct Case {
    const char* what;
    std::set<int> breaks, terminations;
    // The number of the write that fails, 0 for none. The test file of 1500000 bytes is created
    // with 24 writes, so 5 falls within the creation and 25 is the first write of the first write
    // test.
    int short_write;
    int status;
    const char* last;
  } cases[] = {
      {"Ctrl-C, Y, during the creation", {1}, {}, 0, BREAK_EXIT_STATUS,
       "*** Benchmark aborted by the user (exit status 130)\n"},
      {"Ctrl-C, Y, during a transfer test", {60}, {}, 0, BREAK_EXIT_STATUS,
       "*** Benchmark aborted by the user (exit status 130)\n"},
      {"Ctrl-C, Y, during the search", {700}, {}, 0, BREAK_EXIT_STATUS,
       "*** Benchmark aborted by the user (exit status 130)\n"},
      {"Ctrl-C, Y, among the dummy files", {1750}, {}, 0, BREAK_EXIT_STATUS,
       "*** Benchmark aborted by the user (exit status 130)\n"},
      {"Ctrl-C, Y, in the second sequence", {2500}, {}, 0, BREAK_EXIT_STATUS,
       "*** Benchmark aborted by the user (exit status 130)\n"},
      {"SIGTERM during a transfer test", {}, {40}, 0, TERMINATED_EXIT_STATUS,
       "*** Benchmark ended by a termination signal (exit status 143)\n"},
      {"SIGTERM among the dummy files", {}, {1760}, 0, TERMINATED_EXIT_STATUS,
       "*** Benchmark ended by a termination signal (exit status 143)\n"},
      {"a full disk during the creation", {}, {}, 5, 1, "*** Benchmark stopped by an error (exit status 1)\n"},
      {"a full disk in a write test", {}, {}, 25, 1, "*** Benchmark stopped by an error (exit status 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new set of files returns the write counter to its start, and `polls` goes back to 0 below,
    // so the numbers in the table count from the beginning of each case's own run.
    files = platform::sim::SimFiles{&timer};
    system.breaks_at = c.breaks;
    system.terminations_at = c.terminations;
    system.polls = 0;
    files.short_write_at = c.short_write;
    // The outputs of the previous case have to go first, since the program refuses to write over
    // an existing JSON result. Removing a file that isn't there is no error, which covers the
    // first case.
    fs::remove(dir + "/w.log");
    fs::remove(dir + "/w.json");
    // The key "Y" confirms the break; the signal and full-disk cases end without needing it.
    EXPECT_EQ(run({"C:\\", "/COUNT=0", "/LOGFILE=" + dir + "/w.log", "/JSON=" + dir + "/w.json"}, "Y"), c.status);
    // The streamed name is evaluated only when the check fails, that is, when there is at least
    // one file, so `begin()` is never dereferenced on an empty map.
    EXPECT_TRUE(files.files.empty()) << files.files.begin()->first;
    EXPECT_EQ(files.open_handles(), 0u);
    std::string log = read("w.log");
    EXPECT_EQ(last_line(log), c.last);
    std::string json = read("w.json");
    EXPECT_NE(json.find("\"complete\": false,\n  \"exit_status\": " + std::to_string(c.status) + ",\n"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.back(), '\n');
  }
}

// /dev/full accepts being opened but fails writes with "No space left on device", which stands in
// for a disk that fills up. The device already exists, so "A" is supplied as the answer for
// appending to an existing file.
TEST_F(MimetraRun, AFailedWriteOfTheLogIsNamedAndFails) {
  ASSERT_EQ(run({"C:\\", "/LOGFILE=/dev/full", "CREATE=1"}, "A"), 1);
  EXPECT_NE(err.text().find("Error: could not write output file \"/dev/full\": No space left on device\n"),
            std::string::npos)
      << err.text();
  EXPECT_TRUE(files.files.empty());
  // The spreadsheet file beside it is completed all the same.
  ASSERT_EQ(run({"C:\\", "/LOGFILE=/dev/full", "/SPREADLOG=" + dir + "/s.prn", "CREATE=1"}, "A"), 1);
  EXPECT_EQ(count_of(read("s.prn"), "\"07/03/1994\""), 1u);
}

// The platform is put together by hand because `run()` always connects the console to `out`. The
// stream to /dev/full is buffered, so an error can stay unnoticed until a flush; the program must
// still find it and return 1.
TEST_F(MimetraRun, AConsoleThatCannotBeWrittenFailsTheRun) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::vector<const char*> argv{"mimetra", "C:\\", "CREATE=1", nullptr};
  std::string json = dir + "/c.json";
  std::string json_arg = "/JSON=" + json;
  // Fills the place held by the null pointer above. `json_arg` must outlive the program run, as
  // only its pointer is stored.
  argv.back() = json_arg.c_str();
  MimetraPlatform sim{files, timer, system, uselib, console, full, err.get()};
  EXPECT_EQ(suite::run_program([&] { return mimetra_main(sim, static_cast<int>(argv.size()), argv.data()); }), 1);
  std::fclose(full);
  EXPECT_NE(err.text().find("Cannot write to standard output: No space left on device\n"), std::string::npos);
  // The result says so too: written after the console was found broken.
  EXPECT_NE(read("c.json").find("\"complete\": false,\n  \"exit_status\": 1,\n"), std::string::npos) << read("c.json");
}

TEST_F(MimetraRun, AConsoleThatFailsMidRunStopsItAtOnceAndCleansUp) {
  // Unbuffered, so the first line of the sequence already fails, while the test file is made.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  std::string log = dir + "/m.log";
  std::vector<std::string> args{"mimetra", "C:\\", "/COUNT=2", "/LOGFILE=" + log};
  std::vector<const char*> argv;
  // The pointers are taken after `args` is complete; adding a string later could move the others
  // and leave these pointers dangling.
  for (const std::string& a : args) argv.push_back(a.c_str());
  MimetraPlatform sim{files, timer, system, uselib, console, full, err.get()};
  EXPECT_EQ(suite::run_program([&] { return mimetra_main(sim, static_cast<int>(argv.size()), argv.data()); }), 1);
  std::fclose(full);
  // The test file was begun but got only one of the 24 writes of a full creation, and the second
  // sequence asked for by /COUNT=2 never started.
  EXPECT_EQ(files.counts.create, 1);
  EXPECT_EQ(files.counts.write, 1);  // stopped at the first safe point, in the creation
  EXPECT_TRUE(files.files.empty());
  EXPECT_EQ(files.open_handles(), 0u);
  EXPECT_EQ(last_line(read("m.log")), "*** Benchmark stopped: standard output could not be written (exit status 1)\n");
  EXPECT_NE(err.text().find("Cannot write to standard output\n"), std::string::npos) << err.text();
}

// On a screen the 2-minute pause is split into 120 sleeps of one second, with the remaining time
// rewritten after each. The total is the same as the single sleep of 120 seconds used when the
// output isn't a screen.
TEST_F(MimetraRun, APauseCountsDownOnAScreen) {
  ASSERT_EQ(run({"C:\\", "/COUNT=2", "/INTERVAL=2", "CREATE=1"}, "", true), 0);
  EXPECT_EQ(system.sleeps, std::vector<std::uint16_t>(120, 1));
  std::string text = out.text();
  EXPECT_NE(text.find("(Nbr 1)\n\r2:00 left \r1:59 left "), std::string::npos);
  // The last countdown text is overwritten with blanks and the cursor goes back to the start of
  // the line, so the next output doesn't mix with its remains.
  EXPECT_NE(text.find("\r0:01 left \r               \r"), std::string::npos);
  // Into a file, one sleep and no countdown.
  out.clear();
  system.sleeps.clear();
  ASSERT_EQ(run({"C:\\", "/COUNT=2", "/INTERVAL=2", "CREATE=1"}), 0);
  EXPECT_EQ(system.sleeps, std::vector<std::uint16_t>{120});
  EXPECT_EQ(out.text().find("left"), std::string::npos);
}

// One drive accepts direct transfers in blocks of 4096 bytes, the other refuses them, within the
// same run. The refusal must not fail the run: that drive is measured with buffered transfers, and
// log, JSON and standard error all say so.
TEST_F(MimetraRun, DirectTransfersAlignedOrRefusedAsTheFileSystemSays) {
  files.direct_alignment = 4096;
  files.direct_refused_dirs = {"D:\\"};
  ASSERT_EQ(run({"C:\\", "D:\\", "/DIRECT", "/LOGFILE=" + dir + "/d.log", "/JSON=" + dir + "/d.json",
                 "BIGREADCNT=3", "BIGREADSIZE=5000", "RANDSMALLREADCNT=4", "RANDSMALLREADSIZE=100"}),
            0);
  std::string log = read("d.log");
  EXPECT_NE(log.find("Page cache: \"C:\\\" transfers direct (O_DIRECT), sizes in multiples of 4096 bytes\n"
                     "Page cache: \"D:\\\" transfers buffered; direct transfers refused: the file system refuses "
                     "O_DIRECT (Invalid argument); this machine's memory is not known\n"),
            std::string::npos)
      << log;
  // Sizes become whole blocks, and the file holds the three big reads of them.
  EXPECT_NE(log.find("Total temporary file size:  1503232 bytes\n"), std::string::npos);
  EXPECT_NE(log.find("Sequential Big Read    (3 * 8192 bytes)\n"), std::string::npos);
  EXPECT_NE(log.find("Small Random Read      (4 * 4096 bytes)\n"), std::string::npos);
  EXPECT_NE(err.text().find("Direct transfers refused on \"D:\\\": the file system refuses O_DIRECT (Invalid "
                          "argument); transfers run buffered instead\n"),
            std::string::npos);
  // The test file of the direct drive is written out and dropped from the cache first.
  ASSERT_EQ(files.settled.size(), 1u);
  EXPECT_EQ(files.settled[0].rfind("C:\\", 0), 0u);
  // The buffered drive comes last, so the direct mode of the first one must not carry over to it
  // or beyond the run.
  EXPECT_FALSE(files.direct);
  std::string json = read("d.json");
  EXPECT_NE(json.find("\"entry\": \"C:\\\\\", \"start\": \"1994-03-07T09:05:02\", \"end\": \"1994-03-07T09:05:02\", "
                      "\"cache_mode\": \"direct\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"entry\": \"D:\\\\\", \"start\": \"1994-03-07T09:05:02\", \"end\": \"1994-03-07T09:05:02\", "
                      "\"cache_mode\": \"buffered\""),
            std::string::npos);
  EXPECT_NE(json.find("\"direct_alignment\": 4096,"), std::string::npos);
}

// Here the refusal appears only when the file is opened, not when the drive is examined. The tests
// then run buffered, and the notice stands in the log once although both a write and a read test
// follow.
TEST_F(MimetraRun, ARefusalAtTheFirstOpenFallsBackAndSaysSo) {
  files.refuse_at_open = true;
  ASSERT_EQ(run({"C:\\", "/DIRECT", "/LOGFILE=" + dir + "/f.log", "SMALLREADCNT=2", "SMALLREADSIZE=512",
                 "SMALLWRITECNT=2", "SMALLWRITESIZE=512"}),
            0);
  std::string log = read("f.log");
  EXPECT_NE(log.find("Small Buffers Write benchmark            Elapsed time "), std::string::npos);
  EXPECT_EQ(count_of(log, "Direct transfers refused on \"C:\\\": the file system refuses O_DIRECT (Invalid "
                          "argument); transfers run buffered instead\n"),
            1u)
      << log;
}

TEST_F(MimetraRun, TheJsonResultHoldsEveryFigureAndNothingElse) {
  files.transfer_cost = 7;
  ASSERT_EQ(run({"C:\\", "/JSON=" + dir + "/r.json", "/SPREADLOG=" + dir + "/r.prn", "RANDSMALLREADCNT=10",
                 "RANDSMALLREADSIZE=100", "CREATE=2"}),
            0);
  std::string json = read("r.json");
  // Matching at position 0 fixes the first fields, their order and their layout, not just their
  // presence.
  EXPECT_EQ(json.rfind("{\n  \"schema_version\": 1,\n  \"program\": \"MIMETRA\",\n  \"complete\": true,\n"
                       "  \"exit_status\": 0,\n  \"machine\": \"PC42\",\n  \"file_size\": 1500000,\n",
                       0),
            0u)
      << json;
  // The seven characters that close the result list and the document; a result cut short, or
  // followed by more text, fails here.
  EXPECT_EQ(json.substr(json.size() - 7), "\n  ]\n}\n");
  EXPECT_NE(json.find("\"RANDSMALLREADCNT\": 10, \"RANDSMALLREADSIZE\": 100,"), std::string::npos);
  EXPECT_NE(json.find("{\"entry\": \"C:\\\\\", \"drive\": \"C:\", \"kind\": \"local\", \"node\": \"\", "
                      "\"service\": \"\", \"suffix\": \"\", \"cache_mode\": \"buffered\", \"cache_note\": \"\"}"),
            std::string::npos);
  // The row is the spreadsheet's, the random reads took 70 us in 7 us reads.
  std::string prn = read("r.prn");
  // The offset of 6 skips the quoted drive and the blank after it, leaving the figures alone; the
  // line feed is removed next.
  std::string row = prn.substr(prn.rfind("\"C:\\\" ") + 6);
  row.pop_back();
  for (char& ch : row)
    if (ch == ' ') ch = ',';  // "0 0 21 ..." as "0, 0, 21, ..." below
  std::string row_json;
  for (std::size_t i = 0; i < row.size(); ++i) row_json += row[i] == ',' ? std::string(", ") : std::string(1, row[i]);
  EXPECT_NE(json.find("\"row_us\": [" + row_json + "]"), std::string::npos) << row_json << "\n" << json;
  // The rates follow from 10 reads of 100 bytes in 70 us: 10 / 0.00007 s = 142857.143 operations
  // per second, and 1000 bytes in that time are 13.624 MiB/s. A random test has no KB rate, so
  // that field is null, while the file creation has a number.
  EXPECT_NE(json.find("{\"name\": \"Small Random Read benchmark\", \"count\": 10, \"size\": 100, \"elapsed_us\": 70, "
                      "\"ms\": 0.070, \"kb_per_sec\": null, \"operations\": 10, \"ops_per_sec\": 142857.143, "
                      "\"mib_per_sec\": 13.624, \"latency\": {\"read\": {\"operations\": 10, "
                      "\"min_us\": 7.000, \"median_us\": 7.000, \"p99_us\": 7.000, \"max_us\": 7.000}}}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"name\": \"Test file creation\", \"count\": 1, \"size\": 1500000, "), std::string::npos);
  EXPECT_NE(json.find("\"kb_per_sec\": "), std::string::npos);
  EXPECT_NE(json.find("\"latency\": {\"Create\": {\"operations\": 2, "), std::string::npos);
  // An earlier document is never appended to.
  EXPECT_EQ(run({"C:\\", "/JSON=" + dir + "/r.json", "CREATE=1"}, "A"), 1);
  EXPECT_EQ(read("r.json"), json);
}

}  // namespace
}  // namespace mimetra

namespace mimetra {
namespace {

/// What only a real system has: rates on every result line, time-based tests, cold reads.
class MimetraLinuxRun : public MimetraRun {
 protected:
  // The base class's initialisers have already set the DOS texts on, so they are switched off
  // here. The name rule stays at `keep`, as in the base fixture.
  MimetraLinuxRun() { dos_texts = false; }
};

TEST_F(MimetraLinuxRun, EveryResultLineGivesItsRatesAndShortTotalsShowMilliseconds) {
  files.transfer_cost = 7;
  ASSERT_EQ(run({"C:\\", "/LOGFILE=" + dir + "/r.log", "SMALLREADCNT=4", "SMALLREADSIZE=512", "RANDSMALLREADCNT=10",
                 "RANDSMALLREADSIZE=100", "CREATE=2"}),
            0);
  std::string s = screen();
  // 4 reads of 512 bytes in 28 us, 10 of 100 bytes in 70 us, 2 creates in 14 us.
  for (const char* line : {"   Elapsed time 0.028 ms  (71429 KB/sec)  142857 ops/s  69.75 MiB/s",
                           "   Elapsed time 0.070 ms  142857 ops/s  13.62 MiB/s",
                           "   Elapsed time 0.014 ms  142857 ops/s"})
    EXPECT_NE(s.find(std::string("\n") + line), std::string::npos) << line << "\n" << s;
  std::string log = read("r.log");
  EXPECT_NE(log.find("Small Random Read benchmark              Elapsed time      0.070 ms  142857 ops/s  13.62 MiB/s\n"),
            std::string::npos)
      << log;
  // The creation's 24 writes of 7 us and the tests above: 0.28 ms, not "0.00 secs".
  EXPECT_NE(s.find("\nTotal Elapsed Time: 0.280 ms\n"), std::string::npos) << s;
  EXPECT_NE(log.find("\nTotal Elapsed Time: 0.280 ms\n"), std::string::npos);

  // The DOS texts keep the program's own lines.
  out.clear();
  dos_texts = true;
  ASSERT_EQ(run({"C:\\", "RANDSMALLREADCNT=10", "RANDSMALLREADSIZE=100", "CREATE=2"}), 0);
  EXPECT_EQ(screen().find("ops/s"), std::string::npos);
  EXPECT_NE(screen().find("\n   Elapsed time 0.07    ms\n"), std::string::npos) << screen();
  EXPECT_NE(screen().find("\nTotal Elapsed Time: 0.00    secs\n"), std::string::npos);
}

// With neither a log nor a spreadsheet file to ask for the time, the start and end of the sequence
// must still be taken from the clock.
TEST_F(MimetraLinuxRun, TheJsonAloneStillGetsTheSequencesRealStart) {
  ASSERT_EQ(run({"C:\\", "/JSON=" + dir + "/s.json", "CREATE=1"}), 0);
  std::string json = read("s.json");
  EXPECT_NE(json.find("\"start\": \"1994-03-07T09:05:02\", \"end\": \"1994-03-07T09:05:02\""), std::string::npos)
      << json;
}

TEST_F(MimetraLinuxRun, ADurationRepeatsEachTransferTestUntilItsTimeIsUp) {
  // Every transfer takes 0.1 s: a 1-second test makes 10 of them, whatever its count.
  files.transfer_cost = 100000;
  ASSERT_EQ(run({"C:\\", "/DURATION=1", "/LOGFILE=" + dir + "/d.log", "/JSON=" + dir + "/d.json", "SMALLREADCNT=3",
                 "SMALLREADSIZE=512", "RANDSMALLREADCNT=4", "RANDSMALLREADSIZE=100", "CREATE=1"}),
            0);
  std::string log = read("d.log");
  // 10 reads against a count of 3 are 10 / 3 = 3.33 rounds, and against a count of 4 they are
  // 2.50, so a test may stop within a round. 10 * 512 = 5120 bytes in one second give 5 KB/sec,
  // but only 0.005 MiB/s, which the log rounds to 0.00.
  EXPECT_NE(log.find("Small Buffers Read benchmark             Elapsed time   1000.000 ms  (5 KB/sec)  10 ops/s  "
                     "0.00 MiB/s\n   3.33 rounds of 3 operations\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Small Random Read benchmark              Elapsed time   1000.000 ms  10 ops/s  0.00 MiB/s\n"
                     "   2.50 rounds of 4 operations\n"),
            std::string::npos)
      << log;
  std::string json = read("d.json");
  EXPECT_NE(json.find("\"operations\": 10, \"ops_per_sec\": 10.000, \"mib_per_sec\": 0.005, \"rounds\": 3.333"),
            std::string::npos)
      << json;
  // 24 creation writes, 10 sequential and 10 random reads; each new sequential round starts
  // at the file's start (3 seeks), each random read seeks once.
  EXPECT_EQ(files.counts.read, 20);
  // Sequential rounds of 3 begin anew at reads 4, 7 and 10, hence three seeks; the first round
  // needs none.
  EXPECT_EQ(files.counts.seek, 3 + 10);
  EXPECT_TRUE(files.files.empty());
}

// Status 2 is a refusal by the argument parser, status 1 one by the program itself. `text` is
// searched in both output streams, because results and refusals go to different ones.
TEST_F(MimetraLinuxRun, SwitchesOnlyARealSystemHasAreRangeCheckedAndUnknownToDos) {
  struct Case {
    std::vector<std::string> args;
    bool dos;
    int status;
    const char* text;  ///< in the console
  } cases[] = {
      {{"C:\\", "/DURATION=0"}, false, 2, "/DURATION"},
      {{"C:\\", "/DURATION=3601"}, false, 2, "/DURATION"},
      {{"C:\\", "/DURATION=x"}, false, 2, "/DURATION"},
      {{"C:\\", "/COLD=1"}, false, 2, "/COLD"},
      {{"C:\\", "/JOBS=0"}, false, 2, "Error: \"0\" is not a number from 1 to 64 for /JOBS"},
      {{"C:\\", "/JOBS=65"}, false, 2, "Error: \"65\" is not a number from 1 to 64 for /JOBS"},
      {{"C:\\", "/JOBS"}, false, 2, "/JOBS"},
      // A platform without file services for each thread runs no jobs, and says so first.
      {{"C:\\", "/JOBS=2", "CREATE=1"}, false, 1, "ERROR: /JOBS is not available on this system\n"},
      // "/J" is still /JSON, as before /JOBS.
      {{"C:\\", "/J=" + std::string(scratch.file("j.json")), "CREATE=1"}, false, 0, "Benchmarking drive"},
      // On Linux too /C stays /COUNT beside the later /COLD.
      {{"C:\\", "/C=1", "CREATE=1"}, false, 0, "Benchmarking drive"},
      // The DOS table has neither: "/COLD" is a directory name there, as any unknown "/X".
      {{"C:\\", "/COLD", "CREATE=1"}, true, 0, "Benchmarking drive \"/COLD\""},
      {{"C:\\", "/C=2", "CREATE=1"}, true, 0, "Benchmarking drive"},  // /C is still /COUNT there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    out.clear();
    err.clear();
    dos_texts = c.dos;
    name_rule = c.dos ? suite::ValueCase::upper : suite::ValueCase::keep;
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_NE((out.text() + err.text()).find(c.text), std::string::npos) << out.text() << err.text();
    if (c.status != 0) {
      // The counter adds up over the whole table, so this holds only while the refused cases stand
      // before the ones that run. A new refusal belongs above the first case with status 0.
      EXPECT_EQ(files.counts.create, 0);
    }
  }
  // The screen now holds only the last case's output, where /C=2 on a single drive gives two
  // sequences and so proves that it was read as the count.
  EXPECT_EQ(lines_starting("Benchmarking drive").size(), 2u);
  EXPECT_TRUE(files.settled.empty());
}

TEST_F(MimetraLinuxRun, ColdDropsTheTestFileBeforeEachReadTestOnly) {
  files.memory_dirs = {"D:\\"};
  ASSERT_EQ(run({"C:\\", "D:\\", "/COLD", "/LOGFILE=" + dir + "/c.log", "/JSON=" + dir + "/c.json", "BIGWRITECNT=2",
                 "BIGWRITESIZE=4096", "BIGREADCNT=2", "BIGREADSIZE=4096", "RANDSMALLWRITECNT=2",
                 "RANDSMALLWRITESIZE=100", "RANDSMALLREADCNT=2", "RANDSMALLREADSIZE=100"}),
            0);
  // Two read tests on each of the two drives, none before a write test.
  ASSERT_EQ(files.settled.size(), 4u);
  EXPECT_EQ(files.settled[0].rfind("C:\\", 0), 0u);
  // Both read tests of a drive drop the same test file, which is kept for all the tests of a
  // sequence.
  EXPECT_EQ(files.settled[0], files.settled[1]);
  EXPECT_EQ(files.settled[2].rfind("D:\\", 0), 0u);
  std::string log = read("c.log");
  EXPECT_NE(log.find("Page cache: \"C:\\\" transfers buffered; cold reads: the test file is written out and dropped "
                     "from the page cache before each read test\n"
                     "Page cache: \"D:\\\" transfers buffered; cold reads asked for, but its file system keeps files "
                     "in memory: /COLD changes nothing there, every read is a memory figure\n"),
            std::string::npos)
      << log;
  EXPECT_NE(err.text().find("/COLD on \"D:\\\" changes nothing: its file system keeps files in memory\n"),
            std::string::npos);
  std::string json = read("c.json");
  // One mark for each read test, two on each drive. The drive whose files stay in memory carries
  // it as well, since the drop is still carried out there.
  EXPECT_EQ(count_of(json, "\"cold\": true"), 4u) << json;
  EXPECT_EQ(count_of(json, "\"cache_mode\": \"cold\""), 4u);  // two drives, two sequences

  // A drop the system refuses ends the run, its files removed.
  files.fail_settle = true;
  out.clear();
  err.clear();
  EXPECT_EQ(run({"C:\\", "/COLD", "BIGREADCNT=2", "BIGREADSIZE=4096", "CREATE=1"}), 1);
  EXPECT_NE(err.text().find("\" from the page cache: Input/output error\n"), std::string::npos) << err.text();
  EXPECT_TRUE(files.files.empty());
}

}  // namespace
}  // namespace mimetra
