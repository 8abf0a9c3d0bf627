// Fuzzes the command-line parser over both real tables: a command line, and the text of
// the response file that any "@name" in it opens.
//
// Input: byte 0 picks the table (bit 0), the DOS rules (bit 1), whether the line is a
// response-file line (bit 2) and whether there is a screen to page (bit 3); the rest is
// the command line, then after a 0x01 byte the response file's text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analyser/tallyro_cmd.h"
#include "benchmark/mimetra_cmd.h"
#include "common/program_exit.h"
#include "platform/sim/console_sim.h"

namespace {

std::FILE* null_stream() {
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  return sink;
}

/// Parses `line` with `table`, whose rows store into settings the caller keeps alive.
void run(std::vector<suite::CMD_ENTRY> table, const suite::ProgramTexts& texts,
         std::uint8_t mode, std::string line, const std::string& response) {
  platform::sim::SimConsole console("xyz", (mode & 8) != 0);
  suite::ParserState state{.cmd_array = table.data(), .texts = texts, .console = &console};
  state.out = state.err = null_stream();
  if (mode & 2) {
    state.value_case = suite::ValueCase::upper;
    state.paths_are_not_switches = false;
    state.dash_is_switch = false;
  }
  std::vector<char> file_text(response.begin(), response.end());
  state.open_response = [&file_text](const std::string&) -> std::FILE* {
    if (file_text.empty()) return nullptr;
    return fmemopen(file_text.data(), file_text.size(), "r");
  };
  try {
    suite::parse_line(state, line, (mode & 4) != 0);
  } catch (const suite::ProgramExit& exit) {
    // Status 3 is an assertion stop: the real tables must never reach one.
    if (exit.status == 3) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\x01');
  const std::string line = rest.substr(0, split);
  const std::string response = split == std::string::npos ? "" : rest.substr(split + 1);

  if (mode & 1) {
    mimetra::MimetraMap map;
    run(mimetra::mimetra_cmd_array(map), mimetra::mimetra_texts, mode, line, response);
    if (map.DriveList != nullptr) suite::llist_destroy(map.DriveList);
  } else {
    tallyro::TallyroSettings settings;
    run(tallyro::tallyro_cmd_array(settings), tallyro::tallyro_texts, mode, line, response);
  }
  return 0;
}
