// A small, exact simulated DOS for driving VIGILUX's logic in tests: 1 MB of real-mode
// memory (interrupt vectors, BIOS data area, memory control blocks, PSPs with job file
// tables), a system file table, in-memory drives, directories and files, FCB and handle
// calls, find first/next, a settable clock, and fault injection.
//
// Programs are not executed: a test makes a process current with start_program and then
// issues its calls with int21/interrupt, exactly as the program's code would.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/dos_services.h"

namespace platform::sim {

using capture::CallerRegs;
using capture::FarPtr;

/// The processor state an interrupt handler sees and answers in.
struct Cpu {
  CallerRegs regs;
  bool carry = false;
};

using InterruptHandler = std::function<void(Cpu&)>;

/// DOS error codes the simulated DOS answers with.
namespace dos_error {
inline constexpr std::uint16_t file_not_found = 2, path_not_found = 3, too_many_open_files = 4,
                               access_denied = 5, invalid_handle = 6, memory_blocks_destroyed = 7,
                               insufficient_memory = 8, invalid_block = 9, invalid_access = 12,
                               invalid_drive = 15, no_more_files = 18, sharing_violation = 32,
                               lock_violation = 33, file_exists = 80, fail_on_int24 = 83;
}

/// The DOS functions the simulated DOS answers that the capture log has no name for
/// (the logged ones are capture_log::fn's).
namespace dos_fn {
inline constexpr std::uint8_t select_disk = 0x0E, current_disk = 0x19, set_dta = 0x1A,
                              set_vector = 0x25, get_date = 0x2A, get_time = 0x2C, get_dta = 0x2F,
                              get_version = 0x30, keep_process = 0x31, get_vector = 0x35,
                              make_directory = 0x39, change_directory = 0x3B, duplicate = 0x45,
                              force_duplicate = 0x46, current_directory = 0x47, allocate = 0x48,
                              free = 0x49, resize = 0x4A, terminate = 0x4C, set_psp = 0x50,
                              get_current_psp = 0x51, get_psp_address = 0x62;
}  // namespace dos_fn

/// File attributes.
inline constexpr std::uint8_t kReadOnly = 0x01;
inline constexpr std::uint8_t kDirectory = 0x10;

/// Calendar date and local time as DOS keeps them.
struct DosDateTime {
  int year = 1994, month = 6, day = 15, hour = 10, minute = 30, second = 0, hundredths = 0;
};

class SimDos {
 public:
  static constexpr std::uint16_t kFirstMcb = 0x0100;      ///< the chain's first block
  static constexpr std::uint16_t kMemoryTop = 0xA000;     ///< 640 KB
  static constexpr std::uint16_t kHandlerSegment = 0xF000;  ///< where handler addresses live
  static constexpr std::size_t kSftEntries = 40;          ///< FILES=40
  static constexpr std::uint16_t kJftSize = 20;

  /// Drives A: and C: (C current, both at their root) and a command interpreter
  /// (COMMAND.COM) as the current process.
  SimDos();
  SimDos(const SimDos&) = delete;
  SimDos& operator=(const SimDos&) = delete;

  // --- memory ------------------------------------------------------------------------
  std::uint8_t peek(std::uint16_t segment, std::uint16_t offset) const;
  void poke(std::uint16_t segment, std::uint16_t offset, std::uint8_t value);
  std::uint16_t peek_word(std::uint16_t segment, std::uint16_t offset) const;
  void poke_word(std::uint16_t segment, std::uint16_t offset, std::uint16_t value);
  void poke_bytes(std::uint16_t segment, std::uint16_t offset, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> peek_bytes(std::uint16_t segment, std::uint16_t offset, std::size_t n) const;
  /// Writes `text` and a terminating 0.
  void poke_string(std::uint16_t segment, std::uint16_t offset, std::string_view text);
  /// The zero-terminated string at segment:offset (at most `max` characters).
  std::string peek_string(std::uint16_t segment, std::uint16_t offset, std::size_t max = 65535) const;

  // --- interrupts ----------------------------------------------------------------------
  /// Gives `handler` a far address of its own, for an interrupt vector.
  FarPtr register_handler(InterruptHandler handler);
  /// Raises interrupt `number` through its vector. A vector that points at no handler
  /// is counted in stray_interrupts and changes nothing.
  void interrupt(std::uint8_t number, Cpu& cpu);
  /// Runs the handler at `handler` directly, as a far jump or call to it would.
  void call(FarPtr handler, Cpu& cpu);
  /// INT 21h from the current program.
  Cpu int21(const CallerRegs& regs);
  FarPtr vector(std::uint8_t number) const;
  void set_vector(std::uint8_t number, FarPtr handler);
  /// DOS's own INT 21h handler, as it was before anything hooked it.
  FarPtr dos_handler() const { return dos_handler_; }
  /// Performs one DOS function (the code behind dos_handler()).
  void dos_function(Cpu& cpu);
  void cli();
  void sti();
  bool interrupts_enabled() const { return interrupts_enabled_; }
  /// Vector writes made while interrupts were enabled (a handler swap must not be seen half done).
  int unguarded_vector_writes() const { return unguarded_vector_writes_; }
  int stray_interrupts() const { return stray_interrupts_; }
  FarPtr stack() const { return stack_; }
  FarPtr switch_stack(FarPtr top);

  // --- processes -----------------------------------------------------------------------
  /// Loads a program: an environment block and a memory block of `paragraphs` (PSP
  /// included) owned by it, a PSP whose parent is the current process, handles 0-4
  /// inherited; makes it the current process. Returns its PSP segment.
  std::uint16_t start_program(std::string_view name, std::uint16_t paragraphs = 0x200);
  std::uint16_t current_psp() const { return current_psp_; }
  /// Called for every AL=0 load-and-execute with the child's PSP current, before the
  /// child ends (status 0): lets a test play the child's calls.
  std::function<void(SimDos&, std::uint16_t child_psp)> on_exec;
  int last_exit_code() const { return last_exit_code_; }

  // --- memory control blocks -----------------------------------------------------------
  struct Block {
    std::uint16_t mcb;
    char type;
    std::uint16_t owner;
    std::uint16_t size;
  };
  /// The chain as it stands, first block first; stops at a damaged block.
  std::vector<Block> memory_chain() const;

  // --- drives, directories and files ---------------------------------------------------
  void add_drive(char letter);
  void remove_drive(char letter);
  /// Makes the directory (and its parents), given as "C:\APP\SUB".
  void make_directory(std::string_view path);
  /// Puts a file ("C:\APP\X.DAT") in place, replacing any file of that name.
  void put_file(std::string_view path, std::span<const std::uint8_t> bytes, std::uint8_t attributes = 0);
  void put_file(std::string_view path, std::string_view text, std::uint8_t attributes = 0);
  /// The bytes of a file, or nullopt when it does not exist.
  std::optional<std::vector<std::uint8_t>> file(std::string_view path) const;
  /// Makes `letter` the current drive and `directory` ("APP\SUB", "" for the root) its
  /// current directory.
  void set_current(char letter, std::string_view directory);
  /// Bytes every further write may still add to files (nullopt: no limit).
  std::optional<std::size_t> disk_space;

  // --- system file table ---------------------------------------------------------------
  /// Open files (references > 0) in the system file table, by entry number.
  std::map<std::uint8_t, std::string> open_entries() const;

  // --- clock ---------------------------------------------------------------------------
  void set_ticks(std::uint32_t ticks);
  std::uint32_t ticks() const;
  DosDateTime date_time;
  std::uint8_t dos_major = 5, dos_minor = 0;

  // --- console -------------------------------------------------------------------------
  std::string stdout_text;  ///< bytes written through handle 1 to the console
  std::string stderr_text;  ///< bytes written through handle 2 to the console
  std::string console_input;  ///< what reads from the console return, then end of input

  // --- fault injection -----------------------------------------------------------------
  /// The `nth` DOS function call from now (1 = the next one) with function `function`
  /// (any function when nullopt) fails with `error`, once.
  void fail_call(int nth, std::uint16_t error, std::optional<std::uint8_t> function = std::nullopt);
  /// Every open or create of `path` fails with `error` until cleared.
  void fail_opens_of(std::string_view path, std::uint16_t error);
  void clear_faults();
  /// Every file call on drive `letter` raises a critical error (INT 24h): a failing drive.
  void critical_errors_on(char letter) { critical_drive_ = letter; }
  /// What the INT 24h handlers answered, in order.
  std::vector<std::uint8_t> critical_answers;
  /// How often DOS's own INT 24h handler had to ask the user (nobody else answered).
  int critical_prompts = 0;
  /// Every DOS function performed, as its AH, in order: what was asked of DOS.
  std::vector<std::uint8_t> calls;
  /// Called as DOS starts each function, with the registers it was given.
  std::function<void(const Cpu&)> on_call;

  /// The canonical name ("C:\DIR\FILE") of `name` for the current process, as DOS
  /// resolves it; nullopt with the error when it cannot be resolved.
  std::optional<std::string> resolve(std::string_view name, std::uint16_t* error) const;

 private:
  struct File {
    std::vector<std::uint8_t> data;
    std::uint8_t attributes = 0;
  };
  struct SftEntry {
    int references = 0;
    char device = 0;  // 'C' console, 'A' auxiliary, 'P' printer; 0 for a file
    std::string name;
    std::uint32_t position = 0;
    std::uint8_t access = 0;  // 0 read, 1 write, 2 read and write
    std::uint8_t sharing = 0;
  };
  struct Lock {
    std::uint8_t entry;
    std::uint32_t offset, length;
  };
  struct Search {
    std::vector<std::string> names;  // remaining matches, file names only
    std::string directory;
  };

  std::uint32_t linear(std::uint16_t segment, std::uint16_t offset) const;
  bool fail(Cpu& cpu, std::uint16_t error);
  bool injected_fault(Cpu& cpu, std::uint8_t function);
  bool critical_error(Cpu& cpu, const std::string& name);
  FarPtr jft(std::uint16_t psp) const;
  int free_handle(std::uint16_t psp) const;
  int free_sft() const;
  std::optional<std::uint8_t> entry_of(std::uint16_t handle, Cpu& cpu);
  bool sharing_allows(const std::string& name, std::uint8_t access, std::uint8_t sharing) const;
  std::string parent_of(const std::string& name) const;
  void open_file(Cpu& cpu, const std::string& name, std::uint8_t mode, bool create, bool truncate);
  void close_handle(std::uint16_t psp, std::uint16_t handle);
  void release_entry(std::uint8_t entry);
  void read_handle(Cpu& cpu);
  void write_handle(Cpu& cpu);
  void seek_handle(Cpu& cpu);
  void lock_handle(Cpu& cpu);
  void duplicate(Cpu& cpu, bool to_given);
  void find(Cpu& cpu, bool first);
  void fcb_call(Cpu& cpu);
  void create_unique(Cpu& cpu);
  void extended_open(Cpu& cpu);
  void execute(Cpu& cpu);
  void terminate(std::uint8_t code, bool stay_resident, std::uint16_t paragraphs);
  std::optional<std::uint16_t> allocate(std::uint16_t paragraphs, std::uint16_t owner, std::uint16_t* largest);
  bool free_memory(std::uint16_t segment);
  bool resize(std::uint16_t segment, std::uint16_t paragraphs, std::uint16_t* largest);
  void merge_free();
  void write_mcb(std::uint16_t mcb, char type, std::uint16_t owner, std::uint16_t size);
  std::uint16_t make_psp(std::uint16_t segment, std::uint16_t parent, std::uint16_t environment);

  std::vector<std::uint8_t> memory_;
  std::vector<InterruptHandler> handlers_;
  FarPtr dos_handler_;
  bool interrupts_enabled_ = true;
  int unguarded_vector_writes_ = 0;
  int stray_interrupts_ = 0;
  FarPtr stack_{0x9000, 0xFFFE};
  std::uint16_t current_psp_ = 0;
  FarPtr dta_{0, 0x80};
  int last_exit_code_ = 0;
  std::uint32_t unique_counter_ = 0x5A000000;

  std::map<char, std::string> drives_;  // letter -> current directory ("" at the root)
  char current_drive_ = 'C';
  std::set<std::string> directories_;
  std::map<std::string, File> files_;
  std::array<SftEntry, kSftEntries> sft_{};
  std::vector<Lock> locks_;
  std::map<std::uint32_t, Search> searches_;  // by the DTA's linear address

  struct CallFault {
    int remaining;
    std::uint16_t error;
    std::optional<std::uint8_t> function;
  };
  std::vector<CallFault> call_faults_;
  std::map<std::string, std::uint16_t> open_faults_;
  char critical_drive_ = 0;
};

/// INT 21h as a program with its data at `data` (DS = ES) makes it, from AH, AL, BX, CX and DX.
inline Cpu int21_from(SimDos& dos, std::uint16_t data, std::uint8_t ah, std::uint8_t al = 0, std::uint16_t bx = 0,
                      std::uint16_t cx = 0, std::uint16_t dx = 0) {
  return dos.int21(CallerRegs{.AX = CallerRegs::ax(ah, al), .BX = bx, .CX = cx, .DX = dx, .DS = data, .ES = data});
}

/// The C run time's text for a DOS error code, as the install message shows it.
std::string dos_error_text(std::uint16_t error);

}  // namespace platform::sim
