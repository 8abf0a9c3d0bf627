// The test kit's own faults would hide others': the runner's streams, status, input,
// environment, user and time limit, the background process and its terminal, and the
// scratch folder's removal.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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
  // The second case carries a zero byte, so its expected text needs an explicit length. The third
  // and fourth end by a signal, which leaves the status at -1. The fourth also closes standard
  // error before it ends, so the end of a stream must not be taken for the end of the process.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"printf 'a\\0b'", 0, std::string("a\0b", 3), ""},
      {"kill -9 $$", -1, "", ""},
      {"exec 2>&-; trap - INT; kill -INT $$", -1, "", ""},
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
  // Only the sizes are compared, so a failure does not print 4 MiB of text.
  EXPECT_EQ(r.out.size(), input.size());
  // A program that reads none of it still ends normally.
  EXPECT_EQ(run_shell("exit 0", {.input = input}).status, 0);
}

TEST(RunProcess, SetsTheFolderAndTheEnvironment) {
  const TempDir dir("kit");
  // Set in the test process, where the child would inherit it; the nullopt below has to take it
  // away.
  setenv("SUITE_KIT_GONE", "here", 1);
  const RunOptions options{.cwd = dir.path(),
                           .env = {{"SUITE_KIT_SET", "1"}, {"SUITE_KIT_GONE", std::nullopt}}};
  // Without a colon, ${NAME-unset} replaces only a missing variable and not an empty one, so this
  // tells removal from emptying.
  const ProcessResult r = run_shell("pwd; echo \"$SUITE_KIT_SET|${SUITE_KIT_GONE-unset}\"", options);
  unsetenv("SUITE_KIT_GONE");
  EXPECT_EQ(r.out, dir.path() + "\n1|unset\n");
}

TEST(RunProcess, EndsAProcessPastItsTimeLimit) {
  const ProcessResult r = run_process({"/bin/sleep", "30"}, {.timeout_seconds = 1});
  // wait_or_kill sets this status itself, while the signal comes from the wait status and shows
  // that the kill ended the program.
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  // A missing program is status 127, as from a shell.
  EXPECT_EQ(run_process({"/nonexistent/program"}).status, 127);
}

TEST(RunProcess, SendsStandardOutputToAFileWhenAsked) {
  const TempDir dir("kit");
  const ProcessResult r = run_shell("echo to-file; echo to-err >&2", {.stdout_to = dir.file("out")});
  // With `stdout_to` set no pipe is made for the output, so nothing can be collected here.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "to-err\n");
  EXPECT_EQ(read_file(dir.file("out")), "to-file\n");
}

TEST(RunProcess, TakesInputFromAFileAndPutsErrorsInOne) {
  const TempDir dir("kit");
  ASSERT_TRUE(write_file(dir.file("in"), "from a file\n"));
  // cat stops at the end of the file. There is no input pipe in this case, so close_input finds
  // nothing to close.
  const ProcessResult r = run_shell("cat; echo oops >&2", {.stdin_from = dir.file("in"), .stderr_to = dir.file("err")});
  EXPECT_EQ(r.out, "from a file\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("err")), "oops\n");
}

TEST(RunProcess, RunsAsAnotherUserWithNoGroupsOfOurs) {
  // Without root the child could not change its groups and would end with 127 before the shell
  // starts.
  if (geteuid() != 0) GTEST_SKIP() << "only root may run a program as another user";
  // id -G lists the supplementary groups along with the main one, so a single number shows that
  // none were inherited.
  const ProcessResult r = run_shell("id -u; id -g; id -G", {.user = 65534});
  EXPECT_EQ(r.out, "65534\n65534\n65534\n");
}

TEST(RunProcess, StartsEverySignalAtItsDefault) {
  // What the test process ignores or blocks is not what the program gets.
  signal(SIGINT, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  // grep inherits the signal state the shell was started with, so its own status file shows what
  // the runner passed on.
  const ProcessResult r = run_shell("grep -E '^Sig(Ign|Blk)' /proc/self/status");
  // Later tests in this process would otherwise run with SIGTERM blocked.
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  signal(SIGINT, SIG_DFL);
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, TalksToAProgramWhileItRuns) {
  Process p({"/bin/sh", "-c", "echo ready; read a; echo got $a; echo err $a >&2; read b; exit 4"});
  ASSERT_TRUE(p.wait_for(Stream::out, "ready\n"));
  EXPECT_FALSE(p.wait(0)) << "it waits for its input";
  ASSERT_TRUE(p.write("one\n"));
  ASSERT_TRUE(p.wait_for(Stream::err, "err one\n"));
  EXPECT_EQ(p.out(), "ready\ngot one\n");
  // The shell's second read then meets the end of its input and fails, and the script goes on to
  // exit 4.
  p.close_input();
  const std::optional<ProcessResult> r = p.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 4);
  EXPECT_EQ(r->out, "ready\ngot one\n");
  EXPECT_EQ(r->err, "err one\n");
}

TEST(Process, CountsWhatComesAndTellsTheSignalThatEndedIt) {
  // exec puts sleep in the shell's place, so the signal reaches the process that holds the pipes
  // and both outputs close with it.
  Process p({"/bin/sh", "-c", "for i in 1 2 3; do echo tick; done; exec sleep 60"});
  EXPECT_TRUE(p.wait_for(Stream::out, "tick", 3));
  // Only three ticks are printed, so this call uses up its whole second.
  EXPECT_FALSE(p.wait_for(Stream::out, "tick", 4, 1));
  ASSERT_TRUE(p.signal(SIGTERM));
  const std::optional<ProcessResult> r = p.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, -1);
  EXPECT_EQ(r->signal, SIGTERM);
  // wait has already reaped the process, so signal refuses without calling kill.
  EXPECT_FALSE(p.signal(SIGTERM)) << "it is gone";
}

TEST(Process, AReaderThatGoesAwayBreaksThePipe) {
  Process p({"/bin/sh", "-c", "echo first; read x; echo second; echo after $? >&2"});
  ASSERT_TRUE(p.wait_for(Stream::out, "first\n"));
  // Done while the shell is held in read, so its next echo is certain to find no reader.
  p.close_output();
  ASSERT_TRUE(p.write("go\n"));
  const std::optional<ProcessResult> r = p.wait();
  ASSERT_TRUE(r);
  // The shell's echo fails with EPIPE (or the shell ends by SIGPIPE): no "second" anywhere.
  EXPECT_EQ(r->out, "first\n");
  EXPECT_TRUE(r->signal == SIGPIPE || r->err.find("after 1") != std::string::npos) << r->err;
}

TEST(Process, GivesATerminalThatIsTheProgramsOwn) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal here";
  // tty -s looks at standard input, the only standard stream on the terminal here. Opening
  // /dev/tty works only if the terminal is the controlling one of the program's session.
  Process p({"/bin/sh", "-c", "tty -s && echo on-a-terminal; read key; echo key=$key; echo done >/dev/tty"},
            {.terminal = true});
  ASSERT_TRUE(p.wait_for(Stream::out, "on-a-terminal\n"));
  ASSERT_TRUE(p.write("k\n"));  // typed, and echoed by the terminal
  ASSERT_TRUE(p.wait_for(Stream::terminal, "done"));
  EXPECT_NE(p.text(Stream::terminal).find("k"), std::string::npos);
  const std::optional<ProcessResult> r = p.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  // The echoed key and "done" went to the terminal, so neither of them shows up in the pipe's text
  // apart from the script's own key=k.
  EXPECT_EQ(r->out, "on-a-terminal\nkey=k\n");
}

TEST(Process, IsKilledWhenTheTestLetsItGo) {
  pid_t pid = 0;
  {
    Process p({"/bin/sleep", "60"});
    pid = p.pid();
    EXPECT_TRUE(wait_until_sleeping(pid));
  }
  // Signal 0 only asks whether the pid exists. A killed child that nobody reaped would still
  // count, so this checks the destructor's reap as well as its kill.
  EXPECT_NE(kill(pid, 0), 0) << "still there after its object went";
}

TEST(WaitUntil, WaitsForAConditionAndGivesUpInTime) {
  int looks = 0;
  EXPECT_TRUE(wait_until([&] { return ++looks == 3; }));
  // Even with 0 seconds the condition gets one look before the wait gives up.
  EXPECT_FALSE(wait_until([] { return false; }, 0));
}

TEST(ShellQuoted, SurvivesTheShell) {
  // Holds both kinds of quotes, a variable, backquotes, a backslash and a star: the shell would
  // change the text if one of them escaped the quoting.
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
    // The escape \000 takes exactly three octal digits, so the bytes are '1', zero and '2'; the
    // length 3 keeps them all.
    ASSERT_TRUE(write_file(dir.file("a/b/c"), std::string("1\0002", 3)));
    EXPECT_EQ(read_file(dir.file("a/b/c")), std::string("1\0002", 3));
    // Declared after `dir` and so destroyed before it: the folder is left before it is removed.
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
  // Reading does not use the text up: the first line is still there, with the later one after it.
  EXPECT_EQ(s.text(), "one\ntwo\n");
  s.clear();
  std::fputs("three\n", s.get());
  EXPECT_EQ(s.text(), "three\n");
}

}  // namespace
}  // namespace suite_test
