/*
 * Checks the exact text of the log and spreadsheet header and of the sequence rows. Each test
 * builds a SimRun, whose streams capture what the code writes, and sets the simulated memory,
 * machine name or drive services where they matter. A null file pointer in the Bench plays the
 * part of a file that is not open. Field counts are checked too, so that column header and rows
 * stay aligned.
 */
#include "benchmark/bench_output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "benchmark/bench_test_support.h"
#include "tests/support/spreadsheet_fields.h"
#include "common/llist.h"

namespace mimetra {
namespace {

/// A drive list as the parser makes it: 80-byte zero-padded texts.
struct DriveList {
  // Owns the list, while a MimetraMap is only handed the pointer; the DriveList must therefore
  // outlive each use of the map.
  explicit DriveList(std::initializer_list<const char*> entries) : list(suite::llist_create(DRIVE_ELEMENT_SIZE)) {
    for (const char* entry : entries) {
      char element[DRIVE_ELEMENT_SIZE] = {};
      // Copies at most 79 characters into the zeroed element, so the last byte is always a
      // terminator.
      std::strncpy(element, entry, sizeof element - 1);
      suite::llist_add(list, element);
    }
  }
  ~DriveList() { suite::llist_destroy(list); }
  suite::LLIST* list;
};


TEST(WriteLogHeader, DefaultWorkloadBothFiles) {
  testing::SimRun run;
  // With 1000000 bytes of memory against a file of 1500000, the expected cache lines end in
  // "larger than memory" instead of the fits-in-memory note.
  run.system.memory = 1000000;  // less than the test file
  run.uselib.machine_name = "PC42";
  // Only D: has a service, so C: is expected to come out as a local drive.
  run.uselib.services["D:"] = {true, "NODEA", "DISK1", ""};
  DriveList drives{"C:\\", "D:\\BENCH\\"};
  MimetraMap map;
  map.DriveList = drives.list;
  write_log_header(run.bench, map);

  // Covers the order of the parts as well: machine, drives, cache lines, protocol. The machine
  // name keeps its padding to 15 characters here.
  EXPECT_EQ(run.log.text(),
            "\n\nBenchmark for PC: PC42           \n\n"
            "C:  Local drive\n"
            "D:   Disk service: \\\\NODEA\\DISK1\n"
            "Page cache: \"C:\\\" transfers buffered; the test file is larger than memory\n"
            "Page cache: \"D:\\BENCH\\\" transfers buffered; the test file is larger than memory\n"
            "\nBenchmarking protocol: (times in micro seconds)\n\n"
            "Total temporary file size:  1500000 bytes\n"
            "Sequential Big Write   (2 * 7218 bytes)\n"
            "Sequential Big Read    (67 * 8713 bytes)\n"
            "Sequential Small Write (46 * 847 bytes)\n"
            "Sequential Small Read  (352 * 492 bytes)\n"
            "Small Random Write     (0 * 0 bytes)\n"
            "Small Random Read      (0 * 0 bytes)\n"
            "Big Random Write       (3 * 7374 bytes)\n"
            "Big Random Read        (111 * 6713 bytes)\n"
            "FindFirst/FindNext     (513 / 438)\n"
            "Create and Open/Close  (11 / 142)\n\n");
  std::string spread = run.spread.text();
  // Differs from the log by the quotes, the spacing of the labels, the absent cache lines and the
  // closing column header.
  EXPECT_EQ(spread,
            "\n\n\"Benchmark for PC: PC42           \"\n\n"
            "\"C:  Local drive\"\n"
            "\"D:   Disk service: \\\\NODEA\\DISK1\"\n"
            "\n\"Benchmarking protocol: (times in micro seconds)\"\n\n"
            "\"Total temporary file size:  1500000 bytes\"\n"
            "\"Sequential Big Write   (2 * 7218 bytes)\"\n"
            "\"Sequential Big Read   (67 * 8713 bytes)\"\n"
            "\"Sequential Small Write   (46 * 847 bytes)\"\n"
            "\"Sequential Small Read   (352 * 492 bytes)\"\n"
            "\"Small Random Write   (0 * 0 bytes)\"\n"
            "\"Small Random Read   (0 * 0 bytes)\"\n"
            "\"Big Random Write   (3 * 7374 bytes)\"\n"
            "\"Big Random Read   (111 * 6713 bytes)\"\n"
            "\"FindFirst/FindNext (513 / 438)\"\n"
            "\"Create and Open/Close (11 / 142)\"\n\n"
            "\"Date\" \"Time\" \"Drive\" \"Big Write\" \"Big Read\" \"Small Write\" \"Small Read\" "
            "\"Small Random Write\" \"Small Random Read\" \"Big Random Write\" \"Big Random Read\" "
            "\"FindFirst/Next\" \"Create Open/Close\"\n");
  // Cuts out the last line, the column header, and drops its newline before the fields are
  // counted: date, time, drive and ten results make 13.
  std::string header = spread.substr(spread.rfind("\"Date\""));
  header.pop_back();
  EXPECT_EQ(suite_test::spreadsheet_fields(header).size(), 13u);
  EXPECT_EQ(run.bench.FileSize, 1500000u);  // the random tests' bound follows the completed workload
}

// The random sizes are printed through a signed 16-bit value: 40000 - 65536 = -25536 and 65535 -
// 65536 = -1. The sequential size 40000 goes through "%u" and stays as it is.
TEST(WriteLogHeader, RandomSizesAbove32767ShowNegativeAndSequentialOnesDoNot) {
  testing::SimRun run;
  run.bench.fh_spreadlog = nullptr;
  DriveList drives{"C:"};
  MimetraMap map;
  map.DriveList = drives.list;
  map.SmallReadCnt = 2;
  map.SmallReadSize = 40000;
  map.RandSmallWriteCnt = 4;
  map.RandSmallWriteSize = 40000;
  map.RandBigReadCnt = 1;
  map.RandBigReadSize = 65535;
  write_log_header(run.bench, map);
  std::string log = run.log.text();
  EXPECT_NE(log.find("Sequential Small Read  (2 * 40000 bytes)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Small Random Write     (4 * -25536 bytes)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Big Random Read        (1 * -1 bytes)\n"), std::string::npos) << log;
}

TEST(WriteLogHeader, MachineNameUnknownAndNoFiles) {
  testing::SimRun run;
  // Without a simulated name the query is expected to fail, which leads to the UNKNOWN fallback.
  run.uselib.machine_name.reset();
  DriveList drives{"C:"};
  MimetraMap map;
  map.DriveList = drives.list;
  write_log_header(run.bench, map);
  // rfind with position 0 can match only at the start, so this tests the beginning of the log and
  // ignores the rest.
  EXPECT_EQ(run.log.text().rfind("\n\nBenchmark for PC: UNKNOWN\n\nC:  Local drive\n", 0), 0u);

  // With both files closed nothing may spill onto the console, yet the workload must still be
  // completed because the tests run from it.
  testing::SimRun quiet;
  quiet.bench.fh_log = nullptr;
  quiet.bench.fh_spreadlog = nullptr;
  MimetraMap map2;
  map2.DriveList = drives.list;
  write_log_header(quiet.bench, map2);
  EXPECT_EQ(quiet.con.text(), "");
  EXPECT_EQ(map2.FileSize, 1500000u);  // completed all the same
}

// The cases cover the day-before-month order, an hour padded with a blank, a result above the
// signed 32-bit range, and a value-initialized array that prints ten zeros.
TEST(WriteSpreadRow, StampsEntryAndTenResults) {
  struct Case {
    Stamp end;
    const char* entry;
    SequenceResults results;
    const char* expected;
  } cases[] = {
      {{7, 3, 1994, 9, 5, 2}, "D:\\", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "\"07/03/1994\" \" 9:05:02\" \"D:\\\" 1 2 3 4 5 6 7 8 9 10\n"},
      {{1, 1, 2000, 14, 30, 0}, "C:", {0, 0, 0, 0, 812, 4000000000u, 0, 0, 0, 0},
       "\"01/01/2000\" \"14:30:00\" \"C:\" 0 0 0 0 812 4000000000 0 0 0 0\n"},
      {{20, 12, 2026, 10, 20, 33}, "/var/tmp", {}, "\"20/12/2026\" \"10:20:33\" \"/var/tmp\" 0 0 0 0 0 0 0 0 0 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::SimRun run;
    write_spread_row(run.bench, c.end, c.entry, c.results);
    std::string row = run.spread.text();
    EXPECT_EQ(row, c.expected);
    // Removes the newline so that it cannot affect the field count, which must equal that of the
    // column header.
    row.pop_back();
    EXPECT_EQ(suite_test::spreadsheet_fields(row).size(), 13u);
    // Rows belong to the spreadsheet alone.
    EXPECT_EQ(run.log.text(), "");
  }
  // With the spreadsheet closed the function must return before it writes anything.
  testing::SimRun closed;
  closed.bench.fh_spreadlog = nullptr;
  write_spread_row(closed.bench, {}, "C:", {});
  EXPECT_EQ(closed.spread.text(), "");
}

}  // namespace
}  // namespace mimetra
