#include "capture/io_filter.h"

#include <algorithm>
#include <vector>

#include "capture/capture_log.h"
#include "common/ascii.h"

namespace capture {

namespace {

namespace fn = capture_log::fn;

/// The record kind a function makes.
enum class Record { fcb, open, handle, transfer, name, find_next, lock, private_function };
/// When the record is made, relative to the DOS call.
enum class Made { before, after, not_at_all };
/// Who performs the call.
enum class Call { passed_on, performed, handled };
/// The condition under which the record is made.
enum class When {
  always,
  succeeded,          // the performed call came back without carry
  above_standard,     // BX is not one of the standard handles
  program_execution,  // AL = 0: load and execute, not an overlay
  private_sub,        // AL = FDh, FEh or FFh
};

struct FilterRule {
  std::uint8_t function;
  Record record;
  Made made;
  Call call;
  When when;
};

constexpr std::array filter_rules{
    FilterRule{fn::fcb_open, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_close, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_search_first, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_search_next, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_delete, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_read, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_write, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_create, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_random_read, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_random_write, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_block_read, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::fcb_block_write, Record::fcb, Made::before, Call::passed_on, When::always},
    FilterRule{fn::create, Record::open, Made::after, Call::performed, When::succeeded},
    FilterRule{fn::open, Record::open, Made::after, Call::performed, When::succeeded},
    FilterRule{fn::close, Record::handle, Made::before, Call::passed_on, When::above_standard},
    FilterRule{fn::read, Record::transfer, Made::after, Call::performed, When::succeeded},
    FilterRule{fn::write, Record::transfer, Made::before, Call::passed_on, When::above_standard},
    FilterRule{fn::remove, Record::name, Made::before, Call::passed_on, When::always},
    FilterRule{fn::lseek, Record::handle, Made::before, Call::passed_on, When::above_standard},
    FilterRule{fn::exec, Record::name, Made::before, Call::passed_on, When::program_execution},
    FilterRule{fn::find_first, Record::name, Made::before, Call::passed_on, When::always},
    FilterRule{fn::find_next, Record::find_next, Made::before, Call::passed_on, When::always},
    FilterRule{fn::create_unique, Record::open, Made::after, Call::performed, When::succeeded},
    FilterRule{fn::lock, Record::lock, Made::before, Call::passed_on, When::above_standard},
    FilterRule{fn::extended_open, Record::open, Made::after, Call::performed, When::succeeded},
    FilterRule{kPrivateFunction, Record::private_function, Made::not_at_all, Call::handled,
               When::private_sub},
};

constexpr bool codes_unique() {
  for (std::size_t i = 0; i < filter_rules.size(); ++i)
    for (std::size_t j = i + 1; j < filter_rules.size(); ++j)
      if (filter_rules[i].function == filter_rules[j].function) return false;
  return true;
}
static_assert(codes_unique(), "one dispatch row per function code");

// A call that is passed on can only be recorded before it, one performed here only after
// it (its result is in the record), and the private function makes no record.
constexpr bool timing_matches_performer() {
  for (const FilterRule& r : filter_rules) {
    if (r.call == Call::passed_on && r.made != Made::before) return false;
    if (r.call == Call::performed && (r.made != Made::after || r.when != When::succeeded)) return false;
    if (r.call == Call::handled && r.made != Made::not_at_all) return false;
  }
  return true;
}
static_assert(timing_matches_performer(), "record timing follows who performs the call");

const FilterRule* find_rule(std::uint8_t function) {
  auto it = std::find_if(filter_rules.begin(), filter_rules.end(),
                         [function](const FilterRule& r) { return r.function == function; });
  return it == filter_rules.end() ? nullptr : &*it;
}

/// The caller's name is copied into the 128-byte record_area with its terminating 0:
/// longer names are cut there, and a name record cuts further to what readers accept.
constexpr std::size_t kRecordAreaChars = 127;

/// The longest name an open call reads from the caller. DOS names fit the record area;
/// Linux names run to PATH_MAX, and their expansion keeps the end, so all of it is read.
std::size_t open_name_limit(const DosServices& dos) {
  return dos.path_style() == PathStyle::dos ? kRecordAreaChars : 4095;
}

/// The highest standard handle: DOS opens 0 to 4 for every program, Linux 0 to 2.
std::uint16_t last_standard_handle(const DosServices& dos) {
  return dos.path_style() == PathStyle::dos ? 4 : 2;
}

/// Clears filter_busy on every return.
struct BusyGuard {
  explicit BusyGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyGuard() { flag_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool& flag_;
};

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Piece {
  char separator;
  std::string_view component;
};

std::optional<std::string> dos_full_path(DosServices& dos, std::string_view name) {
  char drive_letter;
  std::uint8_t drive;
  std::string_view rest = name;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') {
    drive_letter = name[0];
    drive = static_cast<std::uint8_t>(suite::ascii_upper(name[0]) - 'A');
    rest = name.substr(2);
  } else {
    drive = dos.current_drive();
    drive_letter = static_cast<char>('A' + drive);
  }

  std::string joined;
  if (!rest.empty() && is_separator(rest[0])) {
    joined = std::string{drive_letter, ':'};
    joined += rest;
  } else {
    std::optional<std::string> directory = dos.current_directory(drive);
    if (!directory) return std::nullopt;
    joined = std::string{static_cast<char>('A' + drive), ':', '\\'};
    joined += *directory;
    if (!is_separator(joined.back())) joined += '\\';
    joined += rest;
  }

  // joined[2] is a separator: the tail is a sequence of (separator, component) pieces.
  std::vector<Piece> pieces;
  std::string_view tail = std::string_view(joined).substr(2);
  std::size_t i = 0;
  while (i < tail.size()) {
    char separator = tail[i++];
    std::size_t end = i;
    while (end < tail.size() && !is_separator(tail[end])) ++end;
    std::string_view component = tail.substr(i, end - i);
    i = end;
    if (component == ".") continue;
    if (component == "..") {
      if (pieces.empty()) return std::nullopt;
      pieces.pop_back();
      continue;
    }
    pieces.push_back({separator, component});
  }
  while (!pieces.empty() && pieces.back().component.empty()) pieces.pop_back();

  std::string result = joined.substr(0, 2);
  for (const Piece& p : pieces) {
    result += p.separator;
    result += p.component;
  }
  if (pieces.empty()) result += '\\';
  if (result.size() > capture_log::kMaxFullPath) return std::nullopt;
  return result;
}

}  // namespace

std::optional<std::string> posix_absolute_path(DosServices& dos, std::string_view name) {
  std::string joined;
  if (!name.empty() && name[0] == '/') {
    joined = name;
  } else {
    std::optional<std::string> directory = dos.current_directory(0);
    if (!directory) return std::nullopt;
    joined = *directory + "/";
    joined += name;
  }
  std::vector<std::string_view> components;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // The kernel takes "/.." as "/", so climbing above the root stays at the root.
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  if (components.empty()) return "/";
  std::string result;
  for (std::string_view c : components) {
    result += '/';
    result += c;
  }
  return result;
}

namespace {

std::optional<std::string> posix_full_path(DosServices& dos, std::string_view name,
                                           std::size_t limit = capture_log::kMaxFullPath) {
  std::optional<std::string> absolute = posix_absolute_path(dos, name);
  if (!absolute) return std::nullopt;
  std::string result = *absolute;
  // Too long for a record: "/..." and the path's end (75 characters in an open record),
  // so the file's own name and nearest directories survive and the name still reads as
  // a Linux path.
  if (result.size() > limit) {
    constexpr std::string_view mark = "/...";
    result = std::string(mark) + result.substr(result.size() - (limit - mark.size()));
  }
  return result;
}

void hand_on(LogBuffer& log, DosServices& dos, const capture_log::Body& body) {
  append_record(log, dos, body.view());
}

/// The record of a call that is passed on, made before the call.
void record_before(const FilterRule& rule, LogBuffer& log, DosServices& dos, const CallerRegs& regs) {
  switch (rule.record) {
    case Record::fcb:
      make_fcb_record(log, dos, regs);
      return;
    case Record::handle:
      hand_on(log, dos, capture_log::handle_body(rule.function, regs.BL(), sft_entry_of(dos, regs.BX)));
      return;
    case Record::transfer:
      hand_on(log, dos,
              capture_log::transfer_body(rule.function, regs.BL(), sft_entry_of(dos, regs.BX), regs.CX));
      return;
    case Record::lock:
      hand_on(log, dos, capture_log::lock_body(regs.BL(), sft_entry_of(dos, regs.BX), regs.AL()));
      return;
    case Record::name: {
      // A DOS name is recorded as given. A Linux name comes whole (the platform made it
      // full against the directory it was relative to) and is shortened as open paths are.
      if (dos.path_style() == PathStyle::dos) {
        hand_on(log, dos, capture_log::name_body(rule.function, dos.read_string(regs.DS, regs.DX, kRecordAreaChars)));
        return;
      }
      std::string name = dos.read_string(regs.DS, regs.DX, open_name_limit(dos));
      if (!name.empty()) name = posix_full_path(dos, name, capture_log::kMaxNameRecordPath).value_or(name);
      hand_on(log, dos, capture_log::name_body(rule.function, name));
      return;
    }
    case Record::find_next:
      hand_on(log, dos, capture_log::find_next_body());
      return;
    case Record::open:
    case Record::private_function:
      return;  // never made before a call
  }
}

/// Performs an open or a read for the caller and records its result.
FilterResult perform(const FilterRule& rule, LogBuffer& log, DosServices& dos, CallerRegs& regs) {
  CallResult result = dos.pass_on(regs);
  regs.AX = result.regs.AX;
  // The action taken (opened, created, replaced) reaches the caller as DOS gave it.
  if (rule.function == fn::extended_open) regs.CX = result.regs.CX;
  if (result.carry) return FilterResult::done_error;

  if (rule.record == Record::transfer) {
    hand_on(log, dos, capture_log::transfer_body(rule.function, regs.BL(), sft_entry_of(dos, regs.BX),
                                                 result.regs.AX));
    return FilterResult::done;
  }

  std::uint16_t name_offset = rule.function == fn::extended_open ? regs.SI : regs.DX;
  std::string name = dos.read_string(regs.DS, name_offset, open_name_limit(dos));
  // A name that cannot be expanded is recorded as the caller gave it (cut to 79 by the
  // builder), so the record stays well formed and the analyser still sees the file.
  std::string path = full_path(dos, name).value_or(name);
  hand_on(log, dos,
          capture_log::open_body(rule.function, static_cast<std::uint8_t>(regs.AX), sft_entry_of(dos, regs.AX),
                                 path));
  return FilterResult::done;
}

void set_vector_pair(InterruptControl& ints, std::uint8_t number, FarPtr handler, FarPtr& saved) {
  saved = ints.get_vector(number);
  ints.set_vector(number, handler);
}

}  // namespace

std::uint8_t sft_entry_of(DosServices& dos, std::uint16_t handle) {
  return dos.job_file_entry(dos.current_psp(), handle);
}

std::optional<std::string> full_path(DosServices& dos, std::string_view name) {
  return dos.path_style() == PathStyle::dos ? dos_full_path(dos, name) : posix_full_path(dos, name);
}

std::optional<std::string> unshortened_full_path(DosServices& dos, std::string_view name) {
  if (dos.path_style() == PathStyle::dos) return dos_full_path(dos, name);
  std::optional<std::string> absolute = posix_absolute_path(dos, name);
  if (!absolute || absolute->size() > capture_log::kMaxFullPath) return std::nullopt;
  return absolute;
}

void make_fcb_record(LogBuffer& log, DosServices& dos, const CallerRegs& regs) {
  std::uint16_t fcb = regs.DX;
  std::array<std::uint8_t, 1> first{};
  dos.read_memory(regs.DS, fcb, first);
  // An extended FCB: FFh, then a 7-byte header in front of the standard FCB.
  if (first[0] == 0xFF) fcb = static_cast<std::uint16_t>(fcb + 7);
  std::array<std::uint8_t, 12> standard{};
  dos.read_memory(regs.DS, fcb, standard);
  std::uint8_t drive = standard[0] != 0 ? standard[0] : static_cast<std::uint8_t>(dos.current_drive() + 1);
  hand_on(log, dos,
          capture_log::fcb_body(regs.AH(), static_cast<std::uint8_t>(0x40 + drive),
                                std::span<const std::uint8_t, 8>(standard.data() + 1, 8),
                                std::span<const std::uint8_t, 3>(standard.data() + 9, 3)));
}

FilterResult io_filter(FilterState& state, LogBuffer& log, DosServices& dos, CallerRegs& regs) {
  if (state.filter_busy) return FilterResult::chain;
  BusyGuard busy(state.filter_busy);

  const FilterRule* rule = find_rule(regs.AH());
  if (rule == nullptr) return FilterResult::chain;

  switch (rule->when) {
    case When::above_standard:
      if (regs.BX <= last_standard_handle(dos) && !dos.standard_handle_is_file(regs.BX)) return FilterResult::chain;
      break;
    case When::program_execution:
      if (regs.AL() != 0) return FilterResult::chain;
      break;
    case When::always:
    case When::succeeded:
    case When::private_sub:
      break;
  }

  switch (rule->call) {
    case Call::passed_on:
      record_before(*rule, log, dos, regs);
      return FilterResult::chain;
    case Call::performed:
      return perform(*rule, log, dos, regs);
    case Call::handled:
      return private_function(log, dos, regs);
  }
  return FilterResult::chain;
}

bool int21_entry(FilterState& state, LogBuffer& log, DosServices& dos, InterruptControl& ints,
                 CallerRegs& regs) {
  if (state.entry_depth != 0) {
    CallResult result = dos.pass_on(regs);
    regs = result.regs;
    return result.carry;
  }
  ++state.entry_depth;

  FarPtr saved_break, saved_control_c, saved_critical;
  std::array<FarPtr, kEmulatorVectors> saved_emulator{};
  ints.disable_interrupts();
  FarPtr caller_stack = ints.switch_stack(state.resident_stack);
  set_vector_pair(ints, 0x1B, state.do_nothing_handler, saved_break);
  set_vector_pair(ints, 0x23, state.do_nothing_handler, saved_control_c);
  set_vector_pair(ints, 0x24, state.critical_error_handler, saved_critical);
  for (std::size_t i = 0; i < kEmulatorVectors; ++i)
    set_vector_pair(ints, static_cast<std::uint8_t>(kFirstEmulatorVector + i), state.emulator_vectors[i],
                    saved_emulator[i]);
  ints.enable_interrupts();

  CallerRegs caller_regs = regs;
  FilterResult result = io_filter(state, log, dos, caller_regs);

  ints.disable_interrupts();
  for (std::size_t i = 0; i < kEmulatorVectors; ++i)
    ints.set_vector(static_cast<std::uint8_t>(kFirstEmulatorVector + i), saved_emulator[i]);
  ints.set_vector(0x1B, saved_break);
  ints.set_vector(0x23, saved_control_c);
  ints.set_vector(0x24, saved_critical);
  ints.switch_stack(caller_stack);
  ints.enable_interrupts();
  --state.entry_depth;

  switch (result) {
    case FilterResult::chain:
      if (state.pass_on_switch) {
        CallResult passed = dos.pass_on(regs);
        regs = passed.regs;
        return passed.carry;
      }
      return false;
    case FilterResult::done:
      regs = caller_regs;
      return false;
    case FilterResult::done_error:
      regs = caller_regs;
      return true;
  }
  return false;
}

}  // namespace capture
