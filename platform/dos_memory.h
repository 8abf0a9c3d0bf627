// What DATEVAR needs of DOS: the date, the process chain, memory in place and the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace datevar {

/// A DOS date as INT 21h AH = 2Ah gives it.
struct DosDate {
  int year;   // 1980 to 2099
  int month;  // 1 to 12
  int day;    // 1 to 31
};

/// Real-mode memory and the services DATEVAR walks the process chain with.
/// Abstract so the walk runs on a simulated DOS.
class DosMemory {
 public:
  virtual ~DosMemory() = default;
  /// Today's date (INT 21h AH = 2Ah).
  virtual DosDate today() = 0;
  /// Segment of DATEVAR's own PSP.
  virtual std::uint16_t own_psp() = 0;
  /// The little-endian word at segment:offset.
  virtual std::uint16_t peek_word(std::uint16_t segment, std::uint16_t offset) = 0;
  /// The `size` bytes at segment:0 in place, cut short where memory ends.
  virtual std::span<std::uint8_t> block(std::uint16_t segment, std::size_t size) = 0;
};

/// Where work images come from.
class WorkHeap {
 public:
  virtual ~WorkHeap() = default;
  /// At least `size` zero bytes, or nullptr when the heap is exhausted.
  virtual std::unique_ptr<std::uint8_t[]> obtain_zeroed(std::size_t size) = 0;
};

}  // namespace datevar
