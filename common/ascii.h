// ASCII upper case, as DOS folds names and keywords: a to z only, whatever the locale.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace suite {

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr void ascii_upper_in_place(std::span<char> text) {
  for (char& c : text) c = ascii_upper(c);
}

inline std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  ascii_upper_in_place(upper);
  return upper;
}

}  // namespace suite
