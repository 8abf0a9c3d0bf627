/*
 * Tests how a benchmark workload is completed and when it is refused. The first test pins the
 * numbers of the default mix; the other two run tables of cases, where a function sets up a fresh
 * map, the code under test runs on it, and the outcome is compared. The completing cases run a
 * second time on a copy, and the refusal cases confirm that the caller's map keeps its file size.
 */
#include "benchmark/workload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "benchmark/bench_test_support.h"

namespace mimetra {
namespace {

TEST(CompleteWorkload, EmptyWorkloadGetsTheDefaultMix) {
  MimetraMap map;
  complete_workload(map);
  EXPECT_EQ(map.BigReadCnt, 67);
  EXPECT_EQ(map.BigReadSize, 8713);
  EXPECT_EQ(map.BigWriteCnt, 2);
  EXPECT_EQ(map.BigWriteSize, 7218);
  EXPECT_EQ(map.SmallReadCnt, 352);
  EXPECT_EQ(map.SmallReadSize, 492);
  EXPECT_EQ(map.SmallWriteCnt, 46);
  EXPECT_EQ(map.SmallWriteSize, 847);
  EXPECT_EQ(map.RandBigReadCnt, 111);
  EXPECT_EQ(map.RandBigReadSize, 6713);
  EXPECT_EQ(map.RandBigWriteCnt, 3);
  EXPECT_EQ(map.RandBigWriteSize, 7374);
  // The mix leaves both random small tests out, so their counts stay 0.
  EXPECT_EQ(map.RandSmallReadCnt, 0);
  EXPECT_EQ(map.RandSmallWriteCnt, 0);
  EXPECT_EQ(map.FindFirst, 513);
  EXPECT_EQ(map.FindNext, 438);
  EXPECT_EQ(map.Create, 11);
  EXPECT_EQ(map.OpenClose, 142);
  EXPECT_EQ(map.FileSize, 1500000u);  // 67 * 8713 = 583771 fits
}

// A sequential count times its size raises the file only when the product is larger: 2 * 4096 =
// 8192 replaces 1000, 10 * 512 = 5120 leaves 100000 alone, and 300 * 8192 = 2457600 exceeds the
// default 1500000.
TEST(CompleteWorkload, WhenTheDefaultAppliesAndHowTheFileIsSized) {
  struct Case {
    const char* name;
    std::function<void(MimetraMap&)> given;
    std::function<void(const MimetraMap&)> check;
  } cases[] = {
      {"random big only: the default replaces it",
       [](MimetraMap& m) { m.RandBigReadCnt = 5; m.RandBigReadSize = 512; },
       [](const MimetraMap& m) {
         // A random big pair alone does not keep the mix away, so 5 reads of 512 bytes give way to
         // 111 of 6713.
         EXPECT_EQ(m.RandBigReadCnt, 111);
         EXPECT_EQ(m.RandBigReadSize, 6713);
         EXPECT_EQ(m.BigReadCnt, 67);
       }},
      {"random small only: no default",
       [](MimetraMap& m) { m.RandSmallReadCnt = 10; m.RandSmallReadSize = 100; },
       [](const MimetraMap& m) {
         EXPECT_EQ(m.RandSmallReadCnt, 10);
         // One random small count is enough to keep the whole mix away, so these tests stay at 0.
         EXPECT_EQ(m.BigReadCnt, 0);
         EXPECT_EQ(m.RandBigReadCnt, 0);
         EXPECT_EQ(m.FindFirst, 0);
         EXPECT_EQ(m.FileSize, 1500000u);
         EXPECT_EQ(m.FileSize / m.RandSmallReadSize, 15000u);
       }},
      {"a given file size large enough stays",
       [](MimetraMap& m) { m.FileSize = 100000; m.SmallWriteCnt = 10; m.SmallWriteSize = 512; },
       [](const MimetraMap& m) { EXPECT_EQ(m.FileSize, 100000u); }},
      {"a given file size too small grows",
       [](MimetraMap& m) { m.FileSize = 1000; m.BigWriteCnt = 2; m.BigWriteSize = 4096; },
       [](const MimetraMap& m) { EXPECT_EQ(m.FileSize, 8192u); }},
      {"the largest sequential product wins over the default size",
       [](MimetraMap& m) { m.BigReadCnt = 300; m.BigReadSize = 8192; },
       [](const MimetraMap& m) { EXPECT_EQ(m.FileSize, 2457600u); }},
      {"a size above 32767 is used unsigned",
       [](MimetraMap& m) { m.SmallReadCnt = 100; m.SmallReadSize = 40000; },
       [](const MimetraMap& m) { EXPECT_EQ(m.FileSize, 4000000u); }},
      {"random pairs never grow the file",
       [](MimetraMap& m) { m.FileSize = 5000; m.Create = 1; m.RandBigReadCnt = 1000; m.RandBigReadSize = 4096; },
       [](const MimetraMap& m) { EXPECT_EQ(m.FileSize, 5000u); }},
      {"find first without find next",
       [](MimetraMap& m) { m.FindFirst = 7; },
       [](const MimetraMap& m) {
         // Find first alone also keeps the mix away, and find next is not filled in to match it.
         EXPECT_EQ(m.FindFirst, 7);
         EXPECT_EQ(m.FindNext, 0);
         EXPECT_EQ(m.BigReadCnt, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MimetraMap map;
    c.given(map);
    complete_workload(map);
    c.check(map);
    // A second pass over the finished map may neither grow the file nor change the big read count.
    MimetraMap again = map;
    complete_workload(again);
    EXPECT_EQ(again.FileSize, map.FileSize);
    EXPECT_EQ(again.BigReadCnt, map.BigReadCnt);
  }
}

// A random record is measured against the test file only when its count is not 0: 40000 bytes are
// refused for a file of 30000, 4096 fit a file of 4096, and 40000 pass with a count of 0.
TEST(CheckWorkload, RefusesWhatCannotRunBeforeAnythingIsMeasured) {
  struct Case {
    const char* name;
    std::function<void(MimetraMap&)> given;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"default", [](MimetraMap&) {}, nullptr},
      {"negative big read count", [](MimetraMap& m) { m.BigReadCnt = -5; m.BigReadSize = 100; },
       "ERROR: Invalid BIGREADCNT value ! \n"},
      {"negative random count", [](MimetraMap& m) { m.Create = 1; m.RandSmallWriteCnt = -1; },
       "ERROR: Invalid RANDSMALLWRITECNT value ! \n"},
      {"negative open/close count", [](MimetraMap& m) { m.OpenClose = -142; },
       "ERROR: Invalid OPENCLOSE value ! \n"},
      {"random record larger than the file",
       [](MimetraMap& m) { m.FileSize = 30000; m.RandSmallReadCnt = 3; m.RandSmallReadSize = 40000; },
       "ERROR: Invalid RANDSMALLREADSIZE value (larger than the test file of 30000 bytes) ! \n"},
      {"random record exactly the file", [](MimetraMap& m) { m.FileSize = 4096; m.RandSmallReadCnt = 3; m.RandSmallReadSize = 4096; },
       nullptr},
      {"random record larger than the file but never run",
       [](MimetraMap& m) { m.FileSize = 3000; m.RandSmallReadCnt = 0; m.RandSmallReadSize = 40000; m.Create = 1; },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MimetraMap map;
    c.given(map);
    MimetraMap before = map;
    suite_test::CapturedStream out;
    bool accepted = check_workload(map, out.get());
    EXPECT_EQ(accepted, c.message == nullptr);
    // An accepted workload must print nothing, so a null message is compared as an empty text.
    EXPECT_EQ(out.text(), c.message ? c.message : "");
    EXPECT_EQ(map.FileSize, before.FileSize);  // the check completes a copy, not the workload
  }
}

}  // namespace
}  // namespace mimetra
