#include "benchmark/mimetra.h"

#include <array>
#include <string>
#include <vector>

#include "benchmark/bench_output.h"
#include "benchmark/operations.h"
#include "benchmark/workload.h"
#include "common/llist.h"
#include "common/output_file.h"
#include "common/program_exit.h"

namespace mimetra {

namespace {

/// One transfer test of the sequence, in the order the sequence runs them.
struct TransferTest {
  std::int16_t MimetraMap::*count;
  std::uint16_t MimetraMap::*size;
  const char* console_format;
  const char* log_label;
  bool random;
  int read_flag;
  std::size_t column;  ///< its place among the spreadsheet row's results
};

constexpr std::array transfer_tests{
    TransferTest{&MimetraMap::BigWriteCnt, &MimetraMap::BigWriteSize, "\nWriting Big Buffers (%d * %u Bytes)\n",
                 "\nBig Buffers Write benchmark           ", false, 0, 0},
    TransferTest{&MimetraMap::BigReadCnt, &MimetraMap::BigReadSize, "\nReading Big Buffers (%d * %u Bytes)\n",
                 "Big Buffers Read benchmark            ", false, 1, 1},
    TransferTest{&MimetraMap::SmallWriteCnt, &MimetraMap::SmallWriteSize,
                 "\nWriting Small Buffers (%d * %u Bytes)\n", "Small Buffers Write benchmark         ", false, 0, 2},
    TransferTest{&MimetraMap::SmallReadCnt, &MimetraMap::SmallReadSize,
                 "\nReading Small Buffers (%d * %u Bytes)\n", "Small Buffers Read benchmark          ", false, 1, 3},
    TransferTest{&MimetraMap::RandSmallWriteCnt, &MimetraMap::RandSmallWriteSize,
                 "\nSmall Random Write (%d * %d Bytes)\n", "Small Random Write benchmark          ", true, 0, 4},
    TransferTest{&MimetraMap::RandSmallReadCnt, &MimetraMap::RandSmallReadSize,
                 "\nSmall Random Read (%d * %d Bytes)\n", "Small Random Read benchmark           ", true, 1, 5},
    TransferTest{&MimetraMap::RandBigWriteCnt, &MimetraMap::RandBigWriteSize, "\nBig Random Write (%d * %d Bytes)\n",
                 "Big Random Write benchmark            ", true, 0, 6},
    TransferTest{&MimetraMap::RandBigReadCnt, &MimetraMap::RandBigReadSize, "\nBig Random Read (%d * %d Bytes)\n",
                 "Big Random Read benchmark             ", true, 1, 7},
};

constexpr std::size_t path_search_column = 8;
constexpr std::size_t create_open_column = 9;

void log_text(Bench& bench, const char* text) {
  if (bench.fh_log) std::fputs(text, bench.fh_log);
}

/// Closes whatever output is still open when the program ends, by any road.
struct OutputsGuard {
  Bench& bench;
  ~OutputsGuard() {
    if (bench.fh_spreadlog) std::fclose(bench.fh_spreadlog);
    if (bench.fh_log) std::fclose(bench.fh_log);
    bench.fh_spreadlog = nullptr;
    bench.fh_log = nullptr;
  }
};

/// Owns the drive list from parsing on, so it is released however the run ends.
struct DriveListGuard {
  MimetraMap& map;
  ~DriveListGuard() {
    if (map.DriveList) llist_destroy(map.DriveList);
    map.DriveList = nullptr;
  }
};

void run_pass(Bench& bench, MimetraMap& map) {
  for (auto* entry = static_cast<const char*>(llist_first(map.DriveList)); entry;
       entry = static_cast<const char*>(llist_next(map.DriveList)))
    (void)benchmark_drive(bench, map, entry);
}

void pause_between_runs(Bench& bench, const MimetraMap& map) {
  // The minutes become an unsigned 16-bit number of seconds, as the schedule always had it.
  auto seconds = static_cast<std::uint16_t>(map.Interval * 60);
  std::fflush(bench.con);
  bench.system.sleep_seconds(seconds, [&bench] { safe_point(bench); });
  safe_point(bench);
}

}  // namespace

int benchmark_drive(Bench& bench, MimetraMap& map, const char* dir) {
  SUITE_ASSERT("mimetra", dir != NULL);
  Stamp start;
  if (bench.fh_spreadlog || bench.fh_log) start = bench.system.now_stamp();
  std::fprintf(bench.con, "\nBenchmarking drive \"%s\"\n", dir);
  if (bench.fh_log)
    std::fprintf(bench.fh_log, "\nBenchmarking drive \"%s\"                         %02d/%02d/%d %2d:%02d:%02d\n",
                 dir, start.day, start.month, start.year, start.hour, start.minute, start.second);

  SUITE_ASSERT("mimetra", map.FileSize!=0);
  std::fprintf(bench.con, "\nCreating the test file   (size %lu bytes)\n", static_cast<unsigned long>(map.FileSize));
  log_text(bench, "\nTest file creation                    ");
  std::string WorkFileName;
  std::uint32_t total = create_test_file(bench, map.FileSize, dir, &WorkFileName);

  SequenceResults results{};
  for (const TransferTest& test : transfer_tests) {
    std::int16_t count = map.*test.count;
    std::uint16_t size = map.*test.size;
    if (count == 0 || size == 0) continue;
    std::uint32_t result;
    if (test.random) {
      std::fprintf(bench.con, test.console_format, count, static_cast<int>(static_cast<std::int16_t>(size)));
      log_text(bench, test.log_label);
      std::uint32_t MaxRecords = map.FileSize / size;
      result = random_io_test(bench, WorkFileName.c_str(), count, size, MaxRecords, test.read_flag);
    } else {
      std::fprintf(bench.con, test.console_format, count, static_cast<unsigned>(size));
      log_text(bench, test.log_label);
      result = sequential_io_test(bench, WorkFileName.c_str(), count, size, test.read_flag);
    }
    results[test.column] = result;
    total += result;
  }
  (void)bench.files.remove(WorkFileName);

  std::fprintf(bench.con, "\nPath search (%d FindFirst and %d FindNext)\n", map.FindFirst, map.FindNext);
  log_text(bench, "Path Search benchmark                 ");
  results[path_search_column] = path_search_test(bench, dir, map.FindFirst, map.FindNext);
  total += results[path_search_column];

  std::fprintf(bench.con, "\nCreate and Open/Close (%d Create and %d Open/Close)\n", map.Create, map.OpenClose);
  log_text(bench, "Create and Open/Close                 ");
  results[create_open_column] = create_open_close_test(bench, map.Create, map.OpenClose, dir);
  total += results[create_open_column];

  double secs = static_cast<double>(total) / 1000000.0;
  std::fprintf(bench.con, "\nTotal Elapsed Time: %-7.2f secs\n\n\n", secs);
  if (bench.fh_log) std::fprintf(bench.fh_log, "\nTotal Elapsed Time: %-7.2f secs\n\n\n", secs);

  Stamp end = bench.system.now_stamp();
  write_spread_row(bench, end, dir, results);
  return 1;
}

int mimetra_main(MimetraPlatform& platform, int argc, const char* const* argv) {
  MimetraMap map;
  DriveListGuard drive_list_guard{map};
  std::vector<CMD_ENTRY> cmd_array = mimetra_cmd_array(map);
  ParserState parser{cmd_array.data(), mimetra_texts, &platform.console, platform.out, platform.err};
  parser.value_case = platform.name_rule;
  parser.strict_words = platform.name_rule == ValueCase::keep;
  parse_command_line(parser, argc, argv);
  // Checked before anything is created; no output may be written over a response file.
  OutputPolicy policy{.answer = existing_answer(map.ExistingAnswer, platform.out),
                      .taken = parser.files_read};

  if (!map.DriveList || llist_count(map.DriveList) == 0) {
    show_banner(parser, platform.err);
    std::fprintf(platform.out, "ERROR: No drive has been specified !\n\nType %s /? for help\n\n",
                 mimetra_texts.prog_name);
    suite::end_program(1);
  }
  if (map.Count < 0) {
    std::fprintf(platform.out, "ERROR: Invalid COUNT value ! \n");
    suite::end_program(1);
  }
  if (!check_workload(map, platform.out)) suite::end_program(1);
  show_banner(parser, platform.err);
  if (default_workload_applies(map)) {
    // A template TALLYRO wrote from too few records sets nothing; running the built-in mix
    // in silence would pass it off as the captured activity.
    for (int i = 1; i < argc; ++i)
      if (argv[i][0] == '@')
        std::fprintf(platform.out,
                     "Response file \"%s\" holds no workload: the built-in default mix runs instead "
                     "(big and small sequential transfers, big random ones, 513 FindFirst, 438 FindNext, "
                     "11 Create, 142 Open/Close)\n",
                     argv[i] + 1);
  }

  Bench bench{platform.files, platform.clock, platform.system, platform.uselib, platform.console,
              platform.out, platform.err, nullptr, nullptr, MicroTimer{}, 0};
  bench.live_progress = platform.console.output_is_terminal();
  OutputsGuard outputs_guard{bench};
  std::uint16_t status = bench.uselib.uselib_init();
  if (status != 0) {
    std::fprintf(platform.out, "Error initializing UseLib library (%d)\n", status);
    suite::end_program(1);
  }
  bench.fh_spreadlog = open_output_file(map.SpreadLogName, platform.console, platform.out, platform.name_rule, &policy);
  bench.fh_log = open_output_file(map.LogFileName, platform.console, platform.out, platform.name_rule, &policy);
  write_log_header(bench, map);
  bench.system.install_break_handler();

  if (map.Count == 0) {
    for (;;) {
      run_pass(bench, map);
      std::fprintf(bench.con, "\nPausing (%d min) for next Benchmark sequence\n", map.Interval);
      pause_between_runs(bench, map);
    }
  }
  for (int run = 1; run <= map.Count; ++run) {
    run_pass(bench, map);
    if (map.Count != 1 && map.Interval != 0 && run < map.Count) {
      std::fprintf(bench.con, "\nPausing (%d min) for next Benchmark sequence (Nbr %d)\n", map.Interval, run);
      pause_between_runs(bench, map);
    }
  }
  return 0;
}

}  // namespace mimetra
