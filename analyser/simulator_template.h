// The workload template for MIMETRA: the captured mix scaled down by one common ratio.
#pragma once

#include <cstdint>
#include <cstdio>

#include "analyser/replay.h"

namespace tallyro {

struct AnalysisState;

/// Records left out of the ratio: seeks, dummy closes and FCB calls other than searches.
Count corrected_count(const OperationCounters& counters);

/// Writes the template to fh_simul, or says there is too little data for one.
void write_simulator_template(AnalysisState& state);

/// "<stem>Cnt = n   <stem>Size = s" for a class with transfers.
void write_count_size_line(std::FILE* fh_simul, const char* pszParamName, const SizeDistribution& d,
                           Count ratio);

/// "<keyword> = n" for a non-zero value.
void write_count_line(std::FILE* fh_simul, const char* pszParamName, Count value, Count ratio);

}  // namespace tallyro
