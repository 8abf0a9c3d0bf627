#include "common/parsecmd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "common/ascii.h"
#include "common/program_exit.h"
#include "common/shown_name.h"

namespace suite {

namespace {

constexpr char kModule[] = "parsecmd";

// A response-file line is read into 130 bytes: at most 129 characters per line.
constexpr std::size_t kResponseLine = 129;

enum class CmdError { equal_sign, list, memory, delimiter };

struct CmdErrorFormat {
  const char* format;  ///< takes the row's name as its %s
  bool help_hint;      ///< followed by "Type ... /? for help"
};

constexpr CmdErrorFormat cmd_error_table[]{
    {"Error: equal sign missing after %s \n", true},
    {"Error: Unable to add a value to the %s list\n", false},
    {"Error: Unable to allocate memory for %s\n", false},
    {"Error: invalid delimiter (',' missing) for parameter %s\n", true},
};
static_assert(std::size(cmd_error_table) == static_cast<std::size_t>(CmdError::delimiter) + 1);

/// Where the arguments of a command line lie in the tail they were joined into.
struct ArgumentMap {
  /// True where a blank lies inside one argument ("my log.log" quoted in the shell), so
  /// that it stays part of the word instead of parting two words.
  std::vector<bool> kept_blanks;
  /// For each position of the tail, the end of the argument that holds it.
  std::vector<std::size_t> argument_end;
  /// True where an argument after "--" lies: a name, whatever it starts with.
  std::vector<bool> literal;
};

/// The line being parsed and the parse position in it; the end reads as a zero byte.
struct Cursor {
  const std::string& text;
  std::size_t pos = 0;
  const ArgumentMap* arguments = nullptr;  ///< command line only

  char at() const { return pos < text.size() ? text[pos] : '\0'; }
  bool in_literal() const { return arguments != nullptr && pos < arguments->literal.size() && arguments->literal[pos]; }
  bool at_end() const { return pos >= text.size(); }
  bool at_separator_blank() const {
    return at() == ' ' && (arguments == nullptr || !arguments->kept_blanks[pos]);
  }
  void skip_blanks() {
    while (pos < text.size() && at_separator_blank()) ++pos;
  }
};

bool ends_element(const Cursor& cursor) {
  const char c = cursor.at();
  return c == '=' || c == ',' || c == ')' || cursor.at_separator_blank();
}

[[noreturn]] void cmd_error(ParserState& state, CmdError error, const CMD_ENTRY& row) {
  const CmdErrorFormat& entry = cmd_error_table[static_cast<std::size_t>(error)];
  show_banner(state, state.err);
  std::fprintf(message_stream(state), entry.format, row.name);
  if (entry.help_hint) std::fprintf(message_stream(state), "\nType %s /? for help\n\n", state.texts.prog_name);
  suite::end_program(2);
}

/// The buffer a name is read into: the DOS length, or the Linux path buffer when longer.
int name_buffer(const ParserState& state, int dos_length) {
  return std::max(dos_length, state.path_buffer);
}

[[noreturn]] void element_too_long(ParserState& state, const std::string& copied, int limit) {
  show_banner(state, message_stream(state));
  // exact text, kept as users know it
  std::fprintf(message_stream(state), "ERROR: Element (\"%s\") is too long,\n       Length should be less then %d\n",
               ShownName(copied).c_str(), limit);
  suite::end_program(1);
}

/// Reads one element of at most limit - 2 characters, stopping before "=", " ", "," or ")".
std::string get_element(ParserState& state, Cursor& cursor, int limit) {
  cursor.skip_blanks();
  std::string element;
  while (!cursor.at_end() && !ends_element(cursor)) {
    element += cursor.at();
    ++cursor.pos;
    if (static_cast<int>(element.size()) >= limit - 1) element_too_long(state, element, limit);
  }
  return element;
}

void parse_words(ParserState& state, std::string& text, bool in_response_file,
                 const ArgumentMap* arguments);

/// A text value. On the command line a name is one argument, so its value runs to the end
/// of that argument: ",", ")" and "=" are part of names there ("x(1).log", "r,1.out"); a
/// value that starts with "(" is a list, and a response-file line keeps the word rules.
std::string get_value(ParserState& state, Cursor& cursor, int limit) {
  cursor.skip_blanks();
  if (cursor.arguments == nullptr || cursor.at_end() || cursor.at() == '(')
    return get_element(state, cursor, limit);
  const std::size_t end = std::min(cursor.arguments->argument_end[cursor.pos], cursor.text.size());
  std::string value = cursor.text.substr(cursor.pos, end - cursor.pos);
  // A whole argument that looks like a switch ("/o=" followed by "/existing=n") is the next
  // switch, not a forgotten name: it is read as a word, as before, and ends in an error.
  const bool starts_argument = cursor.pos == 0 || cursor.text[cursor.pos - 1] == ' ';
  const bool switch_like = !cursor.in_literal() &&
                           (value[0] == '/' || (value[0] == '-' && state.dash_is_switch)) &&
                           value.find('/', 1) == std::string::npos;
  if (starts_argument && switch_like) return get_element(state, cursor, limit);
  value.erase(value.find_last_not_of(' ') + 1);
  if (static_cast<int>(value.size()) >= limit - 1)
    element_too_long(state, value.substr(0, static_cast<std::size_t>(std::max(limit - 1, 0))), limit);
  cursor.pos = end;
  return value;
}

enum class Found { comment, ambiguous, not_found, row };

struct Lookup {
  Found found;
  std::size_t row = 0;  ///< CmdNbr when found is Found::row
};

bool name_matches(const ParserState& state, const std::string& word, const CMD_ENTRY& entry) {
  const std::size_t name_len = std::strlen(entry.name);
  // A longer attached name must be typed in full, so that its value always starts
  // inside the word; "@" is one character and behaves as with any other row.
  if ((entry.flag & CMD_ATTACHED) && word.size() < name_len) return false;
  // A word longer than a keyword is a typing error there, not the keyword ("/COUNTT").
  if (state.strict_words && name_len != 0 && !(entry.flag & CMD_ATTACHED) && word.size() > name_len)
    return false;
  const std::size_t n = std::min(word.size(), name_len);
  for (std::size_t i = 0; i < n; ++i) {
    char c = word[i];
    if (i == 0 && c == '-' && state.dash_is_switch) c = '/';
    if (suite::ascii_upper(c) != entry.name[i]) return false;
  }
  return true;
}

/// The positional row, if the table has one.
std::optional<std::size_t> positional_row(const ParserState& state) {
  if (state.cmd_array[0].name != nullptr && state.cmd_array[0].name[0] == '\0') return 0;
  return std::nullopt;
}

Lookup find_command(const ParserState& state, const std::string& word) {
  // A lone "-" names standard input, where a program reads one; as a switch it would
  // start every keyword at once.
  if (state.unix_words && word == "-") {
    if (const auto row = positional_row(state)) return {Found::row, *row};
    return {Found::not_found};
  }
  if (!word.empty() && word[0] == ';') return {Found::comment};
  // An empty word (the line goes on with "=", "," or ")") matches every row; it is taken
  // as ambiguous even in a table of one keyword, where it could only loop on the same spot.
  if (word.empty()) return {Found::ambiguous};
  const CMD_ENTRY* cmd_array = state.cmd_array;
  // A "/" after the first character makes the word a path, never a switch; only an
  // attached row (the "@" of a response file) may still take it, its value holds the path.
  const bool is_path = state.paths_are_not_switches && word.find('/', 1) != std::string::npos;
  int named = 0;
  int older = 0;  // named rows that are no later addition cut short
  bool any = false;
  std::size_t last = 0, last_older = 0;
  for (std::size_t r = 0; cmd_array[r].name != nullptr; ++r) {
    const CMD_ENTRY& entry = cmd_array[r];
    const bool positional = entry.name[0] == '\0';
    if (is_path && !positional && !(entry.flag & CMD_ATTACHED)) continue;
    if (!name_matches(state, word, entry)) continue;
    if (!positional) {
      ++named;
      if (!(entry.flag & CMD_LATER) || word.size() >= std::strlen(entry.name)) {
        ++older;
        last_older = r;
      }
    }
    any = true;
    last = r;
  }
  if (!any) return {Found::not_found};
  // A row added later takes no abbreviation away from the rows users already type.
  if (named > 1 && older == 1) return {Found::row, last_older};
  if (named > 1) return {Found::ambiguous};
  return {Found::row, last};
}

std::int32_t to_number(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr && text[i] != '\0') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint32_t value = 0;  // no overflow test: the value wraps in 32 bits
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10U + static_cast<std::uint32_t>(text[i] - '0');
  if (negative) value = 0U - value;
  return static_cast<std::int32_t>(value);
}

template <typename T>
T* target_of(const CMD_ENTRY& row) {
  T* const* held = std::get_if<T*>(&row.value);
  T* target = held != nullptr ? *held : nullptr;
  SUITE_ASSERT(kModule, target != NULL);
  return target;
}

void store_number(const CMD_ENTRY& row, std::int32_t converted) {
  // Bit 0x004 is taken as one more 16-bit kind, like CMD_INT: no table uses it, and
  // storing a 32-bit value that was never computed would only ever store garbage.
  const bool wide = (row.flag & (CMD_LONG | CMD_LONG2)) != 0;
  const std::int32_t value = wide ? converted : static_cast<std::int16_t>(converted);
  std::visit(
      [value](auto target) {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, std::int16_t*> || std::is_same_v<T, std::uint16_t*> ||
                      std::is_same_v<T, std::int32_t*> || std::is_same_v<T, std::uint32_t*>) {
          SUITE_ASSERT(kModule, target != NULL);
          *target = static_cast<std::remove_pointer_t<T>>(value);
        }
      },
      row.value);
}

void store_text(ParserState& state, const CMD_ENTRY& row, const std::string& value) {
  std::optional<std::string>* target = target_of<std::optional<std::string>>(row);
  try {
    *target = value;
  } catch (const std::bad_alloc&) {
    cmd_error(state, CmdError::memory, row);
  }
}

/// The row's list, created with elements of `elem_size` bytes when it holds none yet.
LLIST* list_of(ParserState& state, const CMD_ENTRY& row, int elem_size) {
  LLIST** target = target_of<LLIST*>(row);
  if (*target == nullptr) {
    if (elem_size <= 0) cmd_error(state, CmdError::list, row);
    *target = llist_create(static_cast<std::uint16_t>(elem_size));
    if (*target == nullptr) cmd_error(state, CmdError::list, row);
  }
  return *target;
}

void append_number(ParserState& state, const CMD_ENTRY& row, LLIST* list, const std::string& value) {
  const std::int16_t number = static_cast<std::int16_t>(to_number(value));
  if (llist_add(list, &number) == nullptr) cmd_error(state, CmdError::list, row);
}

void append_text(ParserState& state, const CMD_ENTRY& row, LLIST* list, const std::string& value) {
  const int elem_size = list->data_size;
  // A value that cannot keep its terminating zero in an element is refused as too long,
  // with the same limit a positional list value meets, rather than cut without a word.
  if (static_cast<int>(value.size()) > elem_size - 2)
    element_too_long(state, value.substr(0, static_cast<std::size_t>(std::max(elem_size - 1, 0))),
                     elem_size);
  std::vector<char> element(static_cast<std::size_t>(elem_size), '\0');
  std::memcpy(element.data(), value.data(), value.size());
  if (llist_add(list, element.data()) == nullptr) cmd_error(state, CmdError::list, row);
}

void check_number(ParserState& state, const CMD_ENTRY& row, const std::string& value);

void append_value(ParserState& state, const CMD_ENTRY& row, LLIST* list, const std::string& value) {
  if (row.flag & CMD_CHAR) {
    append_text(state, row, list, value);
  } else {
    check_number(state, row, value);
    append_number(state, row, list, value);
  }
}

/// "(X, Y,Z)": the cursor is on the "(".
void parse_list(ParserState& state, Cursor& cursor, std::size_t CmdNbr, LLIST* list) {
  const CMD_ENTRY* cmd_array = state.cmd_array;
  SUITE_ASSERT(kModule, (cmd_array[CmdNbr].flag & CMD_CHAR) || (cmd_array[CmdNbr].flag & CMD_INT));
  const CMD_ENTRY& row = cmd_array[CmdNbr];
  std::string value = get_element(state, cursor, CMD_ELEMENT_BUFFER);
  if (value == "(") {
    if (!cursor.at_end()) ++cursor.pos;
    value = get_element(state, cursor, CMD_ELEMENT_BUFFER);
  } else {
    value.erase(0, 1);
  }
  for (;;) {
    append_value(state, row, list, value);
    cursor.skip_blanks();
    if (cursor.at() == ')') {
      ++cursor.pos;
      return;
    }
    if (cursor.at() != ',') cmd_error(state, CmdError::delimiter, row);
    ++cursor.pos;
    // An empty value followed by "," ends the list; parsing goes on after that ",".
    if (value.empty()) return;
    value = get_element(state, cursor, CMD_ELEMENT_BUFFER);
  }
}

/// The range of the variable a numeric row stores into.
struct NumberRange {
  long long low, high;
};

NumberRange variable_range(const CMD_ENTRY& row) {
  if (row.flag & CMD_LIST) return {INT16_MIN, INT16_MAX};
  return std::visit(
      [](auto target) -> NumberRange {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_integral_v<T>)
          return {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
        else
          return {INT32_MIN, INT32_MAX};
      },
      row.value);
}

/// The values a numeric row takes: its variable's range, narrowed by the row's own bounds.
NumberRange range_of(const CMD_ENTRY& row) {
  const NumberRange variable = variable_range(row);
  return {std::max<long long>(variable.low, row.min_value), std::min<long long>(variable.high, row.max_value)};
}

/// Under strict rules, a value that is not a whole decimal number within its variable's
/// range ends the program before anything uses it (FileSize=-5 would ask for 4 GB).
void check_number(ParserState& state, const CMD_ENTRY& row, const std::string& value) {
  if (!state.strict_words) return;
  std::size_t i = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
  bool fits = i < value.size() && value.size() - i <= 18;
  for (std::size_t d = i; fits && d < value.size(); ++d) fits = value[d] >= '0' && value[d] <= '9';
  const NumberRange range = range_of(row);
  if (fits) {
    const long long number = std::stoll(value);
    fits = number >= range.low && number <= range.high;
  }
  if (fits) return;
  show_banner(state, state.err);
  std::fprintf(message_stream(state), "Error: \"%s\" is not a number from %lld to %lld for %s\n", ShownName(value).c_str(),
               range.low, range.high, row.name);
  std::fprintf(message_stream(state), "\nType %s /? for help\n\n", state.texts.prog_name);
  suite::end_program(2);
}

/// Reads a numeric element and checks it.
std::string number_element(ParserState& state, Cursor& cursor, const CMD_ENTRY& row) {
  std::string value = get_element(state, cursor, CMD_ELEMENT_BUFFER);
  check_number(state, row, value);
  return value;
}

void parse_number(ParserState& state, Cursor& cursor, std::size_t CmdNbr) {
  const CMD_ENTRY& row = state.cmd_array[CmdNbr];
  cursor.skip_blanks();
  if (cursor.at() != '=') cmd_error(state, CmdError::equal_sign, row);
  ++cursor.pos;
  cursor.skip_blanks();
  if (row.flag & CMD_LIST) {
    LLIST* list = list_of(state, row, sizeof(std::int16_t));
    if (cursor.at() == '(') {
      parse_list(state, cursor, CmdNbr, list);
      return;
    }
    append_number(state, row, list, number_element(state, cursor, row));
    return;
  }
  store_number(row, to_number(number_element(state, cursor, row)));
}

void parse_text(ParserState& state, Cursor& cursor, std::size_t CmdNbr) {
  const CMD_ENTRY& row = state.cmd_array[CmdNbr];
  if (row.name[0] == '\0') {
    const int buffer = name_buffer(state, row.max_len);
    const std::string value = get_value(state, cursor, buffer);
    if (row.flag & CMD_LIST) {
      append_text(state, row, list_of(state, row, buffer), value);
      return;
    }
    std::optional<std::string>* target = target_of<std::optional<std::string>>(row);
    if (target->has_value()) {
      show_banner(state, state.err);
      std::fprintf(message_stream(state), "WARNING: \"%s\" was already defined (%s)\n", row.usage,
                   ShownName(**target).c_str());
      return;
    }
    store_text(state, row, value);
    return;
  }

  cursor.skip_blanks();
  if (cursor.at() == '=') {
    ++cursor.pos;
    if (row.flag & CMD_LIST) {
      LLIST* list = list_of(state, row, row.max_len);
      if (cursor.at() == '(') {
        parse_list(state, cursor, CmdNbr, list);
        return;
      }
      append_text(state, row, list, get_value(state, cursor, CMD_ELEMENT_BUFFER));
      return;
    }
    store_text(state, row, get_value(state, cursor, name_buffer(state, CMD_ELEMENT_BUFFER)));
    return;
  }
  if (row.default_text != nullptr) {
    if (row.flag & CMD_LIST)
      append_text(state, row, list_of(state, row, row.max_len), row.default_text);
    else
      store_text(state, row, row.default_text);
    // "DEFAULT" asks the program to work out a name of its own, so it goes without a word.
    if (std::strcmp(row.default_text, "DEFAULT") != 0) {
      show_banner(state, state.err);
      std::fprintf(message_stream(state), "Warning: %s defaulting to %s\n", row.name, row.default_text);
    }
    return;
  }
  if (row.flag & CMD_ATTACHED) {
    store_text(state, row, get_element(state, cursor, name_buffer(state, CMD_ELEMENT_BUFFER)));
    return;
  }
  cmd_error(state, CmdError::equal_sign, row);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void read_response_file(ParserState& state, Cursor& cursor) {
  const std::string name = get_value(state, cursor, name_buffer(state, MAXPATH));
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(
      state.open_response ? state.open_response(name) : std::fopen(name.c_str(), "r"));
  // A directory opens for reading on Linux but has no lines: it is refused like a
  // missing file instead of being read as an empty response file.
  if (file != nullptr && fileno(file.get()) >= 0 && platform::is_folder(fileno(file.get()))) {
    file.reset();
    errno = EISDIR;
  }
  if (file == nullptr) {
    const int error = errno;
    show_banner(state, state.err);
    if (state.unix_words)
      std::fprintf(message_stream(state), "Error: Could not open response file \"%s\": %s\n", ShownName(name).c_str(),
                   std::strerror(error != 0 ? error : ENOENT));
    else
      std::fprintf(message_stream(state), "Error: Could not open response file \"%s\"\n", ShownName(name).c_str());
    suite::end_program(2);
  }
  if (fileno(file.get()) >= 0)
    if (const auto id = platform::file_id(fileno(file.get()))) state.files_read.push_back(*id);
  parse_response_stream(state, file.get(), name);
}

/// Under strict rules, a word that reached the positional row although it looks like a
/// switch (and names no file), or that is followed by "=", was meant as a keyword: taking it
/// as a value would let a typing error pass in silence.
void refuse_unknown_word(ParserState& state, const std::string& word, bool followed_by_equal) {
  if (!state.strict_words || (state.unix_words && word == "-")) return;
  const bool switch_like = (word[0] == '/' || (word[0] == '-' && state.dash_is_switch)) &&
                           word.find('/', 1) == std::string::npos;
  const char* what = nullptr;
  std::error_code error;
  if (switch_like && !std::filesystem::exists(std::filesystem::symlink_status(word, error)))
    what = "Unknown switch";
  else if (followed_by_equal)
    what = "Unknown keyword";
  if (what == nullptr) return;
  show_banner(state, message_stream(state));
  std::fprintf(message_stream(state), "%s (%s) \n\n Type %s /? for help \n", what, ShownName(word).c_str(),
               state.texts.prog_name);
  suite::end_program(2);
}

}  // namespace

void parse_response_stream(ParserState& state, std::FILE* file, const std::string& name) {
  std::string line;
  long bytes = 0;
  for (;;) {
    line.clear();
    bool read_any = false;
    // Longer lines go on as the next line, as a 130-byte line buffer reads them; on Linux
    // the buffer holds a keyword and a whole path.
    const std::size_t line_limit =
        kResponseLine + static_cast<std::size_t>(std::max(state.path_buffer, 0));
    while (line.size() < line_limit) {
      int c = std::getc(file);
      if (c == EOF) break;
      read_any = true;
      if (++bytes > kMaxResponseBytes) {
        show_banner(state, state.err);
        std::fprintf(message_stream(state), "Error: Response file \"%s\" is longer than %ld bytes\n",
                     ShownName(name).c_str(), kMaxResponseBytes);
        suite::end_program(2);
      }
      if (c == '\r') {  // text-mode read: a carriage return before a line feed is dropped
        const int next = std::getc(file);
        if (next == '\n')
          c = '\n';
        else if (next != EOF)
          std::ungetc(next, file);
      }
      line += static_cast<char>(c);
      if (c == '\n') break;
    }
    if (!read_any) return;
    if (line.back() == '\n') line.pop_back();
    // A line's text ends at a zero byte, so a line that starts with one has no text
    // and is skipped like an empty line; the file is not refused for it.
    parse_line(state, line, true);
  }
}

void parse_line(ParserState& state, std::string& text, bool in_response_file) {
  parse_words(state, text, in_response_file, nullptr);
}

namespace {

void parse_words(ParserState& state, std::string& text, bool in_response_file,
                 const ArgumentMap* arguments) {
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  if (state.value_case == ValueCase::upper)
    suite::ascii_upper_in_place(text);

  Cursor cursor{text, 0, arguments};
  const CMD_ENTRY* switch_before = nullptr;  // the row just read, when it takes no value
  for (;;) {
    cursor.skip_blanks();
    if (cursor.at_end()) return;
    const std::size_t start = cursor.pos;
    if (cursor.in_literal()) {
      // After "--" a word is a name even when it starts with "/", "-" or "@".
      const std::optional<std::size_t> row = positional_row(state);
      if (!row) {
        const std::string name = text.substr(start, arguments->argument_end[start] - start);
        show_banner(state, message_stream(state));
        std::fprintf(message_stream(state), "Command not found (%s) \n\n Type %s /? for help \n",
                     ShownName(name).c_str(),
                     state.texts.prog_name);
        suite::end_program(2);
      }
      parse_text(state, cursor, *row);
      switch_before = nullptr;
      continue;
    }
    const std::string word = get_element(state, cursor, name_buffer(state, CMD_ELEMENT_BUFFER));
    const Lookup lookup = find_command(state, word);
    if (lookup.found == Found::comment) return;
    if (lookup.found != Found::row) {
      std::string shown = word;
      // An empty word is an "=", "," or ")" no row took: under strict rules the text from
      // there is named, and a value given to a switch that takes none is called that.
      if (word.empty() && state.strict_words) {
        Cursor rest = cursor;
        while (!rest.at_end() && !rest.at_separator_blank()) ++rest.pos;
        shown = text.substr(start, rest.pos - start);
        if (switch_before != nullptr && cursor.at() == '=') {
          show_banner(state, state.err);
          std::fprintf(message_stream(state), "Error: %s takes no value (\"%s\")\n\nType %s /? for help\n\n",
                       switch_before->name, ShownName(shown).c_str(), state.texts.prog_name);
          suite::end_program(2);
        }
      }
      show_banner(state, message_stream(state));
      std::fputs(lookup.found == Found::ambiguous ? "Ambiguous command" : "Command not found",
                 message_stream(state));
      std::fprintf(message_stream(state), " (%s) \n\n Type %s /? for help \n", ShownName(shown).c_str(),
                   state.texts.prog_name);
      suite::end_program(2);
    }
    const std::size_t CmdNbr = lookup.row;
    const CMD_ENTRY& row = state.cmd_array[CmdNbr];
    switch_before = (row.flag & ~CMD_LATER) == CMD_TOGGLE ? &row : nullptr;
    if (row.name[0] == '\0') refuse_unknown_word(state, word, cursor.at() == '=');
    if (row.name[0] == '\0')
      cursor.pos = start;
    else if (row.flag & CMD_ATTACHED)
      cursor.pos = start + std::strlen(row.name);

    if (row.flag & CMD_HELP) show_usage(state, true);
    if (row.flag & (CMD_INT | CMD_INT4 | CMD_LONG | CMD_LONG2)) parse_number(state, cursor, CmdNbr);
    if (row.flag & CMD_CHAR) parse_text(state, cursor, CmdNbr);
    if (row.flag & CMD_TOGGLE) {
      std::visit(
          [](auto target) {
            using T = decltype(target);
            if constexpr (std::is_same_v<T, std::int16_t*> || std::is_same_v<T, std::uint16_t*>) {
              SUITE_ASSERT(kModule, target != NULL);
              *target = (*target == 0) ? 1 : 0;
            }
          },
          row.value);
    }
    if (row.flag & CMD_RESPONSE) {
      // "@" alone would take the next word for the file's name, and that word is never
      // what the user meant to be read: an option, a directory, a file to be written.
      // Inside a response file nothing is read either way: the word is skipped.
      if (!in_response_file && (cursor.at_end() || cursor.at_separator_blank())) {
        show_banner(state, state.err);
        std::fprintf(message_stream(state), "Error: @ must be followed by the response file's name, with no blank between\n\n"
                                "Type %s /? for help\n\n",
                     state.texts.prog_name);
        suite::end_program(2);
      }
      if (in_response_file)
        (void)get_element(state, cursor, name_buffer(state, MAXPATH));  // an "@file" inside a response file is skipped
      else
        read_response_file(state, cursor);
    }
  }
}

}  // namespace

void parse_command_line(ParserState& state, int argc, const char* const* argv) {
  // The arguments joined with single blanks give the text of a DOS command tail. A blank
  // between other characters of one argument was quoted by the user: it belongs to the word.
  std::string tail;
  ArgumentMap arguments;
  bool literal = false;  // after "--"
  bool first = true;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (state.unix_words && !literal) {
      if (word == "--") {
        literal = true;
        continue;
      }
      if (word == "--help") show_usage(state, true);
      if (word == "--version") {
        std::fprintf(state.out, "%s %s\n", state.texts.prog_name, state.texts.prog_version);
        suite::end_program(0);
      }
    }
    if (!first) {
      tail += ' ';
      arguments.kept_blanks.push_back(false);
      arguments.argument_end.push_back(tail.size() - 1);
      arguments.literal.push_back(false);
    }
    first = false;
    const std::size_t first = word.find_first_not_of(' ');
    const std::size_t last = word.find_last_not_of(' ');
    const std::size_t end = tail.size() + word.size();
    for (std::size_t k = 0; k < word.size(); ++k) {
      tail += word[k];
      // Blanks next to "=" still part words: "FileSize = 5000" quoted as one argument.
      bool kept = word[k] == ' ' && first != std::string::npos && k > first && k < last;
      if (kept) {
        const std::size_t before = word.find_last_not_of(' ', k);
        const std::size_t after = word.find_first_not_of(' ', k);
        kept = word[before] != '=' && word[after] != '=';
      }
      arguments.kept_blanks.push_back(kept);
      arguments.argument_end.push_back(end);
      arguments.literal.push_back(literal);
    }
  }
  parse_words(state, tail, false, &arguments);
}

void show_banner(ParserState& state, std::FILE* stream) {
  if (state.banner_done) return;
  char head[50];
  std::snprintf(head, sizeof head, "%s (V%s):", state.texts.prog_name, state.texts.prog_version);
  std::fprintf(stream, "%-49s by Orvenna\n", head);
  std::fprintf(stream, "%s \n\n", state.texts.prog_description);
  state.banner_done = true;
}

void use_platform_rules(ParserState& state, ValueCase rule) {
  const bool linux_rules = rule == ValueCase::keep;
  state.value_case = rule;
  state.messages = messages_under(rule, state.out, state.err);
  state.unix_words = linux_rules;
  state.strict_words = linux_rules;
  // A path and a "-" switch are Linux words; DOS knows only "/" switches.
  state.paths_are_not_switches = linux_rules;
  state.dash_is_switch = linux_rules;
  if (linux_rules) state.path_buffer = kLinuxPathBuffer;
}

std::FILE* message_stream(const ParserState& state) { return state.messages != nullptr ? state.messages : state.out; }

void show_usage(ParserState& state, bool asked) {
  show_banner(state, state.err);
  // Asked for, the usage is the output; after an error it explains the error.
  std::FILE* out = asked ? state.out : message_stream(state);
  std::fprintf(out, "Usage:\n");
  std::fprintf(out, "%s %s\n\n", state.texts.prog_name, state.texts.prog_usage);
  // Only a screen is paged; after the keys run out the rest is shown non-stop.
  bool paging = out == state.out && state.console != nullptr && state.console->output_is_terminal();
  int counter = state.texts.usage_header_lines + 5;
  for (const CMD_ENTRY* row = state.cmd_array; row->name != nullptr; ++row) {
    std::fprintf(out, "    %-20s %s\n", row->usage, row->help);
    counter += row->lines;
    if (counter > 23) {
      if (paging) {
        std::fprintf(out, "[MORE] Hit any key ....\r");
        std::fflush(out);
        if (!state.console->read_key()) paging = false;
      }
      counter = 0;
    }
  }
  if (state.unix_words) {
    std::fputs("\nA switch starts with \"/\" or \"-\" and may be shortened to any start no other has.\n", out);
    if (state.texts.usage_notes != nullptr) std::fprintf(out, "%s\n", state.texts.usage_notes);
    std::fputs("--help, -? or /? shows this text, --version the version; \"--\" ends the switches.\n", out);
  }
  suite::end_program(asked && state.unix_words ? 0 : 1);
}

}  // namespace suite
