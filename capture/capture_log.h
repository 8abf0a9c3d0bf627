// Capture-log format information shared by the writer (VIGILUX) and the readers
// (TALLYRO, HEXORA): record kinds, byte layout, whole-record writing and the reading loop.
//
// A record is: length byte L, then L bytes of body: ticks (4, little-endian),
// function code (1), data (L - 5). Numbers are little-endian whatever the host;
// they are encoded byte by byte, never by casting a struct onto bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/little_endian.h"

namespace capture_log {

/// Readers hold a record body in a buffer of this size.
inline constexpr std::size_t kBodyBuffer = 130;
/// Largest length byte a reader accepts as one whole record.
inline constexpr std::uint8_t kMaxLength = 130;
/// Longest full path an open record carries (80 bytes with its terminating 0).
inline constexpr std::size_t kMaxFullPath = 79;
/// Longest caller string a name record carries: 130 - 4 ticks - 1 code - 1 zero.
inline constexpr std::size_t kMaxNameRecordPath = 124;

/// Function codes as they stand in the log (the DOS AH value, FFh for a time stamp).
namespace fn {
inline constexpr std::uint8_t fcb_open = 0x0F, fcb_close = 0x10, fcb_search_first = 0x11,
                              fcb_search_next = 0x12, fcb_delete = 0x13, fcb_read = 0x14,
                              fcb_write = 0x15, fcb_create = 0x16, fcb_random_read = 0x21,
                              fcb_random_write = 0x22, fcb_block_read = 0x27,
                              fcb_block_write = 0x28;
inline constexpr std::uint8_t create = 0x3C, open = 0x3D, close = 0x3E, read = 0x3F,
                              write = 0x40, remove = 0x41, lseek = 0x42, exec = 0x4B,
                              find_first = 0x4E, find_next = 0x4F, create_unique = 0x5A,
                              lock = 0x5C, extended_open = 0x6C, time_stamp = 0xFF;
/// Records that never reached the log were lost here (a full disk, a full BPF ring): the
/// data is their count, 4 bytes. No DOS function has this number.
inline constexpr std::uint8_t records_lost = 0xFE;
}  // namespace fn

/// The sft_entry byte of a handle that is not open in the calling process.
inline constexpr std::uint8_t kNoSftEntry = 0xFF;

/// How the fields of a kind of record lie after the function code.
enum class Layout : std::uint8_t {
  time_stamp,  ///< seconds since 1970 (4)
  fcb,         ///< drive letter (1), name (8), extension (3), fcb_size (1)
  open,        ///< handle, sft_entry, the full path and its zero
  handle,      ///< handle, sft_entry
  transfer,    ///< handle, sft_entry, byte_count (2)
  lock,        ///< handle, sft_entry, lock_mode (1): 0 lock, 1 unlock
  name,        ///< the caller's string and its zero
  bare,        ///< nothing
  lost,        ///< how many records were lost here (4)
};

/// Offsets into a record body (ticks 0 to 3, then the function code): every reader takes
/// its fields from these, so that the writer and the readers cannot part.
inline constexpr std::uint8_t kFunctionAt = 4;
/// An offset of 0 in a kind's row: the kind has no such field.
inline constexpr std::uint8_t kNone = 0;

/// One kind of record: its code, the name listings give it, the lengths it may have and
/// where its fields lie (body offsets, kNone where it has none).
struct RecordKind {
  std::uint8_t code;
  const char* name;
  Layout layout;
  std::uint8_t length;      ///< the length byte; for a kind with a text, the least one
  bool text_length = false; ///< longer with its text, which ends at the record's last byte
  std::uint8_t text_at = kNone;
  std::uint8_t handle_at = kNone;
  std::uint8_t entry_at = kNone;
  std::uint8_t value_at = kNone;  ///< the kind's number: seconds, byte count, size, mode, count
};

/// Where the FCB record's name lies: drive letter, 8 name and 3 extension characters.
inline constexpr std::uint8_t kFcbDriveAt = 5, kFcbNameAt = 6, kFcbExtAt = 14;
/// Where every kind with a handle has it, and its sft_entry.
inline constexpr std::uint8_t kHandleAt = 5, kEntryAt = 6;

constexpr RecordKind fcb_kind(std::uint8_t code, const char* name) {
  return {.code = code, .name = name, .layout = Layout::fcb, .length = 18, .value_at = 17};
}
// An open record needs a path of a character at least; a name record may name nothing.
constexpr RecordKind open_kind(std::uint8_t code, const char* name) {
  return {.code = code, .name = name, .layout = Layout::open, .length = 9, .text_length = true, .text_at = 7,
          .handle_at = kHandleAt, .entry_at = kEntryAt};
}
constexpr RecordKind name_kind(std::uint8_t code, const char* name) {
  return {.code = code, .name = name, .layout = Layout::name, .length = 6, .text_length = true, .text_at = 5};
}

/// Every kind of record the capture writes, one row each.
inline constexpr std::array record_kinds{
    RecordKind{.code = fn::time_stamp, .name = "TimeStamp", .layout = Layout::time_stamp, .length = 9, .value_at = 5},
    fcb_kind(fn::fcb_open, "FCB Open"),
    fcb_kind(fn::fcb_close, "FCB Close"),
    fcb_kind(fn::fcb_search_first, "FCB SearchFirst"),
    fcb_kind(fn::fcb_search_next, "FCB SearchNext"),
    fcb_kind(fn::fcb_delete, "FCB Delete"),
    fcb_kind(fn::fcb_read, "FCB Read"),
    fcb_kind(fn::fcb_write, "FCB Write"),
    fcb_kind(fn::fcb_create, "FCB Create"),
    fcb_kind(fn::fcb_random_read, "FCB RandomRead"),
    fcb_kind(fn::fcb_random_write, "FCB RandomWrite"),
    fcb_kind(fn::fcb_block_read, "FCB Random BlockRead"),
    fcb_kind(fn::fcb_block_write, "FCB Random BlockWrite"),
    open_kind(fn::create, "CreateFile"),
    open_kind(fn::open, "OpenFile"),
    open_kind(fn::create_unique, "CreateTempFile"),
    open_kind(fn::extended_open, "Extended Open"),
    RecordKind{.code = fn::close, .name = "CloseFile", .layout = Layout::handle, .length = 7, .handle_at = kHandleAt,
               .entry_at = kEntryAt},
    RecordKind{.code = fn::lseek, .name = "LseekFile", .layout = Layout::handle, .length = 7, .handle_at = kHandleAt,
               .entry_at = kEntryAt},
    RecordKind{.code = fn::read, .name = "ReadFile", .layout = Layout::transfer, .length = 9, .handle_at = kHandleAt,
               .entry_at = kEntryAt, .value_at = 7},
    RecordKind{.code = fn::write, .name = "WriteFile", .layout = Layout::transfer, .length = 9, .handle_at = kHandleAt,
               .entry_at = kEntryAt, .value_at = 7},
    RecordKind{.code = fn::lock, .name = "LockFile", .layout = Layout::lock, .length = 8, .handle_at = kHandleAt,
               .entry_at = kEntryAt, .value_at = 7},
    name_kind(fn::remove, "DeleteFile"),
    name_kind(fn::exec, "ExecuteFile"),
    name_kind(fn::find_first, "FindFirst"),
    RecordKind{.code = fn::find_next, .name = "FindNext", .layout = Layout::bare, .length = 5},
    RecordKind{.code = fn::records_lost, .name = "RecordsLost", .layout = Layout::lost, .length = 9, .value_at = 5},
};

/// Bytes of the number a layout carries at value_at.
constexpr std::uint8_t value_size(Layout layout) {
  switch (layout) {
    case Layout::time_stamp: case Layout::lost: return 4;
    case Layout::transfer: return 2;
    case Layout::fcb: case Layout::lock: return 1;
    default: return 0;
  }
}

/// The rules every row keeps: one row per code, and every field inside the record.
constexpr bool record_kinds_sound() {
  for (std::size_t i = 0; i < record_kinds.size(); ++i) {
    const RecordKind& k = record_kinds[i];
    for (std::size_t j = i + 1; j < record_kinds.size(); ++j)
      if (record_kinds[j].code == k.code) return false;
    if (k.length <= kFunctionAt || k.length > kMaxLength) return false;
    for (std::uint8_t at : {k.text_at, k.handle_at, k.entry_at})
      if (at != kNone && at <= kFunctionAt) return false;
    if (k.handle_at != kNone && (k.handle_at != kHandleAt || k.entry_at != kEntryAt || k.entry_at >= k.length))
      return false;
    if ((k.value_at != kNone) != (value_size(k.layout) != 0) || k.value_at + value_size(k.layout) > k.length) return false;
    // A text is the record's last field: it ends with the record, and nothing follows it.
    if (k.text_length != (k.text_at != kNone) || (k.text_length && k.text_at >= k.length)) return false;
    if (k.text_length && (k.handle_at >= k.text_at || k.value_at != kNone)) return false;
    // A record of fixed length ends with its last field.
    const int last_end = std::max({kFunctionAt + 1, k.entry_at + 1, k.value_at + value_size(k.layout)});
    if (!k.text_length && k.length != last_end) return false;
  }
  return true;
}
static_assert(record_kinds_sound(), "a record kind's row breaks the layout rules");

/// Row of each code in record_kinds, or -1 for a code no capture writes.
inline constexpr std::array<std::int8_t, 256> kind_rows = [] {
  std::array<std::int8_t, 256> rows{};
  rows.fill(-1);
  for (std::size_t i = 0; i < record_kinds.size(); ++i) rows[record_kinds[i].code] = static_cast<std::int8_t>(i);
  return rows;
}();

/// The kind of records with function code `code`; nullptr for a code no capture writes.
constexpr const RecordKind* kind_of(std::uint8_t code) {
  return kind_rows[code] < 0 ? nullptr : &record_kinds[static_cast<std::size_t>(kind_rows[code])];
}

// The format's numbers are little-endian; the suite's one set of helpers reads and writes them.
using suite::decode_fixed16;
using suite::decode_fixed32;
using suite::encode_fixed16;
using suite::encode_fixed32;

/// A record body from the function code on, as the capture builds it (at most 128 bytes:
/// the 130 of a whole body less the 4 tick bytes, less nothing else).
struct Body {
  std::array<std::uint8_t, 128> bytes{};
  std::uint8_t size = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

/// Body builders, one per record kind. Texts longer than their kind allows are cut
/// (open: kMaxFullPath characters; name: kMaxNameRecordPath), so every record stays
/// within the length the readers accept.
Body time_stamp_body(std::int32_t seconds);
Body fcb_body(std::uint8_t function, std::uint8_t drive_letter, std::span<const std::uint8_t, 8> name,
              std::span<const std::uint8_t, 3> ext);
Body open_body(std::uint8_t function, std::uint8_t handle, std::uint8_t sft_entry, std::string_view path);
Body handle_body(std::uint8_t function, std::uint8_t handle, std::uint8_t sft_entry);
Body transfer_body(std::uint8_t function, std::uint8_t handle, std::uint8_t sft_entry,
                   std::uint16_t byte_count);
Body lock_body(std::uint8_t handle, std::uint8_t sft_entry, std::uint8_t lock_mode);
Body name_body(std::uint8_t function, std::string_view path);
Body find_next_body();
/// A loss marker for `count` records (at most 2^32 - 1 are told; more are told as that).
Body records_lost_body(std::uint64_t count);

/// Appends one whole record (length byte, ticks, body) to `out`; returns its size.
std::size_t append_whole_record(std::vector<std::uint8_t>& out, std::uint32_t ticks,
                                std::span<const std::uint8_t> body);

/// Writes one whole record into `out` (at least body.size() + 5 bytes); returns its size.
std::size_t write_whole_record(std::uint8_t* out, std::uint32_t ticks, std::span<const std::uint8_t> body);

/// A buffered byte stream over a file, for the readers' record loop.
class ByteSource {
 public:
  explicit ByteSource(std::FILE* file) : file_(file) {}
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  /// Next byte, or -1 at the end of the file.
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    return buffer_[pos_++];
  }
  /// Up to `n` bytes into `out`; returns how many were read (fewer only at the end).
  std::size_t read(std::uint8_t* out, std::size_t n);
  /// Skips up to `n` bytes; returns how many were skipped.
  std::size_t skip(std::size_t n);

 private:
  bool refill();

  std::FILE* file_;
  std::array<std::uint8_t, 1 << 16> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

/// One record as a reader holds it.
struct RawRecord {
  std::uint8_t length = 0;                          ///< the length byte as found, 0 to 255
  std::array<std::uint8_t, kBodyBuffer> body{};     ///< zero where the file ended early
  std::size_t bytes_read = 0;                       ///< body bytes the file really held (at most 130)

  std::uint32_t ticks() const { return decode_fixed32(body.data()); }
  std::uint8_t function() const { return body[4]; }
  /// The data after the function code, as far as the buffer holds it.
  const std::uint8_t* data() const { return body.data() + 5; }
};

/// One record as a reader sees it, without a copy: `body` points into the reader's
/// buffer (or a RawRecord) and stays good until the next record is read. Bytes of the
/// body the record does not hold read as 0 through byte() and the field helpers, as
/// they would from a cleared buffer; a record cut short by the end of the file is
/// followed by zeros in the buffer itself, so its texts end there.
struct RecordView {
  std::uint8_t length = 0;                ///< the length byte as found, 0 to 255
  std::size_t bytes_read = 0;             ///< body bytes the file really held, at most 130
  const std::uint8_t* body = nullptr;     ///< the body; the bytes beyond 130 follow in place
  std::size_t excess_read = 0;            ///< body bytes past the first 130 the file held

  RecordView() = default;
  /// A view of a record read into its own buffer.
  RecordView(const RawRecord& r)  // NOLINT: implicit, so callers holding a RawRecord keep working
      : length(r.length), bytes_read(r.bytes_read), body(r.body.data()) {}

  /// Body byte `i`, or 0 beyond the record (or beyond the 130 a reader keeps).
  std::uint8_t byte(std::size_t i) const { return i < held() ? body[i] : 0; }
  std::uint16_t field16(std::size_t i) const {
    return static_cast<std::uint16_t>(byte(i) | (byte(i + 1) << 8));
  }
  std::uint32_t field32(std::size_t i) const {
    if (i + 4 <= held()) return decode_fixed32(body + i);
    return static_cast<std::uint32_t>(field16(i)) | (static_cast<std::uint32_t>(field16(i + 2)) << 16);
  }
  std::uint32_t ticks() const { return field32(0); }
  std::uint8_t function() const { return byte(4); }
  /// Body bytes that belong to the record and lie in the reader's 130: its length, at most 130.
  std::size_t held() const { return length < kBodyBuffer ? length : kBodyBuffer; }
};

/// True when `r` is whole and of a kind the capture writes, with a length its kind has.
/// Inline, as readers ask it record by record.
inline bool record_is_valid(const RecordView& r) {
  if (r.length <= kFunctionAt || r.length > kBodyBuffer || r.bytes_read != r.length) return false;
  const RecordKind* kind = kind_of(r.function());
  if (kind == nullptr) return false;
  if (!kind->text_length) return r.length == kind->length;
  return r.length >= kind->length && r.body[r.length - 1] == 0;
}

enum class ReadStatus {
  record,        ///< a record was read (possibly cut short by the end of the file)
  end,           ///< the file ended where a length byte was expected
  end_after_length,  ///< a length byte was read but no body: a 0 length, or the file ended
};

/// The readers' loop step: reads a length byte, then up to 130 body bytes into a
/// cleared buffer. A length above 130 keeps the stream in step: the excess body bytes
/// are passed to `excess` (if given) and never enter the buffer.
ReadStatus read_record(ByteSource& source, RawRecord& record,
                       std::vector<std::uint8_t>* excess = nullptr);

/// Reads the records of a file in place from one large buffer: the readers' loop for a
/// whole log, where copying each record out was most of the cost of reading. Statuses
/// and the handling of lengths above 130 are those of read_record; the bytes beyond the
/// first 130 stay in the buffer after the view's body instead of going to a vector.
class RecordReader {
 public:
  /// The buffer the reader fills with one read at a time. No larger: on a pipe or a
  /// FIFO a read waits until it has all it asked for, and a log still being written is
  /// replayed as it comes. (A mebibyte was no faster on a file.)
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 16;
  /// The most a whole record takes: the length byte and 255 body bytes.
  static constexpr std::size_t kLongestRecord = 256;

  /// REQUIRES: capacity of at least kLongestRecord. Borrows `file`.
  explicit RecordReader(std::FILE* file, std::size_t capacity = kDefaultCapacity)
      : file_(file),
        capacity_(std::max(capacity, kLongestRecord)),
        buffer_(new std::uint8_t[kLongestRecord + capacity_ + kLongestRecord]) {
    std::memset(buffer_.get(), 0, kLongestRecord);
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  ReadStatus next(RecordView& record) {
    if (end_ - pos_ >= kLongestRecord) {
      // Nearly always the buffer holds the longest record, so this one whole.
      const std::uint8_t* at = buffer_.get() + pos_;
      record.length = at[0];
      record.body = at + 1;
      record.bytes_read = std::min<std::size_t>(record.length, kBodyBuffer);
      record.excess_read = record.length - record.bytes_read;
      pos_ += 1 + record.length;
      return record.length == 0 ? ReadStatus::end_after_length : ReadStatus::record;
    }
    if (!drained_) fill(kLongestRecord);
    if (pos_ == end_) return ReadStatus::end;
    // What the file holds of the record, which it may end inside.
    const std::uint8_t* at = buffer_.get() + pos_;
    record.length = at[0];
    const std::size_t present = std::min<std::size_t>(record.length, end_ - pos_ - 1);
    record.body = at + 1;
    record.bytes_read = std::min(present, kBodyBuffer);
    record.excess_read = present - record.bytes_read;
    pos_ += 1 + present;
    return present == 0 ? ReadStatus::end_after_length : ReadStatus::record;
  }
  /// Steps back over `record`, the last one next() gave, so that the next call gives it again.
  void unread(const RecordView& record) { pos_ -= 1 + record.bytes_read + record.excess_read; }
  /// Bytes of the file read past: the offset of the next length byte.
  std::uint64_t offset() const { return passed_ + pos_; }
  /// Skips up to `n` bytes of what follows; returns how many were skipped.
  std::size_t skip(std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      if (pos_ == end_) {
        if (drained_) break;
        fill(1);
        if (pos_ == end_) break;
      }
      const std::size_t chunk = std::min(n - done, end_ - pos_);
      pos_ += chunk;
      done += chunk;
    }
    return done;
  }

 private:
  // Both in the header, with next() and the constructor, so that a loop over the records keeps its place in
  // registers: a reader whose address went to an outside function is reloaded after
  // every call the loop makes.
  /// Moves what is left to the front and reads until `wanted` bytes wait or the file ends.
  void fill(std::size_t wanted) {
    std::uint8_t* buffer = buffer_.get();
    if (pos_ != 0) {
      std::memmove(buffer, buffer + pos_, end_ - pos_);
      end_ -= pos_;
      passed_ += pos_;
      pos_ = 0;
    }
    // A short read is tried again, as one a signal cut short may be followed by more.
    // Each read asks for the whole capacity, after what is left of the last record: stdio
    // reads a count of whole blocks straight into the buffer, where it splits any other
    // in two reads and copies the second through a buffer of its own.
    while (end_ < wanted && !drained_) {
      const std::size_t got = std::fread(buffer + end_, 1, capacity_, file_);
      if (got == 0) drained_ = true;
      end_ += got;
    }
    // A record the file ends inside is followed by zeros, as in a cleared buffer.
    std::memset(buffer + end_, 0, kLongestRecord);
  }

  std::FILE* file_;
  std::size_t capacity_;
  /// What is left of the last record read (less than kLongestRecord), capacity_ bytes
  /// read after it, then kLongestRecord zeros.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t passed_ = 0;  ///< bytes of the file moved out of the buffer
  bool drained_ = false;  ///< a read gave nothing: the file has ended
};

/// Whether `file` holds a valid record (looked for from where it stands, then rewound):
/// a file in which no record is valid is no capture log, and an empty file is an empty
/// log. nullopt when the stream cannot be rewound (a pipe, read once only).
std::optional<bool> log_has_valid_record(std::FILE* file);

}  // namespace capture_log
