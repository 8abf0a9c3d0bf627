// TALLYRO's detail table: one row per replayed handle or path call.
#include "analyser/dbase_output.h"

#include <array>

namespace {

constexpr std::array<xbase::FieldDef, 5> detail_fields{{
    {.name = "TIME", .type = 'C', .width = 12, .decimals = 0},
    {.name = "FUNCTION", .type = 'C', .width = 2, .decimals = 0},
    {.name = "HANDLE", .type = 'N', .width = 2, .decimals = 0},
    {.name = "F_NAME", .type = 'C', .width = 80, .decimals = 0},
    {.name = "SIZE", .type = 'N', .width = 10, .decimals = 0},
}};

// The library has already told the user about a failed operation on the console;
// the analysis goes on without the table's result.
void reported(xbase::Status) {}

// The function code as the table shows it, formatted once per code with "%02X".
std::string_view function_text(std::uint8_t code) {
  static const auto texts = [] {
    std::array<std::array<char, 3>, 256> t{};
    for (unsigned c = 0; c < t.size(); ++c) std::snprintf(t[c].data(), t[c].size(), "%02X", c);
    return t;
  }();
  return std::string_view(texts[code].data(), 2);
}

xbase::FieldHandle handle_of(const xbase::DbaseTable& table, std::string_view name) {
  return table.field(name).value_or(xbase::FieldHandle{});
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
  state.detail = xbase::DbaseTable::create(state.library, name, detail_fields, {});
  if (!state.detail) return;
  const xbase::DbaseTable& table = *state.detail;
  state.det_time = handle_of(table, "TIME");
  state.det_function = handle_of(table, "FUNCTION");
  state.det_handle = handle_of(table, "HANDLE");
  state.det_name = handle_of(table, "F_NAME");
  state.det_size = handle_of(table, "SIZE");
  state.detail->append_start();
}

void append_detail_record(DbaseState& state, std::string_view time_text, std::uint8_t code,
                          std::uint16_t handle, std::string_view name, std::uint32_t size) {
  if (!state.detail) return;
  xbase::DbaseTable& table = *state.detail;
  table.blank_record();
  reported(table.assign_text(state.det_time, time_text));
  reported(table.assign_text(state.det_function, function_text(code)));
  reported(table.assign_number(state.det_handle, handle));
  reported(table.assign_text(state.det_name, name));
  reported(table.assign_number(state.det_size, size));
  reported(table.append());
}

void close_all_tables(DbaseState& state) {
  if (state.hot_files) {
    sync_hot_files(state);
    reported(state.hot_files->close());
  }
  if (state.detail) reported(state.detail->close());
  state.hot_files.reset();
  state.hot_counts = HotFileCounts{};
  state.detail.reset();
}
