// Capture-log format information shared by the writer (VIGILUX) and the readers
// (TALLYRO, HEXORA): record kinds, byte layout, whole-record writing and the reading loop.
//
// A record is: length byte L, then L bytes of body: ticks (4, little-endian),
// function code (1), data (L - 5). Numbers are little-endian whatever the host;
// they are encoded byte by byte, never by casting a struct onto bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

/// True for the function codes of the FCB calls, which only DOS programs make.
bool is_fcb_code(std::uint8_t code);

/// True when `r` is whole and of a kind the capture writes, with that kind's length: a
/// file in which no record is valid is no capture log.
bool record_is_valid(const RawRecord& r);

}  // namespace capture_log
