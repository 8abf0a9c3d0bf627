#include "platform/linux/capture/capture_path.h"

#include <cstdlib>
#include <string>

#include "platform/linux/capture/bpf/bpf_path.h"

namespace platform::linux_capture {

namespace {

/// What VIGILUX_CAPTURE and this machine make of the choice, before anything is loaded.
struct PathPlan {
  std::string choice;       ///< the variable's value in lower case ("" when unset)
  bool try_bpf = false;     ///< the BPF programs are to be loaded
  std::string why_not_bpf;  ///< ptrace instead of BPF, and why (empty: nothing to say)
};

/// The plan, or why there is none: every refusal that needs no loading is made here, so
/// that a run can be refused before it creates its log.
Outcome<PathPlan> plan_capture_path() {
  if (const Outcome<bool> setting = standard_files_setting(); !setting.ok()) return Failure{setting.why()};
  const char* value = std::getenv(kCapturePathVariable);
  PathPlan plan;
  plan.choice = value != nullptr ? value : "";
  for (char& c : plan.choice) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (plan.choice == "ptrace") return plan;
  if (plan.choice != "bpf" && plan.choice != "auto" && !plan.choice.empty())
    return Failure{std::string(kCapturePathVariable) + "=" + value + ": not a capture path (ptrace, bpf or auto)"};
  if (const Status usable = bpf_path_usable(); !usable.ok()) {
    if (plan.choice == "bpf")
      return Failure{std::string(kCapturePathVariable) + "=bpf, but the BPF path cannot run: " + usable.why()};
    return plan;
  }
  // One who may load the programs expects them to run: a kernel that cannot run them is
  // said, where one who may not is simply traced.
  const BpfRefusal refusal = bpf_refusal_before_load();
  switch (refusal.kind) {
    case BpfRefusal::Kind::none:
      plan.try_bpf = true;
      return plan;
    case BpfRefusal::Kind::kernel_lacks:
      if (plan.choice == "bpf") return Failure{std::string(kCapturePathVariable) + "=bpf, but the BPF " + refusal.text};
      plan.why_not_bpf = refusal.text;
      return plan;
    case BpfRefusal::Kind::bad_setting:
      // The user's mistake, told as such, not a reason to capture otherwise.
      return Failure{refusal.text};
  }
  return plan;
}

}  // namespace

Outcome<bool> standard_files_setting() {
  const char* value = std::getenv(kStdioVariable);
  if (value == nullptr || *value == '\0') return false;
  if (std::string_view(value) == "files") return true;
  return Failure{std::string(kStdioVariable) + "=" + value + ": not a way to record standard handles (files, or unset)"};
}

Status capture_path_possible() {
  if (const Outcome<PathPlan> plan = plan_capture_path(); !plan.ok()) return Failure{plan.why()};
  return Done{};
}

Outcome<std::unique_ptr<CapturePath>> open_capture_path(CaptureParts parts, TraceMode mode) {
  const Outcome<PathPlan> planned = plan_capture_path();
  if (!planned.ok()) return Failure{planned.why()};
  const PathPlan& plan = planned.value();
  const Outcome<bool> setting = standard_files_setting();
  parts.standard_files = setting.ok() && setting.value();
  if (!plan.try_bpf) return std::unique_ptr<CapturePath>(std::make_unique<PtracePath>(parts, mode, plan.why_not_bpf));
  Outcome<std::unique_ptr<CapturePath>> bpf = open_bpf_path(parts, mode);
  if (bpf.ok()) return bpf;
  if (plan.choice == "bpf") return Failure{std::string(kCapturePathVariable) + "=bpf, but the BPF " + bpf.why()};
  return std::unique_ptr<CapturePath>(std::make_unique<PtracePath>(parts, mode, bpf.why()));
}

}  // namespace platform::linux_capture
