// VIGILUX bound to the simulated DOS: its platform operations made as the DOS calls and
// memory reads they stand for, and the interrupt stubs of the resident copy (INT 21h
// entry, INT 16h control handler, INT 24h and do-nothing handlers).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/dos_names.h"
#include "capture/dos_services.h"
#include "capture/io_filter.h"
#include "capture/resident.h"
#include "platform/sim/dos/sim_dos.h"

namespace platform::sim {

/// The capture's platform operations on the simulated DOS. DOS services are asked for
/// with INT 21h from the current program, so inside the entry they are nested calls.
class SimDosServices final : public capture::DosServices,
                             public capture::InterruptControl,
                             public capture::ResidentMemory {
 public:
  /// A work area of VIGILUX's own for the buffers its DOS calls pass (2 KB).
  static constexpr std::uint16_t kScratchSegment = 0x0080;

  explicit SimDosServices(SimDos& dos) : dos_(dos), previous_int21(dos.dos_handler()) {}

  std::size_t name_limit() const override { return capture::kDosNameLimit; }
  std::uint16_t last_standard_handle() const override { return capture::kDosLastStandardHandle; }
  std::optional<std::string> full_path(std::string_view name, std::size_t limit) override {
    return capture::dos_full_path(*this, name, limit);
  }
  std::string name_record_path(std::string_view name) override { return std::string(name); }
  capture::LogName log_file_name(std::string_view name) override { return capture::dos_log_file_name(*this, name); }
  capture::CallResult pass_on(const capture::CallerRegs& regs) override;
  std::uint16_t current_psp() override;
  std::string read_string(std::uint16_t segment, std::uint16_t offset, std::size_t max_chars) override;
  void read_memory(std::uint16_t segment, std::uint16_t offset, std::span<std::uint8_t> out) override;
  std::uint8_t job_file_entry(std::uint16_t psp, std::uint16_t handle) override;
  std::uint8_t current_drive() override;
  std::optional<std::string> current_directory(std::uint8_t drive) override;
  std::uint32_t bios_ticks() override;
  std::int32_t seconds_since_1970() override;
  void write_caller_stdout(std::string_view text) override;
  capture::LogOpenResult log_open(std::string_view name) override;
  std::optional<std::uint64_t> log_seek_end(std::uint16_t handle) override;
  capture::LogWriteResult log_write(std::uint16_t handle, std::span<const std::uint8_t> bytes) override;
  bool log_truncate(std::uint16_t handle, std::uint64_t size) override;
  bool log_close(std::uint16_t handle) override;
  std::string error_text(std::uint16_t error) override { return dos_error_text(error); }

  capture::FarPtr get_vector(std::uint8_t number) override { return dos_.vector(number); }
  void set_vector(std::uint8_t number, capture::FarPtr handler) override { dos_.set_vector(number, handler); }
  void disable_interrupts() override { dos_.cli(); }
  void enable_interrupts() override { dos_.sti(); }
  capture::FarPtr switch_stack(capture::FarPtr top) override { return dos_.switch_stack(top); }

  std::uint8_t read_byte(std::uint16_t segment, std::uint16_t offset) override { return dos_.peek(segment, offset); }
  std::uint16_t read_word(std::uint16_t segment, std::uint16_t offset) override {
    return dos_.peek_word(segment, offset);
  }
  bool free_block(std::uint16_t segment) override;

 private:
  Cpu call(capture::CallerRegs regs);

  SimDos& dos_;

 public:
  /// The INT 21h handler calls are passed on to: DOS, or what was there before VIGILUX.
  capture::FarPtr previous_int21;
};

/// Runs VIGILUX on the simulated DOS, as a program loaded by the current process, and
/// keeps the resident copies it leaves behind.
class SimVigilux final : public capture::ResidentControl {
 public:
  /// Paragraphs of VIGILUX's memory block: code, a small data area and the PSP.
  static constexpr std::uint16_t kImageParagraphs = 0x0180;

  explicit SimVigilux(SimDos& dos) : dos_(dos), services_(dos) {}

  /// DOS's command line: "/" switches only, every refusal on the console.
  capture::CommandLine command_line() const override { return {}; }

  /// One run of VIGILUX with `args`; returns its exit status. The run's PSP ends with it
  /// unless it went resident.
  int run(const std::vector<std::string>& args);

  /// The resident copy of the latest install, or nullptr.
  capture::Resident* resident() { return bindings_.empty() ? nullptr : bindings_.back()->resident.get(); }

  /// While set, every heap test fails.
  bool heap_fails = false;

  std::uint16_t control_call(std::uint16_t bx, std::uint16_t cx) override;
  bool private_call(std::uint8_t al) override;
  std::uint16_t own_psp() override;
  bool heap_test() override;
  int go_resident(std::unique_ptr<capture::Resident> resident) override;
  void write_stdout(std::string_view text) override;
  void write_stderr(std::string_view text) override;

 private:
  struct Binding {
    std::unique_ptr<capture::Resident> resident;
    SimDosServices services;
  };
  void write_handle(std::uint16_t handle, std::string_view text);

  SimDos& dos_;
  SimDosServices services_;
  bool went_resident_ = false;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace platform::sim
