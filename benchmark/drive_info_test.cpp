/*
 * Checks describe_drive against simulated services: the wording for each kind of drive, the number
 * of library queries, and which files receive the line. The simulated library is keyed by drive
 * text such as "D:", and a drive without an entry there comes out as local.
 */
#include "benchmark/drive_info.h"

#include <gtest/gtest.h>

#include "benchmark/bench_test_support.h"

namespace mimetra {
namespace {

using platform::sim::SimUseLib;

// The entries also vary in form: with a directory, in lower case, as a bare drive, and without a
// drive letter. The file service with an empty suffix must keep its trailing percent sign.
TEST(DescribeDrive, TheThreeKindsInBothForms) {
  struct Case {
    const char* entry;
    std::optional<SimUseLib::Service> service;  // for drive D:
    const char* log;
    const char* spread;
  } cases[] = {
      {"D:\\BENCH", SimUseLib::Service{true, "NODEA", "DISK1", ""}, "D:   Disk service: \\\\NODEA\\DISK1\n",
       "\"D:   Disk service: \\\\NODEA\\DISK1\"\n"},
      {"d:\\work\\", SimUseLib::Service{false, "FILESRV", "USERS", "SMITH"},
       "D:   File service: \\\\FILESRV\\USERS%SMITH\n", "\"D:   File service: \\\\FILESRV\\USERS%SMITH\"\n"},
      {"D:", SimUseLib::Service{false, "FILESRV", "USERS", ""}, "D:   File service: \\\\FILESRV\\USERS%\n",
       "\"D:   File service: \\\\FILESRV\\USERS%\"\n"},
      {"D:\\", std::nullopt, "D:  Local drive\n", "\"D:  Local drive\"\n"},
      {"WORK\\", std::nullopt, "  Local drive\n", "\"  Local drive\"\n"},  // no drive letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    testing::SimRun run;
    // Left unset for the local cases, so that both queries fail.
    if (c.service) run.uselib.services["D:"] = *c.service;
    describe_drive(run.bench, c.entry);
    EXPECT_EQ(run.log.text(), c.log);
    EXPECT_EQ(run.spread.text(), c.spread);
    EXPECT_EQ(run.con.text(), "");
  }
}

TEST(DescribeDrive, FileServiceQueryGetsItsExtraBuffersAndDiskServiceDoesNotAskTwice) {
  testing::SimRun run;
  run.uselib.services["E:"] = {true, "N", "S", ""};
  describe_drive(run.bench, "E:\\");
  EXPECT_EQ(run.uselib.asked.size(), 1u);  // the disk service answered: no file-service query
  describe_drive(run.bench, "F:\\");
  // F: has no service, so it costs a disk query and a file query: 1 + 2 = 3.
  EXPECT_EQ(run.uselib.asked.size(), 3u);
  EXPECT_TRUE(run.uselib.suffix_buffer_given);
}

// Each pass opens one file and nulls the other pointer; the line must reach the open one and leave
// the other capture empty.
TEST(DescribeDrive, OnlyTheOpenFilesAreWritten) {
  for (bool log_open : {false, true}) {
    SCOPED_TRACE(log_open ? "log only" : "spreadsheet only");
    testing::SimRun run;
    suite_test::CapturedStream other;
    run.bench.fh_log = log_open ? run.log.get() : nullptr;
    run.bench.fh_spreadlog = log_open ? nullptr : run.spread.get();
    describe_drive(run.bench, "C:\\");
    EXPECT_EQ(run.log.text(), log_open ? "C:  Local drive\n" : "");
    EXPECT_EQ(run.spread.text(), log_open ? "" : "\"C:  Local drive\"\n");
  }
}

}  // namespace
}  // namespace mimetra
