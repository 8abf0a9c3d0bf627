#include "capture/log_buffer.h"

#include <algorithm>
#include <cstring>

#include "capture/capture_log.h"

namespace capture {

namespace {

enum class Outcome { written, not_opened, cut_short };

/// Bytes of the buffer's first records that lie wholly within its first `bytes` bytes.
std::size_t whole_records_within(const LogBuffer& log, std::size_t bytes) {
  std::size_t at = 0;
  while (at < log.log_count) {
    const std::size_t next = at + log.log_buffer[at] + 1u;
    if (next > bytes) break;
    at = next;
  }
  return at;
}

/// What the buffer holds from offset `from` (a record boundary) to its end: the records
/// of calls, and the records earlier loss markers among them stood for.
struct BufferedRecords {
  std::uint64_t records = 0;
  std::uint64_t marked = 0;
};

BufferedRecords records_from(const LogBuffer& log, std::size_t from) {
  BufferedRecords found;
  for (std::size_t at = from; at < log.log_count; at += log.log_buffer[at] + 1u) {
    if (log.log_buffer[at + 5] == capture_log::fn::records_lost) {
      found.marked += capture_log::decode_fixed32(&log.log_buffer[at + 6]);
    } else {
      ++found.records;
    }
  }
  return found;
}

/// Buffered records that did not reach the log: counted for the user, and marked again
/// (with what lost markers among them told) before the next record that is written.
void note_loss(LogBuffer& log, BufferedRecords lost, std::uint16_t error) {
  log.unmarked_lost += lost.records + lost.marked;
  if (lost.records == 0) return;
  if (log.lost_records == 0) log.loss_error = error;
  log.lost_records += lost.records;
}

constexpr std::size_t kMarkerSize = 10;  // length byte, ticks, code, count

void put_record(LogBuffer& log, DosServices& dos, std::span<const std::uint8_t> body) {
  std::uint8_t* at = log.log_buffer.data() + log.log_count;
  log.log_count = static_cast<std::uint16_t>(log.log_count +
                                             capture_log::write_whole_record(at, dos.bios_ticks(), body));
}

/// Appends the buffer to the log file. `whole` gets the bytes of the buffer's first
/// records that are in the file: all of them, or those before a write that stopped.
Outcome write_buffer(LogBuffer& log, DosServices& dos, std::size_t& whole, std::uint16_t& error) {
  whole = 0;
  error = 0;
  std::uint16_t handle = 0;
  if (log.finished) return Outcome::not_opened;
  if (log.held_handle) {
    handle = *log.held_handle;
  } else {
    LogOpenResult opened = dos.log_open(log.log_file_name);
    if (!opened.handle) {
      ++log.failed_flushes;
      error = opened.error;
      return Outcome::not_opened;
    }
    handle = *opened.handle;
  }
  auto end_flush = [&] {
    if (log.held_handle) {
      dos.log_end_flush(handle);
    } else {
      (void)dos.log_close(handle);
    }
  };
  // A pointer that did not reach the end would make the write overwrite earlier records:
  // such a flush counts as one that could not open the file.
  std::optional<std::uint64_t> end = dos.log_seek_end(handle);
  if (!end) {
    end_flush();
    ++log.failed_flushes;
    return Outcome::not_opened;
  }
  // A DOS write of 0 bytes cuts the file at the pointer, so an empty buffer writes nothing.
  if (log.log_count == 0) {
    end_flush();
    return Outcome::written;
  }
  LogWriteResult wrote = dos.log_write(handle, std::span<const std::uint8_t>(log.log_buffer.data(), log.log_count));
  if (wrote.written >= log.log_count) {
    end_flush();
    whole = log.log_count;
    return Outcome::written;
  }
  // Half a record would make every later record be read from the wrong byte: the log is
  // cut back to the last record that went out whole.
  whole = whole_records_within(log, wrote.written);
  if (whole != wrote.written && !dos.log_truncate(handle, *end + whole)) log.torn = true;
  end_flush();
  error = wrote.error;
  return Outcome::cut_short;
}

// The close of a log held open failed with no error code of the platform's to tell.
constexpr std::uint16_t kCloseFailed = 0xFFFF;

/// An explicit flush ends with the records on the disk, as the close after each flush of
/// a log opened for it made sure.
void commit(LogBuffer& log, DosServices& dos) {
  if (!log.held_handle) return;
  std::uint16_t error = dos.log_commit(*log.held_handle);
  if (error != 0 && log.commit_error == 0) log.commit_error = error;
}

void empty_buffer(LogBuffer& log) {
  log.log_buffer.fill(0);
  log.log_count = 0;
}

/// Drops the first `bytes` bytes (whole records) of the buffer; the rest moves to its start.
void drop_front(LogBuffer& log, std::size_t bytes) {
  std::memmove(log.log_buffer.data(), log.log_buffer.data() + bytes, log.log_count - bytes);
  std::fill(log.log_buffer.begin() + static_cast<std::ptrdiff_t>(log.log_count - bytes), log.log_buffer.end(), 0);
  log.log_count = static_cast<std::uint16_t>(log.log_count - bytes);
}

}  // namespace

void append_record(LogBuffer& log, DosServices& dos, std::span<const std::uint8_t> body) {
  if (!log.logging_enabled) return;
  // A body no reader could hold is dropped rather than overrun the buffer; the builders
  // never make one.
  if (body.empty() || body.size() + 4 > capture_log::kMaxLength) return;
  // Room for the record and, where records were lost before it, the marker that goes first.
  const std::size_t length = body.size() + 4 + (log.unmarked_lost != 0 ? kMarkerSize : 0);
  if (log.log_count + length >= kLogBufferSize) {
    // A full buffer goes out whether or not the file takes it: what it did not take is
    // lost then, counted, and logging goes on with an empty buffer.
    std::size_t whole = 0;
    std::uint16_t error = 0;
    if (write_buffer(log, dos, whole, error) != Outcome::written) note_loss(log, records_from(log, whole), error);
    empty_buffer(log);
  }
  if (log.unmarked_lost != 0) {
    put_record(log, dos, capture_log::records_lost_body(log.unmarked_lost).view());
    log.unmarked_lost = 0;
  }
  put_record(log, dos, body);
}

void note_unrecorded(LogBuffer& log, std::uint64_t records) { log.unmarked_lost += records; }

void log_time_stamp(LogBuffer& log, DosServices& dos) {
  capture_log::Body body = capture_log::time_stamp_body(dos.seconds_since_1970());
  append_record(log, dos, body.view());
}

FlushStatus flush_log(LogBuffer& log, DosServices& dos) {
  std::size_t whole = 0;
  std::uint16_t error = 0;
  switch (write_buffer(log, dos, whole, error)) {
    case Outcome::not_opened:
      return FlushStatus::open_failed;
    case Outcome::cut_short:
      // The records that did not go out stay for the next flush, as after a failed open.
      drop_front(log, whole);
      return FlushStatus::write_failed;
    case Outcome::written:
      break;
  }
  empty_buffer(log);
  commit(log, dos);
  return FlushStatus::written;
}

void finish_log(LogBuffer& log, DosServices& dos) {
  if (log.finished) return;
  // Records lost after the last one made are marked at the end of the log.
  if (log.unmarked_lost != 0 && log.logging_enabled) {
    if (log.log_count + kMarkerSize >= kLogBufferSize) (void)flush_log(log, dos);
    if (log.log_count + kMarkerSize < kLogBufferSize) {
      put_record(log, dos, capture_log::records_lost_body(log.unmarked_lost).view());
      log.unmarked_lost = 0;
    }
  }
  std::size_t whole = 0;
  std::uint16_t error = 0;
  if (write_buffer(log, dos, whole, error) != Outcome::written) note_loss(log, records_from(log, whole), error);
  empty_buffer(log);
  // What the last flush could not write has no record after it to be marked before: it
  // is told on standard error only, and finishing again adds nothing to the log.
  log.unmarked_lost = 0;
  if (log.held_handle) {
    log.deleted = dos.log_deleted(*log.held_handle);
    commit(log, dos);
    if (!dos.log_close(*log.held_handle) && log.commit_error == 0) log.commit_error = kCloseFailed;
    log.held_handle.reset();
    log.finished = true;
  }
}

std::string loss_report(const LogBuffer& log, DosServices& dos) {
  std::string report;
  const std::string cause =
      log.loss_error != 0 ? dos.error_text(log.loss_error) : std::string("the disk took no more");
  if (log.lost_records != 0) {
    report += "VIGILUX: " + std::to_string(log.lost_records) + (log.lost_records == 1 ? " record" : " records") +
              " could not be written to " + log.log_file_name + ": " + cause + "\n";
  }
  if (log.deleted) {
    report += "VIGILUX: " + log.log_file_name + " was deleted while the capture ran: its records are in no file\n";
  }
  if (log.torn) report += "VIGILUX: " + log.log_file_name + " ends inside a record: it could not be cut back\n";
  if (log.commit_error != 0) {
    report += "VIGILUX: " + log.log_file_name + ": what was written may not all be in the file: " +
              (log.commit_error == kCloseFailed ? std::string("closing it failed") : dos.error_text(log.commit_error)) +
              "\n";
  }
  return report;
}

ExistingLog existing_log_shape(capture_log::ByteSource& source) {
  capture_log::RawRecord record;
  for (bool first = true;; first = false) {
    switch (capture_log::read_record(source, record)) {
      case capture_log::ReadStatus::end:
        return ExistingLog::capture_log;
      case capture_log::ReadStatus::end_after_length:
        // A lone length byte at the end is a record cut after it; a 0 length is no record.
        return record.length >= 5 && !first ? ExistingLog::ends_inside_record : ExistingLog::not_a_log;
      case capture_log::ReadStatus::record:
        break;
    }
    if (record.length < 5 || record.length > capture_log::kMaxLength) return ExistingLog::not_a_log;
    const bool body_whole = record.bytes_read == record.length;
    if (first) {
      // Every run begins with a time stamp; a text or a report has no such first record.
      const bool stamp = record.length == capture_log::kind_of(capture_log::fn::time_stamp)->length &&
                         (record.bytes_read < 5 || record.function() == capture_log::fn::time_stamp);
      if (!stamp) return ExistingLog::not_a_log;
    }
    if (!body_whole) return ExistingLog::ends_inside_record;
  }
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
