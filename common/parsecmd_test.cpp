// The parser's own rules (errors, limits, lists, the table rules, the banner, the command
// tail and response files), run on the programs' tables where a real table shows them and
// on tables of its own where none does. What each program's words store is tested beside
// its table.
#include "common/parsecmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analyser/tallyro_cmd_test_support.h"
#include "benchmark/mimetra_cmd_test_support.h"
#include "common/parsecmd_test_support.h"
#include "common/program_exit.h"
#include "platform/sim/console_sim.h"
#include "tests/support/captured_stream.h"
#include "tests/support/files.h"
#include "tests/support/in_process.h"

namespace suite::parse_test {
namespace {

using suite_test::CapturedStream;

// ---------------------------------------------------------------- errors and limits

TEST(ParserErrors, EndTheProgramWithTheirTextAndStatus) {
  // 128 characters are the longest value the 130-byte buffer takes, so the cases below add one
  // more letter to go over by exactly one.
  const std::string long128(128, 'a');
  struct Case {
    bool mimetra;
    std::string line;
    int status;
    std::string out;
    // Tells the two layouts apart. When true, the banner is expected on standard error and `out`
    // holds the bare message; when false, `out` starts with the banner and standard error must
    // stay empty.
    bool banner_on_err;
  };
  // The "Error:" messages end with this hint. The ambiguous-word messages have their own tail with
  // blanks around the line breaks, so those cases spell it out instead of sharing this one.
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
    // The two programs bind different tables, so the line must be parsed by the right one. The run
    // is local to its branch, which gives every case fresh settings and a banner that has not yet
    // been printed; only the captured result outlives it.
    if (c.mimetra) {
      MimetraRun run;
      r = run.parse(c.line);
    } else {
      TallyroRun run;
      r = run.parse(c.line);
    }
    // The captured status is optional and stays empty when parsing returns normally, so a line
    // that is wrongly accepted fails here too.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Expecting an empty string, not skipping the check, also catches a banner that goes to the
    // wrong stream.
    EXPECT_EQ(r.err, c.banner_on_err ? (c.mimetra ? mimetra_banner : tallyro_banner) : "");
  }
  // The DOS rule keeps its text: the empty word is shown empty.
  TallyroRun dos(true);
  // The same line is in the table above, where the default rules answer "takes no value" with the
  // banner on standard error. Under the DOS rules the status is still 2, but banner and message
  // share standard output.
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
  // Builds the whole expected text of a number error. The value is quoted as it was typed, so
  // "/COUNT=" must show a pair of quotes with nothing between them, while the keyword is shown in
  // the table's capitals even when typed as "BigReadCnt".
  const auto number = [&](const char* value, const char* range, const char* keyword) {
    return std::string("Error: \"") + value + "\" is not a number from " + range + " for " + keyword +
           "\n" + hint_m;
  };
  // The word is expected as typed, "-outpt" with its dash and small letters, unlike the keyword in
  // a number error.
  const auto unknown = [](const char* what, const char* word, const char* prog) {
    return std::string(what) + " (" + word + ") \n\n Type " + prog + " /? for help \n";
  };
  // The numbers lie just past a limit or are not wholly numeric: 4294967296 is one above the
  // 32-bit maximum, 65536 one above the 16-bit one, and "12abc" must be refused as a whole instead
  // of being read as 12. The misspelt words add or drop a letter, so that none is a valid
  // abbreviation.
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
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It picks which of the two stream layouts the case must follow.
    const bool number_error = c.out.rfind("Error:", 0) == 0;
    // Number errors print the banner on standard error, as every value error does.
    EXPECT_EQ(r.out, number_error ? c.out : banner + c.out);
    EXPECT_EQ(r.err, number_error ? banner : "");
  }
}

// The accepting side of the limits in ParserErrors: a value may be two shorter than its buffer. 78
// characters pass for a buffer of 80 and 128 for one of 130, where 79 and 129 are refused.
TEST(ParserLimits, LongestValuesAreAccepted) {
  TallyroRun run;
  const std::string name(78, 'p'), report(128, 'o');
  const CapturedRun r = run.parse(name + " /o=" + report);
  // No status means the parser returned to its caller instead of ending the program.
  EXPECT_EQ(r.status, std::nullopt) << r.out;
  EXPECT_EQ(run.settings.input_name, name);
  EXPECT_EQ(run.settings.output_name, report);

  MimetraRun m;
  const std::string drive(78, 'd');
  EXPECT_EQ(m.parse(drive).status, std::nullopt);
  EXPECT_EQ(m.drives(), std::vector<std::string>{drive});
}

// ---------------------------------------------------------------- lists on a table of our own

struct ListSettings {
  // Optional, so that a value that was never given differs from an empty one: "+INC" alone stores
  // "", while a line without it leaves the field unset.
  std::optional<std::string> name, attached;
  // The list pointers start as null and stay so until a value arrives, so readers and the
  // destructor of ListRun must allow for null.
  LLIST* texts = nullptr;
  LLIST* numbers = nullptr;
  LLIST* wide = nullptr;
};

using ListRow = CmdRow<ListSettings>;
// The positional row has to come first, as the table rules demand. For the list rows `max_len` is
// the size of one element, not of the whole list; a text element of 10 leaves room for 8
// characters. The array is constexpr so that the rules can be checked while compiling.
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
// Proves that the rules reject the row before a run. The table is still bound in a test below, to
// reach the parser's own assertion on it.
static_assert(!cmd_rows_valid(wide_list_rows));

constexpr ProgramTexts list_texts{"TEST", "list test", "1.0", "[names]", 1};

// Keeps together what one parse needs: the settings, the table bound to them, and the state that
// points at the table and the console. The members are initialised in the order of declaration, so
// settings and table must stay ahead of the state built from them.
struct ListRun {
  ListSettings settings;
  std::vector<CMD_ENTRY> table;
  platform::sim::SimConsole console;
  ParserState state;

  // A template because the two tables differ in length, four rows against two.
  template <std::size_t N>
  explicit ListRun(const std::array<ListRow, N>& rows)
      : table(bind_cmd_rows(rows, settings)),
        state{.cmd_array = table.data(), .texts = list_texts, .console = &console} {}
  // The lists filled during parsing belong to this object once the parse is over, also when the
  // parse ended in an error, so they are released here.
  ~ListRun() {
    for (LLIST* list : {settings.texts, settings.numbers, settings.wide})
      if (list != nullptr) llist_destroy(list);
  }
  // A copy would hold a state pointing into the other object's table and console, and both objects
  // would destroy the same lists.
  ListRun(const ListRun&) = delete;
  ListRun& operator=(const ListRun&) = delete;

  // Takes the line by value, so the parser works on a string of its own and callers can pass
  // literals.
  CapturedRun parse(std::string line) {
    return capture(state, [&] { parse_line(state, line, false); });
  }
  std::vector<int> numbers() const {
    std::vector<int> values;
    if (settings.numbers == nullptr) return values;
    // The list keeps the position of the walk itself: `llist_next` is given nothing but the list.
    // Two walks over the same list can therefore not be interleaved.
    for (void* p = llist_first(settings.numbers); p != nullptr; p = llist_next(settings.numbers)) {
      std::int16_t v;
      // The elements come back as untyped memory holding 16-bit numbers. Copying the bytes avoids
      // any assumption about alignment, and the signed type keeps -32768 negative when it is
      // widened to int.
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
  // Values are appended across repeated switches: "/NUMS=5 /NUMS=(6)" gives 5, 6. A comma just
  // before ")" adds an empty element, so "(X,)" holds two. "12345678" is the longest text an
  // element of 10 can take.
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
    // Only the line with the doubled comma ends in an error. The message puts the offending word
    // in parentheses, so a ")" shows up as "())".
    if (c.status) {
      EXPECT_NE(r.out.find("Ambiguous command ()) "), std::string::npos) << r.out;
    }
    // Checked after a failure as well: what was stored before the error stays stored, so "(X,,Y)"
    // still leaves X and an empty text in the list and Y as the positional value.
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
    // Status 1, a value that is too long, prints the banner in front of the message on standard
    // output. Status 2 here covers the "Error:" messages, whose banner goes to standard error.
    const bool banner_on_out = c.status == 1;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, banner_on_out ? "" : banner("TEST", "list test"));
  }
}

// CMD_LONG sets neither the CMD_CHAR nor the CMD_INT bit, so a list row of that type fails the
// parser's assertion as soon as a value is to be stored. That ends the program with 3, apart from
// the 1 and 2 used for mistakes on the command line.
TEST(ParenthesisedLists, ANumericListOf32BitsIsATableError) {
  ListRun run(wide_list_rows);
  const CapturedRun r = capture(run.state, [&] {
    ::testing::internal::CaptureStderr();
    std::string line = "/WIDE=(1)";
    // The exit is caught just long enough to collect the text from the process's standard error,
    // which is captured separately from the streams of the state. It is thrown on afterwards
    // because `capture` takes the status from it; swallowing it here would leave the status empty.
    try {
      parse_line(run.state, line, false);
    } catch (const suite::ProgramExit&) {
      // The capture has to be ended on both paths, here and after the try block, or it would stay
      // active for the tests that follow. The expected text stops before the line number, so edits
      // to the parser do not break the test.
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
  // The keyword matches in either case but the value keeps its own, so "+incValue" gives "Value".
  // "+INC" matches with nothing after it and gives an empty text, not an unset one. "+IN" is too
  // short to match and falls through to the positional row.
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
  // One field for each kind of target, with two widths of number, so that a row can be pointed at
  // a field of the wrong type or size.
  std::int16_t flag = 0;
  std::int32_t wide = 0;
  std::optional<std::string> text;
  LLIST* list = nullptr;
};
using RuleRow = CmdRow<RuleSettings>;

// Each refused table departs from the valid one in a single respect, so a failure names the rule
// concerned. The rows are checked at run time here, which lets invalid tables be listed without
// stopping the build.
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
  // The near misses come in pairs: CMD_LONG is refused on the 16-bit field and accepted on the
  // 32-bit one. The oversized buffer asks for 131, one more than the parser's 130. The text list
  // leaves out `max_len`, without which the size of an element is unknown.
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

// ---------------------------------------------------------------- banner

TEST(Banner, IsPrintedOnceARun) {
  // The first call decides the stream. The two that follow print nothing, not even on the other
  // stream, because the state remembers that the banner has been shown.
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

// ---------------------------------------------------------------- command tail and response files

TEST(CommandLine, ArgumentsAreJoinedWithSingleBlanks) {
  struct Case {
    std::vector<const char*> argv;
    const char* values;
  };
  // The first argument is the program's own name and gives no word, so "tallyro" alone leaves
  // every setting at its default. Blanks next to an "=" are dropped even when they sit inside
  // arguments: "= " followed by " r.out" stores "r.out".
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
  // A lone "-" is stored as the input name and switches go on working after it, so "-h" still sets
  // hot=1. After "--" the same "-h" is stored as a name and hot stays 0.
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
    // Set from the same flag as the DOS rules, so a case cannot mix DOS behaviour with the Linux
    // words.
    run.state.unix_words = !c.dos;
    const CapturedRun r = capture(run.state, [&] {
      parse_command_line(run.state, static_cast<int>(c.argv.size()), c.argv.data());
    });
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // When the parse ended the program there are no settings worth comparing, and such cases leave
    // `values` empty.
    if (!c.status) {
      EXPECT_EQ(run.values(), c.values);
    }
    // An empty `out_has` is found at position 0 in any text, so cases without expected output pass
    // this check.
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
  // With this stream set, the error text must leave standard output empty, so that a report
  // written there is not mixed with messages.
  run.state.messages = messages.get();
  const std::vector<const char*> argv{"tallyro", "in.log", "/S"};
  const CapturedRun r = capture(run.state, [&] {
    parse_command_line(run.state, static_cast<int>(argv.size()), argv.data());
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // Searches for the message instead of comparing the whole text, so what surrounds it on the
  // stream is left open.
  EXPECT_NE(messages.text().find("Ambiguous command (/S)"), std::string::npos) << messages.text();
}

/// A scratch directory for response files, removed afterwards.
class ResponseFiles : public ::testing::Test {
 protected:
  // Returns the full path, which the tests put after "@" or inside another response file. A second
  // write under the same name replaces the content for the next case.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = scratch_.file(name);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(suite_test::write_file(path, content)) << path;
    return path;
  }

  suite_test::TempDir scratch_{"parsecmd_test"};
  // Initialised from `scratch_`, so it must stay declared after it.
  std::string dir_ = scratch_.path();
};

TEST_F(ResponseFiles, HoldTheSameWordsAsACommandLine) {
  // The count of 99 is a marker: if the nested file were read, the count would come out as 99
  // instead of the untouched 1.
  const std::string nested = write("nested.rsp", "/COUNT=99\n");
  struct Case {
    const char* what;
    std::string content;
    std::string line_after_at;  ///< command-line words after "@file"
    std::int16_t count, interval, big_read_cnt;
    std::vector<std::string> drives;
  };
  // The long lines are built to the character: "/COUNT=7" is 8 and 121 blanks make 129, so
  // "/INTERVAL=9" starts the next line. With 125 blanks only "ABCD" still fits, and "EFG" becomes
  // a drive of its own. The strings with a zero byte pass their length, 22 and 21, because the
  // constructor would otherwise stop at the zero.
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
    // The words after the file are parsed after its content, so "/COUNT=7" on the command line
    // replaces the file's 6, and the drives keep the order A:, B:.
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
  // Grows in steps of 12 bytes until it is past the limit. As comments yield no words, the refusal
  // shows that the limit counts bytes read and not words found.
  std::string comments;
  while (comments.size() <= static_cast<std::size_t>(kMaxResponseBytes)) comments += "; a comment\n";
  const std::string huge = write("huge.rsp", comments + "C:\n");
  // The blanks and the three bytes of "C:\n" add up to exactly the limit, which must still be
  // accepted.
  const std::string fits = write("fits.rsp", std::string(kMaxResponseBytes - 3, ' ') + "C:\n");
  struct Case {
    std::string name;
    // "/dev/zero" never reaches an end of file and has no useful size, so only a count kept while
    // reading can stop it.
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
      // ASSERT stops the test here if the list is empty, since the next line reads its first
      // element.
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
  // The mistake stands on the second line in each file, so the first has already been handled.
  // "/?" ends with 1 here because the Linux words are not switched on in this run.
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
    // The drive from the line before the mistake is kept; ending the program does not undo what
    // was stored.
    EXPECT_EQ(run.drives(), std::vector<std::string>{"C:"});
  }
}

TEST_F(ResponseFiles, ADirectoryIsNoResponseFile) {
  MimetraRun run;
  // On Linux a directory can be opened for reading and fails only when it is read, yet it must be
  // reported like a file that could not be opened.
  const CapturedRun r = run.parse("C: @" + dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Error: Could not open response file \"" + dir_ + "\"\n");
  EXPECT_EQ(r.err, mimetra_banner);
}

TEST_F(ResponseFiles, OnDosTheFileIsUpperCasedLikeTheCommandLine) {
  write("WORK.RSP", "c:\\data /logfile=bench.log\n");
  // The name must be given without a folder, because upper-casing a full path would point at a
  // different one. The working directory belongs to the whole process, so it is put back before
  // the checks and before the scratch directory is removed.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  MimetraRun run(true);
  // The file on disk is "WORK.RSP", so on a file system that heeds case the small letters typed
  // here find it only if the name is upper-cased before opening.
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
  // Records the name it is asked for, which shows that outside DOS the name reaches the opener
  // with its case unchanged and that no file on disk is needed.
  run.state.open_response = [&asked](const std::string& name) {
    asked.push_back(name);
    // `fmemopen` wants a pointer to non-const memory, but mode "r" does not write to it. One is
    // taken off the size so that the literal's terminating zero is not read as part of the file.
    return fmemopen(const_cast<char*>(content), sizeof content - 1, "r");
  };
  const CapturedRun r = run.parse("C: @Mixed/Case.rsp");
  EXPECT_EQ(r.status, std::nullopt) << r.out;
  EXPECT_EQ(asked, std::vector<std::string>{"Mixed/Case.rsp"});
  EXPECT_EQ(run.map.FindFirst, 3);
  EXPECT_EQ(run.map.FindNext, 4);
}

TEST(LinuxBuffers, HoldAWholePathWhereDosHeldEightyOrAHundredAndThirty) {
  // The 16 taken off is the 8 characters of "/home/u/" plus the 8 of "/mon.log". With a PATH_MAX
  // of 4096 that is 4079 letters and 4095 characters in all.
  const std::string path = "/home/u/" + std::string(PATH_MAX - 1 - 16, 'p') + "/mon.log";
  ASSERT_EQ(path.size(), PATH_MAX - 1u);  // the longest name the kernel takes
  const std::string too_long = path + "x";
  // Starts with the quote that closes the element, so a case only has to put the banner, the
  // opening text and the name in front of it.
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
    // Only the start of the line goes into the trace, as a whole path would swamp a failure
    // message.
    SCOPED_TRACE(c.line.substr(0, 20));
    TallyroRun run;
    run.state.path_buffer = kLinuxPathBuffer;
    const CapturedRun r = run.parse(c.line);
    EXPECT_EQ(r.status, c.status);
    // One field serves both outcomes: the settings when the parse went on, the printed text when
    // it was refused.
    EXPECT_EQ(c.status ? r.out : run.values(), c.values_or_message);
  }

  MimetraRun mimetra;
  mimetra.state.path_buffer = kLinuxPathBuffer;
  const std::string folder = path.substr(0, path.rfind('/'));
  // The folder and "/tmp" both start with a slash but must be taken as drives, while "/logfile="
  // in the same line is still recognised as a switch.
  EXPECT_EQ(mimetra.parse(folder + " /tmp /logfile=" + path).status, std::nullopt);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(mimetra.drives(), (std::vector<std::string>{folder, "/tmp"}));
  EXPECT_EQ(mimetra.map.LogFileName, path);
}

TEST(LinuxBuffers, AResponseFileNamedByALongPathAndALongLineInItAreReadWhole) {
  const std::string folder = "/home/u/" + std::string(300, 'r');
  // The line is 329 bytes: 3 for "/o=", 308 for the folder, 11 for the file name, 6 for " /full"
  // and the line feed. That is well beyond the 129 characters at which the short buffer splits a
  // line, and full=1 at the end proves that the tail was read as well.
  const std::string line = "/o=" + folder + "/report.out /full\n";
  TallyroRun run;
  run.state.path_buffer = kLinuxPathBuffer;
  std::vector<std::string> asked;
  // The stream reads straight from `line`, so that string must live until the parse is over.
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
}  // namespace suite::parse_test
