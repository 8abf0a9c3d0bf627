// MIMETRA run as a real process on real directories, its files parsed back.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

namespace fs = std::filesystem;

using suite_test::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}


std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MimetraProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_dir = root / "bench";
    out_dir = root / "out";
    fs::create_directory(bench_dir);
    fs::create_directory(out_dir);
  }

  /// Where a started MIMETRA's standard handles go: a file name, or a descriptor of ours
  /// (the end of a pipe, a terminal) dup'ed onto it; a terminal given as standard input
  /// becomes the program's controlling terminal, in a session of its own.
  struct Handles {
    int in = -1;
    int out = -1;
    std::string terminal{};  ///< path of a terminal opened as standard input
  };

  /// Starts MIMETRA with the given handles (standard error into out_dir/stderr). Our own
  /// descriptors must be close-on-exec, or a pipe's reader would live on in the program.
  pid_t start_with(const std::vector<std::string>& args, const Handles& handles) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (!handles.terminal.empty()) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
      posix_spawn_file_actions_addopen(&actions, 0, handles.terminal.c_str(), O_RDWR, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, handles.in, 0);
    }
    if (handles.out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, handles.out, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, (out_dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, (out_dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = std::string(SUITE_BIN_DIR) + "/mimetra";
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
  }

  /// Starts MIMETRA with stdin from a pipe (returned in stdin_fd) and stdout/stderr in files.
  pid_t start(const std::vector<std::string>& args, int& stdin_fd) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t pid = start_with(args, {.in = pipe_fds[0]});
    ::close(pipe_fds[0]);
    stdin_fd = pipe_fds[1];
    return pid;
  }

  /// The exit status once the program ends within `seconds`; nullopt (the program still
  /// running) otherwise.
  static std::optional<int> wait_at_most(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  /// Waits until the log file holds `part`; false after 20 seconds.
  static bool wait_for_file(const fs::path& file, const std::string& part) {
    for (int i = 0; i < 2000; ++i) {
      if (read_file(file).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  /// Runs MIMETRA to its end with `input` on stdin; its exit status.
  int run(const std::vector<std::string>& args, const std::string& input = "") {
    int stdin_fd;
    pid_t pid = start(args, stdin_fd);
    if (!input.empty()) {
      EXPECT_EQ(::write(stdin_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    ::close(stdin_fd);
    return wait_for(pid);
  }

  static int wait_for(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  std::string console() const { return read_file(out_dir / "stdout"); }

  /// Waits until the console holds `part` `times` times; false after 20 seconds.
  bool wait_for_console(const std::string& part, std::size_t times = 1) const {
    for (int i = 0; i < 2000; ++i) {
      if (count_of(console(), part) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  suite_test::TempDir scratch{"mimetra_program_test"};
  fs::path root = scratch.path();
  fs::path bench_dir, out_dir;
};

TEST_F(MimetraProgram, DefaultWorkloadOnARealDirectoryLeavesNothingBehind) {
  std::string log = (out_dir / "run.log").string();
  std::string prn = (out_dir / "run.prn").string();
  ASSERT_EQ(run({bench_dir.string(), "/LOGFILE=" + log, "/SPREADLOG=" + prn}), 0) << console();
  EXPECT_TRUE(fs::is_empty(bench_dir));

  std::vector<std::string> log_lines = lines_of(read_file(log));
  ASSERT_GT(log_lines.size(), 20u);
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
    for (const std::string& line : log_lines) found = found || line.rfind(label, 0) == 0;
    EXPECT_TRUE(found) << label;
  }

  std::vector<std::string> rows = lines_of(read_file(prn));
  ASSERT_GE(rows.size(), 2u);
  std::vector<std::string> header = suite_test::spreadsheet_fields(rows[rows.size() - 2]);
  std::vector<std::string> row = suite_test::spreadsheet_fields(rows.back());
  ASSERT_EQ(header.size(), 13u);
  ASSERT_EQ(row.size(), 13u);
  EXPECT_EQ(header[0], "\"Date\"");
  EXPECT_EQ(row[2], '"' + bench_dir.string() + '"');
  for (std::size_t i = 3; i < 13; ++i) {
    SCOPED_TRACE(header[i]);
    bool random_small = i == 7 || i == 8;
    EXPECT_EQ(row[i].find_first_not_of("0123456789"), std::string::npos);
    if (random_small) {
      EXPECT_EQ(row[i], "0");
    } else {
      EXPECT_NE(row[i], "0");
    }
  }
}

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
  EXPECT_NE(text.find("\nPath search (0 FindFirst and 0 FindNext)\n   Nothing to do\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(bench_dir));
  std::vector<std::string> row = suite_test::spreadsheet_fields(lines_of(read_file(prn)).back());
  ASSERT_EQ(row.size(), 13u);
  EXPECT_NE(row[6], "0");   // small read
  EXPECT_NE(row[9], "0");   // big random write
  EXPECT_EQ(row[11], "0");  // path search: nothing to do
  EXPECT_NE(row[12], "0");  // the opens
  EXPECT_NE(read_file(prn).find("\"Total temporary file size:  1500000 bytes\""), std::string::npos);
}

TEST_F(MimetraProgram, AnEmptyTemplateSaysWhatRunsInstead) {
  // What TALLYRO writes from too few records: its comments and no keyword.
  std::ofstream(out_dir / "mon.sim") << "; MIMETRA input file (usage: \"MIMETRA [options] @MON.SIM\")\n;\n";
  std::string sim = (out_dir / "mon.sim").string();
  ASSERT_EQ(run({bench_dir.string(), "@" + sim, "CREATE=0"}), 0) << console();
  EXPECT_NE(console().find("Response file \"" + sim + "\" holds no workload: the built-in default mix runs instead"),
            std::string::npos)
      << console();
  EXPECT_NE(console().find("\nReading Big Buffers (67 * 8713 Bytes)\n"), std::string::npos);
  // A template that sets a test is run as it is, without the notice.
  std::ofstream(out_dir / "app.sim") << "Create = 2\n";
  ASSERT_EQ(run({bench_dir.string(), '@' + (out_dir / "app.sim").string()}), 0) << console();
  EXPECT_EQ(console().find("holds no workload"), std::string::npos);
  // Big random reads alone on the command line are no workload either, and are told so.
  ASSERT_EQ(run({bench_dir.string(), "RandBigReadCnt=20", "RandBigReadSize=4096", "CREATE=0"}), 0) << console();
  EXPECT_NE(console().find("RandBigReadCnt and RandBigWriteCnt alone make no workload: the built-in default mix"),
            std::string::npos)
      << console();
  EXPECT_NE(console().find("\nReading Big Buffers (67 * 8713 Bytes)\n"), std::string::npos);
}

TEST_F(MimetraProgram, OnlyRandomSmallTestsThreeRunsBackToBack) {
  std::string prn = (out_dir / "r.prn").string();
  ASSERT_EQ(run({bench_dir.string(), "/COUNT=3", "/INTERVAL=0", "/SPREADLOG=" + prn, "RANDSMALLREADCNT=50",
                 "RANDSMALLREADSIZE=100", "RANDSMALLWRITECNT=20", "RANDSMALLWRITESIZE=512"}),
            0);
  std::string text = console();
  EXPECT_EQ(count_of(text, "\nBenchmarking drive \""), 3u);
  EXPECT_EQ(count_of(text, "Pausing"), 0u);
  std::vector<std::string> lines = lines_of(read_file(prn));
  ASSERT_GE(lines.size(), 4u);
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
  ASSERT_EQ(run({bench_dir.string(), "/LOGFILE=" + log, "SMALLREADCNT=1", "SMALLREADSIZE=10"}, "A"), 0);
  std::string text = read_file(log);
  EXPECT_EQ(text.rfind("old content\n\n\nBenchmark for PC: ", 0), 0u) << text;
  EXPECT_EQ(run({bench_dir.string(), "/LOGFILE=" + log}, "Q"), 1);
  EXPECT_EQ(read_file(log), text);
  EXPECT_EQ(console().find("Benchmarking drive"), std::string::npos);
}

TEST_F(MimetraProgram, LongEntriesAreBenchmarkedWhole) {
  // 77 characters: more than a dummy-file slot (67) or the search pattern (76) held, within
  // what the command line takes (78).
  fs::path deep = bench_dir / std::string(77 - bench_dir.string().size() - 1, 'd');
  fs::create_directory(deep);
  ASSERT_EQ(deep.string().size(), 77u);
  ASSERT_EQ(run({deep.string(), "CREATE=12", "FINDFIRST=3", "FINDNEXT=2"}), 0) << console();
  EXPECT_TRUE(fs::is_empty(deep));
}

TEST_F(MimetraProgram, CtrlCAnsweredNoThenYes) {
  int stdin_fd;
  pid_t pid = start({bench_dir.string(), "/COUNT=0", "FILESIZE=200000", "BIGWRITECNT=20", "BIGWRITESIZE=8192"},
                    stdin_fd);
  ASSERT_TRUE(wait_for_console("Pausing (0 min)"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(wait_for_console("Do you really want to abort (Y/N) "));
  std::size_t passes = count_of(console(), "Pausing (0 min)");
  ASSERT_EQ(::write(stdin_fd, "N", 1), 1);
  EXPECT_TRUE(wait_for_console("Pausing (0 min)", passes + 2));  // it went on
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(wait_for_console("Do you really want to abort (Y/N) ", 2));
  ASSERT_EQ(::write(stdin_fd, "Y", 1), 1);
  ::close(stdin_fd);
  EXPECT_EQ(wait_for(pid), 130);
  EXPECT_EQ(count_of(console(), "\nAborting....\n"), 1u);
}

TEST_F(MimetraProgram, ANameIsNeverTakenForASwitch) {
  ASSERT_EQ(run({bench_dir.string() + "/", "CREATE=1"}), 0);
  EXPECT_NE(console().find("\nBenchmarking drive \"" + bench_dir.string() + "/\"\n"), std::string::npos);
}

TEST_F(MimetraProgram, AMissingDirectoryFailsWithTheSystemsReason) {
  EXPECT_EQ(run({(bench_dir / "missing").string()}), 1);
  std::string expected = "Cannot open temporary file in \"" + (bench_dir / "missing").string() +
                         "\": No such file or directory\n";
  EXPECT_NE(read_file(out_dir / "stderr").find(expected), std::string::npos) << read_file(out_dir / "stderr");
}

/// The log's last line, with its line feed; marked when the log does not end a line.
std::string last_line(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "(no line end) " + text.substr(text.rfind('\n') + 1);
  return text.substr(text.rfind('\n', text.size() - 2) + 1);
}

/// A small file system mounted for one test (we may be root), unmounted and removed after.
class Mount {
 public:
  Mount(const fs::path& where, const char* type, const char* options) : where_(where) {
    fs::create_directories(where);
    mounted_ = suite_test::run_process({"/bin/mount", "-t", type, "-o", options, type, where.string()}).status == 0;
  }
  ~Mount() {
    if (mounted_) (void)suite_test::run_process({"/bin/umount", where_.string()});
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST_F(MimetraProgram, CtrlCAnsweredYesAtAnyMomentLeavesNothingBehind) {
  std::string log = (out_dir / "c.log").string();
  // Ten moments, counted from the first sequence's start (before it the break is the
  // system's own, and a loaded machine may take a while to get there).
  for (int ms : {50, 100, 200, 350, 500, 700, 900, 1200, 1500, 1900}) {
    SCOPED_TRACE(std::to_string(ms) + " ms");
    fs::remove(log);
    int stdin_fd;
    pid_t pid = start({bench_dir.string(), "/COUNT=0", "/LOGFILE=" + log}, stdin_fd);
    ASSERT_TRUE(wait_for_console("\nBenchmarking drive \""));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(::write(stdin_fd, "Y", 1), 1);
    ::close(stdin_fd);
    EXPECT_EQ(wait_for(pid), 130);
    EXPECT_TRUE(fs::is_empty(bench_dir));
    EXPECT_EQ(last_line(read_file(log)), "*** Benchmark aborted by the user (exit status 130)\n");
  }
}

TEST_F(MimetraProgram, SigtermEndsTheRunCleanly) {
  std::string log = (out_dir / "t.log").string();
  std::string json = (out_dir / "t.json").string();
  int stdin_fd;
  pid_t pid = start({bench_dir.string(), "/COUNT=0", "/LOGFILE=" + log, "/JSON=" + json}, stdin_fd);
  ASSERT_TRUE(wait_for_console("Pausing (0 min)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ::close(stdin_fd);
  EXPECT_EQ(wait_for(pid), 143);
  EXPECT_TRUE(fs::is_empty(bench_dir));
  EXPECT_EQ(last_line(read_file(log)), "*** Benchmark ended by a termination signal (exit status 143)\n");
  std::string document = read_file(json);
  EXPECT_NE(document.find("\"complete\": false,\n  \"exit_status\": 143,\n"), std::string::npos) << document;
  EXPECT_EQ(document.substr(document.size() - 2), "}\n");
}

TEST_F(MimetraProgram, AFullDiskLeavesNoTestFile) {
  fs::path small = root / "small";
  Mount tmpfs(small, "tmpfs", "size=2m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  std::string log = (out_dir / "f.log").string();
  EXPECT_EQ(run({small.string(), "/LOGFILE=" + log, "FILESIZE=4000000"}), 1);
  EXPECT_NE(console().find(", disk full ?\n"), std::string::npos) << console();
  EXPECT_TRUE(fs::is_empty(small));
  EXPECT_EQ(last_line(read_file(log)), "*** Benchmark stopped by an error (exit status 1)\n");
}

TEST_F(MimetraProgram, AnUnwritableLogFailsNamingIt) {
  EXPECT_EQ(run({bench_dir.string(), "/LOGFILE=/dev/full", "CREATE=1"}, "A"), 1);
  EXPECT_NE(read_file(out_dir / "stderr").find("\"/dev/full\": No space left on device\n"), std::string::npos)
      << read_file(out_dir / "stderr");
  EXPECT_TRUE(fs::is_empty(bench_dir));
}

TEST_F(MimetraProgram, DirectTransfersOnADiskAndTheFallbacks) {
  char pattern[] = "/var/tmp/mimetra_direct.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path disk = pattern;
  {
    // Where /var/tmp is not on a disk that takes O_DIRECT, there is no direct case to check.
    struct statfs where {};
    int fd = ::open((disk / "probe").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    bool direct = fd >= 0 && ::statfs(disk.c_str(), &where) == 0 && where.f_type != TMPFS_MAGIC;
    if (fd >= 0) ::close(fd);
    fs::remove(disk / "probe");
    if (!direct) {
      fs::remove_all(disk);
      GTEST_SKIP() << disk << " takes no direct transfers";
    }
  }
  fs::path ram = root / "ram";
  Mount ramfs(ram, "ramfs", "mode=0700");
  char shm_pattern[] = "/dev/shm/mimetra_direct.XXXXXX";
  fs::path shm = ::mkdtemp(shm_pattern) ? fs::path(shm_pattern) : fs::path();
  std::vector<std::string> args{disk.string()};
  if (!shm.empty()) args.push_back(shm.string());
  if (ramfs.mounted()) args.push_back(ram.string());
  std::string log = (out_dir / "d.log").string();
  for (const char* a : {"/DIRECT", "BIGREADCNT=20", "BIGREADSIZE=8192", "RANDSMALLREADCNT=50",
                        "RANDSMALLREADSIZE=4096", "RANDSMALLWRITECNT=5", "RANDSMALLWRITESIZE=4096"})
    args.push_back(a);
  args.push_back("/LOGFILE=" + log);
  EXPECT_EQ(run(args), 0) << console() << read_file(out_dir / "stderr");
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
  EXPECT_EQ(count_of(text, "Small Random Read benchmark "), args.size() - 8);
  EXPECT_TRUE(fs::is_empty(disk));
  fs::remove_all(disk);
  if (!shm.empty()) {
    EXPECT_TRUE(fs::is_empty(shm));
    fs::remove_all(shm);
  }
}

/// A pseudo-terminal: what the program writes on it is read back here, keys are typed into it.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) slave_ = ::ptsname(master_);
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  bool ready() const { return !slave_.empty(); }
  const std::string& path() const { return slave_; }
  void type(const std::string& keys) const { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  /// Reads what the program shows until it holds `part`; false after `seconds`.
  bool wait_for(const std::string& part, int seconds = 10) {
    for (int i = 0; i < seconds * 20 && shown.find(part) == std::string::npos; ++i) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown.find(part) != std::string::npos;
  }
  std::string shown;

 private:
  int master_ = -1;
  std::string slave_;
};

/// What is waiting in a pipe, without blocking.
std::string drain(int fd) {
  std::string text;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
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
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_t pid = start_with(args, {.in = in[0], .out = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    if (reads_first_block) {
      char buffer[512];
      EXPECT_GT(::read(out[0], buffer, sizeof buffer), 0);
    }
    ::close(out[0]);
    std::optional<int> status = wait_at_most(pid, 60);
    ::close(in[1]);
    if (!status) ::kill(pid, SIGKILL), status = wait_for(pid);
    EXPECT_EQ(status, 141);
    EXPECT_TRUE(fs::is_empty(bench_dir));
    EXPECT_EQ(last_line(read_file(log)), "*** Benchmark stopped: its standard output's reader went away (exit status 141)\n");
    EXPECT_NE(read_file(out_dir / "stderr").find("Cannot write to standard output: Broken pipe (its reader went away)\n"),
              std::string::npos)
        << read_file(out_dir / "stderr");
    for (const fs::directory_entry& left : fs::directory_iterator(bench_dir)) fs::remove(left.path());
  }
}

TEST_F(MimetraProgram, TheBreakQuestionIsAskedOnTheTerminalWhenTheOutputIsAPipe) {
  // `mimetra ... | cat` typed at a terminal; the same Ctrl-C ends cat, so the pipe's reader
  // goes away just as the question is asked.
  struct Case {
    const char* what;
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
    Terminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal here";
    fs::path log = out_dir / "q.log";
    fs::remove(log);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = start_with({bench_dir.string(), "/COUNT=0", "/INTERVAL=0", "/LOGFILE=" + log.string()},
                           {.out = out[1], .terminal = terminal.path()});
    ::close(out[1]);
    ASSERT_TRUE(wait_for_file(log, "Total Elapsed Time"));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    bool asked = terminal.wait_for("Do you really want to abort (Y/N) ");
    EXPECT_TRUE(asked) << terminal.shown;
    EXPECT_EQ(drain(out[0]).find("Do you really"), std::string::npos);
    ::close(out[0]);
    if (*c.key) {
      terminal.type(c.key);
    } else {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    std::optional<int> status = wait_at_most(pid, 10);
    if (!status) {
      // Not ended: the question was never seen, or the signal waits for a key.
      terminal.type("y");
      status = wait_at_most(pid, 10);
      if (!status) ::kill(pid, SIGKILL), status = wait_for(pid);
      ADD_FAILURE() << "still running; status after more: " << *status;
      continue;
    }
    EXPECT_EQ(*status, c.status);
    if (*c.key == 'y') {
      EXPECT_TRUE(terminal.wait_for("Aborting....", 2)) << terminal.shown;
    }
    EXPECT_TRUE(fs::is_empty(bench_dir));
    EXPECT_EQ(last_line(read_file(log)), c.last);
  }
}

TEST_F(MimetraProgram, ATerminationWhileTheQuestionWaitsIsObeyedAtOnce) {
  std::string log = (out_dir / "w.log").string();
  int stdin_fd;
  pid_t pid = start({bench_dir.string(), "/COUNT=0", "/LOGFILE=" + log}, stdin_fd);
  ASSERT_TRUE(wait_for_console("Pausing (0 min)"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(wait_for_console("Do you really want to abort (Y/N) "));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::optional<int> status = wait_at_most(pid, 10);
  if (!status) {
    EXPECT_EQ(::write(stdin_fd, "n", 1), 1);  // what the waiting program needs to go on
    ::close(stdin_fd);
    ADD_FAILURE() << "the termination waited for a key; status after it: " << wait_for(pid);
    return;
  }
  ::close(stdin_fd);
  EXPECT_EQ(*status, 143);
  EXPECT_EQ(console().find("Aborting"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(bench_dir));
  EXPECT_EQ(last_line(read_file(log)), "*** Benchmark ended by a termination signal (exit status 143)\n");
}

}  // namespace
