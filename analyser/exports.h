// The report in other forms: every figure as one JSON document (/JSON), every record as
// a CSV row (/CSV), and the capture drawn in one self-contained HTML file (/PICTURE).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "analyser/replay.h"
#include "platform/output_files.h"

namespace tallyro {

struct AnalysisState;

/// Version of the JSON document's layout; raised whenever a field changes meaning or goes.
inline constexpr int kJsonSchemaVersion = 2;

/// Starts the documents asked for, refusing names that lead to `taken` files; ends the
/// program (1) with "Cannot open output file" when one cannot be made.
void open_exports(AnalysisState& state, const std::vector<platform::FileId>& taken);

/// One CSV row: the record's number and time, its function, the handle and entry (-1:
/// none, for the function too), the name, the size (-1: none) and a note ("" for none).
void csv_row(AnalysisState& state, std::string_view time, int code, int handle, int entry,
             std::string_view name, long long size, const char* note);

/// Counts a record made at `ticks` of capture time in the activity over time (reads and
/// writes apart).
void note_activity(ReplayState& replay, std::int64_t ticks, std::uint8_t code);

/// Marks where a capture run stamped at `stamp_time` begins in the activity over time;
/// called before the replay takes the new time stamp.
void note_capture_run(ReplayState& replay, std::int32_t stamp_time);

/// The executed programs, kept for the exports before the report's list destroys them.
std::vector<ExecutionInfo> executed_programs(AnalysisState& state);

/// Writes the JSON document and the picture from the finished report's figures.
void write_exports(AnalysisState& state, const std::vector<ExecutionInfo>& programs);

/// Completes every document (false, said on the error stream, when one could not be written).
bool commit_exports(AnalysisState& state);

/// The rate the summary shows: records per second of the exact elapsed time.
double ios_per_second(const AnalysisState& state);

}  // namespace tallyro
