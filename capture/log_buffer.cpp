#include "capture/log_buffer.h"

#include <cstring>

#include "capture/capture_log.h"

namespace capture {

namespace {

/// Appends the buffer to the log file; false when the file could not be opened or its
/// end not reached.
bool write_buffer(LogBuffer& log, DosServices& dos) {
  LogOpenResult opened = dos.log_open(log.log_file_name);
  if (!opened.handle) {
    ++log.failed_flushes;
    return false;
  }
  // A pointer that did not reach the end would make the write overwrite earlier records:
  // such a flush counts as one that could not open the file.
  if (!dos.log_seek_end(*opened.handle)) {
    (void)dos.log_close(*opened.handle);
    ++log.failed_flushes;
    return false;
  }
  // A DOS write of 0 bytes cuts the file at the pointer, so an empty buffer writes nothing.
  // The write itself is not checked: on a full disk the part DOS did not take is lost.
  if (log.log_count != 0)
    (void)dos.log_write(*opened.handle, std::span<const std::uint8_t>(log.log_buffer.data(), log.log_count));
  (void)dos.log_close(*opened.handle);
  return true;
}

void empty_buffer(LogBuffer& log) {
  log.log_buffer.fill(0);
  log.log_count = 0;
}

}  // namespace

void append_record(LogBuffer& log, DosServices& dos, std::span<const std::uint8_t> body) {
  if (!log.logging_enabled) return;
  // A body no reader could hold is dropped rather than overrun the buffer; the builders
  // never make one.
  if (body.empty() || body.size() + 4 > capture_log::kMaxLength) return;
  const std::size_t length = body.size() + 4;
  if (log.log_count + length >= kLogBufferSize) {
    // A full buffer goes out whether or not the file opens: the records are lost then,
    // and logging goes on with an empty buffer.
    (void)write_buffer(log, dos);
    empty_buffer(log);
  }
  std::uint8_t* at = log.log_buffer.data() + log.log_count;
  log.log_count = static_cast<std::uint16_t>(log.log_count +
                                             capture_log::write_whole_record(at, dos.bios_ticks(), body));
}

void log_time_stamp(LogBuffer& log, DosServices& dos) {
  capture_log::Body body = capture_log::time_stamp_body(dos.seconds_since_1970());
  append_record(log, dos, body.view());
}

FlushStatus flush_log(LogBuffer& log, DosServices& dos) {
  if (!write_buffer(log, dos)) return FlushStatus::open_failed;
  empty_buffer(log);
  return FlushStatus::written;
}

FilterResult private_function(LogBuffer& log, DosServices& dos, const CallerRegs& regs) {
  switch (regs.AL()) {
    case kDisableLogging:
      log.logging_enabled = false;
      dos.write_caller_stdout(kDisabledMessage);
      return FilterResult::done;
    case kEnableLogging:
      log.logging_enabled = true;
      log_time_stamp(log, dos);
      dos.write_caller_stdout(kEnabledMessage);
      return FilterResult::done;
    case kFlushLog:
      // An explicit flush that cannot open the file keeps the records for the next one.
      (void)flush_log(log, dos);
      return FilterResult::done;
    default:
      return FilterResult::chain;
  }
}

}  // namespace capture
