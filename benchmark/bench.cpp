#include "benchmark/bench.h"

#include "common/program_exit.h"

namespace mimetra {

std::uint32_t now(Bench& bench) { return read_micro_timer(bench.timer, bench.clock, bench.con); }

int break_handler(Bench& bench) {
  std::fprintf(bench.con, "\nDo you really want to abort (Y/N) ");
  std::fflush(bench.con);
  std::optional<char> key = bench.console.read_key();
  std::fprintf(bench.con, "\n");
  // With no input left to answer from, the break itself is taken as the answer.
  if (!key || *key == 'Y' || *key == 'y') {
    std::fprintf(bench.con, "Aborting....\n");
    if (bench.fh_spreadlog) std::fclose(bench.fh_spreadlog);
    if (bench.fh_log) std::fclose(bench.fh_log);
    bench.fh_spreadlog = nullptr;
    bench.fh_log = nullptr;
    return 0;
  }
  return 1;
}

void safe_point(Bench& bench) {
  if (bench.system.take_break() && break_handler(bench) == 0) {
    std::fflush(bench.con);
    suite::end_program(BREAK_EXIT_STATUS);
  }
}

void system_error(Bench& bench, const char* text) {
  std::string description = bench.files.last_error();
  std::fprintf(bench.err, "%s: %s\n", text, description.c_str());
}

}  // namespace mimetra
