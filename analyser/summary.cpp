#include "analyser/summary.h"

#include <array>
#include <cstdio>

#include "analyser/exports.h"
#include "common/shown_name.h"
#include "analyser/tallyro.h"
#include "common/output_file.h"

namespace tallyro {

namespace {

/// Hour, minute and second of a summary time. A time that was never set (a log
/// without a time stamp, or no record after one) has no base and shows as 00:00:00.
std::tm clock_time(AnalysisState& state, std::int64_t seconds) {
  if (seconds == 0) return std::tm{};
  return local_time(state.replay, seconds);
}

/// One of the report's two distribution blocks: its headings, the distributions of its
/// four columns, how its bounds print, and the lines it adds to the page count.
struct DistributionBlock {
  const char* page_heading;  ///< on a new page, unless the report goes to the console
  const char* title;         ///< takes kSmallLimit
  const char* spread_title;
  std::array<SizeDistribution ReplayState::*, 4> columns;  ///< Seq Read, Rnd Read, Seq Write, Rnd Write
  bool signed_bounds;  ///< the small table prints its bounds with %d, the large one with %u
  const char* report_row;
  const char* spread_row;
  std::int16_t lines_before_rows;
  std::int16_t lines_after_rows;
};

// "smaller then", "larger then": exact text, kept as users know it.
constexpr DistributionBlock distribution_blocks[] = {
    {.page_heading = "\n%c\n\"Gauss\" distribution of small record IOs\n\n",
     .title = "Small Read and Write repartition            (Size smaller then %d bytes)\n\n",
     .spread_title = "\n\"Small Read and Write repartition\"\n",
     .columns = {&ReplayState::SmallRead, &ReplayState::RandSmallRead, &ReplayState::SmallWrite,
                 &ReplayState::RandSmallWrite},
     .signed_bounds = true,
     .report_row = "< %5d     %6llu    %6llu  \t %6llu    %6llu\n",
     .spread_row = "%5d %6llu %6llu %6llu %6llu\n",
     .lines_before_rows = 4,
     .lines_after_rows = 5},
    {.page_heading = "\n%c\n\"Gauss\" distribution of large record IOs\n\n",
     .title = "Large Read and Write repartition            (Size larger then %d bytes)\n\n",
     .spread_title = "\n\"Large Read and Write repartition\"\n",
     .columns = {&ReplayState::BigRead, &ReplayState::RandBigRead, &ReplayState::BigWrite,
                 &ReplayState::RandBigWrite},
     .signed_bounds = false,
     .report_row = "< %5u     %6llu    %6llu  \t %6llu    %6llu\n",
     .spread_row = "%5u %6llu %6llu %6llu %6llu\n",
     .lines_before_rows = 0,
     .lines_after_rows = 2},
};

void print_rows(AnalysisState& state, const DistributionBlock& block) {
  const ReplayState& rs = state.replay;
  const SizeDistribution& a = rs.*block.columns[0];
  for (std::size_t i = 0; i < a.bound.size(); ++i) {
    const int bound = a.bound[i];
    const auto ua = static_cast<unsigned long long>(a.bucket[i]);
    const auto ub = static_cast<unsigned long long>((rs.*block.columns[1]).bucket[i]);
    const auto uc = static_cast<unsigned long long>((rs.*block.columns[2]).bucket[i]);
    const auto ud = static_cast<unsigned long long>((rs.*block.columns[3]).bucket[i]);
    if (block.signed_bounds) {
      std::fprintf(state.fh_out, block.report_row, bound, ua, ub, uc, ud);
    } else {
      std::fprintf(state.fh_out, block.report_row, static_cast<unsigned>(bound), ua, ub, uc, ud);
    }
    page_line(state);
    if (state.fh_spread == nullptr) continue;
    if (block.signed_bounds) {
      std::fprintf(state.fh_spread, block.spread_row, bound, ua, ub, uc, ud);
    } else {
      std::fprintf(state.fh_spread, block.spread_row, static_cast<unsigned>(bound), ua, ub, uc, ud);
    }
  }
}

}  // namespace

void print_summary(AnalysisState& state) {
  std::FILE* out = state.fh_out;
  std::FILE* spread = state.fh_spread;
  ReplayState& rs = state.replay;

  std::fputs("\n\nSummary:\n\n", out);
  std::string& input = state.settings.input_name.emplace(
      suite::normcase(state.settings.input_name.value_or(""), state.io.name_case));
  std::fprintf(out, "   Input file: %s\n\n", input.c_str());
  if (spread != nullptr) std::fprintf(spread, "\"Input file\" \"%s\"\n", input.c_str());

  const std::tm start = clock_time(state, rs.start_time);
  const std::tm end = clock_time(state, rs.end_time);
  std::fprintf(out, "   Start time: %02d:%02d:%02d\n   End Time:   %02d:%02d:%02d\n\n",
               start.tm_hour, start.tm_min, start.tm_sec, end.tm_hour, end.tm_min, end.tm_sec);

  using ull = unsigned long long;
  const Count elapsed_time = elapsed_seconds(rs);
  const Count hours = elapsed_time / 3600;
  const Count minutes = elapsed_time / 60 - hours * 60;
  const Count seconds = elapsed_time - hours * 3600 - minutes * 60;
  std::fprintf(out, "   Elapsed Time: %llu hour, %llu min, %llu sec   (%llu sec)\n\n", ull{hours}, ull{minutes},
               ull{seconds}, ull{elapsed_time});
  if (spread != nullptr)
    std::fprintf(spread, "\"Elapsed Time\" %llu %llu %llu\n\n", ull{hours}, ull{minutes}, ull{seconds});

  for (const CounterLine& line : counter_lines) {
    const ull value = rs.counters.*line.counter;
    if (value != 0) {
      std::fprintf(out, "\t%-17s %7llu\n", line.label, value);
      page_line(state);
    }
    if (spread != nullptr) std::fprintf(spread, "\"%s\" %7llu\n", line.label, value);
  }

  // Only a log with loss markers has the line: the capture could not log these.
  if (rs.records_lost != 0) {
    std::fprintf(out, "\t%-17s %7llu\n", "Records lost", ull{rs.records_lost});
    page_line(state);
    if (spread != nullptr) std::fprintf(spread, "\"%s\" %7llu\n", "Records lost", ull{rs.records_lost});
  }

  if (spread != nullptr) std::fputs("\"\" \"\" \"Average\"\n", spread);
  for (const AverageLine& line : average_lines) {
    SizeDistribution& d = rs.*line.distribution;
    if (d.count == 0) {
      if (spread != nullptr) std::fprintf(spread, "\"%s\" %7lu\n", line.label, 0UL);
      continue;
    }
    d.average = d.total / d.count;
    std::fprintf(out, "\t%-17s %7llu     Average size: %6llu Bytes\n", line.label, ull{d.count},
                 ull{d.average});
    page_line(state);
    if (spread != nullptr) std::fprintf(spread, "\"%s\" %7llu %6llu\n", line.label, ull{d.count}, ull{d.average});
  }

  if (state.record_count != 0) {
    std::fprintf(out, "\n\tTOTAL              %7llu\n", ull{state.record_count});
    std::fprintf(out, "\tIOs per second        %4.2f\n\n", ios_per_second(state));
  }
}

double ios_per_second(const AnalysisState& state) {
  // The rate takes the time the tick counts give, exact to a tick (1/18.2 s): whole
  // seconds would make a 0.8 s capture's rate its record count. A capture within one
  // tick (or one without a time base) has no time to divide by: its rate is taken
  // over one second, as before.
  const Count ticks = elapsed_ticks(state.replay);
  const double divisor = ticks == 0 ? 1.0 : static_cast<double>(ticks) / kTicksPerSecond;
  return static_cast<double>(state.record_count) / divisor;
}

void print_exec_list(AnalysisState& state) {
  std::fputs("List of executed files\n", state.fh_out);
  suite::LLIST* list = state.replay.Exec_lst.get();
  // No program started during the capture is an ordinary result: the heading stands
  // alone and the report goes on.
  void* element = list != nullptr ? suite::llist_first(list) : nullptr;
  state.line_count = static_cast<std::int16_t>(state.line_count + 4);
  for (; element != nullptr; element = suite::llist_next(list)) {
    const ExecutionInfo info = decode_execution_info(element);
    std::fprintf(state.fh_out, "    %s   %s\n", info.time.data(), suite::ShownName(info.name.data()).c_str());
    page_line(state);
  }
  std::fputs("\n", state.fh_out);
  state.replay.Exec_lst.reset();
}

void print_distributions(AnalysisState& state) {
  std::FILE* out = state.fh_out;
  std::FILE* spread = state.fh_spread;
  for (const DistributionBlock& block : distribution_blocks) {
    if (!state.report_on_console) std::fprintf(out, block.page_heading, 12);
    std::fprintf(out, block.title, kSmallLimit);
    std::fputs("           Seq Read   Rnd Read  Seq Write   Rnd Write\n", out);
    if (spread != nullptr) {
      std::fputs(block.spread_title, spread);
      std::fputs("\"\" \"Seq Read\" \"Rnd Read\" \"Seq Write\" \"Rnd Write\"\n", spread);
    }
    state.line_count = static_cast<std::int16_t>(state.line_count + block.lines_before_rows);
    print_rows(state, block);
    state.line_count = static_cast<std::int16_t>(state.line_count + block.lines_after_rows);
  }
}

}  // namespace tallyro
