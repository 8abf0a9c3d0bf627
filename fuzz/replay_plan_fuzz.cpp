// MIMETRA's reading of a capture log for a replay: any bytes are refused or give a plan
// whose every call names a file or folder of the plan, and whose every name lies inside
// the replay folder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "benchmark/log_replay.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(const std::string& leaf) {
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string::npos &&
         leaf.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("replay-log", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  std::string error;
  std::optional<mimetra::replay::Plan> plan = mimetra::replay::read_plan("/proc/self/fd/" + std::to_string(fd), error);
  close(fd);
  if (!plan) {
    check(!error.empty());
    return 0;
  }
  check(!plan->folders.empty());
  for (std::size_t i = 1; i < plan->folders.size(); ++i) {
    check(plan->folders[i].parent < i);
    check(inside(plan->folders[i].leaf));
  }
  check(plan->files.size() == plan->file_paths.size());
  for (const auto& file : plan->files) {
    check(file.folder < plan->folders.size());
    check(inside(file.leaf));
  }
  std::uint64_t calls = 0;
  for (std::size_t k = 0; k < mimetra::replay::kCallKinds; ++k)
    if (static_cast<mimetra::replay::Call>(k) != mimetra::replay::Call::exec) calls += plan->log_calls[k];
  check(calls == plan->ops.size());
  for (const mimetra::replay::Op& op : plan->ops) {
    check(op.slot < 255);
    const bool on_folder = op.call == mimetra::replay::Call::find_first || op.call == mimetra::replay::Call::find_next;
    check(op.target < (on_folder ? plan->folders.size() : plan->files.size()));
    if (op.call == mimetra::replay::Call::read || op.call == mimetra::replay::Call::write)
      check(op.size <= plan->largest_transfer);
  }
  return 0;
}
