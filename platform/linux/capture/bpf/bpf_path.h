// The BPF path as the choice of capture path sees it. The build provides it: bpf_path.cpp
// where the BPF programs are built, bpf_path_none.cpp (a path never usable) where not.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/capture/capture_path.h"
#include "platform/linux/capture/outcome.h"

namespace platform::linux_capture {

/// What stops a usable BPF path from capturing this run, found before anything is loaded.
struct BpfRefusal {
  enum class Kind {
    none,          ///< the programs may be loaded
    kernel_lacks,  ///< this kernel or these processes cannot be captured by BPF: `text` says why
    bad_setting,   ///< a BPF setting is the user's mistake: `text` is the message
  };
  Kind kind = Kind::none;
  std::string text;
};

/// Asked once bpf_path_usable has said yes.
BpfRefusal bpf_refusal_before_load();

/// Loads the BPF programs as the capture path; when they could not be, the failure says
/// what the kernel lacks when its BTF tells, otherwise the loader's reason.
Outcome<std::unique_ptr<CapturePath>> open_bpf_path(CaptureParts parts, TraceMode mode);

}  // namespace platform::linux_capture
