#include "analyser/shown_name.h"

namespace tallyro {

namespace {

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

/// Bytes from `i` that start a C1 control in UTF-8: 2, else 0.
std::size_t c1_length(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= s.size()) return 0;
  const auto next = static_cast<unsigned char>(s[i + 1]);
  return next >= 0x80 && next <= 0x9F ? 2 : 0;
}

}  // namespace

bool has_control_characters(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i)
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
