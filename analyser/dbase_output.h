// TALLYRO's dBASE tables: the per-record detail table and the HOTFILES counts with their report.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/xbase.h"

namespace tallyro {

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
  /// The accesses to the latest file, not yet added to its row. Finding a row waits on
  /// memory twice (slot, then row); asked for early, both have arrived by the time the
  /// next file's access adds these counts. Programs read a file in bursts, so a burst
  /// is counted here and added once.
  struct Deferred {
    bool present = false;
    bool probed = false;         // the slot was looked at and `candidate` set
    std::uint32_t hash = 0;
    std::uint32_t candidate = 0;  // the row of the first slot with this hash; 0: none
    std::int64_t open = 0, read = 0, write = 0;
    std::uint8_t key_size = 0;
    std::array<char, HotFileRow::key_width> key_bytes{};
  };
  std::vector<HotFileRow> rows;  // read them after settle_hot_counts
  std::vector<Slot> slots;
  Deferred deferred;
  std::size_t in_table = 0;  // rows already appended to the table
};

/// Adds the deferred accesses to their row: the rows are then complete.
void settle_hot_counts(HotFileCounts& counts);

struct DbaseState {
  DbaseState() = default;
  ~DbaseState();
  DbaseState(const DbaseState&) = delete;
  DbaseState& operator=(const DbaseState&) = delete;
  DbaseState(DbaseState&&) noexcept = default;
  DbaseState& operator=(DbaseState&&) noexcept = default;

  xbase::LibraryContext library;

  std::unique_ptr<xbase::DbaseTable> hot_files;
  xbase::FieldHandle hot_open, hot_read, hot_write, hot_total;
  xbase::TagHandle hot_tag_file, hot_tag_total;
  HotFileCounts hot_counts;

  /// Hot files counted without the table (/JSON or /PICTURE without /HOTFILES): the
  /// counts in memory only, and no name of the caller's changed.
  bool hot_in_memory = false;

  std::unique_ptr<xbase::DbaseTable> detail;  // rows composed whole, field order fixed
  bool detail_wide_handles = false;           // HANDLE three digits wide instead of two
  bool table_missing = false;                 // a table asked for could not be created
};

/// Sets up the library context: defaults, then creation replaces existing files.
void init_dbase_library(DbaseState&);
/// Creates the detail table (/DBASE_OUTPUT given); name as the driver derived it. Its
/// HANDLE field holds two digits until widen_detail_handles.
void create_detail_table(DbaseState&, std::string name);
/// Gives the detail table's HANDLE field three digits, the rows already in it included:
/// the log holds a handle above 99. Does nothing without a table or when done before.
void widen_detail_handles(DbaseState&);
/// Adds one row to the detail table; does nothing without one.
void append_detail_record(DbaseState&, std::string_view time_text, std::uint8_t code,
                          std::uint16_t handle, std::string_view name, std::uint32_t size);
/// The hot-file table's name: HOTFILES.DBF with HOTFILES.CDX beside it.
inline constexpr std::string_view kHotFilesTable = "HOTFILES";

/// Creates HOTFILES.DBF/.CDX with its dummy first row (/HOTFILES given).
void create_hot_files(DbaseState&);
/// Counts one access (1 open, 2 write, 3 read) of `name`; upper-cases a DOS name in place.
void count_hot_file(DbaseState&, std::string& name, int access_type);
/// The same for a name of `size` characters held by the caller, changed in place.
void count_hot_file(DbaseState&, char* name, std::size_t size, int access_type);
/// The row (from 1) that counts `name`, made when the name is new, its DOS letters
/// upper-cased in place; 0 without a table. For callers that keep the row beside the
/// name, so that later accesses skip the lookup.
std::uint32_t hot_file_row(DbaseState&, char* name, std::size_t size);
/// Counts one access (1 open, 2 write, 3 read) in a row hot_file_row gave.
void count_hot_row(DbaseState&, std::uint32_t row, int access_type);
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
/// Completes and closes every table; safe to call twice and from destructors. False when
/// a table asked for was not created or not completed.
bool close_all_tables(DbaseState&);

}  // namespace tallyro
