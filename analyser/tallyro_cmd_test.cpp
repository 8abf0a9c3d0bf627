// TALLYRO's command table: what its words store, and its usage screen.
#include "analyser/tallyro_cmd.h"

#include <gtest/gtest.h>

#include <optional>

#include "analyser/tallyro_cmd_test_support.h"
#include "platform/sim/console_sim.h"

namespace suite::parse_test {
namespace {

// Parses each line over fresh settings and compares every stored value at once, as one string in
// which "-" stands for a value that was not given. A switch that spills into a neighbouring
// setting therefore fails its case too.
TEST(TallyroTable, StoresWhatTheWordsSay) {
  struct Case {
    const char* line;
    bool dos;
    const char* values;
  };
  // Toggles are counted by their flips: "/FULL /full" goes 0, 1, 0 and "/FULL /FULL /F" ends at 1.
  // A value given twice keeps the last one, "/o=a /O=b" storing b. A semicolon ends the line, so
  // the "/o=never" behind it is not stored. A word that matches no keyword, like /X on DOS,
  // becomes the input name.
  const Case cases[] = {
      {"/o=report.txt", true, "in=- out='REPORT.TXT' db=- sp=- sim=- full=0 hot=0"},
      {"/o=report.txt", false, "in=- out='report.txt' db=- sp=- sim=- full=0 hot=0"},
      {"/OUTPUT", false, "in=- out='DEFAULT' db=- sp=- sim=- full=0 hot=0"},
      // A word longer than a keyword selects it on DOS; on Linux it is a typing error.
      {"/OUTPUTS=r.out", true, "in=- out='R.OUT' db=- sp=- sim=- full=0 hot=0"},
      {"/o = r.out", false, "in=- out='r.out' db=- sp=- sim=- full=0 hot=0"},
      {"/o=a /O=b", false, "in=- out='b' db=- sp=- sim=- full=0 hot=0"},
      {"/F", false, "in=- out=- db=- sp=- sim=- full=1 hot=0"},
      {"/FULL /full", false, "in=- out=- db=- sp=- sim=- full=0 hot=0"},
      {"/FULL /FULL /F", true, "in=- out=- db=- sp=- sim=- full=1 hot=0"},
      {"-full -Hot", false, "in=- out=- db=- sp=- sim=- full=1 hot=1"},
      {"Mon.Log /sp=s.prn /si /d=t.dbf", false,
       "in='Mon.Log' out=- db='t.dbf' sp='s.prn' sim='DEFAULT' full=0 hot=0"},
      {"Mon.Log /sp=s.prn /si /d=t.dbf", true,
       "in='MON.LOG' out=- db='T.DBF' sp='S.PRN' sim='DEFAULT' full=0 hot=0"},
      {"/X", true, "in='/X' out=- db=- sp=- sim=- full=0 hot=0"},
      // On Linux a switch-like word that names an existing file is that file.
      {"/tmp", false, "in='/tmp' out=- db=- sp=- sim=- full=0 hot=0"},
      {"  x.log    /h  ", false, "in='x.log' out=- db=- sp=- sim=- full=0 hot=1"},
      {"x.log ; /FULL /o=never", false, "in='x.log' out=- db=- sp=- sim=- full=0 hot=0"},
      {";", false, "in=- out=- db=- sp=- sim=- full=0 hot=0"},
      {"", false, "in=- out=- db=- sp=- sim=- full=0 hot=0"},
      // A path is never a switch on Linux; on DOS the same word is /FULL.
      {"/full/path/x.log", false, "in='/full/path/x.log' out=- db=- sp=- sim=- full=0 hot=0"},
      {"/FULL/PATH/X.LOG", true, "in=- out=- db=- sp=- sim=- full=1 hot=0"},
      {"/o=/tmp/Rep.out /tmp/in.log", false,
       "in='/tmp/in.log' out='/tmp/Rep.out' db=- sp=- sim=- full=0 hot=0"},
      // DOS knows no "-" switches: the word is a file name.
      {"-FULL", true, "in='-FULL' out=- db=- sp=- sim=- full=0 hot=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new run for each case: a toggle left at 1 by the case before would turn the next /FULL
    // off.
    TallyroRun run(c.dos);
    const CapturedRun r = run.parse(c.line);
    // No status means that the parser returned instead of ending the program.
    EXPECT_EQ(r.status, std::nullopt);
    EXPECT_EQ(run.values(), c.values);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// The first input name wins, unlike a switch value, where the last one does. Each further name
// gives one warning that quotes the name kept, so "a.log b.log c.log" warns twice about a.log. On
// DOS "/X" is no keyword and so counts as a second file name.
TEST(TallyroTable, SecondInputNameIsWarnedAboutAndDropped) {
  struct Case {
    const char* line;
    bool dos;
    const char* kept;
    const char* dropped_warning;
  };
  const Case cases[] = {
      {"x.log /X", true, "X.LOG", "WARNING: \"Input_Filename\" was already defined (X.LOG)\n"},
      {"a.log b.log c.log", false, "a.log",
       "WARNING: \"Input_Filename\" was already defined (a.log)\n"
       "WARNING: \"Input_Filename\" was already defined (a.log)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TallyroRun run(c.dos);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, std::nullopt);
    EXPECT_EQ(run.settings.input_name, c.kept);
    // Compared whole, so a warning too many or in another order fails as well.
    EXPECT_EQ(r.out, c.dropped_warning);
    EXPECT_EQ(r.err, tallyro_banner) << "the banner comes once, on standard error";
  }
}

// "/?" ends the run with 1 even though an input name came before it. The 3 heading lines and 13
// rows make 16 lines, few enough for a screen without a stop.
TEST(UsageScreen, TallyroFitsOnOneScreen) {
  // A terminal with no keys waiting: paging is possible here, so its absence means something.
  TallyroRun run(false, platform::sim::SimConsole("", true));
  const CapturedRun r = run.parse("x.log /?");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tallyro_banner);
  EXPECT_EQ(r.out,
            "Usage:\n"
            "TALLYRO input filename [switches] [@response file]\n\n"
            "    Input_Filename       Name of the VIGILUX dump file to be analysed\n"
            "    @file                specifies a response file name (list of commands)\n"
            "    /?                   Prints this help text\n"
            "    /Output[=file]       Specifies an output file\n"
            "    /Dbase_output[=file] Specifies a DBASE output file\n"
            "    /Spreadsheet[=file]  specifies a file for a spreadsheet usable summary\n"
            "    /Simulator[=file]    generates an input file for MIMETRA\n"
            "    /Full                full detail (one line per IO)\n"
            "    /Hotfiles            analyses the access on a \"per file\" base\n"
            "    /Existing=N|A|Q      existing outputs: New, Append (tables: New), Quit\n"
            "    /Json[=file]         the report's figures as one JSON document\n"
            "    /Csv[=file]          one CSV row per record of the log\n"
            "    /Picture[=file]      draws the capture in one HTML file\n");
  // No key was asked for, hence no prompt interrupted the text.
  EXPECT_EQ(run.console.keys_read(), 0);
}

}  // namespace
}  // namespace suite::parse_test
