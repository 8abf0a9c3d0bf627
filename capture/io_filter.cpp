#include "capture/io_filter.h"

#include <algorithm>

#include "capture/capture_log.h"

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

/// Clears filter_busy on every return.
struct BusyGuard {
  explicit BusyGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyGuard() { flag_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool& flag_;
};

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
    case Record::name:
      hand_on(log, dos,
              capture_log::name_body(rule.function,
                                     dos.name_record_path(dos.read_string(regs.DS, regs.DX, dos.name_limit()))));
      return;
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
  std::string name = dos.read_string(regs.DS, name_offset, dos.name_limit());
  // A name that cannot be expanded is recorded as the caller gave it (cut to 79 by the
  // builder), so the record stays well formed and the analyser still sees the file.
  std::string path = dos.full_path(name, capture_log::kMaxFullPath).value_or(name);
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
      if (regs.BX <= dos.last_standard_handle() && !dos.standard_handle_is_file(regs.BX)) return FilterResult::chain;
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
