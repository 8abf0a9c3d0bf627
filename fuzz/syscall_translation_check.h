// The checker that holds the capture log against the form of its records and the journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "syscall_translation_journal.h"

namespace syscall_fuzz {

/// Reports a broken promise, with the traced child's output, and aborts.
[[noreturn]] void violation(const std::string& what, const std::string& top);

/// A record of the program's own part of the log, as the call checks need it.
struct Seen {
  std::uint8_t function = 0;
  std::uint8_t handle = 0;
  std::uint8_t entry = 0;
  std::uint16_t count = 0;  ///< bytes of a read or write
  bool call_marker = false;
  std::uint64_t path_hash = 0;  ///< an open record's path
};

/// Checks every record's form; returns the records from the program's begin marker on.
std::vector<Seen> check_log(const std::string& log_path, const std::string& top);

/// Holds the log, cut into calls at their markers, against the journal of what the
/// program did. Each process's descriptors are followed here independently of the
/// tracer: a descriptor takes its entry from the record of the open that made it, dup
/// and fork pass it on, close and close_range end it. Every handle record of a
/// descriptor known so must carry that entry; transfers must add up to what the kernel
/// answered (reads, copies), or as far as the DOS calls of a write would have got. A
/// process's end closes each file it held that no living process holds, and no other.
/// `standard_files`: the capture followed standard handles that refer to regular files
/// as those files.
void check_calls(const std::vector<Seen>& seen, const Journal& journal, const std::string& top,
                 bool standard_files);

}  // namespace syscall_fuzz
