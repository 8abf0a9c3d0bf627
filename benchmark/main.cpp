// MIMETRA on Linux: the real files, clock, network facts and terminal.
#include "benchmark/mimetra.h"
#include "common/program_exit.h"
#include "platform/linux/benchmark/linux_bench_system.h"
#include "platform/linux/benchmark/posix_files.h"
#include "platform/linux/benchmark/replay_files.h"
#include "platform/linux/benchmark/uselib_linux.h"
#include "platform/linux/console_linux.h"
#include "platform/linux/standard_descriptors.h"

int main(int argc, char** argv) {
  platform::open_standard_descriptors();
  platform::PosixFiles files;
  platform::MonotonicTimer clock;
  platform::LinuxBenchSystem system;
  platform::LinuxUseLib uselib;
  platform::LinuxConsole console;
  // The handlers only note a termination; a question waiting for its key must give way to it.
  console.stop_waiting_when([&system] { return system.termination_pending(); });
  platform::LinuxReplayFiles replay_files;
  mimetra::MimetraPlatform linux_platform{files, clock, system, uselib, console};
  linux_platform.replay_files = &replay_files;
  linux_platform.job_files = [] { return std::make_unique<platform::PosixFiles>(); };
  return suite::run_program([&] { return mimetra::mimetra_main(linux_platform, argc, argv); });
}
