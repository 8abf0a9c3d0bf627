// The report's summary, list of executed programs and size-distribution tables, in the
// report and in the spreadsheet form.
#pragma once

struct AnalysisState;

namespace tallyro {

/// Input, times, elapsed time, counters, averages, TOTAL and the rate.
void print_summary(AnalysisState& state);

/// "List of executed files" with one line per program; destroys Exec_lst.
void print_exec_list(AnalysisState& state);

/// The small and the large Read and Write repartition tables.
void print_distributions(AnalysisState& state);

}  // namespace tallyro
