// MIMETRA's replay of a capture log run as a real process, its calls seen by strace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "tests/support/files.h"
#include "tests/support/log_builder.h"
#include "tests/support/process.h"

namespace {

namespace fn = capture_log::fn;
namespace fs = std::filesystem;
using suite_test::LogBuilder;

// The shell starts strace, so a missing program comes back as a nonzero status; SetUp then skips
// the test.
bool strace_available() { return suite_test::run_shell("strace -V >/dev/null 2>&1").status == 0; }

/// One call as strace -y showed it: the descriptor's path (the new one's for an openat).
struct Traced {
  // `args` keeps the raw text between the parentheses, because the tests search it for open flags,
  // transfer sizes and entry counts.
  std::string call, path, args;
  long long result = 0;
};

/// The calls MIMETRA made between the console's "Replaying" line and its "Replay done"
/// line: the timed run, without the preparation and the clean-up.
struct Trace {
  std::vector<Traced> run;  ///< the timed run
  // Holds the calls in `run` too; writes to the standard output and calls on pipes are in neither
  // list.
  std::vector<Traced> all;  ///< everything
};

// Takes the trace line by line and finds the path by the kind of call: an openat's in its result,
// an unlinkat's or mkdirat's from folder and name, that of other calls from the descriptor they
// take first. Lines that show no finished call with a numeric result are passed over.
Trace read_trace(const std::string& path) {
  // Matches lines such as `812 openat(...) = 5</tmp/x>`: process number, call, arguments, result
  // and the path of a new descriptor. The leading number is required, and strace puts it there
  // because replay() gives it -f together with -o.
  static const std::regex line_re(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)(<([^>]*)>)?)");
  static const std::regex fd_re(R"(^-?\d+<([^>]*)>)");
  static const std::regex at_re(R"(^(?:AT_FDCWD|\d+<([^>]*)>), \"([^\"]*)\")");
  Trace trace;
  std::ifstream in(path);
  std::string line;
  int stage = 0;  // 0 before the run, 1 in it, 2 after
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, line_re)) continue;
    Traced t{m[1], "", m[2], std::stoll(m[3])};
    std::smatch a;
    if (t.call == "openat") {
      // A failed openat returns no descriptor that strace could annotate, so its path stays empty.
      t.path = m[5];
    } else if (t.call == "unlinkat" || t.call == "mkdirat") {
      if (std::regex_search(t.args, a, at_re)) t.path = std::string(a[1]) + "/" + std::string(a[2]);
    } else if (std::regex_search(t.args, a, fd_re)) {
      t.path = a[1];
    }
    // The console lines mark the borders of the timed run. The search includes the opening quote,
    // so the text must stand at the start of a write. These writes are then dropped, as they
    // belong to the console and not to the replayed files.
    if (t.call == "write" && t.args.starts_with("1<")) {
      if (t.args.find("\"Replaying ") != std::string::npos) stage = 1;
      if (t.args.find("\"Replay done") != std::string::npos) stage = 2;
      continue;
    }
    // A sanitized build's runtime probes memory through a pipe of its own: no call of the run.
    if (t.path.starts_with("pipe:")) continue;
    trace.all.push_back(t);
    if (stage == 1) trace.run.push_back(t);
  }
  return trace;
}

// Gives each test its own `bench` folder to replay in and a separate `out` folder for logs and
// traces. Keeping the two apart is what lets a test demand that `bench` is empty at the end.
class ReplayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, and the test body does not run; the folders are made
    // only past this point.
    if (!strace_available()) GTEST_SKIP() << "strace is not installed";
    fs::create_directory(bench);
    fs::create_directory(out);
  }

  /// Replays `log` on the bench folder under strace; the exit status.
  int replay(const LogBuilder& log, const std::string& extra = "/SEED=5") {
    const std::string log_path = log.write(out + "/mon.log");
    // The trace has to include whatever the tests count or forbid. execve is among them so that an
    // exec started by the replay would turn up as an unexpected call, and mkdirat shows where
    // folders are made.
    std::string command = "strace -f -y -qq -e trace=openat,read,write,lseek,close,unlinkat,getdents64,fcntl,execve,mkdirat";
    // Each word is quoted for the shell. `extra` takes the place of the default seed, so a test
    // that passes "/DIRECT" runs without a /SEED switch.
    for (const std::string& word : {std::string("-o"), out + "/trace", suite_test::program_path("mimetra"), "/REPLAY=" + log_path,
                                    extra, "/LOGFILE=" + out + "/replay.log", bench}) {
      command += ' ';
      command += suite_test::shell_quoted(word);
    }
    // A sanitized build's leak check cannot run under a tracer; the rest of it can.
    last = suite_test::run_shell(command, {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
    // The trace is read whatever the exit status, so `trace` and `last` describe the same, most
    // recent replay.
    trace = read_trace(out + "/trace");
    return last.status;
  }

  /// The part of a path inside the replay folder ("src/in.h"), or empty for a path outside it.
  std::string in_folder(const std::string& path) const {
    // The replay folder's name goes on after this prefix, so the search for the slash starts
    // behind it: "<bench>/mimetra-replay-7/src/in.h" gives "src/in.h", and the folder itself, with
    // no further slash, gives ".".
    const std::string prefix = bench + "/mimetra-replay-";
    if (!path.starts_with(prefix)) return {};
    std::size_t slash = path.find('/', prefix.size());
    return slash == std::string::npos ? std::string(".") : path.substr(slash + 1);
  }

  // Must stay ahead of `bench` and `out`: members are initialised in the order of their
  // declaration, and both paths are built from it.
  suite_test::TempDir root{"replay-run"};
  std::string bench = root / "bench";
  std::string out = root / "out";
  suite_test::ProcessResult last;
  Trace trace;
};

// Replays one log holding records of many kinds, then sorts the traced calls by kind and compares
// their counts, bytes and listed entries with what the log asked for.
TEST_F(ReplayProgram, EveryRecordKindBecomesItsCallAsTraced) {
  LogBuilder log;
  log.stamp(0, 0)
      .open(1, fn::create, 5, 3, "/w/made.txt")
      .transfer(1, fn::write, 5, 3, 30000)
      .transfer(1, fn::write, 5, 3, 24)
      .lock(1, 5, 3, 0)
      .lock(1, 5, 3, 1)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::create_unique, 6, 4, "/w/tmp1")
      .transfer(1, fn::write, 6, 4, 10)
      .handle(1, fn::close, 6, 4)
      .open(1, fn::extended_open, 5, 3, "/w/ext.dat")
      .transfer(1, fn::write, 5, 3, 300)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::open, 5, 3, "/src/in.h")
      .transfer(1, fn::read, 5, 3, 4096)
      .transfer(1, fn::read, 5, 3, 1000)
      .transfer(1, fn::read, 5, 3, 0)
      .handle(1, fn::lseek, 5, 3)
      .transfer(1, fn::read, 5, 3, 512)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::open, 7, 5, "/w/made.txt")
      .handle(1, fn::lseek, 7, 5)
      .transfer(1, fn::read, 7, 5, 100)
      .transfer(1, fn::read, 7, 5, 50)
      .handle(1, fn::close, 7, 5)
      .name(1, fn::remove, "/w/tmp1")
      .name(1, fn::find_first, "/src")
      .find_next(1)
      .find_next(1)
      .find_next(1)
      .name(1, fn::exec, "/bin/true")
      // Left out, and counted: a standard handle, a close of nothing, a device, an FCB
      // call, a loss marker.
      .transfer(1, fn::write, 1, 1, 80)
      .handle(1, fn::close, 1, capture_log::kNoSftEntry)
      .open(1, fn::open, 5, 3, "/dev/null")
      .transfer(1, fn::read, 5, 3, 10)
      .handle(1, fn::close, 5, 3)
      .fcb(1, fn::fcb_open, 'A', "FILE    ", "TXT")
      .body(1, capture_log::records_lost_body(3));
  ASSERT_EQ(replay(log), 0) << last.out << last.err;

  std::map<std::string, int> calls;
  std::map<std::string, long long> read_bytes, written_bytes;
  // Paths opened as folders. Their closes are left out of the count below, since they end a
  // listing and stand for no close record.
  std::set<std::string> folders;
  long long entries = 0;
  for (const Traced& t : trace.run) {
    const std::string where = in_folder(t.path);
    ASSERT_FALSE(where.empty()) << "a call outside the replay folder: " << t.call << " " << t.path;
    ASSERT_GE(t.result, 0) << t.call << " " << t.path << " failed";
    if (t.call == "openat") {
      const bool dir = t.args.find("O_DIRECTORY") != std::string::npos;
      if (dir) folders.insert(t.path);
      // The open flags tell three kinds apart: O_DIRECTORY is a listing, O_CREAT a create, and
      // anything else a plain open.
      ++calls[dir ? "find first" : (t.args.find("O_CREAT") != std::string::npos ? "create" : "open")];
    } else if (t.call == "read" || t.call == "write") {
      ++calls[t.call];
      (t.call == "read" ? read_bytes : written_bytes)[where] += t.result;
    } else if (t.call == "close") {
      if (!folders.contains(t.path)) ++calls["close"];
    } else if (t.call == "getdents64") {
      // One getdents64 can return many entries, so its calls do not match the find records one to
      // one. The entry counts strace prints are added up instead.
      std::smatch m;
      static const std::regex entries_re(R"(/\* (\d+) entries \*/)");
      if (std::regex_search(t.args, m, entries_re)) entries += std::stoll(m[1]);
    } else if (t.call == "fcntl") {
      // Locks and unlocks both go through F_SETLK; fcntl calls with other commands are not
      // counted.
      if (t.args.find("F_SETLK") != std::string::npos) ++calls["lock"];
    } else {
      ++calls[t.call];
    }
  }
  // The create and the create_unique carry O_CREAT; the extended open, in.h and the second open of
  // made.txt do not, which makes 2 and 3. The six reads include the one of zero bytes. No execve
  // may appear, although the log has an exec record.
  const std::map<std::string, int> expected{{"create", 2}, {"open", 3}, {"find first", 1}, {"read", 6},
                                            {"write", 4},  {"close", 5}, {"lseek", 2},     {"unlinkat", 1},
                                            {"lock", 2}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(entries, 4);  // the find first's entry and three more
  // made.txt gets 30000 + 24 = 30024 bytes; the second open of that file only reads.
  EXPECT_EQ(written_bytes, (std::map<std::string, long long>{{"w/made.txt", 30024}, {"w/tmp1", 10}, {"w/ext.dat", 300}}));
  // The file read from its start is made as long as what was read of it before the seek.
  EXPECT_EQ(read_bytes, (std::map<std::string, long long>{{"src/in.h", 5608}, {"w/made.txt", 150}}));

  const std::string log_text = suite_test::read_file(out + "/replay.log");
  // The refused /dev/null shows up under three reasons: the name itself, the read on it and its
  // close. A loss marker counts with the number of records it stands for, here 3.
  for (const char* reason : {"1  writes on entries with no file open", "1  closes that closed no file",
                             "1  devices and system files", "1  reads on files left out", "1  closes on files left out", "1  FCB calls",
                             "3  records the capture lost"})
    EXPECT_NE(log_text.find(reason), std::string::npos) << reason << "\n" << log_text;
  EXPECT_NE(log_text.find("offsets after seeks from seed 5"), std::string::npos);
  EXPECT_NE(log_text.find("   exec                 1"), std::string::npos) << log_text;
  EXPECT_TRUE(fs::is_empty(bench)) << "the replay folder stays behind";
}

// The sizes in this log are no multiples of a block, so each nonzero transfer has to be rounded
// before a direct file accepts it.
TEST_F(ReplayProgram, DirectTransfersKeepToTheDevicesBlocks) {
  LogBuilder log;
  log.stamp(0, 0)
      .open(1, fn::open, 5, 3, "/src/in.h")
      .transfer(1, fn::read, 5, 3, 1000)
      .transfer(1, fn::read, 5, 3, 3000)
      .handle(1, fn::lseek, 5, 3)
      .transfer(1, fn::read, 5, 3, 700)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::create, 6, 4, "/out/o")
      .transfer(1, fn::write, 6, 4, 10)
      .transfer(1, fn::write, 6, 4, 5000)
      .handle(1, fn::close, 6, 4);
  ASSERT_EQ(replay(log, "/DIRECT"), 0) << last.out << last.err;
  const std::string log_text = suite_test::read_file(out + "/replay.log");
  std::smatch m;
  // The block size depends on where the test runs, so it is taken from the program's own log.
  // Without that line the run had no direct transfers, and there is nothing to check.
  if (!std::regex_search(log_text, m, std::regex(R"(rounded up to a multiple of (\d+) bytes)")))
    GTEST_SKIP() << "no direct transfers where the test runs:\n" << log_text;
  const long long alignment = std::stoll(m[1]);
  int opens = 0, transfers = 0;
  for (const Traced& t : trace.run) {
    if (t.call == "openat") {
      ++opens;
      EXPECT_NE(t.args.find("O_DIRECT"), std::string::npos) << t.args;
    } else if (t.call == "read" || t.call == "write" || t.call == "lseek") {
      ++transfers;
      // For a seek the result is the offset reached, for a transfer the bytes moved. With blocks
      // of 512, the read of 1000 has to return 1024, which needs a file made long enough
      // beforehand.
      EXPECT_EQ(t.result % alignment, 0) << t.call << " " << t.args << " = " << t.result;
      if (t.call != "lseek") {
        std::smatch size;
        // The last argument of a read or write is the size asked for; checking it as well as the
        // result covers both sides of the call.
        ASSERT_TRUE(std::regex_search(t.args, size, std::regex(R"((\d+)$)")));
        EXPECT_EQ(std::stoll(size[1]) % alignment, 0) << t.args;
      }
    }
  }
  EXPECT_EQ(opens, 2);
  // Three reads, two writes and one seek.
  EXPECT_EQ(transfers, 6);
  EXPECT_NE(log_text.find("transfers direct (O_DIRECT)"), std::string::npos);
}

TEST_F(ReplayProgram, NamesThatTryToLeaveTheFolderStayInsideOrAreRefused) {
  // What a replay that followed the names would hit: beside the bench folder.
  ASSERT_TRUE(suite_test::write_file(root / "victim", "keep me"));
  // Leads out of the test's root and back in by its name. Put after "w/../../" it reaches the
  // victim from the bench folder, as "../victim" does, while "../../victim" reaches it from the
  // replay folder one level deeper.
  const std::string up = "../" + fs::path(root.path()).filename().string() + "/victim";
  LogBuilder log;
  log.stamp(0, 0)
      .open(1, fn::create, 5, 3, "../victim")
      .transfer(1, fn::write, 5, 3, 100)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::create, 5, 3, "w/../../" + up)
      .handle(1, fn::close, 5, 3)
      .name(1, fn::remove, "../../victim")
      .name(1, fn::find_first, "../..")
      .open(1, fn::create, 5, 3, "/../../../escaped.txt")  // the top's ".." is the top
      .transfer(1, fn::write, 5, 3, 7)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::create, 5, 3, "C:\\..\\..\\DOS\\X.TXT")
      .handle(1, fn::close, 5, 3)
      .name(1, fn::remove, "/tmp/../../escaped.txt");
  ASSERT_EQ(replay(log), 0) << last.out << last.err;
  EXPECT_EQ(suite_test::read_file(root / "victim"), "keep me");
  // The four are two creates, a remove and a find first. The absolute names are not among them,
  // since their ".." stops at the top.
  EXPECT_NE(last.out.find("4  names that climb out of the replay folder"), std::string::npos) << last.out;
  // Whatever the run made, wrote or deleted, the replay folder included, lies in that folder.
  std::map<std::string, int> made;
  // Goes through `all` and not `run`, so the preparation and the clean-up are held to the same
  // folder.
  for (const Traced& t : trace.all) {
    const bool changes = t.call == "mkdirat" || t.call == "unlinkat" ||
                         (t.call == "openat" && (t.args.find("O_CREAT") != std::string::npos ||
                                                 t.args.find("O_RDWR") != std::string::npos ||
                                                 t.args.find("O_WRONLY") != std::string::npos));
    if (!changes || t.path.starts_with(out + "/")) continue;  // the run's own log
    EXPECT_TRUE(t.path.starts_with(bench + "/mimetra-replay-")) << t.call << " " << t.path;
    ++made[t.call + " " + in_folder(t.path)];
  }
  EXPECT_EQ(made["openat escaped.txt"], 1);
  EXPECT_EQ(made["openat C/DOS/X.TXT"], 1);
  // The log's own remove deletes the file, so the clean-up finds none of that name and the count
  // stays at one.
  EXPECT_EQ(made["unlinkat escaped.txt"], 1);
  EXPECT_TRUE(fs::is_empty(bench));
}

TEST_F(ReplayProgram, AFileThatIsNoCaptureLogIsRefusedBeforeAnythingIsMade) {
  ASSERT_TRUE(suite_test::write_file(out + "/notes.txt", "These are notes, not a capture.\n"));
  auto result = suite_test::run_process({suite_test::program_path("mimetra"), "/REPLAY=" + out + "/notes.txt",
                                         "/LOGFILE=" + out + "/replay.log", "/JSON=" + out + "/r.json", bench});
  // A file that is no log ends with status 2, whereas switches that do not go together end with 1.
  // The missing log file and JSON file show that the capture is read before any output is opened.
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("is not a capture log"), std::string::npos) << result.err;
  EXPECT_FALSE(suite_test::path_exists(out + "/replay.log"));
  EXPECT_FALSE(suite_test::path_exists(out + "/r.json"));
  EXPECT_TRUE(fs::is_empty(bench));
}

TEST_F(ReplayProgram, SwitchesThatCannotGoWithAReplayAreRefusedBeforeAnythingIsMade) {
  LogBuilder log;
  // A valid log, so that the refusal can come from the switches alone.
  log.stamp(0, 0).open(1, fn::create, 5, 3, "/w/made.txt").handle(1, fn::close, 5, 3);
  const std::string log_path = log.write(out + "/mon.log");
  struct Case {
    std::vector<std::string> args;
    std::string told;  ///< on standard error
  } cases[] = {
      {{"/REPLAY=" + log_path, "/COLD"}, "/COLD and /DURATION do not apply to it"},
      {{"/REPLAY=" + log_path, "/DURATION=1"}, "/COLD and /DURATION do not apply to it"},
      {{"/REPLAY=" + log_path, "/JOBS=2"}, "/JOBS does not apply to it"},
      {{"/SEED=3"}, "/SEED sets the offsets of a replay: it needs /REPLAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told);
    std::vector<std::string> args{suite_test::program_path("mimetra")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Added to every case, so that a run which got past the switches would leave a log file or
    // something in the bench folder to be noticed.
    args.insert(args.end(), {"/LOGFILE=" + out + "/replay.log", bench});
    auto result = suite_test::run_process(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.told), std::string::npos) << result.err;
    EXPECT_FALSE(suite_test::path_exists(out + "/replay.log"));
    EXPECT_TRUE(fs::is_empty(bench));
  }
}

}  // namespace
