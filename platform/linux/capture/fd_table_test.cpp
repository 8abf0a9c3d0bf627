#include "platform/linux/capture/fd_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace platform::linux_capture {
namespace {

TEST(SystemFileTable, LowestFreeEntryFirstAndNoneWhenFull) {
  SystemFileTable sft;
  EXPECT_EQ(0, sft.acquire());
  EXPECT_EQ(1, sft.acquire());
  EXPECT_EQ(2, sft.acquire());
  sft.release(1);
  EXPECT_EQ(1, sft.acquire());
  // The standard device's entry is never handed out, however full the table.
  for (std::size_t i = 3; i < SystemFileTable::kStandardDevice; ++i) EXPECT_EQ(i, sft.acquire());
  EXPECT_EQ(SystemFileTable::kNone, sft.acquire());
  sft.share(SystemFileTable::kStandardDevice);
  EXPECT_EQ(0u, sft.users(SystemFileTable::kStandardDevice));
  sft.release(98);
  EXPECT_EQ(98, sft.acquire());
}

TEST(SystemFileTable, SharedEntryIsFreedByItsLastUser) {
  SystemFileTable sft;
  std::uint8_t entry = sft.acquire();
  sft.share(entry);
  sft.release(entry);
  EXPECT_EQ(1u, sft.acquire());  // still held once
  sft.release(entry);
  EXPECT_EQ(0u, sft.users(entry));
  // Releasing a free entry or kNone never wraps a count.
  sft.release(entry);
  sft.release(SystemFileTable::kNone);
  EXPECT_EQ(0u, sft.users(entry));
  // A file handed down is held once more for good, however often it is met.
  std::uint8_t handed = sft.acquire(false);
  sft.hold(handed);
  sft.hold(handed);
  sft.release(handed);
  EXPECT_EQ(1u, sft.users(handed));
  EXPECT_TRUE(sft.held(handed));
  EXPECT_NE(handed, sft.acquire());
}

TEST(JobFileTable, DuplicatesForksAndExecsShareAndFreeEntries) {
  SystemFileTable sft;
  JobFileTable files(sft);
  files.adopt(3);                 // entry 0
  files.duplicate(3, 7);          // dup: same entry
  ASSERT_NE(nullptr, files.find(7));
  EXPECT_EQ(0, files.find(7)->entry);
  EXPECT_EQ(2u, sft.users(0));

  auto child = files.fork_copy();  // fork: the child's 3 and 7 are users too
  EXPECT_EQ(4u, sft.users(0));
  files.close(3);
  files.close(7);
  EXPECT_EQ(2u, sft.users(0));  // the child still holds it
  child->close_all();
  EXPECT_EQ(0u, sft.users(0));

  files.adopt(4);  // entry 0 again
  files.adopt(5);  // entry 1
  files.adopt(6);  // entry 2
  files.keep_only({5});  // an exec closed 4 and 6
  EXPECT_EQ(nullptr, files.find(4));
  EXPECT_EQ(0u, sft.users(0));
  EXPECT_EQ(1u, sft.users(1));
  EXPECT_EQ(0u, sft.users(2));
}

TEST(JobFileTable, ReusedNumbersAndRangesReleaseWhatTheyReplace) {
  SystemFileTable sft;
  JobFileTable files(sft);
  files.adopt(3);
  files.adopt(4);
  files.duplicate(3, 4);  // dup2 onto an open descriptor closes it first
  EXPECT_EQ(0u, sft.users(1));
  EXPECT_EQ(2u, sft.users(0));
  files.add(3, FdInfo{});  // an open that reuses a number the map still held
  EXPECT_EQ(1u, sft.users(0));
  files.duplicate(9, 4);  // duplicating an unknown descriptor only closes the target
  EXPECT_EQ(nullptr, files.find(4));
  EXPECT_EQ(0u, sft.users(0));

  files.adopt(10);
  files.adopt(11);
  files.adopt(20);
  EXPECT_EQ((std::vector<int>{10, 11}), files.descriptors_in(10, 19));
  EXPECT_EQ((std::vector<int>{20}), files.descriptors_in(12, 0x7FFFFFFF));
  EXPECT_TRUE(files.descriptors_in(21, 30).empty());
}

// What an exec (descriptors kept) or the table's end (none kept) closes for good: each
// file the log saw opened that no kept descriptor and no other table holds, once, with the
// handle of its highest descriptor and in that order (the kernel closes ascending; the
// last reference goes there). A description met in use (the shell's saved standard
// output) may be held by a process out of sight: its end closes nothing the log knows.
TEST(JobFileTable, LastClosesAreTheFilesNobodyElseHolds) {
  SystemFileTable sft;
  JobFileTable files(sft);
  files.open_file(3);      // entry 0
  files.open_file(4);      // entry 1
  files.duplicate(3, 9);   // entry 0 again, on 9
  files.duplicate(4, 1);   // entry 1 on a standard handle too
  files.open_file(6);      // entry 2
  files.add(5, FdInfo{FdKind::directory, SystemFileTable::kNone, "/d", false});
  files.adopt(7);          // entry 3, met in use
  files.duplicate(7, 10);
  files.adopt(2);          // entry 4, a standard handle met in use
  files.duplicate(2, 11);
  using Closes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  EXPECT_EQ((Closes{{4, 1}, {6, 2}, {9, 0}}), files.last_closes({}));
  EXPECT_EQ((Closes{{4, 1}, {6, 2}}), files.last_closes({9}));  // 9 keeps entry 0 open
  EXPECT_EQ((Closes{{9, 0}}), files.last_closes({1, 6}));
  auto child = files.fork_copy();
  EXPECT_EQ(Closes{}, files.last_closes({}));  // the child's copies keep every one open
  child->close(6);
  EXPECT_EQ((Closes{{6, 2}}), files.last_closes({}));
}

// The closes an exec makes are recorded at its exit: till then their entries stay taken,
// so that no open meanwhile (another process's) is given one of them.
TEST(JobFileTable, ClosesToRecordHoldTheirEntriesTillRecorded) {
  SystemFileTable sft;
  auto files = std::make_unique<JobFileTable>(sft);
  files->open_file(3);  // entry 0
  files->open_file(4);  // entry 1, kept by the exec
  PendingCloses pending = files->closes_to_record({4});
  files->keep_only({4});
  files.reset();
  EXPECT_EQ(1u, sft.acquire()) << "entry 0 is still held";
  PendingCloses moved = std::move(pending);
  EXPECT_EQ((PendingCloses::Closes{{3, 0}}), moved.closes());
  moved.clear();
  EXPECT_EQ(0u, sft.acquire());
}

TEST(JobFileTable, ProcessEndClosesEverything) {
  SystemFileTable sft;
  {
    JobFileTable files(sft);
    files.adopt(0);
    files.adopt(1);
  }
  EXPECT_EQ(0u, sft.users(0));
  EXPECT_EQ(0u, sft.users(1));
}

}  // namespace
}  // namespace platform::linux_capture
