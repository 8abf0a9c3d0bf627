#include "analyser/hotfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "analyser/dbase_output.h"
#include "xbase/cdx_check.h"
#include "xbase/xbase_test_support.h"
#include "tests/support/in_process.h"

namespace tallyro {

namespace {

// The codes run open, write, read, while table rows and report columns run open, read, write. Two
// accesses of type 2 therefore show as "0|2" in the read and write places of an expected row.
constexpr int kOpen = 1, kWrite = 2, kRead = 3;

/// One access of a name whose row nobody remembers yet.
void count_once(DbaseState& state, std::string& name, int access_type) {
  std::uint32_t row = 0;
  count_hot_access(state, name.data(), name.size(), row, access_type);
}

struct Access {
  // Borrowed pointer: the string behind it must outlive the call to count(). A temporary built
  // inside the call's own argument does, since it lives to the end of the full expression.
  const char* name;
  int type;
  int times;
};

struct HotFiles : xbase_test::InTableFolder {
  void SetUp() override {
    init_dbase_library(state);
    create_hot_files(state);
    ASSERT_TRUE(state.hot_files);
  }
  // A fresh HOTFILES, as the next run of the analyser makes it.
  void restart() {
    rows.clear();
    close_all_tables(state);
    init_dbase_library(state);
    create_hot_files(state);
    ASSERT_TRUE(state.hot_files);
  }
  // Counted as the replay counts: each spelling remembers its row, as an open file's
  // entry does, and its later accesses go there without a lookup.
  void count(const std::vector<Access>& accesses) {
    for (const Access& a : accesses)
      for (int i = 0; i < a.times; ++i) {
        std::string name = a.name;
        count_hot_access(state, name.data(), name.size(), rows[a.name], a.type);
      }
  }
  // The report section as printed to a file, and how often page_line was called.
  std::string report(bool on_console, int* page_lines = nullptr, bool linux_names = false) {
    std::FILE* out = std::tmpfile();
    int lines = 0;
    print_hot_files(state, out, on_console ? nullptr : stdout, linux_names, [&] { ++lines; });
    if (page_lines) *page_lines = lines;
    std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    return text;
  }
  xbase_test::PerlReading read_back() {
    close_all_tables(state);
    return xbase_test::read_with_perl("HOTFILES.DBF", "HOTFILES.CDX", {"FILE:C", "TOTAL:N"});
  }
  DbaseState state;
  std::map<std::string, std::uint32_t> rows;  // by the name as given
};

// Holds five line ends, which the test of 70000 rows adds to its expected number of lines. It fits
// the 40-character name column; wider columns need a longer heading.
const char kHeading[] =
    "\f\nSorted List of all the files accessed\n\n"
    "Filename                                     Open      Read    Write       Total\n\n";

// Expected rows read "record - name|open|read|write|total". For example, one open of
// c:\data\Report and two writes of C:\DATA\REPORT meet in record 2 as 1|0|2|3, because the first
// name is upper-cased before it is looked up.
TEST_F(HotFiles, CountsGoToOneRowPerNameInFirstCountedOrder) {
  struct Case {
    const char* label;
    std::vector<Access> accesses;
    std::vector<std::string> rows;  // as Perl XBase reads them, after the dummy row
  } cases[] = {
      {"opened three times, read ten times",
       {{"C:\\APP\\DATA.DBF", kOpen, 3}, {"C:\\APP\\DATA.DBF", kRead, 10}},
       {"2 - C:\\APP\\DATA.DBF|3|10|0|13"}},
      {"DOS names differ only in case",
       {{"c:\\data\\Report", kOpen, 1}, {"C:\\DATA\\REPORT", kWrite, 2}},
       {"2 - C:\\DATA\\REPORT|1|0|2|3"}},
      {"a name and the same name with an extension",
       {{"C:\\DATA\\REPORT", kOpen, 1}, {"C:\\DATA\\REPORT.TXT", kOpen, 1}},
       {"2 - C:\\DATA\\REPORT|1|0|0|1", "3 - C:\\DATA\\REPORT.TXT|1|0|0|1"}},
      {"Linux names keep their case",
       {{"/tmp/Data", kOpen, 1}, {"/tmp/data", kRead, 1}, {"/tmp/Data", kWrite, 1}},
       {"2 - /tmp/Data|1|0|1|2", "3 - /tmp/data|0|1|0|1"}},
      {"written only",
       {{"C:\\NEW.TMP", kWrite, 4}},
       {"2 - C:\\NEW.TMP|0|0|4|4"}},
      // The FILE tag compares the stored field: what the field cannot hold is no difference.
      {"names alike in their first 80 characters",
       {{"/a/012345678901234567890123456789012345678901234567890123456789012345678901234567-one", kOpen, 1},
        {"/a/012345678901234567890123456789012345678901234567890123456789012345678901234567-two", kRead, 1}},
       {"2 - /a/01234567890123456789012345678901234567890123456789012345678901234567890123456|1|1|0|2"}},
      {"a name and the same name with trailing blanks",
       {{"/tmp/x", kOpen, 1}, {"/tmp/x  ", kWrite, 1}, {"/tmp/x ", kRead, 2}},
       {"2 - /tmp/x|1|2|1|4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restart();
    count(c.accesses);
    const auto reading = read_back();
    ASSERT_EQ(reading.error, "");
    // Creating the table already puts in this row with one open, so counted names start at record
    // 2.
    std::vector<std::string> want{"1 - &DUMMYFILE ENTRY|1|0|0|1"};
    want.insert(want.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(reading.rows, want);
  }
}

// The table holds ten digits a count: one more, and the field is the table's overflow
// mark, however the row was written.
TEST_F(HotFiles, CountsOfMoreThanTenDigitsAreTheOverflowMarkInTheTable) {
  count({{"/w/big", kOpen, 1}});
  sync_hot_files(state);  // the first time: rows composed whole
  HotFileRow& row = state.hot_counts.rows.back();
  row.read = 10'000'000'000;
  row.write = 9'999'999'999;
  row.total = row.open + row.read + row.write;
  row.changed = true;
  std::string other = "/w/new";
  count_once(state, other, kOpen);
  state.hot_counts.rows.back().open = 123'456'789'012;
  close_all_tables(state);  // again: the changed row field by field, the new one whole
  const auto f = cdx_check::read_bytes("HOTFILES.DBF");
  const std::size_t header = 32 + 32 * 5 + 1;
  ASSERT_EQ(f.size(), header + 3 * 121 + 1);
  const std::string rows(f.begin() + header, f.begin() + header + 3 * 121);
  EXPECT_EQ(rows.substr(121 + 81, 40), "         1**********9999999999**********");
  EXPECT_EQ(rows.substr(242, 81), " /w/new" + std::string(74, ' '));
  EXPECT_EQ(rows.substr(242 + 81, 40), "**********         0         0         1");
}

// Names of one length that differ in a single byte are different files, wherever the byte
// is: the first, the middle or the last, of short names and of names of many words.
TEST_F(HotFiles, NamesDifferingInOneByteAnywhereAreCountedApart) {
  for (const std::size_t length : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 40u, 80u}) {
    // Place 0 is left out because the slash there keeps the name from being upper-cased. For
    // length 2 all three places are 1, which merely repeats the case.
    for (const std::size_t at : {std::size_t{1}, length / 2, length - 1}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(at));
      restart();
      const std::string a = "/" + std::string(length - 1, 'a');
      std::string b = a;
      b[at] = 'b';
      // Alternating, so that neither the latest row nor a lookup can stand in for the other.
      count({{a.c_str(), kOpen, 1}, {b.c_str(), kRead, 1}, {a.c_str(), kWrite, 1}, {b.c_str(), kRead, 1},
             {a.c_str(), kRead, 1}});
      const auto reading = read_back();
      ASSERT_EQ(reading.error, "");
      EXPECT_EQ(reading.rows, (std::vector<std::string>{"1 - &DUMMYFILE ENTRY|1|0|0|1", "2 - " + a + "|1|1|1|3",
                                                        "3 - " + b + "|0|2|0|2"}));
    }
  }
}

// Accesses are added to their rows a little later than they happen: whatever reads the
// counts (a report, the end of the run) must see every one, also of the latest file.
TEST_F(HotFiles, EveryAccessIsInTheTableWheneverItIsRead) {
  count({{"/a", kOpen, 1}, {"/b", kRead, 2}});
  // Printed for its effect on the counts; the text is dropped. /b is the latest file here, /a at
  // the second report and again at the close, so each reading meets a latest row with fresh
  // accesses.
  static_cast<void>(report(true));
  count({{"/b", kWrite, 1}, {"/a", kRead, 3}, {"/a", kWrite, 1}});
  static_cast<void>(report(true));
  count({{"/c", kOpen, 1}, {"/a", kRead, 1}});
  const auto reading = read_back();
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.rows, (std::vector<std::string>{"1 - &DUMMYFILE ENTRY|1|0|0|1", "2 - /a|1|4|1|6",
                                                    "3 - /b|0|2|1|3", "4 - /c|1|0|0|1"}));
}

// Two names whose lookup hashes are equal are still two files.
TEST_F(HotFiles, NamesWithTheSameHashAreCountedApart) {
  // Must fold the hash just as the lookup does, upper half into lower. With another formula the
  // pair found below would not collide there, and the test would prove nothing.
  auto hash_of = [](std::string_view key) {  // the lookup's hash of a key
    const std::size_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  };
  std::map<std::uint32_t, std::string> seen;
  std::string first, second;
  // Among 32-bit values a first collision is likely after some 77,000 names, and two million names
  // hold several hundred equal pairs on average. The limit merely keeps the loop finite.
  for (int i = 0; first.empty() && i < 2000000; ++i) {
    std::string name = "/f" + std::to_string(i);
    // emplace leaves an existing entry alone, so when nothing was added, the iterator points to
    // the earlier name with the same hash.
    const auto [it, added] = seen.emplace(hash_of(name), name);
    if (!added) {
      first = it->second;
      second = name;
    }
  }
  ASSERT_FALSE(first.empty()) << "no two names with the same hash";
  // /x comes between the two names so that the second is not simply compared with the latest row
  // but has to be looked up by its hash.
  count({{first.c_str(), kOpen, 1}, {"/x", kRead, 1}, {second.c_str(), kRead, 2}, {second.c_str(), kWrite, 1},
         {first.c_str(), kWrite, 1}, {"/x", kRead, 1}});
  const auto reading = read_back();
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.rows, (std::vector<std::string>{"1 - &DUMMYFILE ENTRY|1|0|0|1", "2 - " + first + "|1|0|1|2",
                                                    "3 - /x|0|2|0|2", "4 - " + second + "|0|2|1|3"}));
}

TEST_F(HotFiles, DosNamesAreUpperCasedInPlaceAndLinuxNamesAreNot) {
  const std::pair<const char*, const char*> cases[] = {
      {"c:\\app\\data.dbf", "C:\\APP\\DATA.DBF"},
      {"/home/Ann/notes.txt", "/home/Ann/notes.txt"},
      {"relative.txt", "RELATIVE.TXT"},
  };
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(given);
    std::string name = given;
    count_once(state, name, kOpen);
    EXPECT_EQ(name, kept) << "the caller's copy is what later listings show";
  }
}

TEST_F(HotFiles, LinuxNamesGetAColumnAsWideAsTheLongestNeeds) {
  const std::string a = "/home/ann/demo-output/work/unpacked/include/linux/a.h";  // 53 characters
  const std::string b = "/home/ann/demo-output/work/unpacked/include/linux/b.h";
  // The escape byte is printed as the four characters \x1B, so this 13-character name takes 16
  // places. The padding has to be worked out from the shown width for the counts to line up.
  count({{a.c_str(), kRead, 3}, {b.c_str(), kRead, 2}, {"/etc/\x1b[31mred", kOpen, 1}});
  const std::string text = report(true, nullptr, true);
  const std::string pad(53 - 40, ' ');
  EXPECT_EQ(text, "\f\nSorted List of all the files accessed\n\nFilename" + std::string(37, ' ') + pad +
                      "Open      Read    Write       Total\n\n" + a +
                      "         0        3        0          3\n" + b +
                      "         0        2        0          2\n"
                      "/etc/\\x1B[31mred" + std::string(53 - 16, ' ') + "         1        0        0          1\n");
  // DOS logs keep the 40-character column: the same names are cut.
  const std::string dos = report(true);
  EXPECT_NE(dos.find(a.substr(0, 40) + "         0        3"), std::string::npos) << dos;
}

TEST_F(HotFiles, ReportListsTheMostUsedFirstCutToFortyCharacters) {
  const std::string long_name = "C:\\A_VERY_LONG_DIRECTORY_NAME\\WITH_A_LONGER_FILE_NAME.DAT";
  // C:\TWO and C:\ONE both total 1, and the one appended later is listed first. &HIDDEN stays out
  // of the report despite its nine opens, as the dummy row does: both names begin with an
  // ampersand.
  count({{"C:\\ONE", kOpen, 1},
         {long_name.c_str(), kRead, 7},
         {"C:\\TWO", kWrite, 1},
         {"&HIDDEN", kOpen, 9},
         {"C:\\BIG", kOpen, 2},
         {"C:\\BIG", kRead, 1},
         {"C:\\BIG", kWrite, 100000}});
  int page_lines = 0;
  const std::string text = report(true, &page_lines);
  EXPECT_EQ(text, std::string(kHeading) +
                      "C:\\BIG                                           2        1   100000     100003\n"
                      "C:\\A_VERY_LONG_DIRECTORY_NAME\\WITH_A_LON         0        7        0          7\n"
                      "C:\\TWO                                           0        0        1          1\n"
                      "C:\\ONE                                           1        0        0          1\n");
  // Five counted names and the dummy row make six calls, though four lines are printed.
  EXPECT_EQ(page_lines, 6) << "page_line runs for the hidden rows too";
  // The report flushed the table: the files are up to date while the program still runs.
  const auto before_close = xbase_test::read_with_perl("HOTFILES.DBF", "HOTFILES.CDX", {"FILE:C"});
  ASSERT_EQ(before_close.error, "");
  EXPECT_EQ(before_close.rows.size(), 6u);
  EXPECT_EQ(before_close.keys.at("FILE").size(), 6u);
  const auto reading = read_back();
  ASSERT_EQ(reading.error, "");
  // Index 2 is record 3: the dummy row is at index 0 and C:\ONE at index 1.
  EXPECT_EQ(reading.rows[2], "3 - " + long_name + "|0|7|0|7") << "the table keeps the whole name";
}

TEST_F(HotFiles, ProgressLineEveryTwentySixthPrintedRowWhenTheReportIsAFile) {
  for (int i = 0; i < 60; ++i) count({{("C:\\F" + std::to_string(i)).c_str(), kOpen, 1}});
  for (bool on_console : {false, true}) {
    SCOPED_TRACE(on_console);
    testing::internal::CaptureStdout();
    int page_lines = 0;
    report(on_console, &page_lines);
    const std::string console = testing::internal::GetCapturedStdout();
    // Sixty names and the dummy row. Progress appears at 26 and 52; the next multiple, 78, lies
    // beyond the rows there are.
    EXPECT_EQ(page_lines, 61);
    EXPECT_EQ(console, on_console ? ""
                                  : "Preparing HotFile record Nbr 26\rPreparing HotFile record Nbr 52\r");
  }
}

// A 16-bit row counter would wrap (or stop the program) past 65535 printed rows.
TEST_F(HotFiles, MoreThan65535RowsAreAllPrintedWithTheirProgressNumbers) {
  for (int i = 0; i < 70000; ++i) {
    std::string name = "C:\\F" + std::to_string(i);
    count_once(state, name, kOpen);
  }
  testing::internal::CaptureStdout();
  int page_lines = 0;
  const std::string text = report(false, &page_lines);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(page_lines, 70001);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 70000 + 5);
  EXPECT_NE(console.find("Preparing HotFile record Nbr 65546\r"), std::string::npos);
  const std::string last = "Preparing HotFile record Nbr 69992\r";
  ASSERT_GE(console.size(), last.size());
  EXPECT_EQ(console.substr(console.size() - last.size()), last);
}

TEST_F(HotFiles, BothTagsWalkTheRowsInTheirOrderForPerl) {
  count({{"C:\\M", kOpen, 3}, {"C:\\B", kRead, 5}, {"C:\\Z", kOpen, 3}, {"C:\\A", kWrite, 1}, {"C:\\M", kRead, 2}});
  // The report needs the open table, so it is taken before read_back closes it.
  const std::string text = report(true);
  const auto reading = read_back();
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.tags, "FILE,TOTAL");
  using Keys = std::vector<std::pair<unsigned long, std::string>>;
  // Pairs of record number and key, in index order. The ampersand sorts before the letters, which
  // puts the dummy row first.
  EXPECT_EQ(reading.keys.at("FILE"),
            (Keys{{1, "&DUMMYFILE ENTRY"}, {5, "C:\\A"}, {3, "C:\\B"}, {2, "C:\\M"}, {4, "C:\\Z"}}));
  // Stored ascending by count and row; the descending tag is read from its end, so
  // of equal counts the row appended last comes first: B(3), M(2), Z, A, dummy.
  EXPECT_EQ(reading.keys.at("TOTAL"), (Keys{{1, "1"}, {5, "1"}, {4, "3"}, {2, "5"}, {3, "5"}}));
  EXPECT_EQ(text, std::string(kHeading) +
                      "C:\\B                                             0        5        0          5\n"
                      "C:\\M                                             3        2        0          5\n"
                      "C:\\Z                                             3        0        0          3\n"
                      "C:\\A                                             0        0        1          1\n");
  std::map<std::string, unsigned long> row_of;
  for (const auto& [row, key] : reading.keys.at("FILE")) row_of[key] = row;
  // Besides walking the tag, the reader looks up each key; a lookup must land on the same record
  // as the walk. The size check keeps the loop from passing on an empty list.
  ASSERT_EQ(reading.seeks.at("FILE").size(), 5u);
  for (const auto& [row, key] : reading.seeks.at("FILE")) EXPECT_EQ(row, row_of[key]) << key;
}

// Ten thousand names: the FILE tag needs several levels of nodes.
TEST_F(HotFiles, TenThousandNamesAreReadBackInOrderThroughEveryLevel) {
  std::map<std::string, int> totals;
  for (int i = 0; i < 30000; ++i) {
    const int file = (i * 31) % 10000;
    std::string name = "C:\\PROJECT\\DIR" + std::to_string(file % 37) + "\\FILE" + std::to_string(file);
    ++totals[name];
    count_once(state, name, 1 + i % 3);
  }
  ASSERT_EQ(totals.size(), 10000u);
  close_all_tables(state);
  const auto index = cdx_check::read_bytes("HOTFILES.CDX");
  const auto file = cdx_check::walk_tag(index, "FILE", ' ');
  ASSERT_EQ(file.error, "");
  EXPECT_GE(file.levels, 4);
  const auto total = cdx_check::walk_tag(index, "TOTAL", 0);
  ASSERT_EQ(total.error, "");

  const auto reading = xbase_test::read_with_perl("HOTFILES.DBF", "HOTFILES.CDX", {"FILE:C", "TOTAL:N"});
  ASSERT_EQ(reading.error, "");
  ASSERT_EQ(reading.rows.size(), 10001u);
  const auto& keys = reading.keys.at("FILE");
  ASSERT_EQ(keys.size(), 10001u);
  EXPECT_EQ(keys.front().second, "&DUMMYFILE ENTRY");
  auto name = totals.begin();
  for (std::size_t i = 1; i < keys.size(); ++i, ++name) ASSERT_EQ(keys[i].second, name->first) << i;
  EXPECT_EQ(reading.seeks.at("FILE").size(), 10001u);
  for (const auto& [row, key] : reading.seeks.at("FILE")) ASSERT_NE(row, 0u) << key;
  const auto& counts = reading.keys.at("TOTAL");
  ASSERT_EQ(counts.size(), 10001u);
  for (std::size_t i = 1; i < counts.size(); ++i)
    ASSERT_LE(std::stod(counts[i - 1].second), std::stod(counts[i].second)) << i;
}

TEST_F(HotFiles, ASecondRunReplacesTableAndIndexWithoutAsking) {
  for (int i = 0; i < 200; ++i) count({{("C:\\OLD" + std::to_string(i)).c_str(), kOpen, 1}});
  close_all_tables(state);
  DbaseState second;
  init_dbase_library(second);
  create_hot_files(second);
  std::string name = "C:\\NEW";
  count_once(second, name, kRead);
  close_all_tables(second);
  const auto reading = xbase_test::read_with_perl("HOTFILES.DBF", "HOTFILES.CDX", {"FILE:C", "TOTAL:N"});
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.rows, (std::vector<std::string>{"1 - &DUMMYFILE ENTRY|1|0|0|1", "2 - C:\\NEW|0|1|0|1"}));
  EXPECT_EQ(reading.keys.at("FILE").size(), 2u);
  EXPECT_EQ(reading.keys.at("TOTAL").size(), 2u);
}

TEST_F(HotFiles, BrokenPreconditionsStopWithTheAssertionMessage) {
  std::string name = "C:\\X";
  struct Case {
    char* name;
    int access_type;
    const char* expression;
  } cases[] = {
      {nullptr, kOpen, "name != NULL"},
      {name.data(), 0, "(access_type>=1)&&(access_type<=3)"},
      {name.data(), 4, "(access_type>=1)&&(access_type<=3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    testing::internal::CaptureStderr();
    const std::optional<int> status =
        suite_test::exit_status_of([&] {
          std::uint32_t row = 0;
          count_hot_access(state, c.name, name.size(), row, c.access_type);
        });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(err.rfind(std::string("Assertion failed: ") + c.expression + ", file tallyro, line ", 0), 0u) << err;
    EXPECT_NE(err.find("\nAbnormal program termination\n"), std::string::npos) << err;
  }
}

TEST(HotFilesAbsent, WithoutTheTableCountingAndTheReportDoNothing) {
  DbaseState state;
  init_dbase_library(state);
  std::string name = "c:\\lower";
  count_once(state, name, kOpen);
  std::FILE* out = std::tmpfile();
  int page_lines = 0;
  print_hot_files(state, out, stdout, false, [&] { ++page_lines; });
  EXPECT_EQ(std::ftell(out), 0);
  EXPECT_EQ(page_lines, 0);
  std::fclose(out);
}

TEST_F(HotFiles, ATableThatCannotBeCreatedIsReportedAndThenLeftAlone) {
  close_all_tables(state);
  std::filesystem::remove("HOTFILES.DBF");
  std::filesystem::create_directory("HOTFILES.DBF");  // in the way of the table file
  DbaseState blocked;
  init_dbase_library(blocked);
  std::FILE* console = std::tmpfile();
  blocked.library.console = console;
  create_hot_files(blocked);
  EXPECT_FALSE(blocked.hot_files);
  EXPECT_GT(std::ftell(console), 0);
  std::string name = "C:\\X";
  count_once(blocked, name, kOpen);
  std::FILE* out = std::tmpfile();
  print_hot_files(blocked, out, nullptr, false, [] {});
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
  std::fclose(console);
}

}  // namespace

}  // namespace tallyro
