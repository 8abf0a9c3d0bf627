#include "platform/linux/capture/tracer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "capture/capture_log.h"
#include "platform/linux/capture/tracee_memory.h"

namespace linux_capture {
namespace {

namespace fn = capture_log::fn;

// Kernel-internal answers of a call that will be restarted: the call has not happened.
constexpr std::int64_t kRestartCodes[] = {512, 513, 514, 516};

constexpr std::uint16_t kLargestTransfer = 0xFFFF;
// The most one read or write moves on Linux (MAX_RW_COUNT): a larger count is cut to it
// by the kernel, so a write is never recorded as more (a count near 2^64 would otherwise
// make billions of records).
constexpr std::uint64_t kLargestKernelTransfer = 0x7FFFF000;
constexpr int kDetachPatienceMs = 5000;
constexpr std::uint16_t kNameSegment = 0x1000;  // DS of a staged name: any value serves

enum class Call : std::uint8_t {
  open, openat, openat2, creat, read, readv, pread, preadv, preadv2, write, writev, pwrite,
  pwritev, pwritev2, lseek, copy_file_range, sendfile, splice, close, close_range, unlink,
  unlinkat, execve, execveat, fcntl, flock, getdents64, dup, dup2, dup3,
};

struct TracedCall {
  long nr;
  Call call;
};

// Every call the tracer stops on: the logged ones and those that change a descriptor map.
constexpr std::array kTracedCalls{
    TracedCall{SYS_open, Call::open},           TracedCall{SYS_openat, Call::openat},
    TracedCall{SYS_openat2, Call::openat2},     TracedCall{SYS_creat, Call::creat},
    TracedCall{SYS_read, Call::read},           TracedCall{SYS_readv, Call::readv},
    TracedCall{SYS_pread64, Call::pread},       TracedCall{SYS_preadv, Call::preadv},
    TracedCall{SYS_preadv2, Call::preadv2},     TracedCall{SYS_write, Call::write},
    TracedCall{SYS_writev, Call::writev},       TracedCall{SYS_pwrite64, Call::pwrite},
    TracedCall{SYS_pwritev, Call::pwritev},     TracedCall{SYS_pwritev2, Call::pwritev2},
    TracedCall{SYS_lseek, Call::lseek},         TracedCall{SYS_copy_file_range, Call::copy_file_range},
    TracedCall{SYS_sendfile, Call::sendfile},   TracedCall{SYS_splice, Call::splice},
    TracedCall{SYS_close, Call::close},         TracedCall{SYS_close_range, Call::close_range},
    TracedCall{SYS_unlink, Call::unlink},       TracedCall{SYS_unlinkat, Call::unlinkat},
    TracedCall{SYS_execve, Call::execve},       TracedCall{SYS_execveat, Call::execveat},
    TracedCall{SYS_fcntl, Call::fcntl},         TracedCall{SYS_flock, Call::flock},
    TracedCall{SYS_getdents64, Call::getdents64}, TracedCall{SYS_dup, Call::dup},
    TracedCall{SYS_dup2, Call::dup2},           TracedCall{SYS_dup3, Call::dup3},
};

// fcntl commands the capture cares about; the filter lets every other one through.
constexpr std::array kTracedFcntl{F_DUPFD, F_DUPFD_CLOEXEC, F_SETLK, F_SETLKW,
                                  F_OFD_SETLK, F_OFD_SETLKW};

std::optional<Call> traced_call(long nr) {
  for (const TracedCall& row : kTracedCalls) {
    if (row.nr == nr) return row.call;
  }
  return std::nullopt;
}

bool is_lock_command(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

// The BPF program: x86-64 calls in kTracedCalls stop with SECCOMP_RET_TRACE (fcntl only
// for the commands above); everything else, other ABIs included, runs untouched.
std::vector<sock_filter> seccomp_program() {
  std::vector<sock_filter> prog;
  auto stmt = [&prog](std::uint16_t code, std::uint32_t k) { prog.push_back(BPF_STMT(code, k)); };
  auto jump = [&prog](std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    prog.push_back(BPF_JUMP(code, k, jt, jf));
  };
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW, kTrace = SECCOMP_RET_TRACE;
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  stmt(BPF_RET | BPF_K, kAllow);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  // A child made with CLONE_UNTRACED would escape the trace but keep this filter, and its
  // traced calls would fail with ENOSYS. clone3 hides its flags in memory, out of the
  // filter's sight: it is refused with ENOSYS, which makes the C library fall back to
  // clone, whose flags the filter sees; an untraced clone stops so the tracer can keep
  // the child in view.
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
  jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_UNTRACED, 0, 1);
  stmt(BPF_RET | BPF_K, kTrace);
  stmt(BPF_RET | BPF_K, kAllow);
  // fcntl first: its command decides.
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, static_cast<std::uint8_t>(kTracedFcntl.size() + 2));
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]));
  for (std::size_t i = 0; i < kTracedFcntl.size(); ++i) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kTracedFcntl[i]),
         static_cast<std::uint8_t>(kTracedFcntl.size() - i), 0);
  }
  stmt(BPF_RET | BPF_K, kAllow);
  stmt(BPF_RET | BPF_K, kTrace);
  for (const TracedCall& row : kTracedCalls) {
    if (row.call == Call::fcntl) continue;
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(row.nr), 0, 1);
    stmt(BPF_RET | BPF_K, kTrace);
  }
  stmt(BPF_RET | BPF_K, kAllow);
  return prog;
}

constexpr long kTraceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                               PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;

// argv[0] as execvp would find it, so that the child issues exactly one execve.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(pos, colon - pos);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = colon + 1;
  }
  return name;
}

std::set<int> open_descriptors(pid_t tid) {
  std::set<int> fds;
  std::string dir = "/proc/" + std::to_string(tid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.insert(std::atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

bool fd_is_directory(pid_t tid, int fd) {
  std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
  struct stat st{};
  return stat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int as_fd(std::uint64_t arg) { return static_cast<int>(static_cast<std::int32_t>(arg)); }

}  // namespace

bool Tracer::spawn(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "no command";
    return false;
  }
  std::string program = find_program(argv[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<sock_filter> prog = seccomp_program();
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};

  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // CLONE_UNTRACED: when VIGILUX itself runs under a tracer (a resident copy's shell), the
  // command must not be taken by that tracer, or this one could not seize it. The child
  // makes only async-signal-safe calls, so a bare clone serves as fork.
  pid_t child = static_cast<pid_t>(syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0));
  if (child < 0) {
    error = std::strerror(errno);
    close(go[0]);
    close(go[1]);
    return false;
  }
  if (child == 0) {
    // In the child only async-signal-safe calls: wait until the tracer holds us, then
    // install the filter (its calls would fail untraced) and start the program.
    close(go[1]);
    char byte = 0;
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte != 'g') _exit(127);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
      _exit(127);
    }
    execv(program.c_str(), args.data());
    _exit(127);
  }
  close(go[0]);
  // The filter outlives the tracer in any tracee it leaves behind, where its calls would
  // fail with ENOSYS: a tracer that dies takes its tracees with it instead.
  long options = kTraceOptions | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(options)) != 0) {
    error = std::strerror(errno);
    close(go[1]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
  }
  Thread& t = threads_[child];
  t.tid = child;
  t.tgid = child;
  t.files = std::make_shared<JobFileTable>(sft_);
  t.started = true;
  spawned_ = child;
  char go_byte = 'g';
  if (write(go[1], &go_byte, 1) != 1) {
    error = std::strerror(errno);
  }
  close(go[1]);
  return true;
}

bool Tracer::attach(pid_t pid, std::string& error) {
  std::set<pid_t> tids;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  if (tids.empty()) tids.insert(pid);
  auto files = std::make_shared<JobFileTable>(sft_);
  for (pid_t tid : tids) {
    if (ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(kTraceOptions)) != 0) {
      if (tid == pid) {
        error = std::strerror(errno);
        return false;
      }
      continue;
    }
    Thread& t = threads_[tid];
    t.tid = tid;
    t.tgid = pid;
    t.files = files;
    // A seized thread runs on until it is interrupted; its interrupt stop is its first.
    t.started = false;
    ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  }
  return true;
}

bool Tracer::step(bool block) {
  bool handled = false;
  for (;;) {
    int status = 0;
    int flags = __WALL | ((block && !handled) ? 0 : WNOHANG);
    pid_t tid = waitpid(-1, &status, flags);
    if (tid < 0) {
      if (errno == EINTR) return !threads_.empty();
      // No child and no tracee left to wait for.
      threads_.clear();
      return false;
    }
    if (tid == 0) return !threads_.empty();
    handled = true;
    handle_status(tid, status);
  }
}

void Tracer::forget(pid_t tid) {
  auto it = threads_.find(tid);
  if (it != threads_.end()) threads_.erase(it);
}

void Tracer::resume(Thread& thread, int signal) {
  if (detaching_) {
    ptrace(PTRACE_DETACH, thread.tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    forget(thread.tid);
    return;
  }
  bool want_syscall_stops = mode_ == TraceMode::syscall_stops || thread.pending.active;
  ptrace(want_syscall_stops ? PTRACE_SYSCALL : PTRACE_CONT, thread.tid, nullptr,
         reinterpret_cast<void*>(static_cast<long>(signal)));
}

void Tracer::handle_status(pid_t tid, int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    if (tid == spawned_) spawned_status_ = status;
    forget(tid);
    early_stops_.erase(tid);
    return;
  }
  if (!WIFSTOPPED(status)) return;
  auto it = threads_.find(tid);
  int sig = WSTOPSIG(status);
  int event = status >> 16;
  if (it == threads_.end()) {
    // A new thread whose parent's fork event has not been seen yet: it waits, stopped,
    // until its descriptor map is known.
    early_stops_.insert(tid);
    return;
  }
  Thread& t = it->second;
  switch (event) {
    case PTRACE_EVENT_SECCOMP:
      handle_syscall_stop(t);
      return;
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
      handle_new_thread(t);
      return;
    case PTRACE_EVENT_EXEC:
      handle_exec(t);
      return;
    case PTRACE_EVENT_STOP:
      if (!t.started) {
        t.started = true;
        resume(t, 0);
      } else if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
        // A group stop: the process stays stopped until it is continued.
        if (detaching_) {
          resume(t, 0);
        } else {
          ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
        }
      } else {
        resume(t, 0);
      }
      return;
    default:
      break;
  }
  if (sig == (SIGTRAP | 0x80)) {
    handle_syscall_stop(t);
    return;
  }
  // A signal on its way to the tracee: deliver it.
  resume(t, sig);
}

void Tracer::handle_new_thread(Thread& parent) {
  unsigned long msg = 0;
  ptrace(PTRACE_GETEVENTMSG, parent.tid, nullptr, &msg);
  pid_t child = static_cast<pid_t>(msg);
  // The event does not tell what is shared: a clone whose exit signal is SIGCHLD comes
  // as a fork (or vfork) event whatever its flags, CLONE_FILES included. The call's own
  // flags decide; fork and vfork share nothing.
  std::uint64_t flags = 0;
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, parent.tid, nullptr, &regs) == 0) {
    if (static_cast<long>(regs.orig_rax) == SYS_clone3) {
      std::array<std::uint8_t, 8> raw{};
      if (read_tracee(parent.tid, regs.rdi, raw)) {
        for (int i = 0; i < 8; ++i) flags |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
      }
    } else if (static_cast<long>(regs.orig_rax) == SYS_clone) {
      flags = regs.rdi;
    }
  }
  bool share_files = (flags & CLONE_FILES) != 0;
  bool same_process = (flags & CLONE_THREAD) != 0;
  if (child > 0) {
    Thread& t = threads_[child];
    t.tid = child;
    t.tgid = same_process ? parent.tgid : child;
    t.files = share_files ? parent.files : std::shared_ptr<JobFileTable>(parent.files->fork_copy());
    if (early_stops_.erase(child) > 0) {
      t.started = true;
      resume(t, 0);
    }
  }
  resume(parent, 0);
}

void Tracer::handle_exec(Thread& thread) {
  unsigned long former = 0;
  ptrace(PTRACE_GETEVENTMSG, thread.tid, nullptr, &former);
  pid_t tid = thread.tid;
  if (static_cast<pid_t>(former) != tid) {
    // A thread other than the leader ran the exec: it carries on under the leader's number.
    auto it = threads_.find(static_cast<pid_t>(former));
    if (it != threads_.end()) {
      std::shared_ptr<JobFileTable> files = it->second.files;
      threads_.erase(it);
      thread.files = files;
    }
  }
  // The exec closed the close-on-exec descriptors and gave the process a file table of
  // its own: keep what is still open.
  auto files = std::shared_ptr<JobFileTable>(thread.files->fork_copy());
  files->keep_only(open_descriptors(tid));
  thread.files = files;
  thread.tgid = tid;
  thread.pending = {};
  resume(thread, 0);
}

void Tracer::handle_syscall_stop(Thread& thread) {
  __ptrace_syscall_info info{};
  long size = ptrace(static_cast<__ptrace_request>(PTRACE_GET_SYSCALL_INFO), thread.tid,
                     reinterpret_cast<void*>(sizeof info), &info);
  if (size <= 0) {
    resume(thread, 0);
    return;
  }
  if (info.op == PTRACE_SYSCALL_INFO_ENTRY || info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
    long nr = info.op == PTRACE_SYSCALL_INFO_ENTRY ? static_cast<long>(info.entry.nr)
                                                     : static_cast<long>(info.seccomp.nr);
    const std::uint64_t* args = info.op == PTRACE_SYSCALL_INFO_ENTRY
                                    ? reinterpret_cast<const std::uint64_t*>(info.entry.args)
                                    : reinterpret_cast<const std::uint64_t*>(info.seccomp.args);
    thread.pending = {};
    if (info.op == PTRACE_SYSCALL_INFO_SECCOMP && nr == SYS_clone) {
      keep_clone_traced(thread);
    } else if (info.arch == AUDIT_ARCH_X86_64 && on_entry(thread, nr, args)) {
      thread.pending.active = true;
      thread.pending.nr = nr;
      for (int i = 0; i < 6; ++i) thread.pending.args[i] = args[i];
    }
  } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && thread.pending.active) {
    std::int64_t rval = info.exit.rval;
    bool restarted = false;
    for (std::int64_t code : kRestartCodes) restarted = restarted || rval == -code;
    if (!restarted) on_exit(thread, rval, info.exit.is_error != 0);
    thread.pending = {};
  }
  resume(thread, 0);
}

void Tracer::keep_clone_traced(Thread& thread) {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, thread.tid, nullptr, &regs) != 0) return;
  regs.rdi &= ~static_cast<unsigned long long>(CLONE_UNTRACED);
  ptrace(PTRACE_SETREGS, thread.tid, nullptr, &regs);
}

void Tracer::run_filter(Thread& thread, CallContext& call, std::uint16_t ax, std::uint16_t bx,
                        std::uint16_t cx) {
  call.tid = thread.tid;
  call.files = thread.files.get();
  capture::CallerRegs regs;
  regs.AX = ax;
  regs.BX = bx;
  regs.CX = cx;
  regs.DS = kNameSegment;
  regs.DX = 0;
  regs.SI = 0;
  parts_.dos.begin_call(call);
  // The kernel performs every call as the program issued it: the filter's answer only
  // tells whether it took the staged result, which the program gets from the kernel anyway.
  static_cast<void>(capture::io_filter(parts_.filter, parts_.log, parts_.dos, regs));
  parts_.dos.end_call();
}

void Tracer::record_handle_call(Thread& thread, std::uint8_t ah, int fd, std::uint8_t al) {
  CallContext call;
  run_filter(thread, call, capture::CallerRegs::ax(ah, al), static_cast<std::uint16_t>(fd), 0);
}

void Tracer::record_write(Thread& thread, int fd, std::uint64_t count) {
  if (count > kLargestKernelTransfer) count = kLargestKernelTransfer;
  // A DOS program moves at most 65535 bytes a call: larger transfers become several.
  do {
    std::uint16_t part = static_cast<std::uint16_t>(count > kLargestTransfer ? kLargestTransfer : count);
    CallContext call;
    run_filter(thread, call, capture::CallerRegs::ax(fn::write, 0), static_cast<std::uint16_t>(fd), part);
    count -= part;
  } while (count > 0);
}

void Tracer::record_read(Thread& thread, int fd, std::int64_t rval, bool is_error) {
  if (is_error) {
    CallContext call;
    call.result.carry = true;
    call.result.regs.AX = static_cast<std::uint16_t>(-rval);
    run_filter(thread, call, capture::CallerRegs::ax(fn::read, 0), static_cast<std::uint16_t>(fd), 0);
    return;
  }
  std::uint64_t count = static_cast<std::uint64_t>(rval);
  do {
    std::uint16_t part = static_cast<std::uint16_t>(count > kLargestTransfer ? kLargestTransfer : count);
    CallContext call;
    call.result.regs.AX = part;
    run_filter(thread, call, capture::CallerRegs::ax(fn::read, 0), static_cast<std::uint16_t>(fd), part);
    count -= part;
  } while (count > 0);
}

void Tracer::record_name(Thread& thread, std::uint8_t ah, std::uint64_t address,
                         std::optional<std::string> name) {
  CallContext call;
  call.name_address = address;
  call.name = std::move(name);
  run_filter(thread, call, capture::CallerRegs::ax(ah, 0), 0, 0);
}

std::uint64_t Tracer::iovec_total(Thread& thread, std::uint64_t iov, std::uint64_t count) {
  std::uint64_t total = 0;
  constexpr std::uint64_t kMaxIov = 1024;
  if (count > kMaxIov) count = kMaxIov;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(count) * 16);
  if (!read_tracee(thread.tid, iov, raw)) return 0;
  // Summed as the kernel does: never past the most one call moves, so lengths that
  // would overflow the sum cannot wrap it round to a small count.
  for (std::uint64_t i = 0; i < count && total < kLargestKernelTransfer; ++i) {
    std::uint64_t length = capture_log::decode_fixed32(&raw[i * 16 + 8]) |
                           (static_cast<std::uint64_t>(capture_log::decode_fixed32(&raw[i * 16 + 12])) << 32);
    total += length < kLargestKernelTransfer - total ? length : kLargestKernelTransfer - total;
  }
  return total;
}

bool Tracer::on_entry(Thread& thread, long nr, const std::uint64_t* a) {
  std::optional<Call> call = traced_call(nr);
  if (!call) return false;
  switch (*call) {
    case Call::open:
    case Call::openat:
    case Call::openat2:
    case Call::creat:
    case Call::read:
    case Call::readv:
    case Call::copy_file_range:
    case Call::sendfile:
    case Call::splice:
    case Call::getdents64:
    case Call::dup:
    case Call::dup2:
    case Call::dup3:
      return true;
    case Call::pread:
    case Call::preadv:
      record_handle_call(thread, fn::lseek, as_fd(a[0]));
      return true;
    case Call::preadv2:
      if (static_cast<std::int64_t>(a[3]) != -1) record_handle_call(thread, fn::lseek, as_fd(a[0]));
      return true;
    case Call::write:
      record_write(thread, as_fd(a[0]), a[2]);
      return false;
    case Call::writev:
      record_write(thread, as_fd(a[0]), iovec_total(thread, a[1], a[2]));
      return false;
    case Call::pwrite:
      record_handle_call(thread, fn::lseek, as_fd(a[0]));
      record_write(thread, as_fd(a[0]), a[2]);
      return false;
    case Call::pwritev:
    case Call::pwritev2:
      if (*call == Call::pwritev || static_cast<std::int64_t>(a[3]) != -1) {
        record_handle_call(thread, fn::lseek, as_fd(a[0]));
      }
      record_write(thread, as_fd(a[0]), iovec_total(thread, a[1], a[2]));
      return false;
    case Call::lseek:
      record_handle_call(thread, fn::lseek, as_fd(a[0]));
      return false;
    case Call::close: {
      int fd = as_fd(a[0]);
      FdInfo* info = thread.files->find(fd);
      // Directories and path references are no DOS handles: their close is not logged.
      if (info == nullptr || info->kind == FdKind::file) record_handle_call(thread, fn::close, fd);
      thread.files->close(fd);
      return false;
    }
    case Call::close_range: {
      // The kernel takes all three as unsigned and refuses unknown flags and a range that
      // ends before it starts: nothing is closed then. A range starting above INT_MAX
      // holds no descriptor.
      std::uint32_t first = static_cast<std::uint32_t>(a[0]);
      std::uint32_t last = static_cast<std::uint32_t>(a[1]);
      std::uint32_t flags = static_cast<std::uint32_t>(a[2]);
      if ((flags & ~static_cast<std::uint32_t>(CLOSE_RANGE_CLOEXEC | CLOSE_RANGE_UNSHARE)) != 0 || first > last) {
        return false;
      }
      if ((flags & CLOSE_RANGE_UNSHARE) != 0) {
        thread.files = std::shared_ptr<JobFileTable>(thread.files->fork_copy());
      }
      if ((flags & CLOSE_RANGE_CLOEXEC) == 0 && first <= 0x7FFFFFFF) {
        // Closed by the program in one sweep, as DOS closes a program's files at its end:
        // no handle records.
        thread.files->close_range(static_cast<int>(first), last > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(last));
      }
      return false;
    }
    case Call::unlink:
      record_name(thread, fn::remove, a[0]);
      return false;
    case Call::unlinkat:
      if ((a[2] & AT_REMOVEDIR) == 0) record_name(thread, fn::remove, a[1]);
      return false;
    case Call::execve:
      record_name(thread, fn::exec, a[0]);
      return false;
    case Call::execveat: {
      std::optional<std::string> name = read_tracee_string(thread.tid, a[1]);
      if ((!name || name->empty()) && (a[4] & AT_EMPTY_PATH) != 0) {
        name = read_proc_link(thread.tid, "fd/" + std::to_string(as_fd(a[0])));
      }
      record_name(thread, fn::exec, 0, name.value_or(std::string()));
      return false;
    }
    case Call::fcntl: {
      int cmd = as_fd(a[1]);
      if (is_lock_command(cmd)) {
        std::array<std::uint8_t, 2> type{};
        bool unlock = read_tracee(thread.tid, a[2], type) &&
                      capture_log::decode_fixed16(type.data()) == F_UNLCK;
        record_handle_call(thread, fn::lock, as_fd(a[0]), unlock ? 1 : 0);
        return false;
      }
      return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC;
    }
    case Call::flock:
      record_handle_call(thread, fn::lock, as_fd(a[0]), (a[1] & LOCK_UN) != 0 ? 1 : 0);
      return false;
  }
  return false;
}

void Tracer::on_exit(Thread& thread, std::int64_t rval, bool is_error) {
  const std::uint64_t* a = thread.pending.args;
  std::optional<Call> call = traced_call(thread.pending.nr);
  if (!call) return;
  switch (*call) {
    case Call::open:
    case Call::openat:
    case Call::openat2:
    case Call::creat:
      on_open_exit(thread, rval, is_error);
      return;
    case Call::read:
    case Call::readv:
    case Call::pread:
    case Call::preadv:
    case Call::preadv2:
      record_read(thread, as_fd(a[0]), rval, is_error);
      return;
    case Call::copy_file_range:
    case Call::splice:
      on_copy_exit(thread, as_fd(a[0]), a[1] != 0, as_fd(a[2]), a[3] != 0, rval, is_error);
      return;
    case Call::sendfile:
      on_copy_exit(thread, as_fd(a[1]), a[2] != 0, as_fd(a[0]), false, rval, is_error);
      return;
    case Call::getdents64:
      if (!is_error && rval > 0) on_getdents_exit(thread, rval);
      return;
    case Call::dup:
    case Call::dup2:
    case Call::dup3:
    case Call::fcntl:
      on_dup_exit(thread, as_fd(a[0]), rval, is_error);
      return;
    default:
      return;
  }
}

void Tracer::on_open_exit(Thread& thread, std::int64_t rval, bool is_error) {
  const std::uint64_t* a = thread.pending.args;
  Call call = *traced_call(thread.pending.nr);
  std::uint64_t flags = 0;
  std::uint64_t name = 0;
  int dirfd = AT_FDCWD;
  switch (call) {
    case Call::open:
      flags = a[1];
      name = a[0];
      break;
    case Call::creat:
      flags = O_CREAT | O_WRONLY | O_TRUNC;
      name = a[0];
      break;
    case Call::openat:
      flags = a[2];
      name = a[1];
      dirfd = as_fd(a[0]);
      break;
    default: {  // openat2: the flags are the first member of struct open_how
      std::array<std::uint8_t, 8> raw{};
      if (read_tracee(thread.tid, a[2], raw)) {
        flags = capture_log::decode_fixed32(raw.data()) |
                (static_cast<std::uint64_t>(capture_log::decode_fixed32(raw.data() + 4)) << 32);
      }
      name = a[1];
      dirfd = as_fd(a[0]);
      break;
    }
  }
  std::uint8_t ah = fn::open;
  bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  // Only an unnamed temporary file counts as a create of a unique file: an exclusive
  // create (cp, mkstemp alike) is an extended create, as the flags say nothing more.
  if (tmpfile) {
    ah = fn::create_unique;
  } else if ((flags & O_CREAT) != 0 && (flags & O_TRUNC) != 0) {
    ah = fn::create;
  } else if ((flags & O_CREAT) != 0) {
    ah = fn::extended_open;
  }
  CallContext ctx;
  ctx.name_address = name;
  ctx.dirfd = dirfd;
  if (is_error) {
    ctx.result.carry = true;
    ctx.result.regs.AX = static_cast<std::uint16_t>(-rval);
    run_filter(thread, ctx, capture::CallerRegs::ax(ah, 0), 0, 0);
    return;
  }
  int fd = static_cast<int>(rval);
  if ((flags & O_PATH) != 0) {
    thread.files->add(fd, FdInfo{FdKind::other, SystemFileTable::kNone, {}, false});
    return;
  }
  if (!tmpfile && ((flags & O_DIRECTORY) != 0 || fd_is_directory(thread.tid, fd))) {
    // A directory is opened to be listed (or to name files in it): it becomes a find
    // handle, whose first entry makes the find-first record, with the name as given.
    FdInfo dir{FdKind::directory, SystemFileTable::kNone, {}, false};
    dir.listed_path = read_tracee_string(thread.tid, name).value_or(std::string());
    thread.files->add(fd, std::move(dir));
    return;
  }
  thread.files->add(fd, FdInfo{FdKind::file, sft_.acquire(), {}, false});
  ctx.result.regs.AX = static_cast<std::uint16_t>(fd);
  // The action taken, as DOS reports it to an extended open: 1 opened, 2 created.
  ctx.result.regs.CX = 1;
  run_filter(thread, ctx, capture::CallerRegs::ax(ah, 0), 0, 0);
}

void Tracer::on_getdents_exit(Thread& thread, std::int64_t rval) {
  int fd = as_fd(thread.pending.args[0]);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(rval));
  if (!read_tracee(thread.tid, thread.pending.args[1], buffer)) return;
  std::size_t entries = 0;
  for (std::size_t pos = 0; pos + 18 <= buffer.size();) {
    std::uint16_t reclen = capture_log::decode_fixed16(&buffer[pos + 16]);
    if (reclen == 0) break;
    ++entries;
    pos += reclen;
  }
  FdInfo* dir = thread.files->find(fd);
  if (dir == nullptr || dir->kind != FdKind::directory) {
    // A directory the process had before it was seen (or first met as a plain handle):
    // from now on a find handle named by the directory it lists.
    FdInfo info{FdKind::directory, SystemFileTable::kNone, {}, false};
    info.listed_path = read_proc_link(thread.tid, "fd/" + std::to_string(fd)).value_or(std::string());
    dir = &thread.files->add(fd, std::move(info));
  }
  std::string listed = dir->listed_path;
  bool first_made = dir->find_first_made;
  dir->find_first_made = true;
  for (std::size_t i = 0; i < entries; ++i) {
    if (i == 0 && !first_made) {
      record_name(thread, fn::find_first, 0, listed);
    } else {
      record_name(thread, fn::find_next, 0, std::string());
    }
  }
}

void Tracer::on_copy_exit(Thread& thread, int in_fd, bool in_positioned, int out_fd,
                          bool out_positioned, std::int64_t rval, bool is_error) {
  if (is_error) return;  // nothing was moved: no read, and no write to tell of
  if (in_positioned) record_handle_call(thread, fn::lseek, in_fd);
  if (out_positioned) record_handle_call(thread, fn::lseek, out_fd);
  // As a DOS program copies: a read of at most 65535 bytes, then its write, in turn.
  std::uint64_t count = static_cast<std::uint64_t>(rval);
  do {
    std::uint64_t part = count > kLargestTransfer ? kLargestTransfer : count;
    record_read(thread, in_fd, static_cast<std::int64_t>(part), false);
    record_write(thread, out_fd, part);
    count -= part;
  } while (count > 0);
}

void Tracer::on_dup_exit(Thread& thread, int from, std::int64_t rval, bool is_error) {
  if (is_error) return;
  if (thread.files->find(from) == nullptr && tracee_fd_exists(thread.tid, from)) {
    thread.files->adopt(from);
  }
  thread.files->duplicate(from, static_cast<int>(rval));
}

void Tracer::detach_all() {
  detaching_ = true;
  for (auto& [tid, t] : threads_) {
    ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  }
  // Each tracee is let go at its next stop. One that does not stop within the time is
  // let go when the tracer ends, which the kernel does for every tracee left.
  for (int waited_ms = 0; !threads_.empty() && waited_ms < kDetachPatienceMs; ++waited_ms) {
    if (!step(false)) break;
    usleep(1000);
  }
  detaching_ = false;
}

}  // namespace linux_capture
