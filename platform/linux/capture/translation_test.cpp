// The translation of writes, driven through the rows of the call table as both capture
// paths drive it: entry(), and exit() with the result when the entry asked for it.
#include "platform/linux/capture/translation.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "capture/io_filter.h"
#include "capture/log_buffer.h"
#include "tests/support/files.h"

namespace platform::linux_capture {
namespace {

constexpr int kFile = 5;  // the one descriptor the process has open

/// A process with descriptor kFile open on /w/f (and any others put in `open`) and one
/// iovec array in its memory.
class FakeProcess final : public TraceeView {
 public:
  std::vector<iovec> iov;
  /// Descriptor -> what /proc names it by ("/w/f", "pipe:[7]").
  std::map<int, std::string> open{{kFile, "/w/f"}};
  std::set<int> fifos;  ///< descriptors with a path whose inode is a FIFO or socket
  int channel_questions = 0;

  /// Address -> bytes there (a listing's buffer).
  std::map<std::uint64_t, std::vector<std::uint8_t>> memory;
  std::uint64_t iov_address() const { return reinterpret_cast<std::uint64_t>(iov.data()); }
  bool read(std::uint64_t address, std::span<std::uint8_t> out) override {
    if (auto it = memory.find(address); it != memory.end()) {
      if (out.size() > it->second.size()) return false;
      std::memcpy(out.data(), it->second.data(), out.size());
      return true;
    }
    if (address != iov_address() || out.size() > iov.size() * sizeof(iovec)) return false;
    std::memcpy(out.data(), iov.data(), out.size());
    return true;
  }
  /// Address -> the string there (a call's path argument).
  std::map<std::uint64_t, std::string> strings;
  std::optional<std::string> read_string(std::uint64_t address, std::size_t) override {
    auto it = strings.find(address);
    if (it == strings.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> cwd{"/w"};
  std::optional<std::string> link(const std::string& what) override {
    if (what == "cwd") return cwd;
    for (const auto& [fd, name] : open) {
      if (what == "fd/" + std::to_string(fd)) return name;
    }
    return std::nullopt;
  }
  bool fd_exists(int fd) override { return open.count(fd) != 0; }
  std::set<int> directories;
  bool fd_is_directory(int fd) override { return directories.count(fd) != 0; }
  std::set<int> devices;  ///< descriptors with a path whose inode is a device (a terminal, /dev/null)
  bool fd_is_regular(int fd) override {
    return open.count(fd) != 0 && open[fd][0] == '/' && fifos.count(fd) == 0 && directories.count(fd) == 0 &&
           devices.count(fd) == 0;
  }
  bool fd_is_channel(int fd) override {
    ++channel_questions;
    return open.count(fd) != 0 && (open[fd][0] != '/' || fifos.count(fd) != 0);
  }
};

/// One capture, its log in a directory of its own; `standard_files`: standard handles
/// that refer to regular files are followed as those files.
class Capture {
 public:
  explicit Capture(bool standard_files = false)
      : translation_{CaptureParts{filter_, log_, dos_, standard_files}} {
    log_.log_file_name = dir_ / "cap.log";
    const capture::LogOpenResult opened = dos_.log_open(log_.log_file_name);
    if (opened.handle) log_.held_handle = *opened.handle;
    task_.tid = getpid();
    task_.files = translation_.new_files();
  }
  ~Capture() {
    task_.files.reset();
  }

  /// Makes call `nr` with `args`; when the entry asks for the exit, it returns `result`
  /// (-errno for a failure). Returns whether the exit was asked for.
  /// `name_lost`: the source could not read the call's name.
  bool call(Abi abi, long nr, std::array<std::uint64_t, 6> args, std::int64_t result, bool name_lost = false) {
    const SyscallRow* row = find_syscall(abi, nr);
    if (row == nullptr) {
      ADD_FAILURE() << "no row for call " << nr;
      return false;
    }
    TracedCall at_entry{task_, process, *row, abi, args};
    at_entry.name_lost = name_lost;
    if (!translation_.entry(at_entry)) return false;
    TracedCall at_exit{task_, process, *row, abi, args, result, result < 0};
    at_exit.name_lost = name_lost;
    translation_.exit(at_exit);
    return true;
  }

  /// The transfer, seek, lock, close, open, delete and exec records since the last look
  /// (the last three by their code and name), as "3D:/w/f 42 40:65535*16
  /// 40:16 3F:10 5C 3E:h3/e0 41:/w/g" (a run of equal records counted). With
  /// `handles`, every handle record shows its handle and entry ("3F:10:h0/e254", "42:h1/e0").
  std::string records(bool handles = false) {
    EXPECT_EQ(capture::FlushStatus::written, capture::flush_log(log_, dos_));
    std::string out;
    std::string last;
    int run = 0;
    auto close_run = [&] {
      if (run == 0) return;
      if (!out.empty()) out += ' ';
      out += last;
      if (run > 1) {
        out += '*';
        out += std::to_string(run);
      }
    };
    std::FILE* file = std::fopen(log_.log_file_name.c_str(), "rb");
    if (file == nullptr) return "(no log)";
    {
      capture_log::ByteSource source(file);
      capture_log::RawRecord r;
      for (std::size_t at = 0; capture_log::read_record(source, r) == capture_log::ReadStatus::record; ++at) {
        if (at < seen_) continue;
        seen_ = at + 1;
        std::string one;
        if (r.function() == capture_log::fn::write) {
          one = "40:" + std::to_string(capture_log::decode_fixed16(r.data() + 2));
        } else if (r.function() == capture_log::fn::read) {
          one = "3F:" + std::to_string(capture_log::decode_fixed16(r.data() + 2));
        } else if (r.function() == capture_log::fn::lseek) {
          one = "42";
        } else if (r.function() == capture_log::fn::lock) {
          one = "5C";
        } else if (r.function() == capture_log::fn::close) {
          one = "3E:h" + std::to_string(r.data()[0]) + "/e" + std::to_string(r.data()[1]);
        } else if (r.function() == capture_log::fn::remove || r.function() == capture_log::fn::open ||
                   r.function() == capture_log::fn::exec || r.function() == capture_log::fn::find_first ||
                   r.function() == capture_log::fn::find_next) {
          char code[4];
          std::snprintf(code, sizeof code, "%02X", r.function());
          one = code;
          const char* name = reinterpret_cast<const char*>(r.data() + (r.function() == capture_log::fn::open ? 2 : 0));
          if (*name != '\0') one += std::string(":") + name;
        } else {
          continue;
        }
        const bool shows_handle = r.function() == capture_log::fn::read || r.function() == capture_log::fn::write ||
                                  r.function() == capture_log::fn::lseek || r.function() == capture_log::fn::lock ||
                                  r.function() == capture_log::fn::open;
        if (handles && shows_handle) {
          one += ":h" + std::to_string(r.data()[0]) + "/e" + std::to_string(r.data()[1]);
        }
        if (one == last) {
          ++run;
          continue;
        }
        close_run();
        last = one;
        run = 1;
      }
      close_run();
    }
    std::fclose(file);
    return out;
  }

  FakeProcess process;
  Translation& translation() { return translation_; }
  Task& task() { return task_; }

 private:
  suite_test::TempDir dir_{"translation-test", "/tmp"};  // short: the log's name is at most 79 characters
  std::size_t seen_ = 0;
  capture::FilterState filter_;
  capture::LogBuffer log_;
  LinuxDos dos_;
  Translation translation_;
  Task task_;
};

constexpr std::uint64_t kMiB = 1 << 20;

// A write is recorded as a DOS program's loop of calls of at most 65535 would have made
// it: the parts written whole, then the one that fell short; one asking no more than
// 65535 is one call whatever it did, recorded at its entry.
TEST(TranslationWrites, RecordTheDosCallsThatWouldHaveMovedWhatTheWriteMoved) {
  struct Case {
    const char* what;
    long nr;
    int fd;
    std::uint64_t asked;
    std::int64_t result;
    bool exit_asked;
    const char* records;
  };
  const Case cases[] = {
      {"small, at entry", SYS_write, kFile, 16, 16, false, "40:16"},
      {"a write of nothing", SYS_write, kFile, 0, 0, false, "40:0"},
      {"65535 that failed: one call, as asked", SYS_write, kFile, 65535, -EAGAIN, false, "40:65535"},
      {"all of 1 MiB", SYS_write, kFile, kMiB, kMiB, true, "40:65535*16 40:16"},
      {"1 MiB of which 65536 went", SYS_write, kFile, kMiB, 65536, true, "40:65535*2"},
      {"1 MiB of which exactly one part went", SYS_write, kFile, kMiB, 65535, true, "40:65535*2"},
      {"1 MiB into a full pipe", SYS_write, kFile, kMiB, -EAGAIN, true, "40:65535"},
      {"1 MiB of which nothing went", SYS_write, kFile, kMiB, 0, true, "40:65535"},
      {"short in the last part", SYS_write, kFile, 70000, 69000, true, "40:65535 40:4465"},
      {"a bad descriptor", SYS_write, 77, 1000000000, -EBADF, true, "40:65535"},
      {"a count no call moves, from a bad buffer", SYS_write, kFile, ~0ull, -EFAULT, true, "40:65535"},
      {"positional, small", SYS_pwrite64, kFile, 16, 16, false, "42 40:16"},
      {"positional, short", SYS_pwrite64, kFile, kMiB, 219264, true, "42 40:65535*4"},
      {"positional, failed", SYS_pwrite64, kFile, kMiB, -ENOSPC, true, "42 40:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture;
    EXPECT_EQ(c.exit_asked, capture.call(Abi::x86_64, c.nr, {static_cast<std::uint64_t>(c.fd), 0, c.asked, 0, 0, 0},
                                         c.result));
    EXPECT_EQ(c.records, capture.records());
  }
}

// A source that cannot read a name the kernel read leaves the record out and counts
// it: a delete or an exec recorded nameless would name no file. (A failed open makes no
// record, whatever its name.)
TEST(TranslationNames, ACallWhoseNameWasLostIsCountedNotRecordedNameless) {
  struct Case {
    const char* what;
    long nr;
    std::array<std::uint64_t, 6> args;
    std::int64_t result;
  };
  const Case cases[] = {
      {"a delete", SYS_unlink, {0x1000, 0, 0, 0, 0, 0}, 0},
      {"a delete that failed", SYS_unlinkat, {static_cast<std::uint64_t>(AT_FDCWD), 0x1000, 0, 0, 0, 0}, -ENOENT},
      {"an exec that failed", SYS_execve, {0x1000, 0, 0, 0, 0, 0}, -EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture lost;
    lost.call(Abi::x86_64, c.nr, c.args, c.result, true);
    EXPECT_EQ("", lost.records());
    EXPECT_EQ(1u, lost.translation().names_lost());
    // The same call from a source that read what there was: recorded.
    Capture read;
    read.call(Abi::x86_64, c.nr, c.args, c.result);
    EXPECT_NE("", read.records());
    EXPECT_EQ(0u, read.translation().names_lost());
  }
}

// A call that failed before it reached any file names none: an exec the kernel could
// not read the arguments of ran nothing, as one of a program not there; a delete through
// a descriptor that is no open folder deleted nothing anywhere, least of all in the
// working folder; a call through a negative number has no handle to be recorded with.
TEST(TranslationNames, FailedCallsThatReachedNoFileMakeNoRecord) {
  constexpr std::uint64_t kName = 0x1000, kAbsolute = 0x2000, kFolder = 7, kNotOpen = 77;
  const auto at_cwd = static_cast<std::uint64_t>(AT_FDCWD);
  struct Case {
    const char* what;
    long nr;
    std::array<std::uint64_t, 6> args;
    std::int64_t result;
    const char* records;
  };
  const Case cases[] = {
      {"an exec that worked", SYS_execve, {kName, 0, 0, 0, 0, 0}, 0, "4B:/w/x"},
      {"an exec refused", SYS_execve, {kName, 0, 0, 0, 0, 0}, -EACCES, "4B:/w/x"},
      {"an exec of nothing there", SYS_execve, {kName, 0, 0, 0, 0, 0}, -ENOENT, ""},
      {"an exec with a bad argument", SYS_execve, {kName, 0xdead, 0, 0, 0, 0}, -EFAULT, ""},
      {"a delete in the working folder", SYS_unlinkat, {at_cwd, kName, 0, 0, 0, 0}, 0, "41:/w/x"},
      {"a delete in an open folder", SYS_unlinkat, {kFolder, kName, 0, 0, 0, 0}, 0, "41:/w/d/x"},
      {"a delete through no open folder", SYS_unlinkat, {kNotOpen, kName, 0, 0, 0, 0}, -EBADF, ""},
      {"a delete through a negative descriptor", SYS_unlinkat, {~0ull, kName, 0, 0, 0, 0}, -EBADF, ""},
      // A negative number is no handle: the close a shell makes after each pipeline.
      {"a close of a negative number", SYS_close, {~0ull, 0, 0, 0, 0, 0}, -EBADF, ""},
      {"a read through a negative number", SYS_read, {~0ull, kName, 10, 0, 0, 0}, -EBADF, ""},
      {"a seek through a negative number", SYS_lseek, {~0ull, 0, 0, 0, 0, 0}, -EBADF, ""},
      {"an absolute delete, whatever the folder", SYS_unlinkat, {kNotOpen, kAbsolute, 0, 0, 0, 0}, 0, "41:/a/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture;
    // Made whole, not assigned into: GCC 12 at -O3 misreads the assignment of a short literal.
    capture.process.strings = {{kName, "x"}, {kAbsolute, "/a/x"}};
    capture.process.open[static_cast<int>(kFolder)] = "/w/d";
    capture.process.directories.insert(static_cast<int>(kFolder));
    capture.call(Abi::x86_64, c.nr, c.args, c.result);
    EXPECT_EQ(c.records, capture.records());
  }
}

TEST(TranslationWrites, VectoredWritesCountWhatTheirArraysAsk) {
  struct Case {
    const char* what;
    long nr;
    std::vector<std::size_t> lengths;
    std::uint64_t offset;  // pwritev2: -1 writes at the current position
    std::int64_t result;
    bool exit_asked;
    const char* records;
  };
  const std::uint64_t current = ~0ull;
  const Case cases[] = {
      {"small", SYS_writev, {10, 20}, 0, 30, false, "40:30"},
      {"all of it", SYS_writev, {700000, 400000}, 0, 1100000, true, "40:65535*16 40:51440"},
      {"short", SYS_writev, {700000, 400000}, 0, 300000, true, "40:65535*5"},
      {"positional, short", SYS_pwritev, {100000}, 0, 65536, true, "42 40:65535 40:34465"},
      {"at the current position, failed", SYS_pwritev2, {100000}, current, -EAGAIN, true, "40:65535"},
      {"at an offset, all", SYS_pwritev2, {100000}, 8, 100000, true, "42 40:65535 40:34465"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture;
    for (std::size_t length : c.lengths) capture.process.iov.push_back(iovec{nullptr, length});
    std::array<std::uint64_t, 6> args{kFile, capture.process.iov_address(), c.lengths.size(), c.offset, 0, 0};
    EXPECT_EQ(c.exit_asked, capture.call(Abi::x86_64, c.nr, args, c.result));
    EXPECT_EQ(c.records, capture.records());
  }
}

// A call the kernel will restart has not happened yet: its interrupted exit makes no
// record, the restarted call is recorded once, by its own result.
TEST(TranslationWrites, ARestartedWriteIsRecordedOnceByItsLastResult) {
  for (std::int64_t restart : {512, 513, 514, 516}) {
    SCOPED_TRACE(restart);
    Capture capture;
    const std::array<std::uint64_t, 6> args{kFile, 0, kMiB, 0, 0, 0};
    EXPECT_TRUE(capture.call(Abi::x86_64, SYS_pwrite64, args, -restart));
    EXPECT_EQ("", capture.records());
    EXPECT_TRUE(capture.call(Abi::x86_64, SYS_pwrite64, args, 65536));
    EXPECT_EQ("42 40:65535*2", capture.records());
  }
}

TEST(TranslationWrites, A32BitCallTakesTheLowHalfOfItsCount) {
  constexpr long kI386Write = 4;
  Capture capture;
  EXPECT_FALSE(capture.call(Abi::i386, kI386Write, {kFile, 0, 0xDEAD000000000010ull, 0, 0, 0}, 16));
  EXPECT_EQ("40:16", capture.records());
  EXPECT_TRUE(capture.call(Abi::i386, kI386Write, {kFile, 0, 0xDEAD000000100000ull, 0, 0, 0}, 65536));
  EXPECT_EQ("40:65535*2", capture.records());
}

// A process that ends closes, through the kernel, what its table still held: each file
// no other traced process holds gets its real close when its last thread is gone.
TEST(TranslationProcessEnd, FilesLeftOpenAreClosedByTheLastThreadUsingTheirTable) {
  Capture capture;
  Translation& t = capture.translation();
  auto thread = [&](std::shared_ptr<JobFileTable> files) {
    Task task;
    task.tid = getpid();
    task.files = std::move(files);
    return task;
  };
  Task parent = thread(t.new_files());
  parent.files->open_file(3);  // entry 0
  parent.files->open_file(4);  // entry 1
  Task sibling = thread(parent.files);  // a thread, or a CLONE_FILES child: the same table
  Task child = thread(std::shared_ptr<JobFileTable>(parent.files->fork_copy()));
  child.files->close(4);
  child.files->open_file(5);   // entry 2, the child's own
  child.files->duplicate(5, 2);  // and on its standard error

  t.thread_ended(sibling);  // the parent still uses the table
  EXPECT_EQ("", capture.records());
  t.thread_ended(child);  // its copy of entry 0 goes, the parent keeps it open
  EXPECT_EQ("3E:h5/e2", capture.records());
  EXPECT_EQ(1u, t.system_file_table().users(0));
  EXPECT_EQ(0u, t.system_file_table().users(2));
  t.thread_ended(parent);
  EXPECT_EQ("3E:h3/e0 3E:h4/e1", capture.records());
  for (std::uint8_t e = 0; e < 3; ++e) EXPECT_EQ(0u, t.system_file_table().users(e));
}

TEST(TranslationProcessEnd, ParentEndingFirstLeavesTheChildsCopiesOpen) {
  Capture capture;
  Translation& t = capture.translation();
  Task parent{getpid(), t.new_files(), {}};
  parent.files->open_file(3);  // entry 0
  parent.files->open_file(1);  // entry 1: only a standard handle holds it
  Task child{getpid() + 1, std::shared_ptr<JobFileTable>(parent.files->fork_copy()), {}};
  t.thread_ended(parent);
  EXPECT_EQ("", capture.records());
  t.thread_ended(child);
  // The close of a standard handle is not logged, as a close call's is not; its entry is
  // free all the same.
  EXPECT_EQ("3E:h3/e0", capture.records());
  EXPECT_EQ(0u, t.system_file_table().users(1));
}

// A description the capture met in use (an inherited file, the shell's copy of the
// standard output it was handed) has an entry of its own, but no open in the log and no
// knowing who else holds it: however its descriptors go (a close, a dup over it, an exec,
// the end of the process), none of it is recorded as a real close.
TEST(TranslationAdoption, ADescriptionMetInUseIsNeverClosedForReal) {
  constexpr std::uint64_t kCopy = 10, kOther = 11;
  Capture capture;
  Translation& t = capture.translation();
  capture.process.open[1] = "/w/out.txt";
  capture.process.open[static_cast<int>(kCopy)] = "/w/out.txt";
  // The shell saves its standard output above 9, then puts it back and drops the copy.
  capture.call(Abi::x86_64, SYS_fcntl, {1, F_DUPFD, 10, 0, 0, 0}, static_cast<std::int64_t>(kCopy));
  capture.call(Abi::x86_64, SYS_write, {kCopy, 0, 16, 0, 0, 0}, 16);
  capture.call(Abi::x86_64, SYS_dup2, {kCopy, 1, 0, 0, 0, 0}, 1);
  capture.call(Abi::x86_64, SYS_close, {kCopy, 0, 0, 0, 0, 0}, 0);
  capture.call(Abi::x86_64, SYS_close, {1, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ("40:16 3E:h10/e255", capture.records());
  // A file inherited above the standard handles, copied, and covered by a dup.
  capture.process.open[kFile] = "/w/f";
  capture.process.open[static_cast<int>(kOther)] = "/w/f";
  capture.call(Abi::x86_64, SYS_dup, {kFile, 0, 0, 0, 0, 0}, static_cast<std::int64_t>(kOther));
  capture.call(Abi::x86_64, SYS_dup2, {kOther, kFile, 0, 0, 0, 0}, static_cast<std::int64_t>(kFile));
  capture.call(Abi::x86_64, SYS_close, {kOther, 0, 0, 0, 0, 0}, 0);
  capture.process.open[6] = "/w/g";
  capture.call(Abi::x86_64, SYS_dup2, {kFile, 6, 0, 0, 0, 0}, 6);  // over an inherited one
  EXPECT_EQ("3E:h11/e255", capture.records());
  // What is left goes at the process's end, as an exec's closes would.
  Task process{getpid(), t.new_files(), {}};
  const std::uint8_t held[] = {process.files->adopt(3).entry, process.files->adopt(4).entry};
  process.files->duplicate(3, 12);
  t.thread_ended(process);
  EXPECT_EQ("", capture.records());
  for (std::uint8_t e : held) EXPECT_EQ(0u, t.system_file_table().users(e)) << "entry " << int{e} << " is free";
}

// A file a process held before the capture saw it is named by an open record at its
// first use (not at a close, which is no use), once whatever copies of it are used; its
// entry stays taken, as whoever handed it down may hold it still, and it is never closed
// for real. A descriptor met in use with no name known, and the standard handles, get none.
TEST(TranslationAdoption, AFileHeldFromTheStartIsNamedAtItsFirstUse) {
  constexpr int kHeld = 6, kUnused = 8, kCopy = 9;
  Capture capture;
  Translation& t = capture.translation();
  capture.process.open[kHeld] = "/w/held.txt";
  capture.process.open[kUnused] = "/w/unused.txt";
  capture.process.open[7] = "/w/met.txt";
  capture.process.open[0] = "/w/in.txt";
  capture.call(Abi::x86_64, SYS_read, {0, 0, 100, 0, 0, 0}, 10);
  EXPECT_EQ("3F:10", capture.records()) << "a standard handle is never named";
  t.adopt_held(capture.task(), {{kHeld, "/w/held.txt"}, {kUnused, "/w/unused.txt"}});
  capture.call(Abi::x86_64, SYS_read, {kHeld, 0, 100, 0, 0, 0}, 10);
  capture.call(Abi::x86_64, SYS_lseek, {kHeld, 0, SEEK_SET, 0, 0, 0}, 0);
  capture.call(Abi::x86_64, SYS_dup2, {kHeld, kCopy, 0, 0, 0, 0}, kCopy);
  capture.call(Abi::x86_64, SYS_write, {kCopy, 0, 16, 0, 0, 0}, 16);
  capture.call(Abi::x86_64, SYS_close, {kCopy, 0, 0, 0, 0, 0}, 0);
  capture.call(Abi::x86_64, SYS_close, {kHeld, 0, 0, 0, 0, 0}, 0);
  capture.call(Abi::x86_64, SYS_close, {kUnused, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ("3D:/w/held.txt 3F:10 42 40:16 3E:h9/e255 3E:h6/e255 3E:h8/e255", capture.records());
  // Met only in use, with no name known: its records carry no name of their own.
  capture.call(Abi::x86_64, SYS_read, {7, 0, 100, 0, 0, 0}, 10);
  EXPECT_EQ("3F:10", capture.records());
  // The held file's entry is not given to a file opened after it.
  capture.process.open[10] = "/w/new.txt";
  capture.call(Abi::x86_64, SYS_openat, {static_cast<std::uint64_t>(AT_FDCWD), 0, O_RDONLY, 0, 0, 0}, 10);
  const FdInfo* opened = capture.task().files->find(10);
  ASSERT_NE(nullptr, opened);
  EXPECT_NE(0, opened->entry) << "entry 0 is the held file's";
}

// A standard handle is the standard device for whatever no open of the log put there (a
// pipe, a terminal, a file handed down): its reads carry that entry, which no open ever
// names, so a reader counts them as reads of no named file. A file the log saw opened
// and put there keeps its own entry; copies above the standard handles keep what they copy.
TEST(TranslationStandardHandles, WhatNoOpenPutThereIsTheStandardDevice) {
  constexpr std::uint64_t kCopy = 6;
  struct Case {
    const char* what;
    const char* name;  // as /proc names standard input
    bool device;
    const char* records;
  };
  const Case cases[] = {
      {"a pipe", "pipe:[4711]", false, "3F:10:h0/e254"},  // its copy is a pipe: no record
      {"a terminal", "/dev/pts/3", true, "3F:10:h0/e254 3F:5:h6/e254 3E:h6/e255"},
      {"/dev/null", "/dev/null", true, "3F:0:h0/e254 3F:5:h6/e254 3E:h6/e255"},
      {"a file handed down", "/w/in.txt", false, "3F:10:h0/e254 3F:5:h6/e254 3E:h6/e255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool standard_files : {false, true}) {
      SCOPED_TRACE(standard_files ? "standard handles followed as files" : "standard handles");
      Capture capture(standard_files);
      capture.process.open[0] = c.name;
      capture.process.open[static_cast<int>(kCopy)] = c.name;
      if (c.device) capture.process.devices = {0, static_cast<int>(kCopy)};
      capture.call(Abi::x86_64, SYS_read, {0, 0, 100, 0, 0, 0}, std::string_view(c.name) == "/dev/null" ? 0 : 10);
      capture.call(Abi::x86_64, SYS_dup, {0, 0, 0, 0, 0, 0}, static_cast<std::int64_t>(kCopy));
      capture.call(Abi::x86_64, SYS_read, {kCopy, 0, 100, 0, 0, 0}, 5);
      capture.call(Abi::x86_64, SYS_close, {kCopy, 0, 0, 0, 0, 0}, 0);
      EXPECT_EQ(c.records, capture.records(true));
      EXPECT_EQ(0u, capture.translation().system_file_table().users(0)) << "no entry was taken";
    }
  }
  // A file opened and put on standard input by the program (a shell's `< in.txt`).
  Capture capture;
  capture.process.open[3] = "/w/in.txt";
  capture.call(Abi::x86_64, SYS_openat, {static_cast<std::uint64_t>(AT_FDCWD), 0, O_RDONLY, 0, 0, 0}, 3);
  capture.call(Abi::x86_64, SYS_dup2, {3, 0, 0, 0, 0, 0}, 0);
  capture.call(Abi::x86_64, SYS_close, {3, 0, 0, 0, 0, 0}, 0);
  capture.call(Abi::x86_64, SYS_read, {0, 0, 100, 0, 0, 0}, 10);
  // Not open at all: the read fails, and a failed read makes no record.
  capture.call(Abi::x86_64, SYS_read, {2, 0, 100, 0, 0, 0}, -EBADF);
  EXPECT_EQ("3D:/w/in.txt:h3/e0 3E:h3/e255 3F:10:h0/e0", capture.records(true));
}

// Asked for, a standard handle that refers to a regular file is that file: one handed
// down is named at its first use, and every transfer, seek, lock and close through it is
// recorded as through any handle; its end with the process is a real close when the log
// saw it opened. A device or a pipe there stays a standard handle. Not asked for, only
// the reads of standard handles are recorded.
TEST(TranslationStandardHandles, RegularFilesOnThemAreFollowedWhenAsked) {
  struct Case {
    bool standard_files;
    const char* records;
    const char* at_end;
  };
  const Case cases[] = {
      {false, "3F:10:h0/e254 3F:5:h0/e254 3D:/w/out.txt:h3/e0 3E:h3/e255 3D:/dev/null:h4/e1 3E:h4/e255", ""},
      {true,
       "3D:/w/in.txt:h0/e0 3F:10:h0/e0 42:h0/e0 3F:5:h0/e0 3D:/w/out.txt:h3/e1 3E:h3/e255 40:16:h1/e1 42:h1/e1 "
       "5C:h1/e1 3D:/dev/null:h4/e2 3E:h4/e255 3E:h0/e255",
       "3E:h1/e1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard_files ? "standard handles followed as files" : "standard handles");
    Capture capture(c.standard_files);
    Translation& t = capture.translation();
    // `cmd < in.txt` from a shell the capture does not follow.
    capture.process.open[0] = "/w/in.txt";
    t.adopt_held(capture.task(), {{0, "/w/in.txt"}});
    capture.call(Abi::x86_64, SYS_read, {0, 0, 100, 0, 0, 0}, 10);
    capture.call(Abi::x86_64, SYS_lseek, {0, 0, SEEK_SET, 0, 0, 0}, 0);
    capture.call(Abi::x86_64, SYS_read, {0, 0, 100, 0, 0, 0}, 5);
    // `> out.txt` by the program itself.
    capture.process.open[3] = "/w/out.txt";
    capture.call(Abi::x86_64, SYS_openat, {static_cast<std::uint64_t>(AT_FDCWD), 0, O_WRONLY, 0, 0, 0}, 3);
    capture.call(Abi::x86_64, SYS_dup2, {3, 1, 0, 0, 0, 0}, 1);
    capture.call(Abi::x86_64, SYS_close, {3, 0, 0, 0, 0, 0}, 0);
    capture.call(Abi::x86_64, SYS_write, {1, 0, 16, 0, 0, 0}, 16);
    capture.call(Abi::x86_64, SYS_lseek, {1, 0, SEEK_END, 0, 0, 0}, 16);
    capture.call(Abi::x86_64, SYS_flock, {1, LOCK_EX, 0, 0, 0, 0}, 0);
    // `2> /dev/null`, then a pipe: standard handles still.
    capture.process.open[4] = "/dev/null";
    capture.process.devices.insert(4);
    capture.call(Abi::x86_64, SYS_openat, {static_cast<std::uint64_t>(AT_FDCWD), 0, O_WRONLY, 0, 0, 0}, 4);
    capture.call(Abi::x86_64, SYS_dup2, {4, 2, 0, 0, 0, 0}, 2);
    capture.call(Abi::x86_64, SYS_close, {4, 0, 0, 0, 0, 0}, 0);
    capture.call(Abi::x86_64, SYS_write, {2, 0, 16, 0, 0, 0}, 16);
    capture.process.open[7] = "pipe:[4711]";
    capture.call(Abi::x86_64, SYS_dup2, {7, 2, 0, 0, 0, 0}, 2);  // closes /dev/null, a standard handle's
    capture.call(Abi::x86_64, SYS_write, {2, 0, 16, 0, 0, 0}, 16);
    capture.call(Abi::x86_64, SYS_close, {0, 0, 0, 0, 0, 0}, 0);  // handed down: who else holds it is not known
    EXPECT_EQ(c.records, capture.records(true));
    t.thread_ended(capture.task());
    EXPECT_EQ(c.at_end, capture.records(true));
  }
}

// A directory is a find handle and a path reference no handle at all: what is done through
// either besides listing (rewinddir's seek, a lock) makes no record, as their opens and
// closes make none.
TEST(TranslationDirectories, SeeksAndLocksOnADirectoryOrPathMakeNoRecord) {
  constexpr std::uint64_t kDirectory = 7, kPath = 8;
  Capture capture;
  capture.process.open[static_cast<int>(kDirectory)] = "/w";
  capture.process.directories.insert(static_cast<int>(kDirectory));
  capture.process.open[static_cast<int>(kPath)] = "/w/f";
  const auto at_cwd = static_cast<std::uint64_t>(AT_FDCWD);
  capture.call(Abi::x86_64, SYS_openat, {at_cwd, 0, O_RDONLY | O_DIRECTORY, 0, 0, 0}, kDirectory);
  capture.call(Abi::x86_64, SYS_openat, {at_cwd, 0, O_PATH, 0, 0, 0}, kPath);
  for (std::uint64_t fd : {kDirectory, kPath}) {
    capture.call(Abi::x86_64, SYS_lseek, {fd, 0, SEEK_SET, 0, 0, 0}, 0);
    capture.call(Abi::x86_64, SYS_flock, {fd, LOCK_EX, 0, 0, 0, 0}, 0);
    capture.call(Abi::x86_64, SYS_close, {fd, 0, 0, 0, 0, 0}, 0);
  }
  EXPECT_EQ("", capture.records());
  capture.call(Abi::x86_64, SYS_lseek, {kFile, 0, SEEK_SET, 0, 0, 0}, 0);
  EXPECT_EQ("42", capture.records()) << "a file's seek is recorded";
}

// A descriptor the capture did not see made (pipe, socket, eventfd... are not followed)
// or that the process inherited is adopted at its first use: a file gets an entry, a
// channel carries no file's traffic and makes no record at all, whatever is done with it.
TEST(TranslationAdoption, ChannelsMetInUseMakeNoRecordsFilesDo) {
  constexpr int kMet = 6;
  struct Case {
    const char* what;
    const char* name;  // as /proc names the descriptor
    bool fifo_inode;
    const char* records;
  };
  const Case cases[] = {
      {"a pipe", "pipe:[4711]", false, ""},
      {"a socket", "socket:[4712]", false, ""},
      {"an eventfd", "anon_inode:[eventfd]", false, ""},
      {"a FIFO inherited by its name", "/w/fifo", true, ""},
      {"a file inherited", "/w/g", false, "40:16 40:65535*16 40:16 3F:10 42 5C 3E:h6/e255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture;
    capture.process.open[kMet] = c.name;
    if (c.fifo_inode) capture.process.fifos.insert(kMet);
    const auto fd = static_cast<std::uint64_t>(kMet);
    capture.call(Abi::x86_64, SYS_write, {fd, 0, 16, 0, 0, 0}, 16);
    capture.call(Abi::x86_64, SYS_write, {fd, 0, kMiB, 0, 0, 0}, kMiB);
    capture.call(Abi::x86_64, SYS_read, {fd, 0, 100, 0, 0, 0}, 10);
    capture.call(Abi::x86_64, SYS_pread64, {fd, 0, 100, 0, 0, 0}, -ESPIPE);
    capture.call(Abi::x86_64, SYS_flock, {fd, LOCK_EX, 0, 0, 0, 0}, 0);
    capture.call(Abi::x86_64, SYS_close, {fd, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(c.records, capture.records());
    // What the descriptor is was asked once, at its first use.
    EXPECT_EQ(1, capture.process.channel_questions);
    EXPECT_EQ(0u, capture.translation().system_file_table().users(0));
  }
}

TEST(TranslationAdoption, AChannelStaysOneThroughDupsAndCopies) {
  constexpr std::uint64_t kPipe = 6, kCopy = 7;
  Capture capture;
  capture.process.open[static_cast<int>(kPipe)] = "pipe:[4711]";
  // A dup of a pipe met only at the dup is a pipe too.
  capture.call(Abi::x86_64, SYS_dup2, {kPipe, kFile, 0, 0, 0, 0}, static_cast<std::int64_t>(kFile));
  capture.process.open[kFile] = "pipe:[4711]";
  capture.call(Abi::x86_64, SYS_dup, {kPipe, 0, 0, 0, 0, 0}, static_cast<std::int64_t>(kCopy));
  capture.process.open[static_cast<int>(kCopy)] = "pipe:[4711]";
  capture.call(Abi::x86_64, SYS_write, {kCopy, 0, 16, 0, 0, 0}, 16);
  capture.call(Abi::x86_64, SYS_close, {kFile, 0, 0, 0, 0, 0}, 0);
  capture.call(Abi::x86_64, SYS_close, {kCopy, 0, 0, 0, 0, 0}, 0);
  capture.call(Abi::x86_64, SYS_close, {kPipe, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ("", capture.records());
  EXPECT_EQ(1, capture.process.channel_questions);

  // A copy between a file and a pipe: the file's side only.
  capture.process.open[8] = "/w/g";
  capture.process.open[9] = "pipe:[4712]";
  capture.call(Abi::x86_64, SYS_sendfile, {9, 8, 0, 100000, 0, 0}, 100000);
  EXPECT_EQ("3F:65535 3F:34465", capture.records());
  capture.call(Abi::x86_64, SYS_splice, {9, 0, 8, 0, 70000, 0}, 70000);
  EXPECT_EQ("40:65535 40:4465", capture.records());
}

TEST(TranslationAdoption, AFifoOpenedByNameIsAFile) {
  Capture capture;
  capture.process.open[8] = "/w/fifo";
  capture.process.fifos.insert(8);
  capture.call(Abi::x86_64, SYS_openat, {static_cast<std::uint64_t>(AT_FDCWD), 0, O_WRONLY, 0, 0, 0}, 8);
  capture.call(Abi::x86_64, SYS_write, {8, 0, 16, 0, 0, 0}, 16);
  capture.call(Abi::x86_64, SYS_close, {8, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ("3D:/w/fifo 40:16 3E:h8/e0", capture.records());
  EXPECT_EQ(0, capture.process.channel_questions);
}

/// `names` as a listing fills its buffer: each entry's 16-bit length `reclen_at` bytes in,
/// the name after it, each entry a multiple of 8 bytes long.
std::vector<std::uint8_t> listing(std::size_t reclen_at, std::initializer_list<const char*> names) {
  std::vector<std::uint8_t> out;
  for (const char* name : names) {
    const std::size_t length = (reclen_at + 2 + std::strlen(name) + 2 + 7) / 8 * 8;
    const std::size_t at = out.size();
    out.resize(at + length, 0);
    out[at + reclen_at] = static_cast<std::uint8_t>(length);
    std::memcpy(&out[at + reclen_at + 2], name, std::strlen(name));
  }
  return out;
}

// The legacy getdents lists as getdents64 does, though its entries lay out their lengths
// elsewhere in i386 (after two 4-byte numbers, not two 8-byte ones).
TEST(TranslationDirectories, EveryListingCallCountsItsEntries) {
  constexpr std::uint64_t kDirectory = 7, kBuffer = 0x4000;
  struct Case {
    const char* what;
    Abi abi;
    long nr;
    std::size_t reclen_at;
  };
  const Case cases[] = {
      {"getdents64", Abi::x86_64, SYS_getdents64, 16},
      {"getdents", Abi::x86_64, SYS_getdents, 16},
      {"i386 getdents64", Abi::i386, 220, 16},
      {"i386 getdents", Abi::i386, 141, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture;
    capture.process.open[static_cast<int>(kDirectory)] = "/w/d";
    capture.process.directories.insert(static_cast<int>(kDirectory));
    capture.process.memory[kBuffer] = listing(c.reclen_at, {".", "..", "a-rather-long-file-name", "b"});
    const auto filled = static_cast<std::int64_t>(capture.process.memory[kBuffer].size());
    EXPECT_TRUE(capture.call(c.abi, c.nr, {kDirectory, kBuffer, 4096, 0, 0, 0}, filled));
    capture.call(c.abi, c.nr, {kDirectory, kBuffer, 4096, 0, 0, 0}, 0);  // the end: nothing more
    EXPECT_EQ("4E:/w/d 4F*3", capture.records());
  }
}

// What the tracer asks of a live process: pipes, sockets and inodes of no file system
// are channels, a file or a device is not, and only a file is regular; the answers come
// from /proc/PID/fd.
TEST(LiveTraceeChannels, TellsChannelsFromFiles) {
  suite_test::TempDir dir{"live-tracee-channels", "/tmp"};
  LiveTracee self(getpid());
  std::vector<int> to_close;
  auto keep = [&](int fd) {
    EXPECT_GE(fd, 0) << std::strerror(errno);
    to_close.push_back(fd);
    return fd;
  };
  int pipe_ends[2];
  ASSERT_EQ(0, pipe(pipe_ends));
  keep(pipe_ends[0]);
  keep(pipe_ends[1]);
  int sockets[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
  keep(sockets[0]);
  keep(sockets[1]);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string file = dir / "file";
  struct Case {
    const char* what;
    int fd;
    bool channel;
    bool regular;
  };
  const Case cases[] = {
      {"a pipe", pipe_ends[1], true, false},
      {"a socket", sockets[0], true, false},
      {"an eventfd", keep(eventfd(0, 0)), true, false},
      {"an epoll instance", keep(epoll_create1(0)), true, false},
      {"a FIFO by its inode", keep(open(fifo.c_str(), O_RDWR | O_NONBLOCK)), true, false},
      {"a file", keep(open(file.c_str(), O_RDWR | O_CREAT, 0600)), false, true},
      {"a device", keep(open("/dev/null", O_RDONLY)), false, false},
      {"a directory", keep(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)), false, false},
      {"a memfd, on a mount only the kernel has", keep(static_cast<int>(syscall(SYS_memfd_create, "m", 0))), true,
       true},
      {"a file deleted while open", keep(open((dir / "gone").c_str(), O_RDWR | O_CREAT, 0600)), false, true},
  };
  ASSERT_EQ(0, unlink((dir / "gone").c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(self.fd_exists(c.fd));
    EXPECT_EQ(c.channel, self.fd_is_channel(c.fd));
    EXPECT_EQ(c.regular, self.fd_is_regular(c.fd));
  }
  for (int fd : to_close) close(fd);
  EXPECT_FALSE(self.fd_is_channel(pipe_ends[1])) << "a closed descriptor is nothing";
}

}  // namespace
}  // namespace platform::linux_capture
