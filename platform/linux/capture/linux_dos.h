// The capture's platform operations on Linux: the call in flight of a traced thread
// (its staged result, its names, its descriptors) and the capture log on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "capture/dos_services.h"
#include "platform/linux/capture/fd_table.h"
#include "platform/linux/capture/tracee_memory.h"

namespace platform::linux_capture {

/// The traced call that io_filter is looking at.
struct CallContext {
  pid_t tid = 0;
  TraceeView* view = nullptr;         ///< borrowed: the process that made the call
  JobFileTable* files = nullptr;      ///< borrowed from the caller's task record
  std::uint64_t name_address = 0;     ///< the program's zero-terminated name, 0 for none
  std::optional<std::string> name;    ///< a name known without reading memory
  int dirfd = -100;                   ///< AT_FDCWD or the dirfd of an *at call
  /// When set, the entry io_filter is told for every handle instead of the map's (a
  /// close that leaves the description open elsewhere is told "no entry").
  std::optional<std::uint8_t> entry;
  /// The record is about a standard handle that is followed as the regular file it
  /// refers to: its closes, writes, seeks and locks are logged as any file's.
  bool standard_handle_is_file = false;
  capture::CallResult result;         ///< what the kernel answered, for pass_on
};

/// Removes the log named `name`, held open on `fd`, when this process created it on
/// installation and the capture never began: it is still empty and the name still leads
/// to it. A run refused only once the log was there (BPF programs the kernel would not
/// load) then leaves nothing behind; a log that was there before is kept as it was.
void remove_unused_new_log(const std::string& name, int fd);

class LinuxDos final : public capture::DosServices {
 public:
  /// Starts looking at a traced call; the context stays borrowed until end_call.
  void begin_call(CallContext& call) { call_ = &call; cwd_.reset(); }
  void end_call() { call_ = nullptr; }
  /// Text the private function writes for the caller is collected here (the control
  /// program prints it); null drops it.
  void collect_stdout(std::string* sink) { stdout_sink_ = sink; }

  /// PATH_MAX less its 0: a name is read whole, and its expansion keeps the end.
  std::size_t name_limit() const override { return 4095; }
  std::uint16_t last_standard_handle() const override { return 2; }
  std::optional<std::string> full_path(std::string_view name, std::size_t limit) override;
  std::string name_record_path(std::string_view name) override;
  capture::LogName log_file_name(std::string_view name) override;
  capture::CallResult pass_on(const capture::CallerRegs& regs) override;
  std::uint16_t current_psp() override;
  std::string read_string(std::uint16_t segment, std::uint16_t offset, std::size_t max_chars) override;
  void read_memory(std::uint16_t segment, std::uint16_t offset, std::span<std::uint8_t> out) override;
  std::uint8_t job_file_entry(std::uint16_t psp, std::uint16_t handle) override;
  bool standard_handle_is_file(std::uint16_t handle) override;
  std::uint8_t current_drive() override { return 0; }
  std::optional<std::string> current_directory(std::uint8_t drive) override;
  std::uint32_t bios_ticks() override;
  std::int32_t seconds_since_1970() override;
  void write_caller_stdout(std::string_view text) override;
  capture::LogOpenResult log_open(std::string_view name) override;
  std::optional<std::uint64_t> log_seek_end(std::uint16_t handle) override;
  capture::LogWriteResult log_write(std::uint16_t handle, std::span<const std::uint8_t> bytes) override;
  bool log_truncate(std::uint16_t handle, std::uint64_t size) override;
  bool log_close(std::uint16_t handle) override;
  bool log_stays_open() const override { return true; }
  std::uint16_t log_commit(std::uint16_t handle) override;
  bool log_deleted(std::uint16_t handle) override;
  std::string error_text(std::uint16_t error) override;

 private:
  CallContext* call_ = nullptr;  // borrowed for the time of one io_filter run
  std::optional<std::string> cwd_;
  std::string* stdout_sink_ = nullptr;  // borrowed
  bool reader_stalled_ = false;  // the log's FIFO stayed full for a whole wait once
};

/// Ticks since local midnight at exactly 18.2 a second for the given calendar time.
std::uint32_t ticks_since_local_midnight(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace platform::linux_capture
