// The Linux capture: ptrace follows every process and thread of a traced program,
// translates each file-related system call into the register set of the DOS function it
// stands for and hands it to io_filter, keeping the system file table and every process's
// descriptor map up to date.
#pragma once

#include <sys/types.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <linux/filter.h>

#include "platform/linux/capture/outcome.h"
#include "platform/linux/capture/translation.h"

namespace platform::linux_capture {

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

class Tracer {
 public:
  Tracer(CaptureParts parts, TraceMode mode) : translation_(parts), mode_(mode) {}
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  /// Starts argv[0] (searched in PATH) under capture, seccomp mode; its standard handles
  /// are the caller's. A failure when it cannot be started.
  Status spawn(const std::vector<std::string>& argv);
  /// Attaches to the running process `pid` and all its threads (syscall_stops mode).
  Status attach(pid_t pid);
  /// Waits for (when `block`) and handles every stop that is ready; false once no
  /// tracee is left.
  bool step(bool block);
  /// Lets every tracee go on untraced; returns once all are detached or gone.
  void detach_all();
  bool has_tracees() const { return !threads_.empty(); }
  /// The wait status of the spawned program's main thread, once it has ended.
  std::optional<int> spawned_status() const { return spawned_status_; }
  /// Sends `signal` to the spawned program's process while it has not ended.
  void signal_spawned(int signal) const {
    if (spawned_ > 0 && !spawned_status_) kill(spawned_, signal);
  }

  /// The system file table, for tests.
  const SystemFileTable& system_file_table() const { return translation_.system_file_table(); }

 private:
  /// A call whose exit the translation wants.
  struct Pending {
    bool active = false;
    const SyscallRow* row = nullptr;
    Abi abi = Abi::x86_64;
    std::array<std::uint64_t, 6> args{};
    std::optional<std::string> path;  ///< read at entry
  };
  struct Thread {
    Task task;
    pid_t tgid = 0;
    bool started = false;  ///< its first stop has been seen and answered
    Pending pending;
  };

  void handle_status(pid_t tid, int status);
  void handle_new_thread(Thread& parent);
  void handle_exec(Thread& thread);
  void handle_syscall_stop(Thread& thread);
  /// Takes CLONE_UNTRACED out of a clone the seccomp filter stopped.
  void keep_clone_traced(Thread& thread, Abi abi);
  /// Skips a refused call at its entry, answering its error; tells the user once per process.
  void refuse(Thread& thread, const RefusedCall& refused);
  void resume(Thread& thread, int signal);
  void forget(pid_t tid);
  /// Says once per program when the one `tid` now runs would have changed its user or
  /// group, or gained file capabilities: traced, it runs without them.
  void tell_if_privileged(pid_t tid);

  Translation translation_;
  TraceMode mode_;
  std::map<pid_t, Thread> threads_;
  std::set<pid_t> early_stops_;  ///< new threads that stopped before their parent's event
  std::set<pid_t> refused_told_;  ///< processes told of a refused call
  std::set<std::string> privileged_told_;  ///< programs told of as running without privileges
  pid_t spawned_ = 0;
  std::optional<int> spawned_status_;
  bool detaching_ = false;
};

/// argv[0] as execvp would find it (the name itself when not found), so that a spawned
/// child issues exactly one execve.
std::string find_program(const std::string& name);

/// The threads of process `pid` (from /proc); empty when it cannot be read.
std::set<pid_t> process_threads(pid_t pid);

/// The program a spawned child of `argv` runs; a failure when there is no command or it
/// cannot be run ("command not found" for a name searched in PATH).
Outcome<std::string> command_program(const std::vector<std::string>& argv);

/// VIGILUX goes on when the reader of its messages goes away (`vigilux LOG -- make 2>&1 |
/// head`): its own writes then fail with EPIPE instead of ending it and its capture. Call
/// once, before any command is spawned.
void ignore_broken_pipes();
/// In a spawned child, before its exec: SIGPIPE as VIGILUX found it, so the command ends
/// on a broken pipe as it would uncaptured. Async-signal-safe.
void restore_broken_pipes();
/// The status of a command that could not be started, as shells give it: 127 when its
/// program is not there, 126 when it is there and cannot be run. Async-signal-safe.
int not_started_status(int error_number);

/// The seccomp program the spawned tracees run under: the calls of the syscall table stop
/// the tracee (SECCOMP_RET_TRACE), every other call runs untouched.
std::vector<sock_filter> seccomp_program();

/// A seccomp program that only answers the refused calls (refused_calls) with their
/// error, for a command no tracer stops: every other call runs untouched.
std::vector<sock_filter> refusal_program();

/// What the user is told, once per process, of a refused call.
std::string refusal_notice(std::string_view call, pid_t tgid, int error);

}  // namespace platform::linux_capture
