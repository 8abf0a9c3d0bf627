/*
 * Keeps real-mode memory in one flat byte array and hands out zeroed work buffers from a limited
 * budget. Word access and block views turn segment:offset into an array index, and the PSP and
 * environment builders work through them, so later reads see what was built.
 */
#include "platform/sim/datevar/dos_memory_sim.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {
namespace {

// Addresses past 1 MB do not wrap to zero: FFFF:FFFF gives 0x10FFEF, still inside the array.
std::size_t linear(std::uint16_t segment, std::uint16_t offset) {
  return static_cast<std::size_t>(segment) * 16 + offset;
}

}  // namespace

std::uint16_t SimDosMemory::peek_word(std::uint16_t segment, std::uint16_t offset) {
  const std::size_t at = linear(segment, offset);
  return static_cast<std::uint16_t>(memory[at] | (memory[at + 1] << 8));
}

void SimDosMemory::poke_word(std::uint16_t segment, std::uint16_t offset, std::uint16_t value) {
  const std::size_t at = linear(segment, offset);
  memory[at] = static_cast<std::uint8_t>(value & 0xFF);
  memory[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::span<std::uint8_t> SimDosMemory::block(std::uint16_t segment, std::size_t size) {
  const std::size_t at = linear(segment, 0);
  // A view, not a copy: writes through it change the simulated memory. It is cut short at the end
  // of the array.
  return std::span<std::uint8_t>(memory).subspan(at, std::min(size, memory.size() - at));
}

void SimDosMemory::make_psp(std::uint16_t segment, std::uint16_t parent, std::uint16_t environment) {
  // INT 20h at the start of every PSP, as DOS lays it out.
  memory[linear(segment, 0)] = 0xCD;
  memory[linear(segment, 1)] = 0x20;
  poke_word(segment, 0x16, parent);
  poke_word(segment, 0x2C, environment);
}

void SimDosMemory::make_environment(std::uint16_t segment, std::uint16_t paragraphs,
                                    std::uint16_t owner,
                                    std::initializer_list<std::string_view> strings) {
  // The control block fills the paragraph just below, so `segment` must be at least 1.
  const std::uint16_t mcb = static_cast<std::uint16_t>(segment - 1);
  memory[linear(mcb, 0)] = 'M';
  poke_word(mcb, 1, owner);
  poke_word(mcb, 3, paragraphs);
  std::span<std::uint8_t> bytes = block(segment, static_cast<std::size_t>(paragraphs) * 16);
  std::fill(bytes.begin(), bytes.end(), 0);
  std::size_t at = 0;
  for (std::string_view s : strings) {
    // Strings that would not leave the closing zero inside the block are not laid out.
    if (at + s.size() + 2 > bytes.size()) break;
    std::memcpy(bytes.data() + at, s.data(), s.size());
    // The fill above already supplied the ending zero. A 16-byte block holds one string of at most
    // 14 characters.
    at += s.size() + 1;
  }
}

std::vector<std::string> SimDosMemory::environment_strings(std::uint16_t segment) {
  std::vector<std::string> strings;
  std::size_t at = linear(segment, 0);
  while (at < memory.size() && memory[at] != 0) {
    std::string s;
    while (at < memory.size() && memory[at] != 0) s += static_cast<char>(memory[at++]);
    strings.push_back(s);
    ++at;
  }
  return strings;
}

std::unique_ptr<std::uint8_t[]> SimHeap::obtain_zeroed(std::size_t size) {
  ++calls;
  // Refused requests count too: with `fail_call` 3 the third request fails, and the later ones as
  // well if the fault persists.
  const bool fault = fail_call != 0 && (calls == fail_call || (fault_persistent && calls > fail_call));
  if (fault || size > free_bytes) return nullptr;
  // Memory from the heap is kept until the program ends.
  free_bytes -= size;
  return std::make_unique<std::uint8_t[]>(size);
}

}  // namespace platform::sim
