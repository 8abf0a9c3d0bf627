#include "capture/io_filter.h"

#include <gtest/gtest.h>

#include "capture/capture_test_support.h"

namespace capture {
namespace {

using testing::Machine;
using testing::Rec;
using testing::text_body;
namespace fn = capture_log::fn;

std::vector<std::uint8_t> only_body(Machine& m) {
  std::vector<Rec> recs = m.logged();
  EXPECT_EQ(recs.size(), 1u);
  return recs.empty() ? std::vector<std::uint8_t>{} : recs.back().body;
}

/// A Linux-like platform that records how the filter asks for a name's full path and
/// answers with a path of its own: everything else is unused.
class RecordedPaths final : public DosServices {
 public:
  explicit RecordedPaths(std::string name) : name_(std::move(name)) {}
  std::size_t name_limit() const override { return 4095; }
  std::uint16_t last_standard_handle() const override { return 2; }
  std::optional<std::string> full_path(std::string_view name, std::size_t limit) override {
    asked_name = name;
    asked_limit = limit;
    return "/expanded";
  }
  std::string name_record_path(std::string_view name) override { return std::string(name); }
  LogName log_file_name(std::string_view) override { return {}; }
  std::optional<std::string> current_directory(std::uint8_t) override { return std::nullopt; }
  CallResult pass_on(const CallerRegs& regs) override {  // the kernel opens it as descriptor 3
    CallResult r{regs, false};
    r.regs.AX = 3;
    return r;
  }
  std::uint16_t current_psp() override { return 0; }
  std::string read_string(std::uint16_t, std::uint16_t, std::size_t max_chars) override {
    return name_.substr(0, max_chars);
  }
  void read_memory(std::uint16_t, std::uint16_t, std::span<std::uint8_t>) override {}
  std::uint8_t job_file_entry(std::uint16_t, std::uint16_t) override { return 0xFF; }
  std::uint8_t current_drive() override { return 0; }
  std::uint32_t bios_ticks() override { return 0; }
  std::int32_t seconds_since_1970() override { return 0; }
  void write_caller_stdout(std::string_view) override {}
  LogOpenResult log_open(std::string_view) override { return {}; }
  std::optional<std::uint64_t> log_seek_end(std::uint16_t) override { return std::nullopt; }
  LogWriteResult log_write(std::uint16_t, std::span<const std::uint8_t>) override { return {}; }
  bool log_truncate(std::uint16_t, std::uint64_t) override { return false; }
  bool log_close(std::uint16_t) override { return false; }
  std::string error_text(std::uint16_t) override { return {}; }

  std::string asked_name;
  std::size_t asked_limit = 0;

 private:
  std::string name_;
};

TEST(IoFilter, LongLinuxNamesKeepTheirEnd) {
  // A relative name far longer than a DOS name can be is read whole, for the platform to
  // make full in what an open record holds.
  const std::string name = std::string(150, 'd') + "/" + std::string(100, 'e') + "/data.file";
  RecordedPaths linux_side{name};
  FilterState state;
  LogBuffer log;
  CallerRegs regs;
  regs.AX = CallerRegs::ax(0x3D, 0);
  ASSERT_EQ(io_filter(state, log, linux_side, regs), FilterResult::done);
  EXPECT_EQ(regs.AX, 3);
  EXPECT_EQ(linux_side.asked_name, name);
  EXPECT_EQ(linux_side.asked_limit, capture_log::kMaxFullPath);
  std::vector<Rec> recs = testing::split_records(
      std::vector<std::uint8_t>(log.log_buffer.begin(), log.log_buffer.begin() + log.log_count));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].body, text_body({0x3D, 3, 0xFF}, "/expanded"));
}

TEST(IoFilter, OpenCallsAreRecordedWithTheirResult) {
  struct Case {
    const char* what;
    std::uint8_t ah;
    std::uint8_t al;
    const char* name;
    const char* expected_path;
    std::uint16_t expected_cx;  // for 6Ch: the action taken, as DOS reports it
    std::uint16_t dx = 0;      // for 6Ch: the action asked for
  };
  const Case cases[] = {
      {"open relative to the current directory", 0x3D, 0x00, "data\\file.dbf", "C:\\APP\\data\\file.dbf", 0},
      {"dots removed", 0x3D, 0x02, "C:\\APP\\.\\SUB\\..\\X.DAT", "C:\\APP\\X.DAT", 0},
      {"create", 0x3C, 0x00, "new.dat", "C:\\APP\\new.dat", 0},
      {"extended open of an existing file", 0x6C, 0x00, "X.DAT", "C:\\APP\\X.DAT", 1, 0x01},
      {"extended create of a new file", 0x6C, 0x00, "fresh.dat", "C:\\APP\\fresh.dat", 2, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.dos.put_file("C:\\APP\\DATA\\FILE.DBF", "dbf");
    m.dos.put_file("C:\\APP\\X.DAT", "x");
    platform::sim::Cpu out;
    if (c.ah == 0x6C) {
      m.dos.poke_string(Machine::kData, 0x200, c.name);
      CallerRegs r;
      r.AX = CallerRegs::ax(0x6C, 0);
      r.BX = 0x02;
      r.CX = 0x5555;  // the action taken must replace the caller's CX
      r.DX = c.dx;
      r.DS = Machine::kData;
      r.SI = 0x200;
      out = m.dos.int21(r);
    } else {
      out = m.call_name(c.ah, c.name, c.al);
    }
    ASSERT_FALSE(out.carry);
    EXPECT_EQ(out.regs.AX, 5);  // the program's first free handle
    if (c.ah == 0x6C) {
      EXPECT_EQ(out.regs.CX, c.expected_cx);
    }
    std::string canonical = m.dos.resolve(c.expected_path, nullptr).value();
    std::optional<std::uint8_t> entry = m.entry_of(canonical);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(only_body(m), text_body({c.ah, 5, *entry}, c.expected_path));
  }
}

TEST(IoFilter, FailedOpenIsReturnedAsDosAnsweredWithoutRecord) {
  Machine m;
  m.dos.put_file("C:\\APP\\LOCKED.DAT", "x", platform::sim::kReadOnly);
  platform::sim::Cpu create = m.call_name(0x3C, "LOCKED.DAT");
  EXPECT_TRUE(create.carry);
  EXPECT_EQ(create.regs.AX, 5);
  platform::sim::Cpu open = m.call_name(0x3D, "MISSING.DAT");
  EXPECT_TRUE(open.carry);
  EXPECT_EQ(open.regs.AX, 2);
  EXPECT_TRUE(m.logged().empty());
}

TEST(IoFilter, OpenOfANameWithoutFullPathRecordsTheNameAsGiven) {
  Machine m;
  // DOS opens it, but its full path is longer than a record carries.
  const std::string dir = "C:\\APP\\" + std::string(40, 'D');
  m.dos.make_directory(dir);
  m.dos.set_current('C', dir.substr(3));
  const std::string name = std::string(60, 'N');
  m.dos.put_file(dir + "\\" + name, "x");
  ASSERT_NE(m.open(name), 0xFFFF);
  std::vector<std::uint8_t> body = only_body(m);
  EXPECT_EQ(std::string(body.begin() + 3, body.end() - 1), name);
}

TEST(IoFilter, CreateUniqueRecordsTheGeneratedName) {
  Machine m;
  platform::sim::Cpu out = m.call_name(0x5A, "C:\\APP\\");
  ASSERT_FALSE(out.carry);
  const std::string generated = m.dos.peek_string(Machine::kData, Machine::kName);
  ASSERT_GT(generated.size(), std::string("C:\\APP\\").size());
  std::vector<std::uint8_t> body = only_body(m);
  EXPECT_EQ(body, text_body({0x5A, static_cast<std::uint8_t>(out.regs.AX), *m.entry_of(generated)}, generated));
}

TEST(IoFilter, HandleCallsAndTheStandardHandles) {
  Machine m;
  m.dos.put_file("C:\\APP\\TEN.DAT", "0123456789");
  m.dos.put_file("C:\\APP\\RO.DAT", "r", platform::sim::kReadOnly);
  const std::uint16_t h = m.open("TEN.DAT");
  const std::uint16_t ro = m.open("RO.DAT", 0x00);
  const std::uint8_t e = *m.entry_of("C:\\APP\\TEN.DAT");
  const std::uint8_t ero = *m.entry_of("C:\\APP\\RO.DAT");
  m.log().log_count = 0;  // drop the install stamp and the open records
  m.log().log_buffer.fill(0);
  m.dos.console_input = "abc";

  struct Case {
    const char* what;
    std::uint8_t ah, al;
    std::uint16_t bx, cx;
    bool carry;                              // as the caller sees it
    std::optional<std::vector<std::uint8_t>> body;  // nullopt: no record
  };
  const std::uint8_t hb = static_cast<std::uint8_t>(h), rob = static_cast<std::uint8_t>(ro);
  const Case cases[] = {
      {"read returns the count read", 0x3F, 0, h, 100, false, std::vector<std::uint8_t>{0x3F, hb, e, 10, 0}},
      {"read at the end gives count 0", 0x3F, 0, h, 100, false, std::vector<std::uint8_t>{0x3F, hb, e, 0, 0}},
      {"read of the standard input is logged", 0x3F, 0, 0, 2, false, std::vector<std::uint8_t>{0x3F, 0, 1, 2, 0}},
      {"failed read: no record", 0x3F, 0, 9, 10, true, std::nullopt},
      {"write to standard output: not logged", 0x40, 0, 1, 3, false, std::nullopt},
      {"write records the count asked", 0x40, 0, h, 0x1234, false,
       std::vector<std::uint8_t>{0x40, hb, e, 0x34, 0x12}},
      {"refused write is still recorded", 0x40, 0, ro, 1, true, std::vector<std::uint8_t>{0x40, rob, ero, 1, 0}},
      {"seek", 0x42, 0, h, 0, false, std::vector<std::uint8_t>{0x42, hb, e}},
      {"lock", 0x5C, 0, h, 0, false, std::vector<std::uint8_t>{0x5C, hb, e, 0}},
      {"unlock", 0x5C, 1, h, 0, false, std::vector<std::uint8_t>{0x5C, hb, e, 1}},
      {"close of handle 4: not logged", 0x3E, 0, 4, 0, false, std::nullopt},
      {"close", 0x3E, 0, h, 0, false, std::vector<std::uint8_t>{0x3E, hb, e}},
      {"close of a handle not open", 0x3E, 0, h, 0, true, std::vector<std::uint8_t>{0x3E, hb, 0xFF}},
      {"handle beyond the job file table", 0x3E, 0, 25, 0, true, std::vector<std::uint8_t>{0x3E, 25, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t before = m.log().log_count;
    platform::sim::Cpu out = m.call(c.ah, c.al, c.bx, c.cx, Machine::kBuffer);
    EXPECT_EQ(out.carry, c.carry);
    std::vector<Rec> recs = m.buffered();
    if (c.body) {
      ASSERT_FALSE(recs.empty());
      EXPECT_EQ(recs.back().body, *c.body);
    } else {
      EXPECT_EQ(m.log().log_count, before);
    }
  }
  EXPECT_EQ(m.dos.peek_string(Machine::kData, Machine::kBuffer, 2), "ab");  // the read reached the caller
}

TEST(IoFilter, NameCallsRecordTheStringAsGiven) {
  struct Case {
    const char* what;
    std::uint8_t ah, al;
    std::string name;
    std::optional<std::string> recorded;  // nullopt: no record
  };
  const std::string long_name(200, 'L');
  const Case cases[] = {
      {"delete of a missing file is still recorded", 0x41, 0, "gone.txt", "gone.txt"},
      {"execute", 0x4B, 0, "tool.exe", "tool.exe"},
      {"load overlay: not logged", 0x4B, 3, "tool.exe", std::nullopt},
      {"find first keeps wild cards", 0x4E, 0, "..\\*.DBF", "..\\*.DBF"},
      {"names longer than a record are cut", 0x4E, 0, long_name, long_name.substr(0, 124)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.dos.put_file("C:\\APP\\TOOL.EXE", "MZ");
    (void)m.call_name(c.ah, c.name, c.al);
    std::vector<Rec> recs = m.logged();
    if (!c.recorded) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].body, text_body({c.ah}, *c.recorded));
    EXPECT_LE(recs[0].body.size() + 4, capture_log::kMaxLength);
  }
}

TEST(IoFilter, FindNextHasNoData) {
  Machine m;
  (void)m.call(0x4F);
  EXPECT_EQ(only_body(m), (std::vector<std::uint8_t>{0x4F}));
}

TEST(IoFilter, FcbRecords) {
  struct Case {
    const char* what;
    bool extended;
    std::uint8_t drive_byte;
    std::uint8_t expected_letter;
  };
  const Case cases[] = {
      {"default drive is the current drive", false, 0, 'C'},
      {"drive 1 is A", false, 1, 'A'},
      {"extended FCB gives the same record", true, 3, 'C'},
      {"extended FCB on the default drive", true, 0, 'C'},
  };
  for (std::uint8_t ah : {fn::fcb_open, fn::fcb_search_first, fn::fcb_block_write}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " function " + std::to_string(ah));
      Machine m;
      std::vector<std::uint8_t> fcb;
      if (c.extended) fcb = {0xFF, 0, 0, 0, 0, 0, 0x20};
      fcb.push_back(c.drive_byte);
      for (char ch : std::string("DATA????DBF")) fcb.push_back(static_cast<std::uint8_t>(ch));
      fcb.resize(fcb.size() + 25, 0x77);  // the rest of the FCB never reaches the record
      m.dos.poke_bytes(Machine::kData, 0x300, fcb);
      (void)m.call(ah, 0, 0, 0, 0x300);
      std::vector<std::uint8_t> expected{ah, c.expected_letter};
      for (char ch : std::string("DATA????DBF")) expected.push_back(static_cast<std::uint8_t>(ch));
      expected.push_back(0);
      EXPECT_EQ(only_body(m), expected);
    }
  }
}

TEST(IoFilter, CallsOutsideTheTableAndForeignPrivateCallsGoToDos) {
  Machine m;
  m.dos.calls.clear();
  platform::sim::Cpu private_call = m.call(0xFF, 0x00);
  EXPECT_FALSE(private_call.carry);
  EXPECT_EQ(private_call.regs.AL(), 0);  // DOS's own answer to a function it lacks
  platform::sim::Cpu drive = m.call(0x19);
  EXPECT_EQ(drive.regs.AL(), 2);
  EXPECT_EQ(m.dos.calls, (std::vector<std::uint8_t>{0xFF, 0x19}));
  EXPECT_TRUE(m.logged().empty());
  EXPECT_TRUE(m.dos.stdout_text.empty());
}

TEST(IoFilter, LoggingDisabledStillPerformsTheOpen) {
  Machine m;
  m.dos.put_file("C:\\APP\\X.DAT", "x");
  m.log().logging_enabled = false;
  const std::uint16_t before = m.log().log_count;
  platform::sim::Cpu out = m.call_name(0x3D, "X.DAT", 0);
  ASSERT_FALSE(out.carry);
  EXPECT_EQ(out.regs.AX, 5);
  EXPECT_TRUE(m.entry_of("C:\\APP\\X.DAT").has_value());
  EXPECT_EQ(m.log().log_count, before);
}

TEST(IoFilter, ChildProgramsAreLoggedWithTheirOwnHandles) {
  Machine m;
  m.dos.put_file("C:\\APP\\TOOL.EXE", "MZ");
  m.dos.put_file("C:\\APP\\X.DAT", "x");
  const std::uint16_t parent_handle = m.open("X.DAT");
  std::uint16_t child_handle = 0;
  m.dos.on_exec = [&](platform::sim::SimDos&, std::uint16_t) {
    child_handle = m.open("X.DAT", 0x00);
    (void)m.call(0x3E, 0, parent_handle);  // inherited: the same entry
  };
  (void)m.call_name(0x4B, "TOOL.EXE", 0);
  std::vector<Rec> recs = m.logged();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].body[0], fn::exec);
  EXPECT_EQ(recs[2].body[0], fn::open);
  EXPECT_EQ(recs[2].body[1], child_handle);
  EXPECT_EQ(recs[3].body, (std::vector<std::uint8_t>{fn::close, static_cast<std::uint8_t>(parent_handle),
                                                     recs[0].body[2]}));
  EXPECT_NE(recs[2].body[2], recs[0].body[2]);  // a second open is a second entry
}

TEST(Int21Entry, SwitchesVectorsAndStackOnlyForTheCall) {
  Machine m;
  m.dos.put_file("C:\\APP\\X.DAT", "x");
  // The program brought its own floating-point emulation and Ctrl-C handler, written
  // straight into the vector table as such programs do.
  m.dos.cli();
  for (std::uint8_t v = 0x34; v <= 0x3E; ++v) m.dos.set_vector(v, FarPtr{0x6000, static_cast<std::uint16_t>(0x100 + v)});
  m.dos.set_vector(0x23, FarPtr{0x6000, 0x0123});
  m.dos.sti();
  std::vector<FarPtr> before;
  for (int v = 0; v < 256; ++v) before.push_back(m.dos.vector(static_cast<std::uint8_t>(v)));
  const FarPtr stack = m.dos.stack();
  const int unguarded = m.dos.unguarded_vector_writes();

  // What DOS sees while it performs the open for VIGILUX.
  std::vector<FarPtr> seen;
  FarPtr seen_stack{};
  m.dos.on_call = [&](const platform::sim::Cpu& cpu) {
    if (cpu.regs.AH() != 0x3D) return;
    for (std::uint8_t v : {0x1B, 0x23, 0x24}) seen.push_back(m.dos.vector(v));
    for (std::uint8_t v = 0x34; v <= 0x3E; ++v) seen.push_back(m.dos.vector(v));
    seen_stack = m.dos.stack();
  };
  m.dos.critical_errors_on('C');  // and DOS meets a critical error on the way
  platform::sim::Cpu out = m.call_name(0x3D, "X.DAT", 0);
  m.dos.on_call = nullptr;

  const FilterState& f = m.resident().filter;
  std::vector<FarPtr> expected{f.do_nothing_handler, f.do_nothing_handler, f.critical_error_handler};
  expected.insert(expected.end(), f.emulator_vectors.begin(), f.emulator_vectors.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(seen_stack, f.resident_stack);
  EXPECT_TRUE(out.carry);
  EXPECT_EQ(out.regs.AX, platform::sim::dos_error::fail_on_int24);
  EXPECT_EQ(m.dos.critical_answers, (std::vector<std::uint8_t>{kCriticalFail}));
  EXPECT_EQ(m.dos.critical_prompts, 0);  // nobody was asked
  EXPECT_TRUE(m.logged().empty());

  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(m.dos.vector(static_cast<std::uint8_t>(v)), before[static_cast<std::size_t>(v)]);
  }
  EXPECT_EQ(m.dos.stack(), stack);
  EXPECT_EQ(m.dos.unguarded_vector_writes(), unguarded);
  EXPECT_TRUE(m.dos.interrupts_enabled());
  EXPECT_EQ(f.entry_depth, 0);
  EXPECT_FALSE(f.filter_busy);
}

TEST(Int21Entry, NestedCallsGoStraightToDos) {
  Machine m;
  m.dos.put_file("C:\\APP\\X.DAT", "x");
  m.dos.put_file("C:\\APP\\Y.DAT", "y");
  FilterState& f = m.resident().filter;
  // While DOS performs the open for VIGILUX, an interrupt handler opens another file.
  std::optional<platform::sim::Cpu> nested;
  bool interrupted = false;
  m.dos.on_call = [&](const platform::sim::Cpu& cpu) {
    if (cpu.regs.AH() != 0x3D || interrupted) return;
    interrupted = true;
    EXPECT_EQ(f.entry_depth, 1);
    m.dos.poke_string(Machine::kData, 0x500, "Y.DAT");
    nested = m.dos.int21(CallerRegs{.AX = 0x3D00, .DX = 0x500, .DS = Machine::kData});
  };
  platform::sim::Cpu outer = m.call_name(0x3D, "X.DAT", 0);
  m.dos.on_call = nullptr;
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(nested->carry);
  EXPECT_FALSE(outer.carry);
  std::vector<Rec> recs = m.logged();
  ASSERT_EQ(recs.size(), 1u);  // the program's open only
  EXPECT_EQ(recs[0].body, text_body({0x3D, static_cast<std::uint8_t>(outer.regs.AX), *m.entry_of("C:\\APP\\X.DAT")},
                                    "C:\\APP\\X.DAT"));
  EXPECT_EQ(f.entry_depth, 0);
  const std::uint16_t before = m.log().log_count;

  f.filter_busy = true;
  platform::sim::SimDosServices services(m.dos);
  CallerRegs regs;
  regs.AX = CallerRegs::ax(0x3D, 0);
  EXPECT_EQ(io_filter(f, m.log(), services, regs), FilterResult::chain);
  EXPECT_EQ(m.log().log_count, before);
}

TEST(Int21Entry, ChainWithPassOnSwitchOffReturnsCarryClear) {
  Machine m;
  EXPECT_EQ(m.vigilux.control_call(0, 0x00CA), 0);  // BL = 0: switch off
  m.dos.calls.clear();
  platform::sim::Cpu out = m.call(0x41, 0, 0, 0, Machine::kName);  // delete: chained
  EXPECT_FALSE(out.carry);
  EXPECT_TRUE(m.dos.calls.empty());  // DOS never saw it
  EXPECT_EQ(m.logged().size(), 1u);  // but it was logged before the call
  EXPECT_EQ(m.vigilux.control_call(1, 0x00CA), 0);
  (void)m.call(0x41, 0, 0, 0, Machine::kName);
  EXPECT_EQ(m.dos.calls, std::vector<std::uint8_t>{0x41});
}

}  // namespace
}  // namespace capture
