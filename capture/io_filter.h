// VIGILUX's interception of DOS calls: the INT 21h entry and `io_filter`, which decides
// by the function number whether a call is logged, builds its record body and either
// lets the call go on to DOS or performs it itself so the record can carry its result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/dos_services.h"
#include "capture/log_buffer.h"

namespace capture {

/// Critical-error answers of VIGILUX's INT 24h handler.
inline constexpr std::uint8_t kCriticalIgnore = 0;
inline constexpr std::uint8_t kCriticalFail = 3;

/// The floating-point emulation interrupts switched for the time of a call.
inline constexpr std::uint8_t kFirstEmulatorVector = 0x34;
inline constexpr std::size_t kEmulatorVectors = 11;  // 34h to 3Eh

/// The interception state, kept with the resident copy.
struct FilterState {
  bool filter_busy = false;      ///< set from the filter's start to its return
  std::uint8_t entry_depth = 0;  ///< INT 21h calls inside the entry (0 or 1 in normal work)
  bool pass_on_switch = true;    ///< while on, `chain` continues into DOS
  std::uint8_t critical_error_answer = kCriticalFail;
  FarPtr do_nothing_handler;     ///< VIGILUX's handler for 1Bh and 23h during a call
  FarPtr critical_error_handler; ///< VIGILUX's INT 24h handler
  FarPtr resident_stack;         ///< top of VIGILUX's data area; the entry runs on it
  std::array<FarPtr, kEmulatorVectors> emulator_vectors{};  ///< 34h-3Eh as at installation
};

/// Interrupt vectors, the interrupt flag and the stack, as the INT 21h entry and the
/// resident installation handle them (the simulated DOS; a Linux tracer has none).
class InterruptControl {
 public:
  virtual ~InterruptControl() = default;
  virtual FarPtr get_vector(std::uint8_t number) = 0;
  virtual void set_vector(std::uint8_t number, FarPtr handler) = 0;
  virtual void disable_interrupts() = 0;
  virtual void enable_interrupts() = 0;
  /// Switches to the stack whose top is `top`; returns the stack that was in use.
  virtual FarPtr switch_stack(FarPtr top) = 0;
};

/// The INT 21h entry: sends nested calls straight on, otherwise switches stack and the
/// vectors 1Bh, 23h, 24h, 34h-3Eh, runs `io_filter`, puts everything back and completes
/// the call (chained to DOS, or returned with `regs` and the carry). Returns the carry
/// flag the caller sees; `regs` holds the caller's result registers.
bool int21_entry(FilterState& state, LogBuffer& log, DosServices& dos, InterruptControl& ints,
                 CallerRegs& regs);

/// The filter proper. `regs` comes in as the caller's registers and holds the result
/// registers of a call the filter performed. Never ends the program.
FilterResult io_filter(FilterState& state, LogBuffer& log, DosServices& dos, CallerRegs& regs);

/// The system file table entry `handle` refers to in the calling process; FFh when the
/// handle is not open or beyond the job file table.
std::uint8_t sft_entry_of(DosServices& dos, std::uint16_t handle);

/// Builds the FCB record of the call in `regs` (FCB at DS:DX) and appends it.
void make_fcb_record(LogBuffer& log, DosServices& dos, const CallerRegs& regs);

}  // namespace capture
