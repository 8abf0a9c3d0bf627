/*
 * Exercises the dBASE table writer on real files, checking both what its calls report and the
 * bytes they leave on disk. The tests, but for one on number keys, share a fixture that holds the
 * creation context, a common three-field layout and handles to its fields. A typical test creates
 * a table, appends or changes rows, closes it and then reads the files back raw, through an index
 * walker or through a Perl reader. The close comes before the reading because rows and changes may
 * wait in memory until then. Failure tests point the context's console at a temporary file to
 * compare messages, and provoke errors through the file system, a size limit or a file layer that
 * fails on a chosen call.
 */
#include "xbase/xbase.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "xbase/cdx_check.h"
#include "xbase/table_files.h"
#include "xbase/xbase_test_support.h"

namespace {

using xbase::DbaseTable;
using xbase::FieldDef;
using xbase::Status;
using xbase::TagDef;

// Several tests hard-code sizes that follow from this layout. A record is one deletion-mark byte
// plus 6 + 4 + 6, so 17 bytes, and the header is 32 + 3 * 32 + 1 = 129 bytes. Changing a width
// here means changing those numbers and the literal rows too.
constexpr std::array<FieldDef, 3> kFields{{
    {.name = "NAME", .type = 'C', .width = 6, .decimals = 0},
    {.name = "QTY", .type = 'N', .width = 4, .decimals = 0},
    {.name = "PRICE", .type = 'N', .width = 6, .decimals = 2},
}};
// One ascending text key and one descending number key, so that a table with tags covers both key
// encodings and both directions.
constexpr std::array<TagDef, 2> kTags{{
    {.name = "BYNAME", .expression = "NAME", .descending = false},
    {.name = "BYQTY", .expression = "QTY", .descending = true},
}};

// The fixed date makes the header's date bytes predictable, and permission to replace lets a loop
// create the same table name again and again.
xbase::LibraryContext context() {
  xbase::LibraryContext c;
  c.replace_existing = true;
  c.fixed_date = xbase::DbfDate{2026, 12, 20};
  return c;
}

// The length is passed explicitly, so NUL bytes inside a field descriptor are kept. Nothing is
// checked against the end of the vector: callers assert the file size before they slice it.
std::string bytes_text(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + from, size);
}

// The three handles are shared state: each successful make() overwrites them, so they belong to
// the table made last. A test that makes a second table is done with the first by then.
struct XbaseFiles : xbase_test::InTableFolder {
  // Returns null when creation fails, leaving the handles as they were. It checks with EXPECT
  // because an ASSERT needs a function returning void.
  std::unique_ptr<DbaseTable> make(std::string_view name, bool with_tags) {
    auto table = DbaseTable::create(ctx, name, kFields,
                                    with_tags ? std::span<const TagDef>(kTags) : std::span<const TagDef>());
    EXPECT_TRUE(table);
    if (table) {
      name_ = *table->field("NAME");
      qty_ = *table->field("QTY");
      price_ = *table->field("PRICE");
    }
    return table;
  }
  // Leaves the new row current, so a test can go on assigning to it. PRICE gets the same number as
  // QTY: 2 is stored as "   2" and "  2.00". A failed ASSERT leaves this helper, not the test that
  // called it.
  void add(DbaseTable& t, std::string_view name, std::int64_t qty) {
    ASSERT_EQ(t.append_blank(), Status::ok);
    ASSERT_EQ(t.assign_text(name_, name), Status::ok);
    ASSERT_EQ(t.assign_number(qty_, qty), Status::ok);
    ASSERT_EQ(t.assign_number(price_, qty), Status::ok);
  }
  // Rows in the order the selected tag walks them, as "NAME:QTY".
  std::vector<std::string> walk(DbaseTable& t) {
    std::vector<std::string> out;
    // Starting at the top moves away from the current row, so a change still pending there is
    // written back and its key re-sorted before the first row is read.
    for (Status s = t.go_top(); s == Status::ok && !t.eof(); s = t.skip()) {
      std::string n = t.read_text(name_);
      // For an all-blank name find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
      // string is erased and the entry starts with the colon.
      n.erase(n.find_last_not_of(' ') + 1);
      out.push_back(n + ":" + std::to_string(t.read_number(qty_)));
    }
    return out;
  }
  // The framework builds a new fixture object for each test, so a console or flag changed in one
  // test does not reach the next.
  xbase::LibraryContext ctx = context();
  xbase::FieldHandle name_, qty_, price_;
};

TEST_F(XbaseFiles, TableWithoutTagsHasTheDbaseThreeLayoutByteForByte) {
  {
    auto t = make("PLAIN", false);
    // The streaming way to add rows: append_start once, then for each row blank_record, the
    // assignments and append. blank_record clears what the previous row left in the buffer.
    t->append_start();
    // The second row overflows every field: the name is cut to "toolon", 12345 needs five places
    // of four, and 12345.00 needs eight of six, so the two numbers become ten stars in a row. The
    // third has an empty name and a sign to fit in.
    const std::pair<const char*, std::int64_t> rows[] = {{"ab", 0}, {"toolongname", 12345}, {"", -7}};
    for (const auto& [name, qty] : rows) {
      t->blank_record();
      ASSERT_EQ(t->assign_text(name_, name), Status::ok);
      ASSERT_EQ(t->assign_number(qty_, qty), Status::ok);
      ASSERT_EQ(t->assign_number(price_, qty), Status::ok);
      ASSERT_EQ(t->append(), Status::ok);
    }
    ASSERT_EQ(t->close(), Status::ok);
  }
  const auto f = cdx_check::read_bytes("PLAIN.DBF");
  // 129 and 17 bytes. With three rows and the closing mark the file must be 129 + 51 + 1 = 181
  // bytes.
  const std::size_t header = 32 + 3 * 32 + 1, record = 1 + 6 + 4 + 6;
  ASSERT_EQ(f.size(), header + 3 * record + 1);
  EXPECT_EQ(f[0], 0x03);
  EXPECT_EQ(f[1], 126);  // 2026 - 1900
  EXPECT_EQ(f[2], 12);
  EXPECT_EQ(f[3], 20);
  // Numbers in the header are little-endian: the row count takes four bytes, the header and record
  // lengths two each.
  EXPECT_EQ(f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24, 3);
  EXPECT_EQ(f[8] | f[9] << 8, static_cast<int>(header));
  EXPECT_EQ(f[10] | f[11] << 8, static_cast<int>(record));
  EXPECT_EQ(f[28], 0) << "no index, no structural-index flag";
  // A field descriptor opens with an 11-byte name filled up with NULs, then the type letter. The
  // explicit 12 keeps the string from ending at the first NUL.
  EXPECT_EQ(bytes_text(f, 32, 12), std::string("NAME\0\0\0\0\0\0\0C", 12));
  // In each 32-byte descriptor, byte 16 is the width and byte 17 the number of decimals; NAME
  // starts at 32, QTY at 64 and PRICE at 96.
  EXPECT_EQ(f[32 + 16], 6);
  EXPECT_EQ(bytes_text(f, 64, 12), std::string("QTY\0\0\0\0\0\0\0\0N", 12));
  EXPECT_EQ(f[96 + 16], 6);
  EXPECT_EQ(f[96 + 17], 2);
  EXPECT_EQ(f[header - 1], 0x0D);
  // Each row begins with a blank deletion mark. The first is the mark, "ab" padded to six, "   0"
  // and "  0.00".
  EXPECT_EQ(bytes_text(f, header, 3 * record),
            " ab       0  0.00"
            " toolon**********"
            "         -7 -7.00");
  EXPECT_EQ(f.back(), 0x1A);
}

TEST_F(XbaseFiles, NumbersAreRightAlignedAndTooWideValuesAreStars) {
  // Ten places hold the largest unsigned 32-bit value exactly, while 10000000000 needs eleven, so
  // values beyond 32 bits must be neither truncated nor wrapped.
  constexpr std::array<FieldDef, 1> one{{{.name = "N", .type = 'N', .width = 10, .decimals = 0}}};
  // The sign takes a place of its own: 99 fits two places, but -10 needs three and becomes stars.
  constexpr std::array<FieldDef, 1> two{{{.name = "N", .type = 'N', .width = 2, .decimals = 0}}};
  struct Case {
    std::span<const FieldDef> field;
    std::int64_t value;
    const char* text;
  } cases[] = {
      {one, 0, "         0"},          {one, 13, "        13"},
      {one, 4294967295, "4294967295"}, {one, 10000000000, "**********"},
      {one, -5, "        -5"},         {two, 99, "99"},
      {two, 100, "**"},                {two, -10, "**"},
      {two, 255, "**"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The same file is made anew for each case. That works because the table of the previous round
    // was destroyed, and so closed, at the end of its scope; a file still open in this run would
    // be refused.
    auto t = DbaseTable::create(ctx, "NUM", c.field, {});
    ASSERT_TRUE(t);
    const auto field = *t->field("N");
    ASSERT_EQ(t->append_blank(), Status::ok);
    ASSERT_EQ(t->assign_number(field, c.value), Status::ok);
    EXPECT_EQ(t->read_text(field), c.text);
    // Stars hold no digits, so the number behind them is lost and the field reads back as 0.
    const bool overflow = c.text[0] == '*';
    EXPECT_EQ(t->read_number(field), overflow ? 0 : c.value);
  }
}

TEST_F(XbaseFiles, TextIsLeftAlignedPaddedAndCut) {
  auto t = make("TEXT", false);
  ASSERT_EQ(t->append_blank(), Status::ok);
  // All cases overwrite the same row, so the order matters: " x " comes after a value that filled
  // the field, and shows that the old characters are padded over.
  const std::pair<const char*, const char*> cases[] = {
      {"", "      "}, {"a", "a     "}, {"abcdef", "abcdef"}, {"abcdefgh", "abcdef"}, {" x ", " x    "}};
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    ASSERT_EQ(t->assign_text(name_, in), Status::ok);
    EXPECT_EQ(t->read_text(name_), out);
  }
}

TEST_F(XbaseFiles, WideTextFieldsTakeEveryLengthWhole) {
  // A text is copied and padded a word at a time: lengths around the word size and the
  // field width are where a byte would be lost, doubled or left unpadded.
  constexpr std::array<FieldDef, 2> fields{{
      {.name = "LEFT", .type = 'C', .width = 3, .decimals = 0},
      {.name = "WIDE", .type = 'C', .width = 21, .decimals = 0},
  }};
  auto t = DbaseTable::create(ctx, "WIDE", fields, {});
  ASSERT_TRUE(t);
  const xbase::FieldHandle left = *t->field("LEFT"), wide = *t->field("WIDE");
  const std::string source = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 20, 21, 22, 26}) {
    SCOPED_TRACE(length);
    t->blank_record();
    // Assigned before WIDE, so that a copy reaching back over the start of its field would damage
    // these letters.
    ASSERT_EQ(t->assign_text(left, "xyz"), Status::ok);
    ASSERT_EQ(t->assign_text(wide, std::string_view(source).substr(0, length)), Status::ok);
    // Lengths 22 and 26 are cut to 21. Shorter texts are filled up with blanks, and length 0 gives
    // a field of blanks only.
    std::string want = source.substr(0, std::min<std::size_t>(length, 21));
    want.resize(21, ' ');
    EXPECT_EQ(t->read_text(wide), want);
    EXPECT_EQ(t->read_text(left), "xyz") << "the field before is untouched";
  }
}

// A key is the IEEE double with its most significant byte first, changed so that plain byte
// comparison gives numeric order: a non-negative value has its sign bit set, a negative one has
// all its bits inverted. For 1, 3F F0 becomes BF F0; for -1, BF F0 00 becomes 40 0F FF.
TEST(NumericKey, BytesAndOrderMatchTheIndexEncoding) {
  using Bytes = std::array<std::uint8_t, 8>;
  EXPECT_EQ(xbase::numeric_key(0), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // Negative zero has its sign bit set, so inverting it like other negatives would give 7F FF and
  // so on. It must share the key of zero, or equal values would sort apart.
  EXPECT_EQ(xbase::numeric_key(-0.0), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(xbase::numeric_key(1), (Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(xbase::numeric_key(13), (Bytes{0xC0, 0x2A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(xbase::numeric_key(-1), (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Runs through both signs, fractions and the edges of 8, 16 and 32 bits. std::array compares its
  // unsigned bytes from the first on, which is the order an index of raw key bytes needs.
  const double ascending[] = {-1e9, -13, -1, -0.5, 0, 0.5, 1, 2, 13, 255, 256, 65535, 4294967295.0};
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    SCOPED_TRACE(ascending[i]);
    EXPECT_LT(xbase::numeric_key(ascending[i - 1]), xbase::numeric_key(ascending[i]));
  }
}

TEST_F(XbaseFiles, FileNamesGetTheExtensionOnlyWhenTheyHaveNone) {
  // The dot in the directory's name must not be taken for the start of an extension, so
  // "dir.d/plain" still gets ".DBF".
  std::filesystem::create_directory("dir.d");
  struct Case {
    const char* given;
    const char* table;
    const char* index;
  } cases[] = {
      {"RESULT", "RESULT.DBF", "RESULT.CDX"},
      {"RESULT.TAB", "RESULT.TAB", "RESULT.CDX"},
      {"Mixed.dbf", "Mixed.dbf", "Mixed.CDX"},
      {"dir.d/plain", "dir.d/plain.DBF", "dir.d/plain.CDX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto t = make(c.given, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->file_name(), c.table);
    EXPECT_EQ(t->index_file_name(), c.index);
    EXPECT_TRUE(std::filesystem::exists(c.table));
    EXPECT_TRUE(std::filesystem::exists(c.index));
  }
}

TEST_F(XbaseFiles, CreationReplacesOnlyWhenTheContextSaysSo) {
  {
    auto t = make("KEEP", true);
    for (int i = 0; i < 50; ++i) add(*t, std::to_string(i), i);
  }
  // Measured after the block above has closed the table: 129 + 50 * 17 + 1 = 980 bytes.
  const auto big = std::filesystem::file_size("KEEP.DBF");

  std::FILE* console = std::tmpfile();
  ctx.console = console;
  ctx.replace_existing = false;
  EXPECT_FALSE(DbaseTable::create(ctx, "KEEP", kFields, kTags));
  EXPECT_EQ(std::filesystem::file_size("KEEP.DBF"), big) << "a refused create leaves the file alone";
  // A stream that was written to must be repositioned before it is read; this also takes the
  // reading back to the first message.
  std::rewind(console);
  char message[256] = {};
  ASSERT_NE(std::fgets(message, sizeof message, console), nullptr);
  EXPECT_NE(std::string(message).find("KEEP.DBF"), std::string::npos) << message;
  std::fclose(console);

  // Restores the permission to replace and drops the console that was just closed, so that no
  // later message goes to a dead stream.
  ctx = context();
  {
    auto t = make("KEEP", true);
    add(*t, "one", 1);
  }
  // One row only: 129 + 17 + 1 = 147 bytes. A file opened without being cut would still show the
  // 980 of the old table.
  EXPECT_EQ(std::filesystem::file_size("KEEP.DBF"), 32 + 3 * 32 + 1 + 17 + 1u);
  const auto walk = cdx_check::walk_tag(cdx_check::read_bytes("KEEP.CDX"), "BYNAME", ' ');
  ASSERT_EQ(walk.error, "");
  ASSERT_EQ(walk.keys.size(), 1u) << "the old index is gone, not extended";
}

TEST_F(XbaseFiles, AFileThisRunHasOpenIsNeverReplaced) {
  // Replacing the capture log being read, or the report being written, would destroy it.
  const char* const held_files[] = {"INPUT.LOG", "BUSY.DBF", "BUSY.CDX"};
  // A table name with an extension stands for that very file, so the first case aims at the log
  // itself. The other two hold one file of the pair at a time. When just the index is held, the
  // table file must survive as well, so both have to be checked before either is emptied.
  const struct {
    const char* table;
    const char* held;
  } cases[] = {{"INPUT.LOG", "INPUT.LOG"}, {"BUSY", "BUSY.DBF"}, {"BUSY", "BUSY.CDX"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    // Rewritten in each round; the temporary stream closes at the end of the statement, so the
    // file is not held by this line. Each file is seven bytes long.
    for (const char* name : held_files) std::ofstream(name) << "keep me";
    // Opened for reading only, which is enough to count as in use.
    std::FILE* held = std::fopen(c.held, "r");
    ASSERT_NE(held, nullptr);
    std::FILE* console = std::tmpfile();
    ctx.console = console;
    EXPECT_FALSE(DbaseTable::create(ctx, c.table, kFields, kTags));
    std::fclose(held);
    for (const char* name : held_files)
      EXPECT_EQ(std::filesystem::file_size(name), 7u) << name << " is left as it was";
    std::rewind(console);
    char message[256] = {};
    ASSERT_NE(std::fgets(message, sizeof message, console), nullptr);
    EXPECT_NE(std::string(message).find(std::string("\"") + c.held + "\" is in use by this run"),
              std::string::npos) << message;
    std::fclose(console);
  }
  // The console of the last round is closed. BUSY.DBF and BUSY.CDX still hold their seven bytes,
  // so the creation below really has something to replace.
  ctx = context();
  EXPECT_TRUE(make("BUSY", true)) << "once closed, the file is replaced as usual";
}

TEST_F(XbaseFiles, UncreatableTablesAndBadDefinitionsGiveNoTableAndAMessage) {
  // Eleven characters would fill the descriptor's name area and leave no room for the closing NUL;
  // ten is the longest name.
  constexpr std::array<FieldDef, 1> long_name{{{.name = "ELEVENCHARS", .type = 'C', .width = 5, .decimals = 0}}};
  constexpr std::array<FieldDef, 1> bad_type{{{.name = "D", .type = 'D', .width = 8, .decimals = 0}}};
  constexpr std::array<TagDef, 1> unknown_field{{{.name = "T", .expression = "NOPE", .descending = false}}};
  struct Case {
    const char* label;
    const char* name;
    std::span<const FieldDef> fields;
    std::span<const TagDef> tags;
  } cases[] = {
      {"missing directory", "no/such/dir/T", kFields, {}},
      {"field name too long", "T1", long_name, {}},
      {"field type not written", "T2", bad_type, {}},
      {"tag on no field", "T3", kFields, unknown_field},
      {"no fields", "T4", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::FILE* console = std::tmpfile();
    ctx.console = console;
    EXPECT_FALSE(DbaseTable::create(ctx, c.name, c.fields, c.tags));
    // The position in the stream has moved from 0, so something was printed; the wording is left
    // open here.
    EXPECT_GT(std::ftell(console), 0) << "the failure is reported";
    std::fclose(console);
  }
  // The cases get to different points before they fail, and none may leave a table or index file
  // behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "nothing half-made is left";
}

TEST_F(XbaseFiles, WriteFailuresAreReportedOnceOnTheConsole) {
  // The device can be opened but refuses each write with ENOSPC, so the failure comes from writing
  // the header and not from opening the file.
  std::filesystem::create_symlink("/dev/full", "FULL.DBF");  // every write fails: no space
  std::FILE* console = std::tmpfile();
  ctx.console = console;
  // The write error has to be noticed before create returns, though no row has been added yet.
  EXPECT_FALSE(DbaseTable::create(ctx, "FULL", kFields, {}));
  std::rewind(console);
  char message[256] = {};
  ASSERT_NE(std::fgets(message, sizeof message, console), nullptr);
  EXPECT_EQ(std::string(message), "dBASE error: cannot write table \"FULL.DBF\": No space left on device\n");
  EXPECT_EQ(std::fgets(message, sizeof message, console), nullptr) << "one message, not one per write";
  std::fclose(console);
}

TEST_F(XbaseFiles, IndexFailureRemovesTheNewTable) {
  // With a directory in the index's place the table alone could be made. A table without its index
  // would be incomplete, so creation has to take it away again.
  std::filesystem::create_directory("BOTH.CDX");  // an index file that cannot be opened
  std::FILE* console = std::tmpfile();
  ctx.console = console;
  EXPECT_FALSE(DbaseTable::create(ctx, "BOTH", kFields, kTags));
  EXPECT_FALSE(std::filesystem::exists("BOTH.DBF"));
  EXPECT_GT(std::ftell(console), 0);
  std::fclose(console);
}

TEST_F(XbaseFiles, SeekFindsExactKeysAndChangesAreWrittenBackOnTheNextMove) {
  auto t = make("SEEK", true);
  const auto byname = *t->tag("BYNAME");
  add(*t, "alpha", 1);
  add(*t, "beta", 2);
  add(*t, "alp", 3);

  ASSERT_EQ(t->seek(byname, "alpha"), Status::ok);
  EXPECT_EQ(t->current_row(), 1u);
  // The new quantity is in the record buffer at first. The seeks that follow, failed ones
  // included, move away from row 1, and the last one reads 40 back from the table.
  ASSERT_EQ(t->assign_number(qty_, 40), Status::ok);
  EXPECT_EQ(t->seek(byname, "al"), Status::not_found) << "a shorter key is not a match";
  EXPECT_EQ(t->seek(byname, "alphabet"), Status::not_found) << "cut to the width it would be 'alphab'";
  // Keys are compared at full width, padded with blanks: "alp   " is a key of its own although
  // "alpha " begins with the same letters.
  ASSERT_EQ(t->seek(byname, "alp"), Status::ok);
  EXPECT_EQ(t->current_row(), 3u);
  ASSERT_EQ(t->seek(byname, "alpha"), Status::ok);
  EXPECT_EQ(t->read_number(qty_), 40) << "the change was kept when the seek moved away";

  // Of equal keys a seek finds the first in the tag's own order: the lowest row when
  // ascending, the highest when descending.
  add(*t, "beta", 2);
  // The rows now hold 40, 2, 3 and 2, so rows 2 and 4 share the key and the descending tag comes
  // to row 4 first.
  ASSERT_EQ(t->seek(*t->tag("BYQTY"), "2"), Status::ok);
  EXPECT_EQ(t->current_row(), 4u);
  // A number key is read as its value, whatever its text: blanks, a sign, decimals.
  for (const std::string& key : {std::string(300, ' ') + "3", std::string("3.00"), std::string(" +3 ")}) {
    ASSERT_EQ(t->seek(*t->tag("BYQTY"), key), Status::ok) << "\"" << key << "\"";
    EXPECT_EQ(t->current_row(), 3u);
  }
  // The sign counts: no row holds -3, and 3 is no match for it.
  EXPECT_EQ(t->seek(*t->tag("BYQTY"), "-3"), Status::not_found);
  // The same two rows share the name "beta", but this tag ascends and so gives the lower row.
  ASSERT_EQ(t->seek(byname, "beta"), Status::ok);
  EXPECT_EQ(t->current_row(), 2u);

  // A key field changed after the lookup was built is found under its new value.
  ASSERT_EQ(t->seek(byname, "alpha"), Status::ok);
  ASSERT_EQ(t->assign_text(name_, "gamma"), Status::ok);
  // Leaving row 1 writes "gamma" back, and the lookup has to drop "alpha" as well as gain the new
  // key; the next two seeks test one half each.
  ASSERT_EQ(t->seek(byname, "beta"), Status::ok);
  EXPECT_EQ(t->seek(byname, "alpha"), Status::not_found);
  ASSERT_EQ(t->seek(byname, "gamma"), Status::ok);
  EXPECT_EQ(t->current_row(), 1u);
}

TEST_F(XbaseFiles, TagOrderFollowsChangedKeysAndDescendingTagsListEqualKeysLatestFirst) {
  auto t = make("ORDER", true);
  add(*t, "c", 5);
  add(*t, "a", 7);
  add(*t, "b", 5);
  add(*t, "d", 1);
  ASSERT_EQ(t->select_tag(t->tag("BYNAME")), Status::ok);
  EXPECT_EQ(walk(*t), (std::vector<std::string>{"a:7", "b:5", "c:5", "d:1"}));
  // The expected list is the same as by name, but for another reason: 7 comes first, then the two
  // fives with row 3 (b) before row 1 (c), then 1.
  ASSERT_EQ(t->select_tag(t->tag("BYQTY")), Status::ok);
  EXPECT_EQ(walk(*t), (std::vector<std::string>{"a:7", "b:5", "c:5", "d:1"}));

  // Row 4 is "d". Its quantity goes from 1 to 9, which takes it from the last place to the first
  // once the walk's go_top has written it back.
  ASSERT_EQ(t->go_to(4), Status::ok);
  ASSERT_EQ(t->assign_number(qty_, 9), Status::ok);
  EXPECT_EQ(walk(*t), (std::vector<std::string>{"d:9", "a:7", "b:5", "c:5"}));
  // With no tag selected the walk follows the row numbers, so this shows the order of adding, with
  // the changed value in row 4.
  ASSERT_EQ(t->select_tag(std::nullopt), Status::ok);
  EXPECT_EQ(walk(*t), (std::vector<std::string>{"c:5", "a:7", "b:5", "d:9"}));

  // A key changed in the middle of a walk: the walk goes on from the row's new place.
  ASSERT_EQ(t->select_tag(t->tag("BYNAME")), Status::ok);
  ASSERT_EQ(t->go_top(), Status::ok);  // a
  ASSERT_EQ(t->assign_text(name_, "e"), Status::ok);
  // "a" has become "e" and now sorts behind "d", so nothing follows it. Going on from the old
  // place would have led to "b".
  EXPECT_EQ(t->skip(), Status::end_of_table);
  EXPECT_TRUE(t->eof());
}

TEST_F(XbaseFiles, RowsWithoutTagsGoStraightToTheFileAndCanBeReadAndChanged) {
  auto t = make("STREAM", false);
  t->append_start();
  for (int i = 1; i <= 5; ++i) {
    t->blank_record();
    ASSERT_EQ(t->assign_text(name_, "r" + std::to_string(i)), Status::ok);
    ASSERT_EQ(t->assign_number(qty_, i), Status::ok);
    ASSERT_EQ(t->append(), Status::ok);
  }
  ASSERT_EQ(t->flush(), Status::ok);
  // A tagless table can go back to a row already handed to the file, and then return to streaming.
  ASSERT_EQ(t->go_to(2), Status::ok);
  EXPECT_EQ(t->read_number(qty_), 2);
  ASSERT_EQ(t->assign_number(qty_, 22), Status::ok);
  // Row 2 is current with an unwritten change. append_start has to write it and let go of the row,
  // so that the blank_record after it clears a buffer that belongs to no row.
  t->append_start();
  t->blank_record();  // must not blank row 2
  ASSERT_EQ(t->assign_text(name_, "r6"), Status::ok);
  ASSERT_EQ(t->append(), Status::ok);
  ASSERT_EQ(t->close(), Status::ok);

  const auto reading = xbase_test::read_with_perl("STREAM.DBF");
  ASSERT_EQ(reading.error, "");
  // PRICE was never assigned, and row 6 has no quantity either. Such fields stay blank and read as
  // empty, not as 0.
  EXPECT_EQ(reading.rows, (std::vector<std::string>{"1 - r1|1|", "2 - r2|22|", "3 - r3|3|", "4 - r4|4|",
                                                     "5 - r5|5|", "6 - r6||"}));
}

TEST_F(XbaseFiles, RowsFilledInPlaceJoinTheTableAsAppendedOnesDo) {
  // The pointer is to a whole 17-byte record. Byte 0 is the deletion mark and stays blank, so the
  // 16 characters of the fields go in from row + 1.
  auto fill = [](std::uint8_t* row, std::string_view fields) {
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row), 17), std::string(17, ' ')) << "a blank row";
    std::copy(fields.begin(), fields.end(), row + 1);
  };
  auto t = make("INPLACE", false);
  ASSERT_EQ(t->record_length(), 17u);
  add(*t, "beta", 2);
  ASSERT_EQ(t->go_to(1), Status::ok);
  // The next append_in_place must write this change first, since it leaves no row current.
  ASSERT_EQ(t->assign_number(qty_, 5), Status::ok);  // still only in the record buffer
  fill(t->append_in_place(), "alpha    7  1.50");
  EXPECT_EQ(t->current_row(), 0u);
  t->blank_record();  // belongs to no row: changes nothing in the table
  fill(t->append_in_place(), "delta   12  3.25");
  // Streaming goes on after rows filled in place, and both kinds are numbered in one sequence:
  // beta, alpha, delta and omega are rows 1 to 4.
  t->append_start();
  t->blank_record();
  ASSERT_EQ(t->assign_text(name_, "omega"), Status::ok);
  ASSERT_EQ(t->append(), Status::ok);
  EXPECT_EQ(t->row_count(), 4u);
  ASSERT_EQ(t->go_to(1), Status::ok);
  EXPECT_EQ(t->read_number(qty_), 5) << "the change to row 1 was written before the new rows";
  ASSERT_EQ(t->go_to(3), Status::ok);
  EXPECT_EQ(t->read_text(name_), "delta ");
  ASSERT_EQ(t->close(), Status::ok);
  EXPECT_EQ(t->append_in_place(), nullptr) << "closed";
  const auto reading = xbase_test::read_with_perl("INPLACE.DBF");
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.rows,
            (std::vector<std::string>{"1 - beta|5|2", "2 - alpha|7|1.5", "3 - delta|12|3.25", "4 - omega||"}));

  // A table with tags takes rows in place too: their keys are read once they are filled,
  // also by a lookup built before they came.
  auto tagged = make("TAGGED", true);
  const auto byname = *tagged->tag("BYNAME");
  add(*tagged, "m", 5);
  // This seek builds the lookup while the table has a single row, so the rows added below must be
  // brought into it later.
  ASSERT_EQ(tagged->seek(byname, "m"), Status::ok);
  ASSERT_EQ(tagged->assign_number(qty_, 6), Status::ok);  // written back before the new row
  // The row is still blank when append_in_place returns and is filled afterwards. Its key can
  // therefore not be taken in that call, but has to wait for a later one.
  fill(tagged->append_in_place(), "b        9  1.00");
  fill(tagged->append_in_place(), "z        1  2.00");
  EXPECT_EQ(tagged->row_count(), 3u);
  ASSERT_EQ(tagged->seek(byname, "b"), Status::ok);
  EXPECT_EQ(tagged->current_row(), 2u);
  ASSERT_EQ(tagged->seek(*tagged->tag("BYQTY"), "1"), Status::ok);
  EXPECT_EQ(tagged->current_row(), 3u);
  ASSERT_EQ(tagged->select_tag(byname), Status::ok);
  EXPECT_EQ(walk(*tagged), (std::vector<std::string>{"b:9", "m:6", "z:1"}));
  ASSERT_EQ(tagged->close(), Status::ok);
  const auto tagged_reading = xbase_test::read_with_perl("TAGGED.DBF", "TAGGED.CDX", {"BYNAME:C", "BYQTY:N"});
  ASSERT_EQ(tagged_reading.error, "");
  // Row 1 keeps PRICE 5 from add(): just its quantity was changed to 6.
  EXPECT_EQ(tagged_reading.rows, (std::vector<std::string>{"1 - m|6|5", "2 - b|9|1", "3 - z|1|2"}));
  EXPECT_EQ(tagged_reading.keys.at("BYNAME"),
            (std::vector<std::pair<unsigned long, std::string>>{{2, "b"}, {1, "m"}, {3, "z"}}));
}

// Enough rows to pass the size at which gathered rows are written out, twice: every row
// lands at its own place with nothing lost or doubled at the seams, however the table
// ends, and a row read back or changed while later rows wait to be written is the
// file's own.
TEST_F(XbaseFiles, ManyRowsFilledInPlaceAreAllWrittenInOrder) {
  constexpr int rows = 150000;  // 17-byte rows: 2.4 MiB
  // The ways a table can end: both an explicit close and the destructor must write the waiting
  // rows, the row count and the end mark. The third adds a change to an old row while new ones are
  // queued.
  enum class End { close, destructor, change_then_close };
  struct Case {
    const char* label;
    End end;
  } cases[] = {
      {"closed", End::close},
      {"left to its destructor", End::destructor},
      {"a written row changed among queued ones, then closed", End::change_then_close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = make("MANY", false);
    for (int i = 0; i < rows; ++i) {
      std::uint8_t* row = t->append_in_place();
      ASSERT_NE(row, nullptr);
      // The longest number, 149999, has six digits and just fills NAME, so no copy runs into the
      // next field.
      const std::string name = std::to_string(i);
      std::copy(name.begin(), name.end(), row + 1);
    }
    EXPECT_EQ(t->row_count(), static_cast<std::uint32_t>(rows)) << "every row handed out counts at once";
    // Shows the start of the stored row: the mark and "70000", to which "   42" is added if the
    // row is changed. The first of those blanks is the sixth place of NAME, the other four
    // characters are QTY.
    std::string changed = " 70000";
    if (c.end == End::change_then_close) {
      // Rows count from 1 and names from 0, so row 70001 holds "70000". It starts 70000 * 17 =
      // 1190000 bytes into the rows.
      ASSERT_EQ(t->go_to(70001), Status::ok);
      EXPECT_EQ(t->read_text(name_), "70000 ");
      ASSERT_EQ(t->assign_number(qty_, 42), Status::ok);
      changed += "   42";
      std::uint8_t* row = t->append_in_place();  // writes the change back first
      ASSERT_NE(row, nullptr);
      row[1] = 'z';
    }
    if (c.end == End::destructor) {
      t.reset();
    } else {
      ASSERT_EQ(t->close(), Status::ok);
    }
    const int stored = rows + (c.end == End::change_then_close ? 1 : 0);
    const auto f = cdx_check::read_bytes("MANY.DBF");
    const std::size_t header = 32 + 32 * kFields.size() + 1;
    ASSERT_EQ(f.size(), header + static_cast<std::size_t>(stored) * 17u + 1);
    EXPECT_EQ(f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24, stored);
    for (int i = 0; i < rows; ++i) {
      std::string want = i == 70000 ? changed : " " + std::to_string(i);
      want.resize(17, ' ');
      // ASSERT stops at the first wrong row; one shifted byte would otherwise report every row
      // after it.
      ASSERT_EQ(bytes_text(f, header + static_cast<std::size_t>(i) * 17, 17), want) << "row " << i + 1;
    }
    if (stored > rows) {
      EXPECT_EQ(bytes_text(f, header + rows * 17u, 17), " z" + std::string(15, ' '));
    }
    EXPECT_EQ(f.back(), 0x1A);
  }
}

// A field widened after rows were written, more of them than one gathered write or one
// piece of the rewrite holds: the rows in the file, those still gathered and those added
// afterwards all have the new layout.
TEST_F(XbaseFiles, WideningAFieldRewritesTheRowsBeforeItAndLaterRowsFollow) {
  constexpr int before = 150000;  // 17-byte rows: 2.4 MiB
  auto t = make("WIDEN", false);
  // Gives the 16 field characters of a row in the old layout. Taking i modulo 10000 keeps the
  // quantity within four digits, and row 6 holds the stars of a number that did not fit.
  const auto old_row = [](int i) {
    std::string name = std::to_string(i);
    name.resize(6, ' ');
    std::string qty = i == 5 ? "****" : std::to_string(i % 10000);
    qty.insert(0, 4 - qty.size(), ' ');
    return name + qty + "  1.25";
  };
  for (int i = 0; i < before; ++i) {
    std::uint8_t* row = t->append_in_place();
    ASSERT_NE(row, nullptr);
    const std::string fields = old_row(i);
    std::copy(fields.begin(), fields.end(), row + 1);
  }
  // Two rewrites one after the other: QTY takes the record from 17 to 20 bytes, then NAME takes it
  // to 22. The second has to start from the layout the first one left.
  ASSERT_EQ(t->widen_field(qty_, 7), Status::ok);
  ASSERT_EQ(t->widen_field(name_, 8), Status::ok);
  EXPECT_EQ(t->record_length(), 22u);
  EXPECT_EQ(t->row_count(), static_cast<std::uint32_t>(before));
  std::uint8_t* row = t->append_in_place();
  ASSERT_NE(row, nullptr);
  // A row handed out now must have the new length and be blank over all of it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(row), 22), std::string(22, ' '));
  // Eight characters of name, seven of quantity and six of price: 21 with none to spare, so a
  // field boundary in the wrong place would show.
  const std::string in_place = "inplace " + std::string("1234567") + " 99.00";
  std::copy(in_place.begin(), in_place.end(), row + 1);
  t->append_start();
  t->blank_record();
  ASSERT_EQ(t->assign_text(name_, "appended"), Status::ok);
  ASSERT_EQ(t->assign_number(qty_, 7654321), Status::ok);
  ASSERT_EQ(t->append(), Status::ok);
  ASSERT_EQ(t->close(), Status::ok);

  const auto f = cdx_check::read_bytes("WIDEN.DBF");
  const std::size_t header = 32 + 32 * kFields.size() + 1;
  ASSERT_EQ(f.size(), header + static_cast<std::size_t>(before + 2) * 22u + 1);
  EXPECT_EQ(f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24, before + 2);
  EXPECT_EQ(f[10] | f[11] << 8, 22);
  EXPECT_EQ(f[32 + 16], 8) << "NAME";
  EXPECT_EQ(f[64 + 16], 7) << "QTY";
  EXPECT_EQ(f[96 + 16], 6) << "PRICE";
  for (int i = 0; i < before; ++i) {
    const std::string old = old_row(i);
    // A number gains its blanks on the left and stays right-aligned: "  12" becomes "     12".
    // Stars are spread over the new width, so that the field still reads as an overflow and not as
    // blanks followed by stars. Names gain their two blanks on the right.
    const std::string qty = i == 5 ? "*******" : "   " + old.substr(6, 4);
    ASSERT_EQ(bytes_text(f, header + static_cast<std::size_t>(i) * 22, 22),
              " " + old.substr(0, 6) + "  " + qty + old.substr(10))
        << "row " << i + 1;
  }
  EXPECT_EQ(bytes_text(f, header + before * 22u, 22), " " + in_place);
  // PRICE was not assigned in the streamed row and stays six blanks, while the other two fields
  // are filled to their last place.
  EXPECT_EQ(bytes_text(f, header + (before + 1) * 22u, 22), " appended7654321      ");
  EXPECT_EQ(f.back(), 0x1A);
}

TEST_F(XbaseFiles, AWidenedTableReadsBackElsewhereAndBadWideningsChangeNothing) {
  auto t = make("WIDER", false);
  add(*t, "a", 12);
  add(*t, "b", 999);
  EXPECT_EQ(t->widen_field(qty_, 4), Status::bad_definition) << "not wider";
  EXPECT_EQ(t->widen_field(qty_, 21), Status::bad_definition) << "no number is that wide";
  // The three fields have handles 0 to 2, so 3 is the first one that names no field.
  EXPECT_EQ(t->widen_field(xbase::FieldHandle{3}, 9), Status::no_such_field);
  ASSERT_EQ(t->go_to(2), Status::ok);
  ASSERT_EQ(t->assign_number(qty_, 77), Status::ok);  // written back before the rewrite
  ASSERT_EQ(t->widen_field(qty_, 6), Status::ok);
  // The rewrite leaves no row current, so a row has to be chosen again before it is read or
  // changed.
  EXPECT_EQ(t->current_row(), 0u);
  add(*t, "c", 1);
  // add() left row 3 current with quantity 1. The new value needs all six places, which the old
  // width would have turned into stars.
  ASSERT_EQ(t->assign_number(qty_, 123456), Status::ok);
  ASSERT_EQ(t->close(), Status::ok);
  EXPECT_EQ(t->widen_field(qty_, 8), Status::io_error) << "closed";
  const auto reading = xbase_test::read_with_perl("WIDER.DBF");
  ASSERT_EQ(reading.error, "");
  EXPECT_EQ(reading.fields, (std::vector<std::string>{"NAME C 6 0", "QTY N 6 0", "PRICE N 6 2"}));
  EXPECT_EQ(reading.rows, (std::vector<std::string>{"1 - a|12|12", "2 - b|77|999", "3 - c|123456|1"}));

  auto tagged = make("TAGGED", true);
  add(*tagged, "x", 1);
  // The refusal leaves the table usable: it closes without an error and QTY still has its four
  // places.
  EXPECT_EQ(tagged->widen_field(qty_, 6), Status::bad_definition) << "rows kept with their keys";
  ASSERT_EQ(tagged->close(), Status::ok);
  const auto tagged_reading = xbase_test::read_with_perl("TAGGED.DBF");
  EXPECT_EQ(tagged_reading.fields, (std::vector<std::string>{"NAME C 6 0", "QTY N 4 0", "PRICE N 6 2"}));
}

// A write that fails after the table was made (the file size limit reached on the
// way) fails the table once, with the reason, however late the failed write is found.
TEST_F(XbaseFiles, AWriteFailingWhileRowsAreAppendedFailsTheTableWithOneMessage) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // The default action of this signal ends the process; ignored, it lets the write return an error
  // the table can report.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);  // the write then fails with EFBIG
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limit = before;
  // Lowers just the soft limit, which a process may raise again by itself. 1.5 MiB has room for
  // the header, so creation succeeds and the failure comes while rows are added.
  limit.rlim_cur = 1536 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::FILE* console = std::tmpfile();
  ctx.console = console;
  auto t = make("LIMIT", false);
  // 20 MiB: more buffers than the table keeps in flight, so that the one that failed
  // has been written (and its error noted) before the last rows are appended, however
  // the writes are timed.
  constexpr int rows = 1200000;
  int added = 0;
  // Goes on asking after the first null, so the count also shows that the rows handed out stay
  // below the number wanted once the table has failed.
  for (int i = 0; i < rows; ++i) added += t->append_in_place() != nullptr ? 1 : 0;
  // The first close reports the failure. The second finds the table closed and has nothing left to
  // report.
  EXPECT_EQ(t->close(), Status::io_error);
  EXPECT_EQ(t->close(), Status::ok) << "closed already";
  // The limit and the signal setting hold for the whole process and would reach later tests.
  // Between setting and restoring them the body uses EXPECT, because an ASSERT would return with
  // both still in force.
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_LT(added, rows) << "the failure is seen while rows are still appended";
  std::rewind(console);
  char message[256] = {};
  ASSERT_NE(std::fgets(message, sizeof message, console), nullptr);
  EXPECT_EQ(std::string(message), "dBASE error: cannot write table \"LIMIT.DBF\": File too large\n");
  EXPECT_EQ(std::fgets(message, sizeof message, console), nullptr) << "one message, not one per write";
  std::fclose(console);
}

/// The system's files, but for the calls a test arms: from the armed call of one kind
/// on, that kind fails with the given error (once, or every time), as a full disk or a
/// failing device would make it.
class FaultyFiles final : public xbase::TableFiles {
 public:
  enum class Call { write, read, truncate, close };
  /// The `nth` next call of `call` (1: the next one) fails with `error`; the later ones
  /// too when `persistent`.
  void arm(Call call, int nth, int error, bool persistent) {
    // The kind, the error and the flag are plain members that fails() reads on whichever thread
    // makes the call. The test arms the layer before it appends rows, so they are set before those
    // rows can give the writer thread work.
    call_ = call;
    countdown_ = nth;
    error_ = error;
    persistent_ = persistent;
  }
  int failures() const { return failures_; }

  // A call chosen to fail does not reach the system at all: no bytes are written, and the caller
  // sees false with errno set, as from a real failure. Reading and truncating work the same way.
  bool write_at(int fd, std::uint64_t pos, const std::uint8_t* data, std::size_t size) override {
    return !fails(Call::write) && real().write_at(fd, pos, data, size);
  }
  bool read_at(int fd, std::uint64_t pos, std::uint8_t* data, std::size_t size) override {
    return !fails(Call::read) && real().read_at(fd, pos, data, size);
  }
  bool truncate(int fd, std::uint64_t size) override { return !fails(Call::truncate) && real().truncate(fd, size); }
  bool close(int fd) override {
    // The descriptor goes whatever the close reports, as the system's does.
    const bool closed = real().close(fd);
    // Asked after the real close, so that the errno set by fails() is the one the caller finds.
    return !fails(Call::close) && closed;
  }

 private:
  static xbase::TableFiles& real() { return xbase::system_table_files(); }
  // The writer thread writes too: the counters are shared with it.
  bool fails(Call call) {
    // A countdown of 0 means nothing is armed, which is also the state before the first arm().
    // Calls of another kind pass without being counted.
    if (call != call_ || countdown_.load() <= 0) return false;
    // With nth 2 the first call takes the countdown to 1 and passes, and the second takes it to 0
    // and fails. After that the calls pass again.
    if (--countdown_ > 0) return false;
    // Set back to 1, so that the next call of this kind is again the one that fails.
    if (persistent_) countdown_ = 1;
    ++failures_;
    // errno belongs to the thread, so it is set here on the thread that made the call, where the
    // table's code looks for the reason.
    errno = error_;
    return true;
  }
  Call call_ = Call::write;
  std::atomic<int> countdown_{0};
  int error_ = 0;
  bool persistent_ = false;
  std::atomic<int> failures_{0};
};

// Every failure of the file layer, met at whatever step of a table's life, fails that
// step and the table's close with io_error and one message naming the table and the
// error, and leaves no step hanging.
TEST_F(XbaseFiles, EveryFailureOfTheFilesIsReportedOnceAndFailsTheTable) {
  using Call = FaultyFiles::Call;
  // The same fault has to be met on different paths: rows gathered without tags, a flush with an
  // index, a row fetched again, and a rewrite to a new layout.
  enum class Work { rows_in_place, rows_with_tags, read_back, widen };
  struct Case {
    const char* what;
    Work work;
    Call call;
    // Counted from the moment of arming, so the writes made during creation do not count. For a
    // flush with tags, write 1 belongs to the index and write 2 to the rows, which is why the two
    // cases expect different messages.
    int nth;
    bool persistent;
    int error;
    const char* message;  // after "dBASE error: "
  } cases[] = {
      {"the writer thread's second buffer", Work::rows_in_place, Call::write, 2, false, EIO,
       "cannot write table \"FAULT.DBF\": Input/output error"},
      {"every write from the first buffer on", Work::rows_in_place, Call::write, 1, true, ENOSPC,
       "cannot write table \"FAULT.DBF\": No space left on device"},
      {"the index written on a flush", Work::rows_with_tags, Call::write, 1, false, ENOSPC,
       "cannot write index of \"FAULT.DBF\": No space left on device"},
      {"the rows of a table with tags", Work::rows_with_tags, Call::write, 2, false, ENOSPC,
       "cannot write table \"FAULT.DBF\": No space left on device"},
      {"the index cut to its size", Work::rows_with_tags, Call::truncate, 1, false, EIO,
       "cannot write index of \"FAULT.DBF\": Input/output error"},
      {"the table's close", Work::rows_in_place, Call::close, 1, false, EIO,
       "cannot close table \"FAULT.DBF\": Input/output error"},
      {"the index's close", Work::rows_with_tags, Call::close, 1, false, EDQUOT,
       "cannot close index of \"FAULT.DBF\": Disk quota exceeded"},
      {"a row read back", Work::read_back, Call::read, 1, false, EIO,
       "cannot read table \"FAULT.DBF\": Input/output error"},
      {"the rows read for a wider field", Work::widen, Call::read, 1, false, EIO,
       "cannot read table \"FAULT.DBF\": Input/output error"},
      {"the rows rewritten for a wider field", Work::widen, Call::write, 2, false, ENOSPC,
       "cannot write table \"FAULT.DBF\": No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the table, so it is destroyed after it: the table may still call it while it
    // is being closed or destroyed.
    FaultyFiles files;
    std::FILE* console = std::tmpfile();
    ctx.console = console;
    ctx.files = &files;
    auto t = make("FAULT", c.work == Work::rows_with_tags);
    ASSERT_TRUE(t);
    // Armed after creation has succeeded; otherwise the fault would hit create and there would be
    // no table to test.
    files.arm(c.call, c.nth, c.error, c.persistent);
    Status step = Status::ok;
    switch (c.work) {
      case Work::rows_in_place:
        // Three buffers' worth: the writer thread gets the first two.
        for (int i = 0; i < 200000 && t->append_in_place() != nullptr; ++i) {
        }
        break;
      case Work::rows_with_tags:
        add(*t, "one", 1);
        add(*t, "two", 2);
        // Both add() calls have to succeed, so with tags the fault may not show before this flush,
        // where the index and the rows are written.
        step = t->flush();
        break;
      case Work::read_back:
        add(*t, "one", 1);
        add(*t, "two", 2);
        step = t->go_to(1);
        break;
      case Work::widen:
        add(*t, "one", 1);
        add(*t, "two", 2);
        step = t->widen_field(name_, 9);
        break;
    }
    // A failure must stay with the table: even where the step before has already returned the
    // error, the close returns it again.
    const Status closed = t->close();
    EXPECT_EQ(closed, Status::io_error);
    // A step that reads, or rewrites what it read, fails itself; the others may learn
    // of a failed write only when the writer thread's turn comes, at the latest on close.
    if (c.call == Call::read || c.work == Work::widen) {
      EXPECT_EQ(step, Status::io_error);
    }
    // At least one, because a persistent fault can strike several times; the console must show a
    // single message even then.
    EXPECT_GE(files.failures(), 1);
    std::rewind(console);
    char message[256] = {};
    ASSERT_NE(std::fgets(message, sizeof message, console), nullptr);
    EXPECT_EQ(std::string(message), std::string("dBASE error: ") + c.message + "\n");
    EXPECT_EQ(std::fgets(message, sizeof message, console), nullptr) << "one message, not one per failure";
    std::fclose(console);
    // The faulty layer ends with this round, so the context must not go on pointing at it.
    ctx.files = nullptr;
  }
}

TEST_F(XbaseFiles, CloseIsSafeToRepeatAndLaterOperationsFail) {
  auto t = make("CLOSED", true);
  add(*t, "x", 1);
  EXPECT_EQ(t->close(), Status::ok);
  EXPECT_EQ(t->close(), Status::ok);
  EXPECT_FALSE(t->is_open());
  EXPECT_EQ(t->append_blank(), Status::io_error);
  // Looking up the tag still works on a closed table. The seek says io_error and not not_found, so
  // a caller can tell a closed table from a missing key.
  EXPECT_EQ(t->seek(*t->tag("BYNAME"), "x"), Status::io_error);
  EXPECT_EQ(t->flush(), Status::io_error);
}

TEST_F(XbaseFiles, EmptyTableAndIndexAreValidFiles) {
  { auto t = make("EMPTY", true); }
  const auto f = cdx_check::read_bytes("EMPTY.DBF");
  // Header and end mark alone: 129 + 1 = 130 bytes.
  EXPECT_EQ(f.size(), 32 + 3 * 32 + 1 + 1u);
  EXPECT_EQ(f[28], 1) << "structural index flag";
  EXPECT_EQ(f.back(), 0x1A);
  const auto index = cdx_check::read_bytes("EMPTY.CDX");
  for (const char* tag : {"BYNAME", "BYQTY"}) {
    SCOPED_TRACE(tag);
    // The third letter is 'N' just in BYNAME. Text keys are shortened by their trailing blanks and
    // number keys by their trailing zero bytes, so the walker has to be told which byte to put
    // back.
    const auto walk = cdx_check::walk_tag(index, tag, tag[2] == 'N' ? ' ' : 0);
    EXPECT_EQ(walk.error, "");
    EXPECT_TRUE(walk.keys.empty());
  }
  const auto reading = xbase_test::read_with_perl("EMPTY.DBF", "EMPTY.CDX", {"BYNAME:C", "BYQTY:N"});
  EXPECT_EQ(reading.error, "");
  EXPECT_EQ(reading.tags, "BYNAME,BYQTY");
  EXPECT_TRUE(reading.rows.empty());
}

// Keys that stress the leaf compression: shared prefixes, full-width keys without
// padding, all-blank keys, bytes above 127, and many duplicates in the numeric tag.
TEST_F(XbaseFiles, CompressedLeavesDecodeToTheKeysInOrder) {
  // "abcdef" occurs as rows 1 and 9, so equal keys must come out by row number. The empty name
  // becomes a key of blanks only, and the six-letter names leave no padding to drop.
  const std::vector<std::string> names = {"abcdef", "abcdeg", "abc", "ab", "", " a", "zzzzzz",
                                          "\xE9t\xE9", "abcdef", "a", "abcd e", "~"};
  {
    auto t = make("KEYS", true);
    // The quantities go 0, 1, 2 and round again, so each value has four of the twelve rows.
    for (std::size_t i = 0; i < names.size(); ++i) add(*t, names[i], static_cast<std::int64_t>(i % 3));
  }
  std::vector<cdx_check::Key> expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string k = names[i];
    // Padded before sorting, because the index compares keys of full width: six blanks sort before
    // " a", and "abc" before "abcd e".
    k.resize(6, ' ');
    expected.push_back({k, static_cast<std::uint32_t>(i + 1)});
  }
  // std::string compares characters as unsigned bytes, so the name starting with E9 sorts last,
  // behind "~".
  std::sort(expected.begin(), expected.end(), [](const cdx_check::Key& a, const cdx_check::Key& b) {
    return a.key != b.key ? a.key < b.key : a.row < b.row;
  });
  const auto index = cdx_check::read_bytes("KEYS.CDX");
  const auto byname = cdx_check::walk_tag(index, "BYNAME", ' ');
  ASSERT_EQ(byname.error, "");
  EXPECT_EQ(byname.keys, expected);
  EXPECT_EQ(byname.expression, "NAME");
  EXPECT_FALSE(byname.descending);
  const auto byqty = cdx_check::walk_tag(index, "BYQTY", 0);
  ASSERT_EQ(byqty.error, "");
  EXPECT_TRUE(byqty.descending);
  ASSERT_EQ(byqty.keys.size(), names.size());
  for (const cdx_check::Key& k : byqty.keys) {
    // The quantity follows from the row number: row 9 was added with i = 8, and 8 % 3 is 2.
    const auto want = xbase::numeric_key(static_cast<double>((k.row - 1) % 3));
    EXPECT_EQ(k.key, std::string(want.begin(), want.end())) << "row " << k.row;
  }
}

// Enough keys for several levels of interior nodes and 4-byte leaf entries; Perl
// XBase walks every key and seeks each one down through the interior nodes.
TEST_F(XbaseFiles, ManyKeysBuildASoundMultiLevelTreeThatPerlReadsInOrder) {
  constexpr int rows = 3000;
  std::vector<std::string> names;
  {
    constexpr std::array<FieldDef, 2> fields{{
        {.name = "F_NAME", .type = 'C', .width = 80, .decimals = 0},
        {.name = "CNT", .type = 'N', .width = 10, .decimals = 0},
    }};
    constexpr std::array<TagDef, 2> tags{{
        {.name = "FILE", .expression = "F_NAME", .descending = false},
        {.name = "TOTAL", .expression = "CNT", .descending = true},
    }};
    auto t = DbaseTable::create(ctx, "MANY", fields, tags);
    ASSERT_TRUE(t);
    for (int i = 0; i < rows; ++i) {
      // 7919 and 3000 have no common factor, so each file number from 0 to 2999 occurs once and
      // the names are unique. They arrive far out of key order, while the long common beginnings
      // give the compression work to do.
      names.push_back("C:\\DATA\\SUB" + std::to_string(i % 17) + "\\FILE" + std::to_string((i * 7919) % rows) +
                      ".DAT");
      ASSERT_EQ(t->append_blank(), Status::ok);
      ASSERT_EQ(t->assign_text(*t->field("F_NAME"), names.back()), Status::ok);
      // Fifty different counts with 60 rows each, so runs of equal keys are long.
      ASSERT_EQ(t->assign_number(*t->field("CNT"), i % 50), Status::ok);
    }
  }
  const auto index = cdx_check::read_bytes("MANY.CDX");
  const auto file = cdx_check::walk_tag(index, "FILE", ' ');
  ASSERT_EQ(file.error, "");
  // The 80-byte keys fill the nodes sooner than the 8-byte numbers do, so the text tag must be at
  // least one level deeper than the minimum asked of the other.
  EXPECT_GE(file.levels, 3);
  const auto total = cdx_check::walk_tag(index, "TOTAL", 0);
  ASSERT_EQ(total.error, "");
  EXPECT_GE(total.levels, 2);

  const auto reading = xbase_test::read_with_perl("MANY.DBF", "MANY.CDX", {"FILE:C", "TOTAL:N"});
  ASSERT_EQ(reading.error, "");
  ASSERT_EQ(reading.rows.size(), static_cast<std::size_t>(rows));
  std::vector<std::pair<unsigned long, std::string>> expected;
  for (int i = 0; i < rows; ++i) expected.emplace_back(i + 1, names[static_cast<std::size_t>(i)]);
  // The expected order is by name and then by row number, the order in which the Perl reader must
  // meet the keys.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
  const auto& keys = reading.keys.at("FILE");
  ASSERT_EQ(keys.size(), expected.size());
  EXPECT_TRUE(std::equal(keys.begin(), keys.end(), expected.begin()));
  // Each seek has to land on the first row in key order that holds the name, which find_if gives
  // because the list is sorted.
  for (const auto& [row, key] : reading.seeks.at("FILE")) {
    const auto it = std::find_if(expected.begin(), expected.end(),
                                 [&wanted = key](const auto& e) { return e.second == wanted; });
    ASSERT_NE(it, expected.end()) << key;
    EXPECT_EQ(row, it->first) << "seek of " << key;
  }
  // The descending tag is stored ascending: Perl's walk must give non-decreasing counts.
  const auto& counts = reading.keys.at("TOTAL");
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(rows));
  for (std::size_t i = 1; i < counts.size(); ++i) {
    const double a = std::stod(counts[i - 1].second), b = std::stod(counts[i].second);
    // Equal counts must be stored with rising row numbers. Read from the end, as a descending walk
    // does, the highest row then comes first.
    ASSERT_TRUE(a < b || (a == b && counts[i - 1].first < counts[i].first)) << i;
    // Ties each key to its own row: row 51 was added with i = 50, so its count is 0.
    EXPECT_EQ(b, static_cast<double>((counts[i].first - 1) % 50));
  }
  // One seek for each different count, not one for each row.
  EXPECT_EQ(reading.seeks.at("TOTAL").size(), 50u);
}

}  // namespace
