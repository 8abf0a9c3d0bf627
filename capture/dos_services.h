// The platform operations VIGILUX's capture logic needs, as one narrow interface with
// two implementations: the simulated DOS (platform/sim/dos) and the Linux tracer
// (platform/linux/capture).
//
// How a Linux tracer uses it. Every traced system call is translated into the register
// set of the DOS function it stands for (open without O_CREAT -> AH=3Dh, read -> 3Fh,
// close -> 3Eh, ...), with DS:DX (DS:SI for 6Ch) naming a staged copy of the path that
// `read_string` then returns, and BX the descriptor. That CallerRegs goes to `io_filter`:
//  - a `chain` result means "not handled here": the tracer lets the kernel perform the
//    call as the program issued it (a record, if any, was made before the call);
//  - for the calls VIGILUX performs itself (the opens, 3Fh) `io_filter` calls `pass_on`,
//    which the tracer answers by letting the kernel perform the call and collecting its
//    result (AX = descriptor or byte count, or AX = error code with carry set); the filter
//    then answers `done` or `done_error` and the tracer hands that result to the program.
// `job_file_entry` answers from the per-process descriptor-to-entry map, `current_directory`
// with the directory relative names of the call in flight are taken from (the process's
// working directory, or the directory of the dirfd of an *at call), and the log-file
// operations act on the capture log in the resident process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace capture {

/// The register image of an intercepted INT 21h call. AH/AL, BH/BL, CH/CL and DH/DL
/// name the high and low bytes of AX, BX, CX and DX.
struct CallerRegs {
  std::uint16_t AX = 0, BX = 0, CX = 0, DX = 0, SI = 0, DI = 0, BP = 0, DS = 0, ES = 0;

  std::uint8_t AH() const { return static_cast<std::uint8_t>(AX >> 8); }
  std::uint8_t AL() const { return static_cast<std::uint8_t>(AX); }
  std::uint8_t BH() const { return static_cast<std::uint8_t>(BX >> 8); }
  std::uint8_t BL() const { return static_cast<std::uint8_t>(BX); }
  std::uint8_t CH() const { return static_cast<std::uint8_t>(CX >> 8); }
  std::uint8_t CL() const { return static_cast<std::uint8_t>(CX); }
  std::uint8_t DH() const { return static_cast<std::uint8_t>(DX >> 8); }
  std::uint8_t DL() const { return static_cast<std::uint8_t>(DX); }
  void set_AH(std::uint8_t v) { AX = static_cast<std::uint16_t>((AX & 0x00FF) | (v << 8)); }
  void set_AL(std::uint8_t v) { AX = static_cast<std::uint16_t>((AX & 0xFF00) | v); }

  /// AX from a function number and a sub-function.
  static constexpr std::uint16_t ax(std::uint8_t ah, std::uint8_t al) {
    return static_cast<std::uint16_t>((ah << 8) | al);
  }
  bool operator==(const CallerRegs&) const = default;
};

/// What the filter tells the INT 21h entry, encoded as the 16-bit values callers see.
enum class [[nodiscard]] FilterResult : std::uint16_t {
  chain = 0,            ///< not handled: the call goes on to DOS with the caller's registers
  done = 0xFE00,        ///< dealt with: the caller gets caller_regs and carry clear
  done_error = 0xFF00,  ///< performed, DOS failed it: caller_regs (AX = error) and carry set
};

/// The registers and carry flag a DOS function returned.
struct CallResult {
  CallerRegs regs;
  bool carry = false;
};

/// A real-mode far address (an interrupt vector, a pointer in a PSP).
struct FarPtr {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
  bool operator==(const FarPtr&) const = default;
};

/// The capture log's name made full for installation, or why it cannot be.
struct LogName {
  std::optional<std::string> path;  ///< in the spelling the log is kept under
  std::string why_not;              ///< the message when there is no path
};

/// The outcome of opening the capture log for a flush or for the install-time test.
struct LogOpenResult {
  std::optional<std::uint16_t> handle;  ///< the handle, when the open succeeded
  std::uint16_t error = 0;              ///< the platform's error code otherwise
};

/// The outcome of one write to the capture log.
struct LogWriteResult {
  std::size_t written = 0;  ///< bytes that reached the log
  std::uint16_t error = 0;  ///< the platform's error code when not all of them did
};

/// The platform as the capture logic sees it. Abstract so that the logic runs the same
/// on the simulated DOS and under the Linux tracer. The resident copy makes these calls
/// from inside the INT 21h entry, so they reach DOS without being logged.
class DosServices {
 public:
  virtual ~DosServices() = default;

  /// The longest name an open or a name call reads from the caller: DOS names fit a
  /// record; Linux names run to PATH_MAX, and their expansion keeps the end.
  virtual std::size_t name_limit() const = 0;
  /// The highest standard handle: DOS opens 0 to 4 for every program, Linux 0 to 2.
  virtual std::uint16_t last_standard_handle() const = 0;
  /// `name` made full as this platform forms names ("C:\DIR\NAME" on DOS, "/"-rooted on
  /// Linux), in at most `limit` characters; nullopt when it cannot be formed (no current
  /// directory, ".." above a DOS root). A DOS path longer than `limit` has none; a Linux
  /// one keeps its end behind "/...".
  virtual std::optional<std::string> full_path(std::string_view name, std::size_t limit) = 0;
  /// The name a name record (delete, exec, find first) carries for the caller's `name`:
  /// on DOS the name as given, on Linux the name made full and shortened as open paths are.
  virtual std::string name_record_path(std::string_view name) = 0;
  /// The capture log's full name for installation, never shortened (the file created
  /// must be the one named) and at most capture_log::kMaxFullPath characters.
  virtual LogName log_file_name(std::string_view name) = 0;

  /// Performs the DOS function given by `regs` with the handler that was in place
  /// before VIGILUX; returns the result registers and the carry flag.
  virtual CallResult pass_on(const CallerRegs& regs) = 0;

  /// AH=62h: the segment of the calling program's PSP (on Linux, a process number).
  virtual std::uint16_t current_psp() = 0;

  /// The zero-terminated string at segment:offset, without its 0, at most `max_chars`
  /// characters (a longer string is cut there).
  virtual std::string read_string(std::uint16_t segment, std::uint16_t offset,
                                  std::size_t max_chars) = 0;

  /// Copies out.size() bytes of the caller's memory at segment:offset (an FCB).
  virtual void read_memory(std::uint16_t segment, std::uint16_t offset,
                           std::span<std::uint8_t> out) = 0;

  /// The job-file-table byte of `handle` in process `psp` (the table at the far pointer
  /// at PSP:34h): a system file table entry number, FFh for a handle that is not open
  /// or lies beyond the table.
  virtual std::uint8_t job_file_entry(std::uint16_t psp, std::uint16_t handle) = 0;

  /// Whether standard handle `handle` of the call in flight is to be logged as the file
  /// it refers to rather than as a standard handle: never on DOS, where they are the
  /// devices DOS opened; on Linux where the user asked for standard handles that refer
  /// to regular files to be followed as those files.
  virtual bool standard_handle_is_file(std::uint16_t /*handle*/) { return false; }

  /// AH=19h: the current drive, 0 for A.
  virtual std::uint8_t current_drive() = 0;

  /// AH=47h: the current directory of `drive` (0 for A) without drive and leading
  /// backslash ("APP\SUB", "" at the root); nullopt for a drive that does not exist.
  /// On Linux: the absolute directory relative names are taken from; `drive` is ignored.
  virtual std::optional<std::string> current_directory(std::uint8_t drive) = 0;

  /// The BIOS tick count (0040h:006Ch), read as one consistent value.
  virtual std::uint32_t bios_ticks() = 0;

  /// The current date and time as seconds since 1970-01-01 00:00:00 UTC, converted
  /// from local time with the platform's TZ rules.
  virtual std::int32_t seconds_since_1970() = 0;

  /// A raw write of `text` to handle 1 of the calling program.
  virtual void write_caller_stdout(std::string_view text) = 0;

  /// Opens the capture log for writing only, deny write (DOS mode 21h), creating it with
  /// normal attributes when it does not exist; never truncates.
  virtual LogOpenResult log_open(std::string_view name) = 0;
  /// Moves the log's file pointer to its end: the offset of that end (0 for a log with no
  /// position, a pipe), nullopt on failure.
  virtual std::optional<std::uint64_t> log_seek_end(std::uint16_t handle) = 0;
  /// Writes `bytes` to the log; how many were written and, when that is fewer, the error
  /// that stopped the write (0 for a disk that simply took no more).
  virtual LogWriteResult log_write(std::uint16_t handle, std::span<const std::uint8_t> bytes) = 0;
  /// Cuts the log back to `size` bytes, which undoes a write that stopped inside a record;
  /// false where the log cannot be cut (a pipe, a device).
  virtual bool log_truncate(std::uint16_t handle, std::uint64_t size) = 0;
  /// Closes the log; false on failure.
  virtual bool log_close(std::uint16_t handle) = 0;
  /// Whether the log's handle is kept from installation to removal instead of the log
  /// being opened by name for each flush: where handles cost nothing and a name can be
  /// swapped for another file while the capture runs, holding the handle keeps the
  /// records in the file the user named.
  virtual bool log_stays_open() const { return false; }
  /// Ends one flush through a log that stays open: other programs may write to it again,
  /// as after the close that ends a flush of a log opened for it.
  virtual void log_end_flush(std::uint16_t /*handle*/) {}
  /// Makes what was written to a log that stays open reach the disk, as closing it would
  /// (DOS AH=68h); 0, or the platform's error when that failed.
  virtual std::uint16_t log_commit(std::uint16_t /*handle*/) { return 0; }

  /// Whether the log held open has no name left in any folder (deleted while the capture
  /// ran): what was written to it reached no file anyone can open.
  virtual bool log_deleted(std::uint16_t /*handle*/) { return false; }

  /// The system's text for an error code of log_open ("Path not found").
  virtual std::string error_text(std::uint16_t error) = 0;
};

}  // namespace capture
