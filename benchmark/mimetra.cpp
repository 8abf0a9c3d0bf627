#include "benchmark/mimetra.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/bench_output.h"
#include "benchmark/log_replay.h"
#include "benchmark/jobs.h"
#include "benchmark/operations.h"
#include "benchmark/sequence_tests.h"
#include "benchmark/tracked_files.h"
#include "benchmark/workload.h"
#include "common/llist.h"
#include "common/output_file.h"
#include "common/program_exit.h"
#include "common/shown_name.h"

namespace mimetra {

namespace {

/// A test's value in the spreadsheet row and in the total: its time, or FFFFFFFFh for a
/// test whose transfer buffer could not be had, as the row has always shown it.
constexpr std::uint32_t NO_BUFFER = 0xFFFFFFFFu;
std::uint32_t row_value(const Timed& timed) { return timed.no_buffer ? NO_BUFFER : timed.elapsed_us; }

void log_text(Bench& bench, const char* text) { out_printf(bench, bench.fh_log, "%s", text); }

/// The label without its padding and line feed, as the JSON result names a test.
std::string test_name(const char* label) {
  std::string name = label;
  name.erase(0, name.find_first_not_of('\n'));
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

/// Starts a test of the sequence: its label into the log, its name for the result.
void begin_test(Bench& bench, const char* label, std::int32_t count, std::uint32_t size) {
  if (bench.test_gate) bench.test_gate();
  log_text(bench, label);
  bench.test = TestFigures{};
  bench.test.name = test_name(label);
  bench.test.count = count;
  bench.test.size = size;
}

/// The machine-readable result, written whole at the end of the run however it ends.
struct JsonOutput {
  std::FILE* file = nullptr;
  std::string name;
};

/// Writes the document and closes the file; false (told on the error stream) on failure.
bool write_json(Bench& bench, JsonOutput& json, bool complete, int status) {
  if (!json.file) return true;
  std::optional<std::string> reason;
  if (bench.stop_reason) reason = bench.stop_reason;
  std::string text = report_json(bench.report, complete, status, reason);
  const std::optional<platform::FileId> written_to = platform::file_id(fileno(json.file));
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), json.file) == text.size();
  ok = std::fflush(json.file) == 0 && ok && !std::ferror(json.file);
  int error = errno;
  ok = std::fclose(json.file) == 0 && ok;
  if (!ok) {
    std::fprintf(bench.err, "Error: could not write output file \"%s\": %s\n", suite::ShownName(json.name).c_str(),
                 std::strerror(error != 0 ? error : (errno != 0 ? errno : EIO)));
    // The file was empty when the run took it (an earlier document is refused), so what
    // a full disk left of this one is all it holds: a document cut short, or none at
    // all, would pass for a result. Only the file the run wrote goes, and only a plain one.
    if (written_to && platform::file_id(json.name) == written_to && std::filesystem::is_regular_file(json.name))
      std::remove(json.name.c_str());
  }
  json.file = nullptr;
  return ok;
}

/// Every way out but the normal end: the run's files removed, the log's last line ended
/// with the reason, the outputs completed. Nothing here may end the program again.
void wind_down(Bench& bench, TrackedFiles& files, JsonOutput& json, int status) {
  files.remove_leftovers();
  if (bench.replay_files) bench.replay_files->clean_up(bench.err);
  bench.files.set_direct(false);
  if (bench.fh_log && bench.fh_log != bench.failed_output) {
    const char* reason = bench.stop_reason ? bench.stop_reason : "Benchmark stopped by an error";
    std::string line = std::string(bench.log_line_open ? "\n" : "") + "*** " + reason + " (exit status " +
                       std::to_string(status) + ")\n";
    (void)std::fputs(line.c_str(), bench.fh_log);  // a failure marks the stream; the close tells it
  }
  close_outputs(bench, false);
  (void)write_json(bench, json, false, status);
}

/// Owns the drive list from parsing on, so it is released however the run ends.
struct DriveListGuard {
  MimetraMap& map;
  ~DriveListGuard() {
    if (map.DriveList) suite::llist_destroy(map.DriveList);
    map.DriveList = nullptr;
  }
};

void run_pass(Bench& bench, MimetraMap& map) {
  for (auto* entry = static_cast<const char*>(suite::llist_first(map.DriveList)); entry;
       entry = static_cast<const char*>(suite::llist_next(map.DriveList))) {
    if (bench.replay_plan)
      replay::replay_drive(bench, *bench.replay_files, *bench.replay_plan, bench.replay_seed, entry);
    else
      (void)benchmark_drive(bench, map, entry);
  }
}

void pause_between_runs(Bench& bench, const MimetraMap& map) {
  // The minutes become an unsigned 16-bit number of seconds, as the schedule always had it.
  auto seconds = static_cast<std::uint16_t>(map.Interval * 60);
  std::fflush(bench.con);
  if (!bench.live_progress || seconds == 0) {
    bench.system.sleep_seconds(seconds, [&bench] { safe_point(bench); });
    safe_point(bench);
    return;
  }
  // On a screen the pause counts down, a second at a time, on one line it rewrites.
  for (unsigned left = seconds; left > 0; --left) {
    std::fprintf(bench.con, "\r%u:%02u left ", left / 60, left % 60);
    std::fflush(bench.con);
    bench.system.sleep_seconds(1, [&bench] { safe_point(bench); });
    safe_point(bench);
  }
  std::fprintf(bench.con, "\r               \r");
  std::fflush(bench.con);
}

}  // namespace

int benchmark_drive(Bench& bench, MimetraMap& map, const char* dir) {
  SUITE_ASSERT("mimetra", dir != NULL);
  if (bench.jobs > 0) return benchmark_drive_jobs(bench, map, dir);
  // Taken also when only the JSON result wants it, which otherwise showed the clock's origin.
  Stamp start = bench.system.now_stamp();
  const suite::ShownName shown_dir(dir);
  std::fprintf(bench.con, "\nBenchmarking drive \"%s\"\n", shown_dir.c_str());
  out_printf(bench, bench.fh_log, "\nBenchmarking drive \"%s\"                         %02d/%02d/%d %2d:%02d:%02d\n",
             shown_dir.c_str(), start.day, start.month, start.year, start.hour, start.minute, start.second);
  SequenceReport sequence;
  sequence.entry = dir;
  sequence.start = start;
  bench.tests.clear();
  bool direct = bench.direct_requested && bench.direct_on[dir];
  sequence.cache_mode = direct ? "direct" : (bench.cold ? "cold" : "buffered");

  SUITE_ASSERT("mimetra", map.FileSize!=0);
  std::fprintf(bench.con, "\nCreating the test file   (size %lu bytes)\n", static_cast<unsigned long>(map.FileSize));
  begin_test(bench, "\nTest file creation                    ", 1, map.FileSize);
  std::string WorkFileName;
  std::uint32_t total = row_value(create_test_file(bench, map.FileSize, dir, &WorkFileName));
  // The DOS total wraps at 32 bits as it always did; /DURATION tests can pass that together.
  std::uint64_t total_us = total;
  if (direct) {
    // Untimed: the creation's data goes to the drive and leaves the cache, so the direct
    // transfers neither pay for its write-back nor find it in memory.
    (void)bench.files.settle(WorkFileName);  // a refusal leaves cached pages, which direct reads do not use
    bench.files.set_direct(true);
  }

  SequenceResults results{};
  auto keep = [&](std::size_t column, const Timed& timed) {
    results[column] = row_value(timed);
    total += results[column];
    total_us += results[column];
  };
  for (std::size_t column = 0; column < sequence_tests.size(); ++column) {
    const SequenceTest& test = sequence_tests[column];
    if (!is_transfer(test.operation)) continue;
    std::int16_t count = map.*test.count;
    std::uint16_t size = map.*test.size;
    if (count == 0 || size == 0) continue;
    bool cold = bench.cold && test.read && !direct;
    if (cold && !bench.files.settle(WorkFileName)) {
      system_error(bench, (std::string("Cannot drop \"") + WorkFileName + "\" from the page cache").c_str());
      suite::end_program(1);
    }
    std::fputs(with_values(bench, test.console_format, test, map).c_str(), bench.con);
    begin_test(bench, test.log_label, count, size);
    if (test.operation == Operation::random) {
      std::uint32_t MaxRecords = map.FileSize / size;
      keep(column, random_io_test(bench, WorkFileName.c_str(), count, size, MaxRecords, test.read));
    } else {
      keep(column, sequential_io_test(bench, WorkFileName.c_str(), count, size, test.read));
    }
    if (cold && !bench.tests.empty()) bench.tests.back().cold = true;
    std::string refusal;
    if (direct && bench.files.take_direct_refusal(refusal)) {
      direct = false;
      bench.direct_on[dir] = false;
      sequence.cache_mode = "buffered";
      std::fprintf(message_stream(bench), "Direct transfers refused on \"%s\": %s; transfers run buffered instead\n", shown_dir.c_str(),
                   refusal.c_str());
      out_printf(bench, bench.fh_log, "Direct transfers refused on \"%s\": %s; transfers run buffered instead\n",
                 shown_dir.c_str(),
                 refusal.c_str());
    }
  }
  bench.files.set_direct(false);
  (void)bench.files.remove(WorkFileName);

  // The directory tests run whatever their counts: with none, they say there is nothing to do.
  for (std::size_t column = 0; column < sequence_tests.size(); ++column) {
    const SequenceTest& test = sequence_tests[column];
    if (is_transfer(test.operation)) continue;
    std::int16_t first = map.*test.count, second = map.*test.second_count;
    std::fputs(with_values(bench, test.console_format, test, map).c_str(), bench.con);
    begin_test(bench, test.log_label, first, static_cast<std::uint32_t>(second));
    if (test.operation == Operation::path_search)
      keep(column, path_search_test(bench, dir, first, second));
    else
      keep(column, create_open_close_test(bench, first, second, dir));
  }

  double secs = static_cast<double>(total) / 1000000.0;
  if (!bench.rates) {
    std::fprintf(bench.con, "\nTotal Elapsed Time: %-7.2f secs\n\n\n", secs);
    out_printf(bench, bench.fh_log, "\nTotal Elapsed Time: %-7.2f secs\n\n\n", secs);
  } else {
    secs = static_cast<double>(total_us) / 1000000.0;
    // A sum of a few milliseconds as "0.00 secs" said nothing.
    char text[64];
    if (total_us < 1000000)
      std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(total_us) / 1000.0);
    else
      std::snprintf(text, sizeof text, "%.3f secs", secs);
    std::fprintf(bench.con, "\nTotal Elapsed Time: %s\n\n\n", text);
    out_printf(bench, bench.fh_log, "\nTotal Elapsed Time: %s\n\n\n", text);
  }

  Stamp end = bench.system.now_stamp();
  write_spread_row(bench, end, dir, results);
  sequence.end = end;
  sequence.tests = std::move(bench.tests);
  bench.tests.clear();
  sequence.row = results;
  sequence.total_secs = secs;
  sequence.total_us = bench.rates ? total_us : total;
  bench.report.sequences.push_back(std::move(sequence));
  flush_outputs(bench);
  return 1;
}

int mimetra_main(MimetraPlatform& platform, int argc, const char* const* argv) {
  MimetraMap map;
  DriveListGuard drive_list_guard{map};
  std::vector<suite::CMD_ENTRY> cmd_array = mimetra_cmd_array(map, !platform.dos_texts);
  suite::ParserState parser{cmd_array.data(), mimetra_texts, &platform.console, platform.out, platform.err};
  suite::use_platform_rules(parser, platform.name_rule);
  // On Linux what is not the results goes to standard error; DOS had one console.
  std::FILE* const messages = parser.messages;
  suite::parse_command_line(parser, argc, argv);
  // Checked before anything is created; no output may be written over a response file.
  suite::OutputPolicy policy{.answer = suite::existing_answer(map.ExistingAnswer, messages),
                             .taken = parser.files_read};

  if (!map.DriveList || suite::llist_count(map.DriveList) == 0) {
    suite::show_banner(parser, platform.err);
    std::fprintf(messages, "ERROR: No drive has been specified !\n\nType %s /? for help\n\n",
                 mimetra_texts.prog_name);
    suite::end_program(1);
  }
  if (map.Count < 0) {
    std::fprintf(messages, "ERROR: Invalid COUNT value ! \n");
    suite::end_program(1);
  }
  std::optional<replay::Plan> plan;
  if (map.ReplayLog && (map.Cold != 0 || map.Duration != 0)) {
    // A replay's calls run once, in their order: a test file to drop or a time to fill
    // has no place in it.
    std::fprintf(messages, "ERROR: /REPLAY runs the log's calls once, as they were: /COLD and /DURATION do "
                               "not apply to it\n");
    suite::end_program(1);
  }
  if (map.ReplayLog) {
    // Read whole before any output or folder is made: a file that is no capture log
    // leaves nothing behind.
    std::string error;
    if (platform.replay_files) plan = replay::read_plan(*map.ReplayLog, error);
    else error = "cannot be replayed on this system";
    if (!plan) {
      suite::show_banner(parser, platform.err);
      std::fprintf(messages, "ERROR: \"%s\" %s\n", suite::ShownName(*map.ReplayLog).c_str(), error.c_str());
      suite::end_program(2);
    }
  } else if (map.Seed >= 0) {
    std::fprintf(messages, "ERROR: /SEED sets the offsets of a replay: it needs /REPLAY\n");
    suite::end_program(1);
  }
  if (!plan && !check_workload(map, messages)) suite::end_program(1);
  if (map.Jobs != 0 && plan) {
    // A replay is one stream of calls in the log's order; jobs beside it would be calls
    // the capture never made.
    std::fprintf(messages, "ERROR: /REPLAY runs the log's calls as one stream: /JOBS does not apply to it\n");
    suite::end_program(1);
  }
  if (map.Jobs != 0) {
    // Before any output is made: a full disk half way would only end the run.
    if (!platform.job_files) {
      std::fprintf(messages, "ERROR: /JOBS is not available on this system\n");
      suite::end_program(1);
    }
    if (!jobs_fit(platform.files, map, messages)) suite::end_program(1);
  }
  suite::show_banner(parser, platform.err);
  if (!plan && default_workload_applies(map)) {
    // A template TALLYRO wrote from too few records sets nothing; running the built-in mix
    // in silence would pass it off as the captured activity.
    constexpr const char* kDefaultMix =
        "the built-in default mix runs instead (big and small sequential transfers, big random ones, "
        "513 FindFirst, 438 FindNext, 11 Create, 142 Open/Close)";
    for (int i = 1; i < argc; ++i)
      if (argv[i][0] == '@')
        std::fprintf(messages, "Response file \"%s\" holds no workload: %s\n", suite::ShownName(argv[i] + 1).c_str(),
                     kDefaultMix);
    // Big random transfers alone leave the default mix in force; whoever asked for them
    // would otherwise be comparing the figures of another workload.
    if (map.RandBigReadCnt != 0 || map.RandBigWriteCnt != 0)
      std::fprintf(messages, "RandBigReadCnt and RandBigWriteCnt alone make no workload: %s\n", kDefaultMix);
  }

  TrackedFiles files(platform.files);
  Bench bench{files, platform.clock, platform.system, platform.uselib, platform.console,
              platform.out, platform.err, nullptr, nullptr, MicroTimer{}, 0};
  bench.messages = messages;
  bench.live_progress = platform.console.output_is_terminal();
  bench.signed_random_sizes = platform.dos_texts;
  bench.rates = !platform.dos_texts;
  bench.duration_us = static_cast<std::uint32_t>(map.Duration) * 1000000u;
  bench.cold = map.Cold != 0;
  bench.distinct_records = !platform.dos_texts;
  bench.jobs = map.Jobs;
  bench.job_files = platform.job_files;
  bench.direct_requested = map.Direct != 0;
  if (plan) {
    bench.replay_plan = &*plan;
    bench.replay_files = platform.replay_files;
    bench.replay_seed = map.Seed >= 0 ? static_cast<std::uint64_t>(map.Seed) : platform.system.calendar_seconds();
  }
  JsonOutput json;
  try {
    std::uint16_t status = bench.uselib.uselib_init();
    if (status != 0) {
      std::fprintf(messages, "Error initializing UseLib library (%d)\n", status);
      suite::end_program(1);
    }
    {
      // Asked before any is made: a refusal, or a Quit given in advance, at the second
      // would leave the first behind.
      std::vector<std::string> names;
      for (const std::optional<std::string>* name : {&map.JsonFileName, &map.SpreadLogName, &map.LogFileName})
        if (*name) names.push_back(suite::normcase(**name, platform.name_rule));
      suite::refuse_outputs_sharing_a_file(names, messages);
      suite::quit_before_any_output(names, policy, messages);
    }
    if (map.JsonFileName) {
      json.file = suite::open_output_file(map.JsonFileName, platform.console, messages, platform.name_rule, &policy);
      json.name = *map.JsonFileName;
      // One document per file: appended to an earlier one, neither would parse.
      if (std::fseek(json.file, 0, SEEK_END) == 0 && std::ftell(json.file) > 0) {
        std::fprintf(messages,
                     "The result file \"%s\" holds the JSON document of an earlier run: answer N to replace "
                     "it, or name another file\n",
                     suite::ShownName(json.name).c_str());
        std::fclose(json.file);
        json.file = nullptr;
        suite::end_program(1);
      }
    }
    bench.fh_spreadlog = suite::open_output_file(map.SpreadLogName, platform.console, messages, platform.name_rule, &policy);
    if (map.SpreadLogName) bench.spread_name = *map.SpreadLogName;
    bench.fh_log = suite::open_output_file(map.LogFileName, platform.console, messages, platform.name_rule, &policy);
    if (map.LogFileName) bench.log_name = *map.LogFileName;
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
    close_outputs(bench, true);
    errno = 0;
    if (std::fflush(bench.con) != 0 || std::ferror(bench.con)) console_failed(bench, errno != 0 ? errno : EIO);
    // Last, so the document's status is the program's.
    if (!write_json(bench, json, true, 0)) suite::end_program(1);
  } catch (const suite::ProgramExit& exit) {
    wind_down(bench, files, json, exit.status);
    throw;
  }
  return 0;
}

}  // namespace mimetra
