// The two capture paths side by side: the same workload captured through ptrace and
// through BPF gives the same records (ticks and the sizes of pipe reads aside), and a BPF
// ring buffer too small for the workload is counted and reported, never lost in silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/capture/capture_run.h"
#include "tests/support/users.h"

namespace capture_test {
namespace {

/// Skips the test where the BPF path cannot run here, with VIGILUX's reason.
#define REQUIRE_BPF()                                                                              \
  do {                                                                                             \
    std::string why_not = bpf_unavailable();                                                       \
    if (!why_not.empty()) GTEST_SKIP() << "the BPF path cannot run here: " << why_not;             \
  } while (false)

std::string bpf_unavailable() {
  TempDir dir;
  std::string err = dir / "err.txt";
  if (shell_status("VIGILUX_CAPTURE=bpf " + vigilux_path() + " " + dir / "x.log" + " -- /bin/true </dev/null >/dev/null 2>" +
                err) == 0) {
    return {};
  }
  std::string said = read_file(err);
  std::size_t from = said.rfind("VIGILUX: ");
  return from == std::string::npos ? said : said.substr(from);
}

/// The records of `command` captured through `path` with `settings` (variables for
/// VIGILUX) and standard input from `input`, with the size of every read from a handle
/// the log never saw opened (a pipe, an inherited descriptor) shown as "*", and a run of
/// such reads as one: how much a pipe read gets, and so how many reads it takes, depends
/// on timing.
std::vector<std::string> captured(const std::string& path, const std::string& command, const std::string& log,
                                  const std::string& settings = "", const std::string& input = "/dev/null") {
  EXPECT_EQ(0, shell_status(settings + " VIGILUX_CAPTURE=" + path + " " + vigilux_path() + " " + log + " -- " +
                            command + " <" + input + " >/dev/null 2>/dev/null"))
      << path << ": " << command;
  std::vector<std::string> lines;
  std::set<std::string> opened;  // "h3 e0"
  for (std::string line : describe_log(log)) {
    std::string code = line.substr(0, 2);
    if (code == "3C" || code == "3D" || code == "5A" || code == "6C") {
      opened.insert(line.substr(3, line.find(' ', line.find(" e") + 1) - 3));
    }
    if (code == "3F") {
      std::size_t size_at = line.rfind(' ');
      if (opened.count(line.substr(3, size_at - 3)) == 0) {
        line = line.substr(0, size_at) + " *";
        if (!lines.empty() && lines.back() == line) continue;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

/// The records of `lines` through the standard handles (h0 to h2), opens naming a file on
/// one among them, with every entry but the standard device's (254) and none (255) as
/// "e*", and a run of reads of unknown sizes as one (other processes' records may have
/// parted it).
std::vector<std::string> standard_handle_records(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    int handle = 0, entry = 0;
    if (line.size() < 4 || std::sscanf(line.c_str() + 2, " h%d e%d", &handle, &entry) != 2 || handle > 2) continue;
    std::string shown = line;
    if (entry != 254 && entry != 255) {
      const std::size_t digits = shown.find(" e") + 2;
      const std::size_t end = shown.find(' ', digits);
      shown = shown.substr(0, digits) + "*" + (end == std::string::npos ? "" : shown.substr(end));
    }
    if (shown.ends_with(" *") && !out.empty() && out.back() == shown) continue;
    out.push_back(shown);
  }
  return out;
}

/// `wanted` with each "{NAME}" made the size of file NAME in `work`.
std::vector<std::string> with_sizes(std::vector<std::string> wanted, const std::string& work) {
  for (std::string& line : wanted) {
    std::size_t open = line.find('{');
    if (open == std::string::npos) continue;
    std::size_t close = line.find('}', open);
    const std::string name = line.substr(open + 1, close - open - 1);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(work + "/" + name, error);
    line.replace(open, close - open + 1, error ? "(no " + name + ")" : std::to_string(size));
  }
  return wanted;
}

/// "" when both are equal, else where they part and what each holds there.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  auto at = [i](const std::vector<std::string>& v) { return i < v.size() ? v[i] : std::string("(end)"); };
  return "record " + std::to_string(i) + ": ptrace " + at(a) + ", BPF " + at(b) + " (" + std::to_string(a.size()) +
         " and " + std::to_string(b.size()) + " records)";
}

/// Entry numbers and process numbers in names left out: concurrent processes take
/// entries in the order the scheduler lets them, and the churn files are named by process.
std::string without_entry(std::string line) {
  std::size_t churn = line.find("churn.");
  if (churn != std::string::npos) line = line.substr(0, churn) + "churn.N";
  std::size_t e = line.find(" e");
  if (e == std::string::npos || line.size() < 4 || line[3] != 'h') return line;
  std::size_t end = line.find(' ', e + 1);
  return line.substr(0, e) + (end == std::string::npos ? "" : line.substr(end));
}

/// Where a log's entries go astray, each as "record N: LINE (what)": a real close of an
/// entry no open gave or that is closed already, and a transfer, seek or lock above the
/// standard handles through an entry a close has ended. (An entry no open gave is a
/// description met in use: the workloads held to this move nothing through one above the
/// standard handles. An open may find its entry open: a file whose last holder was a
/// standard handle goes with no close record.)
std::vector<std::string> entry_faults(const std::vector<std::string>& lines) {
  std::map<int, bool> open_now;  // entry -> open; absent: never opened
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    int handle = 0, entry = 0;
    if (line.size() < 4 || std::sscanf(line.c_str() + 2, " h%d e%d", &handle, &entry) != 2 || entry == 0xFF) continue;
    const std::string code = line.substr(0, 2);
    auto fault = [&](const char* what) { faults.push_back("record " + std::to_string(i) + ": " + line + " (" + what + ")"); };
    auto known = open_now.find(entry);
    if (code == "3C" || code == "3D" || code == "5A" || code == "6C") {
      open_now[entry] = true;
    } else if (code == "3E") {
      if (known == open_now.end() || !known->second) fault("a real close of an entry no open holds");
      open_now[entry] = false;
    } else if (handle > 2 && known != open_now.end() && !known->second) {
      fault("through an entry a close has ended");
    }
  }
  return faults;
}

/// The codes of the records between the markers (deletes of names that are not there)
/// "NAME.begin" and "NAME.end".
std::string codes_between(const std::vector<std::string>& lines, const std::string& name) {
  std::string codes;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.starts_with("41 ") && line.ends_with("/" + name + ".begin")) inside = true;
    else if (line.starts_with("41 ") && line.ends_with("/" + name + ".end")) return codes;
    else if (inside) {
      if (!codes.empty()) codes += ' ';
      codes.append(line, 0, 2);
    }
  }
  return "(no markers)";
}

TEST(CapturePaths, DeterministicWorkloadsGiveTheSameRecordsThroughBoth) {
  REQUIRE_BPF();
  TempDir dir;
  const std::string d = dir.path();
  std::string script = dir / "script.sh";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // The long listing names owners by number: by name it would read /etc/passwd and
    // /etc/group, which a program adding a user (another test) changes between the runs.
    std::fprintf(f,
                 "cd %s/work\n"
                 "echo hello > a.txt\n"
                 "read line < a.txt\n"
                 "/bin/cp a.txt b.txt\n"
                 "/usr/bin/head -c 200000 /dev/zero > big.bin\n"
                 "/usr/bin/tail -c 3 big.bin > /dev/null\n"
                 "/usr/bin/flock a.txt /bin/true\n"
                 "/bin/ls -ln %s/work > /dev/null\n"
                 "(cd /usr/lib && /bin/ls x86_64-linux-gnu > /dev/null)\n"
                 "/bin/rm a.txt b.txt\n",
                 d.c_str(), d.c_str());
    std::fclose(f);
  }
  struct Case {
    const char* what;
    std::string command;
    const char* marked = nullptr;  ///< markers' name: the records between them are `between`
    const char* between = nullptr;
  };
  // Python's markers: deletes of names that are not there.
  const std::string python = "/usr/bin/python3 -c 'import os, shutil\n"
                             "def mark(n):\n try: os.unlink(n)\n except OSError: pass\n";
  const Case cases[] = {
      {"the probe's calls", probe_path() + " calls " + d + "/work"},
      {"the probe's duplicates, vectors, splices and long paths", probe_path() + " more " + d + "/work"},
      {"an exec from a second thread", probe_path() + " thread-exec " + d + "/work"},
      // The legacy listing call is a listing as getdents64 is.
      {"the legacy getdents", probe_path() + " old-listing " + d + "/work", "oldlist", "4E 4F 4F 4F"},
      // A file the command was handed open is named at its first use, as one opened by
      // its handle is at its open; neither ever gets a real close (who else holds the
      // first is not known).
      {"a descriptor handed to the command, and an open by handle",
       probe_path() + " held-fd " + d + "/work 5 5<" + d + "/held.txt", "heldfd",
       "3D 3F 42 3F 3E 3E 6C 3E 3D 3F 3E"},
      // Calls that failed before they reached a file name none.
      {"calls that reach no file", probe_path() + " no-file " + d + "/work", "nofile", ""},
      {"a shell script", "/bin/sh " + script},
      // The shell saves its standard output (a file it was handed) above 9, close-on-exec,
      // for the braces' redirection, and a subshell copies it to 3 for its program: neither
      // copy's end is a close of a file the log saw opened.
      {"a shell's copies of the standard output it was handed",
       "/bin/sh -c '{ /bin/echo hi; } > " + d + "/work/up.txt; (exec 3>&1; /bin/true)'"},
      // A memfd is a file of no drive: nothing done with it is recorded.
      {"a memfd", python + "os.chdir(\"" + d + "/work\"); mark(\"memfd.begin\")\n"
                  "f = os.memfd_create(\"m\"); os.write(f, b\"hello\"); os.lseek(f, 0, 0); os.read(f, 5); os.close(f)\n"
                  "mark(\"memfd.end\")'",
       "memfd", ""},
      // rmtree lists each directory by its descriptor, and seeks it back to its start.
      {"shutil.rmtree", python + "os.chdir(\"" + d + "/work\"); os.makedirs(\"t/a/b\"); open(\"t/a/x\", \"w\").close()\n"
                        "mark(\"rmtree.begin\"); shutil.rmtree(\"t\"); mark(\"rmtree.end\")'",
       "rmtree", "4E 4F 4F 4E 4F 4F 4F 4E 4F 41"},
  };
  ASSERT_EQ(0, shell_status("echo held-open > " + d + "/held.txt"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tag = std::to_string(n++);
    // Each run starts from the same empty folder.
    const std::string fresh = "rm -rf " + d + "/work && mkdir " + d + "/work";
    ASSERT_EQ(0, shell_status(fresh));
    std::vector<std::string> by_ptrace = captured("ptrace", c.command, dir / ("p" + tag + ".log"));
    ASSERT_EQ(0, shell_status(fresh));
    std::vector<std::string> by_bpf = captured("bpf", c.command, dir / ("b" + tag + ".log"));
    ASSERT_GT(by_ptrace.size(), 5u);
    EXPECT_EQ(first_difference(by_ptrace, by_bpf), "");
    EXPECT_EQ(std::vector<std::string>{}, entry_faults(by_ptrace)) << "ptrace";
    EXPECT_EQ(std::vector<std::string>{}, entry_faults(by_bpf)) << "BPF";
    if (c.marked != nullptr) {
      EXPECT_EQ(c.between, codes_between(by_ptrace, c.marked));
    }
  }
}

// An entry belongs to one open file for as long as any process holds it: processes that
// open files while others' execs close theirs (the exec's closes are recorded when it
// returns) or drop the shell's saved copies, many times over, on both paths.
TEST(CapturePaths, EntriesStayWithTheirFilesBesideExecsThroughBoth) {
  REQUIRE_BPF();
  TempDir dir;
  struct Case {
    const char* what;
    std::string command;
  };
  const Case cases[] = {
      {"files closed by execs beside opens", probe_path() + " exec-closes " + dir.path() + " 300"},
      {"cat beside a pipeline into /dev/null",
       "/bin/sh -c 'for i in $(seq 300); do /bin/cat /etc/hostname > /dev/null & : | /bin/true > /dev/null; done; "
       "wait'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* path : {"ptrace", "bpf"}) {
      SCOPED_TRACE(path);
      std::vector<std::string> lines = captured(path, c.command, dir / (path + std::to_string(n) + ".log"));
      ASSERT_GT(lines.size(), 300u);
      std::vector<std::string> faults = entry_faults(lines);
      if (faults.size() > 5) faults.resize(5);
      EXPECT_EQ(std::vector<std::string>{}, faults);
    }
    ++n;
  }
}

// A BPF program cannot fault in a page: a name in one the process has not touched
// must still be recorded, as the ptrace path records it.
TEST(CapturePaths, NamesInPagesNotYetTouchedAreRecordedThroughBoth) {
  REQUIRE_BPF();
  TempDir dir;
  const std::string work = dir / "work";
  const std::string command = probe_path() + " cold-names " + work;
  std::vector<std::string> by_path[2];
  const char* paths[] = {"ptrace", "bpf"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_EQ(0, shell_status("rm -rf " + work + " && mkdir " + work));
    std::string err = dir / "err.txt";
    EXPECT_EQ(0, shell_status("VIGILUX_CAPTURE=" + std::string(paths[i]) + " " + vigilux_path() + " " +
                              dir / "log" + paths[i] + " -- " + command + " </dev/null >/dev/null 2>" + err))
        << read_file(err);
    EXPECT_EQ(std::string::npos, read_file(err).find("could not be read")) << read_file(err);
    for (const std::string& line : describe_log(dir / "log" + paths[i])) {
      if (line.rfind("41 ", 0) == 0 || line.rfind("4B ", 0) == 0) by_path[i].push_back(line);
    }
  }
  const std::vector<std::string> expected = {
      "4B " + probe_path(),
      "41 " + work + "/@@begin",
      "41 " + work + "/cold-created.txt",
      "4B /bin/true",
      "4B " + std::filesystem::canonical("/bin").string() + "/true",
      "41 " + work + "/cold-dropped.txt",
      "41 " + work + "/mapped.txt",
      "4B /bin/true",
      "4B " + work + "/names.bin",
      "41 " + work + "/missing.txt",
      "41 " + work + "/names.bin",
      "41 " + work + "/@@end",
  };
  EXPECT_EQ(expected, by_path[0]) << "ptrace";
  EXPECT_EQ(first_difference(by_path[0], by_path[1]), "");
}

TEST(CapturePaths, ConcurrentProcessesGiveTheSameRecordsThroughBoth) {
  REQUIRE_BPF();
  TempDir dir;
  // Eight processes at once: each one's records are in its order, but how they interleave
  // (and so which system file entry each open gets) is the scheduler's: the two logs are
  // held against each other as sets of records without their entries.
  std::string command = "/bin/sh -c 'for i in 1 2 3 4 5 6 7 8; do " + probe_path() + " churn " + dir.path() +
                        " 10000 & done; wait'";
  std::vector<std::string> by_ptrace = captured("ptrace", command, dir / "p.log");
  std::vector<std::string> by_bpf = captured("bpf", command, dir / "b.log");
  ASSERT_GT(by_ptrace.size(), 8u * 10000u);
  for (auto* lines : {&by_ptrace, &by_bpf}) {
    for (std::string& line : *lines) line = without_entry(line);
    std::sort(lines->begin(), lines->end());
  }
  EXPECT_EQ(first_difference(by_ptrace, by_bpf), "");
}

// What standard handles carry, through both paths: a pipe or a file handed down is the
// standard device, and with VIGILUX_STDIO=files a regular file there is that file, named
// at its first use when it was handed down, written and closed when the shell put it
// there. A pipeline's processes run at once, so the logs are held against each other as
// sets of records without their entries; the standard handles' records are one process's.
TEST(CapturePaths, StandardHandlesGiveTheSameRecordsThroughBoth) {
  REQUIRE_BPF();
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(0, shell_status("echo held-open > " + d + "/held.txt"));
  ASSERT_EQ(0, shell_status("mkdir " + d + "/src && seq 1000 > " + d + "/src/a && seq 2000 > " + d + "/src/b"));
  const std::string pipeline = "/bin/sh -c 'cat /etc/hostname | tr a-z A-Z > " + d + "/work/up.txt'";
  const std::string archive = "/bin/sh -c 'cd " + d + " && tar cf - src | gzip > work/x.tgz'";
  struct Case {
    const char* what;
    std::string command;
    std::string settings = "";        ///< VIGILUX's variables
    std::string input = "/dev/null";  ///< the command's standard input
    std::vector<std::string> standard = {};  ///< its records through standard handles (see with_sizes)
  };
  const Case cases[] = {
      // A pipe on a standard handle is the standard device; with VIGILUX_STDIO=files the
      // file the shell put on standard output is written and closed through it.
      {.what = "a pipeline into a file", .command = pipeline, .standard = {"3F h0 e254 *"}},
      {.what = "a pipeline into a file, standard handles followed as files",
       .command = pipeline,
       .settings = "VIGILUX_STDIO=files",
       .standard = {"3F h0 e254 *", "40 h1 e* {up.txt}", "3E h1 e*"}},
      {.what = "standard input from a file", .command = "/bin/cat", .input = d + "/held.txt",
       .standard = {"3F h0 e254 *"}},
      // Followed as a file, standard input handed down from outside the capture is named
      // at its first use.
      {.what = "standard input from a file, standard handles followed as files",
       .command = "/bin/cat",
       .settings = "VIGILUX_STDIO=files",
       .input = d + "/held.txt",
       // cat's close closes nothing: whoever handed the file down holds it still.
       .standard = {"3D h0 e* " + d + "/held.txt", "3F h0 e* 10", "3F h0 e* 0", "3E h0 e255"}},
      {.what = "an archive through a pipe", .command = archive, .standard = {"3F h0 e254 *"}},
      {.what = "an archive through a pipe, standard handles followed as files",
       .command = archive,
       .settings = "VIGILUX_STDIO=files",
       .standard = {"3F h0 e254 *", "40 h1 e* {x.tgz}", "3E h1 e*"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // tar names the owners from /etc/passwd and /etc/group: both runs must read the same.
    const suite_test::AccountFilesSteady steady;
    const std::string tag = std::to_string(n++);
    const std::string fresh = "rm -rf " + d + "/work && mkdir " + d + "/work";
    ASSERT_EQ(0, shell_status(fresh));
    std::vector<std::string> by_ptrace = captured("ptrace", c.command, dir / ("p" + tag + ".log"), c.settings, c.input);
    EXPECT_EQ(with_sizes(c.standard, d + "/work"), standard_handle_records(by_ptrace)) << "ptrace";
    ASSERT_EQ(0, shell_status(fresh));
    std::vector<std::string> by_bpf = captured("bpf", c.command, dir / ("b" + tag + ".log"), c.settings, c.input);
    EXPECT_EQ(with_sizes(c.standard, d + "/work"), standard_handle_records(by_bpf)) << "BPF";
    EXPECT_EQ(std::vector<std::string>{}, entry_faults(by_ptrace)) << "ptrace";
    EXPECT_EQ(std::vector<std::string>{}, entry_faults(by_bpf)) << "BPF";
    for (auto* lines : {&by_ptrace, &by_bpf}) {
      for (std::string& line : *lines) line = without_entry(line);
      std::sort(lines->begin(), lines->end());
      lines->erase(std::unique(lines->begin(), lines->end(),
                               [](const std::string& a, const std::string& b) { return a == b && a.ends_with(" *"); }),
                   lines->end());
    }
    EXPECT_EQ(first_difference(by_ptrace, by_bpf), "");
  }
}

TEST(CapturePaths, RingBufferTooSmallIsCountedReportedAndFailsTheRun) {
  REQUIRE_BPF();
  TempDir dir;
  std::string log = dir / "cap.log", err = dir / "err.txt";
  // 4 KiB holds a few dozen events; eight busy processes send tens of thousands.
  int status = shell_status("VIGILUX_CAPTURE=bpf VIGILUX_BPF_RING_KIB=4 " + vigilux_path() + " " + log +
                         " -- /bin/sh -c 'for i in 1 2 3 4 5 6 7 8; do " + probe_path() + " churn " + dir.path() +
                         " 10000 & done; wait' </dev/null >/dev/null 2>" + err);
  std::string said = read_file(err);
  EXPECT_EQ(1, status) << said;
  std::size_t at = said.find(" calls or process events went unrecorded: the BPF ring buffer was full");
  ASSERT_NE(std::string::npos, at) << said;
  std::size_t from = said.rfind("VIGILUX: ", at) + 9;
  EXPECT_GT(std::stoull(said.substr(from, at - from)), 0u) << said;
  // What was recorded is still a well-formed log, and it shows where events went
  // missing: its loss markers tell of every event the kernel counted lost.
  std::vector<capture_log::RawRecord> records = read_log(log);
  ASSERT_FALSE(records.empty());
  std::uint64_t marked = 0;
  for (const auto& r : records) {
    ASSERT_EQ(r.length, r.bytes_read);
    if (r.function() == capture_log::fn::records_lost) marked += capture_log::decode_fixed32(r.data());
  }
  std::uint64_t told = 0;
  for (const char* what : {" calls or process events went unrecorded: the BPF ring buffer was full",
                           " calls or process events went unrecorded: a preempted BPF program lost its event",
                           " calls went unrecorded: the file name they gave"}) {
    std::size_t end = said.find(what);
    if (end == std::string::npos) continue;
    std::size_t begin = said.rfind("VIGILUX: ", end) + 9;
    told += std::stoull(said.substr(begin, end - begin));
  }
  EXPECT_EQ(told, marked) << said;
}

TEST(CapturePaths, ResidentCopyTellsAtRemovalWhatTheRingBufferCouldNotTake) {
  REQUIRE_BPF();
  TempDir dir;
  std::string out = dir / "out.txt";
  // A channel of this test's own; the shell is the one the resident copy captures. The
  // resident copy is held stopped while the processes run, so that nothing reads the
  // ring buffer: whether a reader that runs keeps up with them is the scheduler's say.
  // It is known by its command line, which names this test's own folder.
  std::string script = "VIGILUX_RUNTIME_DIR=" + dir / "run" + " VIGILUX_CAPTURE=bpf VIGILUX_BPF_RING_KIB=4; " +
                       "export VIGILUX_RUNTIME_DIR VIGILUX_CAPTURE VIGILUX_BPF_RING_KIB; " + vigilux_path() + " " +
                       dir / "r.log" + " || exit 1; resident=$(pgrep -x -f \"" + vigilux_path() + " " +
                       dir / "r.log" + "\") && kill -STOP $resident || exit 1; for i in 1 2 3 4; do " +
                       probe_path() + " churn " + dir.path() + " 5000 & done; wait; kill -CONT $resident; " +
                       vigilux_path() + " /U; echo removal=$?";
  ASSERT_EQ(0, shell_status("/bin/sh -c '" + script + "' </dev/null >" + out + " 2>&1"));
  std::string said = read_file(out);
  EXPECT_NE(std::string::npos, said.find("VIGILUX: capturing with BPF")) << said;
  EXPECT_NE(std::string::npos, said.find(" calls or process events went unrecorded: the BPF ring buffer was full"))
      << said;
  EXPECT_NE(std::string::npos, said.find("VIGILUX unloaded.")) << said;
  EXPECT_NE(std::string::npos, said.find("removal=1")) << said;
}

// The resident copy cannot give a filter to a shell that runs already: where the kernel
// lets no BPF program refuse the set-up, it goes through, and what the ring does is out
// of sight, which the removal says.
TEST(CapturePaths, IoUringSetUpUnderTheResidentBpfCopyIsSaidAndFailsTheRemoval) {
  REQUIRE_BPF();
  const std::string probe = std::string(SUITE_BIN_DIR) + "/uring_probe";
  if (shell_status(probe) != 0) GTEST_SKIP() << "this kernel gives no io_uring";
  TempDir dir;
  std::string out = dir / "out.txt";
  std::string script = "VIGILUX_RUNTIME_DIR=" + dir / "run" + " VIGILUX_CAPTURE=bpf; export VIGILUX_RUNTIME_DIR " +
                       "VIGILUX_CAPTURE; " + vigilux_path() + " " + dir / "r.log" + " || exit 1; " + probe + "; " +
                       vigilux_path() + " /U; echo removal=$?";
  ASSERT_EQ(0, shell_status("/bin/sh -c '" + script + "' </dev/null >" + out + " 2>&1"));
  std::string said = read_file(out);
  if (said.find("io_uring_setup refused") != std::string::npos) GTEST_SKIP() << "the set-up was refused: " << said;
  EXPECT_NE(std::string::npos, said.find("VIGILUX: 1 io_uring set-ups were made")) << said;
  EXPECT_NE(std::string::npos, said.find("removal=1")) << said;
}

/// Runs VIGILUX with `settings` in both forms, one command and resident (a channel of its
/// own), each into a new log; a refusal must leave no log behind.
void expect_refused_leaving_no_log(const std::string& settings, const std::string& said) {
  TempDir dir;
  const std::string one = dir / "one.log", resident = dir / "resident.log";
  const struct {
    const char* form;
    std::string command;
    std::string log;
  } forms[] = {
      {"one command", settings + " " + vigilux_path() + " " + one + " -- /bin/true", one},
      {"resident", "VIGILUX_RUNTIME_DIR=" + dir / "run" + " " + settings + " " + vigilux_path() + " " + resident,
       resident},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    std::string err = dir / "err.txt";
    EXPECT_EQ(1, shell_status(f.command + " </dev/null >/dev/null 2>" + err));
    EXPECT_NE(std::string::npos, read_file(err).find(said)) << read_file(err);
    EXPECT_FALSE(std::filesystem::exists(f.log)) << "a refused run creates no log";
  }
  // A resident copy that went resident after all would outlive the test.
  (void)shell_status("VIGILUX_RUNTIME_DIR=" + dir / "run" + " " + vigilux_path() + " /U >/dev/null 2>&1");
}

TEST(CapturePaths, RingBufferSizeMustBeAPowerOfTwo) {
  REQUIRE_BPF();
  expect_refused_leaving_no_log("VIGILUX_CAPTURE=bpf VIGILUX_BPF_RING_KIB=1000",
                                "VIGILUX_BPF_RING_KIB must be a power of two");
}

TEST(CapturePaths, InAPidNamespaceOfItsOwnBpfGivesWayToPtraceOrIsRefused) {
  // Whether this machine lets a PID namespace be made (root, no seccomp policy against
  // it) is asked first: the runs below need it.
  ProcessResult can = suite_test::run_shell("unshare -p -f --mount-proc /bin/true", {.timeout_seconds = 60});
  if (can.status != 0) GTEST_SKIP() << "a PID namespace cannot be made here: " << can.err;
  // What VIGILUX says of BPF inside depends on whether it could run outside.
  const bool bpf_here = bpf_unavailable().empty();
  TempDir dir;
  const std::string d = dir.path();
  const std::string command = "/bin/sh -c 'echo hello > " + d + "/a.txt; /bin/cat " + d + "/a.txt >/dev/null; /bin/rm " +
                              d + "/a.txt; exit 3'";
  struct Case {
    const char* what;
    const char* unshare;
  };
  // The /proc of the namespace (a container's) shows it one level in NSpid; without its
  // own /proc it shows both.
  const Case cases[] = {
      {"with a /proc of its own", "--mount-proc"},
      {"under the outer /proc", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tag = std::to_string(n++);
    // A capture that never ends fails here in bounded time instead of holding up the
    // suite; the namespace, and all in it, goes with the unshare that made it.
    auto inside = [&](const std::string& path, const std::string& log) {
      return suite_test::run_shell("VIGILUX_CAPTURE=" + path + " timeout -k 5 60 unshare -p --kill-child " + c.unshare +
                                       " " + vigilux_path() + " " + log + " -- " + command + " </dev/null",
                                   {.timeout_seconds = 120});
    };
    std::string log = dir / ("auto" + tag + ".log");
    ProcessResult automatic = inside("auto", log);
    ASSERT_NE(124, automatic.status) << "the capture did not end: " << automatic.err;
    EXPECT_EQ(3, automatic.status) << "the command's own status" << automatic.err;
    if (bpf_here) {
      EXPECT_NE(std::string::npos,
                automatic.err.find("VIGILUX: capturing with ptrace (BPF programs cannot follow processes here: VIGILUX "
                                   "runs in a PID namespace of its own"))
          << automatic.err;
    } else {
      EXPECT_NE(std::string::npos, automatic.err.find("VIGILUX: capturing with ptrace")) << automatic.err;
    }
    std::vector<std::string> records = describe_log(log);
    auto has = [&records](const std::string& prefix, const std::string& end) {
      return std::any_of(records.begin(), records.end(), [&](const std::string& r) {
        return r.rfind(prefix, 0) == 0 && r.size() >= end.size() && r.compare(r.size() - end.size(), end.size(), end) == 0;
      });
    };
    EXPECT_TRUE(has("4B", "/bin/cat") && has("4B", "/bin/rm")) << "the programs run";
    EXPECT_TRUE(has("3C", d + "/a.txt")) << "the create";
    EXPECT_TRUE(has("3D", d + "/a.txt")) << "the open for reading";
    EXPECT_TRUE(has("41", d + "/a.txt")) << "the delete";

    std::string refused_log = dir / ("bpf" + tag + ".log");
    ProcessResult refused = inside("bpf", refused_log);
    ASSERT_NE(124, refused.status) << "the capture did not end: " << refused.err;
    EXPECT_EQ(1, refused.status) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("VIGILUX: VIGILUX_CAPTURE=bpf, but the BPF ")) << refused.err;
    if (bpf_here) {
      EXPECT_NE(std::string::npos, refused.err.find("cannot follow processes here: VIGILUX runs in a PID namespace of "
                                                    "its own"))
          << refused.err;
    }
    EXPECT_FALSE(std::filesystem::exists(refused_log)) << "a refused run creates no log";
    EXPECT_EQ(std::string::npos, refused.err.find("capturing with")) << "the command was not started";
  }
}

TEST(CapturePaths, AKernelWithoutBtfIsSaidAndCapturedThroughPtrace) {
  // The kernel's BTF is hidden from VIGILUX alone, in a mount namespace of its own.
  const std::string hide = "unshare -m /bin/sh -c 'mount -t tmpfs none /sys/kernel/btf && exec \"$0\" \"$@\"' ";
  ProcessResult can = suite_test::run_shell(hide + "/bin/true", {.timeout_seconds = 60});
  if (can.status != 0) GTEST_SKIP() << "the kernel's BTF cannot be hidden here: " << can.err;
  TempDir dir;
  const std::string d = dir.path();
  const std::string command = "/bin/sh -c \"echo hello > " + d + "/a.txt; /bin/rm " + d + "/a.txt\"";
  auto hidden = [&](const std::string& path, const std::string& log) {
    return suite_test::run_shell("VIGILUX_CAPTURE=" + path + " " + hide + vigilux_path() + " " + log + " -- " + command +
                                     " </dev/null",
                                 {.timeout_seconds = 120});
  };
  const bool may_load = bpf_unavailable().find("needs root") == std::string::npos;
  ProcessResult automatic = hidden("auto", dir / "auto.log");
  EXPECT_EQ(0, automatic.status) << automatic.err;
  if (may_load) {
    EXPECT_NE(std::string::npos, automatic.err.find("VIGILUX: capturing with ptrace (BPF programs need a kernel with BTF "
                                                    "(/sys/kernel/btf/vmlinux is missing))"))
        << automatic.err;
  }
  std::vector<std::string> records = describe_log(dir / "auto.log");
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [&](const std::string& r) { return r.rfind("41", 0) == 0 && r.find(d + "/a.txt") != r.npos; }))
      << "the delete is captured";

  ProcessResult refused = hidden("bpf", dir / "bpf.log");
  EXPECT_EQ(1, refused.status) << refused.err;
  if (may_load) {
    EXPECT_NE(std::string::npos, refused.err.find("VIGILUX: VIGILUX_CAPTURE=bpf, but the BPF programs need a kernel with "
                                                  "BTF (/sys/kernel/btf/vmlinux is missing)"))
        << refused.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "bpf.log")) << "a refused run creates no log";
}

// The kernel refuses the programs only when they are loaded, after the log was opened:
// a log the run made is removed again, one that was there before stays as it was.
TEST(CapturePaths, ProgramsTheKernelWillNotLoadLeaveNoNewLog) {
  REQUIRE_BPF();
  const std::string refusing = "VIGILUX_CAPTURE=bpf " + probe_path() + " refuse-bpf-loads";
  const std::string said = "VIGILUX_CAPTURE=bpf, but the BPF programs could not be loaded: ";
  expect_refused_leaving_no_log(refusing, said);

  TempDir dir;
  const std::string earlier = dir / "earlier.log", empty = dir / "empty.log";
  ASSERT_EQ(0, shell_status(vigilux_path() + " " + earlier + " -- /bin/true </dev/null >/dev/null 2>&1"));
  ASSERT_EQ(0, shell_status(": > " + empty));
  const std::string before = read_file(earlier);
  ASSERT_FALSE(before.empty());
  for (const std::string& log : {earlier, empty}) {
    SCOPED_TRACE(log);
    EXPECT_EQ(1, shell_status(refusing + " " + vigilux_path() + " " + log + " -- /bin/true </dev/null >/dev/null 2>&1"));
    ASSERT_TRUE(std::filesystem::exists(log)) << "a log that was there is kept";
    EXPECT_EQ(log == earlier ? before : "", read_file(log));
  }
}

TEST(CapturePaths, UnknownPathIsRefused) {
  expect_refused_leaving_no_log("VIGILUX_CAPTURE=dtrace", "VIGILUX_CAPTURE=dtrace: not a capture path (ptrace, bpf or auto)");
}

TEST(CapturePaths, UnknownStandardHandleRuleIsRefused) {
  expect_refused_leaving_no_log("VIGILUX_STDIO=all",
                                "VIGILUX_STDIO=all: not a way to record standard handles (files, or unset)");
}

}  // namespace
}  // namespace capture_test
