// Fuzzes TALLYRO's record loop and report: any bytes as a capture log, with the first
// byte choosing the switches. The run must end normally, count every record the plain
// walk counts, show every record's time as hh:mm:ss.t (never a negative tenth), and
// keep every distribution's rows within its count.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "analyser/replay_record.h"
#include "analyser/tallyro.h"
#include "common/program_exit.h"
#include "platform/sim/console_sim.h"

namespace {

/// Records as a reader steps over them: a length byte and that many bytes.
std::uint32_t plain_record_count(const std::uint8_t* data, std::size_t size) {
  std::uint32_t n = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = data[at++];
    if (length == 0 || at == size) break;
    ++n;
    at += length;
  }
  return n;
}

/// hh:mm:ss.t with digits only: no negative tenth, no time before the day began.
bool well_formed_time(const std::array<char, 13>& t) {
  const char* pattern = "00:00:00.0";
  for (int i = 0; i < 10; ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (pattern[i] == '0' ? !digit : t[i] != pattern[i]) return false;
  }
  return t[10] == '\0';
}

bool rows_within_count(const tallyro::SizeDistribution& d) {
  std::uint64_t rows = 0;
  for (const tallyro::Count b : d.bucket) rows += b;
  return rows <= d.count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "EST5EDT", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t switches = data[0];
  const std::uint8_t* log = data + 1;
  const std::size_t log_size = size - 1;

  std::FILE* in = log_size > 0 ? fmemopen(const_cast<std::uint8_t*>(log), log_size, "rb")
                               : std::fopen("/dev/null", "rb");
  char* report_text = nullptr;
  std::size_t report_length = 0;
  std::FILE* report = open_memstream(&report_text, &report_length);
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (in == nullptr || report == nullptr || sink == nullptr) std::abort();

  // Keys for the [MORE] prompts when the report goes to a simulated screen.
  platform::sim::SimConsole keys("\n\n\n\nc\n\n\n\n\n\n\n\n\n\n", true);
  auto state = std::make_unique<tallyro::AnalysisState>();
  state->io = tallyro::TallyroIo{.console = &keys, .out = sink, .err = sink};
  state->settings.input_name = "fuzz.log";
  state->settings.full_detail = (switches & 1) != 0 ? 1 : 0;
  state->report_on_console = (switches & 2) != 0;
  state->paging = state->report_on_console;
  state->fh_in.borrow(in);
  state->fh_out.borrow(report);
  if ((switches & 4) != 0) state->fh_spread.borrow(sink);
  if ((switches & 8) != 0) {
    state->fh_simul.borrow(sink);
    state->settings.simulator_name = "fuzz.sim";
  }
  state->log_kind = tallyro::classify_log(in);
  tallyro::reset_replay(state->replay);
  state->replay.Exec_lst.reset(suite::llist_create(tallyro::kExecutionInfoSize));
  state->line_count = 5;
  tallyro::start_replay(*state);

  const int status = suite::run_program([&] {
    // The record loop, with each record's time text checked after its replay.
    capture_log::ByteSource source(in);
    capture_log::RawRecord record;
    std::array<char, 13> time{};
    while (capture_log::read_record(source, record) == capture_log::ReadStatus::record) {
      ++state->record_count;
      tallyro::replay_record(state->replay, record, state->record_count);
      tallyro::record_time_text(state->replay, record.ticks(), time);
      if (!well_formed_time(time)) std::abort();
    }
    const tallyro::ReplayState& rs = state->replay;
    for (const tallyro::SizeDistribution* d : {&rs.SmallRead, &rs.RandSmallRead, &rs.SmallWrite,
                                               &rs.RandSmallWrite, &rs.BigRead, &rs.RandBigRead,
                                               &rs.BigWrite, &rs.RandBigWrite})
      if (!rows_within_count(*d)) std::abort();
    tallyro::write_report(*state);
    return 0;
  });
  if (status != 0) std::abort();
  if (state->record_count != plain_record_count(log, log_size)) std::abort();

  std::fclose(in);
  std::fclose(report);
  std::fclose(sink);
  std::free(report_text);
  return 0;
}
