#include "platform/linux/benchmark/posix_files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

constexpr int create_attempts = 1000;

/// Instances made so far: jobs of one process each have their own, and each must draw
/// names of its own, or every create of one would first meet the names of the others.
std::atomic<std::uint32_t> instances{0};

// A fault skips every way out the run has, and a test file of hundreds of megabytes left
// behind keeps a disk full. The handler may touch nothing but these fixed slots: each is
// filled whole before it is marked in use. A job holds ten files at most at a time
// (the create test's dummies), and a run up to 64 jobs.
enum SlotState : int { slot_free, slot_filling, slot_in_use };
struct FaultSlot {
  std::atomic<int> state{slot_free};
  dev_t dev = 0;
  ino_t ino = 0;
  char path[PATH_MAX] = {};
};
constexpr int fault_slot_count = 1024;
FaultSlot fault_slots[fault_slot_count];
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

/// The slot now holding `name` for the fault handler, or -1 when none is free.
int claim_fault_slot(const std::string& name, dev_t dev, ino_t ino) {
  if (name.size() >= sizeof fault_slots[0].path) return -1;
  for (int i = 0; i < fault_slot_count; ++i) {
    int expected = slot_free;
    if (!fault_slots[i].state.compare_exchange_strong(expected, slot_filling)) continue;
    fault_slots[i].dev = dev;
    fault_slots[i].ino = ino;
    std::memcpy(fault_slots[i].path, name.c_str(), name.size() + 1);
    fault_slots[i].state.store(slot_in_use, std::memory_order_release);
    return i;
  }
  return -1;
}

/// Holds the fault signals back in this thread while a file is made and its slot filled:
/// one sent from outside in between would end the program with the file left behind.
class FaultSignalsHeld {
 public:
  FaultSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : fault_signals) sigaddset(&held, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~FaultSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  FaultSignalsHeld(const FaultSignalsHeld&) = delete;
  FaultSignalsHeld& operator=(const FaultSignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

void free_fault_slot(int slot) {
  if (slot >= 0) fault_slots[slot].state.store(slot_free, std::memory_order_release);
}

extern "C" void remove_made_files_and_end(int signal_number) {
  // Only async-signal-safe calls: lstat, unlink, raise. A name that now leads elsewhere
  // is not ours to delete.
  for (FaultSlot& slot : fault_slots) {
    if (slot.state.load(std::memory_order_acquire) != slot_in_use) continue;
    struct stat st {};
    if (::lstat(slot.path, &st) == 0 && st.st_dev == slot.dev && st.st_ino == slot.ino) ::unlink(slot.path);
  }
  // The handler was reset on entry: the signal, held until it returns, then ends the
  // process as it would have (a fault met again does the same).
  ::raise(signal_number);
}

void remove_made_files_on_faults() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : fault_signals) {
    struct sigaction now {};
    // One the caller or a tool (a sanitizer, a debugger's helper) set is left as it is.
    if (::sigaction(signal_number, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_made_files_and_end;
    handler.sa_flags = SA_RESETHAND;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal_number, &handler, nullptr);
  }
}

}  // namespace

PosixFiles::PosixFiles()
    : name_seed_(static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                 static_cast<std::uint32_t>(::time(nullptr)) ^ (instances.fetch_add(1) * 0x9E3779B9u)) {
  remove_made_files_on_faults();
}

PosixFiles::~PosixFiles() {
  find_close();
  for (const auto& entry : made_) free_fault_slot(entry.second.fault_slot);
}

bool PosixFiles::create_unique(std::string& name, int& handle) {
  std::string dir = name;
  // A directory named without a closing separator still means that directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  for (int attempt = 0; attempt < create_attempts; ++attempt) {
    name_seed_ = name_seed_ * 1664525u + 1013904223u;
    char generated[9];
    std::snprintf(generated, sizeof generated, "%08X", static_cast<unsigned>(name_seed_));
    std::string candidate = dir + generated;
    const FaultSignalsHeld held;
    // Exclusive: an entry already there, a planted link among them, is never opened.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        last_errno_ = errno;
        ::close(fd);
        ::unlink(candidate.c_str());
        return false;
      }
      name = candidate;
      if (auto earlier = made_.find(name); earlier != made_.end()) free_fault_slot(earlier->second.fault_slot);
      made_[name] = Made{st.st_dev, st.st_ino, claim_fault_slot(name, st.st_dev, st.st_ino)};
      position_[fd] = Position{};
      handle = fd;
      return true;
    }
    last_errno_ = errno;
    replaced_ = false;
    if (errno != EEXIST) return false;
  }
  return false;
}

int PosixFiles::reopen_made(const std::string& name, int flags) {
  replaced_ = false;
  auto made = made_.find(name);
  if (made == made_.end()) {
    last_errno_ = ENOENT;
    return -1;
  }
  // No link is followed and nothing is written before the file is known to be ours; a
  // FIFO or a device put at the name cannot hold the open up.
  int fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    last_errno_ = errno;
    if (errno == ELOOP) replaced_ = true;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != made->second.dev || st.st_ino != made->second.ino) {
    last_errno_ = errno;
    replaced_ = true;
    ::close(fd);
    return -1;
  }
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    last_errno_ = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool PosixFiles::open_rw(const std::string& name, int& handle) {
  int fd = reopen_made(name, O_RDWR | (direct_ ? O_DIRECT : 0));
  if (fd < 0 && direct_ && !replaced_ && last_errno_ == EINVAL) {
    // Some file systems (FUSE ones among them) refuse direct transfers only here: the run
    // goes on buffered and says so rather than failing.
    refusal_ = "the file system refuses O_DIRECT (" + std::string(std::strerror(last_errno_)) + ")";
    direct_ = false;
    fd = reopen_made(name, O_RDWR);
  }
  if (fd < 0) return false;
  position_[fd] = Position{};
  handle = fd;
  return true;
}

bool PosixFiles::transfer(int handle, unsigned char* in, const unsigned char* out, std::uint32_t size,
                          std::uint32_t& moved) {
  Position& p = position_[handle];
  if (!p.seek_pending && !p.kernel_in_step) {
    if (::lseek(handle, p.at, SEEK_SET) < 0) {
      last_errno_ = errno;
      return false;
    }
    p.kernel_in_step = true;
  }
  for (;;) {
    ssize_t n;
    if (p.seek_pending) {
      n = in != nullptr ? ::pread(handle, in, size, p.at) : ::pwrite(handle, out, size, p.at);
    } else {
      n = in != nullptr ? ::read(handle, in, size) : ::write(handle, out, size);
    }
    if (n >= 0) {
      if (p.seek_pending) p.kernel_in_step = false;
      p.seek_pending = false;
      p.at += n;
      moved = static_cast<std::uint32_t>(n);
      return true;
    }
    if (errno != EINTR) {
      last_errno_ = errno;
      return false;
    }
  }
}

bool PosixFiles::read(int handle, unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) {
  return transfer(handle, buffer, nullptr, size, moved);
}

bool PosixFiles::write(int handle, const unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) {
  return transfer(handle, nullptr, buffer, size, moved);
}

bool PosixFiles::seek(int handle, std::uint32_t offset) {
  auto it = position_.find(handle);
  if (it == position_.end()) {
    last_errno_ = EBADF;
    return false;
  }
  it->second.at = static_cast<off_t>(offset);
  it->second.seek_pending = true;
  return true;
}

void PosixFiles::close(int handle) {
  position_.erase(handle);
  ::close(handle);
}

bool PosixFiles::remove(const std::string& name) {
  replaced_ = false;
  auto made = made_.find(name);
  if (made != made_.end()) {
    // What took the name is someone else's: it stays, and so does the record of ours.
    struct stat st {};
    if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      last_errno_ = errno;
      if (errno == ENOENT) {
        free_fault_slot(made->second.fault_slot);
        made_.erase(made);
      }
      return false;
    }
    if (st.st_dev != made->second.dev || st.st_ino != made->second.ino) {
      replaced_ = true;
      return false;
    }
  }
  if (::unlink(name.c_str()) != 0) {
    last_errno_ = errno;
    return false;
  }
  if (made != made_.end()) {
    free_fault_slot(made->second.fault_slot);
    made_.erase(made);
  }
  return true;
}

bool PosixFiles::find_first(const std::string& pattern) {
  find_close();
  std::string::size_type slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash == 0 ? 1 : slash);
  search_name_ = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  search_ = ::opendir(dir.c_str());
  if (!search_) {
    last_errno_ = errno;
    return false;
  }
  return next_match();
}

bool PosixFiles::find_next() { return search_ != nullptr && next_match(); }

void PosixFiles::find_close() {
  if (search_) ::closedir(search_);
  search_ = nullptr;
}

bool PosixFiles::next_match() {
  for (;;) {
    // readdir returns null both at the end and on an error; only a changed errno tells them apart.
    errno = 0;
    dirent* entry = ::readdir(search_);
    if (!entry) {
      if (errno != 0) last_errno_ = errno;
      return false;
    }
    const char* name = entry->d_name;
    // "*.*" with normal attributes: every regular file, hidden (dot) files excepted.
    if (name[0] == '.') continue;
    // fnmatch would demand a dot for "*.*" and so miss names such as 0012ABCD that create_unique
    // makes.
    if (search_name_ != "*.*" && ::fnmatch(search_name_.c_str(), name, FNM_PERIOD) != 0) continue;
    bool regular = entry->d_type == DT_REG;
    // Some file systems give no type, and a link must be followed: one to a regular file counts, a
    // dangling one does not.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st {};
      regular = ::fstatat(::dirfd(search_), name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) return true;
  }
}

std::string PosixFiles::last_error() {
  if (replaced_) return "the name no longer leads to the file this run created";
  return std::strerror(last_errno_);
}

mimetra::FileOps::DirectSupport PosixFiles::direct_support(const std::string& dir) {
  // A file made for the probe alone, named as the test files are, and removed at once.
  std::string probe = dir;
  int fd = -1;
  if (!create_unique(probe, fd)) return {true, "", 4096};  // the run itself will say why nothing can be created
  position_.erase(fd);
  DirectSupport answer{true, "", 4096};
  // Asked of the descriptor made, not of the name, which others may have changed by now.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status | O_DIRECT) != 0) {
    answer = {false, "the file system refuses O_DIRECT (" + std::string(std::strerror(errno)) + ")", 0};
  } else {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) == 0 && (st.stx_mask & STATX_DIOALIGN)) {
      if (st.stx_dio_offset_align == 0 || st.stx_dio_mem_align == 0)
        answer = {false, "the file system does not support direct transfers for this file", 0};
      else
        answer.alignment = std::max(st.stx_dio_offset_align, st.stx_dio_mem_align);
    }
  }
  ::close(fd);
  (void)remove(probe);
  struct statfs fs {};
  std::string where = probe.rfind('/') == std::string::npos ? "." : probe.substr(0, probe.rfind('/') + 1);
  if (answer.supported && ::statfs(where.c_str(), &fs) == 0 &&
      (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC))
    // tmpfs takes O_DIRECT on newer kernels, but its files live in the page cache: a
    // "direct" figure there would still be a memory figure.
    answer = {false, "its file system keeps files in memory", 0};
  return answer;
}

bool PosixFiles::take_direct_refusal(std::string& reason) {
  if (refusal_.empty()) return false;
  reason = refusal_;
  refusal_.clear();
  return true;
}

bool PosixFiles::settle(const std::string& name) {
  int fd = reopen_made(name, O_RDONLY);
  if (fd < 0) return false;
  // Dirty pages are not dropped: they are written out first, or the reads would find them.
  bool ok = ::fdatasync(fd) == 0;
  if (ok) {
    int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // returns the error, not errno
    if (error != 0) {
      errno = error;
      ok = false;
    }
  }
  if (!ok) last_errno_ = errno;
  ::close(fd);
  return ok;
}

void PosixFiles::advise_random(int handle) {
  // Advice only: a system that takes none reads ahead as before, which the figures show.
  static_cast<void>(::posix_fadvise(handle, 0, 0, POSIX_FADV_RANDOM));
}

bool PosixFiles::memory_file_system(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.empty() ? "." : dir.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

std::optional<std::uint64_t> PosixFiles::free_bytes(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace platform
