// The two ways VIGILUX sees a program's calls on Linux, behind one interface: ptrace stops,
// or BPF programs at the system-call tracepoints. Both hand each call to the same
// translation; which one captures is chosen here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/capture/outcome.h"
#include "platform/linux/capture/tracer.h"
#include "platform/linux/capture/translation.h"

namespace platform::linux_capture {

class CapturePath {
 public:
  virtual ~CapturePath() = default;
  /// "ptrace" or "BPF", for the line that says which path captures.
  virtual std::string_view name() const = 0;
  /// Starts argv[0] (searched in PATH) under capture; a failure when it cannot.
  virtual Status spawn(const std::vector<std::string>& argv) = 0;
  /// Captures the running process `pid` and what it starts from now on.
  virtual Status attach(pid_t pid) = 0;
  /// Handles what is ready (waiting a little first when `block`); false once nothing
  /// traced is left.
  virtual bool step(bool block) = 0;
  /// Stops capturing; the programs go on uncaptured.
  virtual void detach_all() = 0;
  /// Stops taking new calls and handles every one already seen but not yet handled, so
  /// that the log can be finished with them; what cannot be taken is counted among the
  /// unrecorded.
  virtual void drain() {}
  /// The wait status of the spawned program, once it has ended.
  virtual std::optional<int> spawned_status() const = 0;
  /// Sends `signal` to the spawned program while it runs: a signal that ends the capture
  /// ends the command as well, whichever path captures it.
  virtual void signal_spawned(int signal) = 0;
  /// A descriptor that becomes readable when step() has work, or -1 when the path wakes
  /// its caller with SIGCHLD.
  virtual int wake_fd() const { return -1; }
  /// Calls that were made but could not be recorded, each kind with its count, as lines
  /// for standard error; empty when nothing was lost.
  virtual std::vector<std::string> unrecorded() const { return {}; }
  /// Called once the log is finished and the process is about to end: what is left to
  /// undo may then be undone after it has ended.
  virtual void end_with_process() {}
};

/// The ptrace tracer as a capture path.
class PtracePath final : public CapturePath {
 public:
  /// `why_not_bpf`: why the BPF path, which would have been taken, could not be.
  PtracePath(CaptureParts parts, TraceMode mode, const std::string& why_not_bpf = {})
      : tracer_(parts, mode), name_(why_not_bpf.empty() ? "ptrace" : "ptrace (BPF " + why_not_bpf + ")") {}
  std::string_view name() const override { return name_; }
  Status spawn(const std::vector<std::string>& argv) override { return tracer_.spawn(argv); }
  Status attach(pid_t pid) override { return tracer_.attach(pid); }
  bool step(bool block) override { return tracer_.step(block); }
  void detach_all() override { tracer_.detach_all(); }
  std::optional<int> spawned_status() const override { return tracer_.spawned_status(); }
  void signal_spawned(int signal) override { tracer_.signal_spawned(signal); }

 private:
  Tracer tracer_;
  std::string name_;
};

/// The environment variable that chooses the path: "ptrace", "bpf", or unset (or "auto")
/// for BPF where it can run and ptrace elsewhere.
inline constexpr const char* kCapturePathVariable = "VIGILUX_CAPTURE";

/// The environment variable that chooses what the standard handles are recorded as:
/// unset (or empty), standard handles, whose closes, writes, seeks and locks are not
/// logged; "files", a standard handle that refers to a regular file is that file.
inline constexpr const char* kStdioVariable = "VIGILUX_STDIO";

/// Whether VIGILUX_STDIO asks for standard handles to be followed as files; a failure for
/// a value that is not known.
Outcome<bool> standard_files_setting();

/// Done when the BPF path can run here; otherwise the failure says what is missing.
Status bpf_path_usable();

/// A failure when the path VIGILUX_CAPTURE asks for is refused before anything is loaded
/// (an unknown value, a bad setting, BPF asked for where it cannot run), or VIGILUX_STDIO's
/// value is not known: the refusal open_capture_path would make, for a run to make before
/// it creates its log.
Status capture_path_possible();

/// The path VIGILUX_CAPTURE asks for (the resident copy passes `mode` syscall_stops, the
/// one-command form seccomp), recording standard handles as VIGILUX_STDIO asks; a failure
/// when the chosen path cannot run or a variable's value is not known.
Outcome<std::unique_ptr<CapturePath>> open_capture_path(CaptureParts parts, TraceMode mode);

}  // namespace platform::linux_capture
