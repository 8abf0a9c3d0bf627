// What the table module's files share: the format's numbers, a table's fields, tags and
// state, the keys of its rows (key_lookup.cpp) and its index (cdx_writer.cpp). Not for
// use outside xbase/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/buffer_writer.h"
#include "xbase/table_files.h"
#include "xbase/xbase.h"

namespace xbase {

inline constexpr std::uint8_t kVersionNoMemo = 0x03;
inline constexpr std::uint8_t kHeaderEnd = 0x0D;
inline constexpr std::uint8_t kFileEnd = 0x1A;
inline constexpr std::uint8_t kFlagStructuralIndex = 0x01;
inline constexpr std::size_t kFieldNameMax = 10;
inline constexpr std::size_t kNumericKeyLength = 8;
inline constexpr std::size_t kTagNameLength = 10;
inline constexpr std::size_t kMaxCharKey = 240;  // longest key a compact index node holds
// Every tag header must fit one directory leaf with 3-byte entries (offsets < 64 KiB).
inline constexpr std::size_t kMaxTags = 32;

struct FieldInfo {
  std::string name;  // upper case
  char type;
  std::uint8_t width;
  std::uint8_t decimals;
  std::size_t offset;  // in the record, after the deletion mark
};

struct LookupSlot {
  std::uint32_t row;
  std::uint32_t hash;
};

struct TagInfo {
  std::string name;  // upper case
  std::string expression;
  bool descending = false;
  int field = 0;
  std::size_t key_length = 0;
  bool numeric = false;
  // Exact-key lookup, built on the first seek and kept current from then on: an
  // open-addressing table of row numbers (0 = free) with their key hashes; the keys
  // themselves are read from the rows, so a lookup allocates nothing.
  bool lookup_built = false;
  std::vector<LookupSlot> lookup;
  std::size_t lookup_used = 0;
  // Rows in stored (ascending key, then row) order, rebuilt when rows changed.
  bool order_stale = true;
  std::vector<std::uint32_t> order;
};

struct TableData {
  std::FILE* console = stderr;
  TableFiles* files = &system_table_files();
  std::optional<DbfDate> fixed_date;
  std::string file_name;
  std::string index_name;
  int dbf = -1;
  int cdx = -1;
  bool open = false;
  bool failed = false;  // an I/O error was reported; reported once only

  std::vector<FieldInfo> fields;
  std::vector<TagInfo> tags;
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;

  // Tables with tags keep every row here; the others write rows through.
  bool resident = false;
  std::vector<std::uint8_t> rows;
  std::uint32_t count = 0;
  bool dirty = true;    // resident rows or the index not yet written
  // Rows appended one after another are gathered here and written in large pieces.
  // Past pending_size the buffer holds blanks, so that a row appended in place is blank.
  Buffer pending;  // kPendingLimit bytes once first used
  std::size_t pending_size = 0;
  off_t pending_at = 0;
  // Full buffers of rows appended in sequence are written by a thread of their own,
  // started with the first; every other write waits for them and is made here.
  std::unique_ptr<BufferWriter> writer;
  std::string scratch_key;  // reused by seek, so that a lookup allocates nothing

  std::vector<std::uint8_t> buffer;
  std::uint32_t current = 0;
  bool changed = false;
  bool appending = false;

  int selected = -1;
  std::optional<std::size_t> position;  // in the traversal of the selected order
  bool at_eof = true;
};

/// Says on the console what failed, with errno's reason; the first failure only.
void report(TableData& t, const char* what);

// The keys of rows (key_lookup.cpp).
/// The byte a tag's keys are padded with.
std::uint8_t pad_of(const TagInfo& tag);
/// The value of a numeric field's text; 0 for blanks or an overflow mark.
double field_value(const std::uint8_t* field, std::size_t width);
/// Writes the key of `tag` for the record bytes `record` (deletion mark first) to `to`,
/// which has room for the key length.
void put_key(const TableData& t, const TagInfo& tag, const std::uint8_t* record, char* to);
/// The key of `tag` for the record bytes `record` (deletion mark first).
std::string key_of(const TableData& t, const TagInfo& tag, const std::uint8_t* record);
/// The bytes of a resident table's row (from 1).
const std::uint8_t* row_bytes(const TableData& t, std::uint32_t row);
void lookup_add(TagInfo& tag, std::string_view key, std::uint32_t row);
void lookup_remove(TagInfo& tag, std::string_view key, std::uint32_t row);
/// The first row with `key` in the tag's own order, or 0.
std::uint32_t lookup_find(const TableData& t, const TagInfo& tag, std::string_view key);

// The index (cdx_writer.cpp).
/// Sorts the tag's rows again (after they changed).
void sort_tag_order(const TableData& t, TagInfo& tag);
/// Writes the whole index file; false, reported, when it could not.
bool write_index(TableData& t);

}  // namespace xbase
