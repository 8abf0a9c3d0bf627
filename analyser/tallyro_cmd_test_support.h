// TALLYRO's command table run in-process over fresh settings, for the tests of the table
// and of the parser.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "analyser/tallyro_cmd.h"
#include "common/parsecmd_test_support.h"
#include "platform/sim/console_sim.h"

namespace suite::parse_test {

inline const std::string tallyro_banner = banner("TALLYRO", "VIGILUX analyse program");

/// TALLYRO's table over fresh settings.
struct TallyroRun {
  tallyro::TallyroSettings settings;
  std::vector<CMD_ENTRY> table = tallyro::tallyro_cmd_array(settings);
  platform::sim::SimConsole console;
  ParserState state{.cmd_array = table.data(), .texts = tallyro::tallyro_texts, .console = &console};

  explicit TallyroRun(bool dos = false, platform::sim::SimConsole keys = platform::sim::SimConsole{})
      : console(std::move(keys)) {
    if (dos) use_dos_rules(state);
  }
  CapturedRun parse(std::string line) {
    return capture(state, [&] { parse_line(state, line, false); });
  }
  std::string values() const {
    return "in=" + show(settings.input_name) + " out=" + show(settings.output_name) +
           " db=" + show(settings.dbase_name) + " sp=" + show(settings.spreadsheet_name) +
           " sim=" + show(settings.simulator_name) + " full=" + std::to_string(settings.full_detail) +
           " hot=" + std::to_string(settings.hot_files);
  }
};

}  // namespace suite::parse_test
