// The resident capture's 1 KB record buffer, its flushing to the capture log, the
// time-stamp record and the private control function AH=FFh (disable, enable, flush).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "capture/capture_log.h"
#include "capture/dos_services.h"

namespace capture {

inline constexpr std::size_t kLogBufferSize = 1024;

/// Sub-functions (AL) of the private function AH=FFh.
inline constexpr std::uint8_t kPrivateFunction = 0xFF;
inline constexpr std::uint8_t kDisableLogging = 0xFD;
inline constexpr std::uint8_t kEnableLogging = 0xFE;
inline constexpr std::uint8_t kFlushLog = 0xFF;

inline constexpr std::string_view kDisabledMessage = "VIGILUX - IO logging disabled.\r\n";
inline constexpr std::string_view kEnabledMessage = "VIGILUX - IO logging enabled.\r\n";

/// The buffer state, kept with the resident copy.
struct LogBuffer {
  std::array<std::uint8_t, kLogBufferSize> log_buffer{};  ///< whole records from offset 0
  std::uint16_t log_count = 0;     ///< bytes in use; always at a record boundary
  bool logging_enabled = true;
  std::string log_file_name;       ///< the capture log's full path, at most 79 characters
  /// The log's handle from installation to removal, where the platform keeps it open.
  std::optional<std::uint16_t> held_handle;
  /// The held log was closed by finish_log: nothing more is written, not even by name.
  bool finished = false;
  /// Flushes that could not open the log or reach its end; a full buffer's records are then
  /// counted in lost_records, an explicit flush keeps them.
  std::uint32_t failed_flushes = 0;
  /// Records that never reached the log (a flush that could not open it, a write cut short).
  std::uint64_t lost_records = 0;
  /// The platform's error of the first loss; 0 when a disk just took no more.
  std::uint16_t loss_error = 0;
  /// A write stopped inside a record and the log could not be cut back: it ends torn.
  bool torn = false;
  /// The error of the first commit or close of a log held open that failed: what it was
  /// given may not all be in the file.
  std::uint16_t commit_error = 0;
  /// Records lost since the last loss marker went into the buffer: the next record is
  /// preceded by a marker telling how many, so that readers see where the hole is.
  std::uint64_t unmarked_lost = 0;
  /// The held log had no name left at its end (deleted while the capture ran): the
  /// records went into no file anyone can open.
  bool deleted = false;
};

enum class [[nodiscard]] FlushStatus { written, open_failed, write_failed };

/// Puts the record of `body` (function code and data, at most 126 bytes) into the buffer,
/// flushing the full buffer first when it would not fit (a failed open then loses the
/// buffered records). Drops the record while logging is disabled. Never fails.
void append_record(LogBuffer& log, DosServices& dos, std::span<const std::uint8_t> body);

/// `records` records of calls were never made (the capture path lost them before they
/// reached the buffer): the log gets a loss marker for them before its next record.
void note_unrecorded(LogBuffer& log, std::uint64_t records);

/// Appends a time-stamp record of the present moment.
void log_time_stamp(LogBuffer& log, DosServices& dos);

/// Appends the buffer to the log file and empties it; when the file cannot be opened or
/// its end not reached, the buffer is kept. A write cut short keeps the log at its last
/// whole record and the records that did not reach it in the buffer.
FlushStatus flush_log(LogBuffer& log, DosServices& dos);

/// The last flush, at removal or at the end of a one-command capture: what still cannot
/// be written is counted lost, and a log held open is closed.
void finish_log(LogBuffer& log, DosServices& dos);

/// The lines telling the user what did not reach the log ("" when everything did).
std::string loss_report(const LogBuffer& log, DosServices& dos);

/// What a file that already exists under the log's name holds, for the install to decide
/// whether appending to it is appending to a capture log.
enum class ExistingLog {
  capture_log,         ///< nothing, or whole records from a time stamp on: one or more runs
  not_a_log,           ///< its first record is no time stamp, or a length no writer makes
  ends_inside_record,  ///< a capture log whose last record is cut: what follows would be misread
};

/// Reads `source` to its end. Only what VIGILUX writes passes: each run begins with a
/// time stamp, every length lies within what the readers take, and the last record ends
/// at the end of the file (a flush cut short is cut back to its last whole record).
ExistingLog existing_log_shape(capture_log::ByteSource& source);

/// The private function AH=FFh: AL FDh, FEh, FFh answer `done` (carry clear, no register
/// changed); any other AL answers `chain`.
FilterResult private_function(LogBuffer& log, DosServices& dos, const CallerRegs& regs);

}  // namespace capture
