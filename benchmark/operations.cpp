#include "benchmark/operations.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "benchmark/latency.h"
#include "common/program_exit.h"
#include "common/shown_name.h"

namespace mimetra {

namespace {

constexpr char search_dummy_text[] =
    "This is a dummy file created to test FindFirst and FindNext by VELOCIRA\n";
constexpr char create_dummy_text[] =
    "This is a dummy file created to test Create files as well as open/close file by VELOCIRA\n";
// The sizes leave out the terminating zero byte, as the writes below do, so a changed text stops
// the build until its number is changed as well.
static_assert(sizeof(search_dummy_text) - 1 == 72);
static_assert(sizeof(create_dummy_text) - 1 == 89);

/// Largest single write of the test-file creation.
constexpr std::uint32_t creation_chunk = 65023;
// Must stay at 2 or more: a find-first uses up one match, so a lone file would leave no find-next
// to succeed and the loop of path_search_test would never finish.
constexpr int search_dummies = 5;
constexpr int create_slots = 10;

/// Buffers start on a page: direct transfers need their memory aligned as the device's
/// blocks are, and a page covers every device in use.
constexpr std::align_val_t buffer_alignment{4096};

// Memory from the aligned operator new[] has to go back through operator delete[] with the same
// alignment; the default deleter would use the plain form, which is undefined behavior.
struct AlignedDelete {
  void operator()(unsigned char* p) const { ::operator delete[](p, buffer_alignment); }
};
using Buffer = std::unique_ptr<unsigned char[], AlignedDelete>;

/// A transfer buffer filled with `fill`, or nullptr when memory is exhausted.
Buffer make_buffer(std::uint32_t size, unsigned char fill) {
  // The nothrow form gives null instead of throwing, which the tests turn into NO_BUFFER before
  // they touch a file.
  Buffer buffer(static_cast<unsigned char*>(::operator new[](size, buffer_alignment, std::nothrow)));
  if (buffer) std::memset(buffer.get(), fill, size);
  return buffer;
}

/// What a test did besides taking its time: the figures of a real system's result line.
struct Work {
  std::uint64_t operations = 0;
  std::optional<std::uint64_t> bytes;  ///< the tests that transfer
  std::optional<double> rounds;        ///< /DURATION: the rounds of the test's count that ran
};

/// The result line on the console and into the log. DOS texts: `con_form` and `log_form`
/// filled with the ms, and the KB/sec where there is one. Otherwise the time to the
/// microsecond, which a short test needs to show anything but 0.00, and the rates.
void result_line(Bench& bench, const char* con_form, const char* log_form, std::uint32_t elapsed,
                 std::optional<double> kb, const Work& work) {
  double ms = elapsed_ms(elapsed);
  if (!bench.rates) {
    if (kb) {
      std::fprintf(bench.con, con_form, ms, *kb);
      out_printf(bench, bench.fh_log, log_form, ms, *kb);
    } else {
      std::fprintf(bench.con, con_form, ms);
      out_printf(bench, bench.fh_log, log_form, ms);
    }
    return;
  }
  char tail[160];
  int n = kb ? std::snprintf(tail, sizeof tail, "  (%.0f KB/sec)", *kb) : 0;
  n += std::snprintf(tail + n, sizeof tail - n, "  %.0f ops/s", per_second(static_cast<double>(work.operations), elapsed));
  if (work.bytes)
    std::snprintf(tail + n, sizeof tail - n, "  %.2f MiB/s", per_second(static_cast<double>(*work.bytes) / MIB, elapsed));
  char head[48];
  std::snprintf(head, sizeof head, "   Elapsed time %.3f ms", ms);
  // Wide enough to cover the progress line a terminal still shows.
  std::fprintf(bench.con, "%-48s\n", (std::string(head) + tail).c_str());
  out_printf(bench, bench.fh_log, "   Elapsed time %10.3f ms%s\n", ms, tail);
  if (work.rounds) {
    std::fprintf(bench.con, "   %.2f rounds of %d operations\n", *work.rounds, bench.test.count);
    out_printf(bench, bench.fh_log, "   %.2f rounds of %d operations\n", *work.rounds, bench.test.count);
  }
}

/// After a result line: the latency line into the log, and the test's figures for the
/// machine-readable result.
void finish_test(Bench& bench, std::uint32_t elapsed, std::optional<double> rate,
                 std::vector<LatencySummary> kinds, const Work& work) {
  std::string line = latency_line(kinds);
  if (!line.empty()) out_printf(bench, bench.fh_log, "%s", line.c_str());
  TestFigures figures = bench.test;
  figures.elapsed_us = elapsed;
  figures.kb_per_sec = rate;
  figures.latency = std::move(kinds);
  figures.operations = work.operations;
  figures.bytes = work.bytes;
  figures.ops_per_sec = per_second(static_cast<double>(work.operations), elapsed);
  if (work.bytes) figures.mib_per_sec = per_second(static_cast<double>(*work.bytes) / MIB, elapsed);
  figures.rounds = work.rounds;
  bench.tests.push_back(std::move(figures));
}

/// Where a transfer test stands after operation `i` of its round of `ops`, begun at `t0`:
/// the percentage its progress line shows and whether it is over. A /DURATION test shows
/// the share of its time gone by, below 100 until the time is up.
struct Standing {
  int shown;
  bool over;
};
Standing standing(Bench& bench, int i, int ops, std::uint32_t t0) {
  if (bench.duration_us == 0) return {i * 100 / ops, false};
  const std::uint32_t so_far = now(bench) - t0;
  return {static_cast<int>(std::min<std::uint64_t>(99, std::uint64_t{so_far} * 100 / bench.duration_us)),
          so_far >= bench.duration_us};
}

/// What a transfer test moved; with /DURATION, how many rounds of `ops` that was.
Work work_done(const Bench& bench, std::uint64_t done, std::uint32_t size, int ops) {
  Work work{.operations = done, .bytes = done * size, .rounds = std::nullopt};
  if (bench.duration_us != 0) work.rounds = static_cast<double>(done) / ops;
  return work;
}

[[noreturn]] void write_failed(Bench& bench, const char* name) {
  std::fprintf(message_stream(bench), "\nUnexpected error writing to %s, disk full ?\n", suite::ShownName(name).c_str());
  suite::end_program(1);
}

[[noreturn]] void read_failed(Bench& bench, const char* name) {
  std::fprintf(message_stream(bench), "\nUnexpected error reading %s\n", suite::ShownName(name).c_str());
  suite::end_program(1);
}

[[noreturn]] void system_failure(Bench& bench, const char* text) {
  system_error(bench, text);
  suite::end_program(1);
}

/// The system's message for a temporary file that could not be made in `dir`, naming the
/// directory: "No such file or directory" alone does not say which one.
[[noreturn]] void create_failure(Bench& bench, const char* text, const char* dir) {
  std::string where = *dir ? std::string(" in \"") + dir + "\"" : std::string(" in the current directory");
  system_failure(bench, (text + where).c_str());
}

/// A dummy file of the run that could not be used again, named with its folder.
[[noreturn]] void lost_dummy(Bench& bench, const char* text, const std::string& name, const char* dir) {
  system_failure(bench, (std::string(text) + " \"" + name + "\" in \"" + dir + "\"").c_str());
}

/// Opens the work file of a transfer test, ending the run when it cannot be opened.
int open_work_file(Bench& bench, const char* WorkFileName) {
  int handle = -1;
  if (!bench.files.open_rw(WorkFileName, handle)) system_failure(bench, (std::string("Cannot open temporary file \"") + WorkFileName + "\"").c_str());
  return handle;
}

/// Writes all of `size`: a short write, a full disk, fails as a failed call does.
bool write_whole(Bench& bench, int handle, const unsigned char* buffer, std::uint32_t size) {
  std::uint32_t moved = 0;
  return bench.files.write(handle, buffer, size, moved) && moved == size;
}

void transfer(Bench& bench, int handle, unsigned char* buffer, std::uint32_t size, int read_flag,
              const char* name) {
  if (read_flag) {
    std::uint32_t moved = 0;
    if (!bench.files.read(handle, buffer, size, moved) || moved != size) read_failed(bench, name);
  } else {
    if (!write_whole(bench, handle, buffer, size)) write_failed(bench, name);
  }
}

/// Percentage of `done` out of `total` for a progress line; a zero total has nothing
/// left to do, so it shows as complete. Restarted searches can make more find-first calls
/// than asked for, and a progress figure above 100 % only confuses.
long percent(long done, long total) { return total == 0 || done >= total ? 100 : done * 100 / total; }

}  // namespace

// The product is formed in 64 bits and the division truncates, so the result stays below
// MaxRecords for r up to 32767: 15000 * 32767 / 32768 is 14999.5, giving record 14999.
std::uint32_t random_record(std::uint32_t MaxRecords, int r) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(MaxRecords) *
                                    static_cast<std::uint32_t>(r) / 32768u);
}

namespace {

std::uint64_t mixed(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

DistinctRecords::DistinctRecords(std::uint32_t records, std::uint32_t seed)
    : records_(records), key_(mixed(seed)) {
  SUITE_ASSERT("mimetra", records > 0);
  while ((std::uint64_t{1} << (2 * half_bits_)) < records_) ++half_bits_;
}

std::uint64_t DistinctRecords::permute(std::uint64_t value) const {
  const std::uint64_t mask = (std::uint64_t{1} << half_bits_) - 1;
  std::uint64_t left = value >> half_bits_, right = value & mask;
  for (std::uint64_t round = 0; round < 4; ++round) {
    std::uint64_t next = left ^ (mixed(right ^ key_ ^ (round << 56)) & mask);
    left = right;
    right = next;
  }
  return (left << half_bits_) | right;
}

std::uint32_t DistinctRecords::next() {
  if (index_ == records_) {
    index_ = 0;
    key_ = mixed(key_ + 1);
  }
  // The permutation is of the whole power of two; a value past the records is permuted on
  // until it falls inside, which keeps the order a permutation of the records alone.
  std::uint64_t value = permute(index_++);
  while (value >= records_) value = permute(value);
  return static_cast<std::uint32_t>(value);
}

Timed create_test_file(Bench& bench, std::uint32_t Size, const char* dir, std::string* pszFname) {
  SUITE_ASSERT("mimetra", pszFname != NULL);
  SUITE_ASSERT("mimetra", Size > 0);
  std::uint32_t buffer_size = Size >= creation_chunk ? creation_chunk : Size;
  Buffer buffer = make_buffer(buffer_size, 'A');
  if (!buffer) return Timed{.elapsed_us = 0, .no_buffer = true};

  std::uint32_t t0 = now(bench);
  *pszFname = dir;
  int handle = -1;
  if (!bench.files.create_unique(*pszFname, handle)) create_failure(bench, "Cannot open temporary file", dir);
  std::uint64_t written = 0;
  Progress progress;
  LatencyHistogram writes;
  OperationTimer op(bench.clock, writes);
  while (written + buffer_size <= Size) {
    op.start();
    if (!write_whole(bench, handle, buffer.get(), buffer_size)) write_failed(bench, dir);
    op.stop();
    written += buffer_size;
    // In 64 bits: the 32-bit product would overflow for files above 42 MB.
    auto percent_done = static_cast<int>(written * 100 / Size);
    progress_line(bench, "%02d %% done\r", percent_done);
    progress.update(bench, percent_done);
    safe_point(bench);
  }
  auto buffSize = static_cast<std::uint32_t>(Size - written);
  if (buffSize != 0) {
    op.start();
    if (!write_whole(bench, handle, buffer.get(), buffSize)) write_failed(bench, dir);
    op.stop();
  }
  bench.files.close(handle);
  std::uint32_t elapsed = now(bench) - t0;
  buffer.reset();

  double rate = kb_per_sec_whole(Size, elapsed);
  Work work{.operations = Size / buffer_size + (buffSize != 0 ? 1 : 0), .bytes = Size, .rounds = std::nullopt};
  result_line(bench, "   Elapsed time %-7.2f ms  (%.0f KB/sec)\n", "   Elapsed time %9.2f ms  (%.0f KB/sec)\n", elapsed,
              rate, work);
  finish_test(bench, elapsed, rate, {summarize("write", writes)}, work);
  return Timed{.elapsed_us = elapsed};
}

Timed sequential_io_test(Bench& bench, const char* WorkFileName, std::int16_t NbrOps,
                                 std::uint16_t SizeOfOperation, int read_flag) {
  SUITE_ASSERT("mimetra", WorkFileName != NULL);
  SUITE_ASSERT("mimetra", NbrOps >= 0);
  std::uint32_t total = static_cast<std::uint32_t>(NbrOps) * SizeOfOperation;
  if (NbrOps == 0 || SizeOfOperation == 0) return Timed{};
  SUITE_ASSERT("mimetra", SizeOfOperation > 0);
  Buffer buffer = make_buffer(SizeOfOperation, 'A');
  if (!buffer) return Timed{.elapsed_us = 0, .no_buffer = true};
  int handle = open_work_file(bench, WorkFileName);

  Progress progress;
  LatencyHistogram transfers;
  OperationTimer op(bench.clock, transfers);
  std::uint64_t done = 0;
  std::uint32_t t0 = now(bench);
  // Without /DURATION one round of NbrOps; with it, rounds from the file's start until the
  // time is up, checked after every transfer so a slow drive overshoots by one at most.
  for (std::uint64_t n = 0; bench.duration_us != 0 || n < static_cast<std::uint64_t>(NbrOps); ++n) {
    auto i = static_cast<int>(n % static_cast<std::uint64_t>(NbrOps));
    if (i == 0 && n != 0 && !bench.files.seek(handle, 0)) system_failure(bench, "\nUnexpected error while seeking");
    op.start();
    transfer(bench, handle, buffer.get(), SizeOfOperation, read_flag, WorkFileName);
    op.stop();
    ++done;
    SUITE_ASSERT("mimetra", NbrOps != 0);
    const Standing now_at = standing(bench, i, NbrOps, t0);
    progress_line(bench, "%02d %% done\r", now_at.shown);
    progress.update(bench, now_at.shown);
    safe_point(bench);
    if (now_at.over) break;
  }
  std::uint32_t elapsed = now(bench) - t0;
  bench.files.close(handle);
  buffer.reset();

  std::uint32_t ElapsedSecs = elapsed_secs(elapsed);
  SUITE_ASSERT("mimetra", ElapsedSecs>0);
  const Work work = work_done(bench, done, SizeOfOperation, NbrOps);
  // The DOS figure is of the 32-bit product, as the program always had it.
  double rate = kb_per_sec_fraction(bench.rates ? done * SizeOfOperation : total, elapsed);
  result_line(bench, "   Elapsed time %-7.2f ms  (%.0f KB/sec)\n", "   Elapsed time %9.2f ms  (%.0f KB/sec)\n", elapsed,
              rate, work);
  finish_test(bench, elapsed, rate, {summarize(read_flag ? "read" : "write", transfers)}, work);
  return Timed{.elapsed_us = elapsed};
}

Timed random_io_test(Bench& bench, const char* WorkFileName, std::int16_t NbrOps,
                             std::uint32_t SizeOfOperation, std::uint32_t MaxRecords, int read_flag) {
  SUITE_ASSERT("mimetra", WorkFileName != NULL);
  SUITE_ASSERT("mimetra", NbrOps >= 0);
  SUITE_ASSERT("mimetra", SizeOfOperation > 0);
  SUITE_ASSERT("mimetra", MaxRecords > 0);
  if (NbrOps == 0) {
    std::fprintf(bench.con, "   Nothing to do\n");
    return Timed{};
  }
  RandomGenerator random;
  const std::uint32_t seed = bench.system.calendar_seconds();
  random.seed(static_cast<std::uint16_t>(seed));
  std::optional<DistinctRecords> distinct;
  if (bench.distinct_records) distinct.emplace(MaxRecords, seed);
  Buffer buffer = make_buffer(SizeOfOperation, 'C');
  if (!buffer) return Timed{.elapsed_us = 0, .no_buffer = true};
  int handle = open_work_file(bench, WorkFileName);
  bench.files.advise_random(handle);
  // The test file's size as the sequence made it: no record may reach past it.
  const struct {
    std::uint32_t FileSize;
  } map{bench.FileSize};

  Progress progress;
  LatencyHistogram transfers;
  OperationTimer op(bench.clock, transfers);
  std::uint64_t done = 0;
  std::uint32_t t0 = now(bench);
  for (std::uint64_t n = 0; bench.duration_us != 0 || n < static_cast<std::uint64_t>(NbrOps); ++n) {
    auto i = static_cast<int>(n % static_cast<std::uint64_t>(NbrOps));
    std::uint32_t position = distinct ? distinct->next() : random_record(MaxRecords, random.next());
    SUITE_ASSERT("mimetra", (position * SizeOfOperation)<map.FileSize);
    op.start();
    if (!bench.files.seek(handle, position * SizeOfOperation))
      system_failure(bench, "\nUnexpected error while seeking");
    transfer(bench, handle, buffer.get(), SizeOfOperation, read_flag, WorkFileName);
    op.stop();
    ++done;
    const Standing now_at = standing(bench, i, NbrOps, t0);
    progress_line(bench, "%02d %%   (rec:%lu)\r", now_at.shown, static_cast<unsigned long>(position));
    progress.update(bench, now_at.shown);
    safe_point(bench);
    if (now_at.over) break;
  }
  std::uint32_t elapsed = now(bench) - t0;
  bench.files.close(handle);
  buffer.reset();

  const Work work = work_done(bench, done, SizeOfOperation, NbrOps);
  result_line(bench, "   Elapsed time %-7.2f ms\n", "   Elapsed time %9.2f ms\n", elapsed, std::nullopt, work);
  finish_test(bench, elapsed, std::nullopt, {summarize(read_flag ? "read" : "write", transfers)}, work);
  return Timed{.elapsed_us = elapsed};
}

Timed path_search_test(Bench& bench, const char* path, std::int16_t NbrFindFirst,
                               std::int16_t NbrFindNext) {
  SUITE_ASSERT("mimetra", NbrFindFirst >= 0);
  SUITE_ASSERT("mimetra", NbrFindNext >= 0);
  SUITE_ASSERT("mimetra", path != NULL);
  if (NbrFindFirst == 0 && NbrFindNext == 0) {
    std::fprintf(bench.con, "   Nothing to do\n");
    return Timed{};
  }
  std::array<std::string, search_dummies> names;
  for (std::string& name : names) {
    name = path;
    int handle = -1;
    if (!bench.files.create_unique(name, handle)) create_failure(bench, "Cannot open temporary file", path);
    (void)write_whole(bench, handle, reinterpret_cast<const unsigned char*>(search_dummy_text),
                      sizeof(search_dummy_text) - 1);
    bench.files.close(handle);
  }
  std::string pattern = path;
  char sep = bench.files.separator();
  // An empty entry is the current directory, where the dummy files were made.
  if (!pattern.empty() && pattern.back() != sep) pattern += sep;
  pattern += "*.*";

  Progress shown;
  auto progress = [&](long first, long next) {
    long first_percent = percent(first, NbrFindFirst);
    long next_percent = percent(next, NbrFindNext);
    progress_line(bench, "FindFirst   %d %%      FindNext  %d %%\r", static_cast<int>(first_percent),
                 static_cast<int>(next_percent));
    shown.update(bench, first_percent * 100000 + next_percent);
  };
  LatencyHistogram firsts, nexts;
  OperationTimer first_op(bench.clock, firsts), next_op(bench.clock, nexts);
  auto find_first = [&]() {
    first_op.start();
    bool found = bench.files.find_first(pattern);
    first_op.stop();
    // The dummy files are there, so only a directory that cannot be listed gets here;
    // going on would search for ever.
    if (!found) system_failure(bench, "\nUnexpected error while searching");
  };

  std::uint32_t t0 = now(bench);
  long first = 0;
  long next = 0;
  while (next < NbrFindNext) {
    find_first();
    ++first;
    bool found = true;
    while (found && next < NbrFindNext) {
      next_op.start();
      found = bench.files.find_next();
      next_op.stop();
      if (found) ++next;
      progress(first, next);
      safe_point(bench);
    }
  }
  while (first < NbrFindFirst) {
    find_first();
    ++first;
    progress(first, next);
    safe_point(bench);
  }
  std::uint32_t elapsed = now(bench) - t0;
  bench.files.find_close();
  for (const std::string& name : names) (void)bench.files.remove(name);

  Work work{.operations = firsts.count() + nexts.count(), .bytes = std::nullopt, .rounds = std::nullopt};
  result_line(bench, "   Elapsed time %-7.2f ms                     \n", "   Elapsed time %9.2f ms \n", elapsed,
              std::nullopt, work);
  finish_test(bench, elapsed, std::nullopt, {summarize("FindFirst", firsts), summarize("FindNext", nexts)}, work);
  return Timed{.elapsed_us = elapsed};
}

Timed create_open_close_test(Bench& bench, std::int16_t NbrCreate, std::int16_t NbrOpen,
                                     const char* dir) {
  SUITE_ASSERT("mimetra", NbrCreate >= 0);
  SUITE_ASSERT("mimetra", NbrOpen >= 0);
  SUITE_ASSERT("mimetra", dir != NULL);
  if (NbrCreate == 0 && NbrOpen == 0) {
    std::fprintf(bench.con, "   Nothing to do\n");
    return Timed{};
  }
  int files = NbrCreate < 5 ? 5 : (NbrCreate > create_slots ? create_slots : NbrCreate);
  std::array<std::string, create_slots> slots;

  auto create_in_slot = [&](std::string& slot) {
    slot = dir;
    int handle = -1;
    if (!bench.files.create_unique(slot, handle)) create_failure(bench, "Cannot create temporary file", dir);
    (void)write_whole(bench, handle, reinterpret_cast<const unsigned char*>(create_dummy_text),
                      sizeof(create_dummy_text) - 1);
    bench.files.close(handle);
  };

  // Only the operations inside the timed phases count among the single times.
  LatencyHistogram creates, opens;
  OperationTimer create_op(bench.clock, creates), open_op(bench.clock, opens);
  std::uint32_t t0 = now(bench);
  int created = 0;
  std::uint32_t elapsed = 0;
  bool create_timed = false;
  while (created < NbrCreate) {
    for (int slot = 0; slot < files; ++slot) {
      if (!create_timed) create_op.start();
      if (!slots[slot].empty()) {
        // A folder removed, or a name replaced, under the run is the system's doing, not
        // the program's: it is told with the name, never taken for a broken precondition.
        if (!bench.files.remove(slots[slot])) lost_dummy(bench, "Cannot delete temporary file", slots[slot], dir);
        slots[slot].clear();
      }
      create_in_slot(slots[slot]);
      if (!create_timed) create_op.stop();
      ++created;
      progress_line(bench, "Create: %2d\r", created);
      if (bench.live_progress) std::fflush(bench.con);
      if (created >= NbrCreate && !create_timed) {
        elapsed = now(bench) - t0;
        create_timed = true;
      }
      safe_point(bench);
    }
  }
  if (create_timed) t0 = now(bench);
  if (NbrCreate == 0) {
    // Opens without creates still need files to open: one untimed pass makes them.
    for (int slot = 0; slot < files; ++slot) create_in_slot(slots[slot]);
    t0 = now(bench);
  }

  int opened = 0;
  int shown = 0;
  while (opened < NbrOpen) {
    for (int slot = 0; slot < files; ++slot) {
      bool timed = opened < NbrOpen;
      if (timed) open_op.start();
      int hFile = -1;
      if (!bench.files.open_rw(slots[slot], hFile)) lost_dummy(bench, "Cannot open temporary file", slots[slot], dir);
      bench.files.close(hFile);
      if (timed) open_op.stop();
      ++opened;
      ++shown;
      if (shown > 10) {
        progress_line(bench, "Open: %3d     \r", opened);
        if (bench.live_progress) std::fflush(bench.con);
        shown = 0;
      }
      if (opened == NbrOpen) elapsed += now(bench) - t0;
      safe_point(bench);
    }
  }
  for (int slot = 0; slot < files; ++slot)
    if (!slots[slot].empty()) (void)bench.files.remove(slots[slot]);

  Work work{.operations = creates.count() + opens.count(), .bytes = std::nullopt, .rounds = std::nullopt};
  result_line(bench, "   Elapsed time %-7.2f ms \n", "   Elapsed time %9.2f ms \n", elapsed, std::nullopt, work);
  finish_test(bench, elapsed, std::nullopt, {summarize("Create", creates), summarize("Open/Close", opens)}, work);
  return Timed{.elapsed_us = elapsed};
}

}  // namespace mimetra
