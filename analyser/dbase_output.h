// TALLYRO's dBASE tables: the library context both tables share, the per-record detail
// table, and the closing of both (the HOTFILES counts are analyser/hotfiles.h).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analyser/hotfiles.h"
#include "xbase/xbase.h"

namespace tallyro {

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
/// Completes and closes every table; safe to call twice and from destructors. False when
/// a table asked for was not created or not completed.
bool close_all_tables(DbaseState&);

}  // namespace tallyro
