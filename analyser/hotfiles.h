// The hot-file counts: every access to a file counted in memory by name, the HOTFILES
// table and index they are written into, and their report section.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

namespace tallyro {

struct DbaseState;

/// One HOTFILES row as counted during the replay; written into the table when the
/// report or the end of the run needs it.
struct HotFileRow {
  /// Width of the table's name field, the longest key.
  static constexpr std::size_t key_width = 80;
  std::int64_t open = 0, read = 0, write = 0, total = 0;
  bool changed = true;  // counts not yet in the table
  // The key is kept inside the row, beside its counts: a lookup then reads one place in
  // memory instead of a row and a separately allocated name.
  std::uint8_t key_size = 0;
  std::array<char, key_width> key_bytes{};

  /// The name as the table keys it: cut to the field, trailing blanks off.
  [[nodiscard]] std::string_view key() const { return std::string_view(key_bytes.data(), key_size); }
};

/// The HOTFILES counts in memory: rows in first-counted order (row i is table row i + 1),
/// found by an open-addressing table of row numbers (0 = free) with their key hashes.
struct HotFileCounts {
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t row = 0;
  };
  std::vector<HotFileRow> rows;
  std::vector<Slot> slots;
  std::size_t in_table = 0;  // rows already appended to the table
};

/// The hot-file table's name: HOTFILES.DBF with HOTFILES.CDX beside it.
inline constexpr std::string_view kHotFilesTable = "HOTFILES";

/// Creates HOTFILES.DBF/.CDX with its dummy first row (/HOTFILES given).
void create_hot_files(DbaseState&);
/// Counts one access (1 open, 2 write, 3 read) of the `size` characters at `name`, a DOS
/// name upper-cased in place (a Linux one, from "/", keeps its case). `row` is the
/// caller's memory of the name's row, 0 before its first access: kept beside the name,
/// it spares every later access the lookup. Counts nothing without the table, unless
/// counted for an export only (hot_in_memory: then the caller's name is left as it is).
/// A null name or another access type ends with the assertion stop.
void count_hot_access(DbaseState&, char* name, std::size_t size, std::uint32_t& row, int access_type);
/// The counted files in the report's order: most accesses first, equal totals the later
/// counted first; rows whose name begins with "&" left out.
std::vector<const HotFileRow*> ranked_hot_rows(DbaseState&);
/// Writes the hot-file report section to `fh_out`, calling `page_line` after every row;
/// "Preparing HotFile record Nbr" goes to `progress` unless it is null. `linux_names`:
/// the name column is as wide as the longest name needs (up to the field's 80), since
/// Linux paths share long beginnings; otherwise it keeps its 40 characters.
void print_hot_files(DbaseState&, std::FILE* fh_out, std::FILE* progress, bool linux_names,
                     const std::function<void()>& page_line);
/// Writes the counts gathered in memory into HOTFILES (rows and index brought up to date).
void sync_hot_files(DbaseState&);
}  // namespace tallyro
