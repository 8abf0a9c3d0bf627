#include "capture/log_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ctime>

#include "capture/capture_test_support.h"

namespace capture {
namespace {

using testing::Machine;
using testing::Rec;
using testing::split_records;

/// A body of `size` bytes (function 40h and filler), so records of any length can be made.
std::vector<std::uint8_t> body_of(std::size_t size) {
  // `size` must be at least 1, since the function code is stored into the first byte.
  std::vector<std::uint8_t> body(size, 0xAB);
  body[0] = 0x40;
  return body;
}

/// Fills the empty buffer with records until exactly `count` bytes are in use.
void fill_to(Machine& m, std::uint16_t count) {
  // Counts from what the buffer already holds, so a time stamp logged earlier is part of `count`.
  // The target must be at least 6 bytes away, or be reached already, because no shorter record
  // exists. Up to 1024 the filling itself triggers no flush.
  while (m.log().log_count < count) {
    std::size_t left = count - m.log().log_count;
    // 131 bytes is the longest record: a body of 126 plus 5. With 135 bytes left, taking 131 would
    // strand 4, so the next line takes 129 and leaves exactly 6 for a last record.
    std::size_t whole = std::min<std::size_t>(left, 131);
    // Never leave a remainder smaller than a record can be (6 bytes).
    if (left - whole != 0 && left - whole < 6) whole = left - 6;
    // The 5 bytes that are not body are the length byte and the four bytes of ticks.
    m.inside_entry([&](DosServices& dos) { append_record(m.log(), dos, body_of(whole - 5)); });
  }
  // A fatal assertion leaves just this helper; the calling test still runs on after a failure
  // here.
  ASSERT_EQ(m.log().log_count, count);
}

/// Whether `r` is a loss marker telling of `count` records.
::testing::AssertionResult marks_loss_of(const Rec& r, std::uint64_t count) {
  if (r.body.size() != 5 || r.body[0] != capture_log::fn::records_lost) {
    return ::testing::AssertionFailure() << "no loss marker: function " << int{r.body.empty() ? 0 : r.body[0]}
                                         << ", " << r.body.size() << " bytes";
  }
  const std::uint32_t told = capture_log::decode_fixed32(r.body.data() + 1);
  if (told != count) return ::testing::AssertionFailure() << "the marker tells of " << told << ", not " << count;
  return ::testing::AssertionSuccess();
}

// Pins the limit at which append_record flushes. L is the body plus 4 and leaves out the length
// byte itself, so a record takes L + 1 bytes, and `count + L >= 1024` is the same as not fitting.
// For 1000 and a body of 20, 1000 + 25 = 1025 is one byte too many; a body of 19 ends at 1024
// exactly.
TEST(LogBuffer, RecordThatWouldNotFitFlushesFirst) {
  struct Case {
    std::uint16_t count_before;
    std::size_t body_size;
    bool flushed;
  };
  const Case cases[] = {
      {1000, 20, true},    // count + L = 1024: flushed first
      {1000, 19, false},   // count + L = 1023: the record ends at the buffer's last byte
      {1000, 18, false},
      {1019, 1, true},     // the smallest record
      {1018, 1, false},
      {1023, 1, true},     // a buffer holding 1023 bytes takes no further record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count_before) + " + " + std::to_string(c.body_size + 4));
    Machine m;
    // Removes what the machine has logged by itself, so that fill_to starts at offset 0 and
    // `earlier` holds filler records alone.
    m.log().log_count = 0;
    m.log().log_buffer.fill(0);
    fill_to(m, c.count_before);
    const std::vector<std::uint8_t> earlier(m.log().log_buffer.begin(), m.log().log_buffer.begin() + c.count_before);
    // Set after the filling, so that these ticks mark the record under test and not the filler
    // before it.
    m.dos.set_ticks(0x00ABCDEF);
    m.inside_entry([&](DosServices& dos) { append_record(m.log(), dos, body_of(c.body_size)); });

    if (c.flushed) {
      EXPECT_EQ(m.log_file(), earlier);
      // The flush came before the append, so the new record now starts at offset 0 and is alone in
      // the buffer.
      EXPECT_EQ(m.log().log_count, c.body_size + 5);
      EXPECT_EQ(m.log().log_buffer[0], c.body_size + 4);
      // empty_buffer also zeroes the bytes, so nothing of the flushed records is left behind the
      // new one.
      EXPECT_TRUE(std::all_of(m.log().log_buffer.begin() + m.log().log_count, m.log().log_buffer.end(),
                              [](std::uint8_t b) { return b == 0; }));
    } else {
      EXPECT_TRUE(m.log_file().empty());
      EXPECT_EQ(m.log().log_count, c.count_before + c.body_size + 5);
      // Equality is allowed: 1000 bytes and a body of 19 bring the count to 1024, a completely
      // used buffer.
      EXPECT_LE(m.log().log_count, kLogBufferSize);
    }
    std::vector<Rec> recs = m.buffered();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().ticks, 0x00ABCDEFu);
    EXPECT_EQ(recs.back().body, body_of(c.body_size));
  }
}

TEST(LogBuffer, FailedFlushLosesAFullBufferButKeepsAnExplicitOne) {
  struct Case {
    const char* what;
    bool explicit_flush;
  };
  for (const Case& c : {Case{"full buffer", false}, Case{"explicit flush", true}}) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.dos.put_file(Machine::kLog, "old");
    fill_to(m, 1010);
    const std::vector<std::uint8_t> kept(m.log().log_buffer.begin(), m.log().log_buffer.begin() + 1010);
    m.dos.fail_opens_of(Machine::kLog, platform::sim::dos_error::path_not_found);
    auto flush = [&](DosServices& dos) { return flush_log(m.log(), dos); };
    if (c.explicit_flush) {
      EXPECT_EQ(m.inside_entry(flush), FlushStatus::open_failed);
      EXPECT_EQ(std::vector<std::uint8_t>(m.log().log_buffer.begin(), m.log().log_buffer.begin() + m.log().log_count),
                kept);
    } else {
      m.inside_entry([&](DosServices& dos) { append_record(m.log(), dos, body_of(30)); });
      EXPECT_EQ(m.log().log_count, 45);  // the marker of what was lost, then the new record
    }
    EXPECT_EQ(m.log().failed_flushes, 1u);
    EXPECT_EQ(m.log_file(), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

    // The next flush that can open the file appends what the buffer holds.
    m.dos.clear_faults();
    EXPECT_EQ(m.inside_entry(flush), FlushStatus::written);
    std::vector<std::uint8_t> file = m.log_file();
    ASSERT_GE(file.size(), 3u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 3), "old");
    std::vector<std::uint8_t> appended(file.begin() + 3, file.end());
    if (c.explicit_flush) {
      EXPECT_EQ(appended, kept);
    } else {
      ASSERT_EQ(appended.size(), 45u);
      const std::vector<Rec> recs = split_records(appended);
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_NE(0u, m.log().lost_records);
      EXPECT_TRUE(marks_loss_of(recs[0], m.log().lost_records));
      EXPECT_EQ(recs[1].body, body_of(30));
    }
    EXPECT_EQ(m.log().log_count, 0);
  }
}

TEST(LogBuffer, FlushAppendsOpensDenyWriteAndLeavesNoHandleBehind) {
  Machine m;
  m.dos.put_file(Machine::kLog, "run1");
  const auto entries_before = m.dos.open_entries();
  // Clears what the setup called, so that the list compared below belongs to the flush alone.
  m.dos.calls.clear();
  std::vector<std::uint8_t> opened_modes;
  m.dos.on_call = [&](const platform::sim::Cpu& cpu) {
    // 3Dh is the DOS open call, with the access mode in AL. The expected 21h combines write access
    // (1 in the low bits) with deny-write sharing (2 in bits 4 to 6).
    if (cpu.regs.AH() == 0x3D) opened_modes.push_back(cpu.regs.AL());
  };
  (void)m.call(0xFF, 0xFF);  // explicit flush from the program
  // The hook holds a reference to the local `opened_modes`, so it is taken off once the modes are
  // collected.
  m.dos.on_call = nullptr;
  // Open, seek to the end, write, close. The seek has to come before the write, since a freshly
  // opened file has its pointer at the start.
  EXPECT_EQ(m.dos.calls, (std::vector<std::uint8_t>{0x3D, 0x42, 0x40, 0x3E}));
  EXPECT_EQ(opened_modes, std::vector<std::uint8_t>{0x21});
  std::vector<std::uint8_t> file = m.log_file();
  ASSERT_GT(file.size(), 4u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "run1");
  std::vector<Rec> recs = split_records(std::vector<std::uint8_t>(file.begin() + 4, file.end()));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].body[0], capture_log::fn::time_stamp);
  EXPECT_EQ(m.dos.open_entries(), entries_before);
  EXPECT_EQ(m.log().log_count, 0);

  // An empty buffer: the file is opened and nothing is added.
  m.dos.calls.clear();
  (void)m.call(0xFF, 0xFF);
  EXPECT_EQ(m.log_file(), file);
  // No 40h call appears: with nothing buffered, write_buffer closes the file right after the seek.
  EXPECT_EQ(m.dos.calls, (std::vector<std::uint8_t>{0x3D, 0x42, 0x3E}));
}

TEST(LogBuffer, FlushThatCannotReachTheEndOverwritesNothing) {
  struct Case {
    const char* what;
    bool explicit_flush;
  };
  for (const Case& c : {Case{"full buffer", false}, Case{"explicit flush", true}}) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.dos.put_file(Machine::kLog, "earlier run");
    fill_to(m, 1020);
    const std::vector<std::uint8_t> kept(m.log().log_buffer.begin(), m.log().log_buffer.begin() + 1020);
    m.dos.fail_call(1, 0x19, 0x42);  // seek error
    if (c.explicit_flush) {
      (void)m.call(0xFF, 0xFF);
      EXPECT_EQ(std::vector<std::uint8_t>(m.log().log_buffer.begin(), m.log().log_buffer.begin() + m.log().log_count),
                kept);
    } else {
      (void)m.call(0x4F);  // does not fit: the full buffer goes, and is lost
      ASSERT_EQ(m.buffered().size(), 2u);
      EXPECT_TRUE(marks_loss_of(m.buffered()[0], m.log().lost_records));
    }
    const std::string earlier = "earlier run";
    EXPECT_EQ(m.log_file(), std::vector<std::uint8_t>(earlier.begin(), earlier.end()));
    EXPECT_EQ(m.log().failed_flushes, 1u);
    EXPECT_EQ(m.dos.open_entries().size(), 3u);  // the log was closed again
  }
}

// log_file_name is a full path, so the caller's current directory must not matter. The check for a
// stray CAP.LOG would catch a flush that used a relative name.
TEST(LogBuffer, FlushReachesTheLogWhateverTheCallersDirectory) {
  Machine m;
  m.dos.add_drive('D');
  m.dos.make_directory("D:\\ELSE");
  m.dos.set_current('D', "ELSE");
  (void)m.call(0xFF, 0xFF);
  EXPECT_FALSE(m.log_file().empty());
  EXPECT_FALSE(m.dos.file("D:\\ELSE\\CAP.LOG").has_value());
}

TEST(LogBuffer, CriticalErrorDuringAFlushIsAnsweredFail) {
  Machine m;
  m.dos.critical_errors_on('C');
  fill_to(m, 1020);
  (void)m.call(0x4F);  // fills the buffer: the flush meets the failing drive
  m.dos.clear_faults();
  EXPECT_EQ(m.dos.critical_answers, std::vector<std::uint8_t>{kCriticalFail});
  EXPECT_EQ(m.dos.critical_prompts, 0);
  EXPECT_TRUE(m.log_file().empty());
  // The full buffer is gone, marked as lost; the new record is kept.
  ASSERT_EQ(m.buffered().size(), 2u);
  EXPECT_TRUE(marks_loss_of(m.buffered()[0], m.log().lost_records));
  EXPECT_EQ(m.buffered()[1].body, std::vector<std::uint8_t>{0x4F});
}

TEST(LogBuffer, WriteCutShortLeavesTheLogAtItsLastWholeRecord) {
  constexpr std::size_t kRecord = 131;  // body of 126 bytes: the longest record
  struct Case {
    const char* what;
    bool explicit_flush;
    std::size_t space;        // bytes the disk still takes
    bool cut_refused = false;  // the write of 0 bytes that cuts the file fails
    bool disk_freed = false;   // explicit flush: room is made before the next one
  };
  const Case cases[] = {
      {"full buffer, the disk fills inside the third record", false, 2 * kRecord + 40},
      {"full buffer, the disk fills at a record boundary", false, 2 * kRecord},
      {"full buffer, no room at all", false, 0},
      {"full buffer, the file cannot be cut back", false, 2 * kRecord + 40, true},
      {"explicit flush, room made before the next", true, 2 * kRecord + 40, false, true},
      {"explicit flush, the disk stays full to the end", true, kRecord + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.dos.put_file(Machine::kLog, "old");
    m.log().log_count = 0;
    m.log().log_buffer.fill(0);
    for (int i = 0; i < 7; ++i)
      m.inside_entry([&](DosServices& dos) { append_record(m.log(), dos, body_of(kRecord - 5)); });
    const std::vector<std::uint8_t> records(m.log().log_buffer.begin(), m.log().log_buffer.begin() + 7 * kRecord);
    const std::size_t whole = c.space / kRecord;
    auto file_holds = [&](std::size_t count) {
      const std::string old = "old";
      std::vector<std::uint8_t> expected(old.begin(), old.end());
      expected.resize(old.size() + count * kRecord);
      std::copy_n(records.begin(), count * kRecord, expected.begin() + static_cast<std::ptrdiff_t>(old.size()));
      return expected;
    };
    m.dos.disk_space = c.space;
    if (c.cut_refused) m.dos.fail_call(2, platform::sim::dos_error::access_denied, 0x40);

    if (!c.explicit_flush) {
      m.inside_entry([&](DosServices& dos) { append_record(m.log(), dos, body_of(kRecord - 5)); });
      EXPECT_EQ(m.log().lost_records, 7 - whole);
      // The marker of what was lost, then the new record.
      ASSERT_EQ(m.log().log_count, kRecord + 10);
      EXPECT_TRUE(marks_loss_of(m.buffered()[0], 7 - whole));
      if (c.cut_refused) {
        EXPECT_TRUE(m.log().torn);
        EXPECT_EQ(m.log_file().size(), 3 + c.space);
      } else {
        EXPECT_FALSE(m.log().torn);
        EXPECT_EQ(m.log_file(), file_holds(whole));
      }
      const std::string report = m.inside_entry([&](DosServices& dos) { return loss_report(m.log(), dos); });
      EXPECT_NE(report.find(std::to_string(7 - whole) + " records could not be written to C:\\LOG\\CAP.LOG"),
                std::string::npos)
          << report;
      EXPECT_EQ(report.find("ends inside a record") != std::string::npos, c.cut_refused) << report;
      continue;
    }

    auto flush = [&](DosServices& dos) { return flush_log(m.log(), dos); };
    EXPECT_EQ(m.inside_entry(flush), FlushStatus::write_failed);
    EXPECT_EQ(m.log_file(), file_holds(whole));
    // What did not go out waits in the buffer, whole, for the next flush.
    EXPECT_EQ(std::vector<std::uint8_t>(m.log().log_buffer.begin(), m.log().log_buffer.begin() + m.log().log_count),
              std::vector<std::uint8_t>(records.begin() + static_cast<std::ptrdiff_t>(whole * kRecord), records.end()));
    EXPECT_EQ(m.log().lost_records, 0u);
    if (c.disk_freed) {
      m.dos.disk_space.reset();
      EXPECT_EQ(m.inside_entry(flush), FlushStatus::written);
      EXPECT_EQ(m.log_file(), file_holds(7));
      EXPECT_EQ(m.inside_entry([&](DosServices& dos) { return loss_report(m.log(), dos); }), "");
    } else {
      m.inside_entry([&](DosServices& dos) { finish_log(m.log(), dos); });
      EXPECT_EQ(m.log().lost_records, 7 - whole);
      EXPECT_EQ(m.log().log_count, 0);
      EXPECT_EQ(m.log_file(), file_holds(whole));
    }
  }
}

// A reader must see where records went missing: a loss is marked, with its count, just
// before the next record (or at the end of the log), and a marker lost in turn is marked
// again with what it told, so that the counts add up to everything that was lost.
TEST(LogBuffer, LossMarkersTellWhereAndHowManyRecordsWereLost) {
  auto append = [](Machine& m, std::size_t size) {
    m.inside_entry([&](DosServices& dos) { append_record(m.log(), dos, body_of(size)); });
  };
  {
    SCOPED_TRACE("lost before the buffer, then a record");
    Machine m;
    m.log().log_count = 0;
    note_unrecorded(m.log(), 3);
    append(m, 10);
    ASSERT_EQ(m.buffered().size(), 2u);
    EXPECT_TRUE(marks_loss_of(m.buffered()[0], 3));
    EXPECT_EQ(m.buffered()[1].body, body_of(10));
    EXPECT_EQ(m.log().lost_records, 0u) << "not the log's own loss: the capture path tells of it";
  }
  {
    SCOPED_TRACE("lost after the last record");
    Machine m;
    m.log().log_count = 0;
    append(m, 10);
    note_unrecorded(m.log(), 5);
    m.inside_entry([&](DosServices& dos) { finish_log(m.log(), dos); });
    const std::vector<Rec> recs = split_records(m.log_file());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(marks_loss_of(recs[1], 5));
  }
  {
    SCOPED_TRACE("two full buffers lost in turn");
    Machine m;
    m.dos.fail_opens_of(Machine::kLog, platform::sim::dos_error::path_not_found);
    fill_to(m, 1010);
    append(m, 30);  // the first buffer is lost: marker and record
    const std::uint64_t first = m.log().lost_records;
    fill_to(m, 1010);
    append(m, 30);  // so is the second, with the first one's marker in it
    ASSERT_GT(m.log().lost_records, first);
    m.dos.clear_faults();
    EXPECT_EQ(m.inside_entry([&](DosServices& dos) { return flush_log(m.log(), dos); }), FlushStatus::written);
    const std::vector<Rec> recs = split_records(m.log_file());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(marks_loss_of(recs[0], m.log().lost_records));
    EXPECT_EQ(recs[1].body, body_of(30));
  }
  {
    SCOPED_TRACE("while logging is disabled");
    Machine m;
    m.log().log_count = 0;
    note_unrecorded(m.log(), 2);
    m.log().logging_enabled = false;
    append(m, 10);
    EXPECT_EQ(m.log().log_count, 0) << "nothing is added while logging is disabled, not even the marker";
    m.log().logging_enabled = true;
    append(m, 10);
    ASSERT_EQ(m.buffered().size(), 2u);
    EXPECT_TRUE(marks_loss_of(m.buffered()[0], 2));
  }
}

// Before anything is appended to a file that is already there, it must read as what
// VIGILUX writes: each run a time stamp first, then whole records to the end.
TEST(ExistingLog, OnlyWhatVigiluxWritesIsTakenForALog) {
  // `data` is the byte count after the function code, so the length byte becomes `data` + 5: 9 for
  // a time stamp with its 4 bytes of seconds, 130 for 125 bytes of data.
  auto record = [](std::uint8_t function, std::size_t data) {
    std::vector<std::uint8_t> body(1 + data, 0x20);
    body[0] = function;
    std::vector<std::uint8_t> out;
    capture_log::append_whole_record(out, 0x01020304, body);
    return out;
  };
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  auto text = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  const auto stamp = record(0xFF, 4), open = record(0x3D, 3 + 20), read = record(0x3F, 4);
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ExistingLog shape;
  };
  // The texts fail on their first byte, which is read as a length: 'i' is 105 and a time stamp
  // needs 9. A lone 'x' could be a length of 120, but a lone length byte as the first record is
  // refused. After a good stamp, a lone 9 or the newline (10) counts as a record cut short, while
  // 0 and 4 are below the smallest length of 5.
  const Case cases[] = {
      {"empty", {}, ExistingLog::capture_log},
      {"one run", join({stamp, open, read, read}), ExistingLog::capture_log},
      {"two runs", join({stamp, open, read, stamp, read}), ExistingLog::capture_log},
      {"only a time stamp", stamp, ExistingLog::capture_log},
      {"the longest record", join({stamp, record(0x40, 125)}), ExistingLog::capture_log},
      {"a text", text("important notes\n"), ExistingLog::not_a_log},
      {"a report", text("VIGILUX log analysis\r\n\r\nTotal calls 12\r\n"), ExistingLog::not_a_log},
      {"a password file", text("root:x:0:0:root:/root:/bin/bash\n"), ExistingLog::not_a_log},
      {"records without the time stamp first", join({open, read}), ExistingLog::not_a_log},
      {"a time stamp of the wrong length", join({record(0xFF, 5), read}), ExistingLog::not_a_log},
      {"a length no writer makes", join({stamp, record(0x40, 126)}), ExistingLog::not_a_log},
      {"a length below a record's", join({stamp, {4, 0, 0, 0, 0}}), ExistingLog::not_a_log},
      {"a 0 length at the end", join({stamp, {0}}), ExistingLog::not_a_log},
      // Refused either way: a short text after the records looks like a record cut.
      {"a line after a log", join({stamp, read, text("\n")}), ExistingLog::ends_inside_record},
      {"the last record cut", cut(join({stamp, open, read}), 3), ExistingLog::ends_inside_record},
      {"a lone length byte at the end", join({stamp, {9}}), ExistingLog::ends_inside_record},
      {"the time stamp cut", cut(stamp, 2), ExistingLog::ends_inside_record},
      {"a single byte", {'x'}, ExistingLog::not_a_log},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    if (!c.bytes.empty()) {
      ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), file), c.bytes.size());
    }
    // Besides going back to the start, this is needed between writing and reading the same C
    // stream.
    std::rewind(file);
    auto source = std::make_unique<capture_log::ByteSource>(file);
    EXPECT_EQ(existing_log_shape(*source), c.shape);
    std::fclose(file);
  }
}

TEST(PrivateFunction, DisableEnableAndTheirMessages) {
  Machine m;
  // The machine starts with a time stamp in its buffer; this is the level that disabled logging
  // must not move.
  const std::uint16_t stamp_only = m.log().log_count;

  platform::sim::Cpu off = m.call(0xFF, 0xFD, 0x1111, 0x2222, 0x3333);
  EXPECT_FALSE(off.carry);
  EXPECT_EQ(off.regs.AX, 0xFFFD);  // no register changed
  EXPECT_EQ(off.regs.BX, 0x1111);
  EXPECT_EQ(off.regs.CX, 0x2222);
  EXPECT_EQ(off.regs.DX, 0x3333);
  EXPECT_EQ(m.dos.stdout_text, "VIGILUX - IO logging disabled.\r\n");
  EXPECT_FALSE(m.log().logging_enabled);
  (void)m.call(0x4F);
  // Disabling adds no record of its own either, so the count is unchanged across both calls.
  EXPECT_EQ(m.log().log_count, stamp_only);  // dropped, and the earlier record stays
  EXPECT_TRUE(m.log_file().empty());

  m.dos.stdout_text.clear();
  m.dos.set_ticks(5000);
  for (int round = 0; round < 2; ++round) {  // the second FEh finds logging already on
    SCOPED_TRACE(round);
    platform::sim::Cpu on = m.call(0xFF, 0xFE);
    EXPECT_FALSE(on.carry);
    EXPECT_EQ(m.dos.stdout_text, "VIGILUX - IO logging enabled.\r\n");
    m.dos.stdout_text.clear();
    std::vector<Rec> recs = m.buffered();
    // One stamp from the start and one per enable call: switching logging on again while it is on
    // still adds a stamp.
    ASSERT_EQ(recs.size(), 2u + static_cast<std::size_t>(round));
    EXPECT_EQ(recs.back().body[0], capture_log::fn::time_stamp);
    EXPECT_EQ(recs.back().ticks, 5000u);
  }
  EXPECT_TRUE(m.log().logging_enabled);
}

// Puts the time zone of the process back after a test that changes it, so that later tests do not
// run under a leftover TZ.
class TimeStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copies the text, because the pointer from getenv may not survive a later setenv. An empty
    // optional records that TZ was not set, which differs from set to an empty string.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    // The C library has to be told to read TZ again, or it could go on using the rules of the
    // test's zone.
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeStamp, ConvertsDosLocalTimeWithTheZoneRules) {
  struct Case {
    const char* tz;
    platform::sim::DosDateTime when;
    std::int32_t seconds;
  };
  // The June rows share one wall clock time and differ by 14400 seconds, the 4 hours of summer
  // time. A fixed offset of 5 hours would pass in January and fail in June.
  const Case cases[] = {
      {"UTC0", {1994, 6, 15, 10, 30, 0, 0}, 771676200},
      {"EST5EDT", {1994, 6, 15, 10, 30, 0, 0}, 771690600},    // summer: 4 hours west
      {"EST5EDT", {1994, 1, 15, 10, 30, 0, 0}, 758647800},    // winter: 5 hours west
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    Machine m(false);
    m.dos.date_time = c.when;
    m.dos.set_ticks(0x0012D687);
    // A buffer of its own, so the stamp is the first and only record in it.
    LogBuffer log;
    platform::sim::SimDosServices services(m.dos);
    log_time_stamp(log, services);
    std::vector<std::uint8_t> expected(10);
    // The length counts the 4 bytes of ticks and the 5 of the body but not itself, hence 9 in a
    // record of 10 bytes.
    expected[0] = 9;
    capture_log::encode_fixed32(&expected[1], 0x0012D687);
    expected[5] = 0xFF;
    capture_log::encode_fixed32(&expected[6], static_cast<std::uint32_t>(c.seconds));
    EXPECT_EQ(std::vector<std::uint8_t>(log.log_buffer.begin(), log.log_buffer.begin() + log.log_count), expected);
  }
}

}  // namespace
}  // namespace capture
