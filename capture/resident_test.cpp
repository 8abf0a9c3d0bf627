#include "capture/resident.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "capture/capture_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace capture {
namespace {

using testing::Machine;
using testing::Rec;
using testing::split_records;
namespace fn = capture_log::fn;

// The title is padded to 49 columns before " by", and the description line ends in a space, so the
// spacing here has to follow the format strings in print_banner exactly.
const std::string kBanner =
    "VIGILUX (V1.0):                                   by Orvenna\nResident IO logger \n\n";
// The DOS form of the usage text: print_usage adds the "Filename -- command" line only for posix
// paths, so it must not show up here.
const std::string kUsage =
    "Usage : VIGILUX Filename | /U | /D | /E\n\n"
    "Filename : Output filename.\n"
    "/U       : Unload VIGILUX from memory if possible.\n"
    "/D       : Disable IO logging.\n"
    "/E       : Enable  IO logging.\n";

/// The allocated blocks of the memory chain, with their owners.
std::vector<std::pair<std::uint16_t, std::uint16_t>> owned_blocks(const platform::sim::SimDos& dos) {
  // Pairs of control block segment and owner; free blocks have owner 0 and are left out. Comparing
  // two such lists shows whether a run gave back its memory.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  for (const auto& b : dos.memory_chain())
    if (b.owner != 0) out.emplace_back(b.mcb, b.owner);
  return out;
}

/// One run of VIGILUX from the current program, with what it printed.
suite_test::ProcessResult run(Machine& m, const std::vector<std::string>& args) {
  // The simulated DOS gathers output across runs, so both texts are emptied first and the result
  // holds this run's words alone, including those the resident copy prints while answering.
  m.dos.stdout_text.clear();
  m.dos.stderr_text.clear();
  int status = m.vigilux.run(args);
  return {status, m.dos.stdout_text, m.dos.stderr_text};
}

TEST(Install, PreparesTheLogAndGoesResident) {
  platform::sim::SimDos dos;
  platform::sim::SimVigilux vigilux(dos);
  dos.make_directory("C:\\WORK");
  dos.set_current('C', "WORK");
  dos.set_ticks(777);
  // Read before the install: 21h and 16h must change and be saved in the resident data, while 23h
  // must come back to this value.
  const FarPtr int21 = dos.vector(0x21), int16 = dos.vector(0x16), int23 = dos.vector(0x23);
  const std::uint16_t shell = dos.current_psp();

  dos.stdout_text.clear();
  EXPECT_EQ(vigilux.run({"log.dat"}), 0);
  EXPECT_EQ(dos.last_exit_code(), 0);
  EXPECT_EQ(dos.stdout_text, "");
  EXPECT_EQ(dos.stderr_text, kBanner);

  Resident* r = vigilux.resident();
  ASSERT_NE(r, nullptr);
  // The relative, lower-case "log.dat" is stored as a full path in upper case, which lets later
  // flushes ignore the current directory.
  EXPECT_EQ(r->log.log_file_name, "C:\\WORK\\LOG.DAT");
  // The file exists before anything is flushed, because install opens the log to prove it can be
  // written.
  EXPECT_TRUE(dos.file("C:\\WORK\\LOG.DAT").has_value());
  // Only the first log_count bytes of the buffer hold records; the rest of it has no meaning.
  std::vector<Rec> recs = split_records(std::vector<std::uint8_t>(r->log.log_buffer.begin(),
                                                                  r->log.log_buffer.begin() + r->log.log_count));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].body[0], fn::time_stamp);
  EXPECT_EQ(recs[0].ticks, 777u);

  EXPECT_NE(dos.vector(0x21), int21);
  EXPECT_NE(dos.vector(0x16), int16);
  EXPECT_EQ(dos.vector(0x23), int23);  // only for the time of the installation
  EXPECT_EQ(r->data.saved_int21, int21);
  EXPECT_EQ(r->data.saved_int16, int16);
  EXPECT_EQ(r->filter.critical_error_answer, kCriticalFail);
  EXPECT_EQ(dos.current_psp(), shell);
  EXPECT_EQ(dos.unguarded_vector_writes(), 0);

  // VIGILUX's block and environment stay allocated to it.
  int owned = 0;
  for (const auto& b : dos.memory_chain())
    if (b.owner == r->data.own_psp) ++owned;
  // One block is the program itself, the other its environment; remove_resident later frees
  // exactly these two.
  EXPECT_EQ(owned, 2);
  EXPECT_EQ(r->data.paragraphs_kept, platform::sim::SimVigilux::kImageParagraphs);

  // Later flushes reach that file whatever the current directory of the program.
  dos.set_current('C', "");
  (void)dos.int21(CallerRegs{.AX = 0xFFFF});
  // The time stamp alone: one length byte of 9 and the 9 bytes it counts. The current directory is
  // now the root, so a relative name would have missed this file.
  EXPECT_EQ(dos.file("C:\\WORK\\LOG.DAT")->size(), 10u);
}

// The critical error answer "fail" exists from DOS 3 on, so under DOS 2 the resident copy must
// answer "ignore". The version has to be set before the install, hence a Machine without VIGILUX.
TEST(Install, OnOldDosTheCriticalErrorAnswerIsIgnore) {
  Machine m(false);
  m.dos.dos_major = 2;
  ASSERT_EQ(m.vigilux.run({Machine::kLog}), 0);
  EXPECT_EQ(m.vigilux.resident()->filter.critical_error_answer, kCriticalIgnore);
}

TEST(Install, RefusalsLeaveNothingInstalled) {
  struct Case {
    const char* what;
    std::string arg;
    std::function<void(Machine&)> arrange;
    std::string out, err;  // after the banner
    // Whether the log file exists afterwards, whoever created it.
    bool log_created;
  };
  // The expected names show how far install got: an invalid name is reported as typed, while one
  // that failed to open is already in upper case. The log exists in two cases for different
  // reasons: the read-only file was put there beforehand, and the heap test runs after the log has
  // been opened and so leaves a new file behind.
  const Case cases[] = {
      {"log cannot be opened", "C:\\NODIR\\LOG.DAT", [](Machine&) {}, "",
       "C:\\NODIR\\LOG.DAT: Path not found\n", false},
      {"log is read-only", "c:\\log\\ro.log",
       [](Machine& m) { m.dos.put_file("C:\\LOG\\RO.LOG", "", platform::sim::kReadOnly); }, "",
       "C:\\LOG\\RO.LOG: Permission denied\n", true},
      {"name without a full path", "q:log.dat", [](Machine&) {}, "", "q:log.dat: Invalid log file name\n", false},
      {"full path too long", std::string(80, 'L'), [](Machine&) {}, "",
       std::string(80, 'L') + ": Invalid log file name\n", false},
      {"heap test fails", "C:\\LOG\\NEW.LOG", [](Machine& m) { m.vigilux.heap_fails = true; },
       "Could not load VIGILUX.\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(false);
    c.arrange(m);
    const FarPtr int21 = m.dos.vector(0x21), int16 = m.dos.vector(0x16);
    const auto owned = owned_blocks(m.dos);
    suite_test::ProcessResult r = run(m, {c.arg});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, kBanner + c.err);
    EXPECT_EQ(m.vigilux.resident(), nullptr);
    EXPECT_EQ(m.dos.vector(0x21), int21);
    EXPECT_EQ(m.dos.vector(0x16), int16);
    EXPECT_EQ(owned_blocks(m.dos), owned);  // the run's memory went back
    std::uint16_t error = 0;
    // value_or sends a name that does not resolve through the same check, which then expects to
    // find no file.
    EXPECT_EQ(m.dos.file(m.dos.resolve(c.arg, &error).value_or("")).has_value(), c.log_created);
  }
}

// The presence test comes before the name is expanded or the log opened, so a refused second
// install neither changes an existing file nor creates a new one.
TEST(Install, SecondInstallLeavesTheLogAlone) {
  Machine m;
  m.dos.put_file("C:\\LOG\\OTHER.LOG", "keep");
  suite_test::ProcessResult r = run(m, {"C:\\LOG\\OTHER.LOG"});
  EXPECT_EQ(r.out, "VIGILUX already loaded.\n");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(m.dos.file("C:\\LOG\\OTHER.LOG"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  suite_test::ProcessResult fresh = run(m, {"C:\\LOG\\FRESH.LOG"});
  EXPECT_EQ(fresh.out, "VIGILUX already loaded.\n");
  EXPECT_FALSE(m.dos.file("C:\\LOG\\FRESH.LOG").has_value());
}

TEST(CommandLine, UsageAndSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string not_loaded = "VIGILUX not loaded: there is no capture to control.\n";
  // Help words are tested before switches; otherwise "-h" would be taken on DOS as a log name,
  // since a switch there starts with "/". A lone "/" has no letter and falls to the invalid switch
  // answer.
  const Case cases[] = {
      {{}, kUsage, 1},
      {{"a.log", "b.log"}, kUsage, 1},
      {{"/?"}, kUsage, 0},  // asked for, not a switch it does not know
      {{"-h"}, kUsage, 0},
      {{"--help"}, kUsage, 0},
      {{"/X"}, "Invalid switch.\n", 1},
      {{"/"}, "Invalid switch.\n", 1},
      {{"/Unload-not"}, "Could not unload VIGILUX.\n", 1},  // acts as /U; nothing is resident
      // DOS answers AH=FFh itself, in silence: saying so is what tells a user the truth.
      {{"/D"}, not_loaded, 1},
      {{"/e"}, not_loaded, 1},
  };
  for (const Case& c : cases) {
    // The first case has no arguments, so args[0] may not be read for it.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Machine m(false);
    suite_test::ProcessResult r = run(m, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, kBanner);
    EXPECT_EQ(m.vigilux.resident(), nullptr);
  }
}

TEST(Control, DisableFlushesFirstAndEnableStartsANewRun) {
  // The letter is compared in upper case and whatever follows it is ignored, so all three
  // spellings mean /D.
  for (const char* disable : {"/D", "/d", "/Dxyz"}) {
    SCOPED_TRACE(disable);
    Machine m;
    m.dos.put_file("C:\\APP\\X.DAT", "x");
    (void)m.open("X.DAT");
    suite_test::ProcessResult off = run(m, {disable});
    // control_run prints nothing when /D succeeds, so this text comes from the side that answers
    // the private call.
    EXPECT_EQ(off.out, "VIGILUX - IO logging disabled.\r\n");
    std::vector<Rec> file = split_records(m.log_file());
    ASSERT_EQ(file.size(), 2u);  // stamp and open: the log is complete after /D
    EXPECT_EQ(file[1].body[0], fn::open);
    EXPECT_EQ(m.log().log_count, 0);

    (void)m.open("X.DAT");
    EXPECT_EQ(m.log().log_count, 0);

    // A new tick value tells the stamp written by /E from the one made at installation.
    m.dos.set_ticks(4242);
    suite_test::ProcessResult on = run(m, {"/E"});
    EXPECT_EQ(on.out, "VIGILUX - IO logging enabled.\r\n");
    ASSERT_EQ(m.buffered().size(), 1u);
    EXPECT_EQ(m.buffered()[0].body[0], fn::time_stamp);
    EXPECT_EQ(m.buffered()[0].ticks, 4242u);
  }
}

TEST(Control, UnloadFlushesRemovesAndPutsTheVectorsBack) {
  Machine m(false);
  const FarPtr int21 = m.dos.vector(0x21), int16 = m.dos.vector(0x16);
  ASSERT_EQ(m.vigilux.run({Machine::kLog}), 0);
  // Noted while the copy is resident, to check afterwards that no memory block still names it as
  // owner.
  const std::uint16_t vigilux_psp = m.vigilux.resident()->data.own_psp;
  m.dos.put_file("C:\\X.DAT", "x");
  m.dos.poke_string(Machine::kData, 0, "C:\\X.DAT");
  (void)m.dos.int21(CallerRegs{.AX = 0x3D00, .DX = 0, .DS = Machine::kData});

  suite_test::ProcessResult r = run(m, {"/u"});
  EXPECT_EQ(r.out, "VIGILUX unloaded.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(m.dos.vector(0x21), int21);
  EXPECT_EQ(m.dos.vector(0x16), int16);
  EXPECT_EQ(m.dos.unguarded_vector_writes(), 0);
  for (const auto& b : m.dos.memory_chain()) EXPECT_NE(b.owner, vigilux_psp);
  std::vector<Rec> file = split_records(m.log_file());
  // The stamp and the open: /U asks for a flush before it asks for removal, so the buffered
  // records reach the file.
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1].body[0], fn::open);

  // Nothing is logged any more, and a second /U finds nobody.
  (void)m.dos.int21(CallerRegs{.AX = 0x3D00, .DX = 0, .DS = Machine::kData});
  EXPECT_EQ(m.log().log_count, 0);
  EXPECT_EQ(run(m, {"/U"}).out, "Could not unload VIGILUX.\n");

  // Installing again appends a second capture run after the first.
  ASSERT_EQ(m.vigilux.run({Machine::kLog}), 0);
  EXPECT_EQ(run(m, {"/U"}).out, "VIGILUX unloaded.\n");
  std::vector<Rec> both = split_records(m.log_file());
  // Two records from the first run and the new stamp: opening an existing log keeps its contents.
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[2].body[0], fn::time_stamp);
}

// The block right after VIGILUX now belongs to the other program and not to the one asking, so
// removal is refused before any vector is touched. The flush has already happened by then, and the
// copy must go on working.
TEST(Control, UnloadIsRefusedWhenAnotherProgramStaysAfterVigilux) {
  Machine m(false);
  ASSERT_EQ(m.vigilux.run({Machine::kLog}), 0);
  // Another resident program loads after VIGILUX and stays.
  m.dos.start_program("C:\\OTHER.COM", 0x40);
  (void)m.dos.int21(CallerRegs{.AX = 0x3100, .DX = 0x40});

  suite_test::ProcessResult r = run(m, {"/U"});
  EXPECT_EQ(r.out, "Could not unload VIGILUX.\n");
  EXPECT_NE(r.status, 0);
  ASSERT_NE(m.vigilux.resident(), nullptr);
  EXPECT_EQ(m.log().log_count, 0);  // flushed before the refusal
  (void)m.dos.int21(CallerRegs{.AX = 0x4F00});
  EXPECT_EQ(m.buffered().size(), 1u);  // logging goes on
}

TEST(ControlCall, AnswersByCx) {
  struct Case {
    std::uint16_t cx, bx;
    CallerRegs expected;  // AX, BX, CX, DX after the call
  };
  // Any CX without a meaning of its own gets the presence answer and leaves BX, CX and DX alone.
  // CBh overwrites all four registers, with the spare words, both 0, in CX and DX; CAh changes AX
  // only.
  const Case cases[] = {
      {0x0000, 0x1234, {.AX = resident_signature, .BX = 0x1234, .CX = 0x0000, .DX = 0x5555}},
      {0x00CD, 0x1234, {.AX = resident_signature, .BX = 0x1234, .CX = 0x00CD, .DX = 0x5555}},
      {0xFFFF, 0x1234, {.AX = resident_signature, .BX = 0x1234, .CX = 0xFFFF, .DX = 0x5555}},
      {0x00CB, 0x1234, {.AX = 0, .BX = 0, .CX = 0, .DX = 0}},
      {0x00CA, 0x0001, {.AX = 0, .BX = 0x0001, .CX = 0x00CA, .DX = 0x5555}},
  };
  Machine m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cx);
    platform::sim::Cpu cpu{};
    // DX starts as a marker value, so a call that should not touch it can be told from CBh, which
    // clears it.
    cpu.regs = CallerRegs{.AX = resident_id, .BX = c.bx, .CX = c.cx, .DX = 0x5555};
    m.dos.interrupt(0x16, cpu);
    EXPECT_EQ(cpu.regs.AX, c.expected.AX);
    EXPECT_EQ(cpu.regs.BX, c.expected.BX);
    EXPECT_EQ(cpu.regs.CX, c.expected.CX);
    EXPECT_EQ(cpu.regs.DX, c.expected.DX);
  }
  // Other INT 16h calls reach the BIOS.
  platform::sim::Cpu key{};
  // AX differs from resident_id, so control_call returns false and the earlier handler gives the
  // answer.
  key.regs.AX = 0x0100;
  m.dos.interrupt(0x16, key);
  EXPECT_EQ(key.regs.AX, 0);
}

TEST(ControlCall, RemovalChecksTheNextMemoryBlock) {
  struct Case {
    const char* what;
    std::function<std::uint16_t(Machine&)> asking_psp;  // arranges memory, returns BX
    std::uint16_t answer;
  };
  const Case cases[] = {
      {"the block after belongs to someone else", [](Machine& m) { return static_cast<std::uint16_t>(m.app + 1); },
       kRefusedOwner},
      {"the block after is the last", [](Machine& m) {
         // The same arithmetic as remove_resident: the control block lies one paragraph before the
         // PSP and its size word is at offset 3. With a control block at 1000h and a size of 40h,
         // the next one is at 1041h.
         std::uint16_t own_mcb = static_cast<std::uint16_t>(m.resident().data.own_psp - 1);
         std::uint16_t next = static_cast<std::uint16_t>(own_mcb + m.dos.peek_word(own_mcb, 3) + 1);
         m.dos.poke(next, 0, 'Z');
         return m.app;  // the owner would match: the type decides first
       },
       kRefusedLastBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    const FarPtr hooked = m.dos.vector(0x21);
    std::uint16_t bx = c.asking_psp(m);
    EXPECT_EQ(m.vigilux.control_call(bx, kRemove), c.answer);
    // A refusal must leave INT 21h hooked, since the copy stays in memory.
    EXPECT_EQ(m.dos.vector(0x21), hooked);
  }
}

TEST(CaptureLog, WrittenThroughDosReadsBackRecordForRecord) {
  Machine m;
  m.dos.put_file("C:\\APP\\DATA\\FILE.DBF", std::string(600, 'z'));
  std::vector<std::vector<std::uint8_t>> expected_bodies;
  for (int i = 0; i < 40; ++i) {  // several flushes' worth
    m.dos.set_ticks(static_cast<std::uint32_t>(2000 + i));
    std::uint16_t h = m.open("data\\file.dbf");
    (void)m.call(0x3F, 0, h, 512, Machine::kBuffer);
    (void)m.call(0x42, 0, h);
    (void)m.call(0x3E, 0, h);
  }
  (void)m.call(0x4C);  // the application ends; /U is given at the shell's prompt
  EXPECT_EQ(run(m, {"/U"}).out, "VIGILUX unloaded.\n");
  const std::vector<std::uint8_t> bytes = m.log_file();

  const suite_test::TempDir dir("capture_roundtrip");
  const std::filesystem::path path = dir / "cap.log";
  ASSERT_TRUE(suite_test::write_file(path, std::string(bytes.begin(), bytes.end())));
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  capture_log::ByteSource source(in);
  capture_log::RawRecord record;
  std::vector<std::uint8_t> reread;
  std::size_t count = 0;
  while (capture_log::read_record(source, record) == capture_log::ReadStatus::record) {
    ASSERT_EQ(record.bytes_read, record.length);
    reread.push_back(record.length);
    reread.insert(reread.end(), record.body.begin(), record.body.begin() + record.length);
    ++count;
  }
  std::fclose(in);
  EXPECT_EQ(reread, bytes);
  EXPECT_EQ(count, 1u + 40u * 4u);
  EXPECT_EQ(split_records(bytes)[2].body, (std::vector<std::uint8_t>{fn::read, 5, split_records(bytes)[1].body[2], 0x00, 0x02}));

  // The dumper sees every record too (the test depends on its being built).
  {
    const suite_test::ProcessResult dumped =
        suite_test::run_process({suite_test::program_path("hexora"), path.string()});
    EXPECT_EQ(dumped.status, 0);
    const std::string& listing = dumped.out;
    // Every record as its length and bytes, in file order.
    std::string expected;
    char hex[16];
    for (std::size_t at = 0; at < bytes.size(); at += bytes[at] + 1u) {
      std::snprintf(hex, sizeof hex, "Len: %2d   ", bytes[at]);
      expected += hex;
      for (std::size_t i = 1; i <= bytes[at]; ++i) {
        std::snprintf(hex, sizeof hex, "0x%02X ", bytes[at + i]);
        expected += hex;
      }
      expected += "\n";
    }
    EXPECT_EQ(listing, expected);
  }
}

}  // namespace
}  // namespace capture
