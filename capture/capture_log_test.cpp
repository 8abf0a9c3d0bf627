#include "capture/capture_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace capture_log {
namespace {

// Rewinds so that reading starts at the first byte. The caller closes the file, which also deletes
// it.
std::FILE* file_with(const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(CaptureLogFormat, WritesTheTwoDocumentedByteExamples) {
  std::vector<std::uint8_t> log;
  append_whole_record(log, 0x0012D687, transfer_body(fn::read, 5, 7, 512).view());
  append_whole_record(log, 0, time_stamp_body(0x2A3B4C5D).view());
  // The leading 09 is 4 tick bytes plus 5 body bytes. The low byte comes first, so 512 (0x0200)
  // stands as 00 02.
  const std::vector<std::uint8_t> expected{0x09, 0x87, 0xD6, 0x12, 0x00, 0x3F, 0x05, 0x07, 0x00, 0x02,
                                           0x09, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x5D, 0x4C, 0x3B, 0x2A};
  EXPECT_EQ(log, expected);

  std::FILE* f = file_with(log);
  ByteSource source(f);
  RawRecord r;
  ASSERT_EQ(read_record(source, r), ReadStatus::record);
  EXPECT_EQ(r.length, 9);
  EXPECT_EQ(r.ticks(), 0x0012D687u);
  EXPECT_EQ(r.function(), fn::read);
  // The data starts after the function code: handle at 0, system file table entry at 1, byte count
  // at 2.
  EXPECT_EQ(decode_fixed16(r.data() + 2), 512);
  ASSERT_EQ(read_record(source, r), ReadStatus::record);
  EXPECT_EQ(r.function(), fn::time_stamp);
  EXPECT_EQ(static_cast<std::int32_t>(decode_fixed32(r.data())), 0x2A3B4C5D);
  EXPECT_EQ(read_record(source, r), ReadStatus::end);
  std::fclose(f);
}

// An open record cut to 79 characters has length 4 + 1 + 2 + 79 + 1 = 87; a name record cut to 124
// has 4 + 1 + 124 + 1 = 130, the most a reader accepts as whole.
TEST(CaptureLogFormat, LengthsOfTheLongestRecords) {
  struct Case {
    const char* what;
    Body body;
    int expected_length;
  };
  const std::string path79(79, 'P'), path90(90, 'P'), name124(124, 'N'), name200(200, 'N');
  const Case cases[] = {
      {"open, 79-character path", open_body(fn::open, 5, 7, path79), 87},
      {"open, longer path is cut to 79", open_body(fn::open, 5, 7, path90), 87},
      {"find first, 124 characters", name_body(fn::find_first, name124), 130},
      {"name record longer than 124 is cut", name_body(fn::exec, name200), 130},
      {"find next", find_next_body(), 5},
      {"lock", lock_body(6, 3, 1), 8},
      {"handle", handle_body(fn::close, 6, kNoSftEntry), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> log;
    append_whole_record(log, 1, c.body.view());
    EXPECT_EQ(log[0], c.expected_length);
    EXPECT_EQ(log.size(), static_cast<std::size_t>(c.expected_length) + 1);
  }
}

TEST(CaptureLogReader, TruncatedZeroAndOverlongRecords) {
  {
    SCOPED_TRACE("a record cut short reads with zeros where the file ended");
    std::FILE* f = file_with({0x09, 0x87, 0xD6, 0x12});
    ByteSource s(f);
    RawRecord r;
    ASSERT_EQ(read_record(s, r), ReadStatus::record);
    // The length promises 9 bytes but only 3 follow, so the top tick byte reads as 0.
    EXPECT_EQ(r.bytes_read, 3u);
    EXPECT_EQ(r.body[3], 0);
    EXPECT_EQ(read_record(s, r), ReadStatus::end);
    std::fclose(f);
  }
  {
    SCOPED_TRACE("a zero length byte ends the log even when more follows");
    std::FILE* f = file_with({0x00, 0x05, 1, 2, 3, 4, 0x4F});
    ByteSource s(f);
    RawRecord r;
    EXPECT_EQ(read_record(s, r), ReadStatus::end_after_length);
    std::fclose(f);
  }
  {
    SCOPED_TRACE("a length byte as the last byte of the file");
    std::FILE* f = file_with({0x05});
    ByteSource s(f);
    RawRecord r;
    // Gives the same status as a zero length; record.length tells the two apart.
    EXPECT_EQ(read_record(s, r), ReadStatus::end_after_length);
    std::fclose(f);
  }
  {
    SCOPED_TRACE("a length above 130 keeps the stream in step and never overruns");
    std::vector<std::uint8_t> bytes{200};
    // Each body byte holds its own index, so a value shows where it came from: 129 is the last in
    // the buffer and 130 the first of the 200 - 130 = 70 excess bytes.
    for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    bytes.insert(bytes.end(), {0x05, 0, 0, 0, 0, 0x4F});
    std::FILE* f = file_with(bytes);
    ByteSource s(f);
    RawRecord r;
    std::vector<std::uint8_t> excess;
    ASSERT_EQ(read_record(s, r, &excess), ReadStatus::record);
    EXPECT_EQ(r.bytes_read, 130u);
    EXPECT_EQ(r.body[129], 129);
    ASSERT_EQ(excess.size(), 70u);
    EXPECT_EQ(excess[0], 130);
    // Had the excess been left in the stream, the next length byte would be 130 instead of 5.
    ASSERT_EQ(read_record(s, r), ReadStatus::record);
    EXPECT_EQ(r.function(), fn::find_next);
    std::fclose(f);
  }
}

/// Reads `bytes` with both readers and checks that they see the same records: the
/// in-place reader is the loop's fast path, the copying one the reference.
void expect_same_records(const std::vector<std::uint8_t>& bytes, std::size_t capacity) {
  std::FILE* a = file_with(bytes);
  std::FILE* b = file_with(bytes);
  ByteSource source(a);
  RecordReader reader(b, capacity);
  RawRecord raw;
  RecordView view;
  std::vector<std::uint8_t> excess;
  std::uint64_t consumed = 0;  // by the copying reader: the length byte and what it read after it
  for (int n = 0;; ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    const ReadStatus expected = read_record(source, raw, &excess);
    ASSERT_EQ(reader.next(view), expected);
    if (expected == ReadStatus::end) break;
    // Stepped back over, the record is read again as it was (the buffer may have moved).
    if (n % 3 == 0) {
      const RecordView first = view;
      const std::vector<std::uint8_t> bytes(first.body, first.body + first.bytes_read + first.excess_read);
      reader.unread(first);
      ASSERT_EQ(reader.next(view), expected);
      ASSERT_EQ(view.length, first.length);
      ASSERT_EQ(view.bytes_read, first.bytes_read);
      ASSERT_EQ(view.excess_read, first.excess_read);
      ASSERT_EQ(std::vector<std::uint8_t>(view.body, view.body + view.bytes_read + view.excess_read), bytes);
    }
    consumed += 1 + raw.bytes_read + excess.size();
    ASSERT_EQ(reader.offset(), consumed);
    ASSERT_EQ(view.length, raw.length);
    ASSERT_EQ(view.bytes_read, raw.bytes_read);
    ASSERT_EQ(view.excess_read, excess.size());
    for (std::size_t i = 0; i < kBodyBuffer; ++i) ASSERT_EQ(view.byte(i), raw.body[i]) << "byte " << i;
    // What a cut record lacks reads as zeros in place, as in the copy's cleared buffer.
    for (std::size_t i = view.bytes_read; i < view.held(); ++i) ASSERT_EQ(view.body[i], 0) << "byte " << i;
    for (std::size_t i = 0; i < excess.size(); ++i) ASSERT_EQ(view.body[kBodyBuffer + i], excess[i]);
    if (expected == ReadStatus::end_after_length) break;
  }
  std::fclose(a);
  std::fclose(b);
}

TEST(CaptureLogRecordReader, SeesWhatTheCopyingReaderSeesAcrossEveryRefill) {
  std::vector<std::uint8_t> log;
  append_whole_record(log, 7, time_stamp_body(1766200000).view());
  for (int i = 0; i < 300; ++i) {
    append_whole_record(log, 8 + i, open_body(fn::open, 5, 7, std::string(static_cast<std::size_t>(i % 80), 'p')).view());
    append_whole_record(log, 9, transfer_body(fn::read, 5, 7, static_cast<std::uint16_t>(i)).view());
    append_whole_record(log, 9, find_next_body().view());
    if (i % 37 == 0) {
      // No capture writes a length above 130; a reader keeps in step over it.
      log.push_back(static_cast<std::uint8_t>(131 + i % 125));
      for (int k = 0; k < 131 + i % 125; ++k) log.push_back(static_cast<std::uint8_t>(k + 1));
    }
  }
  // Capacities at the smallest the reader takes and around the longest record, so that
  // records straddle the end of the buffer at every offset.
  for (std::size_t capacity : {std::size_t{1}, std::size_t{256}, std::size_t{257}, std::size_t{300}, std::size_t{1000},
                               RecordReader::kDefaultCapacity}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    expect_same_records(log, capacity);
  }
  // The file ending at every byte of its last records: cut records, a lone length byte.
  for (std::size_t cut = log.size() - 400; cut < log.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    expect_same_records(std::vector<std::uint8_t>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut)), 256);
  }
}

TEST(CaptureLogRecordReader, BytesBeyondTheRecordReadAsZero) {
  // A read record without its byte count, then a record whose bytes follow in place.
  std::vector<std::uint8_t> log{0x07, 1, 0, 0, 0, fn::read, 5, 7};
  append_whole_record(log, 0xAABBCCDD, time_stamp_body(-1).view());
  std::FILE* f = file_with(log);
  RecordReader reader(f);
  RecordView r;
  ASSERT_EQ(reader.next(r), ReadStatus::record);
  EXPECT_EQ(r.byte(6), 7);
  EXPECT_EQ(r.byte(7), 0);
  EXPECT_EQ(r.field16(7), 0);
  EXPECT_EQ(r.field32(5), 0x0705u);
  ASSERT_EQ(reader.next(r), ReadStatus::record);
  EXPECT_EQ(r.ticks(), 0xAABBCCDDu);
  EXPECT_EQ(r.field32(5), 0xFFFFFFFFu);
  EXPECT_EQ(reader.next(r), ReadStatus::end);
  std::fclose(f);
}

TEST(CaptureLogRecordReader, SkipsWhatFollowsAZeroLength) {
  std::vector<std::uint8_t> log{0x00};
  log.resize(1 + 5000, 0xEE);
  std::FILE* f = file_with(log);
  RecordReader reader(f, 256);
  RecordView r;
  ASSERT_EQ(reader.next(r), ReadStatus::end_after_length);
  EXPECT_EQ(reader.offset(), 1u);
  EXPECT_EQ(reader.skip(4000), 4000u);
  EXPECT_EQ(reader.offset(), 4001u);
  EXPECT_EQ(reader.skip(4000), 1000u);
  EXPECT_EQ(reader.skip(1), 0u);
  EXPECT_EQ(reader.offset(), 5001u);
  std::fclose(f);
}

}  // namespace
}  // namespace capture_log
