/*
 * Drives the simulated DOS the way a program would: names and data are poked into one data
 * segment, a function is called through INT 21h with registers, and the answer is read from the
 * returned registers, from simulated memory or from the simulator's own view of files, entries and
 * blocks. A small fixture wraps the calls that use that segment, while calls needing another ES or
 * SI build their registers by hand. Handles, faults and the current process carry over from call
 * to call within a test, so the order of steps matters.
 */
#include "platform/sim/dos/sim_dos.h"

#include <gtest/gtest.h>

namespace platform::sim {
namespace {

// Offset 0 holds names, 0x200 the extended-open name, 0x400 data to write and 0x800 data read
// back, so these buffers stay apart while their contents are short.
constexpr std::uint16_t kData = 0x7000;

// GoogleTest builds a new fixture object per test, so each test starts with a fresh DOS: C:
// current at its root and the command interpreter as the current process.
class SimDosTest : public ::testing::Test {
 protected:
  // On failure the returned Cpu has carry set and the error code in AX, so AX is a result only
  // when carry is clear.
  Cpu call(std::uint8_t ah, std::uint8_t al = 0, std::uint16_t bx = 0, std::uint16_t cx = 0, std::uint16_t dx = 0) {
    return int21_from(dos, kData, ah, al, bx, cx, dx);
  }
  // The name goes to offset 0 because DX is passed as 0, making DS:DX point at it. A later call
  // overwrites the earlier name.
  Cpu named(std::uint8_t ah, std::string_view name, std::uint8_t al = 0, std::uint16_t cx = 0) {
    dos.poke_string(kData, 0, name);
    return call(ah, al, 0, cx, 0);
  }
  // CX counts the text without the 0 that poke_string appends. Empty text therefore becomes a
  // write of 0 bytes, which sets the file's length to the current position.
  Cpu write(std::uint16_t handle, std::string_view text) {
    dos.poke_string(kData, 0x400, text);
    return call(0x40, 0, handle, static_cast<std::uint16_t>(text.size()), 0x400);
  }
  // AX, the count actually read, sizes both the peek and the string, so a short read at the end of
  // the file yields a shorter string, not stale buffer bytes.
  std::string read(std::uint16_t handle, std::uint16_t n) {
    Cpu c = call(0x3F, 0, handle, n, 0x800);
    return c.carry ? "<error>" : std::string(reinterpret_cast<const char*>(dos.peek_bytes(kData, 0x800, c.regs.AX).data()),
                                             c.regs.AX);
  }
  // The job file table starts at offset 0x18 of the PSP, one byte per handle, each holding a
  // system file table entry number.
  std::uint8_t jft_entry(std::uint16_t psp, std::uint16_t handle) { return dos.peek(psp, static_cast<std::uint16_t>(0x18 + handle)); }

  SimDos dos;
};

TEST_F(SimDosTest, FilesThroughHandles) {
  dos.make_directory("C:\\DIR");
  Cpu created = named(0x3C, "C:\\DIR\\A.TXT");
  ASSERT_FALSE(created.carry);
  const std::uint16_t h = created.regs.AX;
  EXPECT_EQ(h, 5);  // 0-4 are the standard handles
  EXPECT_EQ(write(h, "hello world").regs.AX, 11);
  Cpu pos = call(0x42, 0, h, 0, 6);  // from the start, offset 6
  EXPECT_EQ(pos.regs.AX, 6);
  EXPECT_EQ(read(h, 100), "world");
  EXPECT_EQ(read(h, 100), "");  // at the end
  // CX:DX is a signed 32-bit offset: 0xFFFF:0xFFFB is -5, so from the end of 11 bytes the position
  // becomes 6.
  EXPECT_EQ(call(0x42, 2, h, 0xFFFF, 0xFFFB).regs.AX, 6);  // 5 before the end
  EXPECT_EQ(write(h, "").regs.AX, 0);                     // a write of 0 bytes cuts the file there
  EXPECT_FALSE(call(0x3E, 0, h).carry);
  EXPECT_EQ(dos.file("c:\\dir\\a.txt"), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', ' '}));
  EXPECT_EQ(call(0x3E, 0, h).regs.AX, dos_error::invalid_handle);
  // Five standard handles need just three entries, since several handles can refer to one device
  // entry.
  EXPECT_EQ(dos.open_entries().size(), 3u);  // only the devices are left
}

TEST_F(SimDosTest, OpenErrors) {
  dos.make_directory("C:\\DIR");
  dos.put_file("C:\\DIR\\RO.TXT", "r", kReadOnly);
  dos.put_file("C:\\DIR\\F.TXT", "f");
  struct Case {
    const char* what;
    std::uint8_t ah, al;
    const char* name;
    std::uint16_t error;  // 0: succeeds
  };
  // An unknown drive and a climb above the root both report path_not_found. The last row starts at
  // the root of C: and resolves to C:\DIR\F.TXT, covering dots, a relative path and lower case
  // together.
  const Case cases[] = {
      {"missing file", 0x3D, 0, "C:\\DIR\\NONE.TXT", dos_error::file_not_found},
      {"missing directory", 0x3D, 0, "C:\\NODIR\\F.TXT", dos_error::path_not_found},
      {"missing drive", 0x3D, 0, "Q:\\F.TXT", dos_error::path_not_found},
      {"above the root", 0x3D, 0, "C:\\..\\F.TXT", dos_error::path_not_found},
      {"read-only for writing", 0x3D, 1, "C:\\DIR\\RO.TXT", dos_error::access_denied},
      {"read-only for reading", 0x3D, 0, "C:\\DIR\\RO.TXT", 0},
      {"create over read-only", 0x3C, 0, "C:\\DIR\\RO.TXT", dos_error::access_denied},
      {"a directory", 0x3D, 0, "C:\\DIR", dos_error::access_denied},
      {"bad access code", 0x3D, 3, "C:\\DIR\\F.TXT", dos_error::invalid_access},
      {"relative, with dots", 0x3D, 0, "DIR\\.\\..\\DIR\\f.txt", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cpu out = named(c.ah, c.name, c.al);
    EXPECT_EQ(out.carry, c.error != 0);
    if (c.error != 0) {
      EXPECT_EQ(out.regs.AX, c.error);
    } else {
      (void)call(0x3E, 0, out.regs.AX);
    }
  }
}

TEST_F(SimDosTest, SharingModes) {
  dos.put_file("C:\\F.DAT", "f");
  struct Case {
    std::uint8_t first, second;
    bool second_opens;
  };
  // The low bits of a mode are the access (0 read, 1 write, 2 both) and the high digit is the
  // sharing (1 deny all, 2 deny write, 4 deny none). The check runs both ways: 0x02 then 0x21
  // fails because the newcomer denies the writing already open.
  const Case cases[] = {
      {0x21, 0x40, true},    // deny write, then a reader that denies nothing
      {0x21, 0x01, false},   // deny write, then a writer
      {0x02, 0x21, false},   // a writer, then deny write
      {0x00, 0x21, true},    // a reader, then deny write
      {0x10, 0x00, false},   // deny all
  };
  // Both handles are closed at the end of a round, or a leftover open would decide the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
    Cpu a = named(0x3D, "C:\\F.DAT", c.first);
    ASSERT_FALSE(a.carry);
    Cpu b = named(0x3D, "C:\\F.DAT", c.second);
    EXPECT_EQ(!b.carry, c.second_opens);
    if (b.carry) {
      EXPECT_EQ(b.regs.AX, dos_error::sharing_violation);
    } else {
      (void)call(0x3E, 0, b.regs.AX);
    }
    (void)call(0x3E, 0, a.regs.AX);
  }
}

TEST_F(SimDosTest, ExtendedOpenActions) {
  dos.put_file("C:\\OLD.DAT", "old");
  struct Case {
    const char* name;
    std::uint16_t action;
    std::optional<std::uint16_t> taken;  // nullopt: fails
    std::size_t size_after;
  };
  // The action's low digit covers an existing file (1 open, 2 replace) and its high digit a
  // missing one (1 create). CX answers 1 opened, 2 created or 3 replaced. Row order matters: the
  // second row empties OLD.DAT, whose 3 bytes the first row expects.
  const Case cases[] = {
      {"C:\\OLD.DAT", 0x01, 1, 3},            // open if it exists
      {"C:\\OLD.DAT", 0x12, 3, 0},            // replace if it exists
      {"C:\\NEW.DAT", 0x10, 2, 0},            // create if missing
      {"C:\\NONE.DAT", 0x01, std::nullopt, 0},  // missing and not to be created
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dos.poke_string(kData, 0x200, c.name);
    CallerRegs r{.AX = 0x6C00, .BX = 0x0002, .CX = 0, .DX = c.action, .SI = 0x200, .DS = kData};
    Cpu out = dos.int21(r);
    EXPECT_EQ(!out.carry, c.taken.has_value());
    // The file does not exist after the failing row, so the optional below must not be
    // dereferenced.
    if (!c.taken) continue;
    EXPECT_EQ(out.regs.CX, *c.taken);
    EXPECT_EQ(dos.file(c.name)->size(), c.size_after);
    (void)call(0x3E, 0, out.regs.AX);
  }
}

TEST_F(SimDosTest, FindFirstAndNext) {
  dos.put_file("C:\\D\\A.DBF", "1");
  dos.put_file("C:\\D\\B.DBF", "22");
  dos.put_file("C:\\D\\C.TXT", "333");
  struct Case {
    const char* pattern;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"C:\\D\\*.DBF", {"A.DBF", "B.DBF"}},
      {"C:\\D\\*.*", {"A.DBF", "B.DBF", "C.TXT"}},
      {"C:\\D\\?.TXT", {"C.TXT"}},
      {"C:\\D\\*.EXE", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::string> found;
    Cpu out = named(0x4E, c.pattern);
    while (!out.carry) {
      // The default transfer area is at PSP:0x80 and the found name sits 0x1E into it. Find next
      // continues the search tied to that area, so it must stay in place during the loop.
      found.push_back(dos.peek_string(dos.current_psp(), 0x80 + 0x1E));
      out = call(0x4F);
    }
    EXPECT_EQ(out.regs.AX, dos_error::no_more_files);
    EXPECT_EQ(found, c.found);
  }
}

TEST_F(SimDosTest, MemoryBlocks) {
  Cpu a = call(0x48, 0, 0x100);
  ASSERT_FALSE(a.carry);
  const std::uint16_t block = a.regs.AX;
  // A block's control block is the paragraph just before it, with the owner at offset 1 and the
  // size in paragraphs at offset 3.
  EXPECT_EQ(dos.peek_word(static_cast<std::uint16_t>(block - 1), 1), dos.current_psp());
  EXPECT_EQ(dos.peek_word(static_cast<std::uint16_t>(block - 1), 3), 0x100);

  CallerRegs shrink{.AX = 0x4A00, .BX = 0x20, .ES = block};
  EXPECT_FALSE(dos.int21(shrink).carry);
  EXPECT_EQ(dos.peek_word(static_cast<std::uint16_t>(block - 1), 3), 0x20);
  // Growing from 0x20 to 0x200 needs 0x1E0 more paragraphs, but the shrink released only about
  // 0xE0, so this works only if that remainder merges with the free memory behind it.
  CallerRegs grow{.AX = 0x4A00, .BX = 0x200, .ES = block};
  EXPECT_FALSE(dos.int21(grow).carry);  // the free space after it joins

  // 0xF000 paragraphs exceed all memory below 0xA000, so the call must fail and report the largest
  // available size in BX.
  Cpu huge = call(0x48, 0, 0xF000);
  EXPECT_TRUE(huge.carry);
  EXPECT_EQ(huge.regs.AX, dos_error::insufficient_memory);
  EXPECT_GT(huge.regs.BX, 0);
  EXPECT_LT(huge.regs.BX, 0xF000);

  CallerRegs free_block{.AX = 0x4900, .ES = block};
  EXPECT_FALSE(dos.int21(free_block).carry);
  CallerRegs free_nothing{.AX = 0x4900, .ES = 0x0500};
  EXPECT_EQ(dos.int21(free_nothing).regs.AX, dos_error::invalid_block);

  // The chain stays walkable to its last block.
  std::vector<SimDos::Block> chain = dos.memory_chain();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.back().type, 'Z');
  // The control block takes one paragraph itself, hence the 1: the last block must end exactly at
  // the top of memory.
  EXPECT_EQ(chain.back().mcb + chain.back().size + 1, SimDos::kMemoryTop);
}

TEST_F(SimDosTest, ProgramsInheritHandlesAndGiveBackWhatTheyHeld) {
  dos.put_file("C:\\F.DAT", "data");
  const std::uint16_t shell = dos.current_psp();
  const std::uint16_t h = named(0x3D, "C:\\F.DAT").regs.AX;
  const std::uint8_t entry = jft_entry(shell, h);
  const auto blocks_before = dos.memory_chain();

  const std::uint16_t child = dos.start_program("C:\\CHILD.EXE", 0x80);
  EXPECT_EQ(dos.current_psp(), child);
  EXPECT_EQ(dos.peek_word(child, 0x16), shell);
  EXPECT_EQ(jft_entry(child, h), entry);  // the same file, the same entry
  const std::uint16_t own = named(0x3D, "C:\\F.DAT").regs.AX;
  // Opening the same file again takes an entry of its own, unlike inheriting, which adds a
  // reference to the existing one.
  EXPECT_NE(jft_entry(child, own), entry);
  (void)call(0x4C, 7);

  EXPECT_EQ(dos.current_psp(), shell);
  EXPECT_EQ(dos.last_exit_code(), 7);
  EXPECT_EQ(read(h, 10), "data");  // the parent's handle survived the child's exit
  std::map<std::uint8_t, std::string> open = dos.open_entries();
  EXPECT_EQ(open.count(entry), 1u);
  EXPECT_EQ(open.size(), 4u);  // the devices and the parent's file
  // Both the child's program block and its environment block carry its PSP as owner, so neither
  // may remain.
  std::size_t owned_by_child = 0;
  for (const auto& b : dos.memory_chain())
    if (b.owner == child) ++owned_by_child;
  EXPECT_EQ(owned_by_child, 0u);
}

TEST_F(SimDosTest, StayingResidentKeepsMemoryAndPutsBackTheProgramsVectors) {
  const FarPtr ctrl_c = dos.vector(0x23);
  const std::uint16_t shell = dos.current_psp();
  const std::uint16_t tsr = dos.start_program("C:\\TSR.COM", 0x100);
  // Points vector 0x23 at 5678:1234 (DS:DX), which the exit must undo even though the program
  // stays resident.
  CallerRegs set23{.AX = 0x2523, .DX = 0x1234, .DS = 0x5678};
  (void)dos.int21(set23);
  // DX is the number of paragraphs to keep: the 0x100 block shrinks to 0x40 and stays owned by the
  // program.
  CallerRegs stay{.AX = 0x3100, .DX = 0x40};
  (void)dos.int21(stay);
  EXPECT_EQ(dos.current_psp(), shell);
  EXPECT_EQ(dos.vector(0x23), ctrl_c);
  EXPECT_EQ(dos.peek_word(static_cast<std::uint16_t>(tsr - 1), 1), tsr);
  EXPECT_EQ(dos.peek_word(static_cast<std::uint16_t>(tsr - 1), 3), 0x40);
}

TEST_F(SimDosTest, FaultInjection) {
  dos.put_file("C:\\F.DAT", "f");
  dos.fail_call(2, dos_error::access_denied, 0x3D);  // the second open from now
  EXPECT_FALSE(named(0x3D, "C:\\F.DAT").carry);
  (void)call(0x19);  // other functions do not count
  Cpu second = named(0x3D, "C:\\F.DAT");
  EXPECT_TRUE(second.carry);
  EXPECT_EQ(second.regs.AX, dos_error::access_denied);
  EXPECT_FALSE(named(0x3D, "C:\\F.DAT").carry);  // once only

  // The fault is matched on the canonical name, so lower case here also catches the relative F.DAT
  // below, for create as well as open.
  dos.fail_opens_of("c:\\f.dat", dos_error::path_not_found);
  EXPECT_EQ(named(0x3D, "C:\\F.DAT").regs.AX, dos_error::path_not_found);
  EXPECT_EQ(named(0x3C, "F.DAT").regs.AX, dos_error::path_not_found);
  dos.clear_faults();
  EXPECT_FALSE(named(0x3D, "C:\\F.DAT").carry);

  dos.critical_errors_on('C');
  Cpu critical = named(0x3D, "C:\\F.DAT");
  EXPECT_EQ(critical.regs.AX, dos_error::fail_on_int24);
  EXPECT_EQ(dos.critical_prompts, 1);  // nobody else answered: the user was asked
  // This also ends the critical errors on C:, without which the create below would fail.
  dos.clear_faults();

  const std::uint16_t h = named(0x3C, "C:\\G.DAT").regs.AX;
  // The allowance is used up by writes: the first stores 3 of 6 bytes, and the next finds 0 left.
  dos.disk_space = 3;
  EXPECT_EQ(write(h, "abcdef").regs.AX, 3);
  EXPECT_EQ(write(h, "x").regs.AX, 0);
  EXPECT_EQ(dos.file("C:\\G.DAT")->size(), 3u);
}

TEST_F(SimDosTest, ClockAndDosVersion) {
  dos.date_time = DosDateTime{1994, 6, 15, 10, 30, 45, 12};
  Cpu date = call(0x2A);
  EXPECT_EQ(date.regs.CX, 1994);
  // DH is the month and DL the day: 6 and 15 give 0x060F. The time packs alike: 10:30 is 0x0A1E,
  // and 45 seconds with 12 hundredths is 0x2D0C.
  EXPECT_EQ(date.regs.DX, 0x060F);
  EXPECT_EQ(date.regs.AL(), 3);  // a Wednesday
  Cpu time = call(0x2C);
  EXPECT_EQ(time.regs.CX, 0x0A1E);
  EXPECT_EQ(time.regs.DX, 0x2D0C);
  dos.set_ticks(0x0012D687);
  // The tick count lies in the BIOS data area at 0040:006C, low byte first, so 0x0012D687 puts
  // 0x87 at 0x6C and 0x12 at 0x6E.
  EXPECT_EQ(dos.peek(0x40, 0x6C), 0x87);
  EXPECT_EQ(dos.peek(0x40, 0x6E), 0x12);
  EXPECT_EQ(dos.ticks(), 0x0012D687u);
  EXPECT_EQ(call(0x30).regs.AL(), 5);
}

}  // namespace
}  // namespace platform::sim
