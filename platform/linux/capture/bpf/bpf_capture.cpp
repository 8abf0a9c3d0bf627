#include "platform/linux/capture/bpf/bpf_capture.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/capture_log.h"
#include "platform/linux/capture/bpf/bpf_plan.h"

#include "platform/linux/capture/bpf/capture_loader.h"

namespace platform::linux_capture {
namespace {

constexpr int kAtFdcwd = -100;
constexpr std::int64_t kI386Execveat = 358;
constexpr std::size_t kDefaultRingKib = 32 * 1024;
constexpr int kBlockingPollMs = 200;
constexpr int kCapBpf = 39;
constexpr int kCapPerfmon = 38;
constexpr int kCapSysAdmin = 21;
// The inode of the kernel's first PID namespace, the same on every boot.
constexpr ino_t kInitialPidNamespaceInode = 0xEFFFFFFCU;

// Largest error a call returns as -errno.
constexpr std::int64_t kLargestErrno = 4095;

std::string status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

/// This process's effective capabilities, a bit each.
std::uint64_t effective_capabilities() { return std::strtoull(status_field("CapEff").c_str(), nullptr, 16); }

bool has_capability(std::uint64_t effective, int cap) { return ((effective >> cap) & 1) != 0; }

int quiet_libbpf(libbpf_print_level level, const char* format, va_list args) {
  // Only the loader's warnings, on request; its debug chatter never.
  if (level == LIBBPF_DEBUG || std::getenv("VIGILUX_BPF_VERBOSE") == nullptr) return 0;
  return std::vfprintf(stderr, format, args);
}

/// The name an exec was given, from the one the kernel keeps for the new program: an
/// execveat from a directory descriptor is kept as "/dev/fd/N/name" ("/dev/fd/N" for an
/// empty name), every other as it was given.
std::string given_exec_name(std::string kept, std::int64_t nr, bool compat, int dirfd) {
  bool execveat = nr == (compat ? kI386Execveat : SYS_execveat);
  if (!execveat || dirfd == kAtFdcwd) return kept;
  std::string prefix = "/dev/fd/" + std::to_string(dirfd);
  if (kept == prefix) return {};
  if (kept.starts_with(prefix + "/")) return kept.substr(prefix.size() + 1);
  return kept;
}

std::span<const std::uint8_t> data_of(const vx_event& e, std::size_t from, std::size_t length) {
  return {e.data + from, length};
}

/// The ring buffer size from the environment, or the default; 0 when the value is bad.
std::size_t ring_bytes() {
  const char* value = std::getenv(kRingSizeVariable);
  if (value == nullptr || *value == '\0') return kDefaultRingKib * 1024;
  char* end = nullptr;
  unsigned long kib = std::strtoul(value, &end, 10);
  if (*end != '\0' || kib < 4 || (kib & (kib - 1)) != 0 || kib > (1UL << 21)) return 0;
  return kib * 1024;
}

/// The ring buffer of `bytes`, made beside the caller's work. The kernel takes
/// milliseconds to make one of 32 MiB, a page at a time, while loading the programs is
/// mostly the verifier's work on one processor: the ring is made on another. A new
/// thread often starts on its maker's processor and holds it until the ring is made,
/// which would put the two one after the other again, so it moves itself away first.
/// With one processor to run on, or no thread to be had, the ring is made at once.
class RingBeingMade {
 public:
  explicit RingBeingMade(std::size_t bytes) : bytes_(bytes) {
    cpu_set_t elsewhere;
    CPU_ZERO(&elsewhere);
    const int here = sched_getcpu();
    if (here >= 0 && sched_getaffinity(0, sizeof elsewhere, &elsewhere) == 0) CPU_CLR(here, &elsewhere);
    if (CPU_COUNT(&elsewhere) > 0) {
      try {
        thread_ = std::thread([this, elsewhere] {
          (void)sched_setaffinity(0, sizeof elsewhere, &elsewhere);
          make();
        });
        return;
      } catch (const std::system_error&) {
      }
    }
    make();
  }
  ~RingBeingMade() {
    wait();
    if (fd_ >= 0) close(fd_);
  }
  RingBeingMade(const RingBeingMade&) = delete;
  RingBeingMade& operator=(const RingBeingMade&) = delete;

  /// Waits for the ring: its descriptor, the caller's from then on, or why it was not made.
  Outcome<int> take() {
    wait();
    if (fd_ < 0) return Failure{std::string("making the ring buffer: ") + std::strerror(error_)};
    return std::exchange(fd_, -1);
  }

 private:
  void make() {
    fd_ = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "vx_events", 0, 0, static_cast<std::uint32_t>(bytes_), nullptr);
    error_ = errno;
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::size_t bytes_;
  int fd_ = -1;
  int error_ = 0;
  std::thread thread_;
};

class BpfCapture final : public CapturePath {
 public:
  BpfCapture(CaptureParts parts, TraceMode mode) : translation_(parts), log_(parts.log), mode_(mode) {}
  ~BpfCapture() override { unload(); }
  BpfCapture(const BpfCapture&) = delete;
  BpfCapture& operator=(const BpfCapture&) = delete;

  Status load();
  /// Maps the ring buffer for reading. Done once the command's process is made: a
  /// process copied from one with the ring mapped gets a copy of its page tables, which
  /// its exec then throws away.
  Status open_ring();

  std::string_view name() const override { return "BPF"; }
  Status spawn(const std::vector<std::string>& argv) override;
  Status attach(pid_t pid) override;
  bool step(bool block) override;
  void detach_all() override;
  void drain() override;
  std::optional<int> spawned_status() const override { return spawned_status_; }
  void signal_spawned(int signal) override {
    if (spawned_ > 0 && !spawned_status_) kill(spawned_, signal);
  }
  int wake_fd() const override { return ring_ != nullptr ? ring_buffer__epoll_fd(ring_) : -1; }
  std::vector<std::string> unrecorded() const override;
  void end_with_process() override;

 private:
  struct Pending {
    bool active = false;
    long nr = -1;
    bool compat = false;
    std::vector<std::uint8_t> entry;  ///< the entry event, whose copies the exit may need
    /// An exec's program name as the kernel copied it, from the exec's own event.
    std::optional<std::string> kernel_name;
  };
  struct Thread {
    Task task;
    Pending pending;
  };

  static int on_event(void* self, void* data, std::size_t size);
  void handle(const vx_event& e, std::size_t size);
  void handle_call(const vx_event& e, std::size_t size);
  void handle_fork(const vx_event& e);
  void handle_exec(const vx_event& e, std::size_t size);
  static bool name_lost(const vx_plan& plan, const vx_event& e, const vx_event* entry, bool named_otherwise);
  Thread& thread(pid_t tid);
  bool follow(pid_t tid, pid_t tgid);
  bool anything_traced() const;
  void stop_following();
  void reap();
  void unload();
  std::uint64_t stat(std::uint32_t which) const;
  std::uint64_t bytes_left_in_ring() const;
  /// Marks in the log the events the kernel could not send since the last look.
  void mark_losses();

  Translation translation_;
  capture::LogBuffer& log_;
  std::uint64_t losses_marked_ = 0;  ///< events lost in the kernel that the log has a marker for
  TraceMode mode_;
  vx_programs* programs_ = nullptr;
  int map_fd(vx_map map) const { return vx_programs_map(programs_, map); }
  ring_buffer* ring_ = nullptr;
  std::map<pid_t, Thread> threads_;
  pid_t spawned_ = 0;
  std::optional<int> spawned_status_;
  std::uint64_t final_stats_[VX_STATS] = {};
  std::map<std::string, std::uint64_t> made_;  ///< set-ups that succeeded, by what they set up
  std::uint64_t cut_ = 0;  ///< calls whose name or buffer was longer than an event holds
  bool stats_taken_ = false;
  bool drained_ = false;
  bool command_unseen_ = false;  ///< the command ended without the kernel having followed it
  bool refusing_ = false;  ///< the command's process answers the refused calls itself
  std::set<pid_t> refused_told_;  ///< processes told of a refused call
  std::uint64_t left_unread_ = 0;  ///< bytes of events the ring buffer still held at the end
};

Status BpfCapture::load() {
  libbpf_set_print(quiet_libbpf);
  if (std::string bad = bpf_settings_error(); !bad.empty()) return Failure{bad};
  std::size_t ring = ring_bytes();
  // The ring is made beside the load (see RingBeingMade).
  RingBeingMade ring_made(ring);
  int cpus = libbpf_num_possible_cpus();
  vx_load_settings settings{};
  settings.cpus = static_cast<std::uint32_t>(cpus > 0 ? cpus : 1);
  // Woken for calls once an eighth of the ring is filled: the reader then has the rest
  // of it to catch up in before anything is lost.
  settings.wake_bytes = ring / 8;
  settings.count_compat = syscall_table(Abi::i386).empty() ? 1 : 0;
  settings.skip_untraced = mode_ == TraceMode::syscall_stops ? 1 : 0;
  const bool verbose = std::getenv("VIGILUX_BPF_VERBOSE") != nullptr;
  std::vector<char> log(verbose ? 1U << 20 : 0);
  if (verbose) {
    settings.log = log.data();
    settings.log_size = static_cast<std::uint32_t>(log.size());
  }
  int err = 0;
  programs_ = vx_programs_load(&settings, &err);
  if (programs_ == nullptr) {
    if (verbose && log[0] != '\0') std::fprintf(stderr, "%s\n", log.data());
    return Failure{std::string("loading the programs: ") + std::strerror(-err)};
  }
  const Outcome<int> ring_fd = ring_made.take();
  if (!ring_fd.ok()) {
    unload();
    return Failure{ring_fd.why()};
  }
  err = vx_programs_take_ring(programs_, ring_fd.value());
  if (err != 0) {
    close(ring_fd.value());
    unload();
    return Failure{std::string("giving the programs their ring buffer: ") + std::strerror(-err)};
  }
  // The calls followed are the table's rows, the same that make the seccomp filter.
  for (Abi abi : {Abi::x86_64, Abi::i386}) {
    int map = map_fd(abi == Abi::x86_64 ? VX_MAP_PLAN64 : VX_MAP_PLAN32);
    for (const SyscallRow& row : syscall_table(abi)) {
      if (!plan_fits(row)) {
        unload();
        return Failure{"the call " + std::string(row.name) + " does not fit the BPF programs' plan"};
      }
      vx_plan plan = plan_for(row);
      std::uint32_t key = static_cast<std::uint32_t>(row.nr);
      if (bpf_map_update_elem(map, &key, &plan, BPF_ANY) != 0) {
        const int error = errno;
        unload();
        return Failure{std::string("filling the call plan: ") + std::strerror(error)};
      }
    }
  }
  err = vx_programs_attach(programs_);
  if (err != 0) {
    unload();
    return Failure{std::string("attaching the programs: ") + std::strerror(-err)};
  }
  return Done{};
}

Status BpfCapture::open_ring() {
  if (ring_ != nullptr) return Done{};
  ring_ = ring_buffer__new(map_fd(VX_MAP_EVENTS), on_event, this, nullptr);
  if (ring_ == nullptr) {
    return Failure{std::string("reading the ring buffer: ") + std::strerror(errno)};
  }
  return Done{};
}

void BpfCapture::unload() {
  if (programs_ != nullptr && !stats_taken_) {
    for (std::uint32_t i = 0; i < VX_STATS; ++i) final_stats_[i] = stat(i);
    stats_taken_ = true;
  }
  if (ring_ != nullptr) ring_buffer__free(ring_);
  ring_ = nullptr;
  vx_programs_free(programs_);
  programs_ = nullptr;
}

std::uint64_t BpfCapture::stat(std::uint32_t which) const {
  if (programs_ == nullptr) return stats_taken_ ? final_stats_[which] : 0;
  std::uint64_t value = 0;
  bpf_map_lookup_elem(map_fd(VX_MAP_STATS), &which, &value);
  return value;
}

bool BpfCapture::follow(pid_t tid, pid_t tgid) {
  std::uint32_t key = static_cast<std::uint32_t>(tid);
  std::uint32_t value = static_cast<std::uint32_t>(tgid);
  if (bpf_map_update_elem(map_fd(VX_MAP_TRACED), &key, &value, BPF_ANY) != 0) return false;
  Thread& t = threads_[tid];
  t.task.tid = tid;
  if (!t.task.files) t.task.files = translation_.new_files();
  return true;
}

Status BpfCapture::spawn(const std::vector<std::string>& argv) {
  const Outcome<std::string> found = command_program(argv);
  if (!found.ok()) return Failure{found.why()};
  const std::string& program = found.value();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The command's process answers the refused calls (io_uring and Linux AIO, whose
  // transfers no call shows) itself, as the ptrace path's filter makes them stop to be answered: programs
  // fall back to the calls that are recorded. Without CAP_SYS_ADMIN a filter would need
  // no_new_privs, which would take set-user-ID programs' privileges away: the kernel's
  // report of a set-up stays the only word then.
  std::vector<sock_filter> refusals = refusal_program();
  sock_fprog refusal_filter{static_cast<unsigned short>(refusals.size()), refusals.data()};
  refusing_ = mode_ == TraceMode::seccomp && has_capability(effective_capabilities(), kCapSysAdmin);
  // CLONE_UNTRACED: a capture around this one (a resident copy's shell) leaves the
  // command to this capture. The child makes only async-signal-safe calls, so a bare
  // clone serves as fork.
  pid_t child = static_cast<pid_t>(syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0));
  if (child < 0) {
    return Failure{std::strerror(errno)};
  }
  if (child == 0) {
    // Stopped until it is in the table of traced threads, so that its first traced call
    // is the exec; stopping takes no call the table follows.
    raise(SIGSTOP);
    if (refusing_ && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &refusal_filter) != 0) _exit(127);
    restore_broken_pipes();
    execv(program.c_str(), args.data());
    _exit(not_started_status(errno));
  }
  int status = 0;
  if (waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
    return Failure{"the command ended before it could be captured"};
  }
  spawned_ = child;
  auto refuse = [&](std::string why) -> Status {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    spawned_ = 0;
    return Failure{std::move(why)};
  };
  if (!follow(child, child)) {
    return refuse(std::string("following the command: ") + std::strerror(errno));
  }
  // What VIGILUX was handed and the exec keeps, as the ptrace path takes it on.
  translation_.adopt_held(threads_[child].task, held_files(child, true));
  kill(child, SIGCONT);
  // The kernel fills the ring whether or not it is mapped here: it is mapped (some
  // milliseconds for 32 MiB) while the command starts, not before.
  if (Status mapped = open_ring(); !mapped.ok()) return refuse(mapped.why());
  return Done{};
}

Status BpfCapture::attach(pid_t pid) {
  std::set<pid_t> tids = process_threads(pid);
  if (tids.empty()) {
    return Failure{"no such process"};
  }
  if (Status mapped = open_ring(); !mapped.ok()) return mapped;
  std::shared_ptr<JobFileTable> files = translation_.new_files();
  {
    Task holder{pid, files, {}};
    translation_.adopt_held(holder, held_files(pid, false));
  }
  for (pid_t tid : tids) {
    threads_[tid].task.files = files;
    if (!follow(tid, pid)) {
      return Failure{std::string("following the process: ") + std::strerror(errno)};
    }
  }
  return Done{};
}

int BpfCapture::on_event(void* self, void* data, std::size_t size) {
  if (size < VX_EVENT_HEADER) return 0;
  static_cast<BpfCapture*>(self)->handle(*static_cast<const vx_event*>(data), size);
  return 0;
}

BpfCapture::Thread& BpfCapture::thread(pid_t tid) {
  auto it = threads_.find(tid);
  if (it != threads_.end()) return it->second;
  // Its start was lost (the ring buffer was full): its descriptors are met as it uses them.
  Thread& t = threads_[tid];
  t.task.tid = tid;
  t.task.files = translation_.new_files();
  return t;
}

void BpfCapture::handle(const vx_event& e, std::size_t size) {
  switch (e.kind) {
    case VX_EV_ENTER:
    case VX_EV_EXIT:
      handle_call(e, size);
      return;
    case VX_EV_FORK:
      handle_fork(e);
      return;
    case VX_EV_EXEC:
      handle_exec(e, size);
      return;
    case VX_EV_GONE: {
      // Sent as the thread starts to end, before the kernel closes its descriptors and
      // so before any event of a parent that waits for it. (An exec's other threads are
      // gone before the exec's own event comes: they close nothing.)
      auto gone = threads_.find(static_cast<pid_t>(e.tid));
      if (gone == threads_.end()) return;
      translation_.thread_ended(gone->second.task);
      threads_.erase(gone);
      return;
    }
    case VX_EV_URING: {
      const RefusedCall* call =
          find_refused((e.flags & VX_F_COMPAT) != 0 ? Abi::i386 : Abi::x86_64, static_cast<long>(e.nr));
      if (call == nullptr) return;
      // The kernel here lets no BPF program refuse the set-up: it is said at once, and
      // counted among what went unrecorded.
      if (e.result >= 0) {
        std::string notice = "VIGILUX: process " + std::to_string(e.tgid) + " set up " + std::string(call->interface) +
                             "; what it does through it is not captured\n";
        static_cast<void>(write(STDERR_FILENO, notice.data(), notice.size()));
        ++made_[std::string(call->interface)];
      } else if (refusing_ && e.result == -call->error && refused_told_.insert(static_cast<pid_t>(e.tgid)).second) {
        // The command's own filter answered: told as the ptrace path tells it.
        std::string notice = refusal_notice(call->name, static_cast<pid_t>(e.tgid), call->error);
        static_cast<void>(write(STDERR_FILENO, notice.data(), notice.size()));
      }
      return;
    }
    default:
      return;
  }
}

void BpfCapture::handle_call(const vx_event& e, std::size_t size) {
  bool compat = (e.flags & VX_F_COMPAT) != 0;
  Abi abi = compat ? Abi::i386 : Abi::x86_64;
  const SyscallRow* row = find_syscall(abi, static_cast<long>(e.nr));
  if (row == nullptr) return;
  Thread& t = thread(static_cast<pid_t>(e.tid));
  // The exit of an exec that worked is told in the new program's terms: an execveat's as
  // an execve's, a 32-bit exec of a 64-bit program as a 64-bit call. It finishes the
  // exec that began.
  if (e.kind == VX_EV_EXIT && row->dos_function == capture_log::fn::exec && t.pending.active) {
    Abi began = t.pending.compat ? Abi::i386 : Abi::x86_64;
    const SyscallRow* pending = find_syscall(began, t.pending.nr);
    if (pending != nullptr && pending->dos_function == capture_log::fn::exec) {
      row = pending;
      abi = began;
      compat = t.pending.compat;
    }
  }
  if ((e.flags & VX_F_CUT) != 0) ++cut_;
  const vx_plan* planned = planned_call(abi, row->nr);
  if (planned == nullptr) return;
  const vx_plan& plan = *planned;
  std::array<std::uint64_t, 6> args{};
  std::copy(std::begin(e.args), std::end(e.args), args.begin());
  if (e.kind == VX_EV_ENTER) {
    EventView view(e, size, plan, nullptr, 0);
    TracedCall call{t.task, view, *row, abi, args};
    t.pending = {};
    if (plan.at_exit && translation_.entry(call)) {
      t.pending.active = true;
      t.pending.nr = static_cast<long>(e.nr);
      t.pending.compat = compat;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&e);
      t.pending.entry.assign(bytes, bytes + size);
    } else if (!plan.at_exit) {
      static_cast<void>(translation_.entry(call));
    }
    return;
  }
  bool is_error = e.result < 0 && e.result >= -kLargestErrno;
  if (plan.at_enter) {
    // The call began with an entry event: its exit only finishes what that began.
    if (!t.pending.active || t.pending.nr != row->nr || t.pending.compat != compat) return;
    Pending pending = std::move(t.pending);
    t.pending = {};
    const auto* entry = reinterpret_cast<const vx_event*>(pending.entry.data());
    // The arguments as the entry saw them (an exec that worked has none of its own).
    std::copy(std::begin(entry->args), std::end(entry->args), args.begin());
    EventView view(e, size, plan, entry, pending.entry.size());
    TracedCall call{t.task, view, *row, abi, args, e.result, is_error};
    bool named = (e.flags & VX_F_NAME) != 0 || (entry->flags & VX_F_NAME) != 0;
    if (!named && pending.kernel_name) call.path = std::move(pending.kernel_name);
    call.name_lost = name_lost(plan, e, entry, call.path.has_value());
    translation_.exit(call);
    return;
  }
  // One event for the whole call: its entry is translated first, as a stop would be.
  EventView view(e, size, plan, nullptr, 0);
  TracedCall at_entry{t.task, view, *row, abi, args};
  at_entry.name_lost = name_lost(plan, e, nullptr, false);
  if (!translation_.entry(at_entry)) return;
  TracedCall at_exit{t.task, view, *row, abi, args, e.result, is_error};
  at_exit.name_lost = at_entry.name_lost;
  translation_.exit(at_exit);
}

bool BpfCapture::name_lost(const vx_plan& plan, const vx_event& e, const vx_event* entry, bool named_otherwise) {
  if (plan.name_arg < 0 || named_otherwise) return false;
  if ((e.flags & VX_F_NAME) != 0 || (entry != nullptr && (entry->flags & VX_F_NAME) != 0)) return false;
  const vx_event& first = entry != nullptr ? *entry : e;
  // No name at all, or one the kernel could not read either: the ptrace path sees the
  // same, and records what it does.
  return first.args[plan.name_arg] != 0 && e.result != -EFAULT;
}

void BpfCapture::handle_fork(const vx_event& e) {
  Thread& parent = thread(static_cast<pid_t>(e.tid));
  pid_t child = static_cast<pid_t>(e.args[0]);
  std::shared_ptr<JobFileTable> files = (e.flags & VX_F_SHARE_FILES) != 0
                                            ? parent.task.files
                                            : std::shared_ptr<JobFileTable>(parent.task.files->fork_copy());
  Thread& t = threads_[child];
  t.task.tid = child;
  t.task.files = std::move(files);
  t.pending = {};
}

void BpfCapture::handle_exec(const vx_event& e, std::size_t size) {
  pid_t tid = static_cast<pid_t>(e.tid);
  pid_t former = static_cast<pid_t>(e.args[0]);
  std::shared_ptr<JobFileTable> files;
  // A thread other than the leader may have run the exec: it carries on under the
  // leader's number, with the descriptors it had.
  auto it = threads_.find(former);
  if (it == threads_.end()) it = threads_.find(tid);
  files = it != threads_.end() ? it->second.task.files : translation_.new_files();
  // The execve's exit follows in the new program, and its record is made there.
  Pending execve = it != threads_.end() ? std::move(it->second.pending) : Pending{};
  if (execve.active && (e.flags & VX_F_NAME) != 0 && VX_EVENT_HEADER + VX_FD_WORDS * 8 + e.name_len <= size &&
      e.name_len > 0) {
    const auto* entry = reinterpret_cast<const vx_event*>(execve.entry.data());
    execve.kernel_name = given_exec_name(
        std::string(reinterpret_cast<const char*>(e.data + VX_FD_WORDS * 8), e.name_len - 1), entry->nr,
        (entry->flags & VX_F_COMPAT) != 0, static_cast<int>(static_cast<std::int32_t>(entry->args[0])));
  }
  if (it != threads_.end() && it->first != tid) threads_.erase(it);
  // The exec closed the close-on-exec descriptors and gave the process a table of its own.
  PendingCloses closed;
  std::optional<std::set<int>> open_now;
  std::size_t words = std::min<std::size_t>(e.buf_len / 8, VX_FD_WORDS);
  if (VX_EVENT_HEADER + words * 8 <= size) {
    open_now.emplace();
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, e.data + w * 8, 8);
      for (int b = 0; b < 64; ++b) {
        if (((bits >> b) & 1) != 0) open_now->insert(static_cast<int>(w * 64 + b));
      }
    }
    if ((e.flags & VX_F_FDS_ALL) == 0) {
      // Descriptors past the bitmap are kept as they were.
      for (int fd = static_cast<int>(words * 64); fd < 65536; ++fd) {
        if (files->find(fd) != nullptr) open_now->insert(fd);
      }
    }
    // Counted before the copy below takes its share of every entry. The exec's other
    // threads are gone by now: any other holder of the table is another process
    // (CLONE_FILES), which keeps every descriptor open, and then nothing closes for good.
    bool shared = false;
    for (const auto& [other_tid, other] : threads_) {
      shared = shared || (other_tid != former && other_tid != tid && other.task.files == files);
    }
    if (!shared) closed = files->closes_to_record(*open_now);
  }
  auto kept = std::shared_ptr<JobFileTable>(files->fork_copy());
  if (open_now) kept->keep_only(*open_now);
  Thread& t = threads_[tid];
  t.task.tid = tid;
  t.task.files = std::move(kept);
  t.task.closed_by_exec = std::move(closed);
  t.pending = std::move(execve);
}

bool BpfCapture::anything_traced() const {
  std::uint32_t key = 0;
  return bpf_map_get_next_key(map_fd(VX_MAP_TRACED), nullptr, &key) == 0;
}

void BpfCapture::stop_following() {
  int traced = map_fd(VX_MAP_TRACED);
  std::uint32_t key = 0;
  while (bpf_map_get_next_key(traced, nullptr, &key) == 0) {
    if (bpf_map_delete_elem(traced, &key) != 0) break;
  }
}

void BpfCapture::reap() {
  if (spawned_ == 0 || spawned_status_) return;
  int status = 0;
  if (waitpid(spawned_, &status, WNOHANG) == spawned_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
    spawned_status_ = status;
    // The kernel drops a thread from its table as the thread ends, before its parent can
    // reap it. The command's number still there means the kernel knew the command by
    // another: none of its calls were seen, and whatever the table followed from that
    // number (another process's children) is no part of it either.
    std::uint32_t key = static_cast<std::uint32_t>(spawned_);
    std::uint32_t tgid = 0;
    int traced = map_fd(VX_MAP_TRACED);
    if (bpf_map_lookup_elem(traced, &key, &tgid) == 0) {
      command_unseen_ = true;
      while (bpf_map_get_next_key(traced, nullptr, &key) == 0) bpf_map_delete_elem(traced, &key);
      threads_.clear();
    }
  }
}

bool BpfCapture::step(bool block) {
  if (ring_ == nullptr) return false;
  int got = ring_buffer__poll(ring_, block ? kBlockingPollMs : 0);
  // Calls come in batches that wake no reader (see the programs' send): the poll only
  // waits, and what the ring holds is taken whether or not it woke us.
  if (got >= 0 || got == -EINTR) {
    int more = ring_buffer__consume(ring_);
    if (more < 0) return false;
    got = std::max(got, 0) + more;
  }
  mark_losses();
  reap();
  if (got < 0 && got != -EINTR) return false;
  // While a thread the events told of is alive there is more to come; once none is, the
  // kernel's table says whether one whose events were lost still runs.
  if (got > 0 && !threads_.empty()) return true;
  // Every traced thread has ended (the kernel's table is the one that counts: an exit
  // whose event was lost still left it) and everything it sent has been read.
  if (!anything_traced() && ring_buffer__consume(ring_) <= 0) {
    reap();
    if (spawned_ != 0 && !spawned_status_) {
      int status = 0;
      if (waitpid(spawned_, &status, 0) == spawned_) spawned_status_ = status;
    }
    threads_.clear();
    return false;
  }
  return true;
}

void BpfCapture::drain() {
  if (programs_ == nullptr || ring_ == nullptr || drained_) return;
  drained_ = true;
  // With no thread left to follow the programs send nothing more: what the ring buffer
  // holds is all there is to read. (Emptying the table, not detaching the programs:
  // detaching can wait on the kernel for a long while, and is left to the teardown.)
  stop_following();
  while (ring_buffer__consume(ring_) > 0) {
  }
  mark_losses();
  // An event still being written when the programs went stops the reading there.
  left_unread_ = bytes_left_in_ring();
}

void BpfCapture::mark_losses() {
  // Known after the batch it fell in has been read: the marker follows that batch's
  // records, as near to the hole as the kernel's count can tell.
  const std::uint64_t lost = stat(VX_STAT_LOST) + stat(VX_STAT_CLASHED);
  if (lost <= losses_marked_) return;
  capture::note_unrecorded(log_, lost - losses_marked_);
  losses_marked_ = lost;
}

std::uint64_t BpfCapture::bytes_left_in_ring() const {
  // The kernel's positions of reader and writer, each on a page of its own at the
  // start of the map.
  int fd = map_fd(VX_MAP_EVENTS);
  long page = sysconf(_SC_PAGESIZE);
  void* reader = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  if (reader == MAP_FAILED) return 0;
  void* writer = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, page);
  std::uint64_t left = 0;
  if (writer != MAP_FAILED) {
    std::uint64_t read_at = __atomic_load_n(static_cast<const std::uint64_t*>(reader), __ATOMIC_ACQUIRE);
    std::uint64_t written_to = __atomic_load_n(static_cast<const std::uint64_t*>(writer), __ATOMIC_ACQUIRE);
    left = written_to > read_at ? written_to - read_at : 0;
    munmap(writer, static_cast<std::size_t>(page));
  }
  munmap(reader, static_cast<std::size_t>(page));
  return left;
}

void BpfCapture::detach_all() {
  // Nothing to detach: what was sent is read, then the programs go and the processes
  // run on as they were.
  if (ring_ != nullptr) ring_buffer__consume(ring_);
  unload();
  threads_.clear();
}

namespace {

constexpr std::size_t kMostHeldObjects = 64;
constexpr std::size_t kTeardownStack = 64 * 1024;
// How long the kernel's part outlives the process. While programs stay attached, a
// capture started meanwhile attaches beside them; once the last program leaves the
// system-call tracepoints, the next to attach waits for a grace period (about 0.1 s).
constexpr int kLingerMs = 250;
constexpr int kMostWaitForExitMs = 10000;

/// What the teardown process holds: the descriptors of the kernel's objects, and the
/// process it waits for.
struct Teardown {
  int process = -1;  ///< a pidfd of the process that ends
  std::size_t count = 0;
  int held[kMostHeldObjects] = {};
};

/// Runs in the process that shares the capture's memory: raw system calls only, since
/// the other process goes on using the C library at the same time.
int finish_teardown(void* arg) {
  const Teardown& t = *static_cast<const Teardown*>(arg);
  // Everything else it was handed goes at once: a pipe to whoever reads the capture's
  // output must end with the capture, not with this.
  int from = 0;
  for (std::size_t i = 0; i <= t.count; ++i) {
    int upto = i < t.count ? t.held[i] : -1;
    if (upto < 0 || upto > from) {
      syscall(SYS_close_range, static_cast<unsigned>(from), upto < 0 ? ~0U : static_cast<unsigned>(upto - 1), 0);
    }
    if (upto >= 0) from = upto + 1;
  }
  pollfd ended{t.process, POLLIN, 0};
  syscall(SYS_poll, &ended, 1, kMostWaitForExitMs);
  timespec linger{0, kLingerMs * 1000000L};
  syscall(SYS_nanosleep, &linger, nullptr);
  // Closing the last holders detaches the programs and frees the maps; the ring's
  // mapping goes with this process's end.
  syscall(SYS_close_range, 0U, ~0U, 0);
  return 0;
}

/// Rings whose mapping is left to the teardown process: never unmapped or freed here
/// (nor destroyed at exit, when the list is all that still points at them).
std::vector<ring_buffer*>& rings_left_mapped() {
  static auto* rings = new std::vector<ring_buffer*>;
  return *rings;
}

}  // namespace

void BpfCapture::end_with_process() {
  if (programs_ == nullptr) return;
  if (!stats_taken_) {
    for (std::uint32_t i = 0; i < VX_STATS; ++i) final_stats_[i] = stat(i);
    stats_taken_ = true;
  }
  // The log is complete: what remains (detaching the programs, which waits on the
  // kernel, and unmapping and freeing the ring) is done by a process that shares this
  // one's memory and holds the same kernel objects, once this one has ended, so that
  // whoever waits for the capture is not kept waiting for it.
  auto* stack = static_cast<char*>(
      mmap(nullptr, kTeardownStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
  int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  std::vector<int> held(kMostHeldObjects);
  // One more than fits, so that a teardown that could not hold them all is not tried.
  held.resize(std::min(kMostHeldObjects + 1, vx_programs_held(programs_, held.data(), held.size())));
  held.push_back(self);
  std::erase_if(held, [](int fd) { return fd < 0; });
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  if (stack == MAP_FAILED || self < 0 || held.size() > kMostHeldObjects) {
    if (stack != MAP_FAILED) munmap(stack, kTeardownStack);
    if (self >= 0) close(self);
    unload();
    return;
  }
  // The description sits in the new stack's memory, which nothing here frees.
  auto* teardown = new (stack) Teardown;
  teardown->process = self;
  teardown->count = held.size();
  std::copy(held.begin(), held.end(), teardown->held);
  if (clone(finish_teardown, stack + kTeardownStack, CLONE_VM | CLONE_UNTRACED, teardown) < 0) {
    munmap(stack, kTeardownStack);
    close(self);
    unload();
    return;
  }
  close(self);
  // This process's own references go now, which costs nothing while the other holds
  // them; the ring stays mapped, the mapping being the other's to end.
  if (ring_ != nullptr) rings_left_mapped().push_back(ring_);
  ring_ = nullptr;
  vx_programs_free(programs_);
  programs_ = nullptr;
}

std::vector<std::string> BpfCapture::unrecorded() const {
  std::vector<std::string> lines;
  auto say = [&lines](std::uint64_t n, const std::string& what) {
    if (n > 0) lines.push_back("VIGILUX: " + std::to_string(n) + " " + what);
  };
  say(stat(VX_STAT_LOST), "calls or process events went unrecorded: the BPF ring buffer was full");
  say(stat(VX_STAT_CLASHED), "calls or process events went unrecorded: a preempted BPF program lost its event");
  say(stat(VX_STAT_UNFOLLOWED), "new threads were not followed: the table of traced threads was full");
  say(left_unread_, "bytes of events were still in the BPF ring buffer when it was read for the last time: the "
                    "calls they told of went unrecorded");
  say(stat(VX_STAT_COMPAT), "32-bit calls went unrecorded: this capture translates 64-bit calls only");
  say(cut_, "calls had a name or buffer longer than a BPF event holds and were recorded cut short");
  say(translation_.names_lost(), "calls went unrecorded: the file name they gave could not be read from the "
                                 "program's memory");
  for (const auto& [interface, count] : made_) {
    say(count, interface + " set-ups were made: what was done through them is not captured");
  }
  if (command_unseen_) {
    lines.push_back("VIGILUX: the BPF programs never saw the command run (the kernel knew it by another process "
                    "number): none of its calls were recorded");
  }
  return lines;
}

}  // namespace

std::string bpf_settings_error() {
  if (ring_bytes() == 0) return std::string(kRingSizeVariable) + " must be a power of two from 4 to 2097152 (KiB)";
  return {};
}

Status bpf_capture_usable() {
  const std::uint64_t effective = effective_capabilities();
  bool may_load = has_capability(effective, kCapSysAdmin) ||
                  (has_capability(effective, kCapBpf) && has_capability(effective, kCapPerfmon));
  if (!may_load) {
    return Failure{"loading BPF programs needs root, or CAP_BPF with CAP_PERFMON"};
  }
  return Done{};
}

namespace {

bool has_enum_value(const btf* types, const char* enum_name, std::string_view value) {
  for (std::uint32_t kind : {std::uint32_t{BTF_KIND_ENUM}, std::uint32_t{BTF_KIND_ENUM64}}) {
    int id = btf__find_by_name_kind(types, enum_name, kind);
    if (id < 0) continue;
    const btf_type* t = btf__type_by_id(types, static_cast<std::uint32_t>(id));
    for (std::uint16_t i = 0; i < btf_vlen(t); ++i) {
      std::uint32_t name_off = btf_is_enum(t) ? btf_enum(t)[i].name_off : btf_enum64(t)[i].name_off;
      if (value == btf__name_by_offset(types, name_off)) return true;
    }
  }
  return false;
}

}  // namespace

bool bpf_kernel_has_btf() {
  struct stat st{};
  return stat(kKernelBtfPath, &st) == 0;
}

std::string bpf_kernel_lacks(const char* btf_path) {
  // A kernel without BTF cannot have the programs' fields placed for it, nor attach
  // them to its tracepoints; what it has is read from the BTF too, which asks for no
  // privilege and loads nothing, so a missing part is named before a load fails on it.
  btf* types = btf__parse(btf_path, nullptr);
  if (types == nullptr) {
    int err = errno;
    struct stat st{};
    if (stat(btf_path, &st) != 0) return std::string("programs need a kernel with BTF (") + btf_path + " is missing)";
    return std::string("programs cannot read the kernel's BTF (") + btf_path + ": " + std::strerror(err) + ")";
  }
  struct Need {
    const char* what;      ///< as the user is told of it
    const char* enum_name; ///< where the kernel lists it: an enum, or null for a tracepoint
    const char* name;
  };
  // Each with the first Linux to have it; bpf_loop is the latest, in 5.17.
  static constexpr Need kNeeds[] = {
      {"the sys_enter tracepoint", nullptr, "btf_trace_sys_enter"},
      {"the sys_exit tracepoint", nullptr, "btf_trace_sys_exit"},
      {"the sched_process_fork tracepoint", nullptr, "btf_trace_sched_process_fork"},
      {"the sched_process_exec tracepoint", nullptr, "btf_trace_sched_process_exec"},
      {"the sched_process_exit tracepoint", nullptr, "btf_trace_sched_process_exit"},
      {"the BPF ring buffer (Linux 5.8)", "bpf_map_type", "BPF_MAP_TYPE_RINGBUF"},
      {"bpf_get_current_task_btf (Linux 5.11)", "bpf_func_id", "BPF_FUNC_get_current_task_btf"},
      {"bpf_task_pt_regs (Linux 5.15)", "bpf_func_id", "BPF_FUNC_task_pt_regs"},
      {"bpf_loop (Linux 5.17)", "bpf_func_id", "BPF_FUNC_loop"},
  };
  std::string lacking;
  for (const Need& need : kNeeds) {
    bool has = need.enum_name == nullptr ? btf__find_by_name_kind(types, need.name, BTF_KIND_TYPEDEF) >= 0
                                         : has_enum_value(types, need.enum_name, need.name);
    if (!has) lacking += (lacking.empty() ? "" : ", ") + std::string(need.what);
  }
  btf__free(types);
  if (lacking.empty()) return {};
  return "programs need what this kernel lacks: " + lacking;
}

Status bpf_follows_these_processes() {
  // The programs know processes by their numbers in the kernel's first PID namespace.
  // A process in another one knows them by other numbers, and a /proc mounted for that
  // namespace (a container's) shows it a single level in NSpid: the namespace's own
  // inode is what it cannot be shown otherwise.
  struct stat ns{};
  if (stat("/proc/self/ns/pid", &ns) != 0) {
    return Failure{std::string("programs cannot tell whose process numbers VIGILUX sees (/proc/self/ns/pid: ") +
                   std::strerror(errno) + ")"};
  }
  if (ns.st_ino != kInitialPidNamespaceInode) {
    return Failure{"programs cannot follow processes here: VIGILUX runs in a PID namespace of its own (a container), "
                   "whose process numbers are not the kernel's"};
  }
  return Done{};
}

Outcome<std::unique_ptr<CapturePath>> open_bpf_capture(CaptureParts parts, TraceMode mode) {
  auto capture = std::make_unique<BpfCapture>(parts, mode);
  if (Status loaded = capture->load(); !loaded.ok()) return Failure{loaded.why()};
  return std::unique_ptr<CapturePath>(std::move(capture));
}

EventView::EventView(const vx_event& event, std::size_t size, const vx_plan& plan, const vx_event* entry,
                     std::size_t entry_size)
    : event_(event) {
  take(event, size, plan);
  if (entry != nullptr) take(*entry, entry_size, plan);
}

void EventView::take(const vx_event& e, std::size_t size, const vx_plan& plan) {
  std::size_t have = size >= VX_EVENT_HEADER ? size - VX_EVENT_HEADER : 0;
  std::size_t name_end = e.name_len;
  std::size_t dir_end = name_end + e.dir_len;
  std::size_t buf_end = dir_end + e.buf_len;
  if (buf_end > have) return;  // not the event the programs make: nothing is taken from it
  auto arg = [&e](int index) { return index >= 0 && index < 6 ? e.args[index] : 0; };
  if ((e.flags & VX_F_NAME) != 0 && plan.name_arg >= 0) {
    copies_.push_back({arg(plan.name_arg), data_of(e, 0, name_end)});
  }
  if ((e.flags & VX_F_WORD) != 0 && plan.word_arg >= 0) {
    copies_.push_back({arg(plan.word_arg), {reinterpret_cast<const std::uint8_t*>(&e.word), sizeof e.word}});
  }
  if ((e.flags & VX_F_BUFFER) != 0 && plan.buf_arg >= 0) {
    copies_.push_back({arg(plan.buf_arg), data_of(e, dir_end, e.buf_len)});
  }
  if ((e.flags & VX_F_DIR) != 0 && !directory_) {
    directory_ = path_from_components(data_of(e, name_end, e.dir_len));
    directory_fd_ = plan.dirfd_arg >= 0 ? static_cast<int>(static_cast<std::int32_t>(arg(plan.dirfd_arg))) : kAtFdcwd;
  }
  if ((e.flags & VX_F_RESULT_PATH) != 0 && !result_path_) {
    result_path_ = path_from_components(data_of(e, dir_end, e.buf_len));
    result_fd_ = static_cast<int>(e.result);
  }
}

bool EventView::read(std::uint64_t address, std::span<std::uint8_t> out) {
  for (const Copy& c : copies_) {
    if (address >= c.address && out.size() <= c.bytes.size() && address - c.address <= c.bytes.size() - out.size()) {
      std::copy_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(address - c.address), out.size(), out.begin());
      return true;
    }
  }
  return false;
}

std::optional<std::string> EventView::read_string(std::uint64_t address, std::size_t max_chars) {
  for (const Copy& c : copies_) {
    if (address < c.address || address - c.address >= c.bytes.size()) continue;
    std::string text;
    for (std::size_t i = address - c.address; i < c.bytes.size() && c.bytes[i] != 0 && text.size() < max_chars; ++i) {
      text.push_back(static_cast<char>(c.bytes[i]));
    }
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> EventView::link(const std::string& what) {
  if (result_path_ && what == "fd/" + std::to_string(result_fd_)) return result_path_;
  if (!directory_) return std::nullopt;
  if (what == "cwd") return directory_fd_ == kAtFdcwd ? directory_ : std::nullopt;
  if (what == "fd/" + std::to_string(directory_fd_)) return directory_;
  return std::nullopt;
}

std::optional<std::string> EventView::directory_path(int dirfd, const std::string& relative) {
  std::string base;
  if (relative.empty() || relative[0] != '/') {
    std::optional<std::string> directory = link(dirfd == kAtFdcwd ? "cwd" : "fd/" + std::to_string(dirfd));
    if (!directory) return std::nullopt;
    base = *directory + "/";
  }
  char* real = realpath((base + relative).c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string path(real);
  std::free(real);
  return path;
}

bool EventView::fd_exists(int fd) {
  for (int i = 0; i < 3; ++i) {
    if (static_cast<int>(static_cast<std::int32_t>(event_.args[i])) == fd) {
      return (event_.flags & (VX_F_FD_EXISTS << i)) != 0;
    }
  }
  return false;
}

bool EventView::fd_is_channel(int fd) {
  for (int i = 0; i < 3; ++i) {
    if (static_cast<int>(static_cast<std::int32_t>(event_.args[i])) == fd) {
      return (event_.flags & (VX_F_FD_CHANNEL << i)) != 0;
    }
  }
  return false;
}

bool EventView::fd_is_directory(int fd) {
  return event_.kind == VX_EV_EXIT && event_.result == fd && (event_.flags & VX_F_RESULT_DIR) != 0;
}

bool EventView::fd_is_regular(int fd) {
  return event_.kind == VX_EV_EXIT && event_.result == fd && (event_.flags & VX_F_RESULT_REGULAR) != 0;
}

std::string path_from_components(std::span<const std::uint8_t> components) {
  std::vector<std::string> parts;
  std::string part;
  for (std::uint8_t b : components) {
    if (b == 0) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(static_cast<char>(b));
    }
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + *it;
  return path.empty() ? "/" : path;
}

}  // namespace platform::linux_capture
