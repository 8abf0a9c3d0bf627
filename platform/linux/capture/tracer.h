// The Linux capture: ptrace follows every process and thread of a traced program,
// translates each file-related system call into the register set of the DOS function it
// stands for and hands it to io_filter, keeping the system file table and every process's
// descriptor map up to date.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/io_filter.h"
#include "capture/log_buffer.h"
#include "platform/linux/capture/fd_table.h"
#include "platform/linux/capture/linux_dos.h"

namespace linux_capture {

/// How the tracees are stopped.
enum class TraceMode {
  /// A seccomp filter stops only the logged calls; an exit stop is taken only where the
  /// record or the descriptor map needs the result. The filter stays in the tracees, so
  /// this mode is for tracees that end before the tracer does (the one-command form).
  seccomp,
  /// Every system call stops at entry and exit (PTRACE_SYSCALL), no filter is left in the
  /// tracees: they can be detached and go on normally (the resident copy).
  syscall_stops,
};

/// The pieces of the capture the tracer hands every call to (owned by the caller).
struct CaptureParts {
  capture::FilterState& filter;
  capture::LogBuffer& log;
  LinuxDos& dos;
};

class Tracer {
 public:
  Tracer(CaptureParts parts, TraceMode mode) : parts_(parts), mode_(mode) {}
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  /// Starts argv[0] (searched in PATH) under capture, seccomp mode; its standard handles
  /// are the caller's. Returns false with `error` set when it cannot be started.
  [[nodiscard]] bool spawn(const std::vector<std::string>& argv, std::string& error);
  /// Attaches to the running process `pid` and all its threads (syscall_stops mode).
  [[nodiscard]] bool attach(pid_t pid, std::string& error);
  /// Waits for (when `block`) and handles every stop that is ready; false once no
  /// tracee is left.
  bool step(bool block);
  /// Lets every tracee go on untraced; returns once all are detached or gone.
  void detach_all();
  bool has_tracees() const { return !threads_.empty(); }
  /// The wait status of the spawned program's main thread, once it has ended.
  std::optional<int> spawned_status() const { return spawned_status_; }

  /// The system file table, for tests.
  const SystemFileTable& system_file_table() const { return sft_; }

 private:
  struct Pending {
    bool active = false;
    long nr = -1;
    std::uint64_t args[6] = {};
  };
  struct Thread {
    pid_t tid = 0;
    pid_t tgid = 0;
    std::shared_ptr<JobFileTable> files;
    bool started = false;  ///< its first stop has been seen and answered
    Pending pending;
  };

  void handle_status(pid_t tid, int status);
  void handle_new_thread(Thread& parent);
  void handle_exec(Thread& thread);
  void handle_syscall_stop(Thread& thread);
  /// Takes CLONE_UNTRACED out of a clone the seccomp filter stopped.
  void keep_clone_traced(Thread& thread);
  /// The entry of a traced call; true when its exit stop is needed.
  bool on_entry(Thread& thread, long nr, const std::uint64_t* args);
  void on_exit(Thread& thread, std::int64_t rval, bool is_error);
  void resume(Thread& thread, int signal);
  void forget(pid_t tid);

  void run_filter(Thread& thread, CallContext& call, std::uint16_t ax, std::uint16_t bx,
                  std::uint16_t cx);
  void record_handle_call(Thread& thread, std::uint8_t ah, int fd, std::uint8_t al = 0);
  void record_write(Thread& thread, int fd, std::uint64_t count);
  void record_read(Thread& thread, int fd, std::int64_t rval, bool is_error);
  void record_name(Thread& thread, std::uint8_t ah, std::uint64_t address,
                   std::optional<std::string> name = std::nullopt);
  void on_open_exit(Thread& thread, std::int64_t rval, bool is_error);
  void on_getdents_exit(Thread& thread, std::int64_t rval);
  void on_copy_exit(Thread& thread, int in_fd, bool in_positioned, int out_fd,
                    bool out_positioned, std::int64_t rval, bool is_error);
  void on_dup_exit(Thread& thread, int from, std::int64_t rval, bool is_error);
  std::uint64_t iovec_total(Thread& thread, std::uint64_t iov, std::uint64_t count);

  CaptureParts parts_;
  TraceMode mode_;
  SystemFileTable sft_;
  std::map<pid_t, Thread> threads_;
  std::set<pid_t> early_stops_;  ///< new threads that stopped before their parent's event
  pid_t spawned_ = 0;
  std::optional<int> spawned_status_;
  bool detaching_ = false;
};

}  // namespace linux_capture
