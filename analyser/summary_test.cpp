/*
 * Checks the text that print_summary, print_exec_list and print_distributions write for small logs
 * made by hand. A LogBuilder strings records together at chosen tick counts, a ReplayFixture
 * replays them into its state, and the print functions turn the counters, times and size classes
 * found there into a report and, where a stream was lent, a spreadsheet. A log must be fed before
 * anything is printed from it. Expected times rest on 18.2 ticks a second, so 182 ticks after a
 * stamp is 10 seconds later. Expected texts include the column padding, so a change to a width or
 * label in the printing code shows up here.
 */
#include "analyser/summary.h"

#include <gtest/gtest.h>

#include <string>

#include "analyser/analyser_test_support.h"
#include "analyser/tallyro.h"

namespace tallyro {
namespace {

namespace fn = capture_log::fn;
using testing::CapturedStream;
using testing::LogBuilder;
using testing::ReplayFixture;

/// A replayed log with its summary written to a report file and a spreadsheet.
struct SummaryRun {
  // Lends the spreadsheet stream and sets the input name before the feed, so the state is complete
  // by the time a test prints. The name is in lower case on purpose: a test that sets the
  // upper-case rule can then see it shown as C:\LOGS\MON.LOG.
  explicit SummaryRun(const LogBuilder& log, bool full = false) : f(full) {
    f.state.settings.input_name = "c:\\logs\\mon.log";
    f.state.fh_spread.borrow(spread.get());
    f.feed(log);
  }
  // Prints as well as reads: a second call would print the summary again, so tests that look at
  // the text more than once keep the returned string. It must also come before spread_text(), as
  // the same print_summary call fills the spreadsheet.
  std::string summary() {
    print_summary(f.state);
    return f.report();
  }
  // Flushes first, since lines still in the stdio buffer might not be in the text read back.
  // Unlike summary() it prints nothing, so it can be called repeatedly.
  std::string spread_text() {
    std::fflush(spread.get());
    return spread.text();
  }
  ReplayFixture f;
  CapturedStream spread;
};

class Summary : public ::testing::Test {
 protected:
  // The stamps are made from local times and the report shows them as local times again. A fixed
  // zone keeps both conversions the same whatever zone the machine running the tests is set to.
  void SetUp() override { testing::set_time_zone("EST5EDT"); }
  std::int32_t nine_fifteen() const { return testing::local_seconds(1993, 3, 1, 9, 15, 0); }
};

TEST_F(Summary, FiguresPast32BitsWidenTheirFieldsAndKeepEveryDigit) {
  LogBuilder log;
  log.stamp(0, nine_fifteen()).open(182, fn::open, 5, 7, "C:\\A").transfer(364, fn::read, 5, 7, 9000);
  SummaryRun run(log);
  // Counts this large cannot come from a short log, so the replayed figures are overwritten
  // between the feed and the printing.
  ReplayState& rs = run.f.state.replay;
  rs.counters.OpenFileCnt = 12345678901ULL;
  rs.BigRead.count = 5000000000ULL;
  rs.BigRead.total = 5000000000ULL * 60000ULL;
  // Large-record rows start at the bound 5500 and go up by 1500, so index 37 is the row 5500 + 37
  // x 1500 = 61000, where records of 60000 bytes belong.
  rs.BigRead.bucket[37] = 5000000000ULL;
  const std::string text = run.summary();
  // The number field is 7 wide and starts 18 columns after the tab. Eleven digits run past it to
  // the right by four columns and push nothing out of the label.
  EXPECT_NE(text.find("\tOpen File         12345678901\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tSeq Large Read    5000000000     Average size:  60000 Bytes\n"), std::string::npos) << text;
  EXPECT_NE(run.spread_text().find("\"Open File\" 12345678901\n"), std::string::npos);
  print_distributions(run.f.state);
  EXPECT_NE(run.f.report().find("< 61000     5000000000         0  \t      0         0\n"), std::string::npos);
}

// The stamp counts as a record, so six calls give a TOTAL of 7, and 7 over 60 seconds is 0.12.
// Elapsed time runs from the stamp at tick 0 to tick 1092, while the start time shown is that of
// the first call, 10 seconds after the stamp. The reads average (512 + 1536) / 2 = 1024; the write
// follows an lseek and so counts as random.
TEST_F(Summary, ReportAndSpreadsheetOfASmallCapture) {
  LogBuilder log;
  log.stamp(0, nine_fifteen())
      .open(182, fn::open, 5, 7, "C:\\A")
      .transfer(364, fn::read, 5, 7, 512)
      .transfer(546, fn::read, 5, 7, 1536)
      .handle(728, fn::lseek, 5, 7)
      .transfer(910, fn::write, 5, 7, 9000)
      .handle(1092, fn::close, 5, 7);
  SummaryRun run(log);
  run.f.state.io.name_case = suite::ValueCase::upper;
  // The report leaves out counters and averages that are zero. The "Capture start" line was
  // already written while the log was fed, so it stands ahead of the summary.
  EXPECT_EQ(run.summary(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "\n\nSummary:\n\n"
            "   Input file: C:\\LOGS\\MON.LOG\n\n"
            "   Start time: 09:15:10\n   End Time:   09:16:00\n\n"
            "   Elapsed Time: 0 hour, 1 min, 0 sec   (60 sec)\n\n"
            "\tOpen File               1\n"
            "\tReal Close File         1\n"
            "\tLseek                   1\n"
            "\tSeq Small Read          2     Average size:   1024 Bytes\n"
            "\tRnd Large Write         1     Average size:   9000 Bytes\n"
            "\n\tTOTAL                    7\n"
            "\tIOs per second        0.12\n\n");
  // Unlike the report, the spreadsheet keeps a line for a zero counter, so its rows stay in the
  // same place from log to log. A size class with no records has its count but no average.
  std::string spread =
      "\"Input file\" \"C:\\LOGS\\MON.LOG\"\n"
      "\"Elapsed Time\" 0 1 0\n\n";
  for (const char* label : {"FCB Open", "FCB Close", "FCB SearchFirst", "FCB SearchNext", "FCB Delete",
                            "FCB Read", "FCB Write", "FCB Create", "FCB RandomRead", "FCB RandomWrite",
                            "FCB RandomBlockRead", "FCB RandomBlockWrite", "Create File"})
    spread += std::string("\"") + label + "\"       0\n";
  spread +=
      "\"Open File\"       1\n\"Real Close File\"       1\n\"Dummy Close File\"       0\n"
      "\"Delete File\"       0\n\"Lseek\"       1\n\"Execute file\"       0\n\"Find First\"       0\n"
      "\"Find Next\"       0\n"
      "\"\" \"\" \"Average\"\n"
      "\"Seq Large Read\"       0\n\"Rnd Large Read\"       0\n"
      "\"Seq Small Read\"       2   1024\n\"Rnd Small Read\"       0\n"
      "\"Seq Large Write\"       0\n\"Rnd Large Write\"       1   9000\n"
      "\"Seq Small Write\"       0\n\"Rnd Small Write\"       0\n";
  EXPECT_EQ(run.spread.text(), spread);
  EXPECT_EQ(run.f.state.replay.SmallRead.average, 1024U);
}

// Loss markers are counted apart from every call, in the report and the spreadsheet; a
// log with none has no such line.
TEST_F(Summary, RecordsLostAreCountedApart) {
  LogBuilder log;
  log.stamp(0, nine_fifteen())
      .open(182, fn::open, 5, 7, "C:\\A")
      .body(200, capture_log::records_lost_body(300))
      .transfer(364, fn::read, 5, 7, 512)
      .body(400, capture_log::records_lost_body(45));
  SummaryRun run(log);
  const std::string text = run.summary();
  // The two markers carry 300 and 45 lost records, and their sum is shown, not the number of
  // markers. The neighbouring lines are part of the match to pin the place: after the counters,
  // before the averages.
  EXPECT_NE(text.find("\tOpen File               1\n\tRecords lost          345\n\tSeq Small Read"), std::string::npos)
      << text;
  EXPECT_NE(run.spread_text().find("\"Find Next\"       0\n\"Records lost\"     345\n\"\" \"\" \"Average\"\n"),
            std::string::npos)
      << run.spread_text();

  LogBuilder whole;
  whole.stamp(0, nine_fifteen()).open(182, fn::open, 5, 7, "C:\\A");
  SummaryRun none(whole);
  EXPECT_EQ(none.summary().find("Records lost"), std::string::npos);
  EXPECT_EQ(none.spread_text().find("Records lost"), std::string::npos);
}

// Hours are not carried into days: 90061 seconds is 25 x 3600 + 61, shown as 25 hours, 1 minute
// and 1 second.
TEST_F(Summary, ElapsedTimeInHoursMinutesAndSeconds) {
  struct Case {
    std::uint32_t seconds;
    const char* line;
  };
  const Case cases[] = {
      {0, "0 hour, 0 min, 0 sec   (0 sec)"},
      {59, "0 hour, 0 min, 59 sec   (59 sec)"},
      {3599, "0 hour, 59 min, 59 sec   (3599 sec)"},
      {3600, "1 hour, 0 min, 0 sec   (3600 sec)"},
      {90061, "25 hour, 1 min, 1 sec   (90061 sec)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Ticks for an exact number of seconds: 18.2 x s, rounded up so truncation keeps s.
    const auto ticks = static_cast<std::uint32_t>((static_cast<std::uint64_t>(c.seconds) * 182 + 9) / 10);
    LogBuilder log;
    log.stamp(0, nine_fifteen()).find_next(0).find_next(ticks);
    SummaryRun run(log);
    const std::string s = run.summary();
    EXPECT_NE(s.find(std::string("   Elapsed Time: ") + c.line + "\n\n"), std::string::npos) << s;
  }
}

// Each stretch is measured from its own stamp's tick count, so the hours between runs add nothing:
// 100 + 30 = 130 seconds. The third stamp has no record after it and leaves the end time at
// 14:00:30.
TEST_F(Summary, SeveralCaptureRunsSumTheirStretches) {
  LogBuilder log;
  log.stamp(1000, nine_fifteen())
      .find_next(1000 + 1820)                                   // 100 s
      .stamp(50, testing::local_seconds(1993, 3, 1, 14, 0, 0))  // a second run, later that day
      .find_next(50 + 546)                                      // 30 s
      .stamp(70, testing::local_seconds(1993, 3, 1, 16, 0, 0)); // a third run with no record
  SummaryRun run(log);
  const std::string s = run.summary();
  EXPECT_NE(s.find("   Start time: 09:16:40\n   End Time:   14:00:30\n\n"), std::string::npos) << s;
  EXPECT_NE(s.find("   Elapsed Time: 0 hour, 2 min, 10 sec   (130 sec)\n\n"), std::string::npos) << s;
}

// The two records lie 18200 ticks, or 1000 seconds, apart, but without a stamp that time is not
// counted. The rate then divides by one second instead of zero: 2 / 1 = 2.00.
TEST_F(Summary, LogWithoutTimeStampShowsNoTimesAndRateOverOneSecond) {
  LogBuilder log;
  log.find_next(18200).find_next(36400);
  SummaryRun run(log);
  const std::string s = run.summary();
  EXPECT_NE(s.find("   Start time: 00:00:00\n   End Time:   00:00:00\n\n"
                   "   Elapsed Time: 0 hour, 0 min, 0 sec   (0 sec)\n\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\n\tTOTAL                    2\n\tIOs per second        2.00\n\n"), std::string::npos) << s;
}

TEST_F(Summary, EmptyLogHasNoTotalLines) {
  // The braces matter: with round brackets this line would declare a function taking a function,
  // not a run.
  SummaryRun run{LogBuilder()};
  const std::string s = run.summary();
  EXPECT_EQ(s.find("TOTAL"), std::string::npos);
  EXPECT_EQ(s.find("IOs per second"), std::string::npos);
  EXPECT_NE(s.find("   Elapsed Time: 0 hour, 0 min, 0 sec   (0 sec)\n\n"), std::string::npos);
}

// The rate divides by ticks, not by the whole seconds shown. Stamps count as records here too: 5
// records in 4 ticks give 5 x 18.2 / 4 = 22.75. In the last case 9 and 18 ticks are each under a
// second, so 0 seconds are shown, yet the rate uses all 27: 4 x 18.2 / 27 = 2.70.
TEST_F(Summary, RateComesFromTheExactTimeOfEachCaptureRun) {
  struct Case {
    const char* what;
    LogBuilder log;
    const char* elapsed;
    const char* rate;
  };
  const std::int32_t t = nine_fifteen();
  const std::vector<Case> cases = {
      // 5 records in 4 ticks (0.22 s): whole seconds would say 0 s, and 5 a second.
      {"shorter than a second", LogBuilder().stamp(0, t).find_next(1).find_next(2).find_next(3).find_next(4),
       "(0 sec)", "22.75"},
      // 1.9 s: whole seconds would say 1 s.
      {"a second and a bit", LogBuilder().stamp(0, t).find_next(10).find_next(34).find_next(35), "(1 sec)", "2.08"},
      {"all within one tick: over one second", LogBuilder().stamp(0, t).find_next(0).find_next(0), "(0 sec)", "3.00"},
      // Two runs of 9 and 18 ticks: 27 ticks in all, whatever lies between the runs.
      {"two runs, summed", LogBuilder().stamp(0, t).find_next(9).stamp(1000, t + 3600).find_next(1018), "(0 sec)",
       "2.70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SummaryRun run(c.log);
    const std::string s = run.summary();
    EXPECT_NE(s.find(c.elapsed), std::string::npos) << s;
    EXPECT_NE(s.find(std::string("\tIOs per second        ") + c.rate + "\n\n"), std::string::npos) << s;
  }
}

TEST_F(Summary, ExecutedProgramsAreListedInOrder) {
  LogBuilder log;
  log.stamp(0, nine_fifteen()).name(182, fn::exec, "C:\\DOS\\EDIT.COM").name(364, fn::exec, "C:\\WP\\WP.EXE");
  ReplayFixture f(false);
  f.feed(log);
  print_exec_list(f.state);
  EXPECT_EQ(f.report(),
            "Capture start at 01-MAR-1993  09:15:00\n"
            "List of executed files\n"
            "    09:15:10.0   C:\\DOS\\EDIT.COM\n"
            "    09:15:20.0   C:\\WP\\WP.EXE\n"
            "\n");
  // Printing uses the list up, so whatever else needs the programs must take them first, as
  // write_report does for the documents.
  EXPECT_EQ(f.state.replay.Exec_lst, nullptr);
}

TEST_F(Summary, NoExecutedProgramGivesTheHeadingAndTheReportGoesOn) {
  ReplayFixture f(false);
  f.feed(LogBuilder().stamp(0, nine_fifteen()).find_next(9));
  print_exec_list(f.state);
  print_distributions(f.state);
  const std::string s = f.report();
  // The first form feed comes from print_distributions, so the text before it is what the feed and
  // the program list wrote.
  EXPECT_EQ(s.substr(0, s.find("\n\f")), "Capture start at 01-MAR-1993  09:15:00\nList of executed files\n\n");
  EXPECT_NE(s.find("Large Read and Write repartition"), std::string::npos);
  EXPECT_EQ(f.console(), "");
}

/// The four columns of one distribution row as the report shows it, by its bound.
std::string report_row(const std::string& report, const std::string& bound) {
  // The bound must come padded to five characters, as in "  200". The two tables share no bound,
  // so the first match is the right row; a missing row gives an empty string, which fails the
  // comparison.
  const std::size_t at = report.find("< " + bound + " ");
  return at == std::string::npos ? "" : report.substr(at, report.find('\n', at) - at);
}

TEST_F(Summary, DistributionTablesInAReportFile) {
  LogBuilder log;
  // An lseek makes the next transfer random, and the one after that is sequential again. So the
  // write of 120 and the read of 64000 count as random, the other transfers as sequential.
  log.stamp(0, nine_fifteen())
      .open(1, fn::open, 5, 7, "C:\\A")
      .transfer(2, fn::read, 5, 7, 150)
      .transfer(3, fn::read, 5, 7, 4000)    // small, in no row
      .handle(4, fn::lseek, 5, 7)
      .transfer(5, fn::write, 5, 7, 120)
      .transfer(6, fn::write, 5, 7, 65535)  // large, in no row
      .handle(7, fn::lseek, 5, 7)
      .transfer(8, fn::read, 5, 7, 64000);
  ReplayFixture f(false);
  CapturedStream spread;
  f.state.fh_spread.borrow(spread.get());
  f.feed(log);
  print_distributions(f.state);
  const std::string s = f.report();
  const std::string small_heading =
      "\n\f\n\"Gauss\" distribution of small record IOs\n\n"
      "Small Read and Write repartition            (Size smaller then 4000 bytes)\n\n"
      "           Seq Read   Rnd Read  Seq Write   Rnd Write\n"
      "<   100          0         0  \t      0         0\n";
  EXPECT_NE(s.find(small_heading), std::string::npos) << s;
  // A row holds sizes below its bound and not below the one before: 150 and 120 both fall between
  // 100 and 200, one as a sequential read, the other as a random write.
  EXPECT_EQ(report_row(s, "  200"), "<   200          1         0  \t      0         1");
  EXPECT_NE(s.find("\n\f\n\"Gauss\" distribution of large record IOs\n\n"
                   "Large Read and Write repartition            (Size larger then 4000 bytes)\n\n"
                   "           Seq Read   Rnd Read  Seq Write   Rnd Write\n"
                   "<  5500          0         0  \t      0         0\n"),
            std::string::npos);
  // The last bound is 65535, so the read of 64000 lands here, while the write of exactly 65535 is
  // not below it and is left out.
  EXPECT_EQ(report_row(s, "65535"), "< 65535          0         1  \t      0         0");
  EXPECT_EQ(report_row(s, "62500"), "< 62500          0         0  \t      0         0");
  // 40 rows in each table, every one written.
  std::size_t rows = 0;
  for (std::size_t at = s.find("\n< "); at != std::string::npos; at = s.find("\n< ", at + 1)) ++rows;
  EXPECT_EQ(rows, 80U);

  const std::string sp = spread.text();
  // Searching backwards from position 0 can match only at the very start, so this also shows that
  // nothing was written to the spreadsheet before the tables.
  EXPECT_EQ(sp.rfind("\n\"Small Read and Write repartition\"\n"
                     "\"\" \"Seq Read\" \"Rnd Read\" \"Seq Write\" \"Rnd Write\"\n"
                     "  100      0      0      0      0\n"
                     "  200      1      0      0      1\n",
                     0),
            0U)
      << sp;
  EXPECT_NE(sp.find("\n\"Large Read and Write repartition\"\n"
                    "\"\" \"Seq Read\" \"Rnd Read\" \"Seq Write\" \"Rnd Write\"\n"
                    " 5500      0      0      0      0\n"),
            std::string::npos);
  EXPECT_NE(sp.find("\n65535      0      1      0      0\n"), std::string::npos);
}

// Here the report itself goes to the console. The form feed and the "Gauss" heading belong
// together and are left out together, so the table title follows the capture line directly.
TEST_F(Summary, ConsoleReportHasNoFormFeedsBeforeTheTables) {
  ReplayFixture f(false, true);
  f.feed(LogBuilder().stamp(0, nine_fifteen()));
  print_distributions(f.state);
  const std::string s = f.console();
  EXPECT_EQ(s.find('\f'), std::string::npos);
  EXPECT_EQ(s.find("Gauss"), std::string::npos);
  EXPECT_NE(s.find("Capture start at 01-MAR-1993  09:15:00\n"
                   "Small Read and Write repartition            (Size smaller then 4000 bytes)\n\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tallyro
