// The benchmark log and the spreadsheet import: their header and one row per sequence.
#pragma once

#include <array>
#include <cstdint>

#include "benchmark/bench.h"
#include "benchmark/mimetra_cmd.h"

namespace mimetra {

/// The ten results of a sequence in the column order of the spreadsheet file.
using SequenceResults = std::array<std::uint32_t, 10>;

/// Completes the workload, then writes the machine line, one line per drive and the
/// protocol block to each open file (and the column header to the spreadsheet file).
void write_log_header(Bench& bench, MimetraMap& map);

/// Appends the row of one sequence ended at `end` to the spreadsheet file, when open.
void write_spread_row(Bench& bench, const Stamp& end, const char* entry, const SequenceResults& results);

}  // namespace mimetra
