// TALLYRO's command table and program texts: what the analyser accepts on its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/parsecmd.h"

namespace tallyro {

/// The values TALLYRO's command line sets; all cleared before parsing.
struct TallyroSettings {
  std::optional<std::string> input_name, output_name, dbase_name, spreadsheet_name, simulator_name;
  std::optional<std::string> existing;  ///< /EXISTING: the answer for outputs that exist
  std::optional<std::string> json_name, csv_name, picture_name;  ///< /JSON, /CSV, /PICTURE
  std::int16_t full_detail = 0, hot_files = 0;
};

/// TALLYRO's cmd_array bound to `settings` (borrowed): the rows in order, then the end row.
std::vector<suite::CMD_ENTRY> tallyro_cmd_array(TallyroSettings& settings);

/// "TALLYRO", "VIGILUX analyse program", "1.0", its usage line, 5 header lines.
extern const suite::ProgramTexts tallyro_texts;

}  // namespace tallyro
