// parsecmd: the table-driven parser of command lines and response files of TALLYRO and MIMETRA.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/llist.h"
#include "platform/console.h"
#include "platform/output_files.h"

namespace suite {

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
/// A row added to a table whose abbreviations users already type: a word it shares with
/// an older row names the older one, unless typed in full ("/C" stays "/COUNT" beside a
/// later "/COLD"); alone, its abbreviations name it.
inline constexpr std::uint16_t CMD_LATER = 0x400;

/// Longest response-file name.
inline constexpr int MAXPATH = 80;

/// What a program on Linux gives ParserState::path_buffer: a name of PATH_MAX - 1
/// characters, the longest the kernel takes, still fits with room for its end.
inline constexpr int kLinuxPathBuffer = PATH_MAX + 1;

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
  /// Under strict rules, the values a numeric row takes, within its variable's own range:
  /// a count or a pause below zero means nothing, however wide the variable is.
  std::int64_t min_value = INT64_MIN;
  std::int64_t max_value = INT64_MAX;
};

/// The texts a program hands to the parser beside its table.
struct ProgramTexts {
  const char* prog_name;
  const char* prog_description;
  const char* prog_version;
  const char* prog_usage;
  std::int16_t usage_header_lines;
  /// Linux rules: a line or two the usage ends with, about the program's own words.
  const char* usage_notes = nullptr;
};

/// How values are stored: DOS upper-cases the whole line, Linux keeps the user's
/// spelling of values (keywords are matched without regard to case either way).
enum class ValueCase { upper, keep };

/// Everything one parse works with; one per program run.
struct ParserState {
  const CMD_ENTRY* cmd_array;      ///< the program's table, borrowed
  ProgramTexts texts;
  platform::Console* console;      ///< for the [MORE] key of the usage screen, borrowed
  std::FILE* out = stdout;          ///< the usage screen asked for, and on DOS every message
  std::FILE* err = stderr;
  /// Linux: where errors, warnings and a usage screen that follows an error go (standard
  /// error), so that standard output carries only what was asked for; nullptr = `out`.
  std::FILE* messages = nullptr;
  /// Linux: "--help", "-?" and "/?" show the usage and end with 0, "--version" prints the
  /// name and version, "--" ends the switches, a lone "-" is a name (standard input), and
  /// a response file that cannot be opened is named with the system's reason.
  bool unix_words = false;
  ValueCase value_case = ValueCase::keep;
  /// Linux: a word whose text after its first character holds a "/" is a path, never a switch.
  bool paths_are_not_switches = true;
  bool banner_done = false;
  /// Linux: "-" may start a switch beside "/" ("-full" is "/FULL"); DOS knows only "/".
  bool dash_is_switch = true;
  /// Linux: a word selects a keyword only as its start (never /COUNTT for /COUNT); a number
  /// must be one, within its variable's range; a switch-like word that is neither a keyword
  /// nor an existing file, or a word followed by "=" that is no keyword, is an error. DOS
  /// took such words as values and wrapped numbers.
  bool strict_words = true;
  /// Linux: the length of the buffers a name is read into (positional rows, "=" values,
  /// response-file names and lines), enough for any path; 0 keeps the DOS buffers of the
  /// table (80 for positional rows and response-file names, 130 for values).
  int path_buffer = 0;
  /// The response files read, so that no output of the run is ever written over one.
  std::vector<platform::FileId> files_read{};
  /// Opens a response file for reading; empty = std::fopen(name, "r"). Lets tests and the
  /// fuzzer serve response files from memory.
  std::function<std::FILE*(const std::string& name)> open_response{};
};

/// Parses the program's arguments, joined with single blanks into one command tail.
/// Ends the program (suite::end_program) on every error, with the documented status.
void parse_command_line(ParserState& state, int argc, const char* const* argv);

/// Parses one line of words in place; the command tail with in_response_file false,
/// each response-file line with it true.
void parse_line(ParserState& state, std::string& text, bool in_response_file);

/// Prints the banner on `stream` unless it was printed already this run.
void show_banner(ParserState& state, std::FILE* stream);

/// Prints the paged usage screen and ends the program: with 1 after an error, or when
/// asked for under DOS rules; with 0 when asked for under Linux rules (`unix_words`).
[[noreturn]] void show_usage(ParserState& state, bool asked = false);

/// Where the parser's messages go: `messages`, else `out`.
std::FILE* message_stream(const ParserState& state);

/// Where a program's messages go under `rule`: on Linux `err`, so that standard output
/// carries only what was asked for; on DOS `out`, its one console.
inline std::FILE* messages_under(ValueCase rule, std::FILE* out, std::FILE* err) {
  return rule == ValueCase::upper ? out : err;
}

/// Sets what the platform's rule decides for every program's parse, once `state.out` and
/// `state.err` are set: the value case, where messages go, whether paths and "-" words
/// can be switches, and under Linux rules its words, strict words and buffers long
/// enough for any path.
void use_platform_rules(ParserState& state, ValueCase rule);

/// Longest response file read: more is no list of commands (@/dev/zero would never end).
inline constexpr long kMaxResponseBytes = 1L << 20;

/// Parses the lines of an open response file, as "@file" does after opening it; `name`
/// is for the message when the file is longer than kMaxResponseBytes.
void parse_response_stream(ParserState& state, std::FILE* file, const std::string& name = "");

// ---- Tables written as constexpr data -------------------------------------------------
// A program writes its rows once against its settings struct, with member pointers as
// targets; the compiler checks the table's own rules, and bind_cmd_rows turns the rows
// into the CMD_ENTRY array for one settings object.

/// The member of a settings struct `S` that a row stores into.
template <typename S>
using CmdTarget = std::variant<std::monostate, std::int16_t S::*, std::uint16_t S::*,
                               std::int32_t S::*, std::uint32_t S::*,
                               std::optional<std::string> S::*, LLIST* S::*>;

/// A CMD_ENTRY row before it is bound to a settings object; fields in CMD_ENTRY's order.
template <typename S>
struct CmdRow {
  const char* name = nullptr;
  const char* usage = "";
  const char* help = "";
  std::int16_t lines = 1;
  std::uint16_t flag = 0;
  CmdTarget<S> value{};
  std::int16_t max_len = 0;
  const char* default_text = nullptr;
  std::int64_t min_value = INT64_MIN;
  std::int64_t max_value = INT64_MAX;
};

/// Longest element the parser reads into its buffers, and so the largest `max_len`.
inline constexpr int CMD_ELEMENT_BUFFER = 130;

namespace cmd_table_rules {

constexpr bool starts_with(const char* text, const char* prefix) {
  for (std::size_t i = 0; prefix[i] != '\0'; ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

constexpr bool has_lower_case(const char* text) {
  for (std::size_t i = 0; text[i] != '\0'; ++i)
    if (text[i] >= 'a' && text[i] <= 'z') return true;
  return false;
}

/// The kind bits that a row's target must be able to hold.
template <typename S>
constexpr bool target_fits(std::uint16_t flag, const CmdTarget<S>& value) {
  constexpr std::uint16_t numeric16 = CMD_INT | CMD_INT4;
  constexpr std::uint16_t numeric32 = CMD_LONG | CMD_LONG2;
  const bool int16_target = std::holds_alternative<std::int16_t S::*>(value) ||
                            std::holds_alternative<std::uint16_t S::*>(value);
  const bool int32_target = std::holds_alternative<std::int32_t S::*>(value) ||
                            std::holds_alternative<std::uint32_t S::*>(value);
  if (flag & CMD_LIST) {
    // Lists hold texts or 16-bit numbers only.
    const bool kind_ok = ((flag & CMD_CHAR) != 0) != ((flag & numeric16) != 0) && !(flag & numeric32);
    return kind_ok && std::holds_alternative<LLIST* S::*>(value);
  }
  if (flag & CMD_CHAR) return std::holds_alternative<std::optional<std::string> S::*>(value);
  if (flag & numeric32) return int32_target;
  if (flag & (numeric16 | CMD_TOGGLE)) return int16_target;
  return std::holds_alternative<std::monostate>(value);
}

}  // namespace cmd_table_rules

/// The rules every table keeps: the positional row (if any) first and only there, keywords
/// upper case and none the start of another (matching has no preference for an exact
/// match), each flag matching its target type, lengths within the parser's buffers.
template <typename S, std::size_t N>
constexpr bool cmd_rows_valid(const std::array<CmdRow<S>, N>& rows) {
  for (std::size_t r = 0; r < N; ++r) {
    const CmdRow<S>& row = rows[r];
    if (row.name == nullptr || row.usage == nullptr || row.help == nullptr) return false;
    if (row.lines < 1 || row.max_len < 0 || row.max_len > CMD_ELEMENT_BUFFER) return false;
    if (row.min_value > row.max_value) return false;
    if (!cmd_table_rules::target_fits<S>(row.flag, row.value)) return false;
    if (cmd_table_rules::has_lower_case(row.name)) return false;
    const bool positional = row.name[0] == '\0';
    if (positional && (r != 0 || !(row.flag & CMD_CHAR) || row.max_len < 3)) return false;
    if ((row.flag & CMD_CHAR) && (row.flag & CMD_LIST) && row.max_len < 3) return false;
    for (std::size_t o = 0; o < N; ++o)
      if (o != r && !positional && rows[o].name != nullptr && rows[o].name[0] != '\0' &&
          cmd_table_rules::starts_with(rows[o].name, row.name))
        return false;
  }
  return true;
}

/// The CMD_ENTRY array of `rows` storing into `settings` (borrowed), ended by the end row.
template <typename S, std::size_t N>
std::vector<CMD_ENTRY> bind_cmd_rows(const std::array<CmdRow<S>, N>& rows, S& settings) {
  std::vector<CMD_ENTRY> table;
  table.reserve(N + 1);
  for (const CmdRow<S>& row : rows) {
    CmdValue value = std::visit(
        [&settings](auto member) -> CmdValue {
          if constexpr (std::is_same_v<decltype(member), std::monostate>) {
            return std::monostate{};
          } else {
            return &(settings.*member);
          }
        },
        row.value);
    table.push_back(CMD_ENTRY{.name = row.name, .usage = row.usage, .help = row.help,
                              .lines = row.lines, .flag = row.flag, .value = value,
                              .max_len = row.max_len, .default_text = row.default_text,
                              .min_value = row.min_value, .max_value = row.max_value});
  }
  table.push_back(CMD_ENTRY{});
  return table;
}

}  // namespace suite
