// The table module: dBASE III tables (.DBF) with a FoxPro-style compound index (.CDX).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xbase {

class TableFiles;

/// Result of a table operation; failures are also reported on the context's console.
enum class [[nodiscard]] Status {
  ok,
  not_found,      // seek: no row with that key (the current row is unchanged)
  end_of_table,   // a move went past the last row, or the table is empty
  no_such_field,
  no_such_tag,
  bad_definition, // a field or tag list the format cannot hold
  io_error,
};

/// One field of a table: name up to 10 characters, type 'C' or 'N', width in bytes.
struct FieldDef {
  std::string_view name;
  char type;
  std::uint8_t width;
  std::uint8_t decimals;
};

/// One tag of the compound index; its key expression is the name of one field.
struct TagDef {
  std::string_view name;
  std::string_view expression;
  bool descending;
};

/// Date of last update as the header stores it.
struct DbfDate {
  int year;  // full year, e.g. 2026
  int month;
  int day;
};

/// The library context: settings shared by every table it creates.
struct LibraryContext {
  /// When false, creating a table over an existing file fails instead of replacing it.
  bool replace_existing = false;
  /// Where the library reports its own failures.
  std::FILE* console = stderr;
  /// Date written into headers; the local date when not set.
  std::optional<DbfDate> fixed_date;
  /// Where the tables' reads and writes go; borrowed, and null for the system's files.
  TableFiles* files = nullptr;
};

/// Handle of a field of one table, from DbaseTable::field.
struct FieldHandle {
  int index = -1;
};

/// Handle of a tag of one table, from DbaseTable::tag.
struct TagHandle {
  int index = -1;
};

struct TableData;

/// An open table. Rows are numbered from 1. Changes to the current row are kept in the
/// record buffer and written back on the next move, flush or close. A table with tags
/// keeps its rows in memory and writes table and index on flush; one without tags
/// writes appended rows through to its file, gathered into large writes.
class DbaseTable {
 public:
  /// Creates the table `name` (".DBF" added when it has no extension) and, when `tags`
  /// is not empty, its structural index beside it (".CDX"). Null, after a message on
  /// the context's console, when the file cannot be created or the definition is bad.
  static std::unique_ptr<DbaseTable> create(const LibraryContext& context, std::string_view name,
                                            std::span<const FieldDef> fields,
                                            std::span<const TagDef> tags);
  ~DbaseTable();  // closes (completes the files) if still open
  DbaseTable(const DbaseTable&) = delete;
  DbaseTable& operator=(const DbaseTable&) = delete;

  /// The file names create() gives a table called `name` and its index, without making them.
  [[nodiscard]] static std::string file_name_for(std::string_view name);
  [[nodiscard]] static std::string index_file_name_for(std::string_view name);

  /// Full file names as created.
  [[nodiscard]] const std::string& file_name() const;
  [[nodiscard]] const std::string& index_file_name() const;  // empty without tags

  [[nodiscard]] std::optional<FieldHandle> field(std::string_view name) const;
  [[nodiscard]] std::optional<TagHandle> tag(std::string_view name) const;

  /// Makes the first row (in tag order) whose key equals `key` current; the key is
  /// padded or cut to the key length as the field's own value would be.
  Status seek(TagHandle tag, std::string_view key);

  /// Appends a blank row and makes it current.
  Status append_blank();
  /// Enters append mode: the record buffer belongs to no row until append().
  void append_start();
  /// Fills the record buffer with blanks.
  void blank_record();
  /// Adds the record buffer as a new row at the end; stays in append mode.
  Status append();
  /// For a table filled row after row where per-field calls would cost more than the rest
  /// of the work: adds a blank row at the end and returns its record-length bytes
  /// (deletion mark first) for the caller to fill in place before its next call on the
  /// table. The record buffer is left alone and belongs to no row afterwards. A table
  /// with tags reads the row's keys when an order or a seek next needs them. Null, and
  /// no row added, when the table is closed or cannot be written.
  [[nodiscard]] std::uint8_t* append_in_place() {
    // Rows after the first come from the blank room left in the same gathered write,
    // without a call: this runs for every row of a long table.
    if (room_next_ == room_end_) return append_in_place_first();
    std::uint8_t* row = room_next_;
    room_next_ += room_step_;
    // The buffer's lines are not in this core's cache (the writer thread blanked them):
    // asked for a few rows ahead, they have come by the time those rows are filled.
    // Taken as a number, since the place may lie past the buffer.
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(row) + kPrefetchRows * room_step_;
    __builtin_prefetch(reinterpret_cast<const void*>(ahead), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64), 1);
    return row;
  }
  /// Bytes in a row, deletion mark included.
  [[nodiscard]] std::size_t record_length() const;
  /// Makes `field` of a table without tags `width` bytes wide, the rows already written
  /// included: a number gains blanks before it, text blanks after it, and an overflow
  /// mark is one over the new width. For a table filled row by row that learns only
  /// on the way that a field must be wider. Afterwards the record buffer is blank and
  /// belongs to no row. bad_definition for a table with tags, a width not above the
  /// field's, or one the format cannot hold; io_error when the rows cannot be rewritten.
  Status widen_field(FieldHandle field, std::uint8_t width);

  /// Text: left-aligned, blank padded, cut at the width.
  Status assign_text(FieldHandle field, std::string_view text);
  /// Number: right-aligned decimal text; "*" over the whole field when too wide.
  Status assign_number(FieldHandle field, std::int64_t value);
  /// The field's text, full width.
  [[nodiscard]] std::string read_text(FieldHandle field) const;
  /// The field's integer value; 0 for blanks or an overflow mark.
  [[nodiscard]] std::int64_t read_number(FieldHandle field) const;

  /// Rows in the table; the current row (0 when none).
  [[nodiscard]] std::uint32_t row_count() const;
  [[nodiscard]] std::uint32_t current_row() const;

  /// Tag order for the moves below; no tag selected means row-number order.
  Status select_tag(std::optional<TagHandle> tag);
  Status go_top();
  Status skip();  // to the next row in the selected order
  Status go_to(std::uint32_t row);
  [[nodiscard]] bool eof() const;

  /// Writes the record buffer back and brings the table and index files up to date.
  Status flush();
  /// Flushes and closes the files; later operations fail with io_error. Safe to repeat.
  Status close();
  [[nodiscard]] bool is_open() const;

 private:
  explicit DbaseTable(std::unique_ptr<TableData> data);
  std::uint8_t* append_in_place_first();
  /// Makes the rows handed out from the room part of the table; every other call
  /// begins with it, so that it sees the table as one row at a time would leave it.
  void settle_room();
  static constexpr std::size_t kPrefetchRows = 16;
  std::unique_ptr<TableData> data_;
  // Blank rows after the last appended in place, handed out by append_in_place up to
  // room_end_; rows before room_next_ are the table's, not yet counted in it.
  std::uint8_t* room_start_ = nullptr;
  std::uint8_t* room_next_ = nullptr;
  std::uint8_t* room_end_ = nullptr;
  std::size_t room_step_ = 0;
};

/// The 8 bytes by which FoxPro orders a numeric key: the IEEE double, big-endian,
/// sign bit flipped for values >= 0 and all bits inverted for negative ones.
[[nodiscard]] std::array<std::uint8_t, 8> numeric_key(double value);

}  // namespace xbase
