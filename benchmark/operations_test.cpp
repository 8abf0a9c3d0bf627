/*
 * Runs the five timed operations against a simulated disk, clock, console and log, and checks what
 * they do to the files, how much time they report and what they print. A test sets call costs in
 * microseconds, or the number of the call that is to fail, on a SimRun, calls an operation on
 * run.bench, then reads back the recorded calls, sizes and texts. Errors that end the run are seen
 * through exit_status_of as an exit status. WithTestFile adds a ready test file and hides what
 * creating it recorded. The two record generators are tested directly, without a run.
 */
#include "benchmark/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "benchmark/bench_test_support.h"
#include "tests/support/in_process.h"

namespace mimetra {
namespace {

using testing::SimRun;

using suite_test::exit_status_of;

// Keeps the newline, so an expected text must end in one. Without a newline find gives npos, npos
// + 1 wraps to 0 and the result is empty.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// The search resumes one character after the start of each hit, so overlapping matches are counted
// separately.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/// The last progress line before the result line.
std::string last_progress(const std::string& console) {
  std::size_t end = console.rfind('\r');
  // Progress lines end in '\r', so the last one lies between the final two. If only one was
  // printed, as after a single write, start is npos and the text is taken from the beginning.
  std::size_t start = console.rfind('\r', end - 1);
  return console.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// The last progress figure covers whole chunks only: for 65024 bytes the first write gives 100 *
// 65023 / 65024 = 99, and the 1-byte rest adds no line. A file of at most one chunk goes out in a
// single write and shows 100.
TEST(CreateTestFile, WritesInChunksOf65023AndTheRest) {
  struct Case {
    std::uint32_t size;
    std::vector<std::uint32_t> writes;
    const char* last_progress;
  } cases[] = {
      {1500000, {}, "99 % done"},
      {30000, {30000}, "100 % done"},
      {65023, {65023}, "100 % done"},
      {65024, {65023, 1}, "99 % done"},
      {130046, {65023, 65023}, "100 % done"},
  };
  // 1500000 = 23 * 65023 + 4471, which makes 24 writes.
  cases[0].writes.assign(23, 65023);
  cases[0].writes.push_back(4471);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SimRun run;
    std::string name;
    (void)create_test_file(run.bench, c.size, "D:\\BENCH\\", &name);
    EXPECT_EQ(run.files.write_sizes, c.writes);
    ASSERT_EQ(run.files.files.count(name), 1u);
    const std::vector<unsigned char>& data = run.files.files[name];
    EXPECT_EQ(data.size(), c.size);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](unsigned char b) { return b == 'A'; }));
    // With a start position of 0, rfind can match only at the beginning, so this tests that the
    // name starts with the directory.
    EXPECT_EQ(name.rfind("D:\\BENCH\\", 0), 0u);
    EXPECT_EQ(last_progress(run.con.text()), c.last_progress);
    EXPECT_EQ(run.files.open_handles(), 0u);
  }
}

// Here the create and the close count towards the time, unlike the open and close of
// sequential_io_test. The rate uses whole KB: 1500000 / 1024 = 1464, and 1464 / 2.7 s = 542.
TEST(CreateTestFile, TimesCreationWritesAndCloseAndPrintsBothLines) {
  SimRun run;
  run.files.create_cost = 100000;
  run.files.transfer_cost = 100000;
  run.files.close_cost = 200000;
  std::string name;
  std::uint32_t elapsed = create_test_file(run.bench, 1500000, "D:", &name).elapsed_us;
  EXPECT_EQ(elapsed, 100000u + 24 * 100000u + 200000u);  // 1464 KB in 2.7 s
  std::string con = run.con.text();
  EXPECT_NE(con.find("   Elapsed time 2700.00 ms  (542 KB/sec)\n"), std::string::npos) << con;
  // Every write of the creation took 0.1 s, the short last one included.
  EXPECT_EQ(run.log.text(),
            "   Elapsed time   2700.00 ms  (542 KB/sec)\n"
            "   Latency us  write: min 100000.00  median 100000.00  p99 100000.00  max 100000.00\n");
}

TEST(CreateTestFile, Failures) {
  {
    SCOPED_TRACE("the create fails");
    SimRun run;
    // The fail_ and short_ settings hold the number of the call to spoil, counted from 1; 0 spoils
    // none.
    run.files.fail_create_at = 1;
    std::string name;
    EXPECT_EQ(exit_status_of([&] { (void)create_test_file(run.bench, 1000, "Q:\\", &name); }), 1);
    EXPECT_EQ(run.err.text(), "Cannot open temporary file in \"Q:\\\": Access denied\n");
  }
  {
    SCOPED_TRACE("the disk fills up");
    SimRun run;
    // 200000 bytes need four writes, 3 * 65023 and 4931. The second comes up short, after the
    // first has printed its progress, so the check below starts at the first newline, where the
    // message begins.
    run.files.short_write_at = 2;
    std::string name;
    EXPECT_EQ(exit_status_of([&] { (void)create_test_file(run.bench, 200000, "D:\\", &name); }), 1);
    std::string con = run.con.text();
    EXPECT_EQ(con.substr(con.find('\n')), "\nUnexpected error writing to D:\\, disk full ?\n");
  }
}

/// A run whose test file already exists with `size` bytes.
struct WithTestFile : SimRun {
  // The operation under test should see a file but none of its creation's traces. Sizes and counts
  // are therefore reset, while the console and log cannot be emptied that way and have their
  // lengths remembered instead.
  explicit WithTestFile(std::uint32_t size) {
    (void)create_test_file(bench, size, "D:\\", &name);
    files.write_sizes.clear();
    files.counts = {};
    con_start = con.text().size();
    log_start = log.text().size();
    bench.FileSize = size;
  }
  // Valid as long as the console text only grows after construction; new_log relies on the same
  // for the log.
  std::string new_console() const { return con.text().substr(con_start); }
  std::string new_log() const { return log.text().substr(log_start); }
  std::string name;
  std::size_t con_start, log_start;
};

TEST(SequentialIoTest, TransfersFollowEachOtherFromTheStart) {
  WithTestFile run(10000);
  run.timer.step = 0;
  (void)sequential_io_test(run.bench, run.name.c_str(), 4, 1000, 0);
  EXPECT_EQ(run.files.write_sizes, std::vector<std::uint32_t>(4, 1000));
  (void)sequential_io_test(run.bench, run.name.c_str(), 3, 3000, 1);
  EXPECT_EQ(run.files.read_sizes, std::vector<std::uint32_t>(3, 3000));
  EXPECT_EQ(run.files.files[run.name].size(), 10000u);  // writes never grow the file
  // One line per transfer: 4 writes and 3 reads.
  EXPECT_EQ(count_of(run.new_console(), " % done\r"), 7u);
  // The figure counts the transfers finished before the current one, so the third of three reads
  // shows 100 * 2 / 3 = 66 and 100 is not reached.
  EXPECT_EQ(last_progress(run.new_console()), "66 % done");
  EXPECT_EQ(run.files.open_handles(), 0u);
}

TEST(SequentialIoTest, TheOpenAndCloseAreNotTimed) {
  WithTestFile run(100000);
  // Five seconds each, so that counting either call would swamp the 10 * 0.25 s of the reads.
  run.files.open_cost = 5000000;
  run.files.close_cost = 5000000;
  run.files.transfer_cost = 250000;
  EXPECT_EQ(sequential_io_test(run.bench, run.name.c_str(), 10, 8192, 1).elapsed_us, 2500000u);
  // 80 KB in 2.5 s.
  EXPECT_EQ(run.new_log(),
            "   Elapsed time   2500.00 ms  (32 KB/sec)\n"
            "   Latency us  read: min 250000.00  median 250000.00  p99 250000.00  max 250000.00\n");
}

// A zero count returns before the file is opened. Unlike the other operations that take counts,
// this one does not even print "Nothing to do".
TEST(SequentialIoTest, NothingToDoPrintsNothing) {
  WithTestFile run(1000);
  EXPECT_EQ(sequential_io_test(run.bench, run.name.c_str(), 0, 100, 1).elapsed_us, 0u);
  EXPECT_EQ(run.new_console(), "");
  EXPECT_EQ(run.new_log(), "");
  EXPECT_EQ(run.files.counts.open, 0);
}

TEST(SequentialIoTest, ShortTransfersEndTheRun) {
  struct Case {
    int read_flag;
    const char* message;
  } cases[] = {{1, "\nUnexpected error reading D:\\WORKFILE\n"},
               {0, "\nUnexpected error writing to D:\\WORKFILE, disk full ?\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimRun run;
    run.files.files["D:\\WORKFILE"].assign(1000, 'A');
    // Both directions are set to fail at their second transfer; read_flag decides which of the two
    // settings takes effect.
    run.files.short_read_at = 2;
    run.files.short_write_at = 2;
    EXPECT_EQ(exit_status_of([&] { (void)sequential_io_test(run.bench, "D:\\WORKFILE", 3, 100, c.read_flag); }), 1);
    std::string con = run.con.text();
    // Only the tail is compared, because progress lines come before the message.
    EXPECT_EQ(con.substr(con.size() - std::string(c.message).size()), c.message);
  }
  // A failed open is reported on the error stream, whereas the short transfers above are reported
  // on the console.
  SimRun missing;
  EXPECT_EQ(exit_status_of([&] { (void)sequential_io_test(missing.bench, "D:\\GONE", 3, 100, 1); }), 1);
  EXPECT_EQ(missing.err.text(), "Cannot open temporary file \"D:\\GONE\": File not found\n");
}

// 100000 / 3000 gives 33 records, so the highest record is 32: it starts at 96000 and ends at
// 99000, leaving the last 1000 bytes of the file out of reach.
TEST(RandomIoTest, RecordsStayInsideTheFile) {
  WithTestFile run(100000);
  (void)random_io_test(run.bench, run.name.c_str(), 200, 3000, 100000 / 3000, 0);
  ASSERT_EQ(run.files.seeks.size(), 200u);
  for (std::uint32_t at : run.files.seeks) {
    EXPECT_EQ(at % 3000, 0u);
    EXPECT_LE(at + 3000, 100000u);
  }
  EXPECT_EQ(run.files.files[run.name].size(), 100000u);
  // The file was created full of 'A' and the random writes put down 'C', so finding a 'C' shows
  // that data really reached the file.
  EXPECT_NE(std::count(run.files.files[run.name].begin(), run.files.files[run.name].end(), 'C'), 0);
  EXPECT_EQ(run.new_log().substr(0, 15), "   Elapsed time");
  EXPECT_EQ(run.new_log().back(), '\n');
  EXPECT_EQ(run.new_log().find("KB/sec"), std::string::npos);
}

// With MaxRecords 1 the formula gives 1 * r / 32768 = 0 for the whole range of r, 0 to 32767.
TEST(RandomIoTest, OneRecordIsAlwaysRecordZero) {
  WithTestFile run(5000);
  (void)random_io_test(run.bench, run.name.c_str(), 5, 4096, 1, 1);
  EXPECT_EQ(run.files.seeks, std::vector<std::uint32_t>(5, 0));
  EXPECT_EQ(count_of(run.new_console(), "(rec:0)\r"), 5u);
  EXPECT_EQ(last_progress(run.new_console()), "80 %   (rec:0)");
}

// The seed follows the system's seconds. Two runs within the same second visit the same records,
// and moving the clock on by one second changes them.
TEST(RandomIoTest, SameSeedSameRecordsAndASeedPerTest) {
  WithTestFile run(1000000);
  (void)random_io_test(run.bench, run.name.c_str(), 20, 512, 1000000 / 512, 1);
  // A copy, since seeks is cleared before each later run to hold that run's offsets alone.
  std::vector<std::uint32_t> first = run.files.seeks;
  run.files.seeks.clear();
  (void)random_io_test(run.bench, run.name.c_str(), 20, 512, 1000000 / 512, 1);
  EXPECT_EQ(run.files.seeks, first);
  run.files.seeks.clear();
  run.system.seconds += 1;
  (void)random_io_test(run.bench, run.name.c_str(), 20, 512, 1000000 / 512, 1);
  EXPECT_NE(run.files.seeks, first);
}

TEST(RandomIoTest, NothingToDoAndSeekFailure) {
  WithTestFile run(5000);
  EXPECT_EQ(random_io_test(run.bench, run.name.c_str(), 0, 100, 50, 1).elapsed_us, 0u);
  EXPECT_EQ(run.new_console(), "   Nothing to do\n");
  EXPECT_EQ(run.new_log(), "");

  // The zero-count call above made no seek, so this is the second seek of the three-read run.
  run.files.fail_seek_at = 2;
  EXPECT_EQ(exit_status_of([&] { (void)random_io_test(run.bench, run.name.c_str(), 3, 100, 50, 1); }), 1);
  EXPECT_EQ(run.err.text(), "\nUnexpected error while seeking: Invalid argument\n");
}

// A draw stays below 32768, which keeps the result below MaxRecords: 15000 * 32767 / 32768 is
// 14999.5, cut to 14999. With 4000000000 records the product is about 1.3e14, far beyond 32 bits.
TEST(RandomRecord, SpreadsOverAllRecordsWithoutOverflow) {
  EXPECT_EQ(random_record(1, 32767), 0u);
  EXPECT_EQ(random_record(15000, 0), 0u);
  EXPECT_EQ(random_record(15000, 32767), 14999u);
  EXPECT_EQ(random_record(4000000000u, 32767), 3999877929u);  // 64-bit product
  RandomGenerator random;
  random.seed(12345);
  // random_record depends on this range; a draw of 32768 would give the record just past the end.
  for (int i = 0; i < 1000; ++i) {
    int r = random.next();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
}

TEST(DistinctRecords, EachRecordOncePerPassEachPassInAnotherOrder) {
  // Powers of two and their neighbours, where the walk back into range is longest (4097
  // needs 2^14 values for 4097 records) or absent.
  for (std::uint32_t records : {1u, 2u, 3u, 5u, 1000u, 4096u, 4097u, 16384u, 65537u}) {
    SCOPED_TRACE(records);
    DistinctRecords order(records, 1794);
    std::vector<std::uint32_t> passes[2];
    // Both passes come from the same object, and each takes exactly `records` draws, so the second
    // starts where the generator changes its order. Sorted, a pass must read 0, 1, 2 and so on; a
    // repeated or missing record would break that sequence.
    for (std::vector<std::uint32_t>& pass : passes) {
      for (std::uint32_t i = 0; i < records; ++i) pass.push_back(order.next());
      std::vector<std::uint32_t> sorted = pass;
      std::sort(sorted.begin(), sorted.end());
      for (std::uint32_t i = 0; i < records; ++i) ASSERT_EQ(sorted[i], i);
    }
    // Very few records have too few orders for two passes to be sure to differ: 3 records have 6
    // orders, 5 have 120.
    if (records >= 5) {
      EXPECT_NE(passes[0], passes[1]);
    }
  }
  // Another seed, another order; an order in which no record follows the one before in
  // most steps, or the reads would be sequential ones.
  DistinctRecords a(16384, 1), b(16384, 2);
  // Two unrelated orders of 16384 records agree in about one position on average, and about one
  // step leads to the next record. The limit of 50 leaves plenty of room for chance.
  int same = 0, following = 0;
  // This first draw and the 16383 in the loop make exactly one pass. One draw is also taken from b
  // here, so that the loop compares equal positions in both orders.
  std::uint32_t last = a.next();
  (void)b.next();
  for (int i = 1; i < 16384; ++i) {
    std::uint32_t r = a.next();
    same += r == b.next();
    following += r == last + 1;
    last = r;
  }
  EXPECT_LT(same, 50);
  EXPECT_LT(following, 50);
}

TEST(RandomIoTest, ARealSystemsRandomReadsFindNoRecordTwiceInAPass) {
  // 50 records of 100 bytes: 50 reads touch every one, where the DOS draws repeat some
  // (a repeated record is a cached read, which made the cold figures too good).
  for (bool distinct : {false, true}) {
    SCOPED_TRACE(distinct);
    WithTestFile run(5000);
    // Switches random_io_test between independent draws, which can repeat, and an order without
    // repeats within a pass.
    run.bench.distinct_records = distinct;
    (void)random_io_test(run.bench, run.name.c_str(), 50, 100, 50, 1);
    std::set<std::uint32_t> offsets(run.files.seeks.begin(), run.files.seeks.end());
    ASSERT_EQ(run.files.seeks.size(), 50u);
    if (distinct) {
      EXPECT_EQ(offsets.size(), 50u);
      // Record 49, the last, at 49 * 100.
      EXPECT_EQ(*offsets.rbegin(), 4900u);
    } else {
      // Fifty independent draws from fifty records are all but certain to repeat one, and the run
      // has to show that difference.
      EXPECT_LT(offsets.size(), 50u);
    }
  }
}

// Passes go on until both counts are met, and only successful find nexts count. For {14, 410}, 410
// / 4 rounds up to 103 passes, so 103 find firsts are made although 14 were asked. The first 102
// passes each add a failing find next and the last stops at its target, which gives 410 + 102 =
// 512 calls.
TEST(PathSearchTest, FindNextsAreCountedOnlyWhenTheyFindAFile) {
  struct Case {
    std::int16_t first, next;
    int find_first_calls, find_next_calls;
    const char* last_progress;
  } cases[] = {
      // 5 files: a find first and 4 successful find nexts per pass, then one that fails.
      {3, 12, 3, 14, "FindFirst   100 %      FindNext  100 %"},
      {1, 12, 3, 14, "FindFirst   100 %      FindNext  100 %"},    // 3 find firsts for 1 asked
      {14, 410, 103, 512, "FindFirst   100 %      FindNext  100 %"},  // 103 for 14
      {10, 4, 10, 4, "FindFirst   100 %      FindNext  100 %"},
      {7, 0, 7, 0, "FindFirst   100 %      FindNext  100 %"},
      {0, 9, 3, 11, "FindFirst   100 %      FindNext  100 %"},  // a zero count shows as done
      {513, 438, 513, 547, "FindFirst   100 %      FindNext  100 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " / " + std::to_string(c.next));
    SimRun run;
    (void)path_search_test(run.bench, "D:\\WORK\\", c.first, c.next);
    EXPECT_EQ(run.files.counts.find_first, c.find_first_calls);
    EXPECT_EQ(run.files.counts.find_next, c.find_next_calls);
    EXPECT_EQ(run.files.counts.create, 5);
    EXPECT_EQ(run.files.counts.remove, 5);
    EXPECT_TRUE(run.files.files.empty());
    EXPECT_EQ(run.files.last_pattern, "D:\\WORK\\*.*");
    EXPECT_EQ(last_progress(run.con.text()), c.last_progress);
    std::string screen = run.screen();
    // Checks every percentage left on the screen, not just the last. The extra find firsts make
    // this matter: 3 made for 1 asked would show 300 % if the figure were not capped.
    for (std::size_t at = screen.find(" %"); at != std::string::npos; at = screen.find(" %", at + 1)) {
      // Walks back over the digits before the " %" to the start of the number. If the digits begin
      // the text, npos + 1 wraps to 0, which is the right start.
      std::size_t digits = screen.find_last_not_of("0123456789", at - 1) + 1;
      EXPECT_LE(std::stoi(screen.substr(digits, at - digits)), 100) << screen.substr(digits, 40);
    }
  }
}

TEST(PathSearchTest, AMissingSeparatorIsAddedToThePatternOnly) {
  SimRun run;
  // operator[] creates an empty file that the pattern matches. The dummies are named straight
  // after "D:\\WORK" without a separator, so they lie outside the searched folder.
  run.files.files["D:\\WORK\\OLD.DAT"];
  (void)path_search_test(run.bench, "D:\\WORK", 2, 0);
  EXPECT_EQ(run.files.last_pattern, "D:\\WORK\\*.*");
  EXPECT_EQ(run.files.counts.find_first, 2);
  // The DOS unique create appends its name to the text as given.
  EXPECT_EQ(run.files.files.size(), 1u);
  EXPECT_EQ(run.files.counts.create, 5);
}

// Same path as in the test above but without OLD.DAT, so nothing matches the pattern. The three
// find nexts asked for could never be counted, and the loop would not end if the failed find first
// did not stop the run.
TEST(PathSearchTest, ADirectoryThatCannotBeListedEndsTheRunInsteadOfSearchingForEver) {
  SimRun run;
  EXPECT_EQ(exit_status_of([&] { (void)path_search_test(run.bench, "D:\\WORK", 0, 3); }), 1);
  EXPECT_EQ(run.err.text(), "\nUnexpected error while searching: No error\n");
}

TEST(PathSearchTest, DummyFilesTimingAndLines) {
  SimRun run;
  run.files.create_cost = 1000000;  // the dummies are made before the clock starts
  run.timer.step = 10;
  std::uint32_t elapsed = path_search_test(run.bench, "D:\\", 2, 0).elapsed_us;
  // Five dummies at one second each would add 5000000 us if their creation were timed.
  EXPECT_EQ(elapsed, 10u);
  EXPECT_EQ(run.files.last_pattern, "D:\\*.*");
  std::string con = run.con.text();
  // The result is written over the last progress line, which is longer; the trailing blanks wipe
  // out the rest of it.
  EXPECT_EQ(con.substr(con.rfind('\r') + 1), "   Elapsed time 0.01    ms                     \n");
  EXPECT_EQ(first_line(run.log.text()), "   Elapsed time      0.01 ms \n");
  for (std::uint32_t size : run.files.write_sizes) EXPECT_EQ(size, 72u);
}

TEST(PathSearchTest, NothingToDoAndFailures) {
  SimRun run;
  EXPECT_EQ(path_search_test(run.bench, "D:\\", 0, 0).elapsed_us, 0u);
  EXPECT_EQ(run.con.text(), "   Nothing to do\n");
  EXPECT_EQ(run.log.text(), "");
  EXPECT_EQ(run.files.counts.create, 0);

  SimRun failing;
  // Three dummies already exist when the fourth create fails.
  failing.files.fail_create_at = 4;
  EXPECT_EQ(exit_status_of([&] { (void)path_search_test(failing.bench, "D:\\", 1, 1); }), 1);
  EXPECT_EQ(failing.err.text(), "Cannot open temporary file in \"D:\\\": Access denied\n");
}

// Work is done in whole passes over 5 or 10 files, so the calls made can exceed the calls asked
// for: 12 creates over 10 files take two passes and 20 creates, 142 opens take 15 passes and 150
// opens. Removes match creates because the files of the last pass are deleted too.
TEST(CreateOpenCloseTest, PassesOverTheSlots) {
  struct Case {
    std::int16_t create, open;
    int creates, removes, opens;
    std::size_t open_lines;
  } cases[] = {
      {3, 20, 5, 5, 20, 1},      // 5 files, 4 open passes; "Open:  11" once
      {12, 0, 20, 20, 0, 0},     // 10 files, two passes: the second deletes and re-creates
      {10, 142, 10, 10, 150, 13},  // 15 passes of 10 opens
      {0, 7, 5, 5, 10, 0},       // opens without creates get one untimed pass of files
      {5, 0, 5, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.create) + " / " + std::to_string(c.open));
    SimRun run;
    (void)create_open_close_test(run.bench, c.create, c.open, "D:\\");
    EXPECT_EQ(run.files.counts.create, c.creates);
    EXPECT_EQ(run.files.counts.remove, c.removes);
    EXPECT_EQ(run.files.counts.open, c.opens);
    EXPECT_EQ(count_of(run.con.text(), "Open: "), c.open_lines);
    EXPECT_TRUE(run.files.files.empty());
    EXPECT_EQ(run.files.open_handles(), 0u);
    for (std::uint32_t size : run.files.write_sizes) EXPECT_EQ(size, 89u);
  }
}

// Calls that merely fill up a pass are made but not timed. In the first case creates 4 and 5 are
// left out, giving 3 * 1001 + 20 * 11 = 3223 us, and in the last the five creates cost nothing,
// giving 7 * 11 = 77 us.
TEST(CreateOpenCloseTest, OnlyTheCountedCallsAreTimed) {
  struct Case {
    std::int16_t create, open;
    std::uint32_t elapsed;
  } cases[] = {
      // create 1000 us, open 10 us, close 1 us; the clock stops at the last counted call.
      {3, 20, 3 * 1001 + 20 * 11},
      {12, 0, 12 * 1001},        // the 12th creation is in the second pass
      {10, 142, 10 * 1001 + 142 * 11},
      {0, 7, 7 * 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.create) + " / " + std::to_string(c.open));
    SimRun run;
    run.files.create_cost = 1000;
    run.files.open_cost = 10;
    run.files.close_cost = 1;
    EXPECT_EQ(create_open_close_test(run.bench, c.create, c.open, "D:\\").elapsed_us, c.elapsed);
  }
}

TEST(CreateOpenCloseTest, LinesAndFailures) {
  SimRun run;
  EXPECT_EQ(create_open_close_test(run.bench, 0, 0, "D:\\").elapsed_us, 0u);
  EXPECT_EQ(run.con.text(), "   Nothing to do\n");

  SimRun lines;
  (void)create_open_close_test(lines.bench, 3, 20, "D:\\");
  std::string con = lines.con.text();
  // The counter follows the creates made, not those asked for: it runs to 5 for a request of 3.
  EXPECT_NE(con.find("Create:  1\rCreate:  2\rCreate:  3\rCreate:  4\rCreate:  5\r"), std::string::npos);
  EXPECT_NE(con.find("Open:  11     \r"), std::string::npos);
  EXPECT_EQ(con.substr(con.rfind('\r') + 1), "   Elapsed time 0.00    ms \n");
  EXPECT_EQ(first_line(lines.log.text()), "   Elapsed time      0.00 ms \n");

  SimRun failing;
  failing.files.fail_create_at = 2;
  EXPECT_EQ(exit_status_of([&] { (void)create_open_close_test(failing.bench, 3, 0, "D:\\"); }), 1);
  EXPECT_EQ(failing.err.text(), "Cannot create temporary file in \"D:\\\": Access denied\n");

  // A dummy file gone from under the run (its folder removed, its name replaced) is told
  // with its name and folder, exit 1, never as a broken precondition.
  struct Lost {
    const char* what;
    int open_at, remove_at;
    const char* message;
  } lost[] = {
      {"an open of the open phase", 7, 0, "Cannot open temporary file \"D:\\00001010\" in \"D:\\\": File not found\n"},
      {"the delete of a dummy of the last pass", 0, 1,
       "Cannot delete temporary file \"D:\\00001000\" in \"D:\\\": File not found\n"},
  };
  for (const Lost& c : lost) {
    SCOPED_TRACE(c.what);
    SimRun gone;
    // The simulated names count in hexadecimal from 1000. The first pass of ten files ends at 1009
    // and the second starts at 100A, so the seventh open meets the second pass's seventh file,
    // 1010.
    gone.files.fail_open_at = c.open_at;
    gone.files.fail_remove_at = c.remove_at;
    EXPECT_EQ(exit_status_of([&] { (void)create_open_close_test(gone.bench, 12, 20, "D:\\"); }), 1);
    EXPECT_EQ(gone.err.text(), c.message);
  }

  SimRun here;  // an empty entry is the current directory
  here.files.fail_create_at = 1;
  EXPECT_EQ(exit_status_of([&] { (void)create_open_close_test(here.bench, 3, 0, ""); }), 1);
  EXPECT_EQ(here.err.text(), "Cannot create temporary file in the current directory: Access denied\n");
}

TEST(Operations, ProgressLinesOnlyOnAScreen) {
  WithTestFile run(100000);
  // Switched off only after the fixture has created its file with progress lines on; new_console
  // leaves those out of the check.
  run.bench.live_progress = false;  // a pipe or a file
  (void)sequential_io_test(run.bench, run.name.c_str(), 5, 1000, 1);
  (void)random_io_test(run.bench, run.name.c_str(), 5, 1000, 100, 0);
  (void)path_search_test(run.bench, "D:\\", 3, 7);
  (void)create_open_close_test(run.bench, 3, 30, "D:\\");
  std::string text = run.new_console();
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  // One result line from each of the four operations: switching progress off must not silence the
  // results.
  EXPECT_EQ(count_of(text, "   Elapsed time "), 4u);
}

TEST(Operations, SingleOperationTimesOnTheLatencyLine) {
  {
    SCOPED_TRACE("create and open/close");
    SimRun run;
    run.files.create_cost = 300;
    run.files.transfer_cost = 20;
    run.files.close_cost = 5;
    run.files.open_cost = 40;
    // 3 timed creates (5 made), 7 timed opens (10 made): each create is create, write and close.
    (void)create_open_close_test(run.bench, 3, 7, "D:\\");
    // Skips the elapsed-time line. A create is 300 + 20 + 5 = 325 us and an open/close 40 + 5 = 45
    // us.
    EXPECT_EQ(run.log.text().substr(run.log.text().find('\n') + 1),
              "   Latency us  Create: min 325.00  median 325.00  p99 325.00  max 325.00;  "
              "Open/Close: min 45.00  median 45.00  p99 45.00  max 45.00\n");
    ASSERT_EQ(run.bench.tests.size(), 1u);
    ASSERT_EQ(run.bench.tests[0].latency.size(), 2u);
    // Entry 0 holds the creates and entry 1 the opens. The counts are those asked for, so the 2
    // extra creates and 3 extra opens do not enter the statistics.
    EXPECT_EQ(run.bench.tests[0].latency[0].count, 3u);
    EXPECT_EQ(run.bench.tests[0].latency[1].count, 7u);
  }
  {
    SCOPED_TRACE("random reads");
    WithTestFile run(100000);
    run.files.transfer_cost = 7;
    (void)random_io_test(run.bench, run.name.c_str(), 50, 1000, 100, 1);
    EXPECT_EQ(run.new_log().substr(run.new_log().find('\n') + 1),
              "   Latency us  read: min 7.00  median 7.00  p99 7.00  max 7.00\n");
    // back() picks the newest entry, whatever the fixture's own file creation may have recorded
    // before it.
    EXPECT_EQ(run.bench.tests.back().latency[0].count, 50u);
  }
}

// Status 3 marks a broken precondition and is kept apart from status 1, which the disk errors
// give.
TEST(Operations, ANegativeCountStopsAtTheAssertion) {
  SimRun run;
  EXPECT_EQ(exit_status_of([&] { (void)path_search_test(run.bench, "D:\\", -1, 0); }), 3);
  EXPECT_EQ(exit_status_of([&] { (void)create_open_close_test(run.bench, 1, -2, "D:\\"); }), 3);
}

TEST(BreakDuringAnOperation, NoGoesOnAndCountsTheTimeAskingYesEnds) {
  {
    SCOPED_TRACE("answered N");
    SimRun run("N");
    run.system.installed = true;
    run.system.breaks_at = {3};
    run.system.answer_time = 2000000;  // two seconds to answer
    run.files.transfer_cost = 100;
    run.files.files["D:\\W"].assign(10000, 'A');
    run.bench.FileSize = 10000;
    // The clock keeps running while the question waits: ten reads of 100 us plus the two-second
    // answer make 2001000 us. The reads then carry on to the full ten.
    EXPECT_EQ(sequential_io_test(run.bench, "D:\\W", 10, 1000, 1).elapsed_us, 10 * 100 + 2000000u);
    EXPECT_EQ(run.files.counts.read, 10);
    EXPECT_NE(run.con.text().find("\nDo you really want to abort (Y/N) \n"), std::string::npos);
    EXPECT_EQ(run.con.text().find("Aborting"), std::string::npos);
  }
  {
    SCOPED_TRACE("answered y");
    SimRun run("y");
    run.system.installed = true;
    run.system.breaks_at = {2};
    EXPECT_EQ(exit_status_of([&] { (void)create_open_close_test(run.bench, 10, 0, "D:\\"); }), BREAK_EXIT_STATUS);
    // The break takes effect between creates, after the second of the ten.
    EXPECT_EQ(run.files.counts.create, 2);
    // The operation leaves its files to the program's way out, which removes them.
    EXPECT_EQ(run.files.files.size(), 2u);
    EXPECT_NE(run.con.text().find("\nDo you really want to abort (Y/N) \nAborting....\n"), std::string::npos);
    EXPECT_STREQ(run.bench.stop_reason, "Benchmark aborted by the user");
  }
}

}  // namespace
}  // namespace mimetra
