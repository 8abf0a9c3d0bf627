#include "common/parsecmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analyser/tallyro_cmd.h"
#include "benchmark/mimetra_cmd.h"
#include "common/program_exit.h"
#include "platform/sim/console_sim.h"
#include "tests/support/captured_stream.h"
#include "tests/support/files.h"
#include "tests/support/in_process.h"

namespace suite {

namespace {

using suite_test::CapturedRun;
using suite_test::CapturedStream;

/// The platform's rules on DOS: the whole line upper-cased, "/" the only switch character.
void use_dos_rules(ParserState& state) {
  state.value_case = ValueCase::upper;
  state.paths_are_not_switches = false;
  state.dash_is_switch = false;
  state.strict_words = false;
}

/// Runs `body` against `state` with its streams captured.
template <typename Body>
CapturedRun capture(ParserState& state, Body body) {
  const CapturedRun run = suite_test::run_captured([&](std::FILE* out, std::FILE* err) {
    state.out = out;
    state.err = err;
    body();
  });
  state.out = state.err = nullptr;
  return run;
}

std::string banner(const char* name, const char* description) {
  std::string head = std::string(name) + " (V1.0):";
  head.resize(49, ' ');
  return head + " by Orvenna\n" + description + " \n\n";
}
const std::string tallyro_banner = banner("TALLYRO", "VIGILUX analyse program");
const std::string mimetra_banner = banner("MIMETRA", "Disk IO simulator");

std::string show(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "-"; }

/// TALLYRO's table over fresh settings.
struct TallyroRun {
  tallyro::TallyroSettings settings;
  std::vector<CMD_ENTRY> table = tallyro::tallyro_cmd_array(settings);
  platform::sim::SimConsole console;
  ParserState state{.cmd_array = table.data(), .texts = tallyro::tallyro_texts, .console = &console};

  explicit TallyroRun(bool dos = false, platform::sim::SimConsole keys = platform::sim::SimConsole{})
      : console(std::move(keys)) {
    if (dos) use_dos_rules(state);
  }
  CapturedRun parse(std::string line) {
    return capture(state, [&] { parse_line(state, line, false); });
  }
  std::string values() const {
    return "in=" + show(settings.input_name) + " out=" + show(settings.output_name) +
           " db=" + show(settings.dbase_name) + " sp=" + show(settings.spreadsheet_name) +
           " sim=" + show(settings.simulator_name) + " full=" + std::to_string(settings.full_detail) +
           " hot=" + std::to_string(settings.hot_files);
  }
};

std::vector<std::string> texts_of(LLIST* list) {
  std::vector<std::string> texts;
  if (list == nullptr) return texts;
  for (void* p = llist_first(list); p != nullptr; p = llist_next(list))
    texts.emplace_back(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), list->data_size));
  return texts;
}

/// MIMETRA's table over a fresh `map`; the drive list is released at the end.
struct MimetraRun {
  mimetra::MimetraMap map;
  std::vector<CMD_ENTRY> table;
  platform::sim::SimConsole console;
  ParserState state;

  explicit MimetraRun(bool dos = false, platform::sim::SimConsole keys = platform::sim::SimConsole{})
      : table(mimetra::mimetra_cmd_array(map, !dos)), console(std::move(keys)),
        state{.cmd_array = table.data(), .texts = mimetra::mimetra_texts, .console = &console} {
    if (dos) use_dos_rules(state);
  }
  ~MimetraRun() {
    if (map.DriveList != nullptr) llist_destroy(map.DriveList);
  }
  MimetraRun(const MimetraRun&) = delete;
  MimetraRun& operator=(const MimetraRun&) = delete;

  CapturedRun parse(std::string line) {
    return capture(state, [&] { parse_line(state, line, false); });
  }
  std::vector<std::string> drives() const { return texts_of(map.DriveList); }
};

// ---------------------------------------------------------------- TALLYRO's table

TEST(TallyroTable, StoresWhatTheWordsSay) {
  struct Case {
    const char* line;
    bool dos;
    const char* values;
  };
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
    TallyroRun run(c.dos);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, std::nullopt);
    EXPECT_EQ(run.values(), c.values);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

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
    EXPECT_EQ(r.out, c.dropped_warning);
    EXPECT_EQ(r.err, tallyro_banner) << "the banner comes once, on standard error";
  }
}

TEST(ParserErrors, EndTheProgramWithTheirTextAndStatus) {
  const std::string long128(128, 'a');
  struct Case {
    bool mimetra;
    std::string line;
    int status;
    std::string out;
    bool banner_on_err;
  };
  const std::string hint_t = "\nType TALLYRO /? for help\n\n";
  const std::string hint_m = "\nType MIMETRA /? for help\n\n";
  const Case cases[] = {
      {false, "/S", 2,
       tallyro_banner + "Ambiguous command (/S) \n\n Type TALLYRO /? for help \n", false},
      {false, "/s=x", 2,
       tallyro_banner + "Ambiguous command (/s) \n\n Type TALLYRO /? for help \n", false},
      // The "=", "," or ")" that no row took is named, with the rest of its word.
      {false, "x.log =", 2,
       tallyro_banner + "Ambiguous command (=) \n\n Type TALLYRO /? for help \n", false},
      {false, "x.log ,y", 2,
       tallyro_banner + "Ambiguous command (,y) \n\n Type TALLYRO /? for help \n", false},
      {false, "x.log /HOTFILES=x", 2,
       "Error: /HOTFILES takes no value (\"=x\")\n\nType TALLYRO /? for help\n\n", true},
      {false, "x.log -full = yes", 2,
       "Error: /FULL takes no value (\"=\")\n\nType TALLYRO /? for help\n\n", true},
      {true, "BIGREAD=1", 2,
       mimetra_banner + "Ambiguous command (BIGREAD) \n\n Type MIMETRA /? for help \n", false},
      {true, "C: =", 2,
       mimetra_banner + "Ambiguous command (=) \n\n Type MIMETRA /? for help \n", false},
      {true, "FILESIZE", 2, "Error: equal sign missing after FILESIZE \n" + hint_m, true},
      {true, "FILESIZE 1000", 2, "Error: equal sign missing after FILESIZE \n" + hint_m, true},
      {true, "/count", 2, "Error: equal sign missing after /COUNT \n" + hint_m, true},
      {false, "@missing.rsp", 2, "Error: Could not open response file \"missing.rsp\"\n", true},
      // "@" alone names no file; the word after it is never taken for one.
      {true, "C: @", 2, "Error: @ must be followed by the response file's name, with no blank between\n" + hint_m, true},
      {false, "x.log @ /OUTPUT=r.out", 2,
       "Error: @ must be followed by the response file's name, with no blank between\n" + hint_t, true},
      // 129 characters after "=" are one too many for the 130-byte buffer (128 pass), and
      // the message shows all that was read.
      {false, "/o=" + long128 + "b", 1,
       tallyro_banner + "ERROR: Element (\"" + long128 + "b" +
           "\") is too long,\n       Length should be less then 130\n",
       false},
      {false, std::string(129, 'w'), 1,
       tallyro_banner + "ERROR: Element (\"" + std::string(129, 'w') +
           "\") is too long,\n       Length should be less then 130\n",
       false},
      // A positional value meets its own buffer of 80: 79 characters are refused.
      {false, std::string(79, 'p'), 1,
       tallyro_banner + "ERROR: Element (\"" + std::string(79, 'p') +
           "\") is too long,\n       Length should be less then 80\n",
       false},
      {true, std::string(79, 'd'), 1,
       mimetra_banner + "ERROR: Element (\"" + std::string(79, 'd') +
           "\") is too long,\n       Length should be less then 80\n",
       false},
      {false, std::string("@").append(79, 'r'), 1,
       tallyro_banner + "ERROR: Element (\"" + std::string(79, 'r') +
           "\") is too long,\n       Length should be less then 80\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CapturedRun r;
    if (c.mimetra) {
      MimetraRun run;
      r = run.parse(c.line);
    } else {
      TallyroRun run;
      r = run.parse(c.line);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.banner_on_err ? (c.mimetra ? mimetra_banner : tallyro_banner) : "");
  }
  // The DOS rule keeps its text: the empty word is shown empty.
  TallyroRun dos(true);
  const CapturedRun r = dos.parse("x.log /HOTFILES=x");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, tallyro_banner + "Ambiguous command () \n\n Type TALLYRO /? for help \n");
}

TEST(ParserErrors, BadNumbersAndUnknownWordsAreNamedOnLinux) {
  struct Case {
    bool mimetra;
    const char* line;
    std::string out;  ///< after the banner
  };
  const std::string hint_m = "\nType MIMETRA /? for help\n\n";
  const auto number = [&](const char* value, const char* range, const char* keyword) {
    return std::string("Error: \"") + value + "\" is not a number from " + range + " for " + keyword +
           "\n" + hint_m;
  };
  const auto unknown = [](const char* what, const char* word, const char* prog) {
    return std::string(what) + " (" + word + ") \n\n Type " + prog + " /? for help \n";
  };
  const Case cases[] = {
      {true, "C: FileSize=-5", number("-5", "0 to 4294967295", "FILESIZE")},
      {true, "C: FILESIZE=4294967296", number("4294967296", "0 to 4294967295", "FILESIZE")},
      {true, "C: BigReadCnt=abc", number("abc", "0 to 32767", "BIGREADCNT")},
      {true, "C: BIGREADSIZE=65536", number("65536", "0 to 65535", "BIGREADSIZE")},
      {true, "C: /INTERVAL=abc", number("abc", "0 to 1092", "/INTERVAL")},
      {true, "C: /COUNT=70000", number("70000", "0 to 32767", "/COUNT")},
      {true, "C: /COUNT=12abc", number("12abc", "0 to 32767", "/COUNT")},
      {true, "C: /COUNT=", number("", "0 to 32767", "/COUNT")},
      {true, "C: /COUNT=+", number("+", "0 to 32767", "/COUNT")},
      {true, "C: /COUNTT=1", unknown("Unknown switch", "/COUNTT", "MIMETRA")},
      {true, "C: /X", unknown("Unknown switch", "/X", "MIMETRA")},
      {true, "C: FILESIZEX=5", unknown("Unknown keyword", "FILESIZEX", "MIMETRA")},
      {false, "mon.log /OUTPT", unknown("Unknown switch", "/OUTPT", "TALLYRO")},
      {false, "mon.log -outpt", unknown("Unknown switch", "-outpt", "TALLYRO")},
      {false, "mon.log /OUTPUTS=r.out", unknown("Unknown switch", "/OUTPUTS", "TALLYRO")},
      {false, "/FULLL mon.log", unknown("Unknown switch", "/FULLL", "TALLYRO")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CapturedRun r;
    if (c.mimetra) {
      MimetraRun run;
      r = run.parse(c.line);
    } else {
      TallyroRun run;
      r = run.parse(c.line);
    }
    EXPECT_EQ(r.status, 2);
    const std::string& banner = c.mimetra ? mimetra_banner : tallyro_banner;
    const bool number_error = c.out.rfind("Error:", 0) == 0;
    // Number errors print the banner on standard error, as every value error does.
    EXPECT_EQ(r.out, number_error ? c.out : banner + c.out);
    EXPECT_EQ(r.err, number_error ? banner : "");
  }
}

TEST(ParserLimits, LongestValuesAreAccepted) {
  TallyroRun run;
  const std::string name(78, 'p'), report(128, 'o');
  const CapturedRun r = run.parse(name + " /o=" + report);
  EXPECT_EQ(r.status, std::nullopt) << r.out;
  EXPECT_EQ(run.settings.input_name, name);
  EXPECT_EQ(run.settings.output_name, report);

  MimetraRun m;
  const std::string drive(78, 'd');
  EXPECT_EQ(m.parse(drive).status, std::nullopt);
  EXPECT_EQ(m.drives(), std::vector<std::string>{drive});
}

// ---------------------------------------------------------------- MIMETRA's table

TEST(MimetraTable, NumbersKeepTheirDocumentedWidths) {
  struct Case {
    const char* line;
    std::int16_t count;
    std::uint32_t file_size;
    std::uint16_t big_read_size;
    std::int16_t interval;
    bool dos = false;  ///< DOS wraps numbers and reads what digits there are; Linux refuses
  };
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
    MimetraRun run(c.dos);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, std::nullopt) << r.out;
    EXPECT_EQ(run.map.Count, c.count);
    EXPECT_EQ(run.map.FileSize, c.file_size);
    EXPECT_EQ(run.map.BigReadSize, c.big_read_size);
    EXPECT_EQ(run.map.Interval, c.interval);
    EXPECT_EQ(r.out, "");
  }
}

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
  const std::vector<int> got{m.BigReadCnt, m.BigReadSize, m.BigWriteCnt, m.BigWriteSize,
                             m.SmallReadCnt, m.SmallReadSize, m.SmallWriteCnt, m.SmallWriteSize,
                             m.RandBigReadCnt, m.RandBigReadSize, m.RandBigWriteCnt,
                             m.RandBigWriteSize, m.RandSmallReadCnt, m.RandSmallReadSize,
                             m.RandSmallWriteCnt, m.RandSmallWriteSize, m.FindFirst, m.FindNext,
                             m.Create, m.OpenClose};
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i + 1;
  EXPECT_EQ(got, expected);
}

TEST(MimetraTable, DrivesGoToTheListInOrder) {
  struct Case {
    const char* line;
    bool dos;
    std::vector<std::string> drives;
  };
  const Case cases[] = {
      {"C: D:\\TEMP", true, {"C:", "D:\\TEMP"}},
      {"c: d:\\temp", true, {"C:", "D:\\TEMP"}},
      {"/mnt/nfs/ ./Work /tmp", false, {"/mnt/nfs/", "./Work", "/tmp"}},
      {"/mnt/nfs/ /c=2 x", false, {"/mnt/nfs/", "x"}},
      {"/X", true, {"/X"}},
      {"/tmp", false, {"/tmp"}},  // a switch-like word naming an existing folder is that folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MimetraRun run(c.dos);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, std::nullopt) << r.out;
    EXPECT_EQ(run.drives(), c.drives);
    ASSERT_NE(run.map.DriveList, nullptr);
    EXPECT_EQ(run.map.DriveList->data_size, 80);
  }
}

TEST(MimetraTable, DriveListElementsAreZeroPadded) {
  MimetraRun run;
  ASSERT_EQ(run.parse("C:").status, std::nullopt);
  const char* element = static_cast<const char*>(llist_first(run.map.DriveList));
  ASSERT_NE(element, nullptr);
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
    EXPECT_EQ(run.map.LogFileName, c.log ? std::optional<std::string>(c.log) : std::nullopt);
    EXPECT_EQ(run.map.SpreadLogName, c.spread ? std::optional<std::string>(c.spread) : std::nullopt);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, *c.out ? mimetra_banner : "");
  }
}

// ---------------------------------------------------------------- lists on a table of our own

struct ListSettings {
  std::optional<std::string> name, attached;
  LLIST* texts = nullptr;
  LLIST* numbers = nullptr;
  LLIST* wide = nullptr;
};

using ListRow = CmdRow<ListSettings>;
constexpr std::array list_rows{
    ListRow{.name = "", .usage = "name", .flag = CMD_CHAR, .value = &ListSettings::name, .max_len = 80},
    ListRow{.name = "/NAMES", .usage = "/names=(a,b)", .flag = CMD_CHAR | CMD_LIST,
            .value = &ListSettings::texts, .max_len = 10},
    ListRow{.name = "/NUMS", .usage = "/nums=(1,2)", .flag = CMD_INT | CMD_LIST,
            .value = &ListSettings::numbers, .max_len = 10},
    ListRow{.name = "+INC", .usage = "+INCvalue", .flag = CMD_CHAR | CMD_ATTACHED,
            .value = &ListSettings::attached},
};
static_assert(cmd_rows_valid(list_rows));

/// The same with a 32-bit list row, which no valid table may hold.
constexpr std::array wide_list_rows{
    list_rows[0],
    ListRow{.name = "/WIDE", .usage = "/wide=(1)", .flag = CMD_LONG | CMD_LIST,
            .value = &ListSettings::wide},
};
static_assert(!cmd_rows_valid(wide_list_rows));

constexpr ProgramTexts list_texts{"TEST", "list test", "1.0", "[names]", 1};

struct ListRun {
  ListSettings settings;
  std::vector<CMD_ENTRY> table;
  platform::sim::SimConsole console;
  ParserState state;

  template <std::size_t N>
  explicit ListRun(const std::array<ListRow, N>& rows)
      : table(bind_cmd_rows(rows, settings)),
        state{.cmd_array = table.data(), .texts = list_texts, .console = &console} {}
  ~ListRun() {
    for (LLIST* list : {settings.texts, settings.numbers, settings.wide})
      if (list != nullptr) llist_destroy(list);
  }
  ListRun(const ListRun&) = delete;
  ListRun& operator=(const ListRun&) = delete;

  CapturedRun parse(std::string line) {
    return capture(state, [&] { parse_line(state, line, false); });
  }
  std::vector<int> numbers() const {
    std::vector<int> values;
    if (settings.numbers == nullptr) return values;
    for (void* p = llist_first(settings.numbers); p != nullptr; p = llist_next(settings.numbers)) {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      values.push_back(v);
    }
    return values;
  }
};

TEST(ParenthesisedLists, AppendEveryValue) {
  struct Case {
    const char* line;
    std::vector<std::string> texts;
    std::vector<int> numbers;
    const char* name;  ///< the positional value after the list, if any
    std::optional<int> status = std::nullopt;
  };
  const Case cases[] = {
      {"/NAMES=(X, Y,Z)", {"X", "Y", "Z"}, {}, nullptr},
      {"/NAMES=(X) next", {"X"}, {}, "next"},
      {"/NAMES=( X , Y )", {"X", "Y"}, {}, nullptr},
      {"/NAMES=(X,)", {"X", ""}, {}, nullptr},
      // The list ends at the "," after the empty value; parsing goes on with "Y", and
      // then ")" is an empty word.
      {"/NAMES=(X,,Y)", {"X", ""}, {}, "Y", 2},
      {"/NAMES=a /names=B", {"a", "B"}, {}, nullptr},
      {"/NAMES=12345678", {"12345678"}, {}, nullptr},
      {"/NUMS=(1, 32767,-32768)", {}, {1, 32767, -32768}, nullptr},
      {"/NUMS=5 /NUMS=(6)", {}, {5, 6}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ListRun run(list_rows);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status) {
      EXPECT_NE(r.out.find("Ambiguous command ()) "), std::string::npos) << r.out;
    }
    EXPECT_EQ(texts_of(run.settings.texts), c.texts);
    EXPECT_EQ(run.numbers(), c.numbers);
    EXPECT_EQ(run.settings.name, c.name ? std::optional<std::string>(c.name) : std::nullopt);
  }
}

TEST(ParenthesisedLists, RefuseWhatTheyCannotHold) {
  const std::string hint = "\nType TEST /? for help\n\n";
  struct Case {
    const char* line;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"/NAMES=(X Y)", 2, "Error: invalid delimiter (',' missing) for parameter /NAMES\n" + hint},
      {"/NAMES=(X", 2, "Error: invalid delimiter (',' missing) for parameter /NAMES\n" + hint},
      {"/NUMS=(1 2)", 2, "Error: invalid delimiter (',' missing) for parameter /NUMS\n" + hint},
      {"/NUMS", 2, "Error: equal sign missing after /NUMS \n" + hint},
      {"/NAMES", 2, "Error: equal sign missing after /NAMES \n" + hint},
      // An element of 10 bytes holds 8 characters and the terminating zero, like a
      // positional value in a buffer of 10.
      {"/NAMES=123456789", 1,
       banner("TEST", "list test") +
           "ERROR: Element (\"123456789\") is too long,\n       Length should be less then 10\n"},
      {"/NAMES=(1,123456789)", 1,
       banner("TEST", "list test") +
           "ERROR: Element (\"123456789\") is too long,\n       Length should be less then 10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ListRun run(list_rows);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, c.status);
    const bool banner_on_out = c.status == 1;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, banner_on_out ? "" : banner("TEST", "list test"));
  }
}

TEST(ParenthesisedLists, ANumericListOf32BitsIsATableError) {
  ListRun run(wide_list_rows);
  const CapturedRun r = capture(run.state, [&] {
    ::testing::internal::CaptureStderr();
    std::string line = "/WIDE=(1)";
    try {
      parse_line(run.state, line, false);
    } catch (const suite::ProgramExit&) {
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("Assertion failed: (cmd_array[CmdNbr].flag & CMD_CHAR) || "
                         "(cmd_array[CmdNbr].flag & CMD_INT), file parsecmd, line "),
                std::string::npos)
          << err;
      throw;
    }
    (void)::testing::internal::GetCapturedStderr();
  });
  EXPECT_EQ(r.status, 3);
}

TEST(AttachedRows, ALongerNameMustBeTypedInFull) {
  struct Case {
    const char* line;
    const char* attached;
    const char* name;
  };
  const Case cases[] = {
      {"+INCvalue", "value", nullptr},
      {"+incValue", "Value", nullptr},
      {"+INC", "", nullptr},
      {"+IN", nullptr, "+IN"},  // an abbreviation would start the value past the word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ListRun run(list_rows);
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, std::nullopt) << r.out;
    EXPECT_EQ(run.settings.attached, c.attached ? std::optional<std::string>(c.attached) : std::nullopt);
    EXPECT_EQ(run.settings.name, c.name ? std::optional<std::string>(c.name) : std::nullopt);
  }
}

// ---------------------------------------------------------------- the table rules

struct RuleSettings {
  std::int16_t flag = 0;
  std::int32_t wide = 0;
  std::optional<std::string> text;
  LLIST* list = nullptr;
};
using RuleRow = CmdRow<RuleSettings>;

TEST(TableRules, CatchTablesTheParserCannotServe) {
  using Rows = std::array<RuleRow, 3>;
  const RuleRow positional{.name = "", .flag = CMD_CHAR, .value = &RuleSettings::text, .max_len = 80};
  const RuleRow full{.name = "/FULL", .flag = CMD_TOGGLE, .value = &RuleSettings::flag};
  const RuleRow help{.name = "/?", .flag = CMD_HELP};
  struct Case {
    const char* what;
    Rows rows;
    bool valid;
  };
  const Case cases[] = {
      {"a valid table", Rows{positional, full, help}, true},
      {"positional row not first", Rows{full, positional, help}, false},
      {"a keyword the start of another",
       Rows{positional, full, RuleRow{.name = "/FULLER", .flag = CMD_TOGGLE, .value = &RuleSettings::flag}},
       false},
      {"a keyword in lower case",
       Rows{positional, full, RuleRow{.name = "/help", .flag = CMD_HELP}}, false},
      {"a number into a text",
       Rows{positional, full, RuleRow{.name = "/N", .flag = CMD_INT, .value = &RuleSettings::text}},
       false},
      {"a 32-bit number into 16 bits",
       Rows{positional, full, RuleRow{.name = "/N", .flag = CMD_LONG, .value = &RuleSettings::flag}},
       false},
      {"a 16-bit number into 32 bits",
       Rows{positional, full, RuleRow{.name = "/N", .flag = CMD_INT, .value = &RuleSettings::wide}},
       false},
      {"a 32-bit number",
       Rows{positional, full, RuleRow{.name = "/N", .flag = CMD_LONG, .value = &RuleSettings::wide}},
       true},
      {"a list without a list",
       Rows{positional, full,
            RuleRow{.name = "/L", .flag = CMD_CHAR | CMD_LIST, .value = &RuleSettings::text, .max_len = 10}},
       false},
      {"a text list without an element size",
       Rows{positional, full, RuleRow{.name = "/L", .flag = CMD_CHAR | CMD_LIST, .value = &RuleSettings::list}},
       false},
      {"a toggle without a switch", Rows{positional, RuleRow{.name = "/FULL", .flag = CMD_TOGGLE}, help},
       false},
      {"a buffer larger than the parser's",
       Rows{RuleRow{.name = "", .flag = CMD_CHAR, .value = &RuleSettings::text, .max_len = 131}, full, help},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cmd_rows_valid(c.rows), c.valid);
  }
}

// ---------------------------------------------------------------- banner and usage screen

TEST(Banner, IsPrintedOnceARun) {
  TallyroRun run;
  const CapturedRun r = capture(run.state, [&] {
    show_banner(run.state, run.state.err);
    show_banner(run.state, run.state.out);
    show_banner(run.state, run.state.err);
  });
  EXPECT_EQ(r.err,
            "TALLYRO (V1.0):" + std::string(34, ' ') + " by Orvenna\nVIGILUX analyse program \n\n");
  EXPECT_EQ(r.out, "");
}

TEST(UsageScreen, TallyroFitsOnOneScreen) {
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
  EXPECT_EQ(run.console.keys_read(), 0);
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
    EXPECT_EQ(run.console.keys_read(), c.prompts);
    const std::size_t at = r.out.find(prompt);
    if (c.prompts == 0) {
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.find(prompt, at + 1), std::string::npos) << "only one prompt";
    const std::string before = r.out.substr(0, at);
    EXPECT_TRUE(before.ends_with("    RandBigReadCnt   = n Number of Random big buffer reads\n")) << before;
    // Header (2 lines) and 17 rows, one of them of 2 lines, come before the prompt.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 3 + 17 + 1);
    EXPECT_NE(r.out.find("\n    OpenClose     = n    Number of file Open and Close operations\n"
                         "    /Existing=N|A|Q      answer for existing outputs: New, Append, Quit\n"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------- command tail and response files

TEST(CommandLine, ArgumentsAreJoinedWithSingleBlanks) {
  struct Case {
    std::vector<const char*> argv;
    const char* values;
  };
  const Case cases[] = {
      {{"tallyro"}, "in=- out=- db=- sp=- sim=- full=0 hot=0"},
      {{"tallyro", "in.log", "/o=r.out", "/f"}, "in='in.log' out='r.out' db=- sp=- sim=- full=1 hot=0"},
      {{"tallyro", "/o", "=", "r.out", "in.log"}, "in='in.log' out='r.out' db=- sp=- sim=- full=0 hot=0"},
      // A blank inside one argument is part of a name (the shell's quotes), not a word break.
      {{"tallyro", "my log.log", "/o=my report.txt"},
       "in='my log.log' out='my report.txt' db=- sp=- sim=- full=0 hot=0"},
      {{"tallyro", "/o", "= ", " r.out", "in.log"}, "in='in.log' out='r.out' db=- sp=- sim=- full=0 hot=0"},
      // Blanks around "=" part words inside one argument too, as the usage screen writes them.
      {{"tallyro", "in.log", "/o = r.out"}, "in='in.log' out='r.out' db=- sp=- sim=- full=0 hot=0"},
      // So are ",", ")" and "=" inside a name given as one argument: list syntax starts with "(".
      {{"tallyro", "x(1).log", "/o=r,1.out", "/sp=a=b.prn"},
       "in='x(1).log' out='r,1.out' db=- sp='a=b.prn' sim=- full=0 hot=0"},
      {{"tallyro", "in.log", "/o=", "/tmp/r(1).out"},
       "in='in.log' out='/tmp/r(1).out' db=- sp=- sim=- full=0 hot=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    TallyroRun run;
    const CapturedRun r = capture(run.state, [&] {
      parse_command_line(run.state, static_cast<int>(c.argv.size()), c.argv.data());
    });
    EXPECT_EQ(r.status, std::nullopt) << r.out;
    EXPECT_EQ(run.values(), c.values);
  }
}

TEST(CommandLine, AValueLeftOutIsNotTakenFromTheNextSwitch) {
  // "/o=" with its name forgotten must not write the report to a file called "/existing=n".
  const std::vector<const char*> argv{"tallyro", "in.log", "/o=", "/existing=n"};
  TallyroRun run;
  const CapturedRun r = capture(run.state, [&] {
    parse_command_line(run.state, static_cast<int>(argv.size()), argv.data());
  });
  EXPECT_EQ(r.status, 2) << r.out;
}

TEST(CommandLine, LinuxWordsForHelpVersionTheEndOfSwitchesAndStandardInput) {
  struct Case {
    std::vector<const char*> argv;
    bool dos;
    std::optional<int> status;
    const char* values;    ///< after the parse, when it goes on
    const char* out_has;   ///< on standard output
  };
  const Case cases[] = {
      {{"tallyro", "--", "/o=r.out"}, false, std::nullopt, "in='/o=r.out' out=- db=- sp=- sim=- full=0 hot=0", ""},
      {{"tallyro", "/f", "--", "-h"}, false, std::nullopt, "in='-h' out=- db=- sp=- sim=- full=1 hot=0", ""},
      {{"tallyro", "-", "-h"}, false, std::nullopt, "in='-' out=- db=- sp=- sim=- full=0 hot=1", ""},
      {{"tallyro", "in.log", "--help"}, false, 0, "", "Usage:\nTALLYRO input filename"},
      {{"tallyro", "/?"}, false, 0, "", "-h is /Hotfiles, not help"},
      {{"tallyro", "--version"}, false, 0, "", "TALLYRO 1.0\n"},
      // After "--" even --help is a name.
      {{"tallyro", "--", "--help"}, false, std::nullopt, "in='--help' out=- db=- sp=- sim=- full=0 hot=0", ""},
      // The DOS program knows /? only, and ends it with 1.
      {{"tallyro", "/?"}, true, 1, "", "Usage:\nTALLYRO input filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv) + (c.dos ? " DOS" : ""));
    TallyroRun run(c.dos);
    run.state.unix_words = !c.dos;
    const CapturedRun r = capture(run.state, [&] {
      parse_command_line(run.state, static_cast<int>(c.argv.size()), c.argv.data());
    });
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.status) {
      EXPECT_EQ(run.values(), c.values);
    }
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.dos) {
      EXPECT_EQ(r.out.find("--help"), std::string::npos) << "no Linux words on DOS";
    }
  }
}

TEST(CommandLine, AfterAnErrorTheMessagesGoToTheirOwnStream) {
  TallyroRun run;
  run.state.unix_words = true;
  CapturedStream messages;
  run.state.messages = messages.get();
  const std::vector<const char*> argv{"tallyro", "in.log", "/S"};
  const CapturedRun r = capture(run.state, [&] {
    parse_command_line(run.state, static_cast<int>(argv.size()), argv.data());
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(messages.text().find("Ambiguous command (/S)"), std::string::npos) << messages.text();
}

/// A scratch directory for response files, removed afterwards.
class ResponseFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = scratch_.file(name);
    EXPECT_TRUE(suite_test::write_file(path, content)) << path;
    return path;
  }

  suite_test::TempDir scratch_{"parsecmd_test"};
  std::string dir_ = scratch_.path();
};

TEST_F(ResponseFiles, HoldTheSameWordsAsACommandLine) {
  const std::string nested = write("nested.rsp", "/COUNT=99\n");
  struct Case {
    const char* what;
    std::string content;
    std::string line_after_at;  ///< command-line words after "@file"
    std::int16_t count, interval, big_read_cnt;
    std::vector<std::string> drives;
  };
  const Case cases[] = {
      {"comments and blanks", "; a comment line\nBIGREADCNT = 10 ; ten reads\n\n   \nC:\n", "",
       1, 0, 10, {"C:"}},
      {"a nested response file is skipped", "@" + nested + "\nD:\n@ " + nested + "\n", "", 1, 0, 0,
       {"D:"}},
      {"carriage returns before line feeds go", "/COUNT=4\r\n/INTERVAL=3\r\nE:\r\n", "", 4, 3, 0,
       {"E:"}},
      {"no line feed at the end", "/COUNT=6", "", 6, 0, 0, {}},
      {"the command line goes on after the file", "/COUNT=6\nA:", "/COUNT=7 B:", 7, 0, 0,
       {"A:", "B:"}},
      // A line of 129 characters is complete; what follows is read as the next line.
      {"a long line goes on as the next line",
       "/COUNT=7" + std::string(121, ' ') + "/INTERVAL=9\n", "", 7, 9, 0, {}},
      {"a long line splits a word",
       std::string(125, ' ') + "ABCDEFG\n", "", 1, 0, 0, {"ABCD", "EFG"}},
      {"a line starting with a zero byte has no text",
       std::string("\0/COUNT=5\n/INTERVAL=2\n", 22), "", 1, 2, 0, {}},
      {"a zero byte ends a line's text", std::string("/INTERVAL=2\0/COUNT=5\n", 21), "", 1, 2,
       0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write("work.rsp", c.content);
    MimetraRun run;
    const CapturedRun r = run.parse("@" + path + " " + c.line_after_at);
    EXPECT_EQ(r.status, std::nullopt) << r.out;
    EXPECT_EQ(run.map.Count, c.count);
    EXPECT_EQ(run.map.Interval, c.interval);
    EXPECT_EQ(run.map.BigReadCnt, c.big_read_cnt);
    EXPECT_EQ(run.drives(), c.drives);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ResponseFiles, AnEndlessOrHugeFileIsRefused) {
  const std::string limit = std::to_string(kMaxResponseBytes);
  std::string comments;
  while (comments.size() <= static_cast<std::size_t>(kMaxResponseBytes)) comments += "; a comment\n";
  const std::string huge = write("huge.rsp", comments + "C:\n");
  const std::string fits = write("fits.rsp", std::string(kMaxResponseBytes - 3, ' ') + "C:\n");
  struct Case {
    std::string name;
    std::optional<int> status;
  } const cases[] = {{"/dev/zero", 2}, {huge, 2}, {fits, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MimetraRun run;
    const CapturedRun r = run.parse("@" + c.name);
    EXPECT_EQ(r.status, c.status);
    if (c.status) {
      EXPECT_EQ(r.out, "Error: Response file \"" + c.name + "\" is longer than " + limit + " bytes\n");
    } else {
      EXPECT_EQ(run.drives(), std::vector<std::string>{"C:"});
      ASSERT_EQ(run.state.files_read.size(), 1u);  // kept, so no output is written over it
      EXPECT_EQ(run.state.files_read[0], platform::file_id(c.name));
    }
  }
}

TEST_F(ResponseFiles, UsageAndErrorsInsideAFileEndTheProgram) {
  struct Case {
    const char* content;
    int status;
    const char* out_start;
  };
  const Case cases[] = {
      {"C:\n/?\n", 1, "Usage:\nMIMETRA "},
      {"C:\nFILESIZE\n", 2, "Error: equal sign missing after FILESIZE \n"},
      {"C:\nBIGREAD=4\n", 2, "Ambiguous command (BIGREAD) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = write("bad.rsp", c.content);
    MimetraRun run;
    const CapturedRun r = run.parse("@" + path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.out_start), std::string::npos) << r.out;
    EXPECT_EQ(run.drives(), std::vector<std::string>{"C:"});
  }
}

TEST_F(ResponseFiles, ADirectoryIsNoResponseFile) {
  MimetraRun run;
  const CapturedRun r = run.parse("C: @" + dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Error: Could not open response file \"" + dir_ + "\"\n");
  EXPECT_EQ(r.err, mimetra_banner);
}

TEST_F(ResponseFiles, OnDosTheFileIsUpperCasedLikeTheCommandLine) {
  write("WORK.RSP", "c:\\data /logfile=bench.log\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  MimetraRun run(true);
  const CapturedRun r = run.parse("@work.rsp");
  std::filesystem::current_path(before);
  EXPECT_EQ(r.status, std::nullopt) << r.out;
  EXPECT_EQ(run.drives(), std::vector<std::string>{"C:\\DATA"});
  EXPECT_EQ(run.map.LogFileName, "BENCH.LOG");
}

TEST(ResponseStreams, ComeFromTheOpenerTheStateNames) {
  MimetraRun run;
  std::vector<std::string> asked;
  static const char content[] = "FINDFIRST=3 FindNext=4\n";
  run.state.open_response = [&asked](const std::string& name) {
    asked.push_back(name);
    return fmemopen(const_cast<char*>(content), sizeof content - 1, "r");
  };
  const CapturedRun r = run.parse("C: @Mixed/Case.rsp");
  EXPECT_EQ(r.status, std::nullopt) << r.out;
  EXPECT_EQ(asked, std::vector<std::string>{"Mixed/Case.rsp"});
  EXPECT_EQ(run.map.FindFirst, 3);
  EXPECT_EQ(run.map.FindNext, 4);
}

}  // namespace

namespace {

TEST(LinuxBuffers, HoldAWholePathWhereDosHeldEightyOrAHundredAndThirty) {
  const std::string path = "/home/u/" + std::string(PATH_MAX - 1 - 16, 'p') + "/mon.log";
  ASSERT_EQ(path.size(), PATH_MAX - 1u);  // the longest name the kernel takes
  const std::string too_long = path + "x";
  const std::string refused = "\") is too long,\n       Length should be less then " +
                              std::to_string(kLinuxPathBuffer) + "\n";
  struct Case {
    std::string line;
    std::optional<int> status;
    std::string values_or_message;
  };
  const Case cases[] = {
      {path, std::nullopt, "in='" + path + "' out=- db=- sp=- sim=- full=0 hot=0"},
      {"x.log /o=" + path, std::nullopt, "in='x.log' out='" + path + "' db=- sp=- sim=- full=0 hot=0"},
      {"x.log -spreadsheet=" + path, std::nullopt,
       "in='x.log' out=- db=- sp='" + path + "' sim=- full=0 hot=0"},
      {too_long, 1, tallyro_banner + "ERROR: Element (\"" + too_long + refused},
      {"x.log /o=" + too_long, 1, tallyro_banner + "ERROR: Element (\"" + too_long + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 20));
    TallyroRun run;
    run.state.path_buffer = kLinuxPathBuffer;
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.status ? r.out : run.values(), c.values_or_message);
  }

  MimetraRun mimetra;
  mimetra.state.path_buffer = kLinuxPathBuffer;
  const std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_EQ(mimetra.parse(folder + " /tmp /logfile=" + path).status, std::nullopt);
  EXPECT_EQ(mimetra.drives(), (std::vector<std::string>{folder, "/tmp"}));
  EXPECT_EQ(mimetra.map.LogFileName, path);
}

TEST(LinuxBuffers, AResponseFileNamedByALongPathAndALongLineInItAreReadWhole) {
  const std::string folder = "/home/u/" + std::string(300, 'r');
  const std::string line = "/o=" + folder + "/report.out /full\n";
  TallyroRun run;
  run.state.path_buffer = kLinuxPathBuffer;
  std::vector<std::string> asked;
  run.state.open_response = [&](const std::string& name) {
    asked.push_back(name);
    return fmemopen(const_cast<char*>(line.data()), line.size(), "r");
  };
  const CapturedRun r = run.parse("x.log @" + folder + "/args.rsp");
  EXPECT_EQ(r.status, std::nullopt) << r.out;
  EXPECT_EQ(asked, std::vector<std::string>{folder + "/args.rsp"});
  EXPECT_EQ(run.values(), "in='x.log' out='" + folder + "/report.out' db=- sp=- sim=- full=1 hot=0");
}

}  // namespace

}  // namespace suite
