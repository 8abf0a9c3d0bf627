#include "analyser/simulator_template.h"

#include <gtest/gtest.h>

#include <string>

#include "analyser/analyser_test_support.h"
#include "analyser/tallyro.h"
#include "benchmark/mimetra_cmd.h"
#include "common/program_exit.h"

namespace tallyro {
namespace {

using testing::CapturedStream;
using testing::ReplayFixture;

/// A state whose counts are set directly, as the replay would leave them.
struct TemplateRun {
  TemplateRun() : f(false) {
    f.state.fh_simul.borrow(simul.get());
    f.state.settings.simulator_name = "C:\\LOGS\\MON.SIM";
  }
  void set(SizeDistribution& d, std::uint32_t count, std::uint32_t average) {
    d.count = count;
    d.average = average;
  }
  std::string write() {
    write_simulator_template(f.state);
    return simul.text();
  }
  ReplayFixture f;
  CapturedStream simul;
};

TEST(SimulatorTemplate, ScalesTheMixByOneRatio) {
  TemplateRun run;
  ReplayState& rs = run.f.state.replay;
  // The ratio is (9000 - 500 - 20) / 2000 = 8480 / 2000 = 4. It turns 3000 small reads into 750
  // and 41 opens into 10, while 5 / 4 = 1 needs no floor. The sizes 512 and 8192 stay as they are.
  run.f.state.record_count = 9000;
  rs.counters.LseekCnt = 500;
  rs.counters.DummyCloseFileCnt = 20;
  run.set(rs.SmallRead, 3000, 512);
  run.set(rs.RandBigWrite, 5, 8192);
  rs.counters.OpenFileCnt = 41;
  EXPECT_EQ(run.write(),
            "; MIMETRA input file (usage: \"MIMETRA [options] @C:\\LOGS\\MON.SIM\")\n"
            "; Ratio used: 4\n"
            ";\n"
            ";\n"
            "SmallReadCnt       =  750   SmallReadSize       =    512\n"
            "RandBigWriteCnt    =    1   RandBigWriteSize    =   8192\n"
            "OpenClose          =   10\n");
  EXPECT_EQ(run.f.console(), "");
}

TEST(SimulatorTemplate, MimetraReadsTheTemplateAsAResponseFile) {
  TemplateRun run;
  ReplayState& rs = run.f.state.replay;
  run.f.state.record_count = 9000;
  rs.counters.LseekCnt = 500;
  rs.counters.DummyCloseFileCnt = 20;
  run.set(rs.SmallRead, 3000, 512);
  run.set(rs.RandBigWrite, 5, 8192);
  rs.counters.OpenFileCnt = 41;
  // An FCB search counts towards FindFirst and is not left out of the ratio, which stays 4: 8 / 4
  // = 2.
  rs.counters.FCBSearchFirstCnt = 8;
  run.write();

  // The command table is built on this map, so parsed values show up in its fields. Map and table
  // must outlive the parser, which holds a bare pointer to the table's data.
  mimetra::MimetraMap map;
  std::vector<suite::CMD_ENTRY> table = mimetra::mimetra_cmd_array(map);
  platform::sim::SimConsole keys;
  CapturedStream out;
  suite::ParserState parser{.cmd_array = table.data(), .texts = mimetra::mimetra_texts, .console = &keys};
  parser.out = out.get();
  parser.err = out.get();
  // The template was just written through this same stream, so it has to go back to the start
  // before the parser reads it.
  std::rewind(run.simul.get());
  const int status = suite::run_program([&] {
    suite::parse_response_stream(parser, run.simul.get());
    return 0;
  });
  // A zero status and no output show that the parser took the header lines starting with a
  // semicolon, as well as the keyword lines, without complaint.
  EXPECT_EQ(status, 0) << out.text();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(map.SmallReadCnt, 750);
  EXPECT_EQ(map.SmallReadSize, 512);
  EXPECT_EQ(map.RandBigWriteCnt, 1);
  EXPECT_EQ(map.RandBigWriteSize, 8192);
  EXPECT_EQ(map.OpenClose, 10);
  EXPECT_EQ(map.FindFirst, 2);
  // The template has no BigRead line, as that count was zero, so the field keeps its initial 0.
  EXPECT_EQ(map.BigReadCnt, 0);
  EXPECT_EQ(map.DriveList, nullptr);
}

TEST(SimulatorTemplate, EveryLineInItsOrderAndWideValuesWidenTheLine) {
  TemplateRun run;
  ReplayState& rs = run.f.state.replay;
  run.f.state.record_count = 2000;
  run.set(rs.BigRead, 1, 4096);
  run.set(rs.SmallRead, 2, 10);
  run.set(rs.BigWrite, 3, 5000);
  run.set(rs.SmallWrite, 4, 20);
  run.set(rs.RandBigRead, 5, 6000);
  run.set(rs.RandSmallRead, 6, 30);
  run.set(rs.RandBigWrite, 7, 7000);
  // Both figures are wider than their fields of 4 and 6 characters. printf then widens the field
  // instead of cutting digits, and the rest of the line shifts right.
  run.set(rs.RandSmallWrite, 123456, 1234567);
  rs.counters.CreateFileCnt = 1;
  rs.counters.FCBCreateCnt = 2;
  rs.counters.OpenFileCnt = 4;
  rs.counters.FindFirstCnt = 5;
  rs.counters.FCBSearchFirstCnt = 6;
  rs.counters.FindNextCnt = 7;
  rs.counters.FCBSearchNextCnt = 8;
  run.f.state.record_count += 2;  // the FCB creates are left out of the ratio
  EXPECT_EQ(run.write(),
            "; MIMETRA input file (usage: \"MIMETRA [options] @C:\\LOGS\\MON.SIM\")\n"
            "; Ratio used: 1\n;\n;\n"
            "BigReadCnt         =    1   BigReadSize         =   4096\n"
            "SmallReadCnt       =    2   SmallReadSize       =     10\n"
            "BigWriteCnt        =    3   BigWriteSize        =   5000\n"
            "SmallWriteCnt      =    4   SmallWriteSize      =     20\n"
            "RandBigReadCnt     =    5   RandBigReadSize     =   6000\n"
            "RandSmallReadCnt   =    6   RandSmallReadSize   =     30\n"
            "RandBigWriteCnt    =    7   RandBigWriteSize    =   7000\n"
            "RandSmallWriteCnt  = 123456   RandSmallWriteSize  = 1234567\n"
            "Create             =    3\n"
            "OpenClose          =    4\n"
            "FindFirst          =   11\n"
            "FindNext           =   15\n");
}

TEST(SimulatorTemplate, RatioFromTheRecordsOutsideTheLeftOutKinds) {
  struct Case {
    const char* what;
    std::uint32_t records;
    void (*left_out)(OperationCounters&);
    std::uint32_t ratio;  // 0: no template
  };
  // The cases sit on the edges of the division by 2000. With 2500 records, 501 left out leave
  // 1999, one short of a template.
  const Case cases[] = {
      {"1999 records", 1999, [](OperationCounters&) {}, 0},
      {"2000 records", 2000, [](OperationCounters&) {}, 1},
      {"3999 records", 3999, [](OperationCounters&) {}, 1},
      {"4000 records", 4000, [](OperationCounters&) {}, 2},
      {"seeks and dummy closes left out", 2500, [](OperationCounters& c) { c.LseekCnt = 400; c.DummyCloseFileCnt = 101; }, 0},
      {"every FCB call but the searches left out", 2012,
       [](OperationCounters& c) {
         // Ten calls of different kinds are left out, so 2012 - 10 = 2002 gives ratio 1. The 100
         // searches must stay in: without them 1902 records would remain and the ratio would be 0.
         c.FCBOpenCnt = c.FCBCloseCnt = c.FCBDeleteCnt = c.FCBReadCnt = c.FCBWriteCnt = c.FCBCreateCnt = 1;
         c.FCBRndReadCnt = c.FCBRndWriteCnt = c.FCBRndBlockReadCnt = c.FCBRndBlockWriteCnt = 1;
         c.FCBSearchFirstCnt = c.FCBSearchNextCnt = 50;
       },
       1},
      {"every record left out", 3000, [](OperationCounters& c) { c.LseekCnt = 3000; }, 0},
      {"more left out than records", 10, [](OperationCounters& c) { c.LseekCnt = 50000; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemplateRun run;
    ReplayState& rs = run.f.state.replay;
    run.f.state.record_count = c.records;
    c.left_out(rs.counters);
    // Gives the template a line to write, so an empty text in the ratio 0 cases means the writer
    // stopped early, not that it had nothing to say.
    rs.counters.OpenFileCnt = 1;
    const std::string text = run.write();
    if (c.ratio == 0) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(run.f.console(), "Insufficient data to compute MIMETRA test template\n");
    } else {
      EXPECT_NE(text.find("; Ratio used: " + std::to_string(c.ratio) + "\n"), std::string::npos) << text;
      EXPECT_EQ(run.f.console(), "");
    }
  }
}

TEST(SimulatorTemplate, SmallClassesAreWrittenAsOneAndEmptyOnesNotAtAll) {
  TemplateRun run;
  ReplayState& rs = run.f.state.replay;
  run.f.state.record_count = 100000;  // ratio 50
  // Both 1 / 50 and 49 / 50 truncate to 0 and are raised to 1. Classes with a zero count get no
  // line.
  run.set(rs.BigRead, 1, 8192);
  rs.counters.FindNextCnt = 49;
  rs.counters.FCBReadCnt = 0;
  EXPECT_EQ(run.write(),
            "; MIMETRA input file (usage: \"MIMETRA [options] @C:\\LOGS\\MON.SIM\")\n"
            "; Ratio used: 50\n;\n;\n"
            "BigReadCnt         =    1   BigReadSize         =   8192\n"
            "FindNext           =    1\n");
}

TEST(SimulatorTemplate, LineWritersStopOnBrokenPreconditions) {
  struct Case {
    const char* what;
    void (*call)(std::FILE*);
    const char* expression;
  };
  // Each case breaks one precondition and keeps the others, so the expression in the message tells
  // which assertion fired.
  const Case cases[] = {
      {"count line, ratio 0", [](std::FILE* f) { write_count_line(f, "Create", 1, 0); }, "ratio!=0"},
      {"count line, no file", [](std::FILE*) { write_count_line(nullptr, "Create", 1, 1); }, "fh_simul!=NULL"},
      {"size line, no name",
       [](std::FILE* f) { write_count_size_line(f, nullptr, SizeDistribution{}, 1); }, "pszParamName!=NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedStream out;
    ::testing::internal::CaptureStderr();
    // run_program turns the failed assertion into a status, here 3, so the test process survives
    // and can check the rest.
    const int status = suite::run_program([&] {
      c.call(out.get());
      return 0;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 3);
    // Searching backwards from position 0 makes this a starts-with test. The match ends before the
    // line number, so moving code in the tested file does not break it.
    EXPECT_EQ(err.rfind(std::string("Assertion failed: ") + c.expression + ", file tallyro, line ", 0), 0U) << err;
    EXPECT_NE(err.find("Abnormal program termination"), std::string::npos);
    EXPECT_EQ(out.text(), "");
  }
}

}  // namespace
}  // namespace tallyro
