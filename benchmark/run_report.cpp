/*
 * Turns the figures of a run into one JSON document by plain string appending. report_json writes
 * the run's own fields, then the workload, the drives and the sequences; each sequence takes in
 * its tests, their figures per job and, if there was one, its replay. The helpers return
 * fragments: a quoted text, a number, a whole object, or in the case of figures bare members that
 * need the caller's braces. No state is kept between calls and the report is only read.
 */
#include "benchmark/run_report.h"

#include <cstdio>

namespace mimetra {

namespace {

/// Texts are the system's bytes: control characters and the two JSON specials escaped,
/// bytes above 127 passed on (names are UTF-8 on today's systems).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Taken as unsigned, a byte such as 0xC3 compares as 195 and is passed on; as a negative signed
  // char it would fall under the 0x20 test and be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Rounds to three decimals, so 0.0004 gives 0.000. The value has to be finite, since JSON has no
// form for infinity or NaN.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// The result already carries its quotes, so callers append it as it is. No time zone is written.
std::string stamp(const Stamp& s) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", s.year, s.month, s.day, s.hour, s.minute,
                s.second);
  return quoted(text);
}

std::string latency(const std::vector<LatencySummary>& kinds) {
  std::string out = "{";
  for (const LatencySummary& k : kinds) {
    // The opening brace alone is one character, so a longer text means that a member stands before
    // this one and needs a comma.
    if (out.size() > 1) out += ", ";
    // The keys promise microseconds and the summary holds thousandths of them: a median of 2500 is
    // written as 2.500.
    out += quoted(k.kind) + ": {\"operations\": " + std::to_string(k.count) +
           ", \"min_us\": " + number(k.min / 1000.0) + ", \"median_us\": " + number(k.median / 1000.0) +
           ", \"p99_us\": " + number(k.p99 / 1000.0) + ", \"max_us\": " + number(k.max / 1000.0) + "}";
  }
  return out + "}";
}

std::string replay_json(const ReplayReport& r) {
  std::string out = "{\"log\": " + quoted(r.log) + ", \"folder\": " + quoted(r.folder) +
                    ", \"seed\": " + std::to_string(r.seed) + ", \"records\": " + std::to_string(r.records) +
                    ", \"short_transfers\": " + std::to_string(r.short_transfers) + ",\n       \"left_out\": {";
  // Reasons become the keys of an object, so each should occur once in the list.
  for (std::size_t i = 0; i < r.left_out.size(); ++i)
    out += (i ? ", " : "") + quoted(r.left_out[i].first) + ": " + std::to_string(r.left_out[i].second);
  out += "},\n       \"calls\": {";
  for (std::size_t i = 0; i < r.kinds.size(); ++i) {
    const ReplayKindFigures& k = r.kinds[i];
    // The std::string around the separator is needed because two C strings cannot be joined with
    // +. total_us is written unscaled, unlike the latencies beside it, which are divided by 1000.
    out += std::string(i ? "," : "") + "\n         " + quoted(k.kind) + ": {\"calls\": " + std::to_string(k.calls) +
           ", \"bytes\": " + std::to_string(k.bytes) + ", \"total_us\": " + number(k.total_us) +
           ", \"calls_per_sec\": " + number(k.calls_per_sec) + ", \"min_us\": " + number(k.latency.min / 1000.0) +
           ", \"median_us\": " + number(k.latency.median / 1000.0) + ", \"p99_us\": " + number(k.latency.p99 / 1000.0) +
           ", \"max_us\": " + number(k.latency.max / 1000.0) + "}";
  }
  // The first brace closes "calls", the second the replay object.
  return out + "}}";
}

/// What a test (or one job of it) did, from its time to its latencies.
std::string figures(const TestFigures& f) {
  // Both rates are present in every result, as null where there is no figure, while "rounds" and
  // "cold" appear only when set.
  return "\"elapsed_us\": " + std::to_string(f.elapsed_us) + ", \"ms\": " + number(f.elapsed_us / 1000.0) +
         ", \"kb_per_sec\": " + (f.kb_per_sec ? number(*f.kb_per_sec) : std::string("null")) +
         ", \"operations\": " + std::to_string(f.operations) + ", \"ops_per_sec\": " + number(f.ops_per_sec) +
         ", \"mib_per_sec\": " + (f.mib_per_sec ? number(*f.mib_per_sec) : std::string("null")) +
         (f.rounds ? ", \"rounds\": " + number(*f.rounds) : std::string()) +
         (f.cold ? std::string(", \"cold\": true") : std::string()) + ", \"latency\": " + latency(f.latency);
}

}  // namespace

std::string report_json(const RunReport& report, bool complete, int exit_status,
                        const std::optional<std::string>& stop_reason) {
  std::string out = "{\n";
  out += "  \"schema_version\": " + std::to_string(REPORT_SCHEMA_VERSION) + ",\n";
  out += "  \"program\": \"MIMETRA\",\n";
  out += std::string("  \"complete\": ") + (complete ? "true" : "false") + ",\n";
  out += "  \"exit_status\": " + std::to_string(exit_status) + ",\n";
  // Without a reason the key is left out, not written as null.
  if (stop_reason) out += "  \"stop_reason\": " + quoted(*stop_reason) + ",\n";
  out += "  \"machine\": " + quoted(report.machine) + ",\n";
  out += "  \"file_size\": " + std::to_string(report.file_size) + ",\n";
  out += std::string("  \"direct_requested\": ") + (report.direct_requested ? "true" : "false") + ",\n";
  out += "  \"direct_alignment\": " + std::to_string(report.direct_alignment) + ",\n";
  out += "  \"workload\": {";
  for (std::size_t i = 0; i < report.workload.size(); ++i)
    out += (i ? ", " : "") + quoted(report.workload[i].first) + ": " + std::to_string(report.workload[i].second);
  out += "},\n  \"drives\": [";
  for (std::size_t i = 0; i < report.drives.size(); ++i) {
    const DriveReport& d = report.drives[i];
    out += std::string(i ? "," : "") + "\n    {\"entry\": " + quoted(d.entry) + ", \"drive\": " + quoted(d.drive) +
           ", \"kind\": " + quoted(d.kind) + ", \"node\": " + quoted(d.node) + ", \"service\": " + quoted(d.service) +
           ", \"suffix\": " + quoted(d.suffix) + ", \"cache_mode\": " + quoted(d.cache_mode) +
           ", \"cache_note\": " + quoted(d.cache_note) + "}";
  }
  // An empty list closes on its own line as []; the comma stays in both cases because "sequences"
  // follows.
  out += report.drives.empty() ? "],\n" : "\n  ],\n";
  out += "  \"sequences\": [";
  for (std::size_t i = 0; i < report.sequences.size(); ++i) {
    const SequenceReport& s = report.sequences[i];
    out += std::string(i ? "," : "") + "\n    {\"entry\": " + quoted(s.entry) + ", \"start\": " + stamp(s.start) +
           ", \"end\": " + stamp(s.end) + ", \"cache_mode\": " + quoted(s.cache_mode) +
           (s.jobs ? ", \"jobs\": " + std::to_string(s.jobs) : std::string()) + ", \"total_secs\": " + number(s.total_secs) + ", \"total_us\": " + std::to_string(s.total_us) +
           ",\n     \"row_us\": [";
    // The row is a fixed array with one place per entry of sequence_tests, so its length does not
    // depend on how many tests were recorded.
    for (std::size_t r = 0; r < s.row.size(); ++r) out += (r ? ", " : "") + std::to_string(s.row[r]);
    out += "],\n     \"tests\": [";
    for (std::size_t t = 0; t < s.tests.size(); ++t) {
      const TestFigures& f = s.tests[t];
      out += std::string(t ? "," : "") + "\n       {\"name\": " + quoted(f.name) + ", \"count\": " +
             std::to_string(f.count) + ", \"size\": " + std::to_string(f.size) + ", " + figures(f);
      if (!f.jobs.empty()) {
        out += ",\n        \"jobs\": [";
        // Jobs are numbered from 1: index 0 is written as job 1.
        for (std::size_t j = 0; j < f.jobs.size(); ++j)
          out += std::string(j ? "," : "") + "\n         {\"job\": " + std::to_string(j + 1) + ", " + figures(f.jobs[j]) + "}";
        out += "]";
      }
      out += "}";
    }
    out += s.tests.empty() ? "]" : "\n     ]";
    if (s.replay) out += ",\n     \"replay\": " + replay_json(*s.replay);
    out += "}";
  }
  // No comma here, as this is the document's last member and JSON allows none before the closing
  // brace.
  out += report.sequences.empty() ? "]\n" : "\n  ]\n";
  out += "}\n";
  return out;
}

}  // namespace mimetra
