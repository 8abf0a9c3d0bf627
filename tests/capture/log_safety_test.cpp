// The capture log under faults and attack, end to end: a full disk, a device that takes
// nothing, a log renamed or made read-only while the capture runs, a FIFO with no reader
// or one that leaves, another user's link, file or FIFO waiting under the log's name, a
// path too long to keep, a file under the log's name that is no capture log, a log
// another capture holds, and a command that is not there. Whatever goes wrong, the log holds whole records only, is
// the user's alone, and the run says what it lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/capture/capture_run.h"
#include "tests/support/paths.h"

namespace capture_test {
namespace {

using suite_test::path_exists;
using suite_test::write_file;

/// Whether `bytes` is a sequence of whole records: each length byte leads to the next
/// record, and the last one ends exactly at the end of the file.
::testing::AssertionResult whole_records(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = static_cast<unsigned char>(bytes[at]);
    if (length < 5) return ::testing::AssertionFailure() << "impossible length " << length << " at " << at;
    at += length + 1;
  }
  if (at != bytes.size()) {
    return ::testing::AssertionFailure() << "the last record runs " << at - bytes.size() << " bytes past the end";
  }
  return ::testing::AssertionSuccess();
}

/// VIGILUX's one-command form with standard error into `err`, as a shell command.
/// `timeout` turns a hang into status 124 instead of a test that never ends.
std::string capture_command(const std::string& log, const std::string& command, const std::string& err) {
  return "timeout -k 5 60 " + vigilux_path() + " " + log + " -- " + command + " >/dev/null 2>" + err;
}

/// The same run to its end; its exit status.
int capture(const std::string& log, const std::string& command, const std::string& err) {
  return shell_status(capture_command(log, command, err));
}

/// A tmpfs of two pages mounted on `dir`/small: its path, or "" (errno set) where none can
/// be mounted.
std::string small_tmpfs(const TempDir& dir) {
  const std::string small = dir / "small";
  if (mkdir(small.c_str(), 0700) != 0) {
    ADD_FAILURE() << "mkdir " << small << ": " << std::strerror(errno);
    return {};
  }
  if (mount("vigilux-test", small.c_str(), "tmpfs", 0, "size=8k") != 0) return {};
  return small;
}

TEST(LogFaults, FullDiskLeavesWholeRecordsAndTheRunSaysWhatWasLost) {
  TempDir dir;
  // Two pages: the capture below makes several times as many records.
  const std::string small = small_tmpfs(dir);
  if (small.empty()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << "): needs root";
  const std::string log = small + "/cap.log", err = dir / "err.txt";
  const int status = capture(log, "/bin/sh -c 'cd " + dir.path() + " && " + probe_path() + " churn . 2000'", err);
  const std::string bytes = read_file(log);
  const std::string said = read_file(err);
  umount2(small.c_str(), MNT_DETACH);

  EXPECT_NE(0, status);
  EXPECT_NE(124, status) << "the capture hung";
  EXPECT_NE(std::string::npos, said.find("records could not be written to " + log + ": No space left on device"))
      << said;
  EXPECT_GT(bytes.size(), 4096u);  // what fitted is there
  EXPECT_TRUE(whole_records(bytes));
}

/// The counts the loss markers of `log` tell, summed.
std::uint64_t marked_losses(const std::string& log) {
  std::uint64_t told = 0;
  for (const capture_log::RawRecord& r : read_log(log)) {
    if (r.function() == capture_log::fn::records_lost && r.length == 9) told += capture_log::decode_fixed32(r.data());
  }
  return told;
}

// The records a full disk took are marked in the log where they went missing, once the
// disk takes records again, so that a later reader sees the hole: HEXORA and TALLYRO say
// how many there were.
TEST(LogFaults, RecordsAFullDiskTookAreMarkedWhereTheyWentMissing) {
  // Under BPF the capture takes the calls after they ran: whether the disk is full when a
  // flush comes is the scheduler's say. Under ptrace each flush comes in the call's stop.
  if (bpf_run()) GTEST_SKIP() << "the moment of each flush is the scheduler's under BPF";
  TempDir dir;
  const std::string small = small_tmpfs(dir);
  if (small.empty()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << "): needs root";
  const std::string log = small + "/cap.log", err = dir / "err.txt";
  // A filler takes every free byte; the churn's records then find no room, until the
  // filler goes and the last churn's records reach the log, after their marker.
  const std::string work = "cd " + dir.path() + " && { /usr/bin/head -c 1000000 /dev/zero > small/filler; " +
                           probe_path() + " churn . 200; /bin/rm small/filler; " + probe_path() + " churn . 20; }";
  const int status = capture(log, "/bin/sh -c '" + work + " 2>/dev/null'", err);
  const std::string said = read_file(err);
  const std::string bytes = read_file(log);
  umount2(small.c_str(), MNT_DETACH);
  ASSERT_TRUE(write_file(dir / "cap.log", bytes));

  EXPECT_EQ(1, status) << said;
  const std::string tail = " records could not be written to " + log;
  const std::size_t at = said.find(tail);
  ASSERT_NE(std::string::npos, at) << said;
  const std::size_t from = said.rfind("VIGILUX: ", at) + 9;
  const std::uint64_t lost = std::stoull(said.substr(from, at - from));
  EXPECT_TRUE(whole_records(bytes));
  EXPECT_EQ(lost, marked_losses(dir / "cap.log")) << "the markers tell of every record lost";

  const ProcessResult dump = suite_test::run_process({hexora_path(), dir / "cap.log"});
  EXPECT_NE(std::string::npos, dump.out.find(" records lost here)\n")) << dump.out.substr(0, 2000);
  ASSERT_EQ(0, shell_status(tallyro_path() + " " + dir / "cap.log" + " /FULL /O=" + dir / "report.txt" +
                         " </dev/null >/dev/null 2>&1"));
  const std::string report = read_file(dir / "report.txt");
  EXPECT_NE(std::string::npos, report.find(" records lost here\n")) << report.substr(0, 2000);
  char summary[64];
  std::snprintf(summary, sizeof summary, "\tRecords lost      %7llu\n", static_cast<unsigned long long>(lost));
  EXPECT_NE(std::string::npos, report.find(summary)) << report.substr(report.find("Summary:"));
}

// A traced program that deletes the log leaves the capture's records in no file: the run
// says so and fails, whatever the command did.
TEST(LogFaults, LogDeletedWhileTheCaptureRunsFailsTheRun) {
  TempDir dir;
  const std::string log = dir / "cap.log", err = dir / "err.txt";
  EXPECT_EQ(1, capture(log, "/bin/sh -c '/bin/rm " + log + "; /bin/cat /etc/hostname'", err));
  EXPECT_NE(std::string::npos, read_file(err).find("VIGILUX: " + log + " was deleted while the capture ran"))
      << read_file(err);
  // Renamed away, it still holds the records: no message, no failure.
  const std::string moved = dir / "moved.log";
  EXPECT_EQ(0, capture(log, "/bin/sh -c '/bin/mv " + log + " " + moved + "; /bin/cat /etc/hostname'", err))
      << read_file(err);
  EXPECT_EQ(std::string::npos, read_file(err).find("deleted")) << read_file(err);
}

TEST(LogFaults, DeviceThatTakesNothingFailsTheRun) {
  TempDir dir;
  const std::string err = dir / "err.txt";
  EXPECT_EQ(1, capture("/dev/full", "/bin/true", err));
  EXPECT_NE(std::string::npos, read_file(err).find("could not be written to /dev/full: No space left on device"))
      << read_file(err);
  // The command's own failure stays its own.
  EXPECT_EQ(3, capture("/dev/full", "/bin/sh -c 'exit 3'", err));
}

// The log is held from installation on: what happens to its name while the capture runs
// neither moves the records elsewhere nor loses them.
TEST(LogFaults, LogRenamedOrMadeReadOnlyMidRunStillGetsEveryRecord) {
  struct Case {
    const char* what;
    const char* change;  // shell commands run in the log's directory under capture
    const char* as;      // run as this user ("" for the test's own)
    const char* holds;   // the file that must hold the whole capture
  };
  const Case cases[] = {
      {"renamed and replaced", "mv cap.log moved.log; : > cap.log", "", "moved.log"},
      {"replaced by a link elsewhere", "mv cap.log moved.log; ln -s elsewhere.log cap.log", "", "moved.log"},
      // As its owner, not root: root writes to a read-only file anyway.
      {"made read-only", "chmod 0400 cap.log", "setpriv --reuid=65534 --regid=65534 --clear-groups ", "cap.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (bpf_run() && *c.as != '\0') {
      // Another user may not load BPF programs: VIGILUX refuses the chosen path.
      std::printf("[   NOTE   ] case \"%s\" not run through BPF: it runs VIGILUX as an unprivileged user\n", c.what);
      continue;
    }
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string err = dir / "err.txt";
    const std::string command = "/bin/sh -c 'cd " + dir.path() + "; " + c.change + "; /bin/cat /etc/hostname'";
    const int status = shell_status("cd " + dir.path() + " && timeout -k 5 60 " + c.as + vigilux_path() +
                                 " cap.log -- " + command + " >/dev/null 2>" + err);
    EXPECT_EQ(0, status) << read_file(err);
    EXPECT_EQ("", without_path_line(read_file(err).substr(read_file(err).find("\n\n") + 2)))
        << "nothing is lost, so nothing is said";
    bool saw_last_open = false;
    for (const std::string& line : describe_log(dir / c.holds)) {
      if (line.rfind("3D", 0) == 0 && line.find("/etc/hostname") != std::string::npos) saw_last_open = true;
    }
    EXPECT_TRUE(saw_last_open) << "the records made after the change are not in " << c.holds;
    if (std::string(c.holds) != "cap.log") {
      EXPECT_EQ("", read_file(dir / "cap.log"));
    }
    EXPECT_FALSE(path_exists(dir / "elsewhere.log"));
  }
}

TEST(LogFaults, FifoWithNoReaderIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir / "cap.fifo", err = dir / "err.txt";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(1, capture(fifo, "/bin/true", err));
  EXPECT_NE(std::string::npos, read_file(err).find(fifo + ": No such device or address")) << read_file(err);
}

TEST(LogFaults, FifoWhoseReaderStopsReadingDoesNotStallTheCapture) {
  TempDir dir;
  const std::string fifo = dir / "cap.fifo", err = dir / "err.txt";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Open, never read: the FIFO's 64 KB fill, and every flush after that finds it full.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Hundreds of flushes find it full: waiting for the reader at each would pass the
  // minute capture() allows (status 124).
  const int status =
      capture(fifo, "/bin/sh -c 'cd " + dir.path() + " && " + probe_path() + " churn . 20000 && touch done'", err);
  close(reader);
  EXPECT_EQ(1, status) << "124 is a hang; 0 a loss in silence";
  EXPECT_NE(std::string::npos, read_file(err).find(": the reader of the FIFO stopped reading")) << read_file(err);
  EXPECT_TRUE(path_exists(dir / "done")) << "the command did not run to its end";
}

TEST(LogFaults, FifoWhoseReaderLeavesEndsTheRunWithAMessage) {
  TempDir dir;
  const std::string fifo = dir / "cap.fifo", err = dir / "err.txt";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The log (about 15 KB) must not fit in the FIFO: in a pipe of the usual 64 KiB the
  // BPF path, which hands over its events in a batch, could write it all before the
  // reader goes, and nothing would be left to fail.
  ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
  // The test's end alone reads: the kit passes on no descriptor but the standard ones.
  Process run({"/bin/sh", "-c",
               capture_command(fifo, "/bin/sh -c 'cd " + dir.path() + " && " + probe_path() + " churn . 1000 && touch done'",
                               err)});
  // Take the first records, then go away while the capture still writes.
  std::string got;
  for (int i = 0; i < 600 && got.size() < 100; ++i) {
    pollfd p{reader, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[64];
      ssize_t n = read(reader, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(reader);
  const std::optional<ProcessResult> ended = run.wait();
  ASSERT_TRUE(ended);
  EXPECT_GE(got.size(), 100u);
  EXPECT_EQ(1, ended->status) << "124 is a hang; 0 a loss in silence";
  EXPECT_NE(std::string::npos, read_file(err).find("could not be written to " + fifo + ": Broken pipe"))
      << read_file(err);
  EXPECT_TRUE(path_exists(dir / "done")) << "the command did not run to its end";
}

// Another user prepares the log's name in a shared folder (/tmp) before the capture.
TEST(LogPlanted, AnotherUsersLinkFileOrFifoInASharedFolderIsRefused) {
  constexpr uid_t kOther = 65534;
  TempDir dir;
  const std::string shared = dir / "shared", victim = dir / "precious", log = shared + "/cap.log";
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  struct Case {
    const char* what;
    const char* said;
  };
  const Case cases[] = {
      {"a link to a file of the user", "a link in a shared folder made by another user is not followed"},
      {"a file of the other user, writable by all", "belongs to another user is not written"},
      {"a FIFO the other user holds open", "a FIFO in a shared folder that belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(victim, "mine"));
    unlink(log.c_str());
    int reader = -1;
    const std::string what = c.what;
    if (what.find("link") != std::string::npos) {
      ASSERT_EQ(0, symlink(victim.c_str(), log.c_str()));
      ASSERT_EQ(0, lchown(log.c_str(), kOther, kOther));
    } else if (what.find("FIFO") != std::string::npos) {
      ASSERT_EQ(0, mkfifo(log.c_str(), 0666));
      ASSERT_EQ(0, chown(log.c_str(), kOther, kOther));
      reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      ASSERT_TRUE(write_file(log, ""));
      ASSERT_EQ(0, chmod(log.c_str(), 0666));
      ASSERT_EQ(0, chown(log.c_str(), kOther, kOther));
    }
    const std::string err = dir / "err.txt";
    EXPECT_EQ(1, capture(log, "/bin/cat /etc/hostname", err));
    EXPECT_NE(std::string::npos, read_file(err).find(c.said)) << read_file(err);
    EXPECT_EQ("mine", read_file(victim));
    if (reader >= 0) {
      char byte = 0;
      EXPECT_GE(0, read(reader, &byte, 1)) << "the other user's FIFO received the capture";
      close(reader);
    } else if (what.find("link") == std::string::npos) {
      EXPECT_EQ("", read_file(log));
    }
  }
}

// A file already under the log's name is appended to only when it is a capture log: a
// text, a report or a file a link leads to is left as it was, in both forms.
TEST(LogExisting, FileThatIsNoCaptureLogIsNotAppendedTo) {
  TempDir dir;
  const std::string err = dir / "err.txt";
  // A capture log of two runs, made by VIGILUX itself.
  const std::string two_runs = dir / "two.log";
  ASSERT_EQ(0, capture(two_runs, "/bin/cat /etc/hostname", err)) << read_file(err);
  ASSERT_EQ(0, capture(two_runs, "/bin/cat /etc/hostname", err)) << read_file(err);
  const std::string log = read_file(two_runs);
  ASSERT_TRUE(whole_records(log));

  struct Case {
    const char* what;
    std::string content;  // what the name holds ("" and link: a link to `precious`)
    bool link = false;
    const char* said = "";  // what the message adds
  };
  const Case cases[] = {
      {"a text file", "important notes\n"},
      {"a report", "VIGILUX log analysis\r\n\r\nFile name      Opens  Reads\r\n"},
      {"a link to a file of the user's", "", true},
      {"a capture log followed by a line of text", log + "and a line typed after it\n", false,
       " (it ends inside a record"},
      {"a capture log cut inside its last record", log.substr(0, log.size() - 3), false, " (it ends inside a record"},
  };
  const std::string precious = dir / "precious";
  for (const bool resident : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (resident ? ", resident form" : ", one-command form"));
      const std::string name = dir / "given.log";
      unlink(name.c_str());
      ASSERT_TRUE(write_file(precious, "root:x:0:0:root:/root:/bin/bash\n"));
      if (c.link) {
        ASSERT_EQ(0, symlink(precious.c_str(), name.c_str()));
      } else {
        ASSERT_TRUE(write_file(name, c.content));
      }
      // The resident form is removed again should it have installed itself. It talks over
      // a channel of its own: on the user's, a copy someone else has resident would answer
      // "already loaded" in place of the refusal, and the /U would unload that copy.
      const int status =
          resident ? shell_status("export VIGILUX_RUNTIME_DIR=" + dir / "run" + " && cd " + dir.path() +
                                  " && timeout -k 5 60 " + vigilux_path() + " given.log 2>" + err + " >/dev/null; s=$?; " +
                                  vigilux_path() + " /U >/dev/null 2>&1; exit $s")
                   : capture(name, "/bin/cat /etc/hostname", err);
      EXPECT_EQ(1, status);
      EXPECT_NE(std::string::npos, read_file(err).find(name + ": exists and is not a VIGILUX capture log: not appended to" + c.said)) << read_file(err);
      EXPECT_EQ(c.link ? "root:x:0:0:root:/root:/bin/bash\n" : c.content, read_file(c.link ? precious : name));
    }
  }

  // What VIGILUX wrote is a log: a third run appends to it; an empty file takes the first.
  ASSERT_EQ(0, capture(two_runs, "/bin/true", err)) << read_file(err);
  EXPECT_EQ(log, read_file(two_runs).substr(0, log.size()));
  EXPECT_GT(read_file(two_runs).size(), log.size());
  EXPECT_TRUE(whole_records(read_file(two_runs)));
  const std::string empty = dir / "empty.log";
  ASSERT_TRUE(write_file(empty, ""));
  ASSERT_EQ(0, capture(empty, "/bin/true", err)) << read_file(err);
  EXPECT_TRUE(whole_records(read_file(empty)));
  EXPECT_FALSE(read_file(empty).empty());
}

TEST(LogPlanted, NewLogIsTheUsersAlone) {
  TempDir dir;
  const std::string log = dir / "new.log";
  ASSERT_EQ(0, shell_status("umask 0; " + vigilux_path() + " " + log + " -- /bin/true 2>/dev/null"));
  struct stat st{};
  ASSERT_EQ(0, stat(log.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Two captures appending to one log at once would interleave their runs, and a reader
// would credit one program's reads to the other's files: the log is one capture's at a
// time, and the next capture after it still appends a run of its own.
TEST(LogShared, CaptureIntoALogAnotherCaptureHoldsIsRefusedAndALaterOneAppends) {
  TempDir dir;
  const std::string log = dir / "cap.log", out = dir / "out.txt", err = dir / "err.txt";
  const std::string go = dir / "go";
  ASSERT_EQ(0, mkfifo(go.c_str(), 0600));
  // The first capture waits inside its command, with the log held, until the test lets it go.
  Process first({vigilux_path(), log, "--", "/bin/sh", "-c", "echo started; read x < " + go + "; /bin/cat /etc/hostname"},
                in_background(out));
  const bool running = wait_for_text_in(out, "started\n");
  const std::string before = read_file(log);
  const int second = running ? capture(log, "/bin/cat /etc/passwd", err) : -1;
  const std::string said = read_file(err);
  const std::string after_refusal = read_file(log);
  // Let the first capture go on whatever happened, so that it never waits for ever.
  const int fd = open(go.c_str(), O_WRONLY);
  const bool released = fd >= 0 && write(fd, "go\n", 3) == 3;
  if (fd >= 0) close(fd);
  const ProcessResult first_ended = first.wait_or_kill();
  ASSERT_TRUE(running) << "the first capture's command did not start within a minute";
  ASSERT_TRUE(released);

  EXPECT_EQ(1, second) << said;
  EXPECT_NE(std::string::npos, said.find(log + ": is in use by another capture")) << said;
  EXPECT_EQ(before, after_refusal) << "the refused capture wrote to the log";
  EXPECT_EQ(0, first_ended.status);
  ASSERT_EQ(0, capture(log, "/bin/cat /etc/passwd", err)) << read_file(err);

  // Two runs, each whole: the first's records, then the later capture's, none of the
  // refused one's anywhere.
  const std::vector<std::string> lines = describe_log(log);
  std::vector<std::string> seen;
  for (const std::string& line : lines) {
    if (line == "FF") seen.push_back("run");
    for (const char* file : {"/etc/hostname", "/etc/passwd"}) {
      if (line.rfind("3D", 0) == 0 && line.find(file) != std::string::npos) seen.push_back(file);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"run", "/etc/hostname", "run", "/etc/passwd"}), seen);
  EXPECT_TRUE(whole_records(read_file(log)));
}

TEST(LogPath, OverSeventyNineCharactersIsRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  const std::string err = dir / "err.txt";
  struct Case {
    std::size_t length;
    bool installs;
  };
  for (const Case& c : {Case{79, true}, Case{80, false}, Case{200, false}}) {
    SCOPED_TRACE(c.length);
    const std::string prefix = dir.path() + "/";
    ASSERT_LT(prefix.size(), c.length);
    const std::string log = prefix + std::string(c.length - prefix.size(), 'L');
    const std::string shortened = suite_test::shortened_path(log, capture_log::kMaxFullPath);
    const int status = capture(log, "/bin/true", err);
    if (c.installs) {
      EXPECT_EQ(0, status) << read_file(err);
      EXPECT_TRUE(path_exists(log));
    } else {
      EXPECT_EQ(1, status);
      EXPECT_NE(std::string::npos, read_file(err).find(log + ": Invalid log file name")) << read_file(err);
      EXPECT_FALSE(path_exists(log));
      EXPECT_FALSE(path_exists(shortened)) << "a shortened name was created at the root";
      EXPECT_FALSE(path_exists("/..."));
    }
  }
}

TEST(CommandLine, HelpShowsTheOneCommandFormAndAMissingCommandIsNamed) {
  TempDir dir;
  const std::string out = dir / "out.txt", err = dir / "err.txt";
  for (const char* ask : {"/?", "-h", "--help"}) {
    SCOPED_TRACE(ask);
    EXPECT_EQ(0, shell_status(vigilux_path() + " '" + ask + "' >" + out + " 2>/dev/null"));
    EXPECT_NE(std::string::npos, read_file(out).find("Usage : VIGILUX Filename | /U | /D | /E")) << read_file(out);
    EXPECT_NE(std::string::npos, read_file(out).find("VIGILUX Filename -- command")) << read_file(out);
    EXPECT_NE(std::string::npos, read_file(out).find("VIGILUX_STDIO=files : ")) << read_file(out);
  }
  EXPECT_EQ(127, capture(dir / "cap.log", "no-such-command-here", err));
  EXPECT_NE(std::string::npos, read_file(err).find("no-such-command-here: command not found")) << read_file(err);
}

}  // namespace
}  // namespace capture_test
