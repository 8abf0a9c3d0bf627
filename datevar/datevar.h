// DATEVAR: puts today's date, YYMMDD, into _STRDATE of the command interpreters above it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "platform/dos_memory.h"

namespace datevar {

inline constexpr std::string_view kVariableName = "_STRDATE";

/// What became of one environment block.
enum class [[nodiscard]] SetResult {
  set,            // the entry is the block's last string
  no_work_image,  // the heap refused the work image; the block is unchanged
  no_room,        // the entry does not fit; the block holds the other strings only
};

/// The six digits YYMMDD of `date`.
std::string date_value(const DosDate& date);

/// "_STRDATE=YYMMDD" for `date`.
std::string entry_text(const DosDate& date);

/// Rewrites the environment block `block` (its whole size) so that its first string
/// named like `entry` (case-insensitively) is left out and `entry` is appended last.
SetResult set_in_block(std::span<std::uint8_t> block, std::string_view entry, WorkHeap& heap);

/// The DOS program: sets the entry in every environment of the process chain from
/// DATEVAR's own PSP up. Returns the exit status (0, or 3 after the problem message).
int datevar_dos_main(DosMemory& dos, WorkHeap& heap, std::FILE* err);

/// The Linux program: prints "_STRDATE=YYMMDD; export _STRDATE;" for the local date
/// of `now`, for a shell to evaluate; `args` (after the program name) may ask for the
/// usage or the version instead, and any other word is refused (status 2). Returns the
/// exit status.
int datevar_linux_main(std::time_t now, std::FILE* out, std::FILE* err,
                       std::span<const char* const> args = {});

}  // namespace datevar
