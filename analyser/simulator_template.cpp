#include "analyser/simulator_template.h"

#include <array>
#include <string>

#include "analyser/tallyro.h"
#include "common/program_exit.h"

namespace tallyro {

namespace {

struct CountSizeLine {
  const char* stem;
  SizeDistribution ReplayState::*distribution;
};

// Table order is output order and differs from average_lines: the sequential classes come first,
// then the random ones. The line writer appends Cnt and Size to the stem, so BigRead gives
// BigReadCnt and BigReadSize.
constexpr std::array<CountSizeLine, 8> count_size_lines{{
    {"BigRead", &ReplayState::BigRead},
    {"SmallRead", &ReplayState::SmallRead},
    {"BigWrite", &ReplayState::BigWrite},
    {"SmallWrite", &ReplayState::SmallWrite},
    {"RandBigRead", &ReplayState::RandBigRead},
    {"RandSmallRead", &ReplayState::RandSmallRead},
    {"RandBigWrite", &ReplayState::RandBigWrite},
    {"RandSmallWrite", &ReplayState::RandSmallWrite},
}};

// Integer division with a floor of 1, so that a rare operation keeps its place in the mix: at
// ratio 4, 3000 gives 750 and 5 gives 1. Callers must drop zero counts first, because 0 would come
// out as 1 too.
Count scaled(Count value, Count ratio) {
  const Count n = value / ratio;
  return n == 0 ? 1 : n;
}

}  // namespace

Count corrected_count(const OperationCounters& c) {
  return c.LseekCnt + c.DummyCloseFileCnt + c.FCBRndBlockWriteCnt + c.FCBRndBlockReadCnt +
         c.FCBRndWriteCnt + c.FCBRndReadCnt + c.FCBCreateCnt + c.FCBWriteCnt + c.FCBReadCnt +
         c.FCBDeleteCnt + c.FCBCloseCnt + c.FCBOpenCnt;
}

void write_count_size_line(std::FILE* fh_simul, const char* pszParamName, const SizeDistribution& d,
                           Count ratio) {
  SUITE_ASSERT("tallyro", fh_simul!=NULL);
  SUITE_ASSERT("tallyro", pszParamName!=NULL);
  SUITE_ASSERT("tallyro", ratio!=0);
  if (d.count == 0) return;
  const std::string count_key = std::string(pszParamName) + "Cnt";
  const std::string size_key = std::string(pszParamName) + "Size";
  std::fprintf(fh_simul, "%-18s = %4llu   %-19s = %6llu\n", count_key.c_str(),
               static_cast<unsigned long long>(scaled(d.count, ratio)), size_key.c_str(),
               static_cast<unsigned long long>(d.average));
}

void write_count_line(std::FILE* fh_simul, const char* pszParamName, Count value, Count ratio) {
  SUITE_ASSERT("tallyro", fh_simul!=NULL);
  SUITE_ASSERT("tallyro", pszParamName!=NULL);
  SUITE_ASSERT("tallyro", ratio!=0);
  if (value == 0) return;
  std::fprintf(fh_simul, "%-18s = %4llu\n", pszParamName, static_cast<unsigned long long>(scaled(value, ratio)));
}

void write_simulator_template(AnalysisState& state) {
  const OperationCounters& c = state.replay.counters;
  const Count ulCorrectedCount = corrected_count(c);
  // A log made only of left-out records has nothing to scale: treated like too few records.
  const Count ratio =
      ulCorrectedCount >= state.record_count ? 0 : (state.record_count - ulCorrectedCount) / 2000;
  if (ratio == 0) {
    std::fputs("Insufficient data to compute MIMETRA test template\n", state.io.messages());
    return;
  }
  std::FILE* fh_simul = state.fh_simul;
  std::fprintf(fh_simul, "; MIMETRA input file (usage: \"MIMETRA [options] @%s\")\n",
               state.settings.simulator_name.value_or("").c_str());
  std::fprintf(fh_simul, "; Ratio used: %llu\n;\n;\n", static_cast<unsigned long long>(ratio));
  for (const CountSizeLine& line : count_size_lines)
    write_count_size_line(fh_simul, line.stem, state.replay.*line.distribution, ratio);
  write_count_line(fh_simul, "Create", c.CreateFileCnt + c.FCBCreateCnt, ratio);
  write_count_line(fh_simul, "OpenClose", c.OpenFileCnt, ratio);
  write_count_line(fh_simul, "FindFirst", c.FindFirstCnt + c.FCBSearchFirstCnt, ratio);
  write_count_line(fh_simul, "FindNext", c.FindNextCnt + c.FCBSearchNextCnt, ratio);
}

}  // namespace tallyro
