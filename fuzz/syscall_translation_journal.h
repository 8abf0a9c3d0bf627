// The journal of calls and answers the traced program keeps for the checker, in a layout both share.
#pragma once

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace syscall_fuzz {

constexpr const char* kChildSwitch = "--syscall-translation-child";
constexpr std::string_view kBeginMarker = "sctf-program-begins";
constexpr std::string_view kCallMarker = "sctf-call";

enum class Op : std::uint8_t {
  open, openat, openat2, creat, read, readv, pread, preadv, preadv2, write, writev, pwrite,
  pwritev, pwritev2, lseek, getdents, close, close_range, dup, dup2, dup3, fcntl_dupfd,
  fcntl_lock, flock, unlink, unlinkat, copy_file_range, sendfile, splice, execve, execveat,
  fork, pipe, mkdir,
  end,  ///< not drawn from the input: the process ends right after its marker
};
constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::mkdir) + 1;  // the ops an input draws

constexpr std::uint8_t kRegular = 1, kOther = 2;  // what an open gave: a plain file or not
constexpr std::uint8_t kCopied = 1, kShared = 2;  // a fork's child: own descriptor table or not
constexpr std::size_t kJournalEntries = 128;      // more than 32 calls and 3 forks of 7

/// One call as the program made it, for the harness to hold the log against.
struct JournalEntry {
  std::uint8_t op = 0;
  std::uint8_t done = 0;    ///< the call returned (an exec that worked never does)
  std::uint8_t kind = 0;    ///< kRegular/kOther for an open, kCopied/kShared for a fork
  std::int32_t pid = 0;
  std::int64_t result = 0;  ///< the return value, -errno on failure; a fork's child
  std::int64_t fd[2] = {-1, -1};  ///< the descriptors used (a copy's source first)
  std::uint64_t extra[2] = {};    ///< open flags, a count (a vector's sum), positional offset
  std::uint64_t path_hash = 0;    ///< an open's expected full path (0: not known)
};

/// Every process's calls in the order they were made, in a file each one maps shared.
/// The processes never run at once (a parent waits for its child), so no locking.
struct Journal {
  std::uint32_t count = 0;
  std::array<JournalEntry, kJournalEntries> entries{};

  JournalEntry& reserve(Op op, std::int32_t pid) {
    if (count == kJournalEntries) _exit(4);
    JournalEntry& e = entries[count++];
    e = JournalEntry{};
    e.op = static_cast<std::uint8_t>(op);
    e.pid = pid;
    return e;
  }
};

inline std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char ch : text) h = (h ^ static_cast<std::uint8_t>(ch)) * 1099511628211ull;
  return h | 1;  // never 0, which stands for "not known"
}

}  // namespace syscall_fuzz
