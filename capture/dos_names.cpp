#include "capture/dos_names.h"

#include <utility>
#include <vector>

#include "capture/capture_log.h"
#include "common/ascii.h"

namespace capture {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Piece {
  char separator;
  std::string_view component;
};

}  // namespace

std::optional<std::string> dos_full_path(DosServices& dos, std::string_view name, std::size_t limit) {
  char drive_letter;
  std::uint8_t drive;
  std::string_view rest = name;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') {
    drive_letter = name[0];
    drive = static_cast<std::uint8_t>(suite::ascii_upper(name[0]) - 'A');
    rest = name.substr(2);
  } else {
    drive = dos.current_drive();
    drive_letter = static_cast<char>('A' + drive);
  }

  std::string joined;
  if (!rest.empty() && is_separator(rest[0])) {
    joined = std::string{drive_letter, ':'};
    joined += rest;
  } else {
    std::optional<std::string> directory = dos.current_directory(drive);
    if (!directory) return std::nullopt;
    joined = std::string{static_cast<char>('A' + drive), ':', '\\'};
    joined += *directory;
    if (!is_separator(joined.back())) joined += '\\';
    joined += rest;
  }

  // joined[2] is a separator: the tail is a sequence of (separator, component) pieces.
  std::vector<Piece> pieces;
  std::string_view tail = std::string_view(joined).substr(2);
  std::size_t i = 0;
  while (i < tail.size()) {
    char separator = tail[i++];
    std::size_t end = i;
    while (end < tail.size() && !is_separator(tail[end])) ++end;
    std::string_view component = tail.substr(i, end - i);
    i = end;
    if (component == ".") continue;
    if (component == "..") {
      if (pieces.empty()) return std::nullopt;
      pieces.pop_back();
      continue;
    }
    pieces.push_back({separator, component});
  }
  while (!pieces.empty() && pieces.back().component.empty()) pieces.pop_back();

  std::string result = joined.substr(0, 2);
  for (const Piece& p : pieces) {
    result += p.separator;
    result += p.component;
  }
  if (pieces.empty()) result += '\\';
  if (result.size() > limit) return std::nullopt;
  return result;
}

LogName dos_log_file_name(DosServices& dos, std::string_view name) {
  std::optional<std::string> path = dos_full_path(dos, name, capture_log::kMaxFullPath);
  if (!path) return {std::nullopt, "Invalid log file name"};
  suite::ascii_upper_in_place(*path);
  return {std::move(path), {}};
}

}  // namespace capture
