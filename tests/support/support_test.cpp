// The test kit's own faults would hide others': the runner's streams, status, input,
// environment and time limit, and the scratch folder's removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/captured_stream.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace suite_test {
namespace {

TEST(RunProcess, KeepsTheStreamsApartAndTheStatus) {
  struct Case {
    std::string command;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"printf 'a\\0b'", 0, std::string("a\0b", 3), ""},
      {"kill -9 $$", -1, "", ""},
      {"exec 3>&-; ls /proc/self/fd | wc -l", 0, "4\n", ""},  // 0, 1, 2 and ls's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ProcessResult r = run_shell(c.command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunProcess, FeedsLargeInputWhileReadingLargeOutput) {
  // Larger than any pipe buffer both ways: a runner that writes all input first stalls.
  const std::string input(4 << 20, 'x');
  const ProcessResult r = run_process({"/bin/cat"}, {.input = input});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), input.size());
  // A program that reads none of it still ends normally.
  EXPECT_EQ(run_shell("exit 0", {.input = input}).status, 0);
}

TEST(RunProcess, SetsTheFolderAndTheEnvironment) {
  const TempDir dir("kit");
  setenv("SUITE_KIT_GONE", "here", 1);
  const RunOptions options{.cwd = dir.path(),
                           .env = {{"SUITE_KIT_SET", "1"}, {"SUITE_KIT_GONE", std::nullopt}}};
  const ProcessResult r = run_shell("pwd; echo \"$SUITE_KIT_SET|${SUITE_KIT_GONE-unset}\"", options);
  unsetenv("SUITE_KIT_GONE");
  EXPECT_EQ(r.out, dir.path() + "\n1|unset\n");
}

TEST(RunProcess, EndsAProcessPastItsTimeLimit) {
  const ProcessResult r = run_process({"/bin/sleep", "30"}, {.timeout_seconds = 1});
  EXPECT_EQ(r.status, -1);
  // A missing program is status 127, as from a shell.
  EXPECT_EQ(run_process({"/nonexistent/program"}).status, 127);
}

TEST(RunProcess, SendsStandardOutputToAFileWhenAsked) {
  const TempDir dir("kit");
  const ProcessResult r = run_shell("echo to-file; echo to-err >&2", {.stdout_to = dir.file("out")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "to-err\n");
  EXPECT_EQ(read_file(dir.file("out")), "to-file\n");
}

TEST(ShellQuoted, SurvivesTheShell) {
  const std::string odd = "it's a \"$HOME\" `x` \\ *";
  EXPECT_EQ(run_shell("printf %s " + shell_quoted(odd)).out, odd);
}

TEST(TempDir, IsFreshAndGoesWithItsContents) {
  std::string kept;
  {
    const TempDir dir("kit");
    kept = dir.path();
    EXPECT_TRUE(std::filesystem::is_empty(kept));
    std::filesystem::create_directories(dir.file("a/b"));
    ASSERT_TRUE(write_file(dir.file("a/b/c"), std::string("1\0002", 3)));
    EXPECT_EQ(read_file(dir.file("a/b/c")), std::string("1\0002", 3));
    const WorkingDir inside(dir.path());
    EXPECT_EQ(std::filesystem::current_path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_NE(std::filesystem::current_path(), kept);
}

TEST(CapturedStream, ReadsBackAndForgets) {
  CapturedStream s;
  std::fputs("one\n", s.get());
  EXPECT_EQ(s.text(), "one\n");
  std::fputs("two\n", s.get());
  EXPECT_EQ(s.text(), "one\ntwo\n");
  s.clear();
  std::fputs("three\n", s.get());
  EXPECT_EQ(s.text(), "three\n");
}

}  // namespace
}  // namespace suite_test
