// The resident form end to end: install from a shell, log its commands, /D, /E, /U,
// "already loaded", SIGTERM, and another user who can neither control nor reach it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/capture/capture_run.h"

namespace capture_test {
namespace {

constexpr uid_t kNobody = 65534;

using suite_test::path_exists;
using suite_test::run_process;
using suite_test::write_file;

/// Waits until the name `path` is there, or gone.
bool wait_for(const std::string& path, bool present) {
  return wait_until([&] { return path_exists(path) == present; });
}

/// A shell script run in the background, as a user's shell would be: standard output
/// into `output`.
Process shell_run(const std::string& script, const std::string& output) {
  return Process({"/bin/sh", "-c", script}, in_background(output));
}

// The fixture gives each test a channel directory of its own.
class Resident : public ::testing::Test {
 protected:
  void SetUp() override {
    run_dir_ = dir_ / "run";
    setenv("VIGILUX_RUNTIME_DIR", run_dir_.c_str(), 1);
    for (const char* name : {"f1", "f2", "f3", "f4"}) ASSERT_TRUE(write_file(dir_ / name, std::string(name) + "\n"));
  }
  void TearDown() override { unsetenv("VIGILUX_RUNTIME_DIR"); }

  std::string vigilux() const { return vigilux_path(); }
  // The time stamps and the opens of the test's files, as "3D <path>": handles and
  // entries depend on what the shell holds open.
  std::vector<std::string> file_records(const std::string& log) const {
    std::vector<std::string> out;
    for (const std::string& line : describe_log(log)) {
      std::size_t at = line.find(dir_.path() + "/f");
      if (line == "FF") out.push_back(line);
      if (at != std::string::npos) out.push_back(line.substr(0, 3) + line.substr(at));
    }
    return out;
  }
  // Runs `args` as the user nobody, standard error (where refusals go) into `output`; the
  // exit status.
  static int run_as_nobody(const std::vector<std::string>& args, const std::string& output) {
    return run_process(args, {.stdout_to = "/dev/null", .stderr_to = output, .user = kNobody}).status;
  }
  // What VIGILUX said on standard error in `file`, without its banners and path lines.
  static std::string refusals(const std::string& file) {
    std::istringstream lines(read_file(file));
    std::string kept;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.rfind("VIGILUX (V", 0) != 0 && line != "Resident IO logger " &&
          line.rfind("VIGILUX: capturing with", 0) != 0)
        kept += line + "\n";
    return kept;
  }

  TempDir dir_;
  std::string run_dir_;
};

TEST_F(Resident, InstallLogControlAndUnload) {
  std::string log = dir_ / "r.log", other = dir_ / "other.log", out = dir_ / "out.txt";
  std::string d = dir_.path() + "/";
  std::string v = vigilux();
  Process shell = shell_run("cd " + dir_.path() + "; exec 2>err.txt; " + v + " r.log; /bin/cat f1; " + v + " other.log; " + v + " /D; /bin/cat f2; " +
                     v + " /E; /bin/cat f3; " + v + " /U; /bin/cat f4; " + v + " /U; exit 0",
                 out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ(
      "f1\n"
      "VIGILUX - IO logging disabled.\r\n"
      "f2\n"
      "VIGILUX - IO logging enabled.\r\n"
      "f3\n"
      "VIGILUX unloaded.\n"
      "f4\n",
      read_file(out));
  // The refusals are no output: they go to standard error.
  EXPECT_EQ("VIGILUX already loaded.\nCould not unload VIGILUX.\n", refusals(dir_ / "err.txt"));
  // f2 ran while logging was off, f4 after the removal: neither is in the log; enabling
  // again began a new run with a time stamp.
  const std::vector<std::string> expected = {"FF", "3D " + d + "f1", "FF", "3D " + d + "f3"};
  EXPECT_EQ(expected, file_records(log));
  EXPECT_FALSE(path_exists(other)) << "a second install must not touch its log";
  EXPECT_FALSE(path_exists(run_dir_ + "/control"));
}

TEST_F(Resident, OneCommandFormInsideACapturedShellKeepsToItself) {
  std::string out = dir_ / "out.txt";
  std::string v = vigilux();
  Process shell = shell_run("cd " + dir_.path() + "; " + v + " r.log; /bin/cat f1 >/dev/null; " + v +
                     " inner.log -- /bin/cat f2; echo status=$?; " + v + " /U",
                 out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ("f2\nstatus=0\nVIGILUX unloaded.\n", read_file(out));
  // The inner capture is not "already loaded" and takes its command for its own log.
  EXPECT_EQ((std::vector<std::string>{"FF", "3D " + dir_ / "f1"}), file_records(dir_ / "r.log"));
  EXPECT_EQ((std::vector<std::string>{"FF", "3D " + dir_ / "f2"}), file_records(dir_ / "inner.log"));
}

// The resident copy stops on every call rather than through a filter: 32-bit calls are
// followed and io_uring refused there too.
TEST_F(Resident, ThirtyTwoBitCallsAreFollowedAndIoUringRefused) {
  if (bpf_run()) GTEST_SKIP() << "the BPF path cannot refuse a call on this kernel: it reports the set-up instead";
  std::string out = dir_ / "out.txt";
  std::string v = vigilux();
  Process shell = shell_run("cd " + dir_.path() + "; " + v + " r.log; " + probe_path() + " io-uring " + dir_.path() + "; " +
                     probe_path() + " int80 " + dir_.path() + "; " + v + " /U",
                 out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ("ENOSYS\nVIGILUX unloaded.\n", read_file(out));
  std::vector<std::string> lines = describe_log(dir_ / "r.log");
  auto created = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind("3C h3 e", 0) == 0 && line.ends_with(' ' + dir_ / "i386.txt");
  });
  EXPECT_NE(lines.end(), created);
  EXPECT_NE(lines.end(), std::find(created, lines.end(), "41 " + dir_ / "i386.txt"));
}

TEST_F(Resident, SwitchesAreCaseBlindAndUnknownOnesRefused) {
  std::string out = dir_ / "out.txt";
  std::string v = vigilux();
  Process shell = shell_run("cd " + dir_.path() + "; exec 2>err.txt; " + v + " r.log; " + v + " /d; " + v + " /e; " + v + " /X; " + v +
                     " /uxyz",
                 out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ(
      "VIGILUX - IO logging disabled.\r\n"
      "VIGILUX - IO logging enabled.\r\n"
      "VIGILUX unloaded.\n",
      read_file(out));
  EXPECT_EQ("Invalid switch.\n", refusals(dir_ / "err.txt"));
}

TEST_F(Resident, AbsoluteLogPathInstallsAndIsNoSwitch) {
  std::string log = dir_ / "abs.log", out = dir_ / "out.txt";
  std::string v = vigilux();
  Process shell = shell_run(v + " " + log + "; /bin/cat " + dir_ / "f1" + " >/dev/null; " + v + " /U", out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ("VIGILUX unloaded.\n", read_file(out));
  EXPECT_EQ((std::vector<std::string>{"FF", "3D " + dir_ / "f1"}), file_records(log));
}

TEST_F(Resident, AnotherUserCanNeitherControlNorReachIt) {
  std::string log = dir_ / "r.log", out = dir_ / "out.txt";
  std::string ready = dir_ / "ready", go = dir_ / "go";
  std::string v = vigilux();
  Process shell = shell_run("cd " + dir_.path() + "; " + v + " r.log; touch ready; while [ ! -e go ]; do sleep 0.1; done; " +
                     "/bin/cat f1 >/dev/null; " + v + " /U",
                 out);
  ASSERT_TRUE(wait_for(ready, true));
  chmod(dir_.path().c_str(), 0755);  // nobody may run programs and read its own output here
  std::string nobody_out = dir_ / "nobody.txt";
  ASSERT_TRUE(write_file(nobody_out, ""));
  chmod(nobody_out.c_str(), 0666);

  // Through VIGILUX: the channel is not nobody's, so no copy is seen.
  EXPECT_EQ(1, run_as_nobody({v, "/U"}, nobody_out));
  EXPECT_EQ("Could not unload VIGILUX.\n", refusals(nobody_out));
  EXPECT_EQ(1, run_as_nobody({v, "/D"}, nobody_out));
  EXPECT_EQ("VIGILUX not loaded: there is no capture to control.\n", refusals(nobody_out));

  // Straight at the socket, with the directory and socket opened up: the resident copy
  // checks the peer and closes without an answer.
  std::string socket_path = run_dir_ + "/control";
  chmod(run_dir_.c_str(), 0711);
  chmod(socket_path.c_str(), 0666);
  const ProcessResult asked = run_process({probe_path(), "ask", socket_path, "U"}, {.user = kNobody});
  chmod(run_dir_.c_str(), 0700);
  chmod(socket_path.c_str(), 0600);
  EXPECT_EQ(0, asked.status) << "3: the copy answered another user; 4: it could not be reached at all";

  // Still resident and logging for its own user.
  ASSERT_TRUE(write_file(go, ""));
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ("VIGILUX unloaded.\n", read_file(out));
  EXPECT_EQ((std::vector<std::string>{"FF", "3D " + dir_ / "f1"}), file_records(log));
}

// The resident copy's process: the one whose command line is "vigilux <log>".
pid_t find_resident(const std::string& log_argument) {
  DIR* proc = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = read_file(std::string("/proc/") + e->d_name + "/cmdline");
    std::string want = vigilux_path() + std::string(1, '\0') + log_argument + std::string(1, '\0');
    if (cmdline == want) {
      std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
      // The installing run ends at once; the resident copy is the one in its own session.
      if (stat.find(") Z") == std::string::npos) found = std::atoi(e->d_name);
    }
  }
  closedir(proc);
  return found;
}

TEST_F(Resident, SigtermFlushesAndLetsTheShellGoOn) {
  std::string out = dir_ / "out.txt";
  std::string ready = dir_ / "ready", go = dir_ / "go";
  std::string log_argument = dir_ / "term.log";
  std::string v = vigilux();
  Process shell = shell_run(v + " " + log_argument + "; /bin/cat " + dir_ / "f1" + " >/dev/null; touch " + ready +
                     "; while [ ! -e " + go + " ]; do sleep 0.1; done; /bin/cat " + dir_ / "f2",
                 out);
  ASSERT_TRUE(wait_for(ready, true));
  pid_t resident = find_resident(log_argument);
  ASSERT_GT(resident, 0);
  // cat has ended; with BPF its events may still be on their way to the copy.
  ASSERT_TRUE(wait_until_sleeping(resident));
  ASSERT_EQ(0, kill(resident, SIGTERM));
  ASSERT_TRUE(wait_for(run_dir_ + "/control", false));
  ASSERT_TRUE(write_file(go, ""));
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ("f2\n", read_file(out));  // the shell ran on, uncaptured
  EXPECT_EQ((std::vector<std::string>{"FF", "3D " + dir_ / "f1"}), file_records(log_argument));
}

TEST_F(Resident, ShellEndingEndsTheCopyWithRecordsKept) {
  std::string out = dir_ / "out.txt";
  std::string log = dir_ / "r.log";
  Process shell = shell_run("cd " + dir_.path() + "; " + vigilux() + " r.log; /bin/cat f1 >/dev/null", out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  ASSERT_TRUE(wait_for(run_dir_ + "/control", false));
  EXPECT_EQ((std::vector<std::string>{"FF", "3D " + dir_ / "f1"}), file_records(log));
}

TEST_F(Resident, ShellThatCannotBeTracedGetsACapturedShell) {
  if (bpf_run()) GTEST_SKIP() << "the BPF path needs no ptrace of the shell: this fallback is ptrace's";
  std::string out = dir_ / "out.txt";
  // strace already traces the shell, so the resident copy cannot attach to it: the
  // installing run becomes a captured shell, which reads its commands from the pipe.
  Process shell = shell_run("cd " + dir_.path() + "; printf '/bin/cat f1 >/dev/null\\n" + vigilux() + " /U\\n' | SHELL=/bin/sh strace -o /dev/null /bin/sh -c '" +
                     vigilux() + " r.log'",
                 out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ("VIGILUX: a captured shell starts; leave it with exit.\nVIGILUX unloaded.\n", read_file(out));
  EXPECT_EQ((std::vector<std::string>{"FF", "3D " + dir_ / "f1"}), file_records(dir_ / "r.log"));
}

TEST_F(Resident, ChannelDirectoryOpenToOthersIsRefused) {
  ASSERT_EQ(0, mkdir(run_dir_.c_str(), 0755));
  std::string out = dir_ / "out.txt";
  Process shell = shell_run("cd " + dir_.path() + "; " + vigilux() + " r.log 2>&1", out);
  ASSERT_EQ(1, shell.wait_or_kill().status);
  EXPECT_NE(std::string::npos, read_file(out).find(run_dir_ + ": not a directory of this user closed to others"));
}

TEST_F(Resident, ControlRunsSayWhenNoCopyAnswers) {
  std::string out = dir_ / "out.txt";
  std::string ready = dir_ / "ready", go = dir_ / "go";
  std::string log_argument = dir_ / "killed.log";
  std::string v = vigilux();
  Process shell = shell_run(v + " " + log_argument + "; touch " + ready + "; while [ ! -e " + go + " ]; do sleep 0.1; done; " + v +
                     " /D 2>&1; echo d=$?; " + v + " /E 2>&1; echo e=$?",
                 out);
  ASSERT_TRUE(wait_for(ready, true));
  pid_t resident = find_resident(log_argument);
  ASSERT_GT(resident, 0);
  // Killed: no last flush, and its socket is left behind with nobody listening.
  ASSERT_EQ(0, kill(resident, SIGKILL));
  ASSERT_TRUE(wait_for("/proc/" + std::to_string(resident), false));
  EXPECT_TRUE(path_exists(run_dir_ + "/control"));
  ASSERT_TRUE(write_file(go, ""));
  ASSERT_EQ(0, shell.wait_or_kill().status);
  const std::string not_loaded = "VIGILUX not loaded: there is no capture to control.\n";
  EXPECT_EQ(not_loaded + "d=1\n" + not_loaded + "e=1\n", refusals(out));
}

TEST_F(Resident, LogRenamedWhileResidentKeepsEveryRecordAndNoNewOneIsMade) {
  std::string out = dir_ / "out.txt";
  Process shell = shell_run("cd " + dir_.path() + "; " + vigilux() + " r.log; /bin/mv r.log moved.log; /bin/cat f1 >/dev/null; " +
                     vigilux() + " /U",
                 out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  EXPECT_EQ("VIGILUX unloaded.\n", read_file(out));
  EXPECT_EQ((std::vector<std::string>{"FF", "3D " + dir_ / "f1"}), file_records(dir_ / "moved.log"));
  EXPECT_FALSE(path_exists(dir_ / "r.log")) << "the log was opened again by its old name";
}

TEST_F(Resident, RecordsLostAreToldAtDisableAndUnload) {
  std::string out = dir_ / "out.txt";
  std::string v = vigilux();
  Process shell = shell_run("cd " + dir_.path() + "; " + v + " /dev/full 2>/dev/null; /bin/cat f1 >/dev/null; " + v +
                     " /D 2>&1; echo d=$?; " + v + " /E 2>/dev/null; /bin/cat f2 >/dev/null; " + v + " /U 2>&1; echo u=$?",
                 out);
  ASSERT_EQ(0, shell.wait_or_kill().status);
  const std::string said = read_file(out);
  // /D: its message, then what was lost so far; /U: all that was lost, and a failure.
  const std::size_t d = said.find("VIGILUX - IO logging disabled.\r\nVIGILUX: ");
  ASSERT_NE(std::string::npos, d) << said;
  EXPECT_NE(std::string::npos, said.find(" records could not be written to /dev/full: No space left on device\nd=1\n", d))
      << said;
  EXPECT_NE(std::string::npos,
            said.find("VIGILUX unloaded.\nVIGILUX: ", d + 1))
      << said;
  EXPECT_NE(std::string::npos, said.find("could not be written to /dev/full: No space left on device\nu=1\n", d + 1))
      << said;
}

// Where there is no runtime directory, the channel's folder in /tmp is a name anybody
// can take first: the resident form must not be blocked by whoever did.
TEST(ResidentChannel, FolderInTmpTakenByAnotherUserGivesWayToTheHomeDirectory) {
  if (bpf_run()) GTEST_SKIP() << "runs VIGILUX as an unprivileged user, who may not load BPF programs";
  uid_t user = 60000;
  while (getpwuid(user) != nullptr || path_exists("/tmp/vigilux-" + std::to_string(user))) ++user;
  const std::string squatted = "/tmp/vigilux-" + std::to_string(user);
  ASSERT_EQ(0, mkdir(squatted.c_str(), 0700));
  ASSERT_EQ(0, chmod(squatted.c_str(), 0777));
  ASSERT_EQ(0, chown(squatted.c_str(), kNobody, kNobody));

  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  const std::string home = dir / "home";
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  ASSERT_EQ(0, chown(home.c_str(), user, user));
  ASSERT_TRUE(write_file(dir / "f1", "f1\n"));
  const std::string script =
      "cd " + dir.path() + "; " + vigilux_path() + " r.log; /bin/cat f1 >/dev/null; " + vigilux_path() + " /U";
  const ProcessResult r = run_process(
      {"/bin/sh", "-c", script},
      {.stdin_from = "/dev/null",
       .env = {{"HOME", home}, {"XDG_RUNTIME_DIR", std::nullopt}, {"VIGILUX_RUNTIME_DIR", std::nullopt}},
       .user = user});
  const std::string said = r.out + r.err;
  struct stat folder{};
  const bool made = lstat((home + "/.vigilux").c_str(), &folder) == 0;
  const bool squatter_untouched = rmdir(squatted.c_str()) == 0;  // still empty
  EXPECT_EQ(0, r.status) << said;
  EXPECT_NE(std::string::npos, r.out.find("VIGILUX unloaded.\n")) << said;
  ASSERT_TRUE(made);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(user, folder.st_uid);
  EXPECT_EQ(0700u, folder.st_mode & 07777);
  EXPECT_TRUE(squatter_untouched);
  bool logged = false;
  for (const std::string& line : describe_log(dir / "r.log")) logged = logged || line.find(dir / "f1") != std::string::npos;
  EXPECT_TRUE(logged) << "the captured shell's cat is not in the log";
}

}  // namespace
}  // namespace capture_test
