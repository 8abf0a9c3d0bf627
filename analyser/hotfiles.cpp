#include "analyser/hotfiles.h"

#include "analyser/dbase_output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/shown_name.h"
#include "common/ascii.h"
#include "common/program_exit.h"
#include "xbase/row_fields.h"

namespace tallyro {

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

constexpr auto hot_offsets = xbase::field_offsets(hot_fields);

constexpr int access_open = 1;
constexpr int access_write = 2;
constexpr int access_read = 3;
constexpr std::size_t report_name_width = 40;
constexpr std::size_t name_width = hot_fields[0].width;
static_assert(name_width == HotFileRow::key_width && name_width <= UINT8_MAX);
constexpr unsigned progress_every = 25;

// Failures were reported on the console by the library; counting goes on.
void reported(xbase::Status) {}

std::uint32_t key_hash(std::string_view key) {
  const std::size_t h = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void place(HotFileCounts& counts, HotFileCounts::Slot slot) {
  const std::size_t mask = counts.slots.size() - 1;
  std::size_t i = slot.hash & mask;
  while (counts.slots[i].row != 0) i = (i + 1) & mask;
  counts.slots[i] = slot;
}

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

/// True when the two keys are equal. Compared in words, the last one overlapping the
/// one before: every access asks at least once, and names are a few dozen bytes.
bool same_key(std::string_view x, std::string_view key) {
  const std::size_t n = key.size();
  if (x.size() != n) return false;
  const char* a = x.data();
  const char* b = key.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

/// The row counted under `key` (at most the key width: the caller cut it) with hash
/// `hash`, added at the end when the key is new.
HotFileRow& hot_row(HotFileCounts& counts, std::string_view key, std::uint32_t hash) {
  if (!counts.slots.empty()) {
    const std::size_t mask = counts.slots.size() - 1;
    for (std::size_t i = hash & mask; counts.slots[i].row != 0; i = (i + 1) & mask) {
      const HotFileCounts::Slot& slot = counts.slots[i];
      if (slot.hash == hash && same_key(counts.rows[slot.row - 1].key(), key)) return counts.rows[slot.row - 1];
    }
  }
  // Kept at most half full, so that probe runs stay short.
  if ((counts.rows.size() + 1) * 2 > counts.slots.size()) {
    std::vector<HotFileCounts::Slot> old = std::move(counts.slots);
    counts.slots.assign(std::max<std::size_t>(1024, old.size() * 2), HotFileCounts::Slot{});
    for (const HotFileCounts::Slot& slot : old)
      if (slot.row != 0) place(counts, slot);
  }
  HotFileRow& row = counts.rows.emplace_back();
  row.key_size = static_cast<std::uint8_t>(key.size());
  std::copy(key.begin(), key.end(), row.key_bytes.begin());
  place(counts, HotFileCounts::Slot{hash, static_cast<std::uint32_t>(counts.rows.size())});
  return counts.rows.back();
}

}  // namespace

void create_hot_files(DbaseState& state) {
  // When the table cannot be created the library has said why; hot_files stays
  // null and counting and the report then do nothing.
  state.hot_counts = HotFileCounts{};
  state.hot_files = xbase::DbaseTable::create(state.library, kHotFilesTable, hot_fields, hot_tags);
  if (!state.hot_files) {
    state.table_missing = true;
    return;
  }
  const xbase::DbaseTable& table = *state.hot_files;
  state.hot_open = table.field("OPEN_CNT").value_or(xbase::FieldHandle{});
  state.hot_read = table.field("READ_CNT").value_or(xbase::FieldHandle{});
  state.hot_write = table.field("WRITE_CNT").value_or(xbase::FieldHandle{});
  state.hot_total = table.field("TOTAL_CNT").value_or(xbase::FieldHandle{});
  state.hot_tag_file = table.tag("FILE").value_or(xbase::TagHandle{});
  state.hot_tag_total = table.tag("TOTAL").value_or(xbase::TagHandle{});
  char dummy[] = "&DUMMYFILE ENTRY";
  std::uint32_t row = 0;
  count_hot_access(state, dummy, sizeof dummy - 1, row, access_open);
}

namespace {

/// The key of `name` as the FILE tag compares it: a DOS name upper-cased in place (a
/// Linux name, from "/", keeps its case), cut to the field, trailing blanks off.
std::string_view folded_key(char* name, std::size_t size) {
  if (size != 0 && name[0] != '/') suite::ascii_upper_in_place({name, size});
  std::string_view key = std::string_view(name, size).substr(0, name_width);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  return key;
}

/// The row (from 1) that counts `name`, made when the name is new; 0 when nothing is
/// counted. Counted in memory, keyed as the table's FILE tag compares names (the stored
/// field, trailing blanks aside): a keyed table lookup and row update per access cost
/// more than the rest of the analysis. The table gets the same rows, in first-counted
/// order, with the same values, whenever it is read: report, close, early end.
std::uint32_t hot_file_row(DbaseState& state, char* name, std::size_t size) {
  std::array<char, name_width> copy;
  if (!state.hot_files) {
    if (!state.hot_in_memory) return 0;
    // Counted for an export only: the DOS rule folds a copy, and listings keep the name.
    size = std::min(size, copy.size());
    std::copy_n(name, size, copy.begin());
    name = copy.data();
  }
  const std::string_view key = folded_key(name, size);
  HotFileCounts& counts = state.hot_counts;
  const HotFileRow& row = hot_row(counts, key, key_hash(key));
  return static_cast<std::uint32_t>(&row - counts.rows.data()) + 1;
}

}  // namespace

void count_hot_access(DbaseState& state, char* name, std::size_t size, std::uint32_t& row, int access_type) {
  // The preconditions are checked before the table test: a caller's fault shows
  // in every run, not only in runs with /HOTFILES.
  SUITE_ASSERT("tallyro", name != NULL);
  SUITE_ASSERT("tallyro", (access_type>=1)&&(access_type<=3));
  if (row == 0) row = hot_file_row(state, name, size);
  if (row == 0 || row > state.hot_counts.rows.size()) return;
  HotFileRow& r = state.hot_counts.rows[row - 1];
  switch (access_type) {
    case access_open: ++r.open; break;
    case access_write: ++r.write; break;
    case access_read: ++r.read; break;
  }
  ++r.total;
  r.changed = true;
}

std::vector<const HotFileRow*> ranked_hot_rows(DbaseState& state) {
  std::vector<const HotFileRow*> rows;
  for (auto it = state.hot_counts.rows.rbegin(); it != state.hot_counts.rows.rend(); ++it)
    if (it->key_size == 0 || it->key_bytes[0] != '&') rows.push_back(&*it);
  std::stable_sort(rows.begin(), rows.end(), [](const HotFileRow* a, const HotFileRow* b) { return a->total > b->total; });
  return rows;
}

void sync_hot_files(DbaseState& state) {
  if (!state.hot_files) return;
  xbase::DbaseTable& table = *state.hot_files;
  HotFileCounts& counts = state.hot_counts;
  for (std::size_t i = 0; i < counts.rows.size(); ++i) {
    HotFileRow& row = counts.rows[i];
    if (!row.changed) continue;
    if (i >= counts.in_table) {
      // New rows, nearly always all of them, are composed whole: a call per field was
      // most of the time the table took at the end of a run.
      std::uint8_t* image = table.append_in_place();
      if (image == nullptr) break;  // closed: nothing more can be written
      xbase::put_text(image + hot_offsets[0], hot_fields[0].width, row.key());
      xbase::put_number(image + hot_offsets[1], hot_fields[1].width, static_cast<std::uint64_t>(row.open));
      xbase::put_number(image + hot_offsets[2], hot_fields[2].width, static_cast<std::uint64_t>(row.read));
      xbase::put_number(image + hot_offsets[3], hot_fields[3].width, static_cast<std::uint64_t>(row.write));
      xbase::put_number(image + hot_offsets[4], hot_fields[4].width, static_cast<std::uint64_t>(row.total));
      ++counts.in_table;
      row.changed = false;
      continue;
    }
    reported(table.go_to(static_cast<std::uint32_t>(i + 1)));
    reported(table.assign_number(state.hot_open, row.open));
    reported(table.assign_number(state.hot_read, row.read));
    reported(table.assign_number(state.hot_write, row.write));
    reported(table.assign_number(state.hot_total, row.total));
    row.changed = false;
  }
  reported(table.flush());
}

namespace {

/// A count as the table's field holds it: one too wide for its 10 digits is a row of
/// stars, which reads back (and sorts) as 0.
std::int64_t as_stored(std::int64_t count) { return count > 9'999'999'999 ? 0 : count; }

/// Appends `value` as "%*lu" with `width` would: right-aligned, wider when it needs to be.
void append_count(std::string& line, std::int64_t value, std::size_t width) {
  std::array<char, 24> digits;
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                  static_cast<unsigned long>(value)).ptr;
  const auto n = static_cast<std::size_t>(end - digits.data());
  if (n < width) line.append(width - n, ' ');
  line.append(digits.data(), n);
}

}  // namespace

void print_hot_files(DbaseState& state, std::FILE* fh_out, std::FILE* progress_out, bool linux_names,
                     const std::function<void()>& page_line) {
  // Without a table (not asked for, or not created) there is nothing to list.
  if (!state.hot_files) return;
  sync_hot_files(state);
  const std::vector<HotFileRow>& rows = state.hot_counts.rows;
  std::size_t width = report_name_width;
  if (linux_names)
    for (const HotFileRow& row : rows)
      if (row.key_size != 0 && row.key_bytes[0] != '&') {
        const std::size_t shown = suite::has_control_characters(row.key()) ? suite::escaped_name(row.key()).size() : row.key_size;
        width = std::max(width, std::min(shown, name_width));
      }
  std::fprintf(fh_out, "%c\nSorted List of all the files accessed\n\nFilename%*s    Open      Read    Write       Total\n\n",
               12, static_cast<int>(width - 8 + 1), "");
  // In the order of the table's TOTAL tag (most accesses first, equal totals the later
  // counted first), taken from the counts in memory, which the table was just given:
  // walking the tag and reading every field back cost more than printing the rows.
  std::vector<const HotFileRow*> order;
  order.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) order.push_back(&*it);
  std::stable_sort(order.begin(), order.end(), [](const HotFileRow* a, const HotFileRow* b) {
    return as_stored(a->total) > as_stored(b->total);
  });
  // Counted in 32 bits, so a report of 65535 files or more goes on printing.
  std::uint32_t hot_count = 0;
  unsigned progress = 0;
  // Each line made here as "%s    %6lu   %6lu   %6lu     %6lu" prints it, the name cut
  // or padded to the column: a formatted print per row was a third of the section.
  std::string line;
  for (const HotFileRow* row : order) {
    if (row->key_size == 0 || row->key_bytes[0] != '&') {
      const std::string_view key = row->key();
      if (suite::has_control_characters(key)) {
        line = suite::escaped_name(key);
      } else {
        line.assign(key);
      }
      line.resize(width, ' ');
      line.append(4, ' ');
      append_count(line, as_stored(row->open), 6);
      line.append(3, ' ');
      append_count(line, as_stored(row->read), 6);
      line.append(3, ' ');
      append_count(line, as_stored(row->write), 6);
      line.append(5, ' ');
      append_count(line, as_stored(row->total), 6);
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), fh_out);
      SUITE_ASSERT("tallyro", hot_count<UINT_MAX);
      ++hot_count;
      if (progress_out != nullptr && ++progress > progress_every) {
        std::fprintf(progress_out, "Preparing HotFile record Nbr %u\r", static_cast<unsigned>(hot_count));
        progress = 0;
      }
    }
    page_line();
  }
}

}  // namespace tallyro
