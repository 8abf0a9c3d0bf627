// The command-line library when memory runs out: the allocator of this test binary can
// be told to refuse one allocation, which no ordinary machine would do on demand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "analyser/tallyro_cmd.h"
#include "common/llist.h"
#include "common/parsecmd.h"
#include "tests/support/in_process.h"
#include "platform/sim/console_sim.h"

namespace {

/// Which allocation to refuse; both off unless a test sets them.
struct Refusal {
  int nothrow_countdown = 0;       ///< refuse the n-th nothrow allocation from now
  std::size_t throwing_size = 0;   ///< refuse a throwing allocation of exactly this size
};
Refusal refusal;  // the allocator below has no other way to be reached

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// These functions are the global allocator, so their free() pairs with their malloc();
// the compiler cannot tell a replacement from a mismatch when it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (refusal.throwing_size != 0 && size == refusal.throwing_size) {
    refusal.throwing_size = 0;
    throw std::bad_alloc();
  }
  return allocate(size);
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (refusal.nothrow_countdown > 0 && --refusal.nothrow_countdown == 0) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace suite {

namespace {

TEST(OutOfMemory, ListOperationsAnswerNoneAndLeaveTheListAlone) {
  refusal.nothrow_countdown = 1;
  EXPECT_EQ(llist_create(4), nullptr);

  LLIST* list = llist_create(2);
  ASSERT_NE(list, nullptr);
  const std::int16_t one = 1, two = 2;
  ASSERT_NE(llist_add(list, &one), nullptr);
  refusal.nothrow_countdown = 1;
  EXPECT_EQ(llist_add(list, &two), nullptr);
  EXPECT_EQ(list->elem_nb, 1);
  EXPECT_EQ(llist_count(list), 1);
  EXPECT_EQ(list->curr, list->last);
  EXPECT_EQ(list->first, list->last);
  llist_destroy(list);
}

struct ListSettings {
  LLIST* names = nullptr;
  std::optional<std::string> text;
};
using Row = CmdRow<ListSettings>;
constexpr std::array rows{
    Row{.name = "", .usage = "text", .flag = CMD_CHAR, .value = &ListSettings::text, .max_len = 80},
    Row{.name = "/NAMES", .usage = "/names=x", .flag = CMD_CHAR | CMD_LIST,
        .value = &ListSettings::names, .max_len = 40},
};
static_assert(cmd_rows_valid(rows));

suite_test::CapturedRun parse(ParserState& state, std::string line) {
  const suite_test::CapturedRun run = suite_test::run_captured([&](std::FILE* out, std::FILE* err) {
    state.out = out;
    state.err = err;
    parse_line(state, line, false);
  });
  state.out = state.err = nullptr;
  return run;
}

TEST(OutOfMemory, TheParserReportsAListItCannotGrow) {
  // The parse's nothrow allocations are the list, then one per value.
  struct Case {
    const char* line;
    int refused;
    std::optional<int> elements;  ///< none: the list was never made
  };
  const Case cases[] = {
      {"/NAMES=a", 1, std::nullopt},
      {"/NAMES=a", 2, 0},
      {"/NAMES=a /NAMES=b", 3, 1},
      {"/NAMES=(a,b,c)", 4, 2},
  };
  constexpr ProgramTexts texts{"TEST", "memory test", "1.0", "", 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ListSettings settings;
    std::vector<CMD_ENTRY> table = bind_cmd_rows(rows, settings);
    platform::sim::SimConsole console;
    ParserState state{.cmd_array = table.data(), .texts = texts, .console = &console};
    refusal.nothrow_countdown = c.refused;
    const suite_test::CapturedRun o = parse(state, c.line);
    refusal.nothrow_countdown = 0;
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "Error: Unable to add a value to the /NAMES list\n") << "no help hint";
    if (!c.elements) {
      EXPECT_EQ(settings.names, nullptr);
    } else {
      ASSERT_NE(settings.names, nullptr);
      EXPECT_EQ(llist_count(settings.names), *c.elements);
      llist_destroy(settings.names);
    }
  }
}

TEST(OutOfMemory, TheParserReportsATextItCannotCopy) {
  tallyro::TallyroSettings settings;
  std::vector<CMD_ENTRY> table = tallyro::tallyro_cmd_array(settings);
  platform::sim::SimConsole console;
  ParserState state{.cmd_array = table.data(), .texts = tallyro::tallyro_texts, .console = &console};
  const std::string name(40, 'r');  // long enough to need memory of its own
  refusal.throwing_size = name.size() + 1;
  const suite_test::CapturedRun o = parse(state, "/o=" + name);
  refusal.throwing_size = 0;
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "Error: Unable to allocate memory for /OUTPUT\n");
  EXPECT_EQ(settings.output_name, std::nullopt);
}

}  // namespace

}  // namespace suite
