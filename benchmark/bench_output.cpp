/*
 * Writes the opening part of a run's log and spreadsheet file and, later, the spreadsheet's result
 * rows. The header step also settles the workload: it completes the sizes, rounds them for direct
 * transfers where asked, and only then prints them, so the protocol shows the values left in the
 * map. The table of sequence tests supplies both the protocol lines and the column titles, and its
 * entries reach into the map through member pointers. Along the way the run report receives the
 * machine, drive and workload data. Output goes through out_printf, which skips an absent file and
 * ends the run at a failed write.
 */
#include "benchmark/bench_output.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "benchmark/drive_info.h"
#include "benchmark/log_replay.h"
#include "benchmark/workload.h"
#include "common/shown_name.h"

namespace mimetra {

namespace {

void write_protocol(Bench& bench, std::FILE* out, const MimetraMap& map, bool spreadsheet) {
  // The finished text is passed as an argument of "%s", so a percent sign in it is not read as a
  // format again.
  for (const SequenceTest& test : sequence_tests)
    out_printf(bench, out, "%s", with_values(bench, spreadsheet ? test.spread_protocol : test.log_protocol, test, map).c_str());
}

/// A 16-bit transfer size as a multiple of `alignment`: rounded up, or down where up would
/// not fit the field.
std::uint16_t aligned_size(std::uint16_t size, std::uint32_t alignment) {
  if (size == 0) return 0;
  // With alignment 512, 1000 becomes 1024; 65500 would become 65536, which 16 bits cannot hold, so
  // it drops to 65024. The alignment must not be 0, which prepare_direct rules out before calling.
  std::uint32_t up = (size + alignment - 1) / alignment * alignment;
  if (up <= 0xFFFFu) return static_cast<std::uint16_t>(up);
  return static_cast<std::uint16_t>(0xFFFFu / alignment * alignment);
}

/// Asks each entry's file system whether transfers can bypass the page cache, and makes
/// every transfer size, and the test file, a multiple of what the devices need.
void prepare_direct(Bench& bench, MimetraMap& map) {
  std::uint32_t alignment = 0;
  for (auto* entry = static_cast<const char*>(suite::llist_first(map.DriveList)); entry;
       entry = static_cast<const char*>(suite::llist_next(map.DriveList))) {
    FileOps::DirectSupport support = bench.files.direct_support(entry);
    // Keyed by the entry's text, so a drive listed twice shares one answer, that of the last
    // probe. write_cache_lines reads both maps later.
    bench.direct_on[entry] = support.supported;
    bench.direct_refusals[entry] = support.reason;
    // All drives share one set of sizes, so the largest alignment is taken: 4096 also suits a
    // drive that needs 512.
    if (support.supported) alignment = std::max(alignment, support.alignment);
  }
  // 0 means that no supported entry gave an alignment. The upper limit keeps the rounding down in
  // aligned_size from reaching 0, as it would with 0x10000.
  if (alignment == 0 || alignment > 0x8000u) return;
  bench.report.direct_alignment = alignment;
  if (bench.replay_plan) return;  // a replay rounds the log's sizes itself
  // A test without a transfer size has a null member pointer here. Rounding a size that is already
  // a multiple leaves it as it is, so tests may share a field.
  for (const SequenceTest& test : sequence_tests)
    if (test.size) map.*test.size = aligned_size(map.*test.size, alignment);
  complete_workload(map);  // the sequential tests may now need a larger file
  // Rounded last, because complete_workload may have changed the size: 100000 bytes at alignment
  // 4096 become 102400.
  map.FileSize = (map.FileSize + alignment - 1) / alignment * alignment;
}

/// "Page cache" lines of the log: how each entry's transfers meet the cache, and whether
/// the figures are the drive's at all.
void write_cache_lines(Bench& bench, const MimetraMap& map, std::vector<DriveReport>& drives) {
  // 0 stands for an unknown amount of memory; then nothing is said to fit, and the buffered line
  // says so instead.
  std::uint64_t memory = bench.system.memory_bytes();
  bool fits = memory != 0 && map.FileSize < memory;
  char note[200] = "";
  if (bench.replay_plan) {
    // A replay reads the files it made a moment before, and those the capture wrote.
    fits = memory != 0 && bench.replay_plan->prepared_bytes < memory;
    if (fits)
      std::snprintf(note, sizeof note,
                    "the replay's files (%llu bytes made beforehand) fit in memory (%llu MB): its reads are "
                    "page-cache figures, not the drive's",
                    static_cast<unsigned long long>(bench.replay_plan->prepared_bytes),
                    static_cast<unsigned long long>(memory >> 20));
  } else if (fits)
    std::snprintf(note, sizeof note,
                  "the test file (%lu bytes) fits in memory (%llu MB): its reads are page-cache figures, "
                  "not the drive's",
                  static_cast<unsigned long>(map.FileSize), static_cast<unsigned long long>(memory >> 20));
  // Each drive gets one line in the log, by the first case that holds: direct, then cold, then
  // plain buffered. The mode is also stored in the drive's report.
  for (DriveReport& drive : drives) {
    // The request is tested first, so without it the lookup, which would add a missing entry as
    // false, is not made.
    bool direct = bench.direct_requested && bench.direct_on[drive.entry];
    drive.cache_mode = direct ? "direct" : "buffered";
    if (direct) {
      out_printf(bench, bench.fh_log,
                 "Page cache: \"%s\" transfers direct (O_DIRECT), sizes in multiples of %lu bytes\n",
                 suite::ShownName(drive.entry).c_str(), static_cast<unsigned long>(bench.report.direct_alignment));
      continue;
    }
    if (bench.cold) {
      // Cold reads stand for the drive; the warm write tests between them still fill the cache.
      const char* cold_note = bench.files.memory_file_system(drive.entry)
                                  ? "cold reads asked for, but its file system keeps files in memory: /COLD changes "
                                    "nothing there, every read is a memory figure"
                                  : "cold reads: the test file is written out and dropped from the page cache before "
                                    "each read test";
      out_printf(bench, bench.fh_log, "Page cache: \"%s\" transfers buffered; %s\n", drive.entry.c_str(), cold_note);
      drive.cache_mode = "cold";
      drive.cache_note = cold_note;
      if (bench.files.memory_file_system(drive.entry))
        std::fprintf(message_stream(bench), "/COLD on \"%s\" changes nothing: its file system keeps files in memory\n",
                     drive.entry.c_str());
      continue;
    }
    // Stays empty unless direct transfers were asked for; a refusal ends in "; " so that the
    // remark on memory can follow it on the same line.
    std::string why;
    if (bench.direct_requested) {
      why = "direct transfers refused: " + bench.direct_refusals[drive.entry] + "; ";
      std::fprintf(message_stream(bench), "Direct transfers refused on \"%s\": %s; transfers run buffered instead\n",
                   suite::ShownName(drive.entry).c_str(), bench.direct_refusals[drive.entry].c_str());
    }
    out_printf(bench, bench.fh_log, "Page cache: \"%s\" transfers buffered; %s%s\n", suite::ShownName(drive.entry).c_str(),
               why.c_str(),
               fits ? note
                    : (memory == 0 ? "this machine's memory is not known"
                                   : (bench.replay_plan ? "the replay's files are larger than memory"
                                                        : "the test file is larger than memory")));
    // Only a refusal and the warning about page-cache figures are kept; a file larger than memory
    // adds nothing to the note.
    drive.cache_note = why + (fits ? note : "");
  }
}

}  // namespace

// The format comes from the test table, and its conversions must match the arguments of the branch
// for that operation: a count with a size, or two counts. Text beyond 199 characters is cut off.
std::string with_values(const Bench& bench, const char* format, const SequenceTest& test, const MimetraMap& map) {
  char text[200];
  switch (test.operation) {
    case Operation::sequential:
      std::snprintf(text, sizeof text, format, map.*test.count, static_cast<unsigned>(map.*test.size));
      break;
    case Operation::random:
      // A size of 40000 prints as -25536 when signed_random_sizes is set, and as 40000 otherwise.
      std::snprintf(text, sizeof text, format, map.*test.count, shown_random_size(bench, map.*test.size));
      break;
    case Operation::path_search:
    case Operation::create_open:
      std::snprintf(text, sizeof text, format, map.*test.count, map.*test.second_count);
      break;
  }
  return text;
}

void write_log_header(Bench& bench, MimetraMap& map) {
  if (!bench.replay_plan) complete_workload(map);
  if (bench.direct_requested) prepare_direct(bench, map);
  // Copied only after both steps above, which may enlarge the file; the random tests take their
  // bounds from this copy.
  bench.FileSize = map.FileSize;

  char name[MACHINE_NAME_SIZE + 1] = "UNKNOWN";
  // Any result but 0 counts as failure, and the buffer is then reset in case the call had already
  // written part of a name.
  if (bench.uselib.uselib_machine_name(name) != 0) {
    std::memset(name, 0, sizeof name);
    std::strcpy(name, "UNKNOWN");
  }
  out_printf(bench, bench.fh_spreadlog, "\n\n\"Benchmark for PC: %s\"\n\n", name);
  out_printf(bench, bench.fh_log, "\n\nBenchmark for PC: %s\n\n", name);

  RunReport& report = bench.report;
  // The log keeps the network library's 15 blank-padded characters; a document's reader
  // wants the name itself.
  report.machine = name;
  // For a name of blanks alone, find_last_not_of gives npos, and adding 1 wraps to 0, so the whole
  // string is erased.
  report.machine.erase(report.machine.find_last_not_of(' ') + 1);
  // Emptied first, so that a second header does not append the same drives again.
  report.drives.clear();
  for (auto* entry = static_cast<const char*>(suite::llist_first(map.DriveList)); entry;
       entry = static_cast<const char*>(suite::llist_next(map.DriveList)))
    report.drives.push_back(describe_drive(bench, entry));
  // Needs the drive list just filled and the answers of prepare_direct, as it completes each
  // drive's report in place.
  write_cache_lines(bench, map, report.drives);

  // A replay prints its own protocol, and the report's file size and workload are left untouched.
  if (bench.replay_plan) {
    replay::write_replay_protocol(bench, *bench.replay_plan, bench.replay_seed);
    return;
  }
  report.file_size = map.FileSize;
  report.direct_requested = bench.direct_requested;
  report.workload.clear();
  for (const auto& [keyword, value] : workload_values(map)) report.workload.emplace_back(keyword, value);

  if (std::FILE* out = bench.fh_spreadlog) {
    out_printf(bench, out, "\n\"Benchmarking protocol: (times in micro seconds)\"\n\n");
    out_printf(bench, out, "\"Total temporary file size:  %lu bytes\"\n", static_cast<unsigned long>(map.FileSize));
    write_protocol(bench, out, map, true);
    // These three titles and the test columns set the order that write_spread_row must follow.
    out_printf(bench, out, "\"Date\" \"Time\" \"Drive\"");
    for (const SequenceTest& test : sequence_tests) out_printf(bench, out, " \"%s\"", test.column);
    out_printf(bench, out, "\n");
  }
  if (std::FILE* out = bench.fh_log) {
    out_printf(bench, out, "\nBenchmarking protocol: (times in micro seconds)\n\n");
    out_printf(bench, out, "Total temporary file size:  %lu bytes\n", static_cast<unsigned long>(map.FileSize));
    write_protocol(bench, out, map, false);
  }
}

// The results must be in the order of the sequence tests for each figure to fall under its title.
// The date is written day first and the hour is padded with a blank: day 1, month 3, 1993 at 9:15
// gives "01/03/1993" " 9:15:00".
void write_spread_row(Bench& bench, const Stamp& end, const char* entry, const SequenceResults& results) {
  std::FILE* out = bench.fh_spreadlog;
  if (!out) return;
  out_printf(bench, out, "\"%02d/%02d/%d\"", end.day, end.month, end.year);
  out_printf(bench, out, " \"%2d:%02d:%02d\"", end.hour, end.minute, end.second);
  out_printf(bench, out, " \"%s\"", suite::ShownName(entry).c_str());
  for (std::uint32_t result : results) out_printf(bench, out, " %lu", static_cast<unsigned long>(result));
  out_printf(bench, out, "\n");
}

}  // namespace mimetra
