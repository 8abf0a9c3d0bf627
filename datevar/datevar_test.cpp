/*
 * Tests the date entry at four levels: its text, the rewriting of one environment block, the walk
 * up a simulated DOS process chain, and the Linux output. Block tests compare whole blocks byte by
 * byte, so anything left behind the strings counts as a failure. Chain tests start from a world of
 * three linked processes with a simulated heap and a captured error stream, in which heap faults
 * and odd parent links can be staged. The Linux tests call the program's function directly, except
 * the last, which has a shell evaluate what the built program prints.
 */
#include "datevar/datevar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/sim/datevar/dos_memory_sim.h"
#include "tests/support/captured_stream.h"
#include "tests/support/process.h"

namespace {

using datevar::SetResult;

// Lays `strings` out from offset 0, each followed by a zero. Those zeros, the closing one and the
// unused rest all come from the initial fill, so only characters are copied. The caller picks a
// `size` that holds everything given.
std::vector<std::uint8_t> block_of(std::size_t size, const std::vector<std::string>& strings,
                                   std::string_view tail = {}) {
  std::vector<std::uint8_t> block(size, 0);
  std::size_t at = 0;
  for (const std::string& s : strings) {
    std::copy(s.begin(), s.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
    // The extra one steps over the string's own zero: after "A=1" the next string starts at offset
    // 4.
    at += s.size() + 1;
  }
  // What DOS keeps after the closing zero (a count and the program's name).
  std::copy(tail.begin(), tail.end(), block.begin() + static_cast<std::ptrdiff_t>(at + 1));
  return block;
}

// The year keeps its last two digits, and month and day their leading zeros: 5 January 2000 gives
// 000105.
TEST(DatevarEntry, SixDigitsOfTheDosDate) {
  struct Case {
    datevar::DosDate date;
    const char* entry;
  };
  const Case cases[] = {
      {{2026, 12, 19}, "_STRDATE=261219"},
      {{2000, 1, 5}, "_STRDATE=000105"},
      {{1980, 1, 1}, "_STRDATE=800101"},
      {{2099, 12, 31}, "_STRDATE=991231"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(datevar::entry_text(c.date), c.entry);
  }
}

TEST(SetInBlock, RewritesTheBlock) {
  struct Case {
    const char* what;
    std::size_t size;
    std::vector<std::string> before;
    // Goes into the input block only. The expected block is built without it, so these bytes must
    // come out as zeros. A tail with a zero inside needs its length spelled out, or the literal
    // would end at that zero.
    std::string_view tail;
    SetResult result;
    std::vector<std::string> after;
  };
  const std::string e = "_STRDATE=261219";
  // The entry has 15 characters, so alone it needs 15 + 1 + 1 = 17 bytes with its own zero and the
  // closing one: 17 is enough, 16 is not. Beside "PATH=C:\DOS\BIN" the sum is 16 + 16 + 1 = 33,
  // one more than the 32 given.
  const Case cases[] = {
      {"old entry in the middle moves to the end", 64, {"PATH=C:\\DOS", "_strdate=991231", "PROMPT=$P$G"},
       std::string_view("\x01\x00" "C:\\DATEVAR.EXE", 16), SetResult::set,
       {"PATH=C:\\DOS", "PROMPT=$P$G", e}},
      {"lone old entry", 32, {"_STRDATE=991231"}, {}, SetResult::set, {e}},
      {"empty block", 32, {}, {}, SetResult::set, {e}},
      {"a longer name is another variable", 64, {"_STRDATEX=1"}, {}, SetResult::set, {"_STRDATEX=1", e}},
      {"the name without = is another string", 64, {"_STRDATE", "A=1"}, {}, SetResult::set, {"_STRDATE", "A=1", e}},
      {"only the first entry is left out", 64, {"_STRDATE=1", "A=B", "_Strdate=2"}, {}, SetResult::set,
       {"A=B", "_Strdate=2", e}},
      {"entry and both zeros fill the block exactly", 17, {}, {}, SetResult::set, {e}},
      {"one byte short of room", 16, {}, {}, SetResult::no_room, {}},
      {"no room beside other strings", 32, {"PATH=C:\\DOS\\BIN"}, {}, SetResult::no_room, {"PATH=C:\\DOS\\BIN"}},
      {"no room: the short old entry still goes", 16, {"_STRDATE="}, {}, SetResult::no_room, {}},
      {"no block at all", 0, {}, {}, SetResult::no_room, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> block = block_of(c.size, c.before, c.tail);
    platform::sim::SimHeap heap;
    EXPECT_EQ(datevar::set_in_block(block, e, heap), c.result);
    EXPECT_EQ(block, block_of(c.size, c.after));
  }
}

TEST(SetInBlock, BlockWithoutItsClosingZerosEndsWithTwoZeros) {
  const std::string e = "_STRDATE=261219";
  struct Case {
    const char* what;
    std::string bytes;  // the whole block
    std::vector<std::string> after;
  };
  // A string that leaves no place for the closing zero is dropped whole, even if its own zero is
  // there. In the last case the block has 4 + 15 + 1 = 20 bytes; "A=1" and the entry would need 4
  // + 16 + 1 = 21, so only "A=1" remains.
  const Case cases[] = {
      {"no zero anywhere", std::string(32, 'A'), {e}},
      {"last string ends on the last byte", std::string("A=1\0B=22222222222222222222222222", 32) + '\0',
       {"A=1", e}},
      {"last string ends on the last byte, no room left", std::string("A=1\0", 4) + std::string(15, 'B') + '\0',
       {"A=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> block(c.bytes.begin(), c.bytes.end());
    platform::sim::SimHeap heap;
    (void)datevar::set_in_block(block, e, heap);
    EXPECT_EQ(block, block_of(block.size(), c.after));
  }
}

// The block holds both an old entry and bytes behind the closing zero, so removing the one or
// clearing the other before the work image is obtained would show.
TEST(SetInBlock, WithoutWorkImageTheBlockStaysAsItWas) {
  std::vector<std::uint8_t> block = block_of(64, {"PATH=C:\\DOS", "_STRDATE=991231"}, "tail");
  const std::vector<std::uint8_t> before = block;
  platform::sim::SimHeap heap;
  heap.fail_call = 1;
  EXPECT_EQ(datevar::set_in_block(block, "_STRDATE=261219", heap), SetResult::no_work_image);
  EXPECT_EQ(block, before);
}

TEST(SetInBlock, TwoRunsLeaveOneEntry) {
  std::vector<std::uint8_t> block = block_of(64, {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS"});
  platform::sim::SimHeap heap;
  ASSERT_EQ(datevar::set_in_block(block, "_STRDATE=261219", heap), SetResult::set);
  ASSERT_EQ(datevar::set_in_block(block, "_STRDATE=261220", heap), SetResult::set);
  EXPECT_EQ(block, block_of(64, {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS", "_STRDATE=261220"}));
}

// A primary command interpreter, a secondary one started from a batch file, and DATEVAR.
struct ChainWorld {
  static constexpr std::uint16_t primary = 0x0100, primary_env = 0x0200;
  static constexpr std::uint16_t secondary = 0x0400, secondary_env = 0x0500;
  static constexpr std::uint16_t own = 0x0800, own_env = 0x0900;
  platform::sim::SimDosMemory dos;
  platform::sim::SimHeap heap;
  suite_test::CapturedStream err;

  // Links DATEVAR to the secondary interpreter and that one to the primary, which names itself as
  // parent, the usual top of a DOS chain. Only the secondary starts with an entry, a day old and
  // in the middle, so one run covers both adding and replacing.
  ChainWorld() {
    dos.make_psp(primary, primary, primary_env);
    dos.make_environment(primary_env, 10, primary, {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS"});
    dos.make_psp(secondary, primary, secondary_env);
    dos.make_environment(secondary_env, 10, secondary,
                         {"COMSPEC=C:\\COMMAND.COM", "_STRDATE=261218", "PATH=C:\\DOS"});
    dos.make_psp(own, secondary, own_env);
    dos.make_environment(own_env, 10, own, {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS"});
    dos.psp_segment = own;
  }
  int run() { return datevar::datevar_dos_main(dos, heap, err.get()); }
  std::vector<std::string> env(std::uint16_t segment) { return dos.environment_strings(segment); }
};
// The world is a base of its own, not part of the fixture, so that a test can also create a fresh
// one for each of its cases.
struct Chain : ::testing::Test, ChainWorld {};

TEST_F(Chain, SetsTheSecondaryAndThePrimaryInterpreter) {
  EXPECT_EQ(run(), 0);
  const std::vector<std::string> expected{"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS", "_STRDATE=261219"};
  EXPECT_EQ(env(own_env), expected);
  EXPECT_EQ(env(secondary_env), expected);
  EXPECT_EQ(env(primary_env), expected);
  EXPECT_EQ(err.text(), "");
}

TEST_F(Chain, SecondRunNextDayLeavesOneEntry) {
  ASSERT_EQ(run(), 0);
  // Only the date moves on; the environments keep what the first run wrote.
  dos.date = {2026, 12, 20};
  ASSERT_EQ(run(), 0);
  const std::vector<std::string> expected{"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS", "_STRDATE=261220"};
  for (std::uint16_t segment : {own_env, secondary_env, primary_env}) {
    SCOPED_TRACE(segment);
    EXPECT_EQ(env(segment), expected);
  }
}

TEST_F(Chain, HeapFaultLeavesThatBlockAndReportsAtTheEnd) {
  struct Case {
    int fail_call;
    bool persistent;
    bool own_set, secondary_set, primary_set;
  };
  // Each environment takes one heap request, in the order own, secondary, primary, so `fail_call`
  // picks the block that fails. A persistent fault from request 2 on spares only DATEVAR's own
  // block.
  const Case cases[] = {
      {1, false, false, true, true},
      {2, false, true, false, true},
      {3, false, true, true, false},
      {2, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fail_call " << c.fail_call << " persistent " << c.persistent);
    ChainWorld fresh;
    fresh.heap.fail_call = c.fail_call;
    fresh.heap.fault_persistent = c.persistent;
    const auto before_own = fresh.env(own_env);
    const auto before_secondary = fresh.env(secondary_env);
    const auto before_primary = fresh.env(primary_env);
    EXPECT_EQ(fresh.run(), 3);
    // One message, even in the last case, where two blocks fail.
    EXPECT_EQ(fresh.err.text(), "Problem to set the environment variable '_STRDATE=261219'\n\n");
    const auto is_set = [&](std::uint16_t segment, const std::vector<std::string>& before, bool set) {
      const std::vector<std::string> now = fresh.env(segment);
      if (set) {
        EXPECT_EQ(now.back(), "_STRDATE=261219");
      } else {
        // For the secondary this means that the old entry 261218 is still in place.
        EXPECT_EQ(now, before);
      }
    };
    is_set(own_env, before_own, c.own_set);
    is_set(secondary_env, before_secondary, c.secondary_set);
    is_set(primary_env, before_primary, c.primary_set);
  }
}

TEST_F(Chain, BlockWithoutRoomIsReported) {
  // "PATH=C:\DOS" and the entry need 12 + 16 + 1 = 29 bytes, more than this small block holds. The
  // walk must still go on to the primary.
  dos.make_environment(secondary_env, 1, secondary, {"PATH=C:\\DOS"});
  EXPECT_EQ(run(), 3);
  EXPECT_EQ(err.text(), "Problem to set the environment variable '_STRDATE=261219'\n\n");
  EXPECT_EQ(env(secondary_env), std::vector<std::string>{"PATH=C:\\DOS"});
  EXPECT_EQ(env(primary_env).back(), "_STRDATE=261219");
}

TEST_F(Chain, ChainEndingAtSegmentZeroWritesNothingThere) {
  // The top process names no parent; segment 0 looks like a PSP whose environment
  // is a real block, which must stay untouched, as must segment 0 itself.
  constexpr std::uint16_t bait_env = 0x0A00;
  // Offset 0x16 of a PSP holds the parent's segment, and 0x2C the segment of the environment.
  dos.poke_word(primary, 0x16, 0);
  dos.make_environment(bait_env, 4, 0, {"BAIT=1"});
  dos.poke_word(0, 0x2C, bait_env);
  // Gives low memory a pattern in which a stray write shows. Steps of 7 touch offsets 42 and 49
  // but not 44 and 45, so the bait's segment at 0x2C survives.
  for (std::size_t i = 0; i < 0x400; i += 7) dos.memory[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> low(dos.memory.begin(), dos.memory.begin() + 0x400);

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(env(primary_env).back(), "_STRDATE=261219");
  EXPECT_EQ(env(bait_env), std::vector<std::string>{"BAIT=1"});
  EXPECT_EQ(std::vector<std::uint8_t>(dos.memory.begin(), dos.memory.begin() + 0x400), low);
}

// Primary and secondary now name each other, so neither a parent equal to the process itself nor a
// zero parent ever stops the walk.
TEST_F(Chain, LoopThatNeverNamesItselfEnds) {
  dos.poke_word(primary, 0x16, secondary);
  EXPECT_EQ(run(), 0);
  for (std::uint16_t segment : {own_env, secondary_env, primary_env}) {
    SCOPED_TRACE(segment);
    EXPECT_EQ(env(segment).back(), "_STRDATE=261219");
  }
}

TEST_F(Chain, ProcessWithoutEnvironmentIsPassedOver) {
  // Zero here means no environment. Taken as a segment, it would send the writes to address 0,
  // which the copy of low memory would reveal.
  dos.poke_word(secondary, 0x2C, 0);
  const std::vector<std::uint8_t> low(dos.memory.begin(), dos.memory.begin() + 0x400);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(env(primary_env).back(), "_STRDATE=261219");
  EXPECT_EQ(std::vector<std::uint8_t>(dos.memory.begin(), dos.memory.begin() + 0x400), low);
}

TEST(DatevarLinux, PrintsTheLocalDateForTheShell) {
  struct Case {
    const char* tz;
    std::time_t now;
    const char* line;
  };
  // 2026-12-20 02:00 UTC is still the 19th on the American east coast.
  const Case cases[] = {
      {"UTC0", 1797732000, "_STRDATE=261220; export _STRDATE;\n"},
      {"EST5EDT", 1797732000, "_STRDATE=261219; export _STRDATE;\n"},
  };
  const char* saved = std::getenv("TZ");
  // Copied because `setenv` may invalidate the pointer from `getenv`; after the loop that pointer
  // only tells whether TZ was set at all.
  const std::string saved_tz = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the new TZ before the date is worked out.
    tzset();
    suite_test::CapturedStream out, err;
    EXPECT_EQ(datevar::datevar_linux_main(c.now, out.get(), err.get()), 0);
    EXPECT_EQ(out.text(), c.line);
    EXPECT_EQ(err.text(), "");
  }
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    // An empty TZ is not the same as none, so a variable that was absent is removed again.
    unsetenv("TZ");
  }
  tzset();
}

// /dev/full opens normally but refuses the data. A short line may sit in the stream's buffer until
// it is flushed, so the failure has to be noticed before the function returns. The message is
// matched only up to the date, which depends on the local time zone.
TEST(DatevarLinux, LostOutputIsAFailure) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  suite_test::CapturedStream err;
  EXPECT_EQ(datevar::datevar_linux_main(1797732000, full, err.get()), 3);
  std::fclose(full);
  EXPECT_NE(err.text().find("Problem to set the environment variable '_STRDATE="), std::string::npos);
}

std::string today_value() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // `tm_year` counts from 1900 and `tm_mon` from 0, while `DosDate` takes the full year and months
  // from 1.
  return datevar::date_value({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday});
}

// The single quotes keep the evaluating shell from expanding the variable itself; the inner `sh`
// sees it only if it was exported.
TEST(DatevarProgram, ShellEvaluatesTheOutput) {
  // The child shell checks that the variable is exported, not only set.
  const std::string command = "eval \"$(" + suite_test::shell_quoted(suite_test::program_path("datevar")) +
                              ")\"; sh -c 'echo $_STRDATE'";
  const std::string before = today_value();
  const suite_test::ProcessResult r = suite_test::run_shell(command);
  const std::string after = today_value();
  EXPECT_EQ(r.status, 0) << r.err;
  // Midnight may pass while the shell runs.
  EXPECT_TRUE(r.out == before + "\n" || r.out == after + "\n") << r.out;
}

}  // namespace
