// The one-command form on real programs: exact records for a program of known calls, a
// shell script, HEXORA's listing, concurrent processes, and a tracee killed mid-call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/capture/capture_run.h"
#include "tests/support/process.h"

namespace capture_test {
namespace {

// A marker's delete record names it in the probe's working directory: "41 @@begin"
// stands for it, whatever that directory is.
std::string as_marker(const std::string& line) {
  std::size_t leaf = line.rfind("/@@");
  if (line.rfind("41 /", 0) != 0 || leaf == std::string::npos) return line;
  return "41 " + line.substr(leaf + 1);
}

// The probe's own records, from its first marker to its last; what the loader does for
// the exec'd image, between the exec record and the after-exec marker, is left out.
std::vector<std::string> probe_records(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  bool inside = false, loading = false;
  for (const std::string& raw : all) {
    const std::string line = as_marker(raw);
    if (line == "41 @@begin") inside = true;
    if (!inside) continue;
    if (line == "41 @@after-exec") loading = false;
    if (!loading) out.push_back(line);
    if (line.rfind("4B ", 0) == 0) loading = true;
    if (line == "41 @@end") break;
  }
  return out;
}

// A record line with its entry number replaced by "*".
std::string without_entry(const std::string& line) {
  static const std::string kHandleKinds[] = {"3C", "3D", "3E", "3F", "40", "42", "5A", "5C", "6C"};
  std::string code = line.substr(0, 2);
  if (std::find(std::begin(kHandleKinds), std::end(kHandleKinds), code) == std::end(kHandleKinds)) return line;
  std::size_t e = line.find(" e");
  if (e == std::string::npos) return line;
  std::size_t end = e + 2;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return line.substr(0, e + 2) + "*" + line.substr(end);
}

// The probe run under capture in one of its modes, and the records it must leave from
// its first marker to its last, exactly and in order.
struct ProbeScenario {
  const char* name;  ///< what the run shows, as the test is named
  const char* mode;
  /// The probe's argument after its folder, one run each, where the mode takes one.
  std::vector<const char*> cases = {""};
  /// The records, given the probe's folder (with its trailing "/" in `d`).
  std::vector<std::string> (*records)(const std::string& folder, const std::string& d);
  /// The probe works in a folder of its own inside the test's, not beside the log.
  bool own_folder = false;
};

// A close_range that closed nothing: both files are still there to be read and closed.
std::vector<std::string> both_files_kept_open(const std::string&, const std::string& d) {
  return {"41 @@begin", "6C h3 e0 " + d + "data.bin", "6C h4 e1 " + d + "other.bin", "3F h3 e0 0",
          "3E h3 e0", "3E h4 e1", "41 @@end"};
}

const ProbeScenario kProbeScenarios[] = {
    {.name = "ProbeCallsGiveExactRecordsInOrder",
     .mode = "calls",
     .records = [](const std::string& work, const std::string& d) -> std::vector<std::string> {
       return {
           "41 @@begin",
           "3C h3 e0 " + d + "data.bin",
           "40 h3 e0 100",
           "40 h3 e0 65535",  // 70000 bytes: a full DOS transfer and the rest
           "40 h3 e0 4465",
           "40 h3 e0 20",  // writev: both buffers
           "42 h3 e0",     // pwrite: a seek, then the write
           "40 h3 e0 5",
           "42 h3 e0",
           "5C h3 e0 0",  // fcntl lock and unlock
           "5C h3 e0 1",
           "5C h3 e0 0",  // flock and its release
           "5C h3 e0 1",
           "40 h4 e0 3",  // the dup shares the entry
           "3E h3 e255",  // so this close closes nothing: the file stays open through 4
           "3E h4 e0",
           "3D h3 e0 " + d + "data.bin",
           "3F h3 e0 100",
           "3F h3 e0 65535",
           "3F h3 e0 4485",
           "42 h3 e0",  // pread
           "3F h3 e0 10",
           "3F h3 e0 0",  // readv at the end of the file
           "3E h3 e0",
           "6C h3 e0 " + d + "ext.dat",
           "3E h3 e0",
           "3C h3 e0 " + d + "uniq.dat",  // exclusive: a create
           "3E h3 e0",
           "5A h3 e0 " + work,  // an unnamed temporary file in the directory
           "3E h3 e0",
           "3C h4 e0 " + d + "sub/x.txt",  // relative to the dirfd, dots removed
           "3E h4 e0",
           "4E " + d + "sub",  // the listing: ".", ".." and x.txt
           "4F",
           "4F",
           "3D h3 e0 " + d + "data.bin",
           "3C h4 e1 " + d + "copy.bin",
           "3F h3 e0 100",  // sendfile
           "40 h4 e1 100",
           "42 h3 e0",  // copy_file_range from a given offset
           "3F h3 e0 50",
           "40 h4 e1 50",
           "42 h3 e0",  // copy_file_range from the end: a read of nothing, and no write
           "3F h3 e0 0",
           "42 h3 e0",  // sendfile from the end, the same
           "3F h3 e0 0",
           "3E h3 e0",
           "3E h4 e1",
           "41 " + d + "copy.bin",
           "3D h3 e0 " + d + "data.bin",
           "3F h3 e0 5",  // the forked child, on the shared entry
           "3E h3 e255",  // the parent still holds it
           "3F h3 e0 5",
           "3E h3 e0",
           "3D h3 e0 " + d + "data.bin",  // opened by a thread, closed by main
           "3E h3 e0",
           "3F h0 e254 0",  // standard input (/dev/null) is the standard device; the write to 1 is not logged
           "3D h3 e0 " + d + "data.bin",
           "3D h4 e1 " + d + "data.bin",
           "4B " + probe_path(),
           "41 @@after-exec",
           "3F h3 e0 5",                  // kept across the exec; the read of 4 failed
           "3D h4 e1 " + d + "data.bin",  // the close-on-exec entry was freed
           "41 @@end",
       };
     },
     .own_folder = true},
    {.name = "ExecFromASecondThreadKeepsTheDescriptors",
     .mode = "thread-exec",
     .records = [](const std::string&, const std::string& d) -> std::vector<std::string> {
       return {
           "41 @@begin",
           "6C h3 e0 " + d + "data.bin",
           "40 h3 e0 10",
           "42 h3 e0",
           "4B " + probe_path(),
           "41 @@after-exec",
           "3F h3 e0 5",
           "3D h4 e1 " + d + "data.bin",
           "41 @@end",
       };
     }},
    {.name = "DuplicatesVectorsSpliceAndLongPaths",
     .mode = "more",
     .records = [](const std::string&, const std::string& d) -> std::vector<std::string> {
       const std::string deep =
           d + "a-directory-with-a-rather-long-name/and-another-one-below-it/file-at-the-end.txt";
       EXPECT_GT(deep.size(), 79u) << "the path must be too long for its record";
       return {
           "41 @@begin",
           "3C h3 e0 " + d + "c.dat",  // creat
           "42 h3 e0",                 // pwritev: a seek, then both buffers
           "40 h3 e0 20",
           "40 h10 e0 3",  // F_DUPFD_CLOEXEC shares the entry
           "3D h4 e1 " + d + "c.dat",
           "3F h10 e1 5",  // dup2 moved 10 onto 4's entry
           "3E h3 e255",   // dup3's copy still holds it
           "3E h11 e0",
           "3E h4 e255",
           "3E h10 e1",
           "3D h3 e0 " + d + "c.dat",
           "42 h3 e0",  // preadv
           "3F h3 e0 10",
           "42 h3 e0",  // splice from a given offset into the pipe: the pipe's end is no file
           "3F h3 e0 4",
           "42 h3 e0",  // a splice from the end moves nothing
           "3F h3 e0 0",
           // (the read from the pipe makes no record)
           "3C h6 e1 " + d + "o2.dat",                       // openat2
           "3C h7 e2 /..." + deep.substr(deep.size() - 75),  // the path's end, marked as cut
           "41 " + d + "o2.dat",
           "41 @@end",
       };
     }},
    {.name = "ChildMadeUntracedStaysTracedAndWorks",
     .mode = "untraced",
     .records = [](const std::string&, const std::string& d) -> std::vector<std::string> {
       return {"41 @@begin", "6C h3 e0 " + d + "data.bin", "3F h3 e0 0", "3E h3 e0", "41 @@end"};
     }},
    // The child's close frees entry 0 and its open takes it again: the parent's read and
    // close are of the child's file.
    {.name = "ChildSharingTheDescriptorTableChangesTheParentsHandles",
     .mode = "shared-table",
     .records = [](const std::string&, const std::string& d) -> std::vector<std::string> {
       return {"41 @@begin", "6C h3 e0 " + d + "one.bin", "3E h3 e0", "6C h3 e0 " + d + "two.bin",
               "3F h3 e0 0", "3E h3 e0", "41 @@end"};
     }},
    // A close_range that closes nothing (a range above every descriptor, bad flags, an
    // empty range) forgets no handle.
    {.name = "CloseRangeTheKernelRefusesOrFindsEmptyForgetsNoHandle",
     .mode = "close-range",
     .cases = {"0", "1", "2"},
     .records = both_files_kept_open},
    {.name = "CloseRangeClosesEachFileAsCloseWould",
     .mode = "close-range-closes",
     .records = [](const std::string&, const std::string& d) -> std::vector<std::string> {
       return {
           "41 @@begin",
           "6C h3 e0 " + d + "data.bin",
           "6C h4 e1 " + d + "other.bin",
           "3E h3 e255",  // descriptor 5 still holds data.bin
           "3E h4 e1",
           "3E h5 e0",
           "6C h3 e0 " + d + "third.bin",  // entry 0 is free again, and the analyser knows it
           "3F h3 e0 0",
           "3E h3 e0",
           "41 @@end",
       };
     }},
    // Calls made through the 32-bit entry are file activity like any other.
    {.name = "CallsThroughThe32BitEntryAreRecorded",
     .mode = "int80",
     .records = [](const std::string&, const std::string& d) -> std::vector<std::string> {
       return {
           "41 @@begin",
           "3C h3 e0 " + d + "i386.txt",
           "40 h3 e0 5",
           "40 h3 e0 5",  // writev with 32-bit iovecs
           "3E h3 e0",
           "41 " + d + "i386.txt",
           "41 @@end",
       };
     }},
};

class ProbeRun : public ::testing::Test {
 public:
  explicit ProbeRun(const ProbeScenario& s) : s_(s) {}

  void TestBody() override {
    for (const char* extra : s_.cases) {
      SCOPED_TRACE(extra);
      TempDir dir;
      const std::string log = dir / "cap.log";
      const std::string folder = s_.own_folder ? dir / "work" : dir.path();
      if (s_.own_folder) {
        ASSERT_EQ(0, shell_status("mkdir " + folder));
      }
      const std::string err = dir / "err.txt";
      ASSERT_EQ(0, shell_status(vigilux_path() + " " + log + " -- " + probe_path() + " " + s_.mode + " " + folder +
                                " " + extra + " </dev/null >/dev/null 2>" + err))
          << read_file(err);
      const std::vector<std::string> lines = describe_log(log);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ("FF", lines.front());
      EXPECT_EQ(s_.records(folder, folder + "/"), probe_records(lines));
    }
  }

 private:
  const ProbeScenario& s_;
};

TEST(OneCommand, HugeWriteCountsTheKernelRefusesAreOneFullPart) {
  TempDir dir;
  std::string log = dir / "cap.log";
  // Bounded: a capture that made a record for every 65535 bytes of 2^64 would never end.
  ASSERT_EQ(0, shell_status("timeout -k 5 60 " + vigilux_path() + " " + log + " -- " + probe_path() + " huge-write " +
                         dir.path() + " 2>/dev/null"));
  // Between the markers: the write, then the writev. Both fail, so each is the first of
  // the 65535-byte parts it would have been; a vector whose sum wrapped round to 0 would
  // be a write of nothing.
  std::vector<std::uint64_t> totals;
  std::vector<std::size_t> parts;
  for (const capture_log::RawRecord& r : read_log(log)) {
    if (r.function() == capture_log::fn::remove) {
      totals.push_back(0);
      parts.push_back(0);
    } else if (r.function() == capture_log::fn::write && !totals.empty()) {
      totals.back() += capture_log::decode_fixed16(r.data() + 2);
      ++parts.back();
    }
  }
  ASSERT_EQ(3u, totals.size());
  for (std::size_t call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(65535u, totals[call]);
    EXPECT_EQ(1u, parts[call]);
  }
}

TEST(OneCommand, LogStartsWithTimeStampOfNow) {
  TempDir dir;
  std::string log = dir / "cap.log";
  std::time_t before = std::time(nullptr);
  ASSERT_EQ(0, shell_status(vigilux_path() + " " + log + " -- /bin/true 2>/dev/null"));
  std::vector<capture_log::RawRecord> records = read_log(log);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(9, records[0].length);
  EXPECT_EQ(capture_log::fn::time_stamp, records[0].function());
  std::int32_t seconds = static_cast<std::int32_t>(capture_log::decode_fixed32(records[0].data()));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, std::time(nullptr));
  // Ticks count from local midnight at 18.2 a second: never more than a day's worth.
  for (const auto& r : records) EXPECT_LT(r.ticks(), 1572480u + 1);
}

TEST(OneCommand, ExitStatusIsTheCommands) {
  TempDir dir;
  struct Case {
    std::string command;
    int status;
  };
  const Case cases[] = {
      {"/bin/true", 0},
      {"/bin/sh -c 'exit 7'", 7},
      {"/bin/sh -c 'kill -TERM $$'", 128 + SIGTERM},
      {"/nonexistent/program", 127},
      // There and not runnable, as shells tell it apart from not there.
      {"/etc/passwd", 126},
      {dir.path(), 126},
      // The command gets SIGPIPE as VIGILUX was given it, though VIGILUX ignores it.
      {"/bin/sh -c 'kill -PIPE $$; exit 3'", 128 + SIGPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.status, shell_status(vigilux_path() + " " + dir / "cap.log" + " -- " + c.command + " 2>/dev/null"));
  }
}

TEST(OneCommand, GoesOnWhenTheReaderOfItsMessagesHasGone) {
  // `vigilux LOG -- make 2>&1 | head`: once head has gone, VIGILUX's own messages fail;
  // neither VIGILUX nor its capture nor the command may end with them. The pipe's reader
  // is gone before VIGILUX starts, so its first message already finds it gone.
  TempDir dir;
  std::string quiet = dir / "quiet.log";
  std::string log = dir / "cap.log";
  std::string command = probe_path() + " churn " + dir.path() + " 10";
  ASSERT_EQ(0, shell_status(vigilux_path() + " " + quiet + " -- " + command + " 2>/dev/null"));
  std::string script = dir / "gone.py";
  ASSERT_TRUE(suite_test::write_file(script,
             "import os, subprocess, sys\n"
             "r, w = os.pipe()\n"
             "os.close(r)\n"
             "sys.exit(subprocess.run(sys.argv[1:], stdout=w, stderr=w).returncode)\n"));
  EXPECT_EQ(0, shell_status("python3 " + script + " " + vigilux_path() + " " + log + " -- " + command));
  EXPECT_EQ(read_log(quiet).size(), read_log(log).size());
}

TEST(OneCommand, ASetUserIdProgramIsToldToRunWithoutItsPrivileges) {
  // Only ptrace takes them away, and only from a user who is not root.
  if (bpf_run()) GTEST_SKIP() << "the BPF path leaves a program's privileges alone";
  if (geteuid() != 0) GTEST_SKIP() << "making a set-user-ID program of another user needs root";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  struct statvfs fs{};
  ASSERT_EQ(0, statvfs(dir.path().c_str(), &fs));
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << dir.path() << " is mounted nosuid";
  chmod(dir.path().c_str(), 0777);
  const std::string id = dir / "id";
  ASSERT_EQ(0, shell_status("cp /usr/bin/id " + id + " && chmod 4755 " + id + " && cp /usr/bin/id " + dir / "plain"));
  const std::string command = id + " -u; " + id + " -u; " + dir / "plain" + " -u";
  const ProcessResult r = suite_test::run_process({vigilux_path(), dir / "cap.log", "--", "/bin/sh", "-c", command},
                                                  {.env = {{"VIGILUX_CAPTURE", "ptrace"}}, .user = kNobody});
  EXPECT_EQ(0, r.status) << r.err;
  // Uncaptured the first two would say 0; the notice comes once, and not for the plain copy.
  EXPECT_EQ("65534\n65534\n65534\n", r.out);
  const std::string notice = "VIGILUX: " + id + " is set-user-ID: it runs without those privileges while traced\n";
  EXPECT_NE(std::string::npos, r.err.find(notice)) << r.err;
  EXPECT_EQ(r.err.find(notice), r.err.rfind(notice)) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("plain")) << r.err;
}

TEST(OneCommand, SecondRunAppendsAfterTheFirst) {
  TempDir dir;
  std::string log = dir / "cap.log";
  std::string command = vigilux_path() + " " + log + " -- " + probe_path() + " churn " + dir.path() +
                        " 10 2>/dev/null";
  ASSERT_EQ(0, shell_status(command));
  std::size_t first = read_log(log).size();
  ASSERT_EQ(0, shell_status(command));
  std::vector<std::string> lines = describe_log(log);
  ASSERT_EQ(2 * first, lines.size());
  EXPECT_EQ("FF", lines[first]);
}

TEST(OneCommand, ShellScriptRecordsAppearInOrder) {
  TempDir dir;
  std::string log = dir / "cap.log";
  std::string script = dir / "script.sh";
  std::string d = dir.path();
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fprintf(f,
                 "cd %s\n"
                 "echo hello > a.txt\n"
                 "read line < a.txt\n"
                 "/bin/cp a.txt b.txt\n"
                 "/usr/bin/head -c 20000 /dev/zero > big.bin\n"
                 "/usr/bin/tail -c 3 big.bin > /dev/null\n"
                 "/usr/bin/flock a.txt /bin/true\n"
                 "/bin/ls %s > /dev/null\n"
                 "/bin/rm a.txt\n",
                 d.c_str(), d.c_str());
    std::fclose(f);
  }
  ASSERT_EQ(0, shell_status(vigilux_path() + " " + log + " -- /bin/sh " + script + " 2>/dev/null"));
  std::vector<std::string> lines;
  for (const std::string& line : describe_log(log)) lines.push_back(without_entry(line));
  // What each step must leave, in this order; the loaders' and the C library's own
  // calls come in between, and the entries depend on what sh holds open.
  const std::vector<std::string> expected = {
      "4B /bin/sh",
      "3D h3 e* " + script,
      "3C h3 e* " + d + "/a.txt",  // sh opens, then moves it to handle 1: the write is not logged
      "3D h3 e* " + d + "/a.txt",
      "3F h0 e* 1",  // read reads standard input a byte at a time
      "4B /bin/cp",
      "3D h3 e* " + d + "/a.txt",
      "3C h4 e* " + d + "/b.txt",  // cp creates exclusively: a create
      "3F h3 e* 6",
      "40 h4 e* 6",
      "3E h4 e*",
      "3E h3 e*",
      "4B /usr/bin/head",
      "3D h3 e* /dev/zero",
      "4B /usr/bin/tail",
      "3D h3 e* " + d + "/big.bin",
      "42 h3 e*",
      "3F h3 e* 3",
      "4B /usr/bin/flock",
      "6C h3 e* " + d + "/a.txt",
      "5C h3 e* 0",
      "4B /bin/true",
      "4B /bin/ls",
      "4E " + d,
      "4F",
      "4B /bin/rm",
      "41 " + d + "/a.txt",
  };
  std::size_t at = 0;
  for (const std::string& want : expected) {
    auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), want);
    ASSERT_NE(lines.end(), found) << "missing, in order: " << want;
    at = static_cast<std::size_t>(found - lines.begin()) + 1;
  }
}

TEST(OneCommand, HexoraListsEveryRecord) {
  TempDir dir;
  std::string log = dir / "cap.log";
  ASSERT_EQ(0, shell_status(vigilux_path() + " " + log + " -- " + probe_path() + " churn " + dir.path() +
                         " 50 2>/dev/null"));
  std::vector<capture_log::RawRecord> records = read_log(log);
  ASSERT_EQ(0, shell_status(hexora_path() + " " + log + " > " + dir / "dump.txt" + " 2>/dev/null"));
  std::string dump = read_file(dir / "dump.txt");
  std::size_t listed = 0;
  for (std::size_t pos = dump.find("Len:"); pos != std::string::npos; pos = dump.find("Len:", pos + 1)) ++listed;
  EXPECT_EQ(records.size(), listed);
  // The churn file's create record, byte for byte as HEXORA prints it.
  std::string name = "/churn.";
  auto create = std::find_if(records.begin(), records.end(),
                             [](const capture_log::RawRecord& r) { return r.function() == capture_log::fn::create; });
  ASSERT_NE(records.end(), create);
  char expected_bytes[64];
  std::snprintf(expected_bytes, sizeof expected_bytes, "0x3C 0x%02X 0x%02X 0x2F", create->data()[0],
                create->data()[1]);
  EXPECT_NE(std::string::npos, dump.find(expected_bytes)) << expected_bytes;
}

TEST(OneCommand, EightConcurrentProcessesLoseNothing) {
  TempDir dir;
  std::string log = dir / "cap.log";
  constexpr int kProcesses = 8;
  constexpr int kCalls = 10000;
  std::string command = "for i in 1 2 3 4 5 6 7 8; do " + probe_path() + " churn " + dir.path() + " " +
                        std::to_string(kCalls) + " & done; wait";
  ASSERT_EQ(0, shell_status(vigilux_path() + " " + log + " -- /bin/sh -c '" + command + "' 2>/dev/null"));
  std::vector<capture_log::RawRecord> records = read_log(log);
  // Every record whole: the reader met no cut record and no unknown length.
  for (const auto& r : records) {
    ASSERT_EQ(r.length, r.bytes_read);
    ASSERT_GE(r.length, 5);
  }
  // Each process's churn file: its opens, and per open a write, seek, read and close on
  // the same handle and entry.
  std::map<std::string, int> creates;
  std::map<std::string, int> per_kind;
  for (const auto& r : records) {
    std::string line = describe(r);
    if (r.function() == capture_log::fn::create && line.find("/churn.") != std::string::npos) {
      ++creates[line.substr(line.find("/churn."))];
    }
    if (r.function() == capture_log::fn::write && r.data()[0] > 2 &&
        capture_log::decode_fixed16(r.data() + 2) == 64) {
      ++per_kind["write64"];
    }
    if (r.function() == capture_log::fn::read && capture_log::decode_fixed16(r.data() + 2) == 64) {
      ++per_kind["read64"];
    }
  }
  ASSERT_EQ(static_cast<std::size_t>(kProcesses), creates.size());
  for (const auto& [name, count] : creates) EXPECT_EQ(kCalls / 5, count) << name;
  EXPECT_EQ(kProcesses * kCalls / 5, per_kind["write64"]);
  EXPECT_EQ(kProcesses * kCalls / 5, per_kind["read64"]);
}

// Captures started at once into one log: each is either the log's only capture while it
// runs, its run whole, or refused before it writes anything. However the scheduler
// orders them, the log holds as many whole runs as captures were let in.
TEST(OneCommand, CapturesAtOnceIntoOneLogStayWhole) {
  TempDir dir;
  std::string log = dir / "cap.log";
  std::string run;
  for (int i = 0; i < 3; ++i) {
    // Each in the background with its status, side by side, churning in a folder of its own.
    const std::string work = dir / std::string("w").append(std::to_string(i));
    std::filesystem::create_directory(work);
    const std::string err = dir / std::string("err").append(std::to_string(i));
    run += "{ " + vigilux_path() + " " + log + " -- " + probe_path() + " churn " + work + " 5000 2>" + err +
           "; echo $? > " + err + ".status; } & ";
  }
  ASSERT_EQ(0, shell_status(run + "wait"));
  int accepted = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string err = dir / std::string("err").append(std::to_string(i));
    const std::string status = read_file(err + ".status");
    if (status == "0\n") {
      ++accepted;
    } else {
      EXPECT_EQ("1\n", status) << read_file(err);
      EXPECT_NE(std::string::npos, read_file(err).find(log + ": is in use by another capture")) << read_file(err);
    }
  }
  ASSERT_GE(accepted, 1);
  std::vector<capture_log::RawRecord> records = read_log(log);
  // The churn's writes of each run, counted from its time stamp: runs that overlapped in
  // the file would share them out unevenly.
  std::vector<int> writes_per_run;
  for (const auto& r : records) {
    ASSERT_EQ(r.length, r.bytes_read);
    ASSERT_GE(r.length, 5);
    if (r.function() == capture_log::fn::time_stamp) writes_per_run.push_back(0);
    if (r.function() == capture_log::fn::write && capture_log::decode_fixed16(r.data() + 2) == 64) {
      ASSERT_FALSE(writes_per_run.empty()) << "a write before the first time stamp";
      ++writes_per_run.back();
    }
  }
  EXPECT_EQ(std::vector<int>(static_cast<std::size_t>(accepted), 5000 / 5), writes_per_run);
}

TEST(OneCommand, SigtermFlushesWhatWasCaptured) {
  TempDir dir;
  std::string log = dir / "cap.log";
  std::string out = dir / "out.txt";
  // SIGTERM only once the command runs and VIGILUX has taken what it sent: loading the
  // capture may take seconds on a busy machine. The records so far fit the buffer, so
  // only the flush at SIGTERM can bring them to the file.
  Process v({vigilux_path(), log, "--", "/bin/sh", "-c", "echo started $$; exec /bin/sleep 300"}, in_background(out));
  bool running = wait_for_text_in(out, "started ") && wait_for_text_in(out, "\n") && wait_until_sleeping(v.pid());
  v.signal(SIGTERM);
  const std::optional<ProcessResult> ended = v.wait();
  ASSERT_TRUE(running) << "the command did not start within a minute";
  ASSERT_TRUE(ended) << "VIGILUX did not end at SIGTERM";
  ASSERT_EQ(0, ended->signal) << "VIGILUX ended by the signal, with no flush";
  EXPECT_EQ(128 + SIGTERM, ended->status);
  // The signal that ended the capture ended the command too, on either path: it does
  // not run on unseen.
  const pid_t command = static_cast<pid_t>(std::stol(read_file(out).substr(std::string("started ").size())));
  auto gone = [&] {
    std::string stat = read_file("/proc/" + std::to_string(command) + "/stat");
    std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
  };
  const bool ended_too = suite_test::wait_until(gone, 20);
  if (!ended_too) kill(command, SIGKILL);
  EXPECT_TRUE(ended_too) << "the command still ran 20 s after the capture ended";
  std::vector<std::string> lines = describe_log(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("FF", lines[0]);
  EXPECT_EQ("4B /bin/sh", lines[1]);
}

TEST(OneCommand, SigtermTakesInWhatTheRingBufferStillHolds) {
  if (!bpf_run()) GTEST_SKIP() << "ptrace holds each call until it is taken: nothing is on its way at SIGTERM";
  TempDir dir;
  std::string log = dir / "cap.log";
  std::string out = dir / "out.txt";
  std::string go = dir / "go";
  std::string data = dir / "d.txt";
  ASSERT_EQ(0, mkfifo(go.c_str(), 0600));
  // VIGILUX is held stopped while the command writes d.txt, so the events of that are
  // still in the ring buffer when SIGTERM comes: only a last reading brings them in.
  Process v({vigilux_path(), log, "--", "/bin/sh", "-c",
             "echo started $$; read x < " + go + "; exec 3> " + data + "; echo done; exec /bin/sleep 30"},
            in_background(out));
  bool running = wait_for_text_in(out, "started") && wait_until_sleeping(v.pid());
  v.signal(SIGSTOP);
  bool wrote = false;
  if (running) {
    int fd = open(go.c_str(), O_WRONLY);
    wrote = fd >= 0 && write(fd, "go\n", 3) == 3;
    if (fd >= 0) close(fd);
    wrote = wrote && wait_for_text_in(out, "done\n");
  }
  v.signal(SIGTERM);
  v.signal(SIGCONT);
  const std::optional<ProcessResult> ended = v.wait();
  std::string said = read_file(out);
  pid_t command = static_cast<pid_t>(std::atoi(said.c_str() + said.find(' ') + 1));
  if (command > 0) kill(command, SIGKILL);
  ASSERT_TRUE(running && wrote) << said;
  ASSERT_TRUE(ended) << "VIGILUX did not end at SIGTERM";
  ASSERT_EQ(0, ended->signal);
  EXPECT_EQ(128 + SIGTERM, ended->status);
  std::vector<std::string> lines = describe_log(log);
  auto opened = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.size() > data.size() && l.compare(l.size() - data.size(), data.size(), data) == 0;
  });
  EXPECT_NE(lines.end(), opened) << "the records of d.txt were left in the ring buffer";
}

TEST(OneCommand, SigtermWhileTheCaptureIsSetUpEndsWithALog) {
  TempDir dir;
  std::string log = dir / "cap.log";
  // The log is created before the capture is set up (loading BPF may take seconds):
  // a SIGTERM from then on ends the run with its log finished.
  Process v({vigilux_path(), log, "--", "/bin/sleep", "5"}, in_background(dir / "out.txt"));
  // SIGTERM as soon as the log is there, while the capture is likely still being set up.
  const bool created = wait_until([&] { return access(log.c_str(), F_OK) == 0; });
  v.signal(SIGTERM);
  const std::optional<ProcessResult> ended = v.wait();
  ASSERT_TRUE(created);
  ASSERT_TRUE(ended) << "VIGILUX did not end at SIGTERM";
  ASSERT_EQ(0, ended->signal) << "VIGILUX ended by the signal, with no log finished";
  EXPECT_EQ(128 + SIGTERM, ended->status);
  std::vector<std::string> lines = describe_log(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("FF", lines[0]);
}

TEST(OneCommand, ExecThatClosesAFileRecordsItsClose) {
  TempDir dir;
  std::string log = dir / "cap.log";
  ASSERT_EQ(0, shell_status("cd " + dir.path() + " && echo a > a.txt && echo c > c.txt"));
  // perl opens a.txt close-on-exec; the exec closes it, and cat's c.txt takes its entry.
  ASSERT_EQ(0, shell_status("cd " + dir.path() + " && " + vigilux_path() + " " + log +
                         " -- /usr/bin/perl -e 'open(my $f, \"<\", \"a.txt\") or die; exec \"/bin/cat\", \"c.txt\";'"
                         " </dev/null >/dev/null 2>&1"));
  std::vector<std::string> lines = describe_log(log);
  auto first = std::find(lines.begin(), lines.end(), "3D h3 e0 " + dir / "a.txt");
  ASSERT_NE(lines.end(), first);
  auto exec = std::find(first, lines.end(), "4B /bin/cat");
  ASSERT_NE(lines.end(), exec);
  ASSERT_NE(lines.end(), exec + 1);
  EXPECT_EQ("3E h3 e0", exec[1]);
  EXPECT_NE(lines.end(), std::find(exec, lines.end(), "3D h3 e0 " + dir / "c.txt"));
}

// A program of an interpreter's, run under capture in a folder of files that each hold
// their own name, and the records it must leave from a.txt's open (handle 3, entry 0) on,
// those `keep` selects, in order.
struct ProgramScenario {
  const char* name;  ///< what the run shows, as the test is named
  const char* files;
  const char* interpreter;  ///< with the switch that takes the program as text
  const char* program;
  int status;  ///< the command's
  bool (*keep)(const std::string& line, const std::string& folder);
  /// The records, given the folder.
  std::vector<std::string> (*records)(const std::string& folder);
  std::size_t at_most = 0;  ///< only the first records kept (0: all)
};

const ProgramScenario kProgramScenarios[] = {
    // dup2 over a.txt's only descriptor closes a.txt: its entry is free for c.txt.
    {.name = "DuplicateOverAFilesLastDescriptorRecordsItsClose",
     .files = "a.txt b.txt c.txt",
     .interpreter = "/usr/bin/perl -e",
     .program = "use POSIX; my $a = POSIX::open(\"a.txt\"); my $b = POSIX::open(\"b.txt\");"
                " POSIX::dup2($b, $a); my $c = POSIX::open(\"c.txt\"); my $x; POSIX::read($c, $x, 1);",
     .status = 0,
     .keep = [](const std::string&, const std::string&) { return true; },
     .records = [](const std::string& dir) -> std::vector<std::string> {
       return {"3D h3 e0 " + dir + "/a.txt", "3D h4 e1 " + dir + "/b.txt", "3E h3 e0", "3D h5 e0 " + dir + "/c.txt",
               "3F h5 e0 1"};
     },
     .at_most = 5},
    // A process that ends with files open, by exit or by SIGKILL, has them closed by the
    // kernel: each gets its real close once no traced process holds it, so the next open
    // takes a free entry. A forked child's copy, a thread's end and a killed child's copies
    // close nothing the parent still holds. Kept: the closes and every record naming a file.
    {.name = "ProcessEndClosesTheFilesItLeftOpen",
     .files = "a.txt b.txt c.txt",
     .interpreter = "/usr/bin/python3 -c",
     .program = "import os, signal, threading\n"
                "a = os.open('a.txt', os.O_RDONLY)\n"
                "pid = os.fork()\n"
                "if pid == 0:\n"
                "  os.open('b.txt', os.O_RDONLY)\n"
                "  os._exit(0)\n"
                "os.waitpid(pid, 0)\n"
                "t = threading.Thread(target=lambda: os.open('c.txt', os.O_RDONLY))\n"
                "t.start(); t.join()\n"
                "pid = os.fork()\n"
                "if pid == 0: os.kill(os.getpid(), signal.SIGKILL)\n"
                "os.waitpid(pid, 0)\n"
                "os.open('d.txt', os.O_RDONLY | os.O_CREAT)\n"
                "os.kill(os.getpid(), signal.SIGKILL)\n",
     .status = 137,  // the command's own end, by SIGKILL
     .keep = [](const std::string& line, const std::string& dir) {
       return line.rfind("3E ", 0) == 0 || line.find(dir) != std::string::npos;
     },
     .records = [](const std::string& dir) -> std::vector<std::string> {
       return {"3D h3 e0 " + dir + "/a.txt", "3D h4 e1 " + dir + "/b.txt", "3E h4 e1", "3D h4 e1 " + dir + "/c.txt",
               "6C h5 e2 " + dir + "/d.txt", "3E h3 e0", "3E h4 e1", "3E h5 e2"};
     }},
    // A child sharing its parent's descriptor table (CLONE_FILES) that execs takes a table
    // of its own: the close-on-exec descriptors it drops stay open in the parent. Kept: the
    // exec, and every record of a.txt's entry.
    {.name = "ExecOfAProcessSharingItsTableClosesNothing",
     .files = "a.txt",
     .interpreter = "/usr/bin/python3 -c",
     .program = "import ctypes, os\n"
                "libc = ctypes.CDLL(None, use_errno=True)\n"
                "a = os.open('a.txt', os.O_RDONLY)\n"               // close-on-exec, as Python opens
                "pid = libc.syscall(56, 0x400 | 17, 0, 0, 0, 0)\n"  // clone(CLONE_FILES | SIGCHLD)
                "if pid == 0: os.execv('/bin/true', ['true'])\n"
                "os.waitpid(pid, 0)\n"
                "os.read(a, 1)\n"
                "os.close(a)\n",
     .status = 0,
     .keep = [](const std::string& line, const std::string&) {
       return line == "4B /bin/true" || line.rfind("3E h3 e0", 0) == 0 || line.rfind("3F h3 e0", 0) == 0 ||
              line.rfind("3D h3 e0", 0) == 0;
     },
     .records = [](const std::string& dir) -> std::vector<std::string> {
       return {"3D h3 e0 " + dir + "/a.txt", "4B /bin/true", "3F h3 e0 1", "3E h3 e0"};
     }},
};

class ProgramRun : public ::testing::Test {
 public:
  explicit ProgramRun(const ProgramScenario& s) : s_(s) {}

  void TestBody() override {
    TempDir dir;
    const std::string log = dir / "cap.log";
    ASSERT_EQ(0, shell_status("cd " + dir.path() + " && for f in " + s_.files + "; do echo $f > $f; done"));
    EXPECT_EQ(s_.status, shell_status("cd " + dir.path() + " && " + vigilux_path() + " " + log + " -- " +
                                      s_.interpreter + " " + suite_test::shell_quoted(s_.program) +
                                      " </dev/null >/dev/null 2>&1"));
    const std::vector<std::string> lines = describe_log(log);
    std::vector<std::string> kept;
    for (auto it = std::find(lines.begin(), lines.end(), "3D h3 e0 " + dir / "a.txt"); it != lines.end(); ++it) {
      if (s_.at_most != 0 && kept.size() == s_.at_most) break;
      if (s_.keep(*it, dir.path())) kept.push_back(*it);
    }
    EXPECT_EQ(s_.records(dir.path()), kept);
  }

 private:
  const ProgramScenario& s_;
};

// Each row is a OneCommand test of its own, under the row's name, so that each runs, and
// fails, alone.
template <typename Run, typename Rows>
bool register_rows(const Rows& rows) {
  for (const auto& row : rows) {
    ::testing::RegisterTest("OneCommand", row.name, nullptr, nullptr, __FILE__, __LINE__,
                            [&row]() -> ::testing::Test* { return new Run(row); });
  }
  return true;
}
[[maybe_unused]] const bool kProbeRunsRegistered = register_rows<ProbeRun>(kProbeScenarios);
[[maybe_unused]] const bool kProgramRunsRegistered = register_rows<ProgramRun>(kProgramScenarios);

// Pipes and sockets the program made (the capture does not follow pipe or socket) are
// no files: a megabyte through a pipe into wc's standard input, the pipes subprocess
// uses to hear of the exec, and a socket pair make no records; the file does.
TEST(OneCommand, PipesAndSocketsMetInUseMakeNoRecords) {
  TempDir dir;
  const std::string program =
      "import os, socket, subprocess\n"
      "p = subprocess.Popen(['wc', '-c'], stdin=subprocess.PIPE)\n"
      "p.stdin.write(b'x' * 1048576)\n"
      "p.stdin.close()\n"
      "p.wait()\n"
      "a = os.open('a.txt', os.O_RDONLY)\n"
      "s, t = socket.socketpair()\n"
      "s.sendall(b'y' * 100000); t.recv(70000); s.close(); t.close()\n"
      "os.read(a, 1)\n"
      "os.close(a)\n";
  const std::string log = dir / "cap.log";
  ASSERT_EQ(0, shell_status("cd " + dir.path() + " && echo a > a.txt && " + vigilux_path() + " " + log +
                            " -- /usr/bin/python3 -c " + suite_test::shell_quoted(program) +
                            " </dev/null >/dev/null 2>&1"));
  const std::vector<std::string> seen = describe_log(log);
  // No file has two descriptors here, and the program writes to no file: neither a write
  // nor a close that closes nothing may be there. The socket pair's traffic comes between
  // a.txt's open and its read, which follow each other.
  std::vector<std::string> writes, dummy_closes;
  for (const std::string& line : seen) {
    if (line.rfind("40 ", 0) == 0) writes.push_back(line);
    if (line.rfind("3E ", 0) == 0 && line.ends_with(" e255")) dummy_closes.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>{}, writes);
  EXPECT_EQ(std::vector<std::string>{}, dummy_closes);
  EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "4B /usr/bin/wc"));
  auto a = std::find_if(seen.begin(), seen.end(), [&](const std::string& line) {
    return line.rfind("3D ", 0) == 0 && line.ends_with(std::string(" ").append(dir / "a.txt"));
  });
  ASSERT_NE(seen.end(), a);
  ASSERT_LE(3, seen.end() - a);
  const std::string handle = a->substr(3, a->size() - 4 - (dir / "a.txt").size());  // "h3 e0"
  EXPECT_EQ((std::vector<std::string>{"3F " + handle + " 1", "3E " + handle}), std::vector<std::string>(a + 1, a + 3));
}

TEST(OneCommand, TraceeKilledMidCallLeavesWholeRecords) {
  TempDir dir;
  std::string log = dir / "cap.log";
  std::string fifo = dir / "fifo";
  ASSERT_EQ(0, shell_status("mkfifo " + fifo));
  // The probe blocks reading the fifo; once it tells that it has read the line, the
  // shell kills it in the read that follows. (A minute at most: a loaded machine only
  // makes the wait longer.)
  std::string said = dir / "said.txt";
  std::string command = std::string("(").append(probe_path()) + " block < " + fifo + " > " + said + " & p=$!; exec 4>" + fifo +
                        "; echo x >&4; n=0; while [ ! -s " + said + " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); "
                        "done; kill -9 $p; wait $p; exit 0)";
  ASSERT_EQ(0, shell_status(vigilux_path() + " " + log + " -- /bin/sh -c '" + command + "' 2>/dev/null"));
  std::vector<capture_log::RawRecord> records = read_log(log);
  for (const auto& r : records) ASSERT_EQ(r.length, r.bytes_read);
  // The two reads that returned ("x" and the newline) made their records; the one the
  // probe was killed in made none.
  std::vector<std::string> reads;
  for (const auto& r : records) {
    std::string line = without_entry(describe(r));
    if (line.rfind("3F h0 ", 0) == 0) reads.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"3F h0 e* 1", "3F h0 e* 1"}), reads);
}

// io_uring and Linux AIO move data without a call per transfer: under capture their
// set-ups are refused, so that programs fall back to the calls that are recorded, and the
// user is told. Under BPF the command's own process answers the set-up, as the ptrace
// path's stop does.
TEST(OneCommand, AsynchronousSetUpsAreRefusedAndTold) {
  struct Case {
    const char* mode;
    const char* told;
    const char* fallback;
  };
  for (const Case& c : {Case{"io-uring", "io_uring_setup refused to process ", "uring-fallback.txt"},
                        Case{"aio", "io_setup refused to process ", "aio-fallback.txt"}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    ASSERT_EQ(0, shell_status(vigilux_path() + " " + dir / "cap.log" + " -- " + probe_path() + " " + c.mode + " " +
                           dir.path() + " </dev/null >" + dir / "out.txt" + " 2>" + dir / "err.txt"));
    EXPECT_EQ("ENOSYS\n", read_file(dir / "out.txt"));
    EXPECT_NE(std::string::npos, read_file(dir / "err.txt").find(c.told)) << read_file(dir / "err.txt");
    // The program's fallback to the plain calls is what the log shows.
    const std::vector<std::string> lines = describe_log(dir / "cap.log");
    auto created = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind("3C ", 0) == 0 && line.ends_with(' ' + dir / c.fallback);
    });
    ASSERT_NE(lines.end(), created) << "the fallback's create";
    EXPECT_NE(lines.end(), std::find_if(created, lines.end(), [](const std::string& l) { return l.rfind("40 ", 0) == 0; }))
        << "its write";
  }
}

// A second thread changing the path buffer after the kernel has taken it cannot make an
// open record name a file that was never opened.
TEST(OneCommand, ASwappedPathBufferCannotForgeAnOpensName) {
  TempDir dir;
  std::string log = dir / "cap.log";
  ASSERT_EQ(0, shell_status(vigilux_path() + " " + log + " -- " + probe_path() + " swap-names " + dir.path() +
                         " 3000 </dev/null >" + dir / "out.txt" + " 2>/dev/null"));
  std::size_t opened = 0;
  for (const std::string& line : probe_records(describe_log(log))) {
    if (line.rfind("3D ", 0) != 0) continue;
    // "3D h3 e0 PATH": the path follows the third blank.
    std::size_t third = line.find(' ', line.find(' ', 3) + 1);
    EXPECT_EQ(dir / "opened.txt", line.substr(third + 1));
    ++opened;
  }
  // Every open that worked is recorded, and nothing else.
  EXPECT_EQ("opened " + std::to_string(opened) + "\n", read_file(dir / "out.txt"));
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace capture_test
