#include "common/shown_name.h"

#include <cstdint>
#include <cstring>

namespace suite {

namespace {

/// Length of the well-formed UTF-8 sequence of two bytes or more at `i`, or 0. Only the
/// strict forms count (no overlong form, no surrogate, nothing above U+10FFFF): a byte
/// that an ill-formed sequence would have taken along is then judged on its own.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  }
  if (n == 0 || i + n > s.size() || at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  return n;
}

/// One character of a name, or one byte that starts none, and whether it is shown escaped.
struct Unit {
  std::size_t size;
  bool escaped;
};

Unit unit_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, c < 0x20 || c == 0x7F};
  if (const std::size_t n = utf8_length(s, i); n != 0)
    return {n, c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F};  // a C1 control in UTF-8
  // A byte of no UTF-8 character: from 80h to 9Fh a terminal not in UTF-8 obeys it as a
  // C1 control (9Bh starts a sequence as ESC [ does).
  return {1, c <= 0x9F};
}

/// True when one of the 8 bytes of `word` is below 0x20, is 0x7F or has its high bit set:
/// the bytes that may begin what is shown escaped.
bool word_may_hold_control(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  // A borrow may mark a byte above one below 0x20 as well, never a word without one.
  const bool low = ((word - 0x20 * ones) & ~word & highs) != 0;
  return low || (word & highs) != 0 || has_zero(word ^ (0x7F * ones));
}

}  // namespace

bool has_control_characters(std::string_view name) {
  // Names are checked wherever one is shown, and nearly all are plain ASCII: whole words
  // of it are passed over, and only from a word that may hold a control on is each
  // character looked at. The words passed over end at a character's end.
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + i, 8);
    if (word_may_hold_control(word)) break;
  }
  while (i < name.size()) {
    const Unit unit = unit_at(name, i);
    if (unit.escaped) return true;
    i += unit.size;
  }
  return false;
}

std::string escaped_name(std::string_view name) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() + 8);
  for (std::size_t i = 0; i < name.size();) {
    const Unit unit = unit_at(name, i);
    if (!unit.escaped) {
      out.append(name, i, unit.size);
    } else {
      for (std::size_t k = 0; k < unit.size; ++k) {
        const auto c = static_cast<unsigned char>(name[i + k]);
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
      }
    }
    i += unit.size;
  }
  return out;
}

}  // namespace suite
