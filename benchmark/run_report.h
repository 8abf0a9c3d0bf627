// Everything a run measured, kept for its machine-readable result: one JSON document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/latency.h"
#include "benchmark/sequence_tests.h"
#include "platform/bench_platform.h"

namespace mimetra {

/// Version of the JSON document's layout; raised whenever a field changes meaning or goes.
inline constexpr int REPORT_SCHEMA_VERSION = 1;

/// One result line of a sequence.
struct TestFigures {
  std::string name;  ///< the log's label, without its padding
  std::int32_t count = 0;
  std::uint32_t size = 0;
  std::uint32_t elapsed_us = 0;
  std::optional<double> kb_per_sec;  ///< the figure the result line prints, where it prints one
  std::uint64_t operations = 0;      ///< timed operations (with /DURATION, of every round)
  std::optional<std::uint64_t> bytes;  ///< bytes moved, for the tests that transfer
  double ops_per_sec = 0;
  std::optional<double> mib_per_sec;
  std::optional<double> rounds;      ///< /DURATION: the rounds of `count` operations that ran
  bool cold = false;                 ///< a read test that found none of the file in the page cache
  std::vector<LatencySummary> latency;
  /// /JOBS: each job's own figures; the ones above are then theirs together (the longest
  /// time, the sums of operations and rates, the latencies over every job's operations).
  std::vector<TestFigures> jobs;
};

/// A drive-list entry as the header described it.
struct DriveReport {
  std::string entry, drive, kind;  ///< kind: "local", "disk service" or "file service"
  std::string node, service, suffix;
  std::string cache_mode = "buffered";  ///< "buffered" or "direct"
  std::string cache_note;               ///< why a direct run is buffered, or that reads are cache figures
};

/// One kind of call of a replay run, or (kind "all") the whole run.
struct ReplayKindFigures {
  std::string kind;
  std::uint64_t calls = 0, bytes = 0;
  double total_us = 0, calls_per_sec = 0;
  LatencySummary latency;
};

/// A replay of a capture log on one drive-list entry.
struct ReplayReport {
  std::string log, folder;
  std::uint64_t seed = 0, records = 0, short_transfers = 0;
  std::vector<std::pair<std::string, std::uint64_t>> left_out;  ///< why, how many records
  std::vector<ReplayKindFigures> kinds;
};

struct SequenceReport {
  std::string entry;
  Stamp start, end;
  std::string cache_mode;
  std::vector<TestFigures> tests;
  std::uint64_t total_us = 0;
  SequenceResults row{};  ///< the spreadsheet row's results
  double total_secs = 0;
  std::optional<ReplayReport> replay;  ///< a replay's figures, in place of the tests'
  int jobs = 0;  ///< /JOBS: the jobs that ran the sequence at once; 0 without
};

struct RunReport {
  std::string machine;
  std::uint32_t file_size = 0;
  bool direct_requested = false;
  std::uint32_t direct_alignment = 0;
  std::vector<std::pair<std::string, std::int64_t>> workload;  ///< keyword, value after completion
  std::vector<DriveReport> drives;
  std::vector<SequenceReport> sequences;
};

/// The document: complete when the run reached its normal end, else how it ended.
std::string report_json(const RunReport& report, bool complete, int exit_status,
                        const std::optional<std::string>& stop_reason);

}  // namespace mimetra
