// The benchmark log and the spreadsheet import: their header and one row per sequence.
#pragma once

#include <string>

#include "benchmark/bench.h"
#include "benchmark/mimetra_cmd.h"
#include "benchmark/sequence_tests.h"

namespace mimetra {

/// Completes the workload, then writes the machine line, one line per drive and the
/// protocol block to each open file (and the column header to the spreadsheet file).
void write_log_header(Bench& bench, MimetraMap& map);

/// One of a test's texts (`format` is its console, log or spreadsheet form) with its two
/// values: the count and the size as it is shown, or the two counts.
std::string with_values(const Bench& bench, const char* format, const SequenceTest& test, const MimetraMap& map);

/// Appends the row of one sequence ended at `end` to the spreadsheet file, when open.
void write_spread_row(Bench& bench, const Stamp& end, const char* entry, const SequenceResults& results);

}  // namespace mimetra
