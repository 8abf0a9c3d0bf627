// MIMETRA when a transfer buffer cannot be had: the aligned allocator of this test binary
// can be told to refuse one size, which no ordinary machine would do on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/mimetra.h"
#include "common/program_exit.h"
#include "platform/sim/benchmark/sim_bench.h"
#include "platform/sim/console_sim.h"
#include "tests/support/captured_stream.h"
#include "tests/support/files.h"

namespace {

/// The size of the next aligned nothrow allocation to refuse; 0: none.
std::size_t refused_size = 0;  // the allocator below has no other way to be reached

void* aligned(std::size_t size, std::align_val_t alignment) noexcept {
  void* p = nullptr;
  return ::posix_memalign(&p, static_cast<std::size_t>(alignment), size == 0 ? 1 : size) == 0 ? p : nullptr;
}

}  // namespace

// Every aligned form is replaced, so each free() pairs with this file's posix_memalign().
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* p = aligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  if (refused_size != 0 && size == refused_size) {
    refused_size = 0;
    return nullptr;
  }
  return aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, alignment, tag);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace mimetra {
namespace {

/// The fields of the spreadsheet file's last row after the entry: the tests' results.
std::vector<std::string> results_of(const std::string& prn) {
  const std::string row = prn.substr(prn.rfind("\"C:\\\" ") + 6);
  std::vector<std::string> fields;
  std::istringstream in(row);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

TEST(OutOfMemory, ATestWithoutItsBufferShowsFFFFFFFFhInItsColumnAndTheRunGoesOn) {
  struct Case {
    const char* test;
    std::size_t buffer;
    std::size_t column;
    const char* label;
  };
  const Case cases[] = {
      {"a sequential read", 40000, 1, "Big Buffers Read benchmark            "},
      {"a random read", 300, 5, "Small Random Read benchmark           "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    suite_test::TempDir scratch{"mimetra_out_of_memory_test"};
    platform::sim::SimTimer timer;
    platform::sim::SimFiles files{&timer};
    files.transfer_cost = 7;
    platform::sim::SimBenchSystem system{&timer};
    platform::sim::SimUseLib uselib;
    platform::sim::SimConsole console;
    suite_test::CapturedStream out, err;
    const std::string log = scratch / "r.log", prn = scratch / "r.prn";
    std::vector<std::string> args{"mimetra", "C:\\", "/LOGFILE=" + log, "/SPREADLOG=" + prn, "FILESIZE=200000",
                                  "BIGREADCNT=3", "BIGREADSIZE=40000", "RANDSMALLREADCNT=4", "RANDSMALLREADSIZE=300",
                                  "CREATE=1"};
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    MimetraPlatform sim{files, timer, system, uselib, console, out.get(), err.get(), suite::ValueCase::keep, true};
    refused_size = c.buffer;
    const int status =
        suite::run_program([&] { return mimetra_main(sim, static_cast<int>(argv.size()), argv.data()); });
    EXPECT_EQ(refused_size, 0u) << "the buffer was never asked for";
    refused_size = 0;

    EXPECT_EQ(status, 0) << err.text();
    const std::vector<std::string> results = results_of(suite_test::read_file(prn));
    ASSERT_EQ(results.size(), 10u);
    for (std::size_t column = 0; column < results.size(); ++column)
      EXPECT_EQ(results[column] == "4294967295", column == c.column) << column << ": " << results[column];
    // The test printed nothing of its own: no result line follows its label.
    const std::string text = suite_test::read_file(log);
    EXPECT_NE(text.find(c.label), std::string::npos);
    EXPECT_EQ(text.find(std::string(c.label) + "   Elapsed time"), std::string::npos) << text;
    EXPECT_NE(text.find("Create and Open/Close                    Elapsed time"), std::string::npos) << text;
    EXPECT_TRUE(files.files.empty()) << "the run's files are removed";
    EXPECT_EQ(files.open_handles(), 0u);
  }
}

}  // namespace
}  // namespace mimetra
