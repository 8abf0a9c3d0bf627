/*
 * Tests the Linux side of the capture: clock ticks, the log file, descriptor lookup, the current
 * directory and string reads from a traced process. No second process is traced; the tests pass
 * their own pid, so what they open or map themselves is what gets looked up. The log tests follow
 * the order open, seek to end, write, close. The descriptor and directory tests put a CallContext
 * between begin_call and end_call, because the lookups in between work on that borrowed context.
 */
#include "platform/linux/capture/linux_dos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "platform/linux/capture/tracee_memory.h"
#include "tests/support/files.h"

namespace platform::linux_capture {
namespace {

// Sets TZ for one scope and puts the earlier value back on destruction, so a test's zone does not
// leak into later ones. TZ is process-wide, hence tzset after each change to make the C library
// take it up.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

TEST(LinuxDos, TicksCountFromLocalMidnightAtExactly18Point2) {
  TimeZone utc("UTC0");
  // A whole multiple of 86400 seconds is midnight only at offset zero, so this base depends on the
  // UTC0 zone set above.
  constexpr std::int64_t kDay = 20000LL * 86400;  // some midnight UTC
  struct Case {
    std::int64_t seconds, nanoseconds;
    std::uint32_t ticks;
  };
  // Ticks are seconds times 18.2 with the fraction dropped: 5 s gives exactly 91, and 43200 s
  // gives 786240. A full day would be 1572480, so its last nanosecond must still give 1572479.
  const Case cases[] = {
      {kDay, 0, 0},
      {kDay + 5, 0, 91},
      {kDay, 999'999'999, 18},  // 18.19999... ticks
      {kDay + 43200, 0, 786240},
      {kDay + 86399, 999'999'999, 1572479},  // the last tick before the next midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds - kDay);
    EXPECT_EQ(c.ticks, ticks_since_local_midnight(c.seconds, c.nanoseconds));
  }
}

TEST(LinuxDos, TicksFollowTheLocalZone) {
  // POSIX zone strings count hours west of Greenwich as positive, and without a daylight name the
  // offset holds all year.
  TimeZone est("EST5");
  // 05:00 UTC is midnight five hours west.
  EXPECT_EQ(0u, ticks_since_local_midnight(20000LL * 86400 + 5 * 3600, 0));
}

TEST(LinuxDos, LogOpenCreatesAppendsAndNeverTruncates) {
  const suite_test::TempDir dir("linux-dos");
  std::string log = dir / "cap.log";
  LinuxDos dos;
  // Two runs, each a time stamp: what is already there is a capture log, so it is kept.
  std::vector<std::uint8_t> both;
  for (std::int32_t seconds : {1000, 2000}) {
    std::vector<std::uint8_t> run;
    capture_log::append_whole_record(run, 7, capture_log::time_stamp_body(seconds).view());
    capture::LogOpenResult opened = dos.log_open(log);
    ASSERT_TRUE(opened.handle.has_value()) << dos.error_text(opened.error);
    // This checks that the optional holds a value, not that it is nonzero: in the first pass the
    // end of the new file is position 0.
    EXPECT_TRUE(dos.log_seek_end(*opened.handle));
    EXPECT_EQ(run.size(), dos.log_write(*opened.handle, run).written);
    EXPECT_TRUE(dos.log_close(*opened.handle));
    both.insert(both.end(), run.begin(), run.end());
  }
  EXPECT_EQ(std::string(both.begin(), both.end()), suite_test::read_file(log));

  capture::LogOpenResult missing = dos.log_open(dir / "no/such/dir/cap.log");
  EXPECT_FALSE(missing.handle.has_value());
  EXPECT_EQ("No such file or directory", dos.error_text(missing.error));
}

TEST(LinuxDos, LogOnAFifoIsWrittenThoughItHasNoPosition) {
  const suite_test::TempDir dir("linux-dos");
  std::string fifo = dir / "cap.fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The reader comes first and is nonblocking: its open returns without waiting for a writer, and
  // a FIFO with no reader would make the log's own open block or fail.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  LinuxDos dos;
  capture::LogOpenResult opened = dos.log_open(fifo);
  ASSERT_TRUE(opened.handle.has_value());
  // Seeking fails on a pipe, yet a position must still come back here, or the log would count as
  // unusable.
  EXPECT_TRUE(dos.log_seek_end(*opened.handle));
  const char text[] = "records";
  // Seven bytes leave out the literal's terminating zero; the zero-filled buffer below supplies it
  // for the string comparison.
  EXPECT_EQ(7u, dos.log_write(*opened.handle, std::span(reinterpret_cast<const std::uint8_t*>(text), 7)).written);
  EXPECT_TRUE(dos.log_close(*opened.handle));
  char got[16] = {};
  EXPECT_EQ(7, read(reader, got, sizeof got));
  EXPECT_STREQ("records", got);
  close(reader);
}

TEST(LinuxDos, DescriptorsHadBeforeTheCaptureGetAnEntryOnFirstUse) {
  SystemFileTable sft;
  JobFileTable files(sft);
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // Only the table knows this number as a directory without an entry; the last check expects that
  // record to be honoured.
  files.add(opened + 1, FdInfo{FdKind::directory, SystemFileTable::kNone, "x", false});

  LinuxDos dos;
  LiveTracee self(getpid());
  CallContext call;
  call.tid = getpid();
  call.view = &self;
  call.files = &files;
  dos.begin_call(call);
  EXPECT_EQ(0, dos.job_file_entry(0, static_cast<std::uint16_t>(opened)));  // adopted
  EXPECT_EQ(0, dos.job_file_entry(0, static_cast<std::uint16_t>(opened)));  // and kept
  EXPECT_EQ(SystemFileTable::kNone, dos.job_file_entry(0, 4000));           // not open at all
  EXPECT_EQ(SystemFileTable::kNone, dos.job_file_entry(0, static_cast<std::uint16_t>(opened + 1)));
  dos.end_call();
  close(opened);
}

TEST(LinuxDos, CurrentDirectoryIsTheCallsBase) {
  const suite_test::TempDir dir("linux-dos");  // its path has its links resolved
  int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  LinuxDos dos;
  LiveTracee self(getpid());
  CallContext at_dir;
  at_dir.tid = getpid();
  at_dir.view = &self;
  // A real descriptor replaces the AT_FDCWD default, so the directory it refers to is the expected
  // answer.
  at_dir.dirfd = dirfd;
  dos.begin_call(at_dir);
  EXPECT_EQ(dir.path(), dos.current_directory(0));
  dos.end_call();

  CallContext at_cwd;
  at_cwd.tid = getpid();
  at_cwd.view = &self;
  // The same LinuxDos serves both calls; begin_call clears the cached directory, without which the
  // first call's answer could return here.
  dos.begin_call(at_cwd);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(cwd), dos.current_directory(0));
  dos.end_call();
  close(dirfd);
}

TEST(TraceeMemory, StringEndingAtAnUnreadablePageIsRead) {
  long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<char*>(mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, area);
  // The second page is mapped but made inaccessible, so reading one byte too far is certain to
  // fail.
  ASSERT_EQ(0, mprotect(area + page, static_cast<std::size_t>(page), PROT_NONE));
  // Five characters and the zero take six bytes, ending exactly at the page boundary.
  char* name = area + page - 6;
  std::memcpy(name, "a.txt", 6);  // its 0 is the page's last byte
  EXPECT_EQ("a.txt", read_tracee_string(getpid(), reinterpret_cast<std::uintptr_t>(name)));
  // The limit counts characters, and reaching it before the zero gives a shortened string, not a
  // failure.
  EXPECT_EQ("a.t", read_tracee_string(getpid(), reinterpret_cast<std::uintptr_t>(name), 3));
  // Unreadable from the first byte: no string at all.
  EXPECT_EQ(std::nullopt, read_tracee_string(getpid(), reinterpret_cast<std::uintptr_t>(area + page)));
  munmap(area, static_cast<std::size_t>(2 * page));
}

}  // namespace
}  // namespace platform::linux_capture
