// Fuzzes the rewrite of one environment block: any bytes as the block, a DATEVAR entry
// or any text as the entry, and a heap that may refuse. Checks the block's shape after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "datevar/datevar.h"
#include "platform/sim/datevar/dos_memory_sim.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view text, std::string_view name) {
  if (text.size() <= name.size() || text[name.size()] != '=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upper(text[i]) != upper(name[i])) return false;
  }
  return true;
}

/// The zero-terminated strings before the first empty one that end inside the block.
std::vector<std::string> strings_of(const std::vector<std::uint8_t>& block, bool* closed) {
  std::vector<std::string> strings;
  std::size_t at = 0;
  *closed = false;
  while (at < block.size()) {
    if (block[at] == 0) {
      *closed = true;
      break;
    }
    std::size_t end = at;
    while (end < block.size() && block[end] != 0) ++end;
    if (end == block.size()) break;
    strings.emplace_back(reinterpret_cast<const char*>(block.data() + at), end - at);
    at = end + 1;
  }
  return strings;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  std::string entry;
  if ((mode & 1) != 0) {
    entry = datevar::entry_text({1980 + (mode >> 1) % 120, 1 + (mode >> 2) % 12, 1 + (mode >> 3) % 31});
  } else {
    // An arbitrary entry, up to its first zero, at most what DATEVAR's buffer holds.
    while (size > 0 && data[0] != 0 && entry.size() < 131) {
      entry += static_cast<char>(data[0]);
      ++data;
      --size;
    }
    if (size > 0) {
      ++data;
      --size;
    }
  }
  const std::string name = entry.substr(0, entry.find('='));

  std::vector<std::uint8_t> block(data, data + size);
  const std::vector<std::uint8_t> before = block;
  platform::sim::SimHeap heap;
  heap.fail_call = (mode & 0x80) != 0 && (mode & 0x40) != 0 ? 1 : 0;
  const datevar::SetResult result = datevar::set_in_block(block, entry, heap);
  check(block.size() == before.size());

  if (result == datevar::SetResult::no_work_image) {
    check(heap.fail_call == 1 && block == before);
    return 0;
  }
  check(heap.fail_call == 0);
  if (block.size() >= 2) {
    check(block[block.size() - 1] == 0 && block[block.size() - 2] == 0);
  }

  bool closed_before = false;
  bool closed_after = false;
  std::vector<std::string> expected = strings_of(before, &closed_before);
  std::vector<std::string> after = strings_of(block, &closed_after);
  check(block.size() < 2 || closed_after);
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    if (same_name(*it, name)) {
      expected.erase(it);
      break;
    }
  }
  const bool entry_is_text = entry.find('\0') == std::string::npos && !entry.empty();
  if (result == datevar::SetResult::set && entry_is_text) {
    check(!after.empty() && after.back() == entry);
    after.pop_back();
  }
  // The other strings keep their order; only strings that never ended inside the
  // block, or that left no room for the closing zero, may be missing at the end.
  check(after.size() <= expected.size());
  for (std::size_t i = 0; i < after.size(); ++i) check(after[i] == expected[i]);
  if (closed_before) check(after.size() == expected.size());

  // Nothing but zeros after the closing zero.
  std::size_t used = 0;
  for (const std::string& s : strings_of(block, &closed_after)) used += s.size() + 1;
  for (std::size_t i = used; i < block.size(); ++i) check(block[i] == 0);
  return 0;
}
