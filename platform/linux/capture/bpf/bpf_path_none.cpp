#include "platform/linux/capture/bpf/bpf_path.h"

namespace platform::linux_capture {

bool bpf_path_usable(std::string& why) {
  why = "this VIGILUX was built without the BPF path (libbpf, bpftool or clang was missing)";
  return false;
}

BpfRefusal bpf_refusal_before_load() { return {BpfRefusal::Kind::kernel_lacks, "path is not built"}; }

std::unique_ptr<CapturePath> open_bpf_path(CaptureParts, TraceMode, std::string& reason) {
  reason = "path is not built";
  return nullptr;
}

}  // namespace platform::linux_capture
