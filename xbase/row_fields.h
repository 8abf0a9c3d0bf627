// Field writers for callers that fill table rows in place (DbaseTable::append_in_place):
// the same text and numbers the per-field calls write, without a call per field.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "xbase/xbase.h"

namespace xbase {

/// Where each of `fields` starts in a row (the deletion mark is byte 0), and last the
/// row's length: the places a caller filling rows in place writes to.
template <std::size_t N>
constexpr std::array<std::size_t, N + 1> field_offsets(const std::array<FieldDef, N>& fields) {
  std::array<std::size_t, N + 1> offsets{};
  offsets[0] = 1;
  for (std::size_t i = 0; i < N; ++i) offsets[i + 1] = offsets[i] + fields[i].width;
  return offsets;
}

// Text left-aligned in a field of `width` that already holds blanks, cut at the width.
// Copied in blocks, the last one overlapping the one before, since a library memcpy
// call costs more than these few bytes.
inline void put_text(std::uint8_t* to, std::size_t width, std::string_view text) {
  const char* from = text.data();
  const std::size_t n = std::min(text.size(), width);
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(to, from, 2);
    std::memcpy(to + n - 2, from + n - 2, 2);
  } else if (n == 1) {
    to[0] = static_cast<std::uint8_t>(from[0]);
  }
}

// "00" to "99", two digits a pair.
inline constexpr std::array<char, 200> digit_pairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// A count right-aligned in a field of `width` that already holds blanks; "*" over the
// whole field when it does not fit, as the table shows an overflow. Written two digits
// at a time: a division per digit was a fifth of a detail row's work.
inline void put_number(std::uint8_t* start, std::size_t width, std::uint64_t value) {
  std::uint8_t* at = start + width;
  const auto overflow = [&] { std::memset(start, '*', width); };
  for (; value >= 100; value /= 100) {
    if (at - start < 2) return overflow();
    at -= 2;
    std::memcpy(at, &digit_pairs[2 * (value % 100)], 2);
  }
  if (value >= 10) {
    if (at - start < 2) return overflow();
    std::memcpy(at - 2, &digit_pairs[2 * value], 2);
  } else {
    if (at == start) return overflow();
    at[-1] = static_cast<std::uint8_t>('0' + value);
  }
}

}  // namespace xbase
