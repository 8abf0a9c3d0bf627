// The BPF capture path: BPF programs at the system-call and process tracepoints, kept in
// the kernel to the traced process tree, pass every traced call through a ring buffer;
// here each event becomes a call for the same translation as the ptrace stops.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/capture/bpf/capture_events.h"
#include "platform/linux/capture/capture_path.h"
#include "platform/linux/capture/tracee_memory.h"

namespace platform::linux_capture {

/// The environment variable that sizes the ring buffer, in KiB (a power of two, at least
/// 4); for tests that want to see a full buffer counted.
inline constexpr const char* kRingSizeVariable = "VIGILUX_BPF_RING_KIB";

/// Done when this process may load the programs (root, or CAP_BPF with CAP_PERFMON).
Status bpf_capture_usable();

/// The kernel's BTF, where the running kernel describes its types.
inline constexpr const char* kKernelBtfPath = "/sys/kernel/btf/vmlinux";

/// Whether the running kernel describes its types (kKernelBtfPath is there), which the
/// programs cannot be placed without; cheap, unlike bpf_kernel_lacks.
bool bpf_kernel_has_btf();

/// What the kernel described by the BTF at `btf_path` lacks of what the programs need
/// (the BTF itself, the tracepoints they attach to, the ring buffer, the helpers they
/// call), as a phrase to follow "BPF "; "" when it has it all.
std::string bpf_kernel_lacks(const char* btf_path = kKernelBtfPath);

/// Done when the kernel's process numbers, by which the programs follow processes, are
/// the ones this process sees; otherwise the failure says why not, to follow "BPF ".
Status bpf_follows_these_processes();

/// What is wrong with the BPF path's settings (VIGILUX_BPF_RING_KIB), or "" when
/// nothing is.
std::string bpf_settings_error();

/// Loads the programs; a failure when the kernel refuses them. `mode` tells the resident
/// copy (syscall_stops: CLONE_UNTRACED children are left alone, as ptrace leaves them)
/// from the one-command form (seccomp: every child is followed).
Outcome<std::unique_ptr<CapturePath>> open_bpf_capture(CaptureParts parts, TraceMode mode);

/// What the kernel copied for one call, answering the translation's questions about the
/// process that made it: only the copies, never the live process, which may have moved
/// on or ended by the time its events are read.
class EventView final : public TraceeView {
 public:
  /// `event` holds `size` bytes of a vx_event made by `plan`; `entry`, when not null, the
  /// event of the same call's entry.
  EventView(const vx_event& event, std::size_t size, const vx_plan& plan, const vx_event* entry,
            std::size_t entry_size);
  bool read(std::uint64_t address, std::span<std::uint8_t> out) override;
  std::optional<std::string> read_string(std::uint64_t address, std::size_t max_chars) override;
  std::optional<std::string> link(const std::string& what) override;
  bool fd_exists(int fd) override;
  bool fd_is_directory(int fd) override;
  bool fd_is_regular(int fd) override;
  /// As the kernel found it when the call was made (not read from /proc when the event
  /// is, when the descriptor may be closed or reused).
  bool fd_is_channel(int fd) override;
  /// Resolved here, against the directory the kernel walk gave, when the event is read:
  /// links that changed since the call, or a root of its own, are not seen.
  std::optional<std::string> directory_path(int dirfd, const std::string& relative) override;

 private:
  struct Copy {
    std::uint64_t address = 0;
    std::span<const std::uint8_t> bytes;
  };
  void take(const vx_event& event, std::size_t size, const vx_plan& plan);

  const vx_event& event_;
  std::vector<Copy> copies_;
  std::optional<std::string> directory_;  ///< the path of the dirfd (or cwd) that was resolved
  int directory_fd_ = -100;
  std::optional<std::string> result_path_;  ///< the path of the descriptor the call returned
  int result_fd_ = -1;
};

/// The path of a directory from its components as the kernel walk gives them, leaf
/// first, each with its zero: "b\0a\0" is "/a/b", nothing is "/".
std::string path_from_components(std::span<const std::uint8_t> components);

}  // namespace platform::linux_capture
