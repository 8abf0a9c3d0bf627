// MIMETRA's command table: its numbers' widths, its keywords' fields, its drive list, its
// defaults, and its usage screen.
#include "benchmark/mimetra_cmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/mimetra_cmd_test_support.h"
#include "platform/sim/console_sim.h"

namespace suite::parse_test {
namespace {

// Each row parses one command line and then checks four fields, not just the one it names, so a
// number that lands in a neighbouring field or is stored at the wrong width shows up. The rows
// marked DOS are those whose number is cut to the field's width or read only as far as its digits
// go.
TEST(MimetraTable, NumbersKeepTheirDocumentedWidths) {
  struct Case {
    const char* line;
    std::int16_t count;
    std::uint32_t file_size;
    std::uint16_t big_read_size;
    std::int16_t interval;
    bool dos = false;  ///< DOS wraps numbers and reads what digits there are; Linux refuses
  };
  // A count of 1 in a row without /COUNT is the map's starting value. The wrapped numbers follow
  // the field widths: 70000 - 65536 = 4464, 32768 in a signed 16-bit field is 32768 - 65536 =
  // -32768, and 4294967297 - 4294967296 = 1. 40000 stays whole because the sizes are unsigned. In
  // the row with /INTERVAL=+15 and /I=16 both words reach the same field and the later one wins.
  const Case cases[] = {
      {"C: /COUNT=70000", 4464, 0, 0, 0, true},  // the low 16 bits
      {"C: /count=-3", -3, 0, 0, 0, true},  // refused afterwards by the program
      {"C: /C=5", 5, 0, 0, 0},  // /COLD and /DURATION are typed in full: /C stays /COUNT
      {"C: /CO=5", 5, 0, 0, 0},
      {"C: /count =  8", 8, 0, 0, 0},
      {"C: /COUNT=abc", 0, 0, 0, 0, true},       // no digits give 0
      {"C: /COUNT=12abc", 12, 0, 0, 0, true},
      {"C: /COUNT=32768", -32768, 0, 0, 0, true},
      {"C: /COUNT=32767", 32767, 0, 0, 0},
      {"C: FILESIZE = 1000", 1, 1000, 0, 0},
      {"C: FILESIZE=1000", 1, 1000, 0, 0},
      {"C: files=7", 1, 7, 0, 0},
      {"C: FILESIZE=3000000000", 1, 3000000000U, 0, 0},
      {"C: FILESIZE=4294967295", 1, 4294967295U, 0, 0},
      {"C: FILESIZE=4294967297", 1, 1, 0, 0, true},  // wraps in 32 bits
      {"C: BIGREADSIZE=40000", 1, 0, 40000, 0},
      {"C: bigreads=70000", 1, 0, 4464, 0, true},
      {"C: /INTERVAL=+15 /I=16", 1, 0, 0, 16},
      {"C: -i=9", 1, 0, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The flag picks both the table (without the Linux rows) and the parsing rules. A new run for
    // each row gives a fresh map, so no value carries over from the row before.
    MimetraRun run(c.dos);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, std::nullopt) << r.out;
    EXPECT_EQ(run.map.Count, c.count);
    EXPECT_EQ(run.map.FileSize, c.file_size);
    EXPECT_EQ(run.map.BigReadSize, c.big_read_size);
    EXPECT_EQ(run.map.Interval, c.interval);
    // Wrapped and cut numbers are taken silently, so even those rows must print nothing.
    EXPECT_EQ(r.out, "");
  }
}

// Every keyword gets a different number, so two rows bound to each other's fields would show as
// two wrong positions instead of cancelling out.
TEST(MimetraTable, WorkloadKeywordsReachTheirOwnFields) {
  MimetraRun run;
  const CapturedRun r = run.parse(
      "C: BIGREADCNT=1 BIGREADSIZE=2 BIGWRITECNT=3 BIGWRITESIZE=4 SMALLREADCNT=5 "
      "SMALLREADSIZE=6 SMALLWRITECNT=7 SMALLWRITESIZE=8 RANDBIGREADCNT=9 RANDBIGREADSIZE=10 "
      "RANDBIGWRITECNT=11 RANDBIGWRITESIZE=12 RANDSMALLREADCNT=13 RANDSMALLREADSIZE=14 "
      "RANDSMALLWRITECNT=15 RANDSMALLWRITESIZE=16 FINDFIRST=17 FINDNEXT=18 CREATE=19 "
      "OPENCLOSE=20");
  ASSERT_EQ(r.status, std::nullopt) << r.out;
  const mimetra::MimetraMap& m = run.map;
  // The order here must follow the command line above, since a field is matched to its keyword by
  // position alone.
  const std::vector<int> got{m.BigReadCnt, m.BigReadSize, m.BigWriteCnt, m.BigWriteSize,
                             m.SmallReadCnt, m.SmallReadSize, m.SmallWriteCnt, m.SmallWriteSize,
                             m.RandBigReadCnt, m.RandBigReadSize, m.RandBigWriteCnt,
                             m.RandBigWriteSize, m.RandSmallReadCnt, m.RandSmallReadSize,
                             m.RandSmallWriteCnt, m.RandSmallWriteSize, m.FindFirst, m.FindNext,
                             m.Create, m.OpenClose};
  std::vector<int> expected(20);
  // Index 0 expects 1 (BIGREADCNT) and index 19 expects 20 (OPENCLOSE).
  for (int i = 0; i < 20; ++i) expected[i] = i + 1;
  EXPECT_EQ(got, expected);
}

TEST(MimetraTable, DrivesGoToTheListInOrder) {
  struct Case {
    const char* line;
    bool dos;
    std::vector<std::string> drives;
  };
  // The DOS rows expect words in upper case, while the Linux rows keep their case. A switch
  // between two folders, as /c=2 here, leaves no element in the list.
  const Case cases[] = {
      {"C: D:\\TEMP", true, {"C:", "D:\\TEMP"}},
      {"c: d:\\temp", true, {"C:", "D:\\TEMP"}},
      {"/mnt/nfs/ ./Work /tmp", false, {"/mnt/nfs/", "./Work", "/tmp"}},
      {"/mnt/nfs/ /c=2 x", false, {"/mnt/nfs/", "x"}},
      {"/X", true, {"/X"}},
      {"C: -C", true, {"C:", "-C"}},  // DOS knows no "-" switches: a word like any other
      {"/tmp", false, {"/tmp"}},  // a switch-like word naming an existing folder is that folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MimetraRun run(c.dos);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, std::nullopt) << r.out;
    EXPECT_EQ(run.drives(), c.drives);
    // Stops the test here on a null list, because the next line reads through the pointer.
    ASSERT_NE(run.map.DriveList, nullptr);
    EXPECT_EQ(run.map.DriveList->data_size, 80);
  }
}

TEST(MimetraTable, DriveListElementsAreZeroPadded) {
  MimetraRun run;
  ASSERT_EQ(run.parse("C:").status, std::nullopt);
  const char* element = static_cast<const char*>(llist_first(run.map.DriveList));
  ASSERT_NE(element, nullptr);
  // Two bytes are taken by length, so this check does not depend on a terminator. The loop then
  // looks at bytes 2 to 79 one by one, as a text comparison would stop at the first zero and miss
  // leftovers behind it.
  EXPECT_EQ(std::string(element, 2), "C:");
  for (int i = 2; i < 80; ++i) EXPECT_EQ(element[i], '\0') << i;
}

TEST(MimetraTable, OutputNamesTakeTheirDefaultsWithAWarning) {
  struct Case {
    const char* line;
    const char* log;
    const char* spread;
    const char* out;
  };
  // A null name means that the field must stay unset. The short forms /l and /sp must give the
  // same defaults as the full words.
  const Case cases[] = {
      {"C: /LOGFILE", "MIMETRA.LOG", nullptr, "Warning: /LOGFILE defaulting to MIMETRA.LOG\n"},
      {"C: /l /sp", "MIMETRA.LOG", "MIMETRA.PRN",
       "Warning: /LOGFILE defaulting to MIMETRA.LOG\n"
       "Warning: /SPREADLOG defaulting to MIMETRA.PRN\n"},
      {"C: /logfile=Bench.log", "Bench.log", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MimetraRun run;
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, std::nullopt);
    // The null pointer is turned into nullopt first, since building a std::string from null is
    // undefined.
    EXPECT_EQ(run.map.LogFileName, c.log ? std::optional<std::string>(c.log) : std::nullopt);
    EXPECT_EQ(run.map.SpreadLogName, c.spread ? std::optional<std::string>(c.spread) : std::nullopt);
    EXPECT_EQ(r.out, c.out);
    // The banner is expected only together with a warning; a run with nothing to say leaves both
    // streams empty.
    EXPECT_EQ(r.err, *c.out ? mimetra_banner : "");
  }
}

TEST(UsageScreen, MimetraPausesOnceAfterItsSeventeenthRow) {
  const std::string prompt = "[MORE] Hit any key ....\r";
  struct Case {
    const char* what;
    bool terminal;
    const char* keys;
    int prompts;
  };
  const Case cases[] = {
      {"a screen, a key typed", true, "x", 1},
      {"a screen, input at its end", true, "", 1},
      {"no screen", false, "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MimetraRun run(false, platform::sim::SimConsole(c.keys, c.terminal));
    const CapturedRun r = run.parse("/?");
    EXPECT_EQ(r.status, 1);
    // The read at the end of input counts as one too, so the empty-keys row also expects 1: the
    // pause must give up there and not ask again.
    EXPECT_EQ(run.console.keys_read(), c.prompts);
    const std::size_t at = r.out.find(prompt);
    if (c.prompts == 0) {
      EXPECT_EQ(at, std::string::npos);
      // Without a prompt there is no position to cut the text at, so the checks below do not
      // apply.
      continue;
    }
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.find(prompt, at + 1), std::string::npos) << "only one prompt";
    const std::string before = r.out.substr(0, at);
    EXPECT_TRUE(before.ends_with("    RandBigReadCnt   = n Number of Random big buffer reads\n")) << before;
    // Header (2 lines) and 17 rows, one of them of 2 lines, come before the prompt.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 3 + 17 + 1);
    // The leading line feed ties the OpenClose row to the start of a line, and one search text
    // across both rows shows that /Existing follows it directly.
    EXPECT_NE(r.out.find("\n    OpenClose     = n    Number of file Open and Close operations\n"
                         "    /Existing=N|A|Q      answer for existing outputs: New, Append, Quit\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace suite::parse_test
