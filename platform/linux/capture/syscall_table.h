// The system calls the capture follows, as a dispatch table with one row per call and
// architecture: the call's number, the DOS function it is recorded as, whether its
// translation needs the call's result, and the small handlers that translate it. The
// seccomp filter, the tracer's dispatch and the BPF programs are all made from these rows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::linux_capture {

class Translation;
struct TracedCall;

/// The way into the kernel a call was made through: each has its own call numbers.
enum class Abi : std::uint8_t { x86_64, i386 };

/// Whether a call's translation needs what the call returned.
enum class Result : std::uint8_t {
  unused,  ///< all is known at entry: no exit stop is taken
  needed,  ///< the exit is reported, unless the entry handler says it is not needed
};

/// Translates a call at its entry; true when its exit must be reported too (only rows
/// whose result is needed are asked for their exit).
using EntryHandler = bool (*)(Translation&, TracedCall&);
/// Translates a call at its exit; the call carries its result.
using ExitHandler = void (*)(Translation&, const TracedCall&);

/// An argument index that names no argument.
inline constexpr int kNoArg = -1;

struct SyscallRow {
  long nr;                    ///< the call's number in its ABI
  std::string_view name;      ///< as strace names it
  std::uint8_t dos_function;  ///< what it is recorded as; 0 when it only keeps descriptor maps
  Result result;
  int path_arg;               ///< the argument holding a path name, kNoArg for none
  /// When not kNoArg, the call is followed only with one of `selector_values` in this
  /// argument (fcntl's command): the others are let through without a stop.
  int selector_arg;
  std::span<const std::int64_t> selector_values;
  EntryHandler on_entry;
  ExitHandler on_exit;        ///< null when the result is unused
};

/// Every row of one ABI.
std::span<const SyscallRow> syscall_table(Abi abi);
/// The row of call `nr`, or null when the capture does not follow that call.
const SyscallRow* find_syscall(Abi abi, long nr);

/// A call the capture refuses under capture, answering `error`, so that programs use
/// calls it can follow instead (and are told so).
struct RefusedCall {
  long nr;
  std::string_view name;
  int error;
  std::string_view interface;  ///< what the call sets up, for the user ("io_uring")
};

std::span<const RefusedCall> refused_calls(Abi abi);
/// The refusal of call `nr`, or null.
const RefusedCall* find_refused(Abi abi, long nr);

}  // namespace platform::linux_capture
