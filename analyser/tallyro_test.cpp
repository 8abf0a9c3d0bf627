/*
 * Runs the whole analyser inside the test process on small capture logs and checks its exit
 * status, its two captured streams and the files it leaves. A test builds a log with LogBuilder,
 * writes it into the scratch folder, queues the keys a user would press in a SimConsole and calls
 * run_in_process; the outputs are read back afterwards. The binary tables are checked at fixed
 * byte offsets, so a change of their layout shows here. DefaultOutputName and ClassifyLog call
 * their functions directly, without a run.
 */
#include "analyser/tallyro.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analyser/analyser_test_support.h"

namespace tallyro {
namespace {

namespace fn = capture_log::fn;
using testing::LogBuilder;
using testing::RunResult;
using testing::read_file;
using testing::run_in_process;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". `what` must not be empty, since an empty text matches at every position.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test an empty scratch folder as its working directory, so that relative names such as
// "mon.log" and outputs with fixed names such as HOTFILES.DBF stay apart from other tests.
class Driver : public ::testing::Test {
 protected:
  // Logs hold absolute seconds and the outputs show local time; with a fixed zone, expected texts
  // such as 09:15:00 hold on any machine.
  void SetUp() override { testing::set_time_zone("EST5EDT"); }
  std::int32_t nine_fifteen() const { return testing::local_seconds(1993, 3, 1, 9, 15, 0); }
  /// A short DOS capture: one program, one file opened, read and closed.
  LogBuilder dos_log() const {
    // The first argument of each call is a clock tick, about 18.2 to the second, and the stamp
    // ties tick 1000 to 09:15:00. The read at 1030 is thus 30 ticks later, 30 / 18.2 = 1.64
    // seconds, and appears as 09:15:01.6. Handle 5 and entry 7 link the read and the close to the
    // name given at the open.
    LogBuilder log;
    log.stamp(1000, nine_fifteen())
        .name(1010, fn::exec, "C:\\APP\\APP.EXE")
        .open(1020, fn::open, 5, 7, "C:\\DATA\\A.DBF")
        .transfer(1030, fn::read, 5, 7, 512)
        .handle(1040, fn::close, 5, 7);
    return log;
  }
  // Declared before `inside`, which is built from its path. Members are destroyed in reverse, so
  // the working directory is left before the folder goes.
  suite_test::TempDir dir{"tallyro_test"};
  suite_test::WorkingDir inside{dir.path()};
};

TEST_F(Driver, MissingInputNameShowsTheUsageAndEndsWith1) {
  platform::sim::SimConsole keys;
  const RunResult r = run_in_process({}, keys);
  EXPECT_EQ(r.status, 1);
  // Both explain the error: nothing of it is output.
  EXPECT_EQ(r.out, "");
  // The position is used again below: searching for the help text from there on proves that the
  // usage follows the error.
  const std::size_t error = r.err.find("\tERROR: Missing input file name !\n\n\n");
  EXPECT_NE(error, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Name of the VIGILUX dump file to be analysed", error), std::string::npos) << r.err;

  // The DOS program had one console for all of it.
  const RunResult dos = run_in_process({}, keys, suite::ValueCase::upper);
  EXPECT_EQ(dos.status, 1);
  // rfind with position 0 can match only at the start, so this tests a prefix. Under the DOS rules
  // the error is the first thing on standard output.
  EXPECT_EQ(dos.out.rfind("\tERROR: Missing input file name !\n\n\n", 0), 0U) << dos.out;
}

// Covers a name that does not exist and a folder named with and without its final slash. The
// status, the reason given by the system and the absence of the report are checked for each.
TEST_F(Driver, InputThatCannotBeOpenedEndsWith2) {
  std::filesystem::create_directory("logs");
  // A folder opens on Linux and then fails every read: it is no empty log.
  for (const std::string& input : {dir.file("none.log"), dir.file("logs"), std::string("logs/")}) {
    SCOPED_TRACE(input);
    platform::sim::SimConsole keys;
    const RunResult r = run_in_process({input, "/O=x.out"}, keys);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string reason = input == dir.file("none.log") ? "No such file or directory" : "Is a directory";
    EXPECT_TRUE(r.err.ends_with("Error: Could not open input file \"" + input + "\": " + reason + "\n")) << r.err;
    // The input is opened before any output, so a mistyped log name leaves no empty report behind.
    EXPECT_FALSE(std::filesystem::exists("x.out"));
  }
}

// Checks both the messages and the files, because a default name could be announced one way and
// opened another.
TEST_F(Driver, DefaultOutputNames) {
  struct Case {
    const char* what;
    suite::ValueCase rule;
    std::vector<std::string> args;
    std::string messages;
    std::vector<std::string> files;
  };
  // The messages come in the program's order, report, spreadsheet, simulator, whatever the order
  // of the switches: the case with /SIM, /SP, /O expects them the other way round.
  const std::vector<Case> cases = {
      {"report beside a Linux input", suite::ValueCase::keep, {"logs/Mon.log", "/OUTPUT"},
       "No output file name specified, defaulting to \"logs/Mon.out\"\n", {"logs/Mon.out"}},
      {"DEFAULT is the same as no value", suite::ValueCase::keep, {"logs/Mon.log", "/OUTPUT=DEFAULT"},
       "No output file name specified, defaulting to \"logs/Mon.out\"\n", {"logs/Mon.out"}},
      {"a named report has no message", suite::ValueCase::keep, {"logs/Mon.log", "/o=Report.txt"}, "",
       {"Report.txt"}},
      {"every default, in order", suite::ValueCase::keep, {"logs/Mon.log", "/SIM", "/SP", "/O"},
       "No output file name specified, defaulting to \"logs/Mon.out\"\n"
       "No spreadsheet summary file name specified, defaulting to \"logs/Mon.prn\"\n"
       "No MIMETRA input file name specified, defaulting to \"logs/Mon.sim\"\n",
       {"logs/Mon.out", "logs/Mon.prn", "logs/Mon.sim"}},
      {"DOS names are upper case", suite::ValueCase::upper, {"logs/mon.log", "/o", "/sp"},
       "No output file name specified, defaulting to \"LOGS/MON.OUT\"\n"
       "No spreadsheet summary file name specified, defaulting to \"LOGS/MON.PRN\"\n",
       {"LOGS/MON.OUT", "LOGS/MON.PRN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both spellings are removed, as they are two folders on a file system that minds case. An
    // output left by an earlier case would also bring up the question about existing files, for
    // which no key is queued.
    std::filesystem::remove_all(dir.file("logs"));
    std::filesystem::remove_all(dir.file("LOGS"));
    std::filesystem::create_directories(dir.file(c.rule == suite::ValueCase::upper ? "LOGS" : "logs"));
    // The DOS rules turn the argument logs/mon.log into LOGS/MON.LOG, so the log has to lie under
    // the upper-case name to be found.
    dos_log().write(c.rule == suite::ValueCase::upper ? "LOGS/MON.LOG" : "logs/Mon.log");
    platform::sim::SimConsole keys;
    const RunResult r = run_in_process(c.args, keys, c.rule);
    EXPECT_EQ(r.status, 0) << r.out;
    // On Linux the messages go beside the report, on standard error after the banner.
    const std::string& shown = c.rule == suite::ValueCase::upper ? r.out : r.err;
    // The banner ends with a space and two line ends; the 3 steps over them to the first message.
    // The DOS run is compared from the very start of its output.
    const std::size_t from = c.rule == suite::ValueCase::upper ? 0 : shown.find(" \n\n") + 3;
    EXPECT_EQ(shown.substr(from, c.messages.size()), c.messages) << shown;
    // Nothing more is announced after the expected messages, so an output that was not asked for
    // gets no default name. For the named report, whose list is empty, this means no such message
    // at all.
    EXPECT_EQ(shown.find("defaulting", from + c.messages.size()), std::string::npos) << shown;
    EXPECT_EQ(r.out.find("defaulting", c.rule == suite::ValueCase::upper ? c.messages.size() : 0), std::string::npos);
    for (const std::string& f : c.files) EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
  }
}

// Under the DOS rule the result has at most 79 characters, the 80-byte buffer less its end mark:
// 78 letters and ".OUT" make 82 and are cut to the 78 letters and the dot. Only a dot in the last
// part of the path starts an extension, so "/var/log.d/cap" keeps its folder and gains ".OUT", and
// "x.tar.gz" loses just ".gz".
TEST(DefaultOutputName, KeepsDriveAndDirectoryAndReplacesTheExtension) {
  struct Case {
    std::string input;
    std::string name;
    suite::ValueCase rule = suite::ValueCase::upper;
  };
  const std::string long_path = "/home/u/" + std::string(200, 'd') + "/s.log";
  const std::vector<Case> cases = {
      {"C:\\LOGS\\MON.LOG", "C:\\LOGS\\MON.OUT"},
      {"C:MON.LOG", "C:MON.OUT"},
      {"MON", "MON.OUT"},
      {"/var/log.d/cap", "/var/log.d/cap.OUT"},
      {"x.tar.gz", "x.tar.OUT"},
      {std::string(78, 'a'), std::string(78, 'a') + "."},
      // A path is never cut: its first 79 characters would name a file beside the folder.
      {long_path, "/home/u/" + std::string(200, 'd') + "/s.OUT", suite::ValueCase::keep},
      {std::string(78, 'a'), std::string(78, 'a') + ".OUT", suite::ValueCase::keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(default_output_name(c.input, "OUT", c.rule), c.name);
  }
}

// Answers are taken in either case, and a key that is none of the three counts as Quit. Append
// leaves the old text in front of the new report; New drops it.
TEST_F(Driver, ExistingReportFileAnswers) {
  struct Case {
    const char* keys;
    int status;
    bool old_text_kept;
    bool new_report;
  };
  const Case cases[] = {
      {"N", 0, false, true},
      {"a", 0, true, true},
      // Quit: an output asked for and not written is a failure.
      {"Q", 1, true, false},
      {"X", 1, true, false},
      {"", 1, true, false},  // end of input is Quit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Log and old report are written again for each case, because the case before may have
    // replaced or extended the report.
    dos_log().write("mon.log");
    suite_test::write_file("mon.out", "OLD REPORT\n");
    platform::sim::SimConsole keys(c.keys);
    const RunResult r = run_in_process({"mon.log", "/OUTPUT"}, keys);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Output file \"mon.out\" already exists! (N)ew, (A)ppend, (Q)uit\n"), std::string::npos);
    const std::string report = read_file("mon.out");
    // The old text must stand at the very start, which tells an append from a report that
    // overwrote or preceded it.
    EXPECT_EQ(report.rfind("OLD REPORT\n", 0) == 0, c.old_text_kept) << report;
    EXPECT_EQ(report.find("Summary:") != std::string::npos, c.new_report) << report;
    // "Done" is said exactly when a report was written, so a script reading the messages is not
    // told of a success that did not happen.
    EXPECT_EQ(r.err.find("\nDone\n") != std::string::npos, c.new_report);
  }
}

// mon.out does not exist and is created without a question; mon.prn does, so the single "q"
// answers its prompt. The run ends before any record is replayed, which is why mon.out is there
// but empty.
TEST_F(Driver, QuitAtALaterPromptLeavesEarlierOutputsInPlace) {
  dos_log().write("mon.log");
  suite_test::write_file("mon.prn", "OLD\n");
  platform::sim::SimConsole keys("q");
  const RunResult r = run_in_process({"mon.log", "/O", "/SP"}, keys);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::exists("mon.out"));
  EXPECT_EQ(read_file("mon.out"), "");
  EXPECT_EQ(read_file("mon.prn"), "OLD\n");
}

// A file of no bytes is accepted, although it has no valid record either: a capture in which
// nothing happened is still a capture. Start and end time then stay at zero, and the sections are
// printed with nothing in them.
TEST_F(Driver, EmptyLogIsAValidCaptureLog) {
  LogBuilder().write("empty.log");
  platform::sim::SimConsole keys;
  const RunResult r = run_in_process({"empty.log", "/O"}, keys);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(" \n\nNo output file name specified, defaulting to \"empty.out\"\n\nDone\n")) << r.err;
  const std::string report = read_file("empty.out");
  EXPECT_EQ(report.rfind("\n\nSummary:\n\n   Input file: empty.log\n\n"
                         "   Start time: 00:00:00\n   End Time:   00:00:00\n\n"
                         "   Elapsed Time: 0 hour, 0 min, 0 sec   (0 sec)\n\n"
                         "List of executed files\n\n",
                         0),
            0U)
      << report;
}

// A record is a length byte and as many bytes as it says, so length 9 means 10 bytes in the file.
// A find_next record has length 5, four bytes of time and one of function code. Each case damages
// this chain at another place and checks the count, the listing and the warning together.
TEST_F(Driver, RecordLoopEndsAtLengthZeroAndSaysWhenTheLogEndsInsideARecord) {
  struct Case {
    const char* what;
    LogBuilder log;
    const char* total;
    const char* listing;  // expected in the /FULL listing, or "" for none
    const char* warning;  // on standard output, or "" for none
  };
  // In the first case the stamp fills bytes 0 to 9, the zero stands at byte 10 and two records of
  // 6 bytes follow, hence the 12 unread bytes. The record of length 4 ends before its function
  // code: it counts in the total of 3, but its huge time must not reach the elapsed time. The name
  // cut after "AB" is padded with zeros and so ends there.
  const std::vector<Case> cases = {
      {"length 0 ends the log and says what it leaves unread",
       LogBuilder().stamp(0, 1000).raw({0}).find_next(1).find_next(2), "1", "",
       "Warning: a zero length byte at byte 10 ends the log: the 12 bytes after it are not read\n"},
      {"length 0 as the last byte", LogBuilder().stamp(0, 1000).find_next(1).raw({0}), "2", "  FindNext\n", ""},
      {"a record too short for its time and function is skipped",
       LogBuilder().stamp(0, 1000).raw({4, 0xFF, 0xFF, 0xFF, 0x7F}).find_next(2), "3",
       "   Elapsed Time: 0 hour, 0 min, 0 sec",
       "Warning: record 2 is 4 bytes long, too short for its time and function code; it is not replayed\n"},
      {"a short last record has zeros for its missing bytes",
       LogBuilder().stamp(0, 1000).find_next(1).raw({12, 5, 0, 0, 0, fn::find_first, 'A', 'B'}), "3",
       "  FindFirst       AB\n",
       "Warning: the log ends inside record 3 (8 of its 13 bytes are there); its missing bytes are taken as 0\n"},
      {"cut before its function code", LogBuilder().stamp(0, 1000).raw({9, 1, 0}), "1", "",
       "Warning: the log ends inside record 2 (3 of its 10 bytes are there); it is not replayed\n"},
      {"a length byte and nothing else", LogBuilder().stamp(0, 1000).raw({9}), "1", "",
       "Warning: the log ends inside record 2 (1 of its 10 bytes are there); it is not replayed\n"},
      {"a length above 130 skips its excess",
       LogBuilder().stamp(0, 1000).raw([] {
         // Length 200 makes a record of 201 bytes. If the excess were not stepped over, its
         // letters would be taken for length bytes and the find_next behind it would be lost from
         // the total of 3.
         std::vector<std::uint8_t> r{200, 5, 0, 0, 0, fn::find_first};
         r.resize(201, 'Z');
         return r;
       }()).find_next(6),
       "3", "  FindNext\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.log.write("cut.log");
    // An old report would raise the question about existing files, and with no keys queued the
    // answer is Quit, status 1.
    std::filesystem::remove("cut.out");
    platform::sim::SimConsole keys;
    const RunResult r = run_in_process({"cut.log", "/O", "/F"}, keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Tests both directions at once: a warning where one is expected and none where the case has
    // an empty text.
    EXPECT_EQ(r.err.find("Warning") == std::string::npos, *c.warning == '\0') << r.err;
    if (*c.warning != '\0') {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
    const std::string report = read_file("cut.out");
    // Rebuilds the total line with the count right-aligned in seven columns: "3" gets six spaces
    // before it. A total of more than seven digits would make the subtraction wrap round.
    EXPECT_NE(report.find(std::string("\n\tTOTAL              ") + std::string(7 - std::strlen(c.total), ' ') +
                          c.total + "\n"),
              std::string::npos)
        << report;
    if (*c.listing != '\0') {
      EXPECT_NE(report.find(c.listing), std::string::npos) << report;
    }
    // A loop that lost its place would read data bytes as function codes and report some of them
    // as unknown.
    EXPECT_EQ(report.find("Unknown function"), std::string::npos) << report;
  }
}

// One valid record anywhere is enough for a log. The time stamp in the third case has length 10
// where a real one has 9, and so does not count as valid.
TEST_F(Driver, AFileWithoutAnyValidRecordIsNotACaptureLog) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int status;
  };
  const auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::vector<Case> cases = {
      {"a host name", text("myhost\n"), 2},
      {"a text of many lines", text("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"), 2},
      {"a time stamp with a wrong length", {10, 0, 0, 0, 0, 0xFF, 1, 2, 3, 4, 5}, 2},
      {"one valid record among junk", [] {
         // Length 3 makes a record of 4 bytes, too short for a time and a code; the loop steps
         // over it and finds the valid record right behind.
         std::vector<std::uint8_t> b{3, 'x', 'y', 'z'};
         const LogBuilder log = LogBuilder().find_next(1);
         b.insert(b.end(), log.bytes().begin(), log.bytes().end());
         return b;
       }(), 0},
      {"an empty file is an empty log", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed so that its existence after the run says something about this run alone.
    std::filesystem::remove("junk.out");
    {
      std::FILE* f = std::fopen("junk.log", "wb");
      ASSERT_NE(f, nullptr);
      // An empty vector may have no storage, so the empty file is made by opening and closing it.
      if (!c.bytes.empty()) std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
      std::fclose(f);
    }
    platform::sim::SimConsole keys;
    const RunResult r = run_in_process({"junk.log", "/O"}, keys);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string message = "Error: \"junk.log\" is not a VIGILUX capture log: none of its records is valid\n";
    // The refusal must appear exactly when the run fails; the accepted files are checked for its
    // absence.
    EXPECT_EQ(r.err.find(message) != std::string::npos, c.status != 0) << r.err;
    // Refused before any output is made.
    EXPECT_EQ(std::filesystem::exists("junk.out"), c.status == 0);
  }
}

// A FIFO cannot be rewound, so the log cannot be looked through beforehand. The records are
// checked during the replay instead, and the refusal comes after it, before the report is written.
TEST_F(Driver, ALogReadOnlyOnceIsCheckedAsItsRecordsGoBy) {
  ASSERT_EQ(::mkfifo("once.log", 0600), 0);
  // Opening a FIFO waits for the other end, so the writer needs a thread of its own: its fopen
  // returns when the run opens the log for reading.
  std::thread writer([] {
    std::FILE* f = std::fopen("once.log", "wb");
    if (f == nullptr) return;
    std::fputs("not a log at all\n", f);
    std::fclose(f);
  });
  platform::sim::SimConsole keys;
  const RunResult r = run_in_process({"once.log"}, keys);
  // Joined before the first check, so that the thread is finished whatever the checks find.
  writer.join();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is not a VIGILUX capture log"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Summary:"), std::string::npos) << "no report of a file that is not a log";
}

// The stamp and 60 calls make 61 records, so the line appears at 26 and 52 and a third would need
// record 78. Each line ends in a carriage return and is overwritten by the next.
TEST_F(Driver, ProgressLineEvery26Records) {
  LogBuilder log;
  log.stamp(0, 1000);
  for (int i = 0; i < 60; ++i) log.find_next(1);
  log.write("busy.log");
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    bool shown;
  };
  // Progress needs a terminal and a console that is not busy with the listing. With /O the listing
  // goes to the file, and the lines come back even under /F.
  const Case cases[] = {
      {{"busy.log"}, true, true},
      {{"busy.log", "/O=busy.out"}, true, true},
      {{"busy.log", "/F", "/O=busy.out"}, true, true},
      {{"busy.log", "/F"}, true, false},  // the listing itself is on the console
      // A pipe or a file would get the lines in the middle of what a script reads.
      {{"busy.log"}, false, false},
      {{"busy.log", "/O=busy.out"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.terminal ? " terminal" : " pipe"));
    // Several cases write busy.out; a leftover would bring up the question about existing files.
    std::filesystem::remove("busy.out");
    platform::sim::SimConsole keys("", c.terminal);
    keys.set_screen_rows(500);  // no [MORE] in the way
    const RunResult r = run_in_process(c.args, keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(occurrences(r.out, "Handling record Nbr"), c.shown ? 2U : 0U);
    if (c.shown) {
      // The two lines must follow each other directly, with nothing printed between them.
      EXPECT_NE(r.out.find("Handling record Nbr 26\rHandling record Nbr 52\r"), std::string::npos) << r.out;
    }
  }
}

/// A log whose report has 10 counted summary lines and nothing else counted before the tables.
LogBuilder ten_counter_log() {
  // Each call occurs once and has a summary line of its own, so the line at which a page ends can
  // be told from the order: eight FCB calls come first, then the close and the find. The close has
  // no open before it and is counted as "Dummy Close File", the ninth line.
  LogBuilder log;
  log.stamp(0, 1000)
      .fcb(1, fn::fcb_open, 'A', "A       ", "   ")
      .fcb(1, fn::fcb_close, 'A', "A       ", "   ")
      .fcb(1, fn::fcb_search_first, 'A', "A       ", "   ")
      .fcb(1, fn::fcb_search_next, 'A', "A       ", "   ")
      .fcb(1, fn::fcb_delete, 'A', "A       ", "   ")
      .fcb(1, fn::fcb_read, 'A', "A       ", "   ")
      .fcb(1, fn::fcb_write, 'A', "A       ", "   ")
      .fcb(1, fn::fcb_create, 'A', "A       ", "   ")
      .handle(1, fn::close, 5, 7)
      .find_next(1);
  return log;
}

// The screen is left at its usual height, where the prompt comes once the count exceeds 23.
// Starting from 16, the eighth counted line brings it to 24.
TEST_F(Driver, ConsolePagingOfTheReport) {
  ten_counter_log().write("page.log");
  struct Case {
    const char* what;
    const char* keys;
    bool terminal;
    int status;
    std::size_t prompts;
  };
  // C and the end of input both switch the prompts off for the rest of the summary, hence one
  // prompt each. Enter only starts the next page. Without a terminal nobody could answer, so
  // nothing is asked.
  const Case cases[] = {
      {"enter at every prompt", "\n\n\n\n\n\n", true, 0, 4},
      {"C stops the prompts", "C", true, 0, 1},
      {"end of input goes on without stopping", "", true, 0, 1},
      {"Q ends with 3", "q", true, 3, 1},
      {"no screen, no prompt", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim::SimConsole keys(c.keys, c.terminal);
    const RunResult r = run_in_process({"page.log"}, keys);
    // After Q the output must end right behind the prompt's line, with no further report text and
    // no "Done".
    if (c.status == 3) {
      const std::string end = "non-stop display\n";
      EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << "the shell's prompt on a new line";
    }
    EXPECT_EQ(r.status, c.status);
    const std::string prompt = "[MORE]  Press <enter> to continue, <Q> to quit or <C> for non-stop display";
    EXPECT_EQ(occurrences(r.out, prompt), c.prompts) << r.out;
    // One key is read for each prompt. The attempt that meets the end of input counts as well, so
    // that case also expects 1.
    EXPECT_EQ(keys.keys_read(), static_cast<int>(c.prompts));
    if (c.prompts > 0) {
      // 5 + 11 lines are preset: the first prompt follows the 8th counted line.
      const std::string before = r.out.substr(0, r.out.find(prompt));
      const std::string eighth = "\tFCB Create              1\n";
      // Sizes are unsigned: without this check a short text would make the subtraction below wrap
      // and substr throw.
      ASSERT_GE(before.size(), eighth.size());
      EXPECT_EQ(before.substr(before.size() - eighth.size()), eighth) << before;
      // Holds also after Q, when the text is absent: find then returns npos, the largest value
      // there is. The check below tells the two apart.
      EXPECT_EQ(r.out.find("Dummy Close File") > r.out.find(prompt), true);
    }
    if (c.status == 3) {
      EXPECT_EQ(r.out.find("Dummy Close File"), std::string::npos);
    }
  }
}

// Tries a usual, a tall and a very low screen with the same listing of 200 calls, long enough to
// fill two pages on each.
TEST_F(Driver, APageIsTheScreensHeight) {
  LogBuilder log;
  log.stamp(0, 1000);
  for (int i = 0; i < 200; ++i) log.find_next(1);
  log.write("tall.log");
  for (int rows : {25, 60, 10}) {
    SCOPED_TRACE(rows);
    // Enter for prompt after prompt. Should the keys run out, the display goes on without
    // stopping, so the status stays 0.
    platform::sim::SimConsole keys("\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n", true);
    keys.set_screen_rows(rows);
    const RunResult r = run_in_process({"tall.log", "/F"}, keys);
    EXPECT_EQ(r.status, 0);
    const std::string prompt = "[MORE]  Press <enter>";
    // The listing counts from 5; then every page shows rows - 1 lines and the prompt.
    const std::size_t first = r.out.find(prompt);
    const std::size_t second = r.out.find(prompt, first + 1);
    // Both cuts below need two real positions.
    ASSERT_NE(second, std::string::npos);
    // With 25 rows the limit is 23. The count starts at 5, and the 19th line makes it 24, one
    // over: 25 - 1 - 5 = 19. From the second page on the count starts at 0, so 24 lines fit; with
    // 10 rows it is 4 lines and then 9.
    EXPECT_EQ(occurrences(r.out.substr(0, first), "FindNext\n"), static_cast<std::size_t>(rows - 1 - 5));
    EXPECT_EQ(occurrences(r.out.substr(first, second - first), "FindNext\n"), static_cast<std::size_t>(rows - 1));
  }
}

TEST_F(Driver, NonStopChosenDuringTheListingDoesNotCarryOver) {
  LogBuilder log;
  log.stamp(0, 1000);
  for (int i = 0; i < 30; ++i) log.find_next(1);
  log.write("list.log");
  // C at the first prompt of the listing; then one more key for the summary's prompts.
  platform::sim::SimConsole keys("CC", true);
  const RunResult r = run_in_process({"list.log", "/F"}, keys);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(keys.keys_read(), 2);
  const std::string prompt = "[MORE]  Press <enter>";
  // The listing counts from 5: its prompt follows the 19th record line.
  const std::string before = r.out.substr(0, r.out.find(prompt));
  EXPECT_EQ(occurrences(before, "FindNext\n"), 19U);
  EXPECT_EQ(occurrences(r.out, prompt), 2U);
}

// Eight records give five rows: the stamp, the FCB call and the read with handle 255 leave none.
// The lock comes after the close, so its handle is known but its entry has no name any more.
TEST_F(Driver, DetailTableHasOneRowPerReplayedRecord) {
  LogBuilder log = dos_log();
  log.fcb(1050, fn::fcb_open, 'A', "X       ", "   ")  // FCB calls have no row
      .transfer(1060, fn::read, 255, 7, 10)              // nor have skipped records
      .lock(1070, 5, 7, 0);
  log.write("mon.log");
  platform::sim::SimConsole keys;
  const RunResult r = run_in_process({"mon.log", "/DBASE_OUTPUT"}, keys);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("No DBASE output file name specified, defaulting to \"mon.dbf\"\n"), std::string::npos);
  const std::string table = read_file("mon.dbf");
  // 193 bytes of header are 32, five field descriptions of 32 and an end byte. A row has 107: the
  // deletion mark, 12 for the time, 2 for the function, 2 for the handle, 80 for the name and 10
  // for the size. One more byte ends the file, so a table with five rows is longer than this sum.
  ASSERT_GT(table.size(), 193U + 5 * 107U);
  // A dBASE header keeps its row count in four bytes from offset 4, lowest first.
  EXPECT_EQ(capture_log::decode_fixed32(reinterpret_cast<const std::uint8_t*>(table.data()) + 4), 5U);
  struct Row {
    std::size_t index;
    const char* function;
    const char* handle;
    const char* name;
    const char* size;
  };
  const Row rows[] = {
      {0, "4B", " 0", "C:\\APP\\APP.EXE", "         0"},
      {1, "3D", " 5", "C:\\DATA\\A.DBF", "         0"},
      {2, "3F", " 5", "C:\\DATA\\A.DBF", "       512"},
      {3, "3E", " 5", "C:\\DATA\\A.DBF", "         0"},
      {4, "5C", " 5", "", "         0"},  // a lock shows its handle; its entry was closed
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    // The offsets follow from the field widths: 1 + 12 = 13 for the function, then 15, 17 and 97.
    const std::string record = table.substr(193 + row.index * 107, 107);
    EXPECT_EQ(record.substr(13, 2), row.function);
    EXPECT_EQ(record.substr(15, 2), row.handle);
    EXPECT_EQ(record.substr(17, 80), std::string(row.name) + std::string(80 - std::strlen(row.name), ' '));
    EXPECT_EQ(record.substr(97, 10), row.size);
  }
  // The first blank is the deletion mark, the second belongs to the time field, which is padded to
  // 12 characters.
  EXPECT_EQ(table.substr(193 + 2 * 107, 13), " 09:15:01.6  ");
}

// Unlike the detail table, the CSV keeps a row for every record, so its first column is the
// record's place in the log. A record too short to hold a time and a code gets only its number and
// the reason.
TEST_F(Driver, CsvHasARowForEveryRecordTheSkippedOnesWithTheirReason) {
  LogBuilder log = dos_log();
  log.fcb(1050, fn::fcb_read, 'A', "X,Y     ", "TXT")
      .transfer(1060, fn::read, 255, 7, 10)  // no such handle
      .transfer(1060, fn::read, 5, 255, 10)  // no such entry
      .raw({3, 1, 2, 3})                     // too short for a time and a code
      .lock(1070, 5, 7, 9)
      .body(1070, capture_log::records_lost_body(12))
      .stamp(2000, nine_fifteen() + 3600);
  log.write("mon.log");
  platform::sim::SimConsole keys;
  const RunResult r = run_in_process({"mon.log", "/CSV=mon.csv"}, keys);
  EXPECT_EQ(r.status, 0);
  // The last stamp shows that times count from the latest stamp: tick 2000 is 1000 ticks, some 55
  // seconds, after the first one, yet the row says 10:15:00.0, the hour later that the stamp
  // itself carries. The name holding a comma is the one field in quotes.
  EXPECT_EQ(read_file("mon.csv"),
            "record,time,code,call,handle,entry,name,size,note\n"
            "1,09:15:00.0,FF,TimeStamp,,,,,capture start\n"
            "2,09:15:00.5,4B,ExecuteFile,,,C:\\APP\\APP.EXE,,\n"
            "3,09:15:01.0,3D,OpenFile,5,7,C:\\DATA\\A.DBF,,\n"
            "4,09:15:01.6,3F,ReadFile,5,7,C:\\DATA\\A.DBF,512,\n"
            "5,09:15:02.1,3E,CloseFile,5,7,C:\\DATA\\A.DBF,,\n"
            "6,09:15:02.7,14,FCB Read,,,\"A:X,Y     .TXT\",0,\n"  // the name as its fields hold it
            "7,09:15:03.2,3F,ReadFile,255,7,,,skipped: invalid handle\n"
            "8,09:15:03.2,3F,ReadFile,5,255,,,skipped: invalid entry\n"
            "9,,,,,,,,skipped: too short\n"
            "10,09:15:03.8,5C,LockFile,5,7,,,lock mode 9\n"
            "11,09:15:03.8,FE,RecordsLost,,,,12,records lost\n"
            "12,10:15:00.0,FF,TimeStamp,,,,,capture start\n");
}

// Tries the handles on both sides of the step from two digits to three, and the highest valid one.
// A wider handle moves the fields behind it and makes each row one byte longer.
TEST_F(Driver, DetailTableWidensItsHandleFieldOnlyForHandlesOfThreeDigits) {
  struct Case {
    std::uint8_t handle;
    std::size_t row_length;
    const char* shown;
  };
  for (const Case& c : {Case{99, 107, "99"}, Case{100, 108, "100"}, Case{254, 108, "254"}}) {
    SCOPED_TRACE(c.handle);
    LogBuilder log;
    // Two rows result, the open and the read; the second one is examined below because it has a
    // size.
    log.stamp(0, nine_fifteen()).open(1, fn::open, c.handle, 200, "/w/a.txt").transfer(2, fn::read, c.handle, 200, 7);
    log.write("wide.log");
    platform::sim::SimConsole keys;
    const RunResult r = run_in_process({"wide.log", "/DBASE_OUTPUT=wide"}, keys);
    ASSERT_EQ(r.status, 0) << r.out;
    // The name was given without an extension and gets ".DBF". The table of the case before is
    // still there and is replaced without a question.
    const std::string table = read_file("wide.DBF");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(table.data());
    EXPECT_EQ(capture_log::decode_fixed32(bytes + 4), 2U);
    EXPECT_EQ(capture_log::decode_fixed16(bytes + 10), c.row_length);
    // Byte 16 of a dBASE field description is the field's width, and the third description starts
    // at 32 + 2 * 32. The other parts of a row make up 105 bytes, so 107 leaves 2 for the handle
    // and 108 leaves 3.
    EXPECT_EQ(static_cast<std::size_t>(bytes[32 + 2 * 32 + 16]), c.row_length - 105);  // HANDLE's width
    const std::size_t width = c.row_length - 105;
    // Skips the header and the first row.
    const std::string row = table.substr(193 + c.row_length, c.row_length);
    EXPECT_EQ(row.substr(15, width), std::string(width - std::strlen(c.shown), ' ') + c.shown);
    EXPECT_EQ(row.substr(15 + width, 8), "/w/a.txt");
    EXPECT_EQ(row.substr(c.row_length - 10), "         7");
  }
}

// A refused or stopped run must leave the older document as it was, so the cases share one
// mon.json and the only one that replaces it comes last.
TEST_F(Driver, DocumentsAreWholeOrAbsentAndNeverTheLog) {
  LogBuilder log = dos_log();
  log.write("mon.log");
  suite_test::write_file("mon.json", "an older document\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* keys;
    int status;
    bool replaced;
  };
  // Names are compared by the file they lead to, not by spelling: "x" and "./x" clash, and so does
  // "same.DBF" with the table "same", which gets that extension. /HOTFILES claims its index name
  // although no argument mentions it.
  const std::vector<Case> cases = {
      {"the input named as the document", {"mon.log", "/JSON=mon.log"}, "", 1, false},
      {"two documents of one name", {"mon.log", "/JSON=x", "/CSV=./x"}, "", 1, false},
      {"a document named like the detail table", {"mon.log", "/DBASE_OUTPUT=same", "/PICTURE=same.DBF"}, "", 1, false},
      {"a document named like the hot-file index", {"mon.log", "/HOTFILES", "/CSV=./HOTFILES.CDX"}, "", 1, false},
      {"a run stopped at [MORE] leaves the old document", {"mon.log", "/JSON"}, "q", 3, false},
      {"a finished run replaces it without asking", {"mon.log", "/JSON", "/CSV"}, "C", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim::SimConsole keys(c.keys, true);
    // A low screen makes sure that [MORE] comes up, where "q" stops the run and "C" lets it
    // finish.
    keys.set_screen_rows(10);
    const RunResult r = run_in_process(c.args, keys);
    EXPECT_EQ(r.status, c.status) << r.out;
    // The log is compared byte for byte after every case, above all after the one that names it as
    // an output.
    EXPECT_EQ(read_file("mon.log"), std::string(log.bytes().begin(), log.bytes().end()));
    const std::string json = read_file("mon.json");
    EXPECT_EQ(json.rfind("{\n  \"schema_version\": 2,", 0) == 0, c.replaced) << json;
    // Either the old text whole or the new document: a file that is empty or half written fails
    // one of the two checks.
    EXPECT_EQ(json == "an older document\n", !c.replaced);
    // Nothing is left of the documents' temporary files.
    for (const auto& e : std::filesystem::directory_iterator("."))
      EXPECT_EQ(e.path().filename().string().rfind(".tallyro-", 0), std::string::npos) << e.path();
  }
  EXPECT_NE(read_file("mon.csv").find("\n4,09:15:01.6,3F,ReadFile,5,7,C:\\DATA\\A.DBF,512,\n"), std::string::npos)
      << read_file("mon.csv");
}

// A plain file can be replaced by a finished new one, but doing so to a device, a FIFO or a link
// would remove the node itself. Each case therefore checks the message, the kind of the node
// afterwards and, where there is one, the file that received the document.
TEST_F(Driver, ADocumentReplacesOnlyAPlainFileAndWritesIntoAnythingElse) {
  dos_log().write("mon.log");
  // Nodes of every kind in the scratch folder (the tests run as root): never the system's own.
  ASSERT_EQ(::mknod("null.dev", S_IFCHR | 0600, makedev(1, 3)), 0);
  // A full device accepts the open and fails the write with "No space left on device", so the
  // error arises only when the data is written out.
  ASSERT_EQ(::mknod("full.dev", S_IFCHR | 0600, makedev(1, 7)), 0);
  ASSERT_EQ(::mknod("disk.dev", S_IFBLK | 0600, makedev(7, 200)), 0);
  ASSERT_EQ(::mkfifo("read.fifo", 0600), 0);
  ASSERT_EQ(::mkfifo("lonely.fifo", 0600), 0);
  // The reader is there before the run, and the pipe holds the whole document.
  const int reader = ::open("read.fifo", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Opening for reading and writing does not wait for a partner on Linux and makes this descriptor
  // the reader the run looks for. O_NONBLOCK keeps the read at the end from waiting should the
  // pipe be empty.
  ASSERT_GE(reader, 0);
  // Nobody reads while the run writes, so a document larger than the pipe would block the run for
  // good. The call returns the size really set, which may be more than asked.
  ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 1 << 20), 1 << 20);
  suite_test::write_file("target.json", "old\n");
  ASSERT_EQ(::symlink("target.json", "link.json"), 0);
  // Kept open during the run, which shares this process and can therefore reach the file through
  // /proc/self/fd.
  const int held = ::open("held.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // A shared folder where "another user" (nobody) planted a link to a file, one to a
  // folder and a file of their own.
  ASSERT_EQ(::mkdir("shared", 0700), 0);
  // mkdir drops the permission bits of the umask, so the mode is set afterwards. Writable for
  // everybody and sticky is what makes the folder count as shared.
  ASSERT_EQ(::chmod("shared", 01777), 0);
  ASSERT_EQ(::mkdir("elsewhere", 0700), 0);
  suite_test::write_file("victim", "keep me\n");
  suite_test::write_file("shared/theirs.json", "theirs\n");
  // A relative link is resolved from the folder it lies in, hence the "../" to reach victim.
  ASSERT_EQ(::symlink("../victim", "shared/planted.json"), 0);
  ASSERT_EQ(::symlink("../elsewhere", "shared/way"), 0);
  // lchown changes the link itself; chown would follow it and hand over victim and elsewhere
  // instead.
  for (const char* planted : {"shared/theirs.json", "shared/planted.json", "shared/way"})
    ASSERT_EQ(::lchown(planted, 65534, 65534), 0) << planted;

  struct Case {
    const char* what;
    std::string arg;
    int status;
    const char* said;          // in the messages, "" for none
    const char* node;          // keeps its kind
    mode_t kind;
    const char* document_in;   // the file that holds the document afterwards, "" for none
  };
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(held);
  const std::vector<Case> cases = {
      {"a character device is written into", "/JSON=null.dev", 0, "", "null.dev", S_IFCHR, ""},
      {"a device that takes nothing fails the run", "/CSV=full.dev", 1,
       "Error: could not write output file \"full.dev\": No space left on device", "full.dev", S_IFCHR, ""},
      {"a FIFO is written into for its reader", "/JSON=read.fifo", 0, "", "read.fifo", S_IFIFO, ""},
      {"a FIFO nobody reads is refused", "/PICTURE=lonely.fifo", 1,
       "Cannot open output file \"lonely.fifo\": a FIFO with no reader", "lonely.fifo", S_IFIFO, ""},
      {"a disk is refused", "/JSON=disk.dev", 1, "Cannot open output file \"disk.dev\": it is a disk", "disk.dev",
       S_IFBLK, ""},
      {"a link leads to its file", "/JSON=link.json", 0, "", "link.json", S_IFLNK, "target.json"},
      {"a descriptor's name leads to its file", "/JSON=" + by_descriptor, 0, "", "held.json", S_IFREG, "held.json"},
      {"a link planted in a shared folder is not followed", "/JSON=shared/planted.json", 1,
       "a link in a shared folder made by another user is not followed", "shared/planted.json", S_IFLNK, ""},
      {"nor one to a folder on the way to a new name", "/JSON=shared/way/new.json", 1,
       "a link in a shared folder made by another user is not followed", "shared/way", S_IFLNK, ""},
      {"another user's file in a shared folder is not replaced", "/CSV=shared/theirs.json", 1,
       "a file in a shared folder that belongs to another user is not written", "shared/theirs.json", S_IFREG, ""},
  };
  // The nodes are made once for all cases, and each case uses nodes that no other case writes to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim::SimConsole keys;
    const RunResult r = run_in_process({"mon.log", c.arg}, keys);
    // Takes both streams, so that a message is found on whichever it went to, and leaves out what
    // follows "Done" on standard output.
    const std::string said = r.out.substr(0, r.out.find("\nDone\n")) + r.err;
    EXPECT_EQ(r.status, c.status) << said;
    if (*c.said != '\0') {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    struct stat node {};
    // lstat looks at a link itself, where stat would report the file behind it and miss a link
    // that was replaced by a plain file.
    ASSERT_EQ(::lstat(c.node, &node), 0) << c.node;
    EXPECT_EQ(node.st_mode & S_IFMT, c.kind) << c.node;
    if (*c.document_in != '\0') {
      EXPECT_EQ(read_file(c.document_in).rfind("{\n  \"schema_version\": 2,", 0), 0U) << read_file(c.document_in);
    }
  }
  std::string piped(1 << 20, '\0');
  // The run has ended, so one read can take all that is waiting in the pipe. A failed read returns
  // -1 and is turned into an empty text below.
  const ssize_t got = ::read(reader, piped.data(), piped.size());
  piped.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(piped.rfind("{\n  \"schema_version\": 2,", 0), 0U) << piped;
  EXPECT_EQ(piped.back(), '\n');
  ::close(reader);
  ::close(held);
  // The targets behind the planted links are checked too: a refusal in the messages would be worth
  // little if the write had gone through.
  EXPECT_EQ(read_file("victim"), "keep me\n");
  EXPECT_EQ(read_file("shared/theirs.json"), "theirs\n");
  EXPECT_FALSE(std::filesystem::exists("elsewhere/new.json"));
  for (const char* folder : {".", "shared", "elsewhere"})
    for (const auto& e : std::filesystem::directory_iterator(folder))
      EXPECT_EQ(e.path().filename().string().rfind(".tallyro-", 0), std::string::npos) << e.path();
}

// The open is listed with the name as logged. Counting the file then stores the name in upper
// case, and the read after it shows that form. A Linux path keeps its spelling, since case tells
// its files apart.
TEST_F(Driver, HotFileCountingUpperCasesDosNamesForTheRestOfTheListing) {
  LogBuilder log;
  log.stamp(0, nine_fifteen())
      .open(1, fn::open, 5, 7, "c:\\data\\a.dbf")
      .transfer(2, fn::read, 5, 7, 100)
      .open(3, fn::open, 6, 8, "/home/Ann/Notes.txt")
      .transfer(4, fn::read, 6, 8, 100);
  log.write("hot.log");
  platform::sim::SimConsole keys;
  const RunResult r = run_in_process({"hot.log", "/F", "/H", "/O=hot.out"}, keys);
  EXPECT_EQ(r.status, 0);
  const std::string report = read_file("hot.out");
  EXPECT_NE(report.find("-> OpenFile       (#5/7) c:\\data\\a.dbf\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  ReadFile        (#5/7) C:\\DATA\\A.DBF      100 Bytes\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  ReadFile        (#6/8) /home/Ann/Notes.txt      100 Bytes\n"), std::string::npos);
  // The name column is 40 wide: 13 characters of the name and 27 spaces.
  const std::string row = std::string("C:\\DATA\\A.DBF") + std::string(27, ' ') +
                          "         1        1        0          2\n";
  EXPECT_NE(report.find(row), std::string::npos) << report;
  EXPECT_TRUE(std::filesystem::exists("HOTFILES.DBF"));
}

// The first prompt comes in the summary, after all records were replayed. Q ends the program from
// there, and the tables must still get their final row count and end mark on the way out.
TEST_F(Driver, QuitAtMoreLeavesTheTablesComplete) {
  // The long log's detail table (over 2 MiB) is still being written by its own thread
  // when the run stops.
  LogBuilder long_log = ten_counter_log().raw(dos_log().bytes());
  // Entry 8 is opened first so that the reads have a name. At 107 bytes a row, 20000 reads make
  // 2,140,000 bytes.
  long_log.open(1100, fn::open, 6, 8, "C:\\DATA\\B.DBF");
  for (int i = 0; i < 20000; ++i) long_log.transfer(1100, fn::read, 6, 8, 512);
  struct Case {
    const char* what;
    LogBuilder log;
    std::uint32_t detail_rows;  // at least
  } cases[] = {
      {"short tables", ten_counter_log().raw(dos_log().bytes()), 1},
      {"a long detail table", long_log, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.log.write("page.log");
    platform::sim::SimConsole keys("q", true);
    const RunResult r = run_in_process({"page.log", "/H", "/D=detail"}, keys);
    EXPECT_EQ(r.status, 3);
    for (const char* name : {"HOTFILES.DBF", "detail.DBF"}) {
      SCOPED_TRACE(name);
      const std::string table = read_file(name);
      ASSERT_GT(table.size(), 193U);
      const std::uint32_t rows = capture_log::decode_fixed32(reinterpret_cast<const std::uint8_t*>(table.data()) + 4);
      const std::size_t row_size = table[10] | (table[11] << 8);
      // Plain char may be signed, and a header size of 193 would then come out as -63; the cast
      // keeps it positive.
      const std::size_t header = static_cast<unsigned char>(table[8]) | (table[9] << 8);
      EXPECT_GE(rows, name == std::string("detail.DBF") ? c.detail_rows : 1U);
      // The row count in the header must agree with the real length: header, rows and one end
      // byte. A table closed too early would have a count that does not match its rows.
      EXPECT_EQ(table.size(), header + rows * row_size + 1);
      EXPECT_EQ(table.back(), '\x1a');
    }
  }
}

// The first name that tells decides. Relative names such as "*.*" are passed over, while a drive
// letter or any FCB call means DOS and a leading slash means Linux.
TEST(ClassifyLog, FirstNamesTellWhoseLogItIs) {
  struct Case {
    const char* what;
    LogBuilder log;
    LogKind kind;
  };
  const std::vector<Case> cases = {
      {"drive path", LogBuilder().stamp(0, 1).find_next(1).open(2, fn::open, 5, 5, "C:\\A"), LogKind::dos},
      {"FCB call", LogBuilder().stamp(0, 1).fcb(1, fn::fcb_open, 'A', "A       ", "   "), LogKind::dos},
      {"Linux path", LogBuilder().stamp(0, 1).name(1, fn::exec, "/bin/ls"), LogKind::linux_log},
      {"relative names decide nothing", LogBuilder().name(1, fn::find_first, "*.*").name(1, fn::remove, "a:x"),
       LogKind::dos},
      {"no name at all", LogBuilder().stamp(0, 1).find_next(1), LogKind::unknown},
      {"empty log", LogBuilder(), LogKind::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = c.log.bytes();
    // It also gives the empty log a first byte to read back. Taken as a length it announces 90
    // bytes that are not there, so it adds no name to the log.
    bytes.push_back(0x5A);  // a marker byte, to see the stream rewound
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    EXPECT_EQ(classify_log(f), c.kind);
    // Checks the position and then a real read, as the caller goes on to read the log from its
    // first byte.
    EXPECT_EQ(std::ftell(f), 0L);
    EXPECT_EQ(std::fgetc(f), bytes[0]);
    std::fclose(f);
  }
}

// The width follows from the handle byte of handle calls alone, read with the same rules for
// lengths, cuts and the end of the log as the replay uses. A record that is skipped for its entry
// still widens the table.
TEST_F(Driver, OnlyAHandleCallOnAHandleFrom100To254AsTheRecordLoopReadsItWidensTheTable) {
  struct Case {
    const char* what;
    LogBuilder log;
    bool wide;
  };
  // The bytes \x96 are 150, but they belong to a name. The 201 bytes of value 200 form one
  // over-long record, and only a reader that steps over all of them finds handle 120 behind. In
  // the cut record the handle 130 is its last byte present; one byte less and the handle is taken
  // as 0.
  const std::vector<Case> cases = {
      {"handles of two digits", LogBuilder().stamp(0, 1).transfer(1, fn::read, 99, 200, 7), false},
      {"handle 100", LogBuilder().stamp(0, 1).handle(1, fn::close, 100, 3), true},
      {"handle 255 is no handle", LogBuilder().stamp(0, 1).transfer(1, fn::write, 255, 3, 7), false},
      {"a byte of 150 in a call without a handle", LogBuilder().stamp(0, 1).name(1, fn::exec, "\x96\x96"), false},
      {"after a length above 130", LogBuilder().stamp(0, 1).raw(std::vector<std::uint8_t>(201, 200)).handle(1, fn::lseek, 120, 3),
       true},
      {"a record the replay skips", LogBuilder().stamp(0, 1).transfer(1, fn::read, 150, 255, 7), true},
      {"after a zero length byte nothing counts", LogBuilder().stamp(0, 1).raw({0}).handle(1, fn::close, 120, 3), false},
      {"a last record cut after its handle", LogBuilder().stamp(0, 1).raw({9, 1, 0, 0, 0, fn::read, 130}), true},
      {"a last record cut before its handle", LogBuilder().stamp(0, 1).raw({9, 1, 0, 0, 0, fn::read}), false},
  };
  for (const Case& c : cases) {
    // A log that can be read only once (a pipe) gets the table a file gets.
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fifo ? ", through a FIFO" : ""));
      // mkfifo fails on a name that exists, and a plain file written over a FIFO would wait for a
      // reader.
      std::filesystem::remove("handles.log");
      std::thread writer;
      if (fifo) {
        ASSERT_EQ(::mkfifo("handles.log", 0600), 0);
        // Writing blocks until the run opens the FIFO, so it cannot be done on this thread.
        writer = std::thread([&c] { c.log.write("handles.log"); });
      } else {
        c.log.write("handles.log");
      }
      platform::sim::SimConsole keys;
      const RunResult r = run_in_process({"handles.log", "/DBASE_OUTPUT=handles"}, keys);
      // Must come before the ASSERT below, which may leave the function: destroying a thread that
      // was not joined ends the whole test program.
      if (writer.joinable()) writer.join();
      ASSERT_EQ(r.status, 0) << r.out;
      const std::string table = read_file("handles.DBF");
      // A table without rows has 193 bytes of header and the end mark, 194 in all; the offsets
      // read below lie within that.
      ASSERT_GE(table.size(), 194U);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(table.data());
      const std::size_t width = c.wide ? 3 : 2;
      EXPECT_EQ(static_cast<std::size_t>(bytes[32 + 2 * 32 + 16]), width);
      EXPECT_EQ(capture_log::decode_fixed16(bytes + 10), 105 + width);
      // The length of the file shows that every row has the width the header claims.
      EXPECT_EQ(table.size(), 193 + capture_log::decode_fixed32(bytes + 4) * (105 + width) + 1);
    }
  }
}

// The table starts with two digits and is rewritten when the first handle above 99
// comes: here after more rows than the writes gather at once, some of them already in
// the file, some still waiting to be written.
TEST_F(Driver, RowsWrittenBeforeTheFirstHandleAbove99AreWidenedWithTheTable) {
  // 30000 rows of 107 bytes are more than 3 MB.
  constexpr std::uint32_t before = 30000;
  constexpr std::uint32_t after = 300;
  LogBuilder log;
  log.stamp(0, nine_fifteen()).open(1, fn::open, 5, 7, "/w/a.txt");
  // Each read has its own size, 1 to 30000, so a row that is lost, doubled or moved while widening
  // cannot pass for its neighbour.
  for (std::uint32_t i = 1; i <= before; ++i) log.transfer(2, fn::read, 5, 7, static_cast<std::uint16_t>(i));
  log.open(3, fn::open, 150, 8, "/w/b.txt").transfer(4, fn::write, 150, 8, 77);
  // Sizes from 60001 to 60300 still fit 16 bits and do not occur among the earlier rows.
  for (std::uint32_t i = 1; i <= after; ++i) log.transfer(5, fn::read, 5, 7, static_cast<std::uint16_t>(60000 + i));
  log.write("late.log");
  platform::sim::SimConsole keys;
  const RunResult r = run_in_process({"late.log", "/DBASE_OUTPUT=late"}, keys);
  ASSERT_EQ(r.status, 0) << r.out;

  struct Row {
    const char* handle;
    const char* name;
    std::uint32_t size;
  };
  // Built in the order of the log: 1 open, 30000 reads, 2 records for handle 150 and 300 reads,
  // 30303 rows in all. The early handles are expected as "  5", padded to three, although they
  // were first written with two characters.
  std::vector<Row> expected{{"  5", "/w/a.txt", 0}};
  for (std::uint32_t i = 1; i <= before; ++i) expected.push_back({"  5", "/w/a.txt", i});
  expected.push_back({"150", "/w/b.txt", 0});
  expected.push_back({"150", "/w/b.txt", 77});
  for (std::uint32_t i = 1; i <= after; ++i) expected.push_back({"  5", "/w/a.txt", 60000 + i});

  const std::string table = read_file("late.DBF");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(table.data());
  // 193 + 30303 * 108 + 1 = 3,272,918 bytes. It has to be an ASSERT, as the loop below cuts its
  // rows at fixed places.
  ASSERT_EQ(table.size(), 193 + expected.size() * 108 + 1);
  EXPECT_EQ(capture_log::decode_fixed32(bytes + 4), expected.size());
  EXPECT_EQ(capture_log::decode_fixed16(bytes + 10), 108U);
  EXPECT_EQ(bytes[32 + 2 * 32 + 16], 3);
  EXPECT_EQ(table.back(), '\x1A');
  // Counts the rows that differ and prints only the first three, because one shifted byte would
  // otherwise report thousands.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string row = table.substr(193 + i * 108, 108);
    // Ten digits and the end mark, the right-aligned form of the size field.
    char size[11];
    std::snprintf(size, sizeof size, "%10u", expected[i].size);
    const std::string name = std::string(expected[i].name) + std::string(80 - std::strlen(expected[i].name), ' ');
    // With a three-character handle, name and size start one byte later than in a narrow row, at
    // 18 and 98. Rows 0 and 30001 are the opens, row 30002 is the write, and the rest are reads.
    const bool right = row[0] == ' ' && row.substr(13, 2) == (i == 0 || i == before + 1 ? "3D" : i == before + 2 ? "40" : "3F") &&
                       row.substr(15, 3) == expected[i].handle && row.substr(18, 80) == name && row.substr(98) == size;
    if (!right && ++wrong <= 3) ADD_FAILURE() << "row " << i + 1 << ": \"" << row << "\"";
  }
  EXPECT_EQ(wrong, 0U);
}

}  // namespace
}  // namespace tallyro
