#include "benchmark/log_replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "benchmark/bench_test_support.h"
#include "common/program_exit.h"
#include "tests/support/files.h"
#include "tests/support/log_builder.h"

namespace mimetra::replay {
namespace {

namespace fn = capture_log::fn;
using suite_test::LogBuilder;

// Just one of `mapped` and `refusal` is set in a case; the test chooses its branch by `mapped`.
struct NameCase {
  const char* logged;
  const char* mapped;   ///< parts joined by '/', when mapped
  const char* refusal;  ///< a part of the reason, when refused
};

// The start of a name decides how it is read. After a leading slash a backslash and CON are
// ordinary, while a drive letter turns backslashes into separators and becomes a folder in upper
// case. In "a/../../outside" the first ".." uses up "a" and the second has nothing left to climb,
// hence the refusal; "..." is a plain name.
constexpr NameCase kNameCases[]{
    {"/usr/include/x.h", "usr/include/x.h", nullptr},
    {"C:\\X\\Y", "C/X/Y", nullptr},
    {"c:/dos/y.txt", "C/dos/y.txt", nullptr},
    {"/a/./b/../c", "a/c", nullptr},
    // ".." at the top of an absolute name is the top itself, as the system resolves it.
    {"/../../etc/passwd", "etc/passwd", nullptr},
    {"C:\\..\\..\\WINDOWS\\WIN.INI", "C/WINDOWS/WIN.INI", nullptr},
    {"../outside", nullptr, "climb out"},
    {"a/../../outside", nullptr, "climb out"},
    {"/dev/null", nullptr, "devices"},
    {"/proc/self/maps", nullptr, "devices"},
    {"C:\\DOS\\CON", nullptr, "DOS devices"},
    {"LPT1.TXT", nullptr, "DOS devices"},
    {"/home/u/CON", "home/u/CON", nullptr},  // a Linux file of that name is a file
    {"/odd\\name", "odd\\name", nullptr},    // and a backslash there is part of its name
    {"/.../tail/of/a/long/name.h", ".../tail/of/a/long/name.h", nullptr},
    {"", nullptr, "unnamed"},
};

TEST(ReplayNames, MapUnderTheFolderOrAreRefused) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.logged);
    MappedName m = map_name(c.logged);
    if (c.mapped) {
      ASSERT_EQ(m.refusal, nullptr) << m.refusal;
      std::string joined;
      for (const std::string& p : m.parts) joined += (joined.empty() ? "" : "/") + p;
      EXPECT_EQ(joined, c.mapped);
    } else {
      ASSERT_NE(m.refusal, nullptr);
      // Compares a part of the reason, so its wording can change around the words that matter.
      EXPECT_NE(std::string(m.refusal).find(c.refusal), std::string::npos) << m.refusal;
    }
  }
}

class ReplayPlan : public ::testing::Test {
 protected:
  // Writes the log out and reads it back. If that fails, the test is marked as failed and goes on
  // with an empty plan, which avoids taking a value from an empty optional.
  Plan plan_of(const LogBuilder& log) {
    std::string error;
    std::optional<Plan> plan = read_plan(log.write(dir / "mon.log"), error);
    EXPECT_TRUE(plan) << error;
    return plan.value_or(Plan{});
  }
  // Writes the bytes as they are, with no check of their form, and expects read_plan to refuse
  // them; gives back its reason.
  std::string error_of(const std::string& bytes) {
    suite_test::write_file(dir / "bad.log", bytes);
    std::string error;
    EXPECT_FALSE(read_plan(dir / "bad.log", error));
    return error;
  }
  // `file_paths` and `files` run in parallel, so the index of the path finds the file. For a file
  // in the plan, nullopt means that it is not made beforehand, and 0 that it is made empty. An
  // unknown path fails the test as well as returning nullopt.
  static std::optional<std::uint64_t> prepared(const Plan& plan, const std::string& path) {
    auto it = std::find(plan.file_paths.begin(), plan.file_paths.end(), path);
    EXPECT_NE(it, plan.file_paths.end()) << path;
    if (it == plan.file_paths.end()) return std::nullopt;
    return plan.files[static_cast<std::size_t>(it - plan.file_paths.begin())].prepared_size;
  }
  // Adds up the records, not the reasons: one entry with a count of 12 gives 12, and several
  // reasons containing `part` are summed.
  static std::uint64_t left(const Plan& plan, const std::string& part) {
    std::uint64_t n = 0;
    for (const LeftOut& l : plan.left_out)
      if (l.reason.find(part) != std::string::npos) n += l.count;
    return n;
  }
  suite_test::TempDir dir{"replay"};
};

TEST_F(ReplayPlan, FilesThereBeforeTheCaptureAreMadeAsLongAsItReadThem) {
  LogBuilder log;
  log.stamp(0, 0)
      .open(1, fn::open, 5, 3, "/data/in.txt")
      .transfer(1, fn::read, 5, 3, 100)
      .transfer(1, fn::read, 5, 3, 200)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::open, 5, 3, "/data/in.txt")  // read again from the start: no longer
      .transfer(1, fn::read, 5, 3, 50)
      .handle(1, fn::lseek, 5, 3)               // after a seek the offset is unknown, but
      .transfer(1, fn::read, 5, 3, 400)         // the file held what was read from there
      .transfer(1, fn::read, 5, 3, 600)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::create, 6, 4, "/data/new.txt")
      .transfer(1, fn::write, 6, 4, 700)
      .handle(1, fn::close, 6, 4)
      .open(1, fn::open, 6, 4, "/data/new.txt")  // the capture made it: nothing beforehand
      .transfer(1, fn::read, 6, 4, 700)
      .handle(1, fn::close, 6, 4)
      .name(1, fn::remove, "/data/old.txt");     // deleted unopened: made empty beforehand
  Plan plan = plan_of(log);
  // The largest of three readings: 100 + 200 = 300 from the start, 50 on the second open, and 400
  // + 600 = 1000 in a row after the seek. The passes are not added together, as they may cover the
  // same bytes.
  EXPECT_EQ(prepared(plan, "data/in.txt"), 1000u);
  EXPECT_EQ(prepared(plan, "data/new.txt"), std::nullopt);
  EXPECT_EQ(prepared(plan, "data/old.txt"), 0u);
  EXPECT_EQ(plan.prepared_bytes, 1000u);
  // The seek carries the size of the transfer after it, which its drawn offset leaves room for.
  auto seek = std::find_if(plan.ops.begin(), plan.ops.end(), [](const Op& op) { return op.call == Call::seek; });
  ASSERT_NE(seek, plan.ops.end());
  // Only the next transfer counts here, not the 400 + 600 that follow the seek in all.
  EXPECT_EQ(seek->size, 400u);
  EXPECT_EQ(plan.log_calls[static_cast<std::size_t>(Call::read)], 6u);
  EXPECT_EQ(plan.log_calls[static_cast<std::size_t>(Call::close)], 4u);
  EXPECT_EQ(plan.log_calls[static_cast<std::size_t>(Call::remove)], 1u);
}

TEST_F(ReplayPlan, ListedFoldersGetAsManyEntriesAsTheirLongestListing) {
  LogBuilder log;
  log.stamp(0, 0).open(1, fn::open, 5, 3, "/src/a.c").handle(1, fn::close, 5, 3).name(1, fn::find_first, "/src");
  // With the find first before them, the nine calls make a listing of ten entries.
  for (int i = 0; i < 9; ++i) log.find_next(1);
  log.name(1, fn::find_first, "/src").find_next(1);  // a shorter listing changes nothing
  log.name(1, fn::find_first, "C:\\DOS\\*.EXE").find_next(1).find_next(1);  // a DOS search lists its folder
  Plan plan = plan_of(log);
  // The replay folder, src, C and DOS; the drive letter has a folder of its own, and the pattern
  // *.EXE has none.
  ASSERT_EQ(plan.folders.size(), 4u);
  EXPECT_EQ(plan.folders[3].leaf, "DOS");
  // Three entries were listed, and "." and ".." supply two of them.
  EXPECT_EQ(plan.folders[3].fillers, 1u);
  // Ten entries: ".", "..", a.c and seven more.
  EXPECT_EQ(plan.folders[1].leaf, "src");
  EXPECT_EQ(plan.folders[1].fillers, 7u);
  EXPECT_EQ(plan.folders[0].fillers, 0u);
}

TEST_F(ReplayPlan, RecordsItCannotReplayAreCountedByReason) {
  LogBuilder log;
  log.stamp(0, 0)
      .transfer(1, fn::write, 1, 1, 20)               // a standard handle, no file opened
      .handle(1, fn::close, 7, capture_log::kNoSftEntry)  // a close that closed nothing
      .open(1, fn::open, 5, 3, "/dev/tty")
      .transfer(1, fn::read, 5, 3, 10)
      .handle(1, fn::close, 5, 3)
      .fcb(1, fn::fcb_open, 'A', "FILE    ", "TXT")
      .body(1, capture_log::records_lost_body(12))
      .body(1, capture_log::handle_body(0x99, 0, 0))   // no function the capture records
      .open(1, fn::create, 5, 3, "/x/file")
      .handle(1, fn::close, 5, 3)
      .name(1, fn::find_first, "/x/file")              // a file taken for a folder
      .find_next(1)
      .open(1, fn::create, 5, 3, "../up")
      .name(1, fn::exec, "/bin/true");
  Plan plan = plan_of(log);
  EXPECT_EQ(left(plan, "standard handles"), 1u);
  EXPECT_EQ(left(plan, "closed no file"), 1u);
  EXPECT_EQ(left(plan, "devices"), 1u);
  EXPECT_EQ(left(plan, "on files left out"), 2u);  // the device's read and its close
  EXPECT_EQ(left(plan, "FCB"), 1u);
  // The marker's own number is taken, so one record in the log stands for twelve lost ones.
  EXPECT_EQ(left(plan, "lost"), 12u);
  EXPECT_EQ(left(plan, "99h"), 1u);
  // "/x/file" is already a file of the plan when the find first names it. That search is left out,
  // and the find next after it then has no listing to continue.
  EXPECT_EQ(left(plan, "both as a file and as a folder"), 1u);
  EXPECT_EQ(left(plan, "find next with no folder"), 1u);
  EXPECT_EQ(left(plan, "climb out"), 1u);
  // An exec is counted among the calls and not among the records left out.
  EXPECT_EQ(plan.log_calls[static_cast<std::size_t>(Call::exec)], 1u);
  // Each reason is listed once, with the first name it was met with.
  for (const LeftOut& l : plan.left_out)
    if (l.reason.find("devices") != std::string::npos) {
      EXPECT_EQ(l.example, "/dev/tty");
    }
}

TEST_F(ReplayPlan, FilesThatAreNoCaptureLogAreRefused) {
  EXPECT_NE(error_of("").find("empty"), std::string::npos);
  EXPECT_NE(error_of("This is a text file, not a log.\n").find("not a capture log"), std::string::npos);
  // A record that is valid in itself, but a log has to begin with a time stamp.
  LogBuilder open_first;
  open_first.open(1, fn::open, 5, 3, "/a");
  EXPECT_NE(error_of(std::string(open_first.bytes().begin(), open_first.bytes().end())).find("time stamp"),
            std::string::npos);
  LogBuilder bad_length;
  bad_length.stamp(0, 0).raw({3, 0, 0, 0});
  // Records are numbered from one with the time stamp included, so the bytes after it are record
  // 2.
  EXPECT_NE(error_of(std::string(bad_length.bytes().begin(), bad_length.bytes().end())).find("record 2"),
            std::string::npos);
  std::string error;
  EXPECT_FALSE(read_plan(dir / "absent.log", error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

// A last record that breaks off is no reason to refuse the log: the records before it stay in the
// plan, and the broken one is counted as left out.
TEST_F(ReplayPlan, ALogCutShortKeepsItsWholeRecords) {
  LogBuilder log;
  log.stamp(0, 0).open(1, fn::open, 5, 3, "/a").transfer(1, fn::read, 5, 3, 10);
  std::vector<std::uint8_t> bytes = log.bytes();
  bytes.resize(bytes.size() - 2);  // the read's last bytes never reached the disk
  LogBuilder cut;
  cut.raw(bytes);
  Plan plan = plan_of(cut);
  EXPECT_EQ(plan.log_calls[static_cast<std::size_t>(Call::open)], 1u);
  EXPECT_EQ(plan.log_calls[static_cast<std::size_t>(Call::read)], 0u);
  EXPECT_EQ(left(plan, "cut short"), 1u);
}

/// A replay's files in memory, every call written down: "seek 1234", "read 3 100"...
class RecordingFiles final : public ReplayFiles {
 public:
  // Starts each file at its prepared length, or at 0 if it is not made beforehand. Reads are
  // measured against these lengths.
  bool prepare(const std::string&, const std::vector<Folder>&, const std::vector<File>& files, bool) override {
    files_ = files;
    size_.clear();
    for (const File& f : files) size_.push_back(f.prepared_size.value_or(0));
    return true;
  }
  std::string folder_path() const override { return "/replay"; }
  // Notes how the replay asked for the file, which shows whether it kept track of what exists. A
  // new or truncated file starts at length 0, and the position starts at 0 in each case.
  bool open(std::uint32_t file, bool exists, bool truncate, int& fd) override {
    calls.push_back(std::string(exists ? (truncate ? "truncate " : "open ") : "make ") + files_[file].leaf);
    if (truncate || !exists) size_[file] = 0;
    fd = next_fd_++;
    open_[fd] = {file, 0};
    return true;
  }
  bool read(int fd, unsigned char*, std::uint32_t size, std::uint32_t& moved) override {
    auto& [file, at] = open_.at(fd);
    // Moves no more than is left before the end: at offset 9500 of 10000 bytes, a read of 1000
    // moves 500. At or past the end it moves 0, as the test for `size_[file] > at` keeps the
    // unsigned subtraction from wrapping.
    moved = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, size_[file] > at ? size_[file] - at : 0));
    at += moved;
    calls.push_back("read " + std::to_string(moved));
    return true;
  }
  bool write(int fd, const unsigned char*, std::uint32_t size, std::uint32_t& moved) override {
    // Fails before anything is noted or changed, so a refused write leaves no trace in `calls`.
    if (fail_writes) return false;
    auto& [file, at] = open_.at(fd);
    at += size;
    // A write inside the file leaves its length alone; one that runs past the end extends it.
    size_[file] = std::max(size_[file], at);
    calls.push_back("write " + std::to_string(size));
    moved = size;
    return true;
  }
  bool seek(int fd, std::uint64_t offset) override {
    open_.at(fd).second = offset;
    offsets.push_back(offset);
    calls.push_back("seek");
    return true;
  }
  bool close(int fd) override {
    // The name has to be looked up before the entry is erased. A descriptor that is not open makes
    // `at` throw, here as in read, write and seek.
    calls.push_back("close " + files_[open_.at(fd).first].leaf);
    open_.erase(fd);
    return true;
  }
  bool remove(std::uint32_t file) override {
    calls.push_back("delete " + files_[file].leaf);
    return true;
  }
  bool list_first(std::uint32_t) override {
    calls.push_back("list");
    return true;
  }
  bool list_next() override {
    calls.push_back("next");
    return true;
  }
  bool lock(int, bool unlock) override {
    calls.push_back(unlock ? "unlock" : "lock");
    return true;
  }
  void clean_up(std::FILE*) override { cleaned = true; }
  std::string last_error() override { return "No space left on device"; }

  std::vector<std::string> calls;
  std::vector<std::uint64_t> offsets;
  bool fail_writes = false;
  bool cleaned = false;

 private:
  std::vector<File> files_;
  std::vector<std::uint64_t> size_;
  // Open descriptors, each with its file index and current position.
  std::map<int, std::pair<std::uint32_t, std::uint64_t>> open_;
  // Counts up without reusing a number, so a call on a closed descriptor cannot reach a file
  // opened later.
  int next_fd_ = 10;
};

TEST_F(ReplayPlan, SeeksDrawOffsetsFromTheSeedWhereTheNextTransferFits) {
  LogBuilder log;
  // The opening read of 10000 bytes sets the length of the prepared file, and with it the room for
  // the seeks.
  log.stamp(0, 0).open(1, fn::open, 5, 3, "/data/f").transfer(1, fn::read, 5, 3, 10000);
  for (int i = 0; i < 50; ++i) log.handle(1, fn::lseek, 5, 3).transfer(1, fn::read, 5, 3, 1000);
  log.handle(1, fn::close, 5, 3);
  Plan plan = plan_of(log);
  // Runs the same plan with a fresh bench and fresh files each time, so the seed is the only thing
  // that differs between runs.
  auto offsets_of = [&](std::uint64_t seed) {
    mimetra::testing::SimRun run;
    RecordingFiles files;
    RunFigures figures = run_replay(run.bench, files, plan, "/x", seed);
    EXPECT_EQ(figures.short_transfers, 0u);
    // 10000 + 50 * 1000 = 60000, reached only if no read after a seek meets the end of the file.
    EXPECT_EQ(figures.kinds[static_cast<std::size_t>(Call::read)].bytes, 60000u);
    return files.offsets;
  };
  std::vector<std::uint64_t> first = offsets_of(1);
  ASSERT_EQ(first.size(), 50u);
  // 10000 - 1000 = 9000 is the last offset at which the next read still fits.
  for (std::uint64_t at : first) EXPECT_LE(at, 9000u);
  EXPECT_EQ(offsets_of(1), first);
  EXPECT_NE(offsets_of(2), first);
  // Spread over the file, not stuck at one place.
  EXPECT_GT(*std::max_element(first.begin(), first.end()) - *std::min_element(first.begin(), first.end()), 4000u);
}

TEST_F(ReplayPlan, CallsRunOnTheDescriptorOfTheirEntry) {
  LogBuilder log;
  log.stamp(0, 0)
      .open(1, fn::create, 5, 3, "/a")
      .open(1, fn::open, 6, 4, "/b")
      .transfer(1, fn::write, 5, 3, 10)  // entry 3 is /a whatever the order
      .transfer(1, fn::read, 6, 4, 0)
      .lock(1, 5, 3, 0)
      .lock(1, 5, 3, 1)
      .handle(1, fn::close, 5, 3)
      .open(1, fn::create, 6, 4, "/a")  // entry 4 still holds /b: that goes first
      .handle(1, fn::close, 6, 4)
      .name(1, fn::remove, "/a")
      .name(1, fn::find_first, "/")
      .find_next(1)
      .name(1, fn::exec, "/bin/sh");
  Plan plan = plan_of(log);
  mimetra::testing::SimRun run;
  RecordingFiles files;
  RunFigures figures = run_replay(run.bench, files, plan, "/x", 1);
  // "close b" has no record in the log: the replay closes what entry 4 holds before it opens the
  // next file there. The second create of /a finds the file still there and truncates it. The exec
  // reaches no file and so leaves no note.
  EXPECT_EQ(files.calls, (std::vector<std::string>{"make a", "open b", "write 10", "read 0", "lock", "unlock",
                                                    "close a", "close b", "truncate a", "close a", "delete a",
                                                    "list", "next"}));
  EXPECT_EQ(plan.reopened_entries, 1u);
  // The figures must match the plan for every kind, the exec included, which is counted although
  // nothing is started.
  for (std::size_t k = 0; k < kCallKinds; ++k) EXPECT_EQ(figures.kinds[k].calls, plan.log_calls[k]) << kCallNames[k];
}

TEST_F(ReplayPlan, DirectTransfersRoundSizesUpAndOffsetsDown) {
  LogBuilder log;
  log.stamp(0, 0).open(1, fn::open, 5, 3, "/f").transfer(1, fn::read, 5, 3, 1000).transfer(1, fn::read, 5, 3, 0);
  for (int i = 0; i < 20; ++i) log.handle(1, fn::lseek, 5, 3).transfer(1, fn::write, 5, 3, 100);
  Plan plan = plan_of(log);
  mimetra::testing::SimRun run;
  RecordingFiles files;
  RunFigures figures = run_replay(run.bench, files, plan, "/x", 3, 512);
  // The size is rounded up to two blocks of 512, and the read is full because the prepared length
  // was rounded in the same way. A size of zero, in the next call, stays zero.
  EXPECT_EQ(files.calls[1], "read 1024");  // the file was made 1024 bytes long
  EXPECT_EQ(files.calls[2], "read 0");
  // Calls 0 to 4 are the open, two reads, the first seek and this write, whose 100 bytes become
  // one block.
  EXPECT_EQ(files.calls[4], "write 512");
  for (std::uint64_t at : files.offsets) EXPECT_EQ(at % 512, 0u);
  // The figures count the bytes that were moved after rounding, 20 * 512 = 10240, and not the 2000
  // of the log.
  EXPECT_EQ(figures.kinds[static_cast<std::size_t>(Call::write)].bytes, 20u * 512u);
}

TEST_F(ReplayPlan, AFailedCallEndsTheRunNamingItsFile) {
  LogBuilder log;
  log.stamp(0, 0).open(1, fn::create, 5, 3, "/out/big.dat").transfer(1, fn::write, 5, 3, 100);
  Plan plan = plan_of(log);
  mimetra::testing::SimRun run;
  RecordingFiles files;
  files.fail_writes = true;
  // The end of the program arrives here as an exception carrying the status, so the test can catch
  // it; returning normally from the run counts as a failure.
  try {
    run_replay(run.bench, files, plan, "/x", 1);
    ADD_FAILURE() << "the run went on";
  } catch (const suite::ProgramExit& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  // The message has to join the kind of call, the file's path inside the replay folder and the
  // text from last_error().
  EXPECT_NE(run.con.text().find("write on \"/out/big.dat\" in the replay folder) failed: No space left on device"),
            std::string::npos)
      << run.con.text();
}

}  // namespace
}  // namespace mimetra::replay
