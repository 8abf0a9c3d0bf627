/*
 * Reads the clocks, sleeps, and turns signals into flags that the run polls at its own pace. The
 * handlers do nothing but store into three file-wide flags; each take_ call reports its flag and
 * clears it, so a signal is answered once, in ordinary code. SIGPIPE is caught from construction
 * on, while SIGINT and the terminating signals keep their earlier disposition until
 * install_break_handler runs. The flags belong to the process, so all instances share them.
 */
#include "platform/linux/benchmark/linux_bench_system.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

namespace {

// The only state the signal handlers reach: each set by its signals, cleared by its take_ call.
volatile std::sig_atomic_t break_pending = 0;
// Holds the signal's number, not just 1; numbers start at 1, so 0 can mean none. A second signal
// before the take replaces the first.
volatile std::sig_atomic_t termination_noted = 0;
volatile std::sig_atomic_t broken_pipe_noted = 0;

extern "C" void note_break(int) { break_pending = 1; }
extern "C" void note_termination(int signal_number) { termination_noted = signal_number; }

/// Signals whose default action ends the process and that may come from outside. The
/// faults (SIGSEGV, SIGBUS, ...) are the program's own and are left to end it.
constexpr int kTerminatingSignals[] = {SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                                       SIGPROF, SIGXCPU,   SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};
extern "C" void note_broken_pipe(int) { broken_pipe_noted = 1; }

}  // namespace

std::optional<std::uint64_t> MonotonicTimer::microseconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
  // The division drops the part below a microsecond: 2 s and 345678 ns give 2000345.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::optional<std::uint64_t> MonotonicTimer::nanoseconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

mimetra::Stamp LinuxBenchSystem::now_stamp() {
  time_t t = ::time(nullptr);
  tm local{};
  ::localtime_r(&t, &local);
  // tm counts months from 0 and years from 1900: tm_mon 0 and tm_year 94 become 1 and 1994.
  return {local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec};
}

std::uint32_t LinuxBenchSystem::calendar_seconds() { return static_cast<std::uint32_t>(::time(nullptr)); }

void LinuxBenchSystem::sleep_seconds(std::uint16_t seconds, const std::function<void()>& safe_point) {
  timespec left{seconds, 0};
  while (left.tv_sec > 0 || left.tv_nsec > 0) {
    timespec rest{};
    if (::nanosleep(&left, &rest) == 0) break;
    if (errno != EINTR) break;
    safe_point();
    // Only the unslept remainder is slept next, so time spent in safe_point is not deducted: 10 s
    // interrupted after 4 leaves 6 after the call returns.
    left = rest;
  }
}

LinuxBenchSystem::LinuxBenchSystem() {
  struct sigaction action {};
  action.sa_handler = note_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

void LinuxBenchSystem::install_break_handler() {
  struct sigaction action {};
  action.sa_handler = note_break;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep file transfers and console output whole; the sleep is not
  // restarted and answers the break at once.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  // The lambda below holds action by reference, so the handler must be switched before it is
  // called.
  action.sa_handler = note_termination;
  auto catch_unless_ignored = [&action](int signal_number) {
    struct sigaction now {};
    // A program started under nohup thus keeps running after SIGHUP.
    if (::sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return;
    ::sigaction(signal_number, &action, nullptr);
  };
  for (int signal_number : kTerminatingSignals) catch_unless_ignored(signal_number);
  // glibc settles these bounds at run time, so they cannot stand in the constexpr table.
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) catch_unless_ignored(signal_number);
}

bool LinuxBenchSystem::take_termination() {
  if (!termination_noted) return false;
  // Kept after the flag is cleared, for the exit status: SIGTERM, 15, gives 143.
  taken_signal_ = termination_noted;
  termination_noted = 0;
  return true;
}

bool LinuxBenchSystem::termination_pending() const { return termination_noted != 0; }

bool LinuxBenchSystem::take_broken_pipe() {
  if (!broken_pipe_noted) return false;
  broken_pipe_noted = 0;
  return true;
}

std::uint64_t LinuxBenchSystem::memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which becomes 0, unknown.
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

bool LinuxBenchSystem::take_break() {
  if (!break_pending) return false;
  break_pending = 0;
  return true;
}

}  // namespace platform
