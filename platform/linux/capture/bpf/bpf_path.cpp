#include "platform/linux/capture/bpf/bpf_path.h"

#include "platform/linux/capture/bpf/bpf_capture.h"

namespace platform::linux_capture {

Status bpf_path_usable() { return bpf_capture_usable(); }

BpfRefusal bpf_refusal_before_load() {
  // Reading the whole of the kernel's BTF costs as much as loading the programs: a kernel
  // with BTF is asked what it lacks only when it refuses them.
  if (!bpf_kernel_has_btf()) return {BpfRefusal::Kind::kernel_lacks, bpf_kernel_lacks()};
  if (std::string bad = bpf_settings_error(); !bad.empty()) return {BpfRefusal::Kind::bad_setting, bad};
  // Programs that would never see the command's calls would leave VIGILUX waiting for
  // them: refused before anything is loaded.
  if (const Status follows = bpf_follows_these_processes(); !follows.ok())
    return {BpfRefusal::Kind::kernel_lacks, follows.why()};
  return {};
}

Outcome<std::unique_ptr<CapturePath>> open_bpf_path(CaptureParts parts, TraceMode mode) {
  Outcome<std::unique_ptr<CapturePath>> path = open_bpf_capture(parts, mode);
  if (path.ok()) return path;
  std::string reason = bpf_kernel_lacks();
  if (reason.empty()) reason = "programs could not be loaded: " + path.why();
  return Failure{reason};
}

}  // namespace platform::linux_capture
