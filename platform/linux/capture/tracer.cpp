#include "platform/linux/capture/tracer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/linux/capture/tracee_memory.h"

namespace platform::linux_capture {
namespace {

constexpr int kDetachPatienceMs = 5000;

}  // namespace

namespace {

/// What the ptrace mechanics need of each way into the kernel, beyond the syscall table.
struct AbiMechanics {
  Abi abi;
  std::uint32_t audit_arch;
  long clone;
  long clone3;
};

constexpr std::array kAbis{
    AbiMechanics{Abi::x86_64, AUDIT_ARCH_X86_64, SYS_clone, SYS_clone3},
    AbiMechanics{Abi::i386, AUDIT_ARCH_I386, 120, 435},  // the i386 numbers
};

const AbiMechanics* mechanics_of(std::uint32_t audit_arch) {
  for (const AbiMechanics& m : kAbis) {
    if (m.audit_arch == audit_arch) return &m;
  }
  return nullptr;
}

// One ABI's part of the filter, from its number on; it ends by letting the call run.
std::vector<sock_filter> abi_block(const AbiMechanics& m) {
  std::vector<sock_filter> prog;
  auto stmt = [&prog](std::uint16_t code, std::uint32_t k) { prog.push_back(BPF_STMT(code, k)); };
  auto jump = [&prog](std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    prog.push_back(BPF_JUMP(code, k, jt, jf));
  };
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW, kTrace = SECCOMP_RET_TRACE;
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  // A child made with CLONE_UNTRACED would escape the trace but keep this filter, and its
  // traced calls would fail with ENOSYS. clone3 hides its flags in memory, out of the
  // filter's sight: it is refused with ENOSYS, which makes the C library fall back to
  // clone, whose flags the filter sees; an untraced clone stops so the tracer can keep
  // the child in view.
  jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(m.clone3), 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(m.clone), 0, 4);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
  jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_UNTRACED, 0, 1);
  stmt(BPF_RET | BPF_K, kTrace);
  stmt(BPF_RET | BPF_K, kAllow);
  // A refused call stops too: the tracer answers it and says so.
  for (const RefusedCall& refused : refused_calls(m.abi)) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refused.nr), 0, 1);
    stmt(BPF_RET | BPF_K, kTrace);
  }
  // Calls with a selector first: the number reloaded after each, as the selector's
  // argument replaces it in the accumulator.
  for (const SyscallRow& row : syscall_table(m.abi)) {
    if (row.selector_arg == kNoArg) continue;
    const std::size_t values = row.selector_values.size();
    // Another call skips the load, the value tests and both returns.
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(row.nr), 0, static_cast<std::uint8_t>(values + 3));
    stmt(BPF_LD | BPF_W | BPF_ABS,
         static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(row.selector_arg)));
    for (std::size_t i = 0; i < values; ++i) {
      jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(row.selector_values[i]),
           static_cast<std::uint8_t>(values - i), 0);
    }
    stmt(BPF_RET | BPF_K, kAllow);
    stmt(BPF_RET | BPF_K, kTrace);
  }
  for (const SyscallRow& row : syscall_table(m.abi)) {
    if (row.selector_arg != kNoArg) continue;
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(row.nr), 0, 1);
    stmt(BPF_RET | BPF_K, kTrace);
  }
  stmt(BPF_RET | BPF_K, kAllow);
  return prog;
}

}  // namespace

// Each ABI's calls of the syscall table stop with SECCOMP_RET_TRACE (a call with a
// selector only for the listed values); everything else runs untouched. An architecture
// the table has no rows for (x32 shares x86-64's) runs untouched too.
std::vector<sock_filter> seccomp_program() {
  std::vector<std::vector<sock_filter>> blocks;
  for (const AbiMechanics& m : kAbis) blocks.push_back(abi_block(m));
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  const std::size_t header = 1 + 2 * kAbis.size() + 1;
  std::size_t block_start = header;
  for (std::size_t i = 0; i < kAbis.size(); ++i) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAbis[i].audit_arch, 0, 1));
    // pc after this jump is prog.size() + 1; the block starts at block_start.
    prog.push_back(BPF_STMT(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(block_start - (prog.size() + 1))));
    block_start += blocks[i].size();
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const auto& block : blocks) prog.insert(prog.end(), block.begin(), block.end());
  return prog;
}

std::vector<sock_filter> refusal_program() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  for (const AbiMechanics& m : kAbis) {
    std::span<const RefusedCall> refused = refused_calls(m.abi);
    // Another architecture skips this one's number load, tests and returns.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, m.audit_arch, 0, static_cast<std::uint8_t>(2 * refused.size() + 2)));
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const RefusedCall& call : refused) {
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.nr), 0, 1));
      prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(call.error)));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return prog;
}

std::string refusal_notice(std::string_view call, pid_t tgid, int error) {
  return "VIGILUX: " + std::string(call) + " refused to process " + std::to_string(tgid) + " (" +
         (error == ENOSYS ? std::string("ENOSYS") : std::string(std::strerror(error))) +
         "), so that its file activity goes through calls the capture records\n";
}

namespace {

constexpr long kTraceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                               PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;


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

}  // namespace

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

namespace {
volatile sig_atomic_t g_broken_pipes_ended_us = 1;
}  // namespace

void ignore_broken_pipes() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before{};
  if (sigaction(SIGPIPE, &ignore, &before) == 0) g_broken_pipes_ended_us = before.sa_handler != SIG_IGN ? 1 : 0;
}

void restore_broken_pipes() {
  if (g_broken_pipes_ended_us == 0) return;
  struct sigaction by_default{};
  by_default.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &by_default, nullptr);
}

int not_started_status(int error_number) { return error_number == ENOENT || error_number == ENOTDIR ? 127 : 126; }

Outcome<std::string> command_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return Failure{"no command"};
  std::string program = find_program(argv[0]);
  // Found or not is known here; in the child an exec that fails could only end it with 127.
  if (access(program.c_str(), X_OK) != 0) {
    const bool searched = argv[0].find('/') == std::string::npos;
    return Failure{errno == ENOENT && searched ? "command not found" : std::strerror(errno)};
  }
  return program;
}

Status Tracer::spawn(const std::vector<std::string>& argv) {
  const Outcome<std::string> found = command_program(argv);
  if (!found.ok()) return Failure{found.why()};
  const std::string& program = found.value();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<sock_filter> prog = seccomp_program();
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};

  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return Failure{std::strerror(errno)};
  // CLONE_UNTRACED: when VIGILUX itself runs under a tracer (a resident copy's shell), the
  // command must not be taken by that tracer, or this one could not seize it. The child
  // makes only async-signal-safe calls, so a bare clone serves as fork.
  pid_t child = static_cast<pid_t>(syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0));
  if (child < 0) {
    Failure failed{std::strerror(errno)};
    close(go[0]);
    close(go[1]);
    return failed;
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
    restore_broken_pipes();
    execv(program.c_str(), args.data());
    _exit(not_started_status(errno));
  }
  close(go[0]);
  // The filter outlives the tracer in any tracee it leaves behind, where its calls would
  // fail with ENOSYS: a tracer that dies takes its tracees with it instead.
  long options = kTraceOptions | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(options)) != 0) {
    Failure failed{std::strerror(errno)};
    close(go[1]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return failed;
  }
  Thread& t = threads_[child];
  t.task.tid = child;
  t.tgid = child;
  t.task.files = translation_.new_files();
  // The child holds what VIGILUX was handed (`vigilux LOG -- cmd 5<file`): what its exec
  // keeps the command has from the start, unseen but for this.
  translation_.adopt_held(t.task, held_files(child, true));
  t.started = true;
  spawned_ = child;
  // A child that is not told to go ends with 127 before its exec, which its status then
  // tells: the spawn itself has succeeded.
  char go_byte = 'g';
  [[maybe_unused]] const ssize_t told = write(go[1], &go_byte, 1);
  close(go[1]);
  return Done{};
}

std::set<pid_t> process_threads(pid_t pid) {
  std::set<pid_t> tids;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return tids;
}

Status Tracer::attach(pid_t pid) {
  std::set<pid_t> tids = process_threads(pid);
  if (tids.empty()) tids.insert(pid);
  std::shared_ptr<JobFileTable> files = translation_.new_files();
  {
    Task holder{pid, files, {}};
    translation_.adopt_held(holder, held_files(pid, false));
  }
  for (pid_t tid : tids) {
    if (ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(kTraceOptions)) != 0) {
      if (tid == pid) return Failure{std::strerror(errno)};
      continue;
    }
    Thread& t = threads_[tid];
    t.task.tid = tid;
    t.tgid = pid;
    t.task.files = files;
    // A seized thread runs on until it is interrupted; its interrupt stop is its first.
    t.started = false;
    ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  }
  return Done{};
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
    ptrace(PTRACE_DETACH, thread.task.tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    forget(thread.task.tid);
    return;
  }
  bool want_syscall_stops = mode_ == TraceMode::syscall_stops || thread.pending.active;
  ptrace(want_syscall_stops ? PTRACE_SYSCALL : PTRACE_CONT, thread.task.tid, nullptr,
         reinterpret_cast<void*>(static_cast<long>(signal)));
}

void Tracer::handle_status(pid_t tid, int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    if (tid == spawned_) spawned_status_ = status;
    // Seen once the kernel has closed what the thread's table still held, before its
    // parent can wait for it: the closes come before anything the parent does next.
    auto gone = threads_.find(tid);
    if (gone != threads_.end()) translation_.thread_ended(gone->second.task);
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
  ptrace(PTRACE_GETEVENTMSG, parent.task.tid, nullptr, &msg);
  pid_t child = static_cast<pid_t>(msg);
  // The event does not tell what is shared: a clone whose exit signal is SIGCHLD comes
  // as a fork (or vfork) event whatever its flags, CLONE_FILES included. The call's own
  // flags decide; fork and vfork share nothing.
  std::uint64_t flags = 0;
  user_regs_struct regs{};
  __ptrace_syscall_info info{};
  const bool known = ptrace(static_cast<__ptrace_request>(PTRACE_GET_SYSCALL_INFO), parent.task.tid,
                            reinterpret_cast<void*>(sizeof info), &info) > 0;
  const AbiMechanics* abi = mechanics_of(known ? info.arch : AUDIT_ARCH_X86_64);
  if (abi != nullptr && ptrace(PTRACE_GETREGS, parent.task.tid, nullptr, &regs) == 0) {
    // The first argument: rdi in x86-64, ebx in i386.
    const std::uint64_t first = abi->abi == Abi::i386 ? regs.rbx & 0xFFFFFFFF : regs.rdi;
    if (static_cast<long>(regs.orig_rax) == abi->clone3) {
      std::array<std::uint8_t, 8> raw{};
      if (read_tracee(parent.task.tid, first, raw)) {
        for (int i = 0; i < 8; ++i) flags |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
      }
    } else if (static_cast<long>(regs.orig_rax) == abi->clone) {
      flags = first;
    }
  }
  bool share_files = (flags & CLONE_FILES) != 0;
  bool same_process = (flags & CLONE_THREAD) != 0;
  if (child > 0) {
    Thread& t = threads_[child];
    t.task.tid = child;
    t.tgid = same_process ? parent.tgid : child;
    t.task.files = share_files ? parent.task.files : std::shared_ptr<JobFileTable>(parent.task.files->fork_copy());
    if (early_stops_.erase(child) > 0) {
      t.started = true;
      resume(t, 0);
    }
  }
  resume(parent, 0);
}

void Tracer::handle_exec(Thread& thread) {
  unsigned long former = 0;
  ptrace(PTRACE_GETEVENTMSG, thread.task.tid, nullptr, &former);
  pid_t tid = thread.task.tid;
  if (static_cast<pid_t>(former) != tid) {
    // A thread other than the leader ran the exec: it carries on under the leader's number.
    // Its execve, still waiting for its exit, goes with it.
    auto it = threads_.find(static_cast<pid_t>(former));
    if (it != threads_.end()) {
      std::shared_ptr<JobFileTable> files = it->second.task.files;
      Pending pending = std::move(it->second.pending);
      threads_.erase(it);
      thread.task.files = files;
      thread.pending = std::move(pending);
    } else {
      thread.pending = {};
    }
  }
  // The exec closed the close-on-exec descriptors and gave the process a file table of
  // its own: keep what is still open.
  std::set<int> open_now = open_descriptors(tid);
  // Another process that shares the table (CLONE_FILES) keeps every descriptor open: the
  // exec's closes close nothing for good then.
  bool shared = false;
  for (const auto& [other_tid, other] : threads_) {
    shared = shared || (other.tgid != tid && other.task.files == thread.task.files);
  }
  thread.task.closed_by_exec.clear();
  if (!shared) thread.task.closed_by_exec = thread.task.files->closes_to_record(open_now);
  auto files = std::shared_ptr<JobFileTable>(thread.task.files->fork_copy());
  files->keep_only(open_now);
  // The process's other threads are gone (their deaths may still be on their way): they
  // leave the table as the exec does, and their ends must not close its files again.
  for (auto& [other_tid, other] : threads_) {
    if (other_tid != tid && other.tgid == tid && other.task.files == thread.task.files) other.task.files = files;
  }
  thread.task.files = files;
  thread.tgid = tid;
  tell_if_privileged(tid);
  // The execve's exit stop follows, in the new program: its record is made there.
  resume(thread, 0);
}

void Tracer::tell_if_privileged(pid_t tid) {
  // A traced exec (and the one-command form's no-new-privileges) keeps the caller's
  // credentials: passwd could not read the shadow file and would answer something else.
  // Root loses nothing it needs; a file system mounted nosuid gives nothing anyway.
  if (geteuid() == 0) return;
  const std::string exe = "/proc/" + std::to_string(tid) + "/exe";
  struct stat st{};
  struct statvfs fs{};
  if (stat(exe.c_str(), &st) != 0 || statvfs(exe.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0) return;
  const char* what = nullptr;
  if ((st.st_mode & S_ISUID) != 0 && st.st_uid != geteuid()) {
    what = "set-user-ID";
  } else if ((st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IXGRP) != 0 && st.st_gid != getegid()) {
    what = "set-group-ID";
  } else if (getxattr(exe.c_str(), "security.capability", nullptr, 0) > 0) {
    what = "given file capabilities";
  }
  if (what == nullptr) return;
  std::array<char, 4096> path{};
  const ssize_t n = readlink(exe.c_str(), path.data(), path.size() - 1);
  const std::string program = n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : exe;
  if (!privileged_told_.insert(program).second) return;
  std::fprintf(stderr, "VIGILUX: %s is %s: it runs without those privileges while traced\n", program.c_str(), what);
}

void Tracer::handle_syscall_stop(Thread& thread) {
  __ptrace_syscall_info info{};
  long size = ptrace(static_cast<__ptrace_request>(PTRACE_GET_SYSCALL_INFO), thread.task.tid,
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
    const AbiMechanics* abi = mechanics_of(info.arch);
    if (abi == nullptr) {
      // An architecture the capture has no table for: nothing to translate.
    } else if (info.op == PTRACE_SYSCALL_INFO_SECCOMP && nr == abi->clone) {
      keep_clone_traced(thread, abi->abi);
    } else if (const RefusedCall* refused = find_refused(abi->abi, nr)) {
      refuse(thread, *refused);
    } else if (const SyscallRow* row = find_syscall(abi->abi, nr)) {
      LiveTracee view(thread.task.tid);
      TracedCall call{thread.task, view, *row, abi->abi};
      for (int i = 0; i < 6; ++i) call.args[static_cast<std::size_t>(i)] = args[i];
      if (translation_.entry(call)) thread.pending = {true, row, call.abi, call.args, std::move(call.path)};
    }
  } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && thread.pending.active) {
    LiveTracee view(thread.task.tid);
    TracedCall call{thread.task, view, *thread.pending.row, thread.pending.abi, thread.pending.args};
    call.path = std::move(thread.pending.path);
    call.rval = info.exit.rval;
    call.is_error = info.exit.is_error != 0;
    translation_.exit(call);
    thread.pending = {};
  }
  resume(thread, 0);
}

void Tracer::keep_clone_traced(Thread& thread, Abi abi) {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, thread.task.tid, nullptr, &regs) != 0) return;
  (abi == Abi::i386 ? regs.rbx : regs.rdi) &= ~static_cast<unsigned long long>(CLONE_UNTRACED);
  ptrace(PTRACE_SETREGS, thread.task.tid, nullptr, &regs);
}

void Tracer::refuse(Thread& thread, const RefusedCall& refused) {
  // Number -1 skips the call; the program gets what the return register holds.
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, thread.task.tid, nullptr, &regs) != 0) return;
  regs.orig_rax = static_cast<unsigned long long>(-1LL);
  regs.rax = static_cast<unsigned long long>(-static_cast<long long>(refused.error));
  ptrace(PTRACE_SETREGS, thread.task.tid, nullptr, &regs);
  if (refused_told_.insert(thread.tgid).second) {
    std::string notice = refusal_notice(refused.name, thread.tgid, refused.error);
    std::fwrite(notice.data(), 1, notice.size(), stderr);
  }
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

}  // namespace platform::linux_capture
