/*
 * Describes the analyser's command line as one constant table, each row with a value tying its
 * word to the TallyroSettings member it fills. Such a row holds a pointer to member and no object,
 * so the table exists at compile time; tallyro_cmd_array then binds it to the settings of one run,
 * and the parser works on the resulting entries. The usage screen lists the rows in table order,
 * so moving a row changes that screen too. The program texts supply what the parser prints about
 * the program itself.
 */
#include "analyser/tallyro_cmd.h"

#include <array>

namespace tallyro {

namespace {

using Row = suite::CmdRow<TallyroSettings>;

// A switch with default_text may stand without a value and then stores that word: "/OUTPUT" leaves
// output_name as "DEFAULT", just as "/OUTPUT=DEFAULT" does, while an absent switch leaves it
// unset. A CMD_TOGGLE row flips its member instead of setting it, so "/FULL /FULL" is off again.
constexpr std::array tallyro_rows{
    Row{.name = "", .usage = "Input_Filename",
        .help = "Name of the VIGILUX dump file to be analysed", .flag = suite::CMD_CHAR,
        .value = &TallyroSettings::input_name, .max_len = 80},
    Row{.name = "@", .usage = "@file", .help = "specifies a response file name (list of commands)",
        .flag = suite::CMD_RESPONSE | suite::CMD_ATTACHED},
    Row{.name = "/?", .usage = "/?", .help = "Prints this help text", .flag = suite::CMD_HELP},
    Row{.name = "/OUTPUT", .usage = "/Output[=file]", .help = "Specifies an output file",
        .flag = suite::CMD_CHAR, .value = &TallyroSettings::output_name, .max_len = 80,
        .default_text = "DEFAULT"},
    Row{.name = "/DBASE_OUTPUT", .usage = "/Dbase_output[=file]",
        .help = "Specifies a DBASE output file", .flag = suite::CMD_CHAR,
        .value = &TallyroSettings::dbase_name, .max_len = 80, .default_text = "DEFAULT"},
    Row{.name = "/SPREADSHEET", .usage = "/Spreadsheet[=file]",
        .help = "specifies a file for a spreadsheet usable summary", .flag = suite::CMD_CHAR,
        .value = &TallyroSettings::spreadsheet_name, .max_len = 80, .default_text = "DEFAULT"},
    Row{.name = "/SIMULATOR", .usage = "/Simulator[=file]",
        .help = "generates an input file for MIMETRA", .flag = suite::CMD_CHAR,
        .value = &TallyroSettings::simulator_name, .max_len = 80, .default_text = "DEFAULT"},
    Row{.name = "/FULL", .usage = "/Full", .help = "full detail (one line per IO)",
        .flag = suite::CMD_TOGGLE, .value = &TallyroSettings::full_detail},
    Row{.name = "/HOTFILES", .usage = "/Hotfiles",
        .help = "analyses the access on a \"per file\" base", .flag = suite::CMD_TOGGLE,
        .value = &TallyroSettings::hot_files},
    // After the documented rows, so that the usage screen keeps their places; "/E" starts
    // no other keyword, so no abbreviation in use changes.
    Row{.name = "/EXISTING", .usage = "/Existing=N|A|Q",
        .help = "existing outputs: New, Append (tables: New), Quit", .flag = suite::CMD_CHAR,
        .value = &TallyroSettings::existing, .max_len = 80},
    // Machine-readable and drawn forms of the report; "/J", "/C" and "/P" start no other keyword.
    Row{.name = "/JSON", .usage = "/Json[=file]", .help = "the report's figures as one JSON document",
        .flag = suite::CMD_CHAR, .value = &TallyroSettings::json_name, .max_len = 80, .default_text = "DEFAULT"},
    Row{.name = "/CSV", .usage = "/Csv[=file]", .help = "one CSV row per record of the log", .flag = suite::CMD_CHAR,
        .value = &TallyroSettings::csv_name, .max_len = 80, .default_text = "DEFAULT"},
    Row{.name = "/PICTURE", .usage = "/Picture[=file]", .help = "draws the capture in one HTML file",
        .flag = suite::CMD_CHAR, .value = &TallyroSettings::picture_name, .max_len = 80, .default_text = "DEFAULT"},
};
// Evaluated while compiling, so a row that breaks the parser's rules stops the build instead of
// misleading a run.
static_assert(suite::cmd_rows_valid(tallyro_rows));

}  // namespace

// The entries write into `settings`, which must therefore outlive them. The constant rows stay
// untouched, so several settings objects can be bound in one process, as the tests do.
std::vector<suite::CMD_ENTRY> tallyro_cmd_array(TallyroSettings& settings) {
  return suite::bind_cmd_rows(tallyro_rows, settings);
}

const suite::ProgramTexts tallyro_texts{
    .prog_name = "TALLYRO",
    .prog_description = "VIGILUX analyse program",
    .prog_version = "1.0",
    .prog_usage = "input filename [switches] [@response file]",
    .usage_header_lines = 5,
    .usage_notes = "-h is /Hotfiles, not help; \"-\" as Input_Filename reads standard input.",
};

}  // namespace tallyro
