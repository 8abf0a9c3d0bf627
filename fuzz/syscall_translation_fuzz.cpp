// The Linux capture's translation of system calls into log records, driven by arbitrary
// programs of file calls. Each input is decoded into at most 32 calls (with forks, execs,
// bad descriptors, bad pointers and paths of every length) that a traced child performs
// under the real tracer in its seccomp mode, logging to a capture log of its own. The log
// must hold only whole, well-formed records, the system file table must be empty once
// every tracee has ended, and neither the child nor the tracer may crash or hang.
// Beyond form, the child keeps a journal of every call and its answer and marks each
// call in the log (a delete of a name that never exists), so each call's records can be
// held against what it did: the open record's kind, handle and full path, the entry a
// handle keeps through dup, fork and close, transfers that add up, one find record per
// directory entry returned.
//
// The traced child is this same binary started again with kChildSwitch: libFuzzer hands
// its arguments to LLVMFuzzerInitialize before anything else, which runs the program and
// ends with _exit (a traced process cannot run LeakSanitizer, which needs ptrace itself).
// Every path the program uses is built under its working directory and never climbs
// above the directory it starts from, so nothing outside the temporary directory is
// ever touched; the capture log lies one level above that working directory.
// SYSCALL_FUZZ_KEEP=1 keeps each input's temporary directory (log, program, child output)
// for a look at what a reproduced input logged.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "capture/capture_log.h"
#include "capture/io_filter.h"
#include "capture/log_buffer.h"
#include "platform/linux/capture/linux_dos.h"
#include "platform/linux/capture/tracer.h"
#include "syscall_translation_check.h"
#include "syscall_translation_journal.h"
#include "syscall_translation_program.h"
#include "syscall_translation_watchdog.h"

using namespace syscall_fuzz;

namespace {

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kBigFile = 70000;  // more than one DOS transfer

std::string self_path() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) std::abort();
  return std::string(buffer, static_cast<std::size_t>(n));
}

void write_file(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (*argc >= 3 && std::strcmp((*argv)[1], kChildSwitch) == 0) run_child((*argv)[2]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  static const std::string self = self_path();

  char pattern[] = "/tmp/sctf-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  // The log and the kernel's links name it with links resolved.
  const std::string top = std::filesystem::canonical(pattern).string();
  const std::string work = top + "/w";
  std::filesystem::create_directories(work + "/d0/s");
  std::filesystem::create_directories(work + "/d1");
  write_file(work + "/f0", 100);
  write_file(work + "/f1", 0);
  write_file(work + "/big", kBigFile);
  write_file(work + "/d0/a", 10);
  write_file(work + "/d0/b", 20);
  {
    std::ofstream program(top + "/program", std::ios::binary);
    program.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::ofstream journal(top + "/journal", std::ios::binary);
    const std::string zeros(sizeof(Journal), '\0');
    journal.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }

  // Inputs of odd length are captured with standard handles that refer to regular files
  // followed as those files (VIGILUX_STDIO=files), the others as standard handles.
  const bool standard_files = size % 2 == 1;
  // As the one-command form sets up its capture: a fresh filter and buffer, a log
  // named by its full path, opened with a time stamp.
  {
    capture::FilterState filter;
    capture::LogBuffer log;
    log.log_file_name = top + "/CAPTURE.LOG";
    platform::linux_capture::LinuxDos dos;
    // Held open from the start, as an installed capture holds it: reopened by name at
    // every flush, each flush would read the whole log again to see that it is one.
    const capture::LogOpenResult opened = dos.log_open(log.log_file_name);
    if (!opened.handle) violation("the log could not be opened", top);
    log.held_handle = *opened.handle;
    capture::log_time_stamp(log, dos);
    platform::linux_capture::Tracer tracer({filter, log, dos, standard_files},
                                           platform::linux_capture::TraceMode::seccomp);
    if (const platform::linux_capture::Status spawned = tracer.spawn({self, kChildSwitch, top}); !spawned.ok())
      violation("spawn failed: " + spawned.why(), top);
    bool fired = false;
    {
      Watchdog watchdog;
      while (tracer.step(true)) {
      }
      fired = watchdog.fired();
    }
    if (fired) violation("the tracer did not finish: its tracees were killed", top);
    if (tracer.has_tracees()) violation("tracees left after the last one ended", top);
    // Only a file handed down to the command stays held (by whoever handed it down).
    for (std::size_t entry = 0; entry < platform::linux_capture::SystemFileTable::kEntries; ++entry) {
      const auto e = static_cast<std::uint8_t>(entry);
      const platform::linux_capture::SystemFileTable& sft = tracer.system_file_table();
      if (sft.users(e) != (sft.held(e) ? 1u : 0u))
        violation("system file table entry " + std::to_string(entry) + " still in use after the end", top);
    }
    std::optional<int> status = tracer.spawned_status();
    if (!status) violation("no exit status of the traced child", top);
    if (WIFSIGNALED(*status))
      violation("the traced child was killed by signal " + std::to_string(WTERMSIG(*status)), top);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      violation("the traced child failed with status " + std::to_string(WEXITSTATUS(*status)), top);
    if (capture::flush_log(log, dos) != capture::FlushStatus::written) violation("the log could not be flushed", top);
    capture::finish_log(log, dos);
  }
  std::vector<Seen> seen = check_log(top + "/CAPTURE.LOG", top);
  {
    // The journal is this same program's structure, written by its traced copy.
    std::ifstream in(top + "/journal", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != sizeof(Journal)) violation("the journal is missing", top);
    auto journal = std::make_unique<Journal>();
    std::memcpy(static_cast<void*>(journal.get()), bytes.data(), sizeof(Journal));
    check_calls(seen, *journal, top, standard_files);
  }

  if (std::getenv("SYSCALL_FUZZ_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", top.c_str());
    return 0;
  }
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
  return 0;
}
