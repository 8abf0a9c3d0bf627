// The watchdog that kills every descendant when the tracer is not done in time.
#include "syscall_translation_watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace syscall_fuzz {
namespace {

// The traced program's alarm ends a program that blocks; this deadline catches a tracer
// that never lets its tracees go, well before libFuzzer's own timeout.
constexpr auto kTracerDeadline = std::chrono::seconds(12);

/// The descendants of this process (the traced child and its children).
std::vector<pid_t> descendants() {
  std::vector<pid_t> found;
  std::vector<pid_t> queue{getpid()};
  while (!queue.empty()) {
    pid_t pid = queue.back();
    queue.pop_back();
    std::error_code ec;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream children(task.path() / "children");
      pid_t child = 0;
      while (children >> child) {
        found.push_back(child);
        queue.push_back(child);
      }
    }
  }
  return found;
}

}  // namespace

void Watchdog::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, kTracerDeadline, [this] { return done_; })) return;
  fired_ = true;
  for (pid_t pid : descendants()) kill(pid, SIGKILL);
}

}  // namespace syscall_fuzz
