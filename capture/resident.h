// VIGILUX's two roles: the command line that installs the resident copy or controls it
// (/D, /E, /U), and the resident side of the INT 16h control channel with its removal.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "capture/dos_services.h"
#include "capture/io_filter.h"
#include "capture/log_buffer.h"

namespace capture {

/// The INT 16h identifier of every control call. Its high byte is the INT 16h function
/// the calls travel under: 56h is none of the PC BIOS keyboard functions (00h-12h and the
/// 122-key 20h-22h), so a BIOS without VIGILUX answers it by changing nothing.
inline constexpr std::uint16_t resident_id = 0x5658;
/// The presence-test answer of the resident copy; different from resident_id.
inline constexpr std::uint16_t resident_signature = 0x4C47;

/// INT 16h control calls (CX, with AX = resident_id).
inline constexpr std::uint16_t kSetPassOn = 0x00CA;
inline constexpr std::uint16_t kReadSpare = 0x00CB;
inline constexpr std::uint16_t kRemove = 0x00CC;
inline constexpr std::uint16_t kPresenceTest = 0x0000;

/// Answers of the removal call.
inline constexpr std::uint16_t kRemoved = 0x0000;
inline constexpr std::uint16_t kRefusedLastBlock = 0xFFFF;
inline constexpr std::uint16_t kRefusedOwner = 0xFFFE;

/// The resident control data, set at installation and kept with the resident copy.
struct ResidentData {
  std::array<std::uint16_t, 2> spare_words{0, 0};  ///< returned by CBh
  std::uint8_t hooked_interrupt = 0x21;
  FarPtr saved_int21;             ///< handler before VIGILUX: calls are passed on to it
  FarPtr saved_int16;
  std::uint16_t own_psp = 0;      ///< its memory control block is the paragraph before
  std::uint16_t paragraphs_kept = 0;
};

/// Everything the resident copy holds.
struct Resident {
  FilterState filter;
  LogBuffer log;
  ResidentData data;
};

/// The DOS side of removal: memory control blocks and freeing memory (INT 21h AH=49h).
/// Vectors go through InterruptControl.
class ResidentMemory {
 public:
  virtual ~ResidentMemory() = default;
  /// The byte at segment:offset.
  virtual std::uint8_t read_byte(std::uint16_t segment, std::uint16_t offset) = 0;
  /// The little-endian word at segment:offset.
  virtual std::uint16_t read_word(std::uint16_t segment, std::uint16_t offset) = 0;
  /// Frees the memory block at `segment` (AH=49h); false on failure.
  virtual bool free_block(std::uint16_t segment) = 0;
};

/// The INT 16h control handler of the resident copy. Returns false for a call that is
/// not VIGILUX's (AX other than resident_id): it goes on to the previous INT 16h handler.
/// Otherwise `regs` holds the answer.
bool control_call(Resident& resident, ResidentMemory& memory, InterruptControl& ints,
                  CallerRegs& regs);

/// How VIGILUX's command line reads on a platform.
struct CommandLine {
  /// Failed requests, and the usage beside them, go to standard error so that standard
  /// output carries only what was done; DOS printed them on the console.
  bool refusals_on_stderr = false;
  /// Linux's words beside the DOS switches: "-" serves as "/", "--" before the filename
  /// takes it as a name, --version; and a word with a further "/" is a path, not a switch.
  bool linux_words = false;
  /// Lines the usage adds after the DOS switches.
  std::string_view more_usage;
};

/// What the command-line program needs of its platform: the rules of its command line,
/// the two control channels as a client, its own identity, the heap test and going resident.
class ResidentControl {
 public:
  virtual ~ResidentControl() = default;
  /// The rules this platform's command line follows.
  virtual CommandLine command_line() const = 0;
  /// INT 16h with AX = resident_id and the given BX and CX; returns the AX that comes back.
  virtual std::uint16_t control_call(std::uint16_t bx, std::uint16_t cx) = 0;
  /// INT 21h AH=FFh with sub-function `al`; false when it is known that no resident copy
  /// answered (on DOS it cannot be known: DOS itself answers the call then).
  virtual bool private_call(std::uint8_t al) = 0;
  /// The control program's own PSP segment (BX of the removal call).
  virtual std::uint16_t own_psp() = 0;
  /// Allocates 1024 bytes of the heap and frees them; false when the allocation fails.
  virtual bool heap_test() = 0;
  /// Whether going resident can work at all, asked before the log is created so that a
  /// run refused for certain leaves nothing behind; false once the reason has been said.
  virtual bool may_go_resident() { return true; }
  /// Hooks INT 21h and INT 16h for `resident`, whose buffer holds the first time stamp,
  /// and stays resident; returns the exit status of the installing run.
  virtual int go_resident(std::unique_ptr<Resident> resident) = 0;
  /// Whether the resident copy said, in answer to a control call, that records were lost:
  /// the control run then fails.
  virtual bool loss_reported() const { return false; }
  /// Prints what the resident copy said was lost, after the control run's own words.
  virtual void print_loss_report() {}
  /// Text on the program's standard output and standard error.
  virtual void write_stdout(std::string_view text) = 0;
  virtual void write_stderr(std::string_view text) = 0;
};

/// VIGILUX's command line (`args` without the program name): installs or controls the
/// resident copy. Returns the exit status.
int vigilux_command(std::span<const std::string> args, DosServices& dos, ResidentControl& control);

}  // namespace capture
