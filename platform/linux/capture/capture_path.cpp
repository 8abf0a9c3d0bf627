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

/// The plan, or none with `error` set: every refusal that needs no loading is made here,
/// so that a run can be refused before it creates its log.
std::optional<PathPlan> plan_capture_path(std::string& error) {
  if (!standard_files_setting(error)) return std::nullopt;
  const char* value = std::getenv(kCapturePathVariable);
  PathPlan plan;
  plan.choice = value != nullptr ? value : "";
  for (char& c : plan.choice) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (plan.choice == "ptrace") return plan;
  if (plan.choice != "bpf" && plan.choice != "auto" && !plan.choice.empty()) {
    error = std::string(kCapturePathVariable) + "=" + value + ": not a capture path (ptrace, bpf or auto)";
    return std::nullopt;
  }
  std::string why;
  if (!bpf_path_usable(why)) {
    if (plan.choice == "bpf") {
      error = std::string(kCapturePathVariable) + "=bpf, but the BPF path cannot run: " + why;
      return std::nullopt;
    }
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
      if (plan.choice == "bpf") {
        error = std::string(kCapturePathVariable) + "=bpf, but the BPF " + refusal.text;
        return std::nullopt;
      }
      plan.why_not_bpf = refusal.text;
      return plan;
    case BpfRefusal::Kind::bad_setting:
      // The user's mistake, told as such, not a reason to capture otherwise.
      error = refusal.text;
      return std::nullopt;
  }
  return plan;
}

}  // namespace

std::optional<bool> standard_files_setting(std::string& error) {
  const char* value = std::getenv(kStdioVariable);
  if (value == nullptr || *value == '\0') return false;
  if (std::string_view(value) == "files") return true;
  error = std::string(kStdioVariable) + "=" + value + ": not a way to record standard handles (files, or unset)";
  return std::nullopt;
}

bool capture_path_possible(std::string& error) { return plan_capture_path(error).has_value(); }

std::unique_ptr<CapturePath> open_capture_path(CaptureParts parts, TraceMode mode, std::string& error) {
  const std::optional<PathPlan> plan = plan_capture_path(error);
  if (!plan) return nullptr;
  parts.standard_files = standard_files_setting(error).value_or(false);
  if (!plan->try_bpf) return std::make_unique<PtracePath>(parts, mode, plan->why_not_bpf);
  std::string reason;
  std::unique_ptr<CapturePath> path = open_bpf_path(parts, mode, reason);
  if (path) return path;
  if (plan->choice == "bpf") {
    error = std::string(kCapturePathVariable) + "=bpf, but the BPF " + reason;
    return nullptr;
  }
  return std::make_unique<PtracePath>(parts, mode, reason);
}

}  // namespace platform::linux_capture
