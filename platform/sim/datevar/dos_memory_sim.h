// Simulated DOS memory for DATEVAR: PSPs, memory control blocks, environments, a heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_memory.h"

namespace platform::sim {

/// Real-mode memory as segment:offset reaches it (up to FFFF:FFFF), with a settable date.
class SimDosMemory final : public datevar::DosMemory {
 public:
  static constexpr std::size_t kMemoryBytes = 0x110000;

  datevar::DosDate date{2026, 12, 19};
  std::uint16_t psp_segment = 0;
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(kMemoryBytes, 0);

  datevar::DosDate today() override { return date; }
  std::uint16_t own_psp() override { return psp_segment; }
  std::uint16_t peek_word(std::uint16_t segment, std::uint16_t offset) override;
  std::span<std::uint8_t> block(std::uint16_t segment, std::size_t size) override;

  void poke_word(std::uint16_t segment, std::uint16_t offset, std::uint16_t value);
  /// A PSP at `segment` naming `parent` and `environment`.
  void make_psp(std::uint16_t segment, std::uint16_t parent, std::uint16_t environment);
  /// An environment block at `segment` of `paragraphs`, its memory control block in the
  /// paragraph before it, holding `strings` each zero-terminated and a closing zero.
  void make_environment(std::uint16_t segment, std::uint16_t paragraphs, std::uint16_t owner,
                        std::initializer_list<std::string_view> strings);
  /// The strings of the environment at `segment`, up to the first empty one.
  std::vector<std::string> environment_strings(std::uint16_t segment);
};

/// The heap work images come from: a budget of free bytes, and a fault that fails the
/// `fail_call`-th request (1 is the first; 0 never), or every request from it on.
class SimHeap final : public datevar::WorkHeap {
 public:
  std::size_t free_bytes = 512 * 1024;
  int fail_call = 0;
  bool fault_persistent = false;
  int calls = 0;

  std::unique_ptr<std::uint8_t[]> obtain_zeroed(std::size_t size) override;
};

}  // namespace platform::sim
