// The report in other forms: every figure as one JSON document (/JSON), every record as
// a CSV row (/CSV), and the capture drawn in one self-contained HTML file (/PICTURE).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analyser/replay.h"
#include "platform/output_files.h"

namespace tallyro {

struct AnalysisState;

/// A name as every text output shows it (control characters as \xHH), and also the
/// bytes that are no UTF-8, which a JSON, HTML or CSV document cannot hold.
std::string shown_utf8(std::string_view name);

/// Version of the JSON document's layout; raised whenever a field changes meaning or goes.
inline constexpr int kJsonSchemaVersion = 2;

/// Starts the documents asked for, refusing names that lead to `taken` files; ends the
/// program (1) with "Cannot open output file" when one cannot be made.
void open_exports(AnalysisState& state, const std::vector<platform::FileId>& taken);

/// The executed programs, kept for the exports before the report's list destroys them.
std::vector<ExecutionInfo> executed_programs(AnalysisState& state);

/// Writes the JSON document and the picture from the finished report's figures.
void write_exports(AnalysisState& state, const std::vector<ExecutionInfo>& programs);

/// Completes every document (false, said on the error stream, when one could not be written).
bool commit_exports(AnalysisState& state);

/// The rate the summary shows: records per second of the exact elapsed time.
double ios_per_second(const AnalysisState& state);

}  // namespace tallyro
