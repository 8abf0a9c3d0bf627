#include "platform/linux/capture/bpf/capture_path.h"

#include <cstdlib>
#include <string>

#ifdef VIGILUX_BPF
#include "platform/linux/capture/bpf/bpf_capture.h"
#endif

namespace platform::linux_capture {

bool bpf_path_usable(std::string& why) {
#ifdef VIGILUX_BPF
  return bpf_capture_usable(why);
#else
  why = "this VIGILUX was built without the BPF path (libbpf, bpftool or clang was missing)";
  return false;
#endif
}

std::unique_ptr<CapturePath> open_capture_path(CaptureParts parts, TraceMode mode, std::string& error) {
  const char* value = std::getenv(kCapturePathVariable);
  std::string choice = value != nullptr ? value : "";
  for (char& c : choice) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (choice == "ptrace") return std::make_unique<PtracePath>(parts, mode);
  if (choice != "bpf" && choice != "auto" && !choice.empty()) {
    error = std::string(kCapturePathVariable) + "=" + value + ": not a capture path (ptrace, bpf or auto)";
    return nullptr;
  }
  std::string why;
  if (!bpf_path_usable(why)) {
    if (choice == "bpf") {
      error = std::string(kCapturePathVariable) + "=bpf, but the BPF path cannot run: " + why;
      return nullptr;
    }
    return std::make_unique<PtracePath>(parts, mode);
  }
#ifdef VIGILUX_BPF
  // One who may load the programs expects them to run: a kernel that cannot run them is
  // said, where one who may not is simply traced. Reading the whole of the kernel's BTF
  // costs as much as loading the programs: a kernel with BTF is asked what it lacks only
  // when it refuses them.
  auto kernel_refuses = [&](const std::string& lacks) -> std::unique_ptr<CapturePath> {
    if (choice == "bpf") {
      error = std::string(kCapturePathVariable) + "=bpf, but the BPF " + lacks;
      return nullptr;
    }
    return std::make_unique<PtracePath>(parts, mode, lacks);
  };
  if (!bpf_kernel_has_btf()) return kernel_refuses(bpf_kernel_lacks());
  // A bad setting is the user's mistake, told as such, not a reason to capture otherwise.
  if (std::string bad = bpf_settings_error(); !bad.empty()) {
    error = bad;
    return nullptr;
  }
  // Programs that would never see the command's calls would leave VIGILUX waiting for
  // them: refused before anything is loaded.
  if (!bpf_follows_these_processes(why)) {
    if (choice == "bpf") {
      error = std::string(kCapturePathVariable) + "=bpf, but the BPF " + why;
      return nullptr;
    }
    return std::make_unique<PtracePath>(parts, mode, why);
  }
  std::unique_ptr<CapturePath> path = open_bpf_capture(parts, mode, why);
  if (path) return path;
  if (std::string lacks = bpf_kernel_lacks(); !lacks.empty()) return kernel_refuses(lacks);
  if (choice == "bpf") {
    error = std::string(kCapturePathVariable) + "=bpf, but the BPF programs could not be loaded: " + why;
    return nullptr;
  }
  // The rights and the kernel were there, yet the programs were refused: that is said.
  return std::make_unique<PtracePath>(parts, mode, "programs could not be loaded: " + why);
#else
  return std::make_unique<PtracePath>(parts, mode);
#endif
}

}  // namespace platform::linux_capture
