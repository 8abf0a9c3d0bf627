/*
 * Checks the two seccomp programs, the one that picks the calls to stop on and the one that
 * refuses set-ups, without installing either in a process. Each test builds its program once,
 * fills a seccomp_data for every row of a table of calls, and compares the action a small BPF
 * interpreter returns with the row's. No state passes between rows, so their order does not
 * matter.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/linux/capture/tracer.h"

namespace platform::linux_capture {
namespace {

// Runs a classic BPF program over one seccomp_data as the kernel does (only the
// instructions a seccomp program may use); the return value is the filter's action.
std::uint32_t run_filter(const std::vector<sock_filter>& prog, const seccomp_data& data) {
  // A load's k is a byte offset into the struct, so the fields are read from a flat copy by
  // position.
  std::uint8_t bytes[sizeof data];
  std::memcpy(bytes, &data, sizeof data);
  std::uint32_t acc = 0;
  for (std::size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // seccomp_data is 64 bytes long, so the last word that can be loaded starts at offset 60.
        EXPECT_LE(in.k + 4, sizeof data);
        std::memcpy(&acc, bytes + in.k, 4);
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        // Jump offsets count from the next instruction, and the loop's own ++pc supplies that
        // step: a match at index 4 with jt 2 goes on at 7, and an offset of 0 simply falls
        // through.
        pc += acc == in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (acc & in.k) != 0 ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JA:
        // An unconditional jump takes its distance from the 32-bit k, since jt and jf hold only 8
        // bits.
        pc += in.k;
        break;
      case BPF_RET | BPF_K:
        return in.k;
      default:
        ADD_FAILURE() << "unexpected instruction " << in.code;
        return 0;
    }
  }
  // A jump past the last instruction ends here too. The 0 returned equals none of the actions the
  // tables expect, so the row's comparison fails as well.
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

TEST(SeccompFilter, StopsOnlyOnTheFollowedCalls) {
  struct Case {
    const char* what;
    std::uint32_t arch;
    int nr;
    std::uint64_t arg0, arg1;
    std::uint32_t action;
  };
  constexpr std::uint32_t kTrace = SECCOMP_RET_TRACE, kAllow = SECCOMP_RET_ALLOW;
  // The arguments matter only where the verdict hangs on them: arg0 carries clone's flags, arg1
  // fcntl's command. SYS_open is 2, which is fork in the i386 numbering, so that row fails if the
  // numbers are compared without regard to arch.
  const Case cases[] = {
      {"openat", AUDIT_ARCH_X86_64, SYS_openat, 0, 0, kTrace},
      {"read", AUDIT_ARCH_X86_64, SYS_read, 0, 0, kTrace},
      {"write", AUDIT_ARCH_X86_64, SYS_write, 0, 0, kTrace},
      {"close", AUDIT_ARCH_X86_64, SYS_close, 0, 0, kTrace},
      {"dup2", AUDIT_ARCH_X86_64, SYS_dup2, 0, 0, kTrace},
      {"getpid runs untouched", AUDIT_ARCH_X86_64, SYS_getpid, 0, 0, kAllow},
      {"mmap runs untouched", AUDIT_ARCH_X86_64, SYS_mmap, 0, 0, kAllow},
      {"fcntl F_SETLK", AUDIT_ARCH_X86_64, SYS_fcntl, 3, F_SETLK, kTrace},
      {"fcntl F_DUPFD_CLOEXEC", AUDIT_ARCH_X86_64, SYS_fcntl, 3, F_DUPFD_CLOEXEC, kTrace},
      {"fcntl F_GETFL runs untouched", AUDIT_ARCH_X86_64, SYS_fcntl, 3, F_GETFL, kAllow},
      {"clone3 refused", AUDIT_ARCH_X86_64, SYS_clone3, 0, 0, SECCOMP_RET_ERRNO | ENOSYS},
      {"clone untraced stops", AUDIT_ARCH_X86_64, SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, kTrace},
      {"clone runs untouched", AUDIT_ARCH_X86_64, SYS_clone, SIGCHLD, 0, kAllow},
      {"io_uring set-up stops, to be refused", AUDIT_ARCH_X86_64, SYS_io_uring_setup, 8, 0, kTrace},
      {"AIO set-up stops, to be refused", AUDIT_ARCH_X86_64, SYS_io_setup, 8, 0, kTrace},
      {"the legacy getdents", AUDIT_ARCH_X86_64, SYS_getdents, 3, 0, kTrace},
      // The 32-bit entry, by its own numbers.
      {"i386 open", AUDIT_ARCH_I386, 5, 0, 0, kTrace},
      {"i386 write", AUDIT_ARCH_I386, 4, 0, 0, kTrace},
      {"i386 _llseek", AUDIT_ARCH_I386, 140, 0, 0, kTrace},
      {"i386 fcntl64 F_SETLK64", AUDIT_ARCH_I386, 221, 3, 13, kTrace},
      {"i386 fcntl64 F_GETFL runs untouched", AUDIT_ARCH_I386, 221, 3, F_GETFL, kAllow},
      {"i386 getpid runs untouched", AUDIT_ARCH_I386, 20, 0, 0, kAllow},
      {"i386 number of x86-64's open runs untouched", AUDIT_ARCH_I386, SYS_open, 0, 0, kAllow},
      {"i386 clone3 refused", AUDIT_ARCH_I386, 435, 0, 0, SECCOMP_RET_ERRNO | ENOSYS},
      {"i386 clone untraced stops", AUDIT_ARCH_I386, 120, CLONE_UNTRACED | SIGCHLD, 0, kTrace},
      {"i386 io_uring set-up stops", AUDIT_ARCH_I386, 425, 8, 0, kTrace},
      {"i386 AIO set-up stops", AUDIT_ARCH_I386, 245, 8, 0, kTrace},
      {"i386 legacy getdents", AUDIT_ARCH_I386, 141, 3, 0, kTrace},
      {"another architecture runs untouched", AUDIT_ARCH_AARCH64, 56, 0, 0, kAllow},
  };
  const std::vector<sock_filter> prog = seccomp_program();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed first, so the instruction pointer and args[2] to args[5] are 0 in every case.
    seccomp_data data{};
    data.arch = c.arch;
    data.nr = c.nr;
    data.args[0] = c.arg0;
    data.args[1] = c.arg1;
    // The whole 32-bit word is compared, so data in the low 16 bits of a trace action would also
    // fail the row.
    EXPECT_EQ(c.action, run_filter(prog, data));
  }
}

// The filter the BPF path gives the command answers the refused set-ups itself, in each
// ABI by its own numbers, and lets everything else through.
TEST(SeccompFilter, RefusalProgramAnswersTheRefusedSetUpsOnly) {
  struct Case {
    const char* what;
    std::uint32_t arch;
    int nr;
    std::uint32_t action;
  };
  // The errno travels in the low 16 bits of the action: 0x00050000 with ENOSYS (38) gives
  // 0x00050026.
  constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | ENOSYS, kAllow = SECCOMP_RET_ALLOW;
  const Case cases[] = {
      {"io_uring", AUDIT_ARCH_X86_64, SYS_io_uring_setup, kRefused},
      {"AIO", AUDIT_ARCH_X86_64, SYS_io_setup, kRefused},
      {"AIO submit: nothing to submit to", AUDIT_ARCH_X86_64, SYS_io_submit, kAllow},
      {"read", AUDIT_ARCH_X86_64, SYS_read, kAllow},
      {"i386 io_uring", AUDIT_ARCH_I386, 425, kRefused},
      {"i386 AIO", AUDIT_ARCH_I386, 245, kRefused},
      {"i386 number of x86-64's AIO set-up", AUDIT_ARCH_I386, SYS_io_setup, kAllow},
      {"another architecture", AUDIT_ARCH_AARCH64, 0, kAllow},
  };
  const std::vector<sock_filter> prog = refusal_program();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seccomp_data data{};
    data.arch = c.arch;
    data.nr = c.nr;
    EXPECT_EQ(c.action, run_filter(prog, data));
  }
}

}  // namespace
}  // namespace platform::linux_capture
