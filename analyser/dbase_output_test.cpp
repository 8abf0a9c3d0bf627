/*
 * Checks the detail table by the files it leaves on disk, byte by byte and through read_with_perl,
 * with the hot files table beside it where the two could disturb each other. Files are whole only
 * once the tables are closed, by close_all_tables or by the destructor of DbaseState, so the tests
 * read them after that. The DetailTable fixture cuts a table into its rows and builds the expected
 * ones.
 */
#include "analyser/dbase_output.h"
#include "analyser/hotfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "xbase/cdx_check.h"
#include "xbase/xbase_test_support.h"
#include "common/program_exit.h"

namespace tallyro {

namespace {

// A dBASE header takes 32 bytes, 32 more for each field and one end byte: 32 + 5 * 32 + 1 = 193.
constexpr std::size_t kHeader = 193;
// The deletion mark and the field widths, 1 + 12 + 2 + 2 + 80 + 10 = 107, in the layout with
// two-digit handles.
constexpr std::size_t kRecord = 107;

struct DetailTable : xbase_test::InTableFolder {
  // Each row of a detail table as its 107 record bytes.
  static std::vector<std::string> records(const std::string& path) {
    const auto f = cdx_check::read_bytes(path);
    std::vector<std::string> out;
    // The strict comparison keeps the end mark out of the rows: a table of one row has 301 bytes,
    // so 193 + 107 < 301 takes the row, and at 300 the loop stops.
    for (std::size_t at = kHeader; at + kRecord < f.size(); at += kRecord)
      out.emplace_back(reinterpret_cast<const char*>(&f[at]), kRecord);
    return out;
  }
  // Only time and name are padded or cut here; function, handle and size must come at their full
  // widths, blanks included, or the row would not be 107 bytes long. The leading blank is the
  // deletion mark of a live row.
  static std::string row(const char* time, const char* function, const char* handle, std::string name,
                         const char* size) {
    std::string t = time;
    t.resize(12, ' ');
    name.resize(80, ' ');
    return " " + t + function + handle + name + size;
  }
};

// The inner scope ends before the file is read, so that the state's destructor has closed the
// table. Handle 123 shows as ** because nothing here calls widen_detail_handles, while 4000000000
// just fills the ten digits of SIZE.
TEST_F(DetailTable, RowsHoldTheRecordFieldsAsTheTableLaysThemOut) {
  {
    DbaseState state;
    init_dbase_library(state);
    create_detail_table(state, "RESULT");
    struct Call {
      const char* time;
      std::uint8_t code;
      std::uint16_t handle;
      const char* name;
      std::uint32_t size;
    } calls[] = {
        {"10:15:02.3", 0x3D, 5, "C:\\APP\\DATA.DBF", 0},
        {"10:15:02.4", 0x3F, 5, "C:\\APP\\DATA.DBF", 0},      // a read of 0 bytes
        {"10:15:02.4", 0x3F, 5, "C:\\APP\\DATA.DBF", 65535},  // and of 65535
        {"10:15:02.5", 0x5C, 0, "", 0},                       // lock: not decoded
        {"10:15:02.6", 0x3E, 7, "", 0},                       // close of an unnamed entry
        {"10:15:02.7", 0x4B, 0, "/usr/bin/make", 0},
        {"10:15:02.8", 0x40, 123, "/tmp/x", 4000000000u},     // handle too wide for its field
    };
    for (const Call& c : calls) append_detail_record(state, c.time, c.code, c.handle, c.name, c.size);
  }
  EXPECT_EQ(records("RESULT.DBF"),
            (std::vector<std::string>{
                row("10:15:02.3", "3D", " 5", "C:\\APP\\DATA.DBF", "         0"),
                row("10:15:02.4", "3F", " 5", "C:\\APP\\DATA.DBF", "         0"),
                row("10:15:02.4", "3F", " 5", "C:\\APP\\DATA.DBF", "     65535"),
                row("10:15:02.5", "5C", " 0", "", "         0"),
                row("10:15:02.6", "3E", " 7", "", "         0"),
                row("10:15:02.7", "4B", " 0", "/usr/bin/make", "         0"),
                row("10:15:02.8", "40", "**", "/tmp/x", "4000000000"),
            }));
  const auto f = cdx_check::read_bytes("RESULT.DBF");
  ASSERT_EQ(f.size(), kHeader + 7 * kRecord + 1);
  // Header numbers are little endian: the row count starts at byte 4, the header length at 8 and
  // the record length at 10. The closing 0x1A is the one byte added to the size above.
  EXPECT_EQ(f[4], 7);
  EXPECT_EQ(f[8] | f[9] << 8, 193);
  EXPECT_EQ(f[10] | f[11] << 8, 107);
  EXPECT_EQ(f[28], 0);
  EXPECT_EQ(f.back(), 0x1A);

  const auto reading = xbase_test::read_with_perl("RESULT.DBF");
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.fields, (std::vector<std::string>{"TIME C 12 0", "FUNCTION C 2 0", "HANDLE N 2 0",
                                                       "F_NAME C 80 0", "SIZE N 10 0"}));
  ASSERT_EQ(reading.rows.size(), 7u);
  EXPECT_EQ(reading.rows[2], "3 - 10:15:02.4|3F|5|C:\\APP\\DATA.DBF|65535");
  EXPECT_EQ(reading.rows[3], "4 - 10:15:02.5|5C|0||0");
}

// Every length a text field can be given, around the word sizes the row is copied in and
// past the field's width, lands left-aligned, blank padded and cut.
TEST_F(DetailTable, TextsOfEveryLengthArePaddedOrCutToTheirFields) {
  const std::string long_name = "C:\\" + std::string(100, 'N') + "#";
  const std::string long_time = "12:34:56.7890XY";
  std::vector<std::string> expected;
  {
    DbaseState state;
    init_dbase_library(state);
    create_detail_table(state, "LENGTHS");
    // n runs from 0 to 104 and drives every field: the time's length cycles through 0 to 15, and
    // the code wraps at 256, so that n = 7 gives 259 and shows as 03. Names are cut from n = 81
    // on, handles become ** from 100 on.
    for (std::size_t n = 0; n <= long_name.size(); ++n) {
      const std::string name = long_name.substr(0, n);
      const std::string time = long_time.substr(0, n % (long_time.size() + 1));
      const std::uint8_t code = static_cast<std::uint8_t>(n * 37);
      append_detail_record(state, time, code, static_cast<std::uint16_t>(n), name, static_cast<std::uint32_t>(n));
      char function[3];
      std::snprintf(function, sizeof function, "%02X", code);
      char handle[3];
      std::snprintf(handle, sizeof handle, "%2zu", n);
      char size[11];
      std::snprintf(size, sizeof size, "%10zu", n);
      expected.push_back(row(time.substr(0, 12).c_str(), function, n < 100 ? handle : "**", name.substr(0, 80),
                             size));
    }
  }
  const auto rows = records("LENGTHS.DBF");
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "name of " << i << " bytes";
}

TEST_F(DetailTable, NamesGetDbfOnlyWhenTheyHaveNoExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"RESULT", "RESULT.DBF"}, {"RESULT.TAB", "RESULT.TAB"}, {"logs/Capture", "logs/Capture.DBF"}};
  std::filesystem::create_directory("logs");
  for (const auto& [given, file] : cases) {
    SCOPED_TRACE(given);
    DbaseState state;
    init_dbase_library(state);
    create_detail_table(state, given);
    append_detail_record(state, "00:00:00.0", 0x41, 0, "C:\\X", 0);
    // Closed by hand, as the state is still alive when the file's size is read.
    close_all_tables(state);
    EXPECT_EQ(std::filesystem::file_size(file), kHeader + kRecord + 1);
  }
}

TEST_F(DetailTable, ASecondRunReplacesTheTableWithoutAsking) {
  // The shorter run comes second, so that rows left over from the first 20 would show in the count
  // and in the file size.
  for (int rows : {20, 3}) {
    DbaseState state;
    init_dbase_library(state);
    create_detail_table(state, "RUN");
    for (int i = 0; i < rows; ++i) append_detail_record(state, "00:00:01.0", 0x3E, 6, "", 0);
  }
  EXPECT_EQ(records("RUN.DBF").size(), 3u);
  EXPECT_EQ(std::filesystem::file_size("RUN.DBF"), kHeader + 3 * kRecord + 1);
}

TEST_F(DetailTable, WithoutATableEveryCallDoesNothing) {
  DbaseState state;
  init_dbase_library(state);
  append_detail_record(state, "00:00:01.0", 0x3E, 6, "", 0);
  close_all_tables(state);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(DetailTable, ATableThatCannotBeCreatedIsReportedAndThenLeftAlone) {
  DbaseState state;
  init_dbase_library(state);
  std::FILE* console = std::tmpfile();
  state.library.console = console;
  create_detail_table(state, "missing/dir/OUT");
  EXPECT_FALSE(state.detail);
  append_detail_record(state, "00:00:01.0", 0x3E, 6, "", 0);
  // Comes before the stream is closed, so that the state's destructor finds no table that could
  // still report to it.
  close_all_tables(state);
  std::rewind(console);
  char message[256] = {};
  ASSERT_NE(std::fgets(message, sizeof message, console), nullptr);
  EXPECT_NE(std::string(message).find("missing/dir/OUT.DBF"), std::string::npos) << message;
  std::fclose(console);
}

TEST_F(DetailTable, ADetailTableNamedLikeHotFilesLeavesHotFilesWhole) {
  DbaseState state;
  init_dbase_library(state);
  std::FILE* console = std::tmpfile();
  state.library.console = console;
  // The hot files come first, so the detail table asks for a HOTFILES.DBF that is already in use;
  // replace_existing must not let it take that file over.
  create_hot_files(state);
  create_detail_table(state, "HOTFILES");
  EXPECT_FALSE(state.detail);
  append_detail_record(state, "00:00:01.0", 0x3D, 5, "C:\\A", 0);
  std::string name = "c:\\a";
  std::uint32_t row = 0;
  count_hot_access(state, name.data(), name.size(), row, 1);
  close_all_tables(state);
  const auto reading = xbase_test::read_with_perl("HOTFILES.DBF", "HOTFILES.CDX", {"FILE:C"});
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.rows, (std::vector<std::string>{"1 - &DUMMYFILE ENTRY|1|0|0|1", "2 - C:\\A|1|0|0|1"}));
  std::rewind(console);
  char message[256] = {};
  ASSERT_NE(std::fgets(message, sizeof message, console), nullptr);
  EXPECT_NE(std::string(message).find("HOTFILES.DBF"), std::string::npos) << message;
  std::fclose(console);
}

// A prompt may end TALLYRO through ProgramExit: unwinding must leave whole files.
TEST_F(DetailTable, EndingTheProgramMidRunLeavesCompleteFiles) {
  const int status = suite::run_program([] {
    // Lives inside the lambda, so that unwinding from end_program runs its destructor, which is
    // all that closes the tables here.
    DbaseState state;
    init_dbase_library(state);
    create_detail_table(state, "EARLY");
    create_hot_files(state);
    for (int i = 0; i < 4; ++i) {
      append_detail_record(state, "00:00:01.0", 0x3D, 5, "C:\\A", 0);
      std::string name = "c:\\a";
      // Although this starts from 0 in each round, the four calls must meet in one row, as the
      // total of 4 below shows.
      std::uint32_t row = 0;
  count_hot_access(state, name.data(), name.size(), row, 1);
    }
    suite::end_program(2);
    return 0;
  });
  EXPECT_EQ(status, 2);
  const auto f = cdx_check::read_bytes("EARLY.DBF");
  ASSERT_EQ(f.size(), kHeader + 4 * kRecord + 1);
  EXPECT_EQ(f[4], 4);
  EXPECT_EQ(f.back(), 0x1A);
  const auto reading = xbase_test::read_with_perl("HOTFILES.DBF", "HOTFILES.CDX", {"FILE:C"});
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.rows, (std::vector<std::string>{"1 - &DUMMYFILE ENTRY|1|0|0|1", "2 - C:\\A|4|0|0|4"}));
}

TEST_F(DetailTable, ClosingTwiceIsHarmless) {
  DbaseState state;
  init_dbase_library(state);
  create_detail_table(state, "TWICE");
  append_detail_record(state, "00:00:01.0", 0x3E, 6, "", 0);
  close_all_tables(state);
  // The first close reset the table pointers, so this one and the destructor's find nothing to
  // close, and the append after it returns at its null check.
  close_all_tables(state);
  append_detail_record(state, "00:00:01.0", 0x3E, 6, "", 0);  // after close: nothing
  EXPECT_EQ(std::filesystem::file_size("TWICE.DBF"), kHeader + kRecord + 1);
}

}  // namespace

}  // namespace tallyro
