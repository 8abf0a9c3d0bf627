// How names are formed on DOS: the expansion against the current drive and directory that
// a DOS platform gives the capture, from DOS's own answers (AH=19h, AH=47h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/dos_services.h"

namespace capture {

/// The caller's name is copied into the 128-byte record_area with its terminating 0:
/// longer names are cut there.
inline constexpr std::size_t kDosNameLimit = 127;

/// DOS opens handles 0 to 4 for every program.
inline constexpr std::uint16_t kDosLastStandardHandle = 4;

/// "C:\DIR\NAME" for `name`, with "." and ".." removed, at most `limit` characters;
/// nullopt for a drive with no current directory, ".." above the root, or a longer path.
std::optional<std::string> dos_full_path(DosServices& dos, std::string_view name, std::size_t limit);

/// The log's full name on DOS, in upper case as DOS keeps names.
LogName dos_log_file_name(DosServices& dos, std::string_view name);

}  // namespace capture
