// The hot-file counts (HOTFILES table and index) and their report section.
#include "analyser/hotfiles.h"

#include <array>
#include <climits>
#include <cstdint>

#include "common/program_exit.h"

namespace {

constexpr std::array<xbase::FieldDef, 5> hot_fields{{
    {.name = "F_NAME", .type = 'C', .width = 80, .decimals = 0},
    {.name = "OPEN_CNT", .type = 'N', .width = 10, .decimals = 0},
    {.name = "READ_CNT", .type = 'N', .width = 10, .decimals = 0},
    {.name = "WRITE_CNT", .type = 'N', .width = 10, .decimals = 0},
    {.name = "TOTAL_CNT", .type = 'N', .width = 10, .decimals = 0},
}};

constexpr std::array<xbase::TagDef, 2> hot_tags{{
    {.name = "FILE", .expression = "F_NAME", .descending = false},
    {.name = "TOTAL", .expression = "TOTAL_CNT", .descending = true},
}};

constexpr int access_open = 1;
constexpr int access_write = 2;
constexpr int access_read = 3;
constexpr std::size_t report_name_width = 40;
constexpr unsigned progress_every = 25;

// Failures were reported on the console by the library; counting goes on.
void reported(xbase::Status) {}

void add_one(xbase::DbaseTable& table, xbase::FieldHandle field) {
  reported(table.assign_number(field, table.read_number(field) + 1));
}

}  // namespace

void fold_hot_file_name(std::string& name) {
  if (!name.empty() && name.front() == '/') return;
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void create_hot_files(DbaseState& state) {
  // When the table cannot be created the library has said why; hot_files stays
  // null and counting and the report then do nothing.
  state.hot_files = xbase::DbaseTable::create(state.library, "HOTFILES", hot_fields, hot_tags);
  if (!state.hot_files) return;
  const xbase::DbaseTable& table = *state.hot_files;
  state.hot_name = table.field("F_NAME").value_or(xbase::FieldHandle{});
  state.hot_open = table.field("OPEN_CNT").value_or(xbase::FieldHandle{});
  state.hot_read = table.field("READ_CNT").value_or(xbase::FieldHandle{});
  state.hot_write = table.field("WRITE_CNT").value_or(xbase::FieldHandle{});
  state.hot_total = table.field("TOTAL_CNT").value_or(xbase::FieldHandle{});
  state.hot_tag_file = table.tag("FILE").value_or(xbase::TagHandle{});
  state.hot_tag_total = table.tag("TOTAL").value_or(xbase::TagHandle{});
  std::string dummy = "&DUMMYFILE ENTRY";
  count_hot_file(state, dummy, access_open);
}

void count_hot_file(DbaseState& state, std::string& name, int access_type) {
  count_hot_file_at(state, &name, access_type);
}

void count_hot_file_at(DbaseState& state, std::string* name, int access_type) {
  // The preconditions are checked before the table test: a caller's fault shows
  // in every run, not only in runs with /HOTFILES.
  SUITE_ASSERT("tallyro", name != NULL);
  SUITE_ASSERT("tallyro", (access_type>=1)&&(access_type<=3));
  if (!state.hot_files) return;
  xbase::DbaseTable& table = *state.hot_files;
  fold_hot_file_name(*name);
  if (table.seek(state.hot_tag_file, *name) == xbase::Status::not_found) {
    reported(table.append_blank());
    reported(table.assign_text(state.hot_name, *name));
    for (xbase::FieldHandle count : {state.hot_open, state.hot_read, state.hot_write, state.hot_total})
      reported(table.assign_number(count, 0));
  }
  switch (access_type) {
    case access_open: add_one(table, state.hot_open); break;
    case access_write: add_one(table, state.hot_write); break;
    case access_read: add_one(table, state.hot_read); break;
  }
  add_one(table, state.hot_total);
}

void print_hot_files(DbaseState& state, std::FILE* fh_out, bool report_on_console,
                     const std::function<void()>& page_line) {
  // Without a table (not asked for, or not created) there is nothing to list.
  if (!state.hot_files) return;
  xbase::DbaseTable& table = *state.hot_files;
  std::fprintf(fh_out,
               "%c\nSorted List of all the files accessed\n\nFilename                                     Open      Read    Write       Total\n\n",
               12);
  reported(table.flush());
  // Counted in 32 bits, so a report of 65535 files or more goes on printing.
  std::uint32_t hot_count = 0;
  unsigned progress = 0;
  reported(table.select_tag(state.hot_tag_total));
  reported(table.go_top());
  while (!table.eof()) {
    const std::string name = table.read_text(state.hot_name).substr(0, report_name_width);
    if (name.front() != '&') {
      std::fprintf(fh_out, "%s    %6lu   %6lu   %6lu     %6lu\n", name.c_str(),
                   static_cast<unsigned long>(table.read_number(state.hot_open)),
                   static_cast<unsigned long>(table.read_number(state.hot_read)),
                   static_cast<unsigned long>(table.read_number(state.hot_write)),
                   static_cast<unsigned long>(table.read_number(state.hot_total)));
      SUITE_ASSERT("tallyro", hot_count<UINT_MAX);
      ++hot_count;
      if (!report_on_console && ++progress > progress_every) {
        std::fprintf(stdout, "Preparing HotFile record Nbr %u\r", static_cast<unsigned>(hot_count));
        progress = 0;
      }
    }
    page_line();
    reported(table.skip());
  }
}
