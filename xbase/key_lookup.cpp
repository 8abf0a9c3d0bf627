// The keys of a table's rows and the exact-key lookup a seek uses.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "xbase/table_data.h"

namespace xbase {

namespace {

std::uint32_t key_hash(std::string_view key) {
  const std::size_t h = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void lookup_insert_slot(TagInfo& tag, LookupSlot slot) {
  const std::size_t mask = tag.lookup.size() - 1;
  std::size_t i = slot.hash & mask;
  while (tag.lookup[i].row != 0) i = (i + 1) & mask;
  tag.lookup[i] = slot;
}

}  // namespace

std::uint8_t pad_of(const TagInfo& tag) { return tag.numeric ? 0x00 : 0x20; }

double field_value(const std::uint8_t* field, std::size_t width) {
  // A whole number, the usual content, is read here: strtod's value for it is exact, and
  // the index build reads the field of every row.
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  const bool negative = i < width && field[i] == '-';
  std::size_t digit = negative ? i + 1 : i;
  std::uint64_t whole = 0;
  const std::size_t first_digit = digit;
  for (; digit < width && digit - first_digit < 15 && field[digit] >= '0' && field[digit] <= '9'; ++digit)
    whole = whole * 10 + (field[digit] - '0');
  if (digit == width && (digit > first_digit || !negative)) {
    const auto value = static_cast<double>(whole);
    return negative ? -value : value;
  }
  const std::string text(reinterpret_cast<const char*>(field), width);
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0.0 : value;
}

/// Writes the key of `tag` for the record bytes `record` (deletion mark first) to `to`,
/// which has room for the key length.
void put_key(const TableData& t, const TagInfo& tag, const std::uint8_t* record, char* to) {
  const FieldInfo& f = t.fields[static_cast<std::size_t>(tag.field)];
  const std::uint8_t* p = record + 1 + f.offset;
  if (tag.numeric) {
    const auto k = numeric_key(field_value(p, f.width));
    std::memcpy(to, k.data(), k.size());
    return;
  }
  std::memcpy(to, p, f.width);
}

/// The key of `tag` for the record bytes `record` (deletion mark first).
std::string key_of(const TableData& t, const TagInfo& tag, const std::uint8_t* record) {
  std::string key(tag.key_length, '\0');
  put_key(t, tag, record, key.data());
  return key;
}

const std::uint8_t* row_bytes(const TableData& t, std::uint32_t row) {
  return t.rows.data() + static_cast<std::size_t>(row - 1) * t.record_length;
}

void lookup_add(TagInfo& tag, std::string_view key, std::uint32_t row) {
  if ((tag.lookup_used + 1) * 2 > tag.lookup.size()) {
    std::vector<LookupSlot> old = std::move(tag.lookup);
    tag.lookup.assign(std::max<std::size_t>(64, old.size() * 2), LookupSlot{0, 0});
    for (const LookupSlot& slot : old)
      if (slot.row != 0) lookup_insert_slot(tag, slot);
  }
  lookup_insert_slot(tag, LookupSlot{row, key_hash(key)});
  ++tag.lookup_used;
}

void lookup_remove(TagInfo& tag, std::string_view key, std::uint32_t row) {
  if (tag.lookup.empty()) return;
  const std::size_t mask = tag.lookup.size() - 1;
  const std::uint32_t hash = key_hash(key);
  std::size_t i = hash & mask;
  while (tag.lookup[i].row != 0 && tag.lookup[i].row != row) i = (i + 1) & mask;
  if (tag.lookup[i].row == 0) return;
  // Close the gap: later slots of the same probe run move back into it.
  for (std::size_t j = (i + 1) & mask; tag.lookup[j].row != 0; j = (j + 1) & mask) {
    const std::size_t home = tag.lookup[j].hash & mask;
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    tag.lookup[i] = tag.lookup[j];
    i = j;
  }
  tag.lookup[i] = LookupSlot{0, 0};
  --tag.lookup_used;
}

namespace {

bool row_has_key(const TableData& t, const TagInfo& tag, std::uint32_t row, std::string_view key) {
  if (tag.numeric) return key_of(t, tag, row_bytes(t, row)) == key;
  const FieldInfo& f = t.fields[static_cast<std::size_t>(tag.field)];
  return key.size() == f.width && std::memcmp(row_bytes(t, row) + 1 + f.offset, key.data(), f.width) == 0;
}

}  // namespace

/// The first row with `key` in the tag's own order, or 0.
std::uint32_t lookup_find(const TableData& t, const TagInfo& tag, std::string_view key) {
  if (tag.lookup.empty()) return 0;
  const std::size_t mask = tag.lookup.size() - 1;
  const std::uint32_t hash = key_hash(key);
  std::uint32_t found = 0;
  for (std::size_t i = hash & mask; tag.lookup[i].row != 0; i = (i + 1) & mask) {
    const LookupSlot& slot = tag.lookup[i];
    if (slot.hash != hash || !row_has_key(t, tag, slot.row, key)) continue;
    if (found == 0 || (tag.descending ? slot.row > found : slot.row < found)) found = slot.row;
  }
  return found;
}

}  // namespace xbase
