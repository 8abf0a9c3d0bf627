/*
 * Answers for the BPF capture path in builds without it: each function refuses with a fixed
 * reason.
 */
#include "platform/linux/capture/bpf/bpf_path.h"

namespace platform::linux_capture {

Status bpf_path_usable() {
  return Failure{"this VIGILUX was built without the BPF path (libbpf, bpftool or clang was missing)"};
}

// The kind is constant here; the running kernel is never probed.
BpfRefusal bpf_refusal_before_load() { return {BpfRefusal::Kind::kernel_lacks, "path is not built"}; }

Outcome<std::unique_ptr<CapturePath>> open_bpf_path(CaptureParts, TraceMode) {
  return Failure{"path is not built"};
}

}  // namespace platform::linux_capture
