// How names are formed on Linux: made absolute against the directory a call's relative
// names are taken from, normalised lexically as the records carry them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_capture {

/// The directory relative names are taken from, asked for only when a name is relative;
/// nullopt when it cannot be had.
using DirectoryLookup = std::function<std::optional<std::string>()>;

/// `name` made absolute and normalised ("." and empty components dropped, ".." undone,
/// "/.." taken as "/" as the kernel takes it), whatever its length; nullopt when the
/// directory is needed and cannot be had.
std::optional<std::string> posix_absolute_path(std::string_view name, const DirectoryLookup& directory);

/// posix_absolute_path in at most `limit` characters: a longer path is "/..." and its end.
std::optional<std::string> posix_full_path(std::string_view name, const DirectoryLookup& directory,
                                           std::size_t limit);

}  // namespace platform::linux_capture
