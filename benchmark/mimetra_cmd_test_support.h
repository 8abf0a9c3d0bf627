// MIMETRA's command table run in-process over a fresh map, for the tests of the table and
// of the parser.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "benchmark/mimetra_cmd.h"
#include "common/llist.h"
#include "common/parsecmd_test_support.h"
#include "platform/sim/console_sim.h"

namespace suite::parse_test {

inline const std::string mimetra_banner = banner("MIMETRA", "Disk IO simulator");

/// MIMETRA's table over a fresh `map`; the drive list is released at the end.
struct MimetraRun {
  mimetra::MimetraMap map;
  std::vector<CMD_ENTRY> table;
  platform::sim::SimConsole console;
  ParserState state;

  explicit MimetraRun(bool dos = false, platform::sim::SimConsole keys = platform::sim::SimConsole{})
      : table(mimetra::mimetra_cmd_array(map, !dos)), console(std::move(keys)),
        state{.cmd_array = table.data(), .texts = mimetra::mimetra_texts, .console = &console} {
    if (dos) use_dos_rules(state);
  }
  ~MimetraRun() {
    if (map.DriveList != nullptr) llist_destroy(map.DriveList);
  }
  MimetraRun(const MimetraRun&) = delete;
  MimetraRun& operator=(const MimetraRun&) = delete;

  CapturedRun parse(std::string line) {
    return capture(state, [&] { parse_line(state, line, false); });
  }
  std::vector<std::string> drives() const { return texts_of(map.DriveList); }
};

}  // namespace suite::parse_test
