// The report's summary, list of executed programs and size-distribution tables, in the
// report and in the spreadsheet form.
#pragma once

#include <array>

#include "analyser/replay.h"

namespace tallyro {

struct AnalysisState;

/// The summary's counter lines in order: label shown, the counter's name, the counter.
struct CounterLine {
  const char* label;
  const char* name;
  Count OperationCounters::*counter;
};

inline constexpr std::array<CounterLine, 21> counter_lines{{
    {"FCB Open", "FCBOpenCnt", &OperationCounters::FCBOpenCnt},
    {"FCB Close", "FCBCloseCnt", &OperationCounters::FCBCloseCnt},
    {"FCB SearchFirst", "FCBSearchFirstCnt", &OperationCounters::FCBSearchFirstCnt},
    {"FCB SearchNext", "FCBSearchNextCnt", &OperationCounters::FCBSearchNextCnt},
    {"FCB Delete", "FCBDeleteCnt", &OperationCounters::FCBDeleteCnt},
    {"FCB Read", "FCBReadCnt", &OperationCounters::FCBReadCnt},
    {"FCB Write", "FCBWriteCnt", &OperationCounters::FCBWriteCnt},
    {"FCB Create", "FCBCreateCnt", &OperationCounters::FCBCreateCnt},
    {"FCB RandomRead", "FCBRndReadCnt", &OperationCounters::FCBRndReadCnt},
    {"FCB RandomWrite", "FCBRndWriteCnt", &OperationCounters::FCBRndWriteCnt},
    {"FCB RandomBlockRead", "FCBRndBlockReadCnt", &OperationCounters::FCBRndBlockReadCnt},
    {"FCB RandomBlockWrite", "FCBRndBlockWriteCnt", &OperationCounters::FCBRndBlockWriteCnt},
    {"Create File", "CreateFileCnt", &OperationCounters::CreateFileCnt},
    {"Open File", "OpenFileCnt", &OperationCounters::OpenFileCnt},
    {"Real Close File", "RealCloseFileCnt", &OperationCounters::RealCloseFileCnt},
    {"Dummy Close File", "DummyCloseFileCnt", &OperationCounters::DummyCloseFileCnt},
    {"Delete File", "DeleteFileCnt", &OperationCounters::DeleteFileCnt},
    {"Lseek", "LseekCnt", &OperationCounters::LseekCnt},
    {"Execute file", "ExecCnt", &OperationCounters::ExecCnt},
    {"Find First", "FindFirstCnt", &OperationCounters::FindFirstCnt},
    {"Find Next", "FindNextCnt", &OperationCounters::FindNextCnt},
}};

/// The summary's average lines in order: label shown, the template's stem, the class.
struct AverageLine {
  const char* label;
  const char* stem;
  SizeDistribution ReplayState::*distribution;
};

inline constexpr std::array<AverageLine, 8> average_lines{{
    {"Seq Large Read", "BigRead", &ReplayState::BigRead},
    {"Rnd Large Read", "RandBigRead", &ReplayState::RandBigRead},
    {"Seq Small Read", "SmallRead", &ReplayState::SmallRead},
    {"Rnd Small Read", "RandSmallRead", &ReplayState::RandSmallRead},
    {"Seq Large Write", "BigWrite", &ReplayState::BigWrite},
    {"Rnd Large Write", "RandBigWrite", &ReplayState::RandBigWrite},
    {"Seq Small Write", "SmallWrite", &ReplayState::SmallWrite},
    {"Rnd Small Write", "RandSmallWrite", &ReplayState::RandSmallWrite},
}};

/// Input, times, elapsed time, counters, averages, TOTAL and the rate.
void print_summary(AnalysisState& state);

/// "List of executed files" with one line per program; destroys Exec_lst.
void print_exec_list(AnalysisState& state);

/// The small and the large Read and Write repartition tables.
void print_distributions(AnalysisState& state);

}  // namespace tallyro
