#include "capture/resident.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "common/shown_name.h"

namespace capture {

namespace {

constexpr std::array<std::string_view, 5> kUsage{
    "Usage : VIGILUX Filename | /U | /D | /E\n\n",
    "Filename : Output filename.\n",
    "/U       : Unload VIGILUX from memory if possible.\n",
    "/D       : Disable IO logging.\n",
    "/E       : Enable  IO logging.\n",
};

// The banner has the shape of the suite's other programs' banners.
constexpr const char* kProgName = "VIGILUX";
constexpr const char* kProgVersion = "1.0";
constexpr const char* kProgDescription = "Resident IO logger";

// Exit status of a control run or a failed install: 0 when it did what was asked,
// 1 otherwise, so scripts can tell.
constexpr int kSucceeded = 0;
constexpr int kFailed = 1;

constexpr std::uint8_t kLastBlock = 'Z';

constexpr std::string_view kNotLoaded = "VIGILUX not loaded: there is no capture to control.\n";

void print_banner(ResidentControl& control) {
  char title[64];
  std::snprintf(title, sizeof title, "%s (V%s):", kProgName, kProgVersion);
  char line[128];
  std::snprintf(line, sizeof line, "%-49s by Orvenna\n", title);
  control.write_stderr(line);
  std::snprintf(line, sizeof line, "%s \n\n", kProgDescription);
  control.write_stderr(line);
}

void print_error(ResidentControl& control, const std::string& name, const std::string& text) {
  // The name is the user's argument: shown as names are, so that it cannot drive the terminal.
  const std::string shown = suite::escaped_name(name);
  std::string line(shown.size() + text.size() + 8, '\0');
  int n = std::snprintf(line.data(), line.size(), "%s: %s\n", shown.c_str(), text.c_str());
  line.resize(static_cast<std::size_t>(n));
  control.write_stderr(line);
}

/// Says why a request failed, where the platform's command line says it.
void say(ResidentControl& control, std::string_view text) {
  if (control.command_line().refusals_on_stderr)
    control.write_stderr(text);
  else
    control.write_stdout(text);
}

/// The usage, on standard output when asked for, beside the error otherwise.
void print_usage(ResidentControl& control, bool asked) {
  const auto put = [&](std::string_view text) {
    if (asked) control.write_stdout(text); else say(control, text);
  };
  for (std::string_view line : kUsage) put(line);
  if (const std::string_view more = control.command_line().more_usage; !more.empty()) put(more);
}

/// The words that ask for the usage text rather than name a switch or a log.
bool is_help(const std::string& arg) { return arg == "/?" || arg == "-?" || arg == "-h" || arg == "--help"; }

/// A switch on DOS is any word starting with "/". A Linux path starts with "/" too, so
/// there a word with a further "/" is a path, and "-" serves beside "/".
bool is_switch(const CommandLine& rules, const std::string& arg) {
  if (arg.empty()) return false;
  if (!rules.linux_words) return arg[0] == '/';
  if (arg[0] == '-') return true;
  return arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

/// /D and /E have nothing to act on without a resident copy: saying so beats the silence
/// of a DOS that answers the private function itself.
bool resident_present(ResidentControl& control) {
  if (control.control_call(0, kPresenceTest) == resident_signature) return true;
  say(control, kNotLoaded);
  return false;
}

int control_run(char letter, ResidentControl& control) {
  switch (suite::ascii_upper(letter)) {
    case 'D':
      if (!resident_present(control)) return kFailed;
      // A copy that ends between the calls (killed) answers neither.
      if (!control.private_call(kFlushLog) || !control.private_call(kDisableLogging)) {
        say(control, kNotLoaded);
        return kFailed;
      }
      return kSucceeded;
    case 'E':
      if (!resident_present(control)) return kFailed;
      if (!control.private_call(kEnableLogging)) {
        say(control, kNotLoaded);
        return kFailed;
      }
      return kSucceeded;
    case 'U':
      (void)control.private_call(kFlushLog);
      if (control.control_call(control.own_psp(), kRemove) == kRemoved) {
        control.write_stdout("VIGILUX unloaded.\n");
        return kSucceeded;
      }
      say(control, "Could not unload VIGILUX.\n");
      return kFailed;
    default:
      say(control, "Invalid switch.\n");
      return kFailed;
  }
}

int install(const std::string& file_name, DosServices& dos, ResidentControl& control) {
  if (control.control_call(0, kPresenceTest) == resident_signature) {
    say(control, "VIGILUX already loaded.\n");
    return kFailed;
  }

  LogName expanded = dos.log_file_name(file_name);
  if (!expanded.path) {
    // A name with no full path of at most 79 characters (bad drive, ".." above the root,
    // too long) stops the install before anything is created.
    print_error(control, file_name, expanded.why_not);
    return kFailed;
  }
  const std::string name = *expanded.path;

  if (!control.may_go_resident()) return kFailed;

  LogOpenResult opened = dos.log_open(name);
  if (!opened.handle) {
    print_error(control, name, dos.error_text(opened.error));
    return kFailed;
  }
  auto resident = std::make_unique<Resident>();
  if (dos.log_stays_open()) {
    resident->log.held_handle = *opened.handle;
  } else {
    (void)dos.log_close(*opened.handle);
  }
  resident->log.log_file_name = name;
  log_time_stamp(resident->log, dos);

  if (!control.heap_test()) {
    if (resident->log.held_handle) (void)dos.log_close(*resident->log.held_handle);
    say(control, "Could not load VIGILUX.\n");
    return kFailed;
  }
  return control.go_resident(std::move(resident));
}

std::uint16_t remove_resident(Resident& resident, ResidentMemory& memory, InterruptControl& ints,
                              std::uint16_t asking_psp) {
  const std::uint16_t own_mcb = static_cast<std::uint16_t>(resident.data.own_psp - 1);
  const std::uint16_t size = memory.read_word(own_mcb, 3);
  const std::uint16_t next_mcb = static_cast<std::uint16_t>(own_mcb + size + 1);
  if (memory.read_byte(next_mcb, 0) == kLastBlock) return kRefusedLastBlock;
  if (memory.read_word(next_mcb, 1) != asking_psp) return kRefusedOwner;

  ints.disable_interrupts();
  ints.set_vector(0x16, resident.data.saved_int16);
  ints.set_vector(resident.data.hooked_interrupt, resident.data.saved_int21);
  ints.enable_interrupts();
  const std::uint16_t environment = memory.read_word(resident.data.own_psp, 0x2C);
  // The vectors are back already, so a block DOS will not free cannot undo the removal.
  (void)memory.free_block(environment);
  (void)memory.free_block(resident.data.own_psp);
  return kRemoved;
}

}  // namespace

bool control_call(Resident& resident, ResidentMemory& memory, InterruptControl& ints, CallerRegs& regs) {
  if (regs.AX != resident_id) return false;
  switch (regs.CX) {
    case kSetPassOn:
      resident.filter.pass_on_switch = regs.BL() != 0;
      regs.AX = 0;
      break;
    case kReadSpare:
      regs.AX = 0;
      regs.BX = 0;
      regs.CX = resident.data.spare_words[0];
      regs.DX = resident.data.spare_words[1];
      break;
    case kRemove:
      regs.AX = remove_resident(resident, memory, ints, regs.BX);
      break;
    default:
      regs.AX = resident_signature;
      break;
  }
  return true;
}

int vigilux_command(std::span<const std::string> args, DosServices& dos, ResidentControl& control) {
  print_banner(control);
  const CommandLine rules = control.command_line();
  // "--" before the name takes it as a name, whatever it starts with.
  if (rules.linux_words && args.size() == 2 && args[0] == "--") return install(args[1], dos, control);
  if (args.size() != 1) {
    print_usage(control, false);
    return kFailed;
  }
  const std::string& arg = args[0];
  if (is_help(arg)) {
    print_usage(control, true);
    return kSucceeded;
  }
  if (rules.linux_words && arg == "--version") {
    control.write_stdout(std::string(kProgName) + " " + kProgVersion + "\n");
    return kSucceeded;
  }
  if (is_switch(rules, arg)) {
    int status = control_run(arg.size() > 1 ? arg[1] : '\0', control);
    control.print_loss_report();
    return control.loss_reported() ? kFailed : status;
  }
  return install(arg, dos, control);
}

}  // namespace capture
