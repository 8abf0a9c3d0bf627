#include "analyser/shown_name.h"

#include <cstdint>
#include <cstring>

namespace tallyro {

namespace {

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

/// Bytes from `i` that start a C1 control in UTF-8: 2, else 0.
std::size_t c1_length(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= s.size()) return 0;
  const auto next = static_cast<unsigned char>(s[i + 1]);
  return next >= 0x80 && next <= 0x9F ? 2 : 0;
}

/// True when one of the 8 bytes of `word` is below 0x20, is 0x7F or is 0xC2: the bytes
/// that begin what is shown escaped.
bool word_may_hold_control(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  // A borrow may mark a byte above one below 0x20 as well, never a word without one.
  const bool low = ((word - 0x20 * ones) & ~word & highs) != 0;
  return low || has_zero(word ^ (0x7F * ones)) || has_zero(word ^ (0xC2 * ones));
}

}  // namespace

bool has_control_characters(std::string_view name) {
  // Names are checked wherever one is shown, and nearly all are plain: whole words of
  // them are passed over, and only a word that may hold a control is looked at closely.
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + i, 8);
    if (word_may_hold_control(word)) break;
  }
  for (; i < name.size(); ++i)
    if (is_c0_or_del(static_cast<unsigned char>(name[i])) || c1_length(name, i) != 0) return true;
  return false;
}

std::string escaped_name(std::string_view name) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() + 8);
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (is_c0_or_del(c)) {
      escape(c);
    } else if (c1_length(name, i) != 0) {
      escape(c);
      escape(static_cast<unsigned char>(name[++i]));
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace tallyro
