// TALLYRO's detail table: one row per replayed handle or path call.
#include "analyser/dbase_output.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "xbase/row_fields.h"

namespace tallyro {

namespace {

enum DetailField : std::size_t { time_field, function_field, handle_field, name_field, size_field };

/// The detail table's fields and where each starts in a row (after the deletion mark).
struct DetailLayout {
  std::array<xbase::FieldDef, 5> fields;
  std::array<std::size_t, 6> offsets;
};

constexpr DetailLayout detail_layout(std::uint8_t handle_width) {
  DetailLayout layout{{{
                          {.name = "TIME", .type = 'C', .width = 12, .decimals = 0},
                          {.name = "FUNCTION", .type = 'C', .width = 2, .decimals = 0},
                          {.name = "HANDLE", .type = 'N', .width = handle_width, .decimals = 0},
                          {.name = "F_NAME", .type = 'C', .width = 80, .decimals = 0},
                          {.name = "SIZE", .type = 'N', .width = 10, .decimals = 0},
                      }},
                      {}};
  layout.offsets = xbase::field_offsets(layout.fields);
  return layout;
}

// Handles of two digits keep the table's classic layout; a log with handles from 100 on
// (Linux captures reach 254) gets a HANDLE field of three, so no handle shows as "**".
constexpr DetailLayout narrow_layout = detail_layout(2);
constexpr DetailLayout wide_layout = detail_layout(3);
static_assert(narrow_layout.fields[time_field].name == "TIME" && narrow_layout.fields[function_field].name == "FUNCTION" &&
              narrow_layout.fields[handle_field].name == "HANDLE" && narrow_layout.fields[name_field].name == "F_NAME" &&
              narrow_layout.fields[size_field].name == "SIZE" && narrow_layout.fields[function_field].width == 2);
static_assert(narrow_layout.offsets.back() == 107 && wide_layout.offsets.back() == 108);

/// Fills a blank row of `layout`; one copy for each layout, so that every field's place
/// and width is a constant.
template <const DetailLayout& layout>
void compose_detail_row(std::uint8_t* row, std::string_view time_text, std::uint8_t code, std::uint16_t handle,
                        std::string_view name, std::uint32_t size) {
  const auto at = [row](DetailField field) { return row + layout.offsets[field]; };
  const auto width = [](DetailField field) -> std::size_t { return layout.fields[field].width; };
  xbase::put_text(at(time_field), width(time_field), time_text);
  // The code as "%02X" shows it.
  constexpr std::string_view hex = "0123456789ABCDEF";
  at(function_field)[0] = static_cast<std::uint8_t>(hex[code >> 4]);
  at(function_field)[1] = static_cast<std::uint8_t>(hex[code & 0x0F]);
  xbase::put_number(at(handle_field), width(handle_field), handle);
  xbase::put_text(at(name_field), width(name_field), name);
  xbase::put_number(at(size_field), width(size_field), size);
}

}  // namespace

DbaseState::~DbaseState() { close_all_tables(*this); }

void init_dbase_library(DbaseState& state) {
  state.library = xbase::LibraryContext{};
  // Every run replaces its tables; asking would stop a batch analysis.
  state.library.replace_existing = true;
}

void create_detail_table(DbaseState& state, std::string name) {
  // A table that cannot be created stays null: the library printed why, and every
  // later detail call then does nothing.
  state.detail_wide_handles = false;
  state.detail = xbase::DbaseTable::create(state.library, name, narrow_layout.fields, {});
  if (!state.detail) {
    state.table_missing = true;
    return;
  }
  state.detail->append_start();
}

void widen_detail_handles(DbaseState& state) {
  if (!state.detail || state.detail_wide_handles) return;
  // Rows keep the layout the table has: after a failed rewrite, which the library has
  // reported and which fails the run, that is still the narrow one.
  const xbase::Status s = state.detail->widen_field(xbase::FieldHandle{handle_field}, wide_layout.fields[handle_field].width);
  state.detail_wide_handles = s == xbase::Status::ok;
}

void append_detail_record(DbaseState& state, std::string_view time_text, std::uint8_t code,
                          std::uint16_t handle, std::string_view name, std::uint32_t size) {
  if (!state.detail) return;
  // Composed in place in the table's writes: this runs for every replayed record, and the
  // per-field calls were most of the cost of a run with the table.
  std::uint8_t* row = state.detail->append_in_place();
  if (row == nullptr) return;  // the table cannot be written: the library has said so
  if (state.detail_wide_handles) {
    compose_detail_row<wide_layout>(row, time_text, code, handle, name, size);
  } else {
    compose_detail_row<narrow_layout>(row, time_text, code, handle, name, size);
  }
}

bool close_all_tables(DbaseState& state) {
  // A table asked for and not created, or not completed, is a failure of the run; the
  // library has said why on the console.
  bool complete = !state.table_missing;
  if (state.hot_files) {
    sync_hot_files(state);
    complete = state.hot_files->close() == xbase::Status::ok && complete;
  }
  if (state.detail) complete = state.detail->close() == xbase::Status::ok && complete;
  state.table_missing = false;
  state.hot_files.reset();
  state.hot_counts = HotFileCounts{};
  state.detail.reset();
  return complete;
}

}  // namespace tallyro
