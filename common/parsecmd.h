// parsecmd: the table-driven parser of command lines and response files of TALLYRO and MIMETRA.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "common/llist.h"
#include "platform/console.h"

/// Kind bits of a CMD_ENTRY row (a row may combine them).
inline constexpr std::uint16_t CMD_TOGGLE = 0x001;   ///< flips a 16-bit 0/1 switch
inline constexpr std::uint16_t CMD_INT = 0x002;      ///< "=n", 16-bit signed
inline constexpr std::uint16_t CMD_INT4 = 0x004;     ///< "=n", a numeric kind no table uses
inline constexpr std::uint16_t CMD_LONG = 0x008;     ///< "=n", 32-bit signed
inline constexpr std::uint16_t CMD_LONG2 = 0x010;    ///< handled exactly like CMD_LONG
inline constexpr std::uint16_t CMD_CHAR = 0x020;     ///< a text value
inline constexpr std::uint16_t CMD_LIST = 0x040;     ///< with CMD_CHAR or CMD_INT: values go to a list
inline constexpr std::uint16_t CMD_HELP = 0x080;     ///< shows the usage screen and ends
inline constexpr std::uint16_t CMD_RESPONSE = 0x100; ///< the value names a response file
inline constexpr std::uint16_t CMD_ATTACHED = 0x200; ///< the value follows the keyword in the same word

/// Longest response-file name.
inline constexpr int MAXPATH = 80;

/// The program variable a row stores into. Typed, so a row cannot write the wrong width.
using CmdValue = std::variant<std::monostate,                 // rows without a value
                              std::int16_t*,                  // CMD_TOGGLE, CMD_INT
                              std::uint16_t*,                 // CMD_INT into an unsigned 16-bit field
                              std::int32_t*,                  // CMD_LONG
                              std::uint32_t*,                 // CMD_LONG into an unsigned field
                              std::optional<std::string>*,    // CMD_CHAR: none until set
                              LLIST**>;                       // CMD_LIST: none until the first value

/// One row of a program's cmd_array; the array ends with a row whose name is nullptr.
struct CMD_ENTRY {
  const char* name = nullptr;          ///< keyword as matched, upper case; "" = positional row
  const char* usage = "";              ///< left column of the usage screen
  const char* help = "";               ///< right column; may end in a line feed
  std::int16_t lines = 1;              ///< screen lines of the usage entry
  std::uint16_t flag = 0;
  CmdValue value{};
  std::int16_t max_len = 0;            ///< positional text: buffer length; text list: element size
  const char* default_text = nullptr;  ///< text row: value when given without "="
};

/// The texts a program hands to the parser beside its table.
struct ProgramTexts {
  const char* prog_name;
  const char* prog_description;
  const char* prog_version;
  const char* prog_usage;
  std::int16_t usage_header_lines;
};

/// How values are stored: DOS upper-cases the whole line, Linux keeps the user's
/// spelling of values (keywords are matched without regard to case either way).
enum class ValueCase { upper, keep };

/// Everything one parse works with; one per program run.
struct ParserState {
  const CMD_ENTRY* cmd_array;      ///< the program's table, borrowed
  ProgramTexts texts;
  platform::Console* console;      ///< for the [MORE] key of the usage screen, borrowed
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  ValueCase value_case = ValueCase::keep;
  /// Linux: a word whose text after its first character holds a "/" is a path, never a switch.
  bool paths_are_not_switches = true;
  bool banner_done = false;
};

/// Parses the program's arguments, joined with single blanks into one command tail.
/// Ends the program (suite::end_program) on every error, with the documented status.
void parse_command_line(ParserState& state, int argc, const char* const* argv);

/// Parses one line of words in place; the command tail with in_response_file false,
/// each response-file line with it true.
void parse_line(ParserState& state, std::string& text, bool in_response_file);

/// Prints the banner on `stream` unless it was printed already this run.
void show_banner(ParserState& state, std::FILE* stream);

/// Prints the paged usage screen and ends the program with status 1.
[[noreturn]] void show_usage(ParserState& state);
