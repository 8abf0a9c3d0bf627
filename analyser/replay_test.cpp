#include "analyser/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "analyser/analyser_test_support.h"
#include "analyser/tallyro.h"

namespace tallyro {
namespace {

namespace fn = capture_log::fn;
using testing::LogBuilder;
using testing::ReplayFixture;

/// A raw record of `size` bytes: `head` (length, ticks, code, ...) and then `fill`.
std::vector<std::uint8_t> padded_record(std::initializer_list<std::uint8_t> head, std::size_t size,
                                        std::uint8_t fill) {
  // The fill goes in first and the head overwrites its start, so size must be at least the length
  // of head. The length byte in head doesn't count itself: a record of 131 bytes starts with 130.
  std::vector<std::uint8_t> record(size, fill);
  std::copy(head.begin(), head.end(), record.begin());
  return record;
}

// Sets a fixed time zone before each test, since both the stamps built from local time and the
// clock times in the expected listings depend on it. Setting it anew each time also undoes the
// change to UTC made by the test without a time stamp.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override { testing::set_time_zone("EST5EDT"); }
  // 1 March 1993 09:15:00 local time, the capture start of the examples.
  std::int32_t march_first() const { return testing::local_seconds(1993, 3, 1, 9, 15, 0); }
};

// Follows one file from open to close. Times are tick offsets divided by 18.2 and cut, not
// rounded, to tenths: 9 ticks are 0.49 s and print as .4, 40 ticks are 2.197 s and print as 02.1.
// The first read follows the open and counts as sequential; the second follows a seek and counts
// as random.
TEST_F(Replay, FullDetailListingOfOpenReadSeekReadClose) {
  ReplayFixture f;
  const std::uint32_t t0 = 300000;
  LogBuilder log;
  log.stamp(t0, march_first())
      .open(t0 + 9, fn::open, 5, 7, "C:\\DATA\\A.DBF")
      .transfer(t0 + 20, fn::read, 5, 7, 512)
      .handle(t0 + 21, fn::lseek, 5, 7)
      .transfer(t0 + 22, fn::read, 5, 7, 8192)
      .handle(t0 + 40, fn::close, 5, 7);
  f.feed(log);

  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "09:15:00.4 -> OpenFile       (#5/7) C:\\DATA\\A.DBF\n"
            "09:15:01.0   ReadFile        (#5/7) C:\\DATA\\A.DBF      512 Bytes\n"
            "09:15:01.1   LseekFile       (#5/7) C:\\DATA\\A.DBF\n"
            "09:15:01.2   ReadFile        (#5/7) C:\\DATA\\A.DBF     8192 Bytes\n"
            "09:15:02.1 <- CloseFile      (#5/7) C:\\DATA\\A.DBF\n");
  const ReplayState& rs = f.state.replay;
  EXPECT_EQ(rs.counters.OpenFileCnt, 1U);
  EXPECT_EQ(rs.counters.LseekCnt, 1U);
  EXPECT_EQ(rs.counters.RealCloseFileCnt, 1U);
  EXPECT_EQ(rs.SmallRead.count, 1U);
  // Row 5 takes sizes from 500 up to but not including 600, so the 512-byte read lands here.
  EXPECT_EQ(rs.SmallRead.bucket[5], 1U);  // the row of bound 600
  EXPECT_EQ(rs.SmallRead.bound[5], 600);
  EXPECT_EQ(rs.RandBigRead.count, 1U);
  // The rows for large sizes are 1500 bytes wide above 4000, with bounds 5500, 7000, 8500 and so
  // on. 8192 is the first size class match below 8500, hence row 2.
  EXPECT_EQ(rs.RandBigRead.bucket[2], 1U);  // the row of bound 8500
  EXPECT_EQ(rs.RandBigRead.bound[2], 8500);
  // A real close clears the name kept for the entry, so later records on entry 7 would find no
  // file there.
  EXPECT_FALSE(rs.sft_names[7].has_value());
  EXPECT_EQ(f.console(), "");
}

TEST_F(Replay, ListingLinesOfEveryOtherKind) {
  struct Case {
    const char* what;
    LogBuilder log;
    const char* line;  // after the time text and its blank
  };
  std::vector<Case> cases = {
      {"create", LogBuilder().open(9, fn::create, 6, 8, "C:\\NEW.TXT"),
       "-> CreateFile     (#6/8) C:\\NEW.TXT\n"},
      {"extended open", LogBuilder().open(9, fn::extended_open, 6, 8, "C:\\X"),
       "-> Extended Open  (#6/8) C:\\X\n"},
      {"temporary create", LogBuilder().open(9, fn::create_unique, 6, 8, "C:\\TMP\\A1B2"),
       "-> CreateTempFile (#6/8) C:\\TMP\\A1B2\n"},
      {"write on an empty entry", LogBuilder().transfer(9, fn::write, 1, 3, 17),
       "  WriteFile       (#1/3) (null)       17 Bytes\n"},
      {"seek on an empty entry", LogBuilder().handle(9, fn::lseek, 1, 3),
       "  LseekFile       (#1/3) (null)\n"},
      {"dummy close", LogBuilder().handle(9, fn::close, 5, 4),
       "<- CloseFile      (#05) empty SFT - Dummy close\n"},
      {"close of no system file", LogBuilder().handle(9, fn::close, 12, 255),
       "<- CloseFile      (#12) empty SFT - Dummy close\n"},
      {"delete", LogBuilder().name(9, fn::remove, "OLD.BAK"), "  DeleteFile      OLD.BAK\n"},
      {"find first", LogBuilder().name(9, fn::find_first, "*.DBF"), "  FindFirst       *.DBF\n"},
      {"find next", LogBuilder().find_next(9), "  FindNext\n"},
      {"lock on an empty entry", LogBuilder().lock(9, 0x41, 0x42, 0), "  LockFile        (#65/66) (null)   lock\n"},
      {"unlock of no system file", LogBuilder().lock(9, 6, 255, 1), "  LockFile        (#6/255) (null)   unlock\n"},
      {"lock mode no caller gives", LogBuilder().lock(9, 6, 3, 7), "  LockFile        (#6/3) (null)   lock mode 7\n"},
      {"loss marker", LogBuilder().body(9, capture_log::records_lost_body(70000)), "  70000 records lost here\n"},
      {"loss marker of one", LogBuilder().body(9, capture_log::records_lost_body(1)), "  1 record lost here\n"},
      {"unknown code", LogBuilder().raw({8, 9, 0, 0, 0, 0x99, 'h', 'i', 0}),
       "  Unknown function 153 (hi)\n"},
      {"FCB open", LogBuilder().fcb(9, fn::fcb_open, 'C', "REPORT  ", "TXT"),
       "  FCB Open         C:REPORT  .TXT\n"},
      {"FCB search with wild cards", LogBuilder().fcb(9, fn::fcb_search_first, 'A', "????????", "???"),
       "  FCB SearchFirst  A:????????.???\n"},
      {"FCB read shows fcb_size unsigned", LogBuilder().fcb(9, fn::fcb_read, 'B', "DATA    ", "DAT", 0x80),
       "  FCB Read         B:DATA    .DAT      128 Bytes\n"},
      {"FCB block write", LogBuilder().fcb(9, fn::fcb_block_write, 'B', "DATA    ", "DAT"),
       "  FCB Random BlockWrite B:DATA    .DAT      0 Bytes\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayFixture f;
    LogBuilder log;
    log.stamp(0, march_first()).raw(c.log.bytes());
    f.feed(log);
    EXPECT_EQ(f.report(), std::string("Capture start at 01-MAR-1993  09:15:00\n09:15:00.4 ") + c.line);
  }
}

TEST_F(Replay, LocksNameTheFileTheirEntryHoldsAndCountAsNoCall) {
  ReplayFixture f;
  LogBuilder log;
  log.stamp(0, march_first()).open(9, fn::open, 5, 3, "C:\\DATA\\LEDGER.DBF").lock(9, 5, 3, 0).lock(9, 5, 3, 1);
  f.state.settings.full_detail = 1;
  f.feed(log);
  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "09:15:00.4 -> OpenFile       (#5/3) C:\\DATA\\LEDGER.DBF\n"
            "09:15:00.4   LockFile        (#5/3) C:\\DATA\\LEDGER.DBF   lock\n"
            "09:15:00.4   LockFile        (#5/3) C:\\DATA\\LEDGER.DBF   unlock\n");
  const OperationCounters& n = f.state.replay.counters;
  EXPECT_EQ(n.OpenFileCnt, 1U);
  EXPECT_EQ(n.LseekCnt + n.RealCloseFileCnt + n.DummyCloseFileCnt, 0U);
}

// Only the record directly before a transfer decides between random and sequential, and the seek
// need not concern the same handle or entry. A time stamp in between leaves the seek in force,
// while a find next, an unknown code or a skipped read ends it. A seek that is itself skipped for
// its bad handle still makes the next read random.
TEST_F(Replay, RandomOrSequentialDependsOnTheRecordJustBefore) {
  struct Case {
    const char* what;
    LogBuilder before;  // records between the open and the read
    bool random;
  };
  std::vector<Case> cases = {
      {"read after read", LogBuilder().transfer(3, fn::read, 5, 7, 10), false},
      {"read after a seek", LogBuilder().handle(3, fn::lseek, 5, 7), true},
      {"seek on another handle", LogBuilder().handle(3, fn::lseek, 9, 2), true},
      {"seek of no system file", LogBuilder().handle(3, fn::lseek, 9, 255), true},
      {"seek then a time stamp", LogBuilder().handle(3, fn::lseek, 5, 7).stamp(4, 1000), true},
      {"seek then find next", LogBuilder().handle(3, fn::lseek, 5, 7).find_next(4), false},
      {"seek then a skipped record", LogBuilder().handle(3, fn::lseek, 5, 7).transfer(4, fn::read, 255, 7, 5),
       false},
      {"seek then an unknown code", LogBuilder().handle(3, fn::lseek, 5, 7).lock(4, 5, 7, 0), false},
      {"a skipped seek still counts as a seek", LogBuilder().handle(3, fn::lseek, 255, 200), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayFixture f(false);
    LogBuilder log;
    log.stamp(0, 1000).open(1, fn::open, 5, 7, "C:\\A").raw(c.before.bytes()).transfer(9, fn::read, 5, 7, 300);
    f.feed(log);
    const ReplayState& rs = f.state.replay;
    // In the first case the preceding 10-byte read is counted too, giving two sequential reads;
    // elsewhere only the final read is. Wrapping one side in std::string makes this compare the
    // texts instead of the pointers.
    const std::uint32_t sequential = c.what == std::string("read after read") ? 2 : 1;
    EXPECT_EQ(rs.RandSmallRead.count, c.random ? 1U : 0U);
    EXPECT_EQ(rs.SmallRead.count, c.random ? 0U : sequential);
  }
}

// Probes both sides of the class and row borders. A bound is exclusive, so 99 is in row 0 and 100
// in row 1. Size 4000 still belongs to the small class but no small bound lies above it, and 65535
// has the same position among the large sizes: both add to count and total without appearing in a
// row.
TEST_F(Replay, SizesFallIntoTheirClassAndRow) {
  struct Case {
    std::uint16_t size;
    bool small;
    int row;  // -1: counted but in no row
  };
  const Case cases[] = {
      {0, true, 0},      {99, true, 0},      {100, true, 1},      {3999, true, 39},
      {4000, true, -1},  {4001, false, 0},   {5499, false, 0},    {5500, false, 1},
      {62499, false, 38}, {62500, false, 39}, {65534, false, 39}, {65535, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    for (std::uint8_t code : {fn::read, fn::write}) {
      ReplayFixture f(false);
      LogBuilder log;
      log.stamp(0, 1000).open(1, fn::open, 5, 7, "C:\\A").transfer(2, code, 5, 7, c.size);
      f.feed(log);
      const ReplayState& rs = f.state.replay;
      const SizeDistribution& d = code == fn::read ? (c.small ? rs.SmallRead : rs.BigRead)
                                                   : (c.small ? rs.SmallWrite : rs.BigWrite);
      EXPECT_EQ(d.count, 1U);
      EXPECT_EQ(d.total, c.size);
      // Summing the rows catches a size that was put in a wrong row or in two rows, which a look
      // at the expected row alone would miss.
      std::uint32_t in_rows = 0;
      for (std::uint32_t b : d.bucket) in_rows += b;
      EXPECT_EQ(in_rows, c.row < 0 ? 0U : 1U);
      if (c.row >= 0) {
        EXPECT_EQ(d.bucket[static_cast<std::size_t>(c.row)], 1U);
      }
    }
  }
}

// Compares the arithmetic in size_row with a plain search of the bound tables for every 16-bit
// size. When no bound is above the size, as for 4000 and 65535, both must give the table's length,
// one past the last row.
TEST(SizeRow, ComputedRowIsTheFirstWhoseBoundIsAboveTheSize) {
  const auto small = small_bounds();
  const auto large = large_bounds();
  // The loop variable is wider than 16 bits on purpose: a 16-bit one would wrap from 65535 to 0
  // and the loop would never end.
  for (std::uint32_t size = 0; size <= 65535; ++size) {
    const auto s = static_cast<std::uint16_t>(size);
    if (size <= kSmallLimit) {
      ASSERT_EQ(size_row(s), static_cast<std::size_t>(std::upper_bound(small.begin(), small.end(), s) - small.begin()))
          << size;
    } else {
      ASSERT_EQ(size_row(s), static_cast<std::size_t>(std::upper_bound(large.begin(), large.end(), s) - large.begin()))
          << size;
    }
  }
}

TEST_F(Replay, DistributionWithOtherBoundsIsSearched) {
  ReplayFixture f(false);
  SizeDistribution d;
  for (std::size_t i = 0; i < d.bound.size(); ++i) d.bound[i] = static_cast<std::uint16_t>(10 * (i + 1));
  for (std::uint16_t size : {0, 9, 10, 150, 399, 400, 5000}) add_to_distribution(f.state.replay, d, size);
  EXPECT_EQ(d.count, 7U);
  EXPECT_EQ(d.bucket[0], 2U);   // 0 and 9
  EXPECT_EQ(d.bucket[1], 1U);   // 10
  EXPECT_EQ(d.bucket[15], 1U);  // 150
  EXPECT_EQ(d.bucket[39], 1U);  // 399; 400 and 5000 are in no row
}

TEST_F(Replay, WhichEntriesReachTheDistributions) {
  struct Case {
    const char* what;
    LogBuilder log;
    std::uint32_t reads, writes;
    LogKind kind = LogKind::unknown;
    const char* kept = nullptr;  ///< the name entry 7 keeps, where it matters (and an output shows it)
  };
  std::vector<Case> cases = {
      {"read on an entry without a name", LogBuilder().transfer(2, fn::read, 5, 7, 10), 0, 0},
      {"write on an entry without a name", LogBuilder().transfer(2, fn::write, 5, 7, 10), 0, 1},
      {"printer opened by name", LogBuilder().open(1, fn::open, 5, 7, "LPT2").transfer(2, fn::read, 5, 7, 10).transfer(3, fn::write, 5, 7, 10), 0, 0},
      {"a file named after a printer is the printer",
       LogBuilder().open(1, fn::open, 5, 7, "C:\\TEMP\\LPT1.DAT").transfer(2, fn::write, 5, 7, 10), 0, 0},
      {"LPT4 is a file", LogBuilder().open(1, fn::open, 5, 7, "C:\\TEMP\\LPT4.DAT").transfer(2, fn::write, 5, 7, 10), 0, 1},
      {"console device", LogBuilder().open(1, fn::open, 5, 7, "C:\\CON").transfer(2, fn::read, 5, 7, 10), 1, 0},
      {"a Linux file named like a printer is a file",
       LogBuilder().open(1, fn::open, 5, 7, "/tmp/LPT1").transfer(2, fn::read, 5, 7, 10).transfer(3, fn::write, 5, 7, 10),
       1, 1, LogKind::linux_log},
      {"a DOS console keeps the device name alone",
       LogBuilder().open(1, fn::open, 5, 7, "C:\\DEV\\CON").transfer(2, fn::write, 5, 7, 10), 0, 1, LogKind::dos, "CON"},
      {"a Linux file named like the console keeps its folder",
       LogBuilder().open(1, fn::open, 5, 7, "/tmp/CON").transfer(2, fn::write, 5, 7, 10), 0, 1, LogKind::linux_log,
       "/tmp/CON"},
      {"a Linux name that begins with lpt is the printer's",
       LogBuilder().open(1, fn::open, 5, 7, "lptq").transfer(2, fn::write, 5, 7, 10), 0, 0, LogKind::linux_log},
      {"a Linux name shorter than lpt is a file",
       LogBuilder().open(1, fn::open, 5, 7, "lp").transfer(2, fn::write, 5, 7, 10), 0, 1, LogKind::linux_log},
      {"read of no system file is skipped", LogBuilder().transfer(2, fn::read, 5, 255, 10), 0, 0},
      {"closed entry", LogBuilder().open(1, fn::open, 5, 7, "C:\\A").handle(2, fn::close, 5, 7).transfer(3, fn::read, 5, 7, 10), 0, 0},
  };
  // The same counts whether an output takes the records or not: without one, an open
  // tells a printer from the path without keeping the name.
  for (const bool listed : {false, true})
    for (Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (listed ? ", listed" : ", report alone"));
      ReplayFixture f(listed);
      f.state.log_kind = c.kind;
      LogBuilder log;
      log.stamp(0, 1000).raw(c.log.bytes());
      f.feed(log);
      EXPECT_EQ(f.state.replay.SmallRead.count, c.reads);
      EXPECT_EQ(f.state.replay.SmallWrite.count, c.writes);
      if (c.kept != nullptr && listed) {
        ASSERT_TRUE(f.state.replay.sft_names[7].has_value());
        EXPECT_STREQ(f.state.replay.sft_names[7].c_str(), c.kept);
      }
    }
}

// 254 is the highest number usable as handle or entry, since 255 marks an invalid handle or no
// system file. The seek and the write use handle 99 on entry 254 and still show /w/a, because
// names are looked up by entry, not by handle.
TEST_F(Replay, HandlesAndEntriesUpTo254AreReplayed) {
  ReplayFixture f;
  LogBuilder log;
  log.stamp(0, march_first())
      .open(1, fn::open, 254, 254, "/w/a")
      .transfer(2, fn::read, 254, 254, 10)
      .handle(3, fn::lseek, 99, 254)
      .transfer(4, fn::write, 99, 254, 20)
      .handle(5, fn::close, 254, 254);
  f.feed(log);
  EXPECT_EQ(f.console(), "");
  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "09:15:00.0 -> OpenFile       (#254/254) /w/a\n"
            "09:15:00.1   ReadFile        (#254/254) /w/a       10 Bytes\n"
            "09:15:00.1   LseekFile       (#99/254) /w/a\n"
            "09:15:00.2   WriteFile       (#99/254) /w/a       20 Bytes\n"
            "09:15:00.2 <- CloseFile      (#254/254) /w/a\n");
  EXPECT_EQ(f.state.replay.SmallRead.count, 1U);
  EXPECT_EQ(f.state.replay.RandSmallWrite.count, 1U);
  EXPECT_EQ(f.state.replay.counters.RealCloseFileCnt, 1U);
}

// A close that leaves the file open through another handle is recorded with entry FFh:
// it closes nothing, and the other handle's reads keep the file's name until the last close.
TEST_F(Replay, ACloseOfASharedEntryKeepsTheNameForTheOtherHandle) {
  ReplayFixture f;
  LogBuilder log;
  log.stamp(0, march_first())
      .open(1, fn::open, 3, 7, "/w/in.sql")
      .handle(2, fn::close, 3, 255)          // the shell's "< file": dup2 to 0, then close
      .transfer(3, fn::read, 0, 7, 512)
      .transfer(4, fn::read, 0, 7, 100)
      .handle(5, fn::close, 0, 7)            // the last close
      .transfer(6, fn::read, 0, 7, 9);       // nothing open there any more
  f.feed(log);
  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "09:15:00.0 -> OpenFile       (#3/7) /w/in.sql\n"
            "09:15:00.1 <- CloseFile      (#03) empty SFT - Dummy close\n"
            "09:15:00.1   ReadFile        (#0/7) /w/in.sql      512 Bytes\n"
            "09:15:00.2   ReadFile        (#0/7) /w/in.sql      100 Bytes\n"
            "09:15:00.2 <- CloseFile      (#0/7) /w/in.sql\n"
            "09:15:00.3   ReadFile        (#0/7) (null)        9 Bytes\n");
  const ReplayState& rs = f.state.replay;
  EXPECT_EQ(rs.counters.DummyCloseFileCnt, 1U);
  EXPECT_EQ(rs.counters.RealCloseFileCnt, 1U);
  // Two of the three reads are counted, 512 + 100 = 612 bytes. The 9-byte read comes after the
  // real close, finds no name on entry 7 and stays out of the distribution, though it is still
  // listed with (null).
  EXPECT_EQ(rs.SmallRead.count, 2U);
  EXPECT_EQ(rs.SmallRead.total, 612U);
}

TEST_F(Replay, ControlCharactersInNamesAreEscapedInTheListing) {
  ReplayFixture f;
  LogBuilder log;
  const std::string red = "/tmp/\x1b[31mred\x7f\xc2\x9b" "2J\xc3\xa9";  // ESC, DEL, C1 CSI, then an e acute
  log.stamp(0, march_first())
      .open(1, fn::open, 5, 7, red)
      .transfer(2, fn::read, 5, 7, 10)
      .name(3, fn::exec, red)
      .name(4, fn::remove, "/tmp/a\nb")
      .name(4, fn::remove, "/tmp/\x9b" "2J\xc4\x9b");  // a raw CSI byte, then a letter whose UTF-8 ends in 9Bh
  f.feed(log);
  const std::string shown = "/tmp/\\x1B[31mred\\x7F\\xC2\\x9B2J\xc3\xa9";
  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "09:15:00.0 -> OpenFile       (#5/7) " + shown + "\n"
            "09:15:00.1   ReadFile        (#5/7) " + shown + "       10 Bytes\n"
            "09:15:00.1   ExecuteFile     " + shown + "\n"
            "09:15:00.2   DeleteFile      /tmp/a\\x0Ab\n"
            "09:15:00.2   DeleteFile      /tmp/\\x9B2J\xc4\x9b\n");
  EXPECT_EQ(*f.state.replay.sft_names[7], red) << "the name itself keeps its bytes";
}

// A recognised device is kept by its bare name, so C:\TEMP\LPT1.DAT becomes LPT1, but the
// lower-case nul.txt path stays whole. The second open finds entry 7 still in use: the notice
// names the old holder and uses up the time text, so the open line after it starts without one.
// The open is still counted and replaces the name.
TEST_F(Replay, KeptNamesOfDevicesAndReopenedEntries) {
  ReplayFixture f;
  LogBuilder log;
  log.stamp(0, march_first())
      .open(1, fn::open, 5, 7, "C:\\TEMP\\LPT1.DAT")
      .open(2, fn::open, 6, 7, "C:\\DEV\\NUL")
      .open(3, fn::create, 8, 9, "c:\\lower\\nul.txt");
  f.feed(log);
  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "09:15:00.0 -> OpenFile       (#5/7) LPT1\n"
            "09:15:00.1 *** SFT entry #7 (LPT1) was already open\n"
            "-> OpenFile       (#6/7) NUL\n"
            "09:15:00.1 -> CreateFile     (#8/9) c:\\lower\\nul.txt\n");
  EXPECT_EQ(f.state.replay.counters.OpenFileCnt, 2U);
  EXPECT_EQ(f.state.replay.counters.CreateFileCnt, 1U);
}

// The stamp is record 1, so the bad record is number 2 in the messages, where the function code is
// in hex. The handle is tested before the entry, so a record with both bad gives one warning,
// about the handle. Entry 255 is refused here for open and write, whereas a close with it is a
// valid dummy close.
TEST_F(Replay, InvalidHandlesAndEntriesAreSkippedWithAWarning) {
  struct Case {
    const char* what;
    LogBuilder log;
    const char* warning;
  };
  std::vector<Case> cases = {
      {"handle 255", LogBuilder().transfer(5, fn::read, 255, 7, 10),
       "Invalid file handle (0xFF) in function 3F of record 2, skipping... \n"},
      {"open with SFT 255", LogBuilder().open(5, fn::open, 5, 255, "C:\\A"),
       "Invalid System File Table (SFT) entry (0xFF) in function 3D of record 2, skipping... \n"},
      {"write with SFT 255", LogBuilder().transfer(5, fn::write, 5, 255, 10),
       "Invalid System File Table (SFT) entry (0xFF) in function 40 of record 2, skipping... \n"},
      {"bad handle wins over bad SFT", LogBuilder().handle(5, fn::close, 255, 255),
       "Invalid file handle (0xFF) in function 3E of record 2, skipping... \n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayFixture f;
    LogBuilder log;
    // The find next after the bad record shows that replay goes on at the next record; 6 ticks are
    // 0.33 s, printed as .3.
    log.stamp(0, march_first()).raw(c.log.bytes()).find_next(6);
    f.feed(log);
    EXPECT_EQ(f.console(), c.warning);
    // The skipped record leaves no time text for the next record's line to continue.
    EXPECT_EQ(f.report(), "Capture start at 01-MAR-1993  09:15:00\n09:15:00.3   FindNext\n");
    const OperationCounters& n = f.state.replay.counters;
    EXPECT_EQ(n.OpenFileCnt + n.LseekCnt + n.RealCloseFileCnt + n.DummyCloseFileCnt, 0U);
    EXPECT_EQ(f.state.replay.SmallRead.count + f.state.replay.SmallWrite.count, 0U);
  }
}

// A stamp with tick count 0 at 00:00:00 must count as set, so no message about a missing time
// stamp may appear. 182 ticks are exactly 10 s. The start time is that of the first record after
// the stamp, while IntermediateTime keeps the stamp's own time.
TEST_F(Replay, StampAtMidnightIsAValidTimeBase) {
  ReplayFixture f;
  const std::int32_t midnight = testing::local_seconds(1993, 3, 2, 0, 0, 0);
  LogBuilder log;
  log.stamp(0, midnight).find_next(182);
  f.feed(log);
  EXPECT_EQ(f.report(), "Capture start at 02-MAR-1993  00:00:00\n00:00:10.0   FindNext\n");
  EXPECT_EQ(f.console(), "");
  EXPECT_EQ(f.state.replay.IntermediateTime, midnight);
  EXPECT_EQ(f.state.replay.start_time, midnight + 10);
}

// The tick count starts again at 0 at midnight, after 86400 x 18.2 = 1572480 ticks. A count below
// the stamp's therefore gets a day of ticks added: tick 91 lies 1572480 + 91 - 1572298 = 273 ticks
// after the stamp, which is 15 s and gives 00:00:05.0 on the next day.
TEST_F(Replay, RecordAfterMidnightLiesADayOfTicksLater) {
  ReplayFixture f;
  // 23:59:50 is tick 1572298 (86390 s x 18.2, truncated); midnight comes 182 ticks later.
  const std::int32_t before_midnight = testing::local_seconds(1993, 3, 1, 23, 59, 50);
  LogBuilder log;
  log.stamp(1572298, before_midnight)
      .find_next(1572479)  // the last tick of the day
      .find_next(0)        // midnight: the count restarted
      .find_next(91);
  f.feed(log);
  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  23:59:50\n"
            "23:59:59.9   FindNext\n"
            "00:00:00.0   FindNext\n"
            "00:00:05.0   FindNext\n");
  EXPECT_EQ(f.state.replay.end_time, before_midnight + 15);
  // The elapsed time runs from the stamp, not from the first record, which came 9.9 s later.
  EXPECT_EQ(elapsed_seconds(f.state.replay), 15U);
}

// Without a stamp the base stays 0, so the ticks are read as seconds from the start of 1970.
// Replay complains but still lists the records; no capture start line appears, since the stamp
// record is what prints it.
TEST_F(Replay, RecordsBeforeAnyTimeStampHaveNoBase) {
  // In UTC the zero base is midnight, which makes 182 ticks print as 00:00:10.0; the zone from
  // SetUp would shift the hour.
  testing::set_time_zone("UTC0");
  ReplayFixture f;
  LogBuilder log;
  log.find_next(182).find_next(364);
  f.feed(log);
  // Twice per record: once for the start time, which stays unset, once for the end time.
  EXPECT_EQ(f.console(), std::string("Time stamp not initialised Time stamp not initialised ") +
                             "Time stamp not initialised Time stamp not initialised ");
  EXPECT_EQ(f.report(), "00:00:10.0   FindNext\n00:00:20.0   FindNext\n");
  EXPECT_EQ(f.state.replay.start_time, 0);
  EXPECT_EQ(elapsed_seconds(f.state.replay), 0U);
}

// A second stamp replaces the base, so tick 1046 is measured from 500 and not from 1000. The
// overall start time stays that of the first run.
TEST_F(Replay, SecondCaptureRunRestartsTheTimeBase) {
  ReplayFixture f;
  const std::int32_t first = march_first();
  const std::int32_t second = testing::local_seconds(1993, 3, 1, 14, 0, 0);
  LogBuilder log;
  log.stamp(1000, first)
      .find_next(1000 + 1820)  // 100 s into the first run
      .stamp(500, second)
      .find_next(500 + 546);  // 30 s into the second
  f.feed(log);
  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "09:16:40.0   FindNext\n"
            "Capture start at 01-MAR-1993  14:00:00\n"
            "14:00:30.0   FindNext\n");
  EXPECT_EQ(f.state.replay.start_time, first + 100);
  EXPECT_EQ(f.state.replay.IntermediateTime, second);
  // The lengths of the runs are added, 100 s + 30 s; the hours between the last record of the
  // first run and the second stamp don't count.
  EXPECT_EQ(elapsed_seconds(f.state.replay), 130U);
}

// A DOS log upper-cases the program name, a Linux log keeps it unless it begins with a drive
// letter, and the upper rule changes it whatever its form. The listing and the stored entry must
// show the same result.
TEST_F(Replay, ExecutedProgramsGoToTheListInTheirCase) {
  struct Case {
    const char* what;
    LogKind kind;
    suite::ValueCase rule;
    const char* path;
    const char* listed;
  };
  const Case cases[] = {
      {"DOS name", LogKind::dos, suite::ValueCase::keep, "c:\\dos\\edit.com", "C:\\DOS\\EDIT.COM"},
      {"relative name in a DOS log", LogKind::dos, suite::ValueCase::keep, "edit.com", "EDIT.COM"},
      {"Linux name", LogKind::linux_log, suite::ValueCase::keep, "/usr/bin/Vi", "/usr/bin/Vi"},
      {"relative name in a Linux log", LogKind::linux_log, suite::ValueCase::keep, "./run.sh", "./run.sh"},
      {"drive name in a Linux log", LogKind::linux_log, suite::ValueCase::keep, "a:run", "A:RUN"},
      {"simulated DOS upper-cases all", LogKind::unknown, suite::ValueCase::upper, "/x/y", "/X/Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayFixture f;
    f.state.log_kind = c.kind;
    f.state.io.name_case = c.rule;
    LogBuilder log;
    log.stamp(0, march_first()).name(91, fn::exec, c.path);
    f.feed(log);
    EXPECT_EQ(f.report(), std::string("Capture start at 01-MAR-1993  09:15:00\n09:15:05.0   ExecuteFile     ") +
                              c.listed + "\n");
    ASSERT_EQ(suite::llist_count(f.state.replay.Exec_lst.get()), 1);
    const auto* raw = static_cast<const char*>(suite::llist_first(f.state.replay.Exec_lst.get()));
    // A list entry is 93 bytes: 13 for the time, here 10 characters and 3 zeros, and 80 for the
    // name. The padding is part of the expected value, so stray bytes after either text would fail
    // the comparison.
    const std::string expected = std::string("09:15:05.0") + std::string(3, '\0') + c.listed +
                                 std::string(80 - std::strlen(c.listed), '\0');
    EXPECT_EQ(std::string(raw, 93), expected);  // both fields zero padded
    EXPECT_EQ(f.state.replay.counters.ExecCnt, 1U);
  }
}

// The path has 103 characters, but the 80-byte name field must keep room for its closing zero,
// which leaves 79.
TEST_F(Replay, ExecutedProgramNameIsCutTo79Characters) {
  ReplayFixture f(false);
  const std::string path = "C:\\" + std::string(100, 'P');
  LogBuilder log;
  log.stamp(0, 1000).name(1, fn::exec, path);
  f.feed(log);
  const ExecutionInfo info = decode_execution_info(suite::llist_first(f.state.replay.Exec_lst.get()));
  EXPECT_EQ(std::string(info.name.data()), path.substr(0, 79));
}

// The end of the record bounds a text that has no closing zero; reading on would pull the next
// record's bytes into the name. The expected lengths are the record sizes less the bytes before
// the text: 131 - 6 = 125 for the delete and 41 - 8 = 33 for the open.
TEST_F(Replay, TextsStopAtTheRecordEndWithoutAZeroByte) {
  // A name record whose 130-byte body holds no zero byte after the code.
  const std::vector<std::uint8_t> name_record = padded_record({130, 1, 0, 0, 0, fn::remove}, 131, 'N');
  // An open record of length 40 without a zero, followed by a record starting with 'X'.
  const std::vector<std::uint8_t> open_record = padded_record({40, 2, 0, 0, 0, fn::open, 5, 7}, 41, 'O');
  ReplayFixture f;
  LogBuilder log;
  log.stamp(0, march_first()).raw(name_record).raw(open_record).name(3, fn::find_first, "X");
  f.feed(log);
  EXPECT_EQ(f.report(), "Capture start at 01-MAR-1993  09:15:00\n"
                        "09:15:00.0   DeleteFile      " + std::string(125, 'N') + "\n" +
                        "09:15:00.1 -> OpenFile       (#5/7) " + std::string(33, 'O') + "\n" +
                        "09:15:00.1   FindFirst       X\n");
  EXPECT_EQ(*f.state.replay.sft_names[7], std::string(33, 'O'));
}

TEST_F(Replay, KeptPathIsCutTo79Characters) {
  const std::vector<std::uint8_t> open_record = padded_record({120, 2, 0, 0, 0, fn::open, 5, 7}, 121, 'L');
  ReplayFixture f(true);  // listed: only then is the name kept
  LogBuilder log;
  log.stamp(0, 1000).raw(open_record);
  f.feed(log);
  EXPECT_EQ(*f.state.replay.sft_names[7], std::string(79, 'L'));
}

TEST_F(Replay, CounterOverflowClosesOutputsAndEndsWith2) {
  struct Case {
    const char* what;
    LogBuilder log;
    void (*prime)(ReplayState&);
    const char* message;
  };
  std::vector<Case> cases = {
      {"open counter", LogBuilder().open(1, fn::open, 5, 7, "C:\\A"),
       [](ReplayState& rs) { rs.counters.OpenFileCnt = kCounterLimit; }, "Buffer overflow for OpenFileCnt\n"},
      {"FCB counter", LogBuilder().fcb(1, fn::fcb_block_read, 'A', "X       ", "   "),
       [](ReplayState& rs) { rs.counters.FCBRndBlockReadCnt = kCounterLimit; },
       "Buffer overflow for FCBRndBlockReadCnt\n"},
      {"distribution count", LogBuilder().transfer(1, fn::write, 5, 7, 1),
       [](ReplayState& rs) { rs.SmallWrite.count = kCounterLimit; }, "Buffer overflow for count\n"},
      {"distribution total", LogBuilder().transfer(1, fn::write, 5, 7, 9000),
       [](ReplayState& rs) { rs.BigWrite.total = kCounterLimit - 8999; }, "Buffer overflow for a total\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayFixture f(false);
    c.prime(f.state.replay);
    EXPECT_EQ(f.feed_status(c.log), 2);
    EXPECT_EQ(f.console(), std::string("Time stamp not initialised Time stamp not initialised ") + c.message);
    EXPECT_EQ(static_cast<std::FILE*>(f.state.fh_out), nullptr);  // close_outputs ran
  }
}

// The sum is 4587450000, above the 32-bit maximum of 4294967295, so a 32-bit total would wrap. The
// empty console also shows that the limit isn't reached by a total of this size.
TEST_F(Replay, TotalsPast32BitsStayExact) {
  ReplayFixture f(false);
  LogBuilder log;
  log.stamp(0, 1000).open(1, fn::open, 5, 7, "/w/big");
  for (int i = 0; i < 70000; ++i) log.transfer(2, fn::read, 5, 7, 65535);
  f.feed(log);
  EXPECT_EQ(f.state.replay.BigRead.count, 70000U);
  EXPECT_EQ(f.state.replay.BigRead.total, 70000ULL * 65535ULL);  // 4.27 GiB
  EXPECT_EQ(f.console(), "");
}

// Arriving exactly at the limit is allowed; only a step beyond it stops the replay. The count goes
// from limit - 1 to the limit, and the 5000-byte read fills the total up to the last unit.
TEST_F(Replay, CounterReachesItsLimitWithoutStopping) {
  ReplayFixture f(false);
  f.state.replay.counters.FindNextCnt = kCounterLimit - 1;
  f.state.replay.BigRead.total = kCounterLimit - 5000;
  LogBuilder log;
  log.stamp(0, 1000).find_next(1).open(2, fn::open, 1, 1, "C:\\A").transfer(3, fn::read, 1, 1, 5000);
  f.feed(log);
  EXPECT_EQ(f.state.replay.counters.FindNextCnt, kCounterLimit);
  EXPECT_EQ(f.state.replay.BigRead.total, kCounterLimit);
}

// Fixes the byte layout that the list entries rely on: the time at offset 0, the name at offset
// 13, and zeros up to the last byte at index 92. Decoding the same bytes must give both texts
// back.
TEST(ExecutionInfoBytes, FieldsAreZeroPaddedInOrder) {
  ExecutionInfo info;
  std::snprintf(info.time.data(), info.time.size(), "%s", "12:34:56.7");
  std::snprintf(info.name.data(), info.name.size(), "%s", "C:\\A.EXE");
  const auto bytes = encode_execution_info(info);
  ASSERT_EQ(bytes.size(), 93U);
  // The lengths are passed explicitly because a string built from a plain literal would stop at
  // its first zero and the padding would go unchecked.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 13), std::string("12:34:56.7\0\0\0", 13));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 13), 9), std::string("C:\\A.EXE\0", 9));
  EXPECT_EQ(bytes[92], 0);
  const ExecutionInfo back = decode_execution_info(bytes.data());
  EXPECT_STREQ(back.time.data(), "12:34:56.7");
  EXPECT_STREQ(back.name.data(), "C:\\A.EXE");
}

}  // namespace
}  // namespace tallyro
