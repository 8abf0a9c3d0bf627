#include "capture/capture_log.h"

#include <algorithm>
#include <cstring>

namespace capture_log {

namespace {

// Appends at b.size, so a builder must set the size past its fixed bytes first. The terminating 0
// comes on top of the limit: a name body takes at most 1 + 124 + 1 = 126 of the 128 bytes.
void put_text(Body& b, std::string_view text, std::size_t limit) {
  std::size_t n = std::min(text.size(), limit);
  // A caller's string ends at its first zero byte, as on DOS.
  n = std::min(n, text.find('\0') == std::string_view::npos ? n : text.find('\0'));
  std::memcpy(b.bytes.data() + b.size, text.data(), n);
  b.size = static_cast<std::uint8_t>(b.size + n);
  b.bytes[b.size++] = 0;
}

/// Where a record-body offset lies in a Body, which starts at the function code.
constexpr std::size_t in_body(std::uint8_t at) { return at - kFunctionAt; }

/// A body of `kind` with its code and, for a kind of fixed length, its size.
Body start_body(const RecordKind& kind, std::uint8_t function) {
  Body b;
  b.bytes[0] = function;
  b.size = static_cast<std::uint8_t>(kind.text_length ? in_body(kind.text_at) : in_body(kind.length));
  return b;
}

void put_handle(Body& b, std::uint8_t handle, std::uint8_t sft_entry) {
  b.bytes[in_body(kHandleAt)] = handle;
  b.bytes[in_body(kEntryAt)] = sft_entry;
}

constexpr const RecordKind& kind(std::uint8_t code) { return *kind_of(code); }

}  // namespace

Body time_stamp_body(std::int32_t seconds) {
  Body b = start_body(kind(fn::time_stamp), fn::time_stamp);
  encode_fixed32(b.bytes.data() + in_body(kind(fn::time_stamp).value_at), static_cast<std::uint32_t>(seconds));
  return b;
}

Body fcb_body(std::uint8_t function, std::uint8_t drive_letter, std::span<const std::uint8_t, 8> name,
              std::span<const std::uint8_t, 3> ext) {
  Body b = start_body(kind(fn::fcb_open), function);
  b.bytes[in_body(kFcbDriveAt)] = drive_letter;
  std::memcpy(b.bytes.data() + in_body(kFcbNameAt), name.data(), 8);
  std::memcpy(b.bytes.data() + in_body(kFcbExtAt), ext.data(), 3);
  b.bytes[in_body(kind(fn::fcb_open).value_at)] = 0;  // fcb_size: always written as 0
  return b;
}

Body open_body(std::uint8_t function, std::uint8_t handle, std::uint8_t sft_entry, std::string_view path) {
  Body b = start_body(kind(fn::open), function);
  put_handle(b, handle, sft_entry);
  put_text(b, path, kMaxFullPath);
  return b;
}

Body handle_body(std::uint8_t function, std::uint8_t handle, std::uint8_t sft_entry) {
  Body b = start_body(kind(fn::close), function);
  put_handle(b, handle, sft_entry);
  return b;
}

Body transfer_body(std::uint8_t function, std::uint8_t handle, std::uint8_t sft_entry,
                   std::uint16_t byte_count) {
  Body b = start_body(kind(fn::read), function);
  put_handle(b, handle, sft_entry);
  encode_fixed16(b.bytes.data() + in_body(kind(fn::read).value_at), byte_count);
  return b;
}

Body lock_body(std::uint8_t handle, std::uint8_t sft_entry, std::uint8_t lock_mode) {
  Body b = start_body(kind(fn::lock), fn::lock);
  put_handle(b, handle, sft_entry);
  b.bytes[in_body(kind(fn::lock).value_at)] = lock_mode;
  return b;
}

Body name_body(std::uint8_t function, std::string_view path) {
  Body b = start_body(kind(fn::exec), function);
  put_text(b, path, kMaxNameRecordPath);
  return b;
}

Body find_next_body() { return start_body(kind(fn::find_next), fn::find_next); }

Body records_lost_body(std::uint64_t count) {
  Body b = start_body(kind(fn::records_lost), fn::records_lost);
  encode_fixed32(b.bytes.data() + in_body(kind(fn::records_lost).value_at),
                 static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu)));
  return b;
}

std::size_t write_whole_record(std::uint8_t* out, std::uint32_t ticks, std::span<const std::uint8_t> body) {
  // The length byte counts the 4 tick bytes and the body but not itself: a 5-byte body gives 9,
  // and 10 bytes are written.
  out[0] = static_cast<std::uint8_t>(body.size() + 4);
  encode_fixed32(out + 1, ticks);
  std::memcpy(out + 5, body.data(), body.size());
  return body.size() + 5;
}

std::size_t append_whole_record(std::vector<std::uint8_t>& out, std::uint32_t ticks,
                                std::span<const std::uint8_t> body) {
  std::size_t at = out.size();
  out.resize(at + body.size() + 5);
  return write_whole_record(out.data() + at, ticks, body);
}

// Call only when the buffer is used up, since unread bytes would be overwritten. A read error
// looks the same as the end of the file.
bool ByteSource::refill() {
  pos_ = 0;
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  return end_ != 0;
}

std::size_t ByteSource::read(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == end_ && !refill()) break;
    // A request may cross a refill: with 4 bytes left, a read of 10 copies 4, refills, then copies
    // 6.
    std::size_t chunk = std::min(n - done, end_ - pos_);
    std::memcpy(out + done, buffer_.data() + pos_, chunk);
    pos_ += chunk;
    done += chunk;
  }
  return done;
}

std::size_t ByteSource::skip(std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == end_ && !refill()) break;
    std::size_t chunk = std::min(n - done, end_ - pos_);
    pos_ += chunk;
    done += chunk;
  }
  return done;
}

ReadStatus read_record(ByteSource& source, RawRecord& record, std::vector<std::uint8_t>* excess) {
  int length = source.get();
  if (length < 0) return ReadStatus::end;
  record.length = static_cast<std::uint8_t>(length);
  // The caller may reuse the record, so a short body must not leave the previous one's bytes
  // behind.
  record.body.fill(0);
  std::size_t wanted = std::min<std::size_t>(record.length, kBodyBuffer);
  record.bytes_read = source.read(record.body.data(), wanted);
  if (excess != nullptr) excess->clear();
  // A short read means the file has ended, so there is no excess to fetch.
  if (record.length > kBodyBuffer && record.bytes_read == wanted) {
    std::size_t extra = record.length - kBodyBuffer;
    if (excess != nullptr) {
      excess->resize(extra);
      // Makes room first, then trims to what the file really held.
      excess->resize(source.read(excess->data(), extra));
    } else {
      source.skip(extra);
    }
  }
  // Even one body byte counts as a record; bytes_read shows how much is real.
  if (record.bytes_read == 0) return ReadStatus::end_after_length;
  return ReadStatus::record;
}

std::optional<bool> log_has_valid_record(std::FILE* file) {
  const long start = std::ftell(file);
  if (start < 0 || std::fseek(file, start, SEEK_SET) != 0) return std::nullopt;
  // An empty file is an empty log; a file of bytes is a log when one of its records is valid.
  bool valid = true;
  {
    capture_log::RecordReader source(file);
    capture_log::RecordView record;
    if (source.next(record) != capture_log::ReadStatus::end) {
      valid = record.length != 0 && capture_log::record_is_valid(record);
      while (!valid && source.next(record) == capture_log::ReadStatus::record)
        valid = capture_log::record_is_valid(record);
    }
  }
  std::clearerr(file);
  if (std::fseek(file, start, SEEK_SET) != 0) return std::nullopt;
  return valid;
}

}  // namespace capture_log
