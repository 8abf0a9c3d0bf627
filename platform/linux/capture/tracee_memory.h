// Reading a traced process's memory (names, iovec arrays, lock structures, directory
// entries) without stopping anything beyond the stop it is already in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace linux_capture {

/// Copies out.size() bytes at `address` of thread `tid`; false when any of them is not
/// readable.
bool read_tracee(pid_t tid, std::uint64_t address, std::span<std::uint8_t> out);

/// The zero-terminated string at `address`, at most `max_chars` characters; nullopt when
/// the memory cannot be read.
std::optional<std::string> read_tracee_string(pid_t tid, std::uint64_t address,
                                              std::size_t max_chars = 4096);

/// The target of the link /proc/<tid>/<what> ("cwd", "fd/3"); nullopt when unreadable.
std::optional<std::string> read_proc_link(pid_t tid, const std::string& what);

/// True when descriptor `fd` is open in thread `tid`.
bool tracee_fd_exists(pid_t tid, int fd);

}  // namespace linux_capture
