/*
 * Checks how an output file is opened, asked about, refused and completed, using real files in a
 * scratch directory and scripted keys in place of a keyboard. The fixture's helper runs the open
 * where an end of the program comes back as an exit status, so a refusal can be tested like a
 * return value. A test then compares that status with the file's content, the text printed and the
 * number of keys read. The fixture's message stream keeps growing within a test, so loops note its
 * length first and compare only what was added.
 */
#include "common/output_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/in_process.h"
#include "platform/sim/console_sim.h"
#include "tests/support/captured_stream.h"
#include "tests/support/files.h"

namespace suite {

namespace {

using suite_test::read_file;

/// A scratch directory, with the prompt's output captured in memory.
class OutputFile : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string printed() const { return prompt_.text(); }

  // Outcome of one open: `status` is empty when the open returned, and `file` stays null when the
  // program ended instead. The helper has already closed the stream, so `file` may be compared
  // with nullptr but no longer used.
  struct Result {
    std::FILE* file = nullptr;
    std::optional<int> status;
  };
  /// Opens `name`, writes `text` into the stream it returns, and closes it.
  Result open_and_write(std::string& name, platform::Console& console, const char* text,
                        ValueCase rule = ValueCase::keep, OutputPolicy* policy = nullptr) {
    Result r;
    // The assignment inside the lambda happens only when the open returns; an end of the program
    // skips it, and the null check below then keeps the write and the close away.
    r.status = suite_test::exit_status_of([&] { r.file = open_output_file(name, console, out_, rule, policy); });
    if (r.file != nullptr) {
      std::fputs(text, r.file);
      std::fclose(r.file);
    }
    return r;
  }

  // Members are initialised in the order declared: `dir_` reads `scratch_`, and `out_` reads
  // `prompt_`, so neither pair may be swapped.
  suite_test::TempDir scratch_{"output_file_test"};
  std::string dir_ = scratch_.path();
  suite_test::CapturedStream prompt_;
  std::FILE* out_ = prompt_.get();
};

// The waiting "n" would let a wrongly asked question pass with the same file content; the count of
// keys read and the empty output are what show that nothing was asked.
TEST_F(OutputFile, ANewFileIsCreatedWithoutAQuestion) {
  std::string name = path("New.Out");
  platform::sim::SimConsole console("n");
  const Result r = open_and_write(name, console, "report\n");
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_NE(r.file, nullptr);
  EXPECT_EQ(read_file(path("New.Out")), "report\n");
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(console.keys_read(), 0);
}

TEST_F(OutputFile, AnExistingFileIsAskedAbout) {
  struct Case {
    const char* keys;
    std::optional<int> status;
    const char* content;  ///< the file afterwards
  };
  // Both letter cases are listed because the open compares the key itself, without folding it. The
  // empty string stands for input that has ended, where read_key gives no key and the open falls
  // through to Quit.
  const Case cases[] = {
      {"N", std::nullopt, "new\n"},
      {"n", std::nullopt, "new\n"},
      {"A", std::nullopt, "old\nnew\n"},
      {"a", std::nullopt, "old\nnew\n"},
      // Quit, any other key and the end of input leave the file: an output asked for and
      // not written is a failure.
      {"Q", 1, "old\n"},
      {"x", 1, "old\n"},
      {"", 1, "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keys '") + c.keys + "'");
    const std::string file = path("Report.Out");
    // Written afresh on each turn, since an earlier turn may have replaced or extended it.
    std::ofstream(file, std::ios::binary) << "old\n";
    std::string name = file;
    platform::sim::SimConsole console(c.keys);
    const std::size_t printed_before = printed().size();
    const Result r = open_and_write(name, console, "new\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(file), c.content);
    // Holds for the empty script too: an attempt to read that finds no key is counted.
    EXPECT_EQ(console.keys_read(), 1);
    const std::string asked = "Output file \"" + file + "\" already exists! (N)ew, (A)ppend, (Q)uit\n";
    // The line break after the question is printed once the key is read, so it belongs to `asked`
    // in every case; Quit adds its own line after it.
    EXPECT_EQ(printed().substr(printed_before),
              c.status ? asked + "Output file \"" + file + "\" left as it was: nothing written.\n"
                       : asked);
  }
}

TEST_F(OutputFile, AFailedOpenNamesTheFileAndTheReason) {
  std::filesystem::create_directory(path("sub"));
  struct Case {
    const char* what;
    std::string name;
    ValueCase rule;
    const char* keys;
    std::optional<int> status;
    std::string printed;
    int keys_read;
  };
  // The folder ends with status 2, not 1, because it is turned away by kind before the prompt; its
  // "n" must stay unread. Under ValueCase::upper the whole path is upper-cased, scratch directory
  // included, so the expected text passes through normcase as well.
  const Case cases[] = {
      {"a folder that does not exist", path("no/such/dir/x.out"), ValueCase::keep, "", 1,
       "Cannot open output file \"" + path("no/such/dir/x.out") + "\": No such file or directory.\n", 0},
      // Nothing to replace or append to: refused at once, with no question.
      {"a folder", path("sub"), ValueCase::keep, "n", 2, "Cannot open output file \"" + path("sub") + "\": Is a directory.\n", 0},
      // The DOS texts give no reason: DOS had none to give.
      {"a folder that does not exist, under the DOS rule", path("no/such/dir/x.out"), ValueCase::upper, "", 1,
       "Cannot open output file \"" + normcase(path("no/such/dir/x.out"), ValueCase::upper) + "\".\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t printed_before = printed().size();
    std::string name = c.name;
    platform::sim::SimConsole console(c.keys);
    const Result r = open_and_write(name, console, "", c.rule);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(printed().substr(printed_before), c.printed);
    EXPECT_EQ(console.keys_read(), c.keys_read);
  }
}

// These targets exist, yet the open takes them as streams and goes straight to writing. Were the
// question asked, the "q" would end the run with status 1.
TEST_F(OutputFile, ADeviceOrAFifoIsWrittenIntoWithoutAQuestion) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader must be there, or the open fails at once rather than stall.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const std::string& target : {std::string("/dev/null"), fifo}) {
    SCOPED_TRACE(target);
    std::string name = target;
    platform::sim::SimConsole console("q");
    const Result r = open_and_write(name, console, "through\n");
    EXPECT_EQ(r.status, std::nullopt);
    EXPECT_EQ(console.keys_read(), 0);
  }
  char got[16] = {};
  // "through\n" is 8 bytes. They stay in the pipe after the writer has closed because `reader` is
  // still open, and the zeroed 16-byte buffer leaves a terminating zero for the string comparison.
  EXPECT_EQ(::read(reader, got, sizeof got), 8);
  EXPECT_STREQ(got, "through\n");
  ::close(reader);
  EXPECT_EQ(printed(), "");
}

TEST_F(OutputFile, AnUnreadableFileIsStillAskedAboutBeforeItIsEmptied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string file = path("locked.out");
  std::ofstream(file) << "keep\n";
  // Write permission without read: a check for existence that tried to open the file for reading
  // would fail, take the name as new and empty the file unasked.
  ASSERT_EQ(chmod(file.c_str(), 0200), 0);
  std::string name = file;
  platform::sim::SimConsole console("q");
  const Result r = open_and_write(name, console, "lost\n");
  EXPECT_EQ(r.status, 1);
  // Read permission has to come back before the content can be checked.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(read_file(file), "keep\n");
}

// The existence check looks at the link itself. One that followed it would find nothing, skip the
// question and could create the target, which the last check rules out.
TEST_F(OutputFile, ADanglingLinkIsAskedAbout) {
  const std::string link = path("link.out");
  std::filesystem::create_symlink(path("target.out"), link);
  std::string name = link;
  platform::sim::SimConsole console("q");
  const Result r = open_and_write(name, console, "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(path("target.out")));
}

TEST_F(OutputFile, TheNameRuleDecidesTheSpellingShownAndUsed) {
  const std::filesystem::path before = std::filesystem::current_path();
  // Relative names are needed here: ValueCase::upper changes the whole name, so an absolute one
  // would lead to an upper-cased directory that does not exist.
  std::filesystem::current_path(dir_);
  struct Case {
    ValueCase rule;
    const char* typed;
    const char* used;
  };
  const Case cases[] = {{ValueCase::keep, "Mixed.Out", "Mixed.Out"},
                        {ValueCase::upper, "mixed.prn", "MIXED.PRN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string name = c.typed;
    platform::sim::SimConsole console;
    const Result r = open_and_write(name, console, "x", c.rule);
    EXPECT_EQ(r.status, std::nullopt);
    // The open rewrites the caller's string, so "mixed.prn" comes back as "MIXED.PRN".
    EXPECT_EQ(name, c.used);
    EXPECT_TRUE(std::filesystem::exists(c.used));
    // Asked again, the prompt shows the name as used.
    std::string again = c.typed;
    platform::sim::SimConsole quit("q");
    const std::size_t printed_before = printed().size();
    EXPECT_EQ(open_and_write(again, quit, "", c.rule).status, 1);
    EXPECT_EQ(printed().substr(printed_before),
              std::string("Output file \"") + c.used + "\" already exists! (N)ew, (A)ppend, (Q)uit\n" +
                  "Output file \"" + c.used + "\" left as it was: nothing written.\n");
  }
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // checks above are all EXPECT, which do not leave the test when they fail, so this line is still
  // reached.
  std::filesystem::current_path(before);
}

// The optional overload returns nullptr before it touches the console or the stream; with a name
// it hands over to the plain overload, and the caller closes what it gets.
TEST_F(OutputFile, NoNameMeansNoStream) {
  std::optional<std::string> none;
  platform::sim::SimConsole console("n");
  EXPECT_EQ(open_output_file(none, console, out_), nullptr);
  EXPECT_EQ(console.keys_read(), 0);
  EXPECT_EQ(printed(), "");

  std::optional<std::string> some = path("given.log");
  std::FILE* file = open_output_file(some, console, out_);
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRUE(std::filesystem::exists(path("given.log")));
}

TEST_F(OutputFile, AnAnswerGivenInAdvanceIsTakenWithoutAQuestion) {
  struct Case {
    char answer;
    std::optional<int> status;
    const char* content;
  };
  const Case cases[] = {{'N', std::nullopt, "new\n"}, {'A', std::nullopt, "old\nnew\n"}, {'Q', 1, "old\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string file = path("Answered.Out");
    std::ofstream(file, std::ios::binary) << "old\n";
    std::string name = file;
    platform::sim::SimConsole console;  // no keys: nothing may be asked
    OutputPolicy policy{.answer = c.answer, .taken = {}};
    const std::size_t printed_before = printed().size();
    const Result r = open_and_write(name, console, "new\n", ValueCase::keep, &policy);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(file), c.content);
    EXPECT_EQ(console.keys_read(), 0);
    // Looks for the question's wording rather than for no output at all, because Quit given in
    // advance still prints that the file was left as it was.
    EXPECT_EQ(printed().substr(printed_before).find("already exists"), std::string::npos);
  }
  // A new file needs no answer, Quit included.
  std::string fresh = path("fresh.out");
  platform::sim::SimConsole console;
  // The answer is consulted only once the name is known to exist, so Quit does not stop a new file
  // from being made.
  OutputPolicy quit{.answer = 'Q', .taken = {}};
  EXPECT_EQ(open_and_write(fresh, console, "x", ValueCase::keep, &quit).status, std::nullopt);
  EXPECT_EQ(read_file(fresh), "x");
}

TEST(ExistingAnswer, TakesNewAppendOrQuitAndNothingElse) {
  struct Case {
    const char* value;
    std::optional<char> answer;  ///< none: refused with status 2
  };
  // A value must be a non-empty start of one of the words. "NEWS" runs past "NEW", "Ask" shares
  // only its first letter with "APPEND", and "" would start every word if it were not excluded.
  const Case cases[] = {{"n", 'N'}, {"New", 'N'}, {"APP", 'A'}, {"append", 'A'}, {"q", 'Q'},
                        {"QUIT", 'Q'}, {"X", std::nullopt}, {"", std::nullopt},
                        {"NEWS", std::nullopt}, {"Ask", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    suite_test::CapturedStream out;
    std::optional<char> answer;
    const std::optional<int> status =
        suite_test::exit_status_of([&] { answer = existing_answer(std::string(c.value), out.get()); });
    const std::string printed = out.text();
    if (c.answer) {
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(printed, std::string("Error: /EXISTING takes New, Append or Quit, not \"") + c.value + "\"\n");
    }
  }
  // No value at all is not an error: it returns no answer, which leaves the question to be asked
  // later.
  EXPECT_EQ(existing_answer(std::nullopt, stdout), std::nullopt);
}

// Files are compared by identity, not by spelling, so a path through "/./" and a symbolic link are
// both recognised as the input. The check comes before the prompt and before an advance answer is
// used, so neither "N" nor "A" gets round it.
TEST_F(OutputFile, TheRunsOwnFilesAreNeverItsOutputs) {
  const std::string input = path("mon.log");
  std::ofstream(input, std::ios::binary) << "binary log";
  std::filesystem::create_symlink(input, path("alias.log"));
  OutputPolicy base{.answer = std::nullopt, .taken = {*platform::file_id(input)}};
  struct Case {
    std::string name;
    const char* keys;
    std::optional<char> answer;
  };
  const Case cases[] = {{input, "N", std::nullopt},
                        {dir_ + "/./mon.log", "A", std::nullopt},
                        {path("alias.log"), "N", std::nullopt},
                        {input, "", 'N'},
                        {input, "", 'A'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    platform::sim::SimConsole console(c.keys);
    // A copy for each case, since an open that succeeds adds to `taken`.
    OutputPolicy policy = base;
    policy.answer = c.answer;
    const std::size_t printed_before = printed().size();
    const Result r = open_and_write(name, console, "report", ValueCase::keep, &policy);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(console.keys_read(), 0);  // refused before anything is asked
    EXPECT_EQ(printed().substr(printed_before),
              "Cannot open output file \"" + c.name +
                  "\": it is a file this run reads or writes already.\n");
  }
  EXPECT_EQ(read_file(input), "binary log");

  // Each output opened is taken too: a second output on the same file is refused.
  OutputPolicy policy = base;
  std::string report = path("mon.out");
  platform::sim::SimConsole console;
  // A successful open records the new file's identity in `policy`; the second open below relies on
  // that and is refused although its key would have chosen Append.
  ASSERT_EQ(open_and_write(report, console, "report", ValueCase::keep, &policy).status, std::nullopt);
  std::string again = path("mon.out");
  platform::sim::SimConsole yes("a");
  EXPECT_EQ(open_and_write(again, yes, "more", ValueCase::keep, &policy).status, 1);
  EXPECT_EQ(read_file(report), "report");
}

TEST_F(OutputFile, NewOutputsAreTheOwnersAloneAndPlantedLinksAreRefused) {
  std::string name = path("private.out");
  platform::sim::SimConsole console;
  ASSERT_EQ(open_and_write(name, console, "x").status, std::nullopt);
  // Compares the full permission set, so access for the group or for others fails the test as
  // surely as a missing owner bit.
  EXPECT_EQ(std::filesystem::status(name).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The permission check above runs for every user; only the part that needs a link with another
  // owner is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root (lchown)";
  const std::string shared = path("shared");
  std::filesystem::create_directory(shared);
  // World-writable with the sticky bit, as a shared temporary directory is set up.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string victim = path("precious");
  std::ofstream(victim) << "precious";
  std::string link = shared + "/HOTFILES.OUT";
  std::filesystem::create_symlink(victim, link);
  // lchown changes the owner of the link itself; chown would follow it and change `victim`
  // instead.
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  // "n" agrees to replace the file, so status 1 here cannot come from Quit: the open itself has to
  // refuse.
  platform::sim::SimConsole answer("n");
  EXPECT_EQ(open_and_write(link, answer, "overwritten", ValueCase::keep).status, 1);
  EXPECT_EQ(read_file(victim), "precious");
}

TEST(FinishOutput, AFailedWriteOrCloseIsReportedWithTheName) {
  suite_test::CapturedStream captured;
  std::FILE* messages = captured.get();

  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // The text only reaches the stream's buffer here; the device reports its lack of space when
  // finish_output flushes.
  std::fputs("report\n", full);
  EXPECT_FALSE(finish_output(full, "/dev/full", messages));

  // The error mark of an earlier write is seen even when nothing is left to flush.
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  // Writing to a stream opened for reading sets its error mark. No flush or close fails
  // afterwards, so there is no system reason to give and the message falls back to "a write
  // failed".
  std::fputs("x", read_only);
  EXPECT_FALSE(finish_output(read_only, "ro.out", messages));

  std::FILE* fine = std::fopen("/dev/null", "w");
  std::fputs("report\n", fine);
  EXPECT_TRUE(finish_output(fine, "/dev/null", messages));
  // Two messages for three streams: the one that succeeded printed nothing. finish_output closes
  // each of them, so the test does not.
  EXPECT_EQ(captured.text(),
            "Error: could not write output file \"/dev/full\": No space left on device\n"
            "Error: could not write output file \"ro.out\": a write failed\n");
}

TEST(Normcase, KeepsOrUpperCasesAsciiLettersOnly) {
  EXPECT_EQ(normcase("Dir/Mon.log", ValueCase::keep), "Dir/Mon.log");
  EXPECT_EQ(normcase("c:\\logs\\mon.log", ValueCase::upper), "C:\\LOGS\\MON.LOG");
  // The byte 0xE9 lies outside ASCII and must pass unchanged, while the "t" between the two such
  // bytes and the extension are upper-cased.
  EXPECT_EQ(normcase("\xe9t\xe9.out", ValueCase::upper), "\xe9T\xe9.OUT");
}

}  // namespace

}  // namespace suite
