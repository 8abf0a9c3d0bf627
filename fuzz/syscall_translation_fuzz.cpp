// The Linux capture's translation of system calls into log records, driven by arbitrary
// programs of file calls. Each input is decoded into at most 32 calls (with forks, execs,
// bad descriptors, bad pointers and paths of every length) that a traced child performs
// under the real tracer in its seccomp mode, logging to a capture log of its own. The log
// must hold only whole, well-formed records, the system file table must be empty once
// every tracee has ended, and neither the child nor the tracer may crash or hang.
//
// The traced child is this same binary started again with kChildSwitch: libFuzzer hands
// its arguments to LLVMFuzzerInitialize before anything else, which runs the program and
// ends with _exit (a traced process cannot run LeakSanitizer, which needs ptrace itself).
// Every path the program uses is built under its working directory and never climbs
// above the directory it starts from, so nothing outside the temporary directory is
// ever touched; the capture log lies one level above that working directory.
// SYSCALL_FUZZ_KEEP=1 keeps each input's temporary directory (log, program, child output)
// for a look at what a reproduced input logged.
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture_log.h"
#include "capture/io_filter.h"
#include "capture/log_buffer.h"
#include "platform/linux/capture/linux_dos.h"
#include "platform/linux/capture/tracer.h"

namespace {

constexpr const char* kChildSwitch = "--syscall-translation-child";
constexpr std::string_view kBeginMarker = "sctf-program-begins";
constexpr std::size_t kMaxCalls = 32;
constexpr std::size_t kMaxForkCalls = 7;
constexpr int kMaxForks = 3;
constexpr std::size_t kMaxSlots = 16;
constexpr std::size_t kMaxInput = 4096;
// A program that blocks is ended by its alarm; a tracer that never lets its tracees go
// is caught by the watchdog well before libFuzzer's own timeout.
constexpr unsigned kChildAlarmSeconds = 4;
constexpr auto kTracerDeadline = std::chrono::seconds(12);

constexpr std::size_t kPage = 4096;
constexpr std::size_t kDataSize = 256 * 1024;
constexpr std::size_t kIovSlots = 1100;
constexpr std::uint64_t kCopyLimit = 4u << 20;  // bytes one copy call may move
constexpr std::size_t kBigFile = 70000;         // more than one DOS transfer

// ---------------------------------------------------------------- input decoding

/// The input as a stream of numbers; reads past its end give zeros.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  bool done() const { return pos >= size; }
  std::uint8_t u8() { return pos < size ? data[pos++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
  std::uint64_t u64() { return u32() | (static_cast<std::uint64_t>(u32()) << 32); }
};

enum class Op : std::uint8_t {
  open, openat, openat2, creat, read, readv, pread, preadv, preadv2, write, writev, pwrite,
  pwritev, pwritev2, lseek, getdents, close, close_range, dup, dup2, dup3, fcntl_dupfd,
  fcntl_lock, flock, unlink, unlinkat, copy_file_range, sendfile, splice, execve, execveat,
  fork, pipe, mkdir,
};
constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::mkdir) + 1;

// The names the program's paths are made of: the prepared files and directories, names
// that do not exist yet and one that never will.
constexpr std::array<std::string_view, 12> kNames{"f0", "f1", "big", "d0", "d1", "a",
                                                 "b",  "s",  "new", "x.tmp", "nothere", "d0/s"};
// Units that end where they began, repeated to make long paths that stay inside.
constexpr std::array<std::string_view, 4> kLoopUnits{"./", "d0/../", "d0/s/../../", "d1/./../"};

constexpr std::array<int, 12> kSpecialFds{-1, AT_FDCWD, INT_MAX, 1 << 20, 1023, 1024,
                                          -2, INT_MIN, 65535, 65536, 255, 99};

/// The traced child's working state.
struct Child {
  std::uint8_t* data = nullptr;      ///< kDataSize bytes, then an inaccessible page
  std::uint8_t* guard = nullptr;     ///< the inaccessible page after data
  std::uint8_t* unended = nullptr;   ///< a page of non-zero bytes, then an inaccessible page
  iovec* iov = nullptr;              ///< kIovSlots entries
  std::string work;                  ///< the working directory's absolute path
  std::vector<int> slots;            ///< descriptors the program got back
  int last_closed = 3;
  int forks = 0;
  bool in_fork = false;
  bool failed = false;               ///< a forked child ended abnormally
  std::array<std::string, 2> paths;  ///< the texts the path arguments point at
};

void keep(Child& c, long fd) {
  if (fd < 0 || fd > 65535) return;
  if (c.slots.size() < kMaxSlots) {
    c.slots.push_back(static_cast<int>(fd));
  } else {
    c.slots[static_cast<std::size_t>(fd) % kMaxSlots] = static_cast<int>(fd);
  }
}

int pick_fd(Reader& r, Child& c) {
  std::uint8_t sel = r.u8();
  switch (sel >> 5) {
    case 4:
      return sel & 31;
    case 5:
      return kSpecialFds[(sel & 31) % kSpecialFds.size()];
    case 6:
      return c.last_closed;
    default:
      return c.slots.empty() ? 3 : c.slots[sel % c.slots.size()];
  }
}

std::uint64_t pick_count(Reader& r) {
  switch (r.u8() % 8) {
    case 0: return r.u8();
    case 1: return r.u16();
    case 2: return 65535;
    case 3: return 65536;
    case 4: return 131071 + r.u8();
    case 5: return r.u32();
    case 6: return r.u64();
    default: return 0;
  }
}

std::int64_t pick_offset(Reader& r) {
  switch (r.u8() % 6) {
    case 0: return r.u16();
    case 1: return 0;
    case 2: return -1;
    case 3: return static_cast<std::int64_t>(r.u64());
    case 4: return 65535;
    default: return static_cast<std::int64_t>(r.u32());
  }
}

/// An address the kernel cannot read or write.
std::uint64_t bad_address(Reader& r, const Child& c) {
  switch (r.u8() % 5) {
    case 0: return 1;
    case 1: return 0;
    case 2: return reinterpret_cast<std::uint64_t>(c.guard);
    case 3: return 0xffff800000000000ull;
    default: return 4095;
  }
}

/// A buffer inside the data area (a transfer running past its end faults at the guard).
std::uint64_t pick_buffer(Reader& r, const Child& c) {
  std::uint8_t sel = r.u8();
  if (sel < 16) return bad_address(r, c);
  return reinterpret_cast<std::uint64_t>(c.data + (r.u16() % kDataSize));
}

/// A path relative to where it starts that never climbs above it: ".." only follows a
/// name it undoes.
std::string relative_path(Reader& r) {
  std::string path;
  int depth = 0;
  int parts = 1 + r.u8() % 6;
  for (int i = 0; i < parts; ++i) {
    std::uint8_t sel = r.u8();
    std::string component;
    switch (sel % 8) {
      case 0:
        component = ".";
        break;
      case 1:
        if (depth > 0) {
          component = "..";
          --depth;
        } else {
          component = ".";
        }
        break;
      case 2:
        component.assign(1 + (sel >> 3) * 10, 'L');  // up to 311: past NAME_MAX too
        ++depth;
        break;
      default:
        component = kNames[(sel >> 3) % kNames.size()];
        depth += component == "d0/s" ? 2 : 1;
        break;
    }
    if (!path.empty()) path += (sel & 0x80) != 0 ? "//" : "/";
    path += component;
  }
  if ((r.u8() & 7) == 0) path += '/';
  return path;
}

/// A path of about `length` characters that ends in a name.
std::string long_path(Reader& r, std::size_t length) {
  std::string_view unit = kLoopUnits[r.u8() % kLoopUnits.size()];
  std::string path;
  while (path.size() < length) path += unit;
  path += kNames[r.u8() % kNames.size()];
  return path;
}

/// The address of a path argument: a text under the working directory, or a bad pointer.
std::uint64_t pick_path(Reader& r, Child& c, int which) {
  std::string& text = c.paths[static_cast<std::size_t>(which)];
  switch (r.u8() % 10) {
    case 0:
    case 1:
    case 2:
      text = relative_path(r);
      break;
    case 3:
      text = long_path(r, r.u16() % 6000);
      break;
    case 4:
      text = long_path(r, 4080 + r.u8() % 32);  // either side of PATH_MAX
      break;
    case 5:
      text = c.work + "/" + relative_path(r);
      break;
    case 6:
      text = c.work + "/" + long_path(r, r.u16() % 4200);
      break;
    case 7:
      text = std::string(kNames[r.u8() % kNames.size()]);
      break;
    case 8:
      // A text that runs into an inaccessible page before it ends.
      return reinterpret_cast<std::uint64_t>(c.unended + (r.u8() % 2 == 0 ? 0 : kPage - 1 - r.u8() % 200));
    default:
      return bad_address(r, c);
  }
  return reinterpret_cast<std::uint64_t>(text.c_str());
}

/// A vector of transfers into (or out of) the data area; returns the iovec address.
std::uint64_t pick_iov(Reader& r, Child& c, std::uint64_t& count) {
  std::size_t filled = r.u8() % 9;
  for (std::size_t i = 0; i < filled; ++i) {
    c.iov[i].iov_base = c.data + (r.u16() % kDataSize);
    c.iov[i].iov_len = static_cast<std::size_t>(pick_count(r));
  }
  for (std::size_t i = filled; i < kIovSlots; ++i) c.iov[i] = iovec{nullptr, 0};
  switch (r.u8() % 6) {
    case 0: count = r.u16(); break;
    case 1: count = 1025; break;
    case 2: count = 0; break;
    case 3: count = ~0ull; break;
    default: count = filled; break;
  }
  if (r.u8() < 16) return bad_address(r, c);
  return reinterpret_cast<std::uint64_t>(c.iov);
}

/// An offset pointer for the copy calls: none, one in the data area, or a bad one.
std::uint64_t pick_offset_pointer(Reader& r, Child& c, std::size_t slot) {
  std::uint8_t sel = r.u8() % 4;
  if (sel == 0) return 0;
  if (sel == 3) return bad_address(r, c);
  std::int64_t offset = pick_offset(r);
  std::uint8_t* at = c.data + kDataSize - 16 - 8 * slot;
  std::memcpy(at, &offset, sizeof offset);
  return reinterpret_cast<std::uint64_t>(at);
}

std::uint64_t copy_length(Reader& r) {
  std::uint64_t n = pick_count(r);
  return n > kCopyLimit ? kCopyLimit : n;
}

long sys(long nr, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0, std::uint64_t d = 0,
         std::uint64_t e = 0, std::uint64_t f = 0) {
  return syscall(nr, a, b, c, d, e, f);
}

std::uint64_t as_arg(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t fd_arg(int fd) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(fd)); }

void run_calls(Reader& r, Child& c, std::size_t limit);

void do_fork(Reader& r, Child& c) {
  std::size_t calls = r.u8() % (kMaxForkCalls + 1);
  std::uint8_t kind = r.u8() % 3;
  if (c.in_fork || c.forks >= kMaxForks) return;
  ++c.forks;
  long pid = 0;
  if (kind == 0) {
    pid = fork();
  } else {
    // A child sharing the descriptor table, or one asking to leave the trace.
    std::uint64_t flags = (kind == 1 ? CLONE_FILES : CLONE_UNTRACED) | SIGCHLD;
    pid = sys(SYS_clone, flags, 0, 0, 0, 0);
  }
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    c.in_fork = true;
    Reader mine = r;
    run_calls(mine, c, calls);
    _exit(0);
  }
  if (pid < 0) return;
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, __WALL) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) c.failed = true;
}

void do_call(Reader& r, Child& c) {
  Op op = static_cast<Op>(r.u8() % kOpCount);
  long rv = -1;
  switch (op) {
    case Op::open: {
      std::uint64_t path = pick_path(r, c, 0);
      rv = sys(SYS_open, path, r.u32(), r.u16() & 07777);
      keep(c, rv);
      break;
    }
    case Op::openat: {
      int dirfd = pick_fd(r, c);
      std::uint64_t path = pick_path(r, c, 0);
      rv = sys(SYS_openat, fd_arg(dirfd), path, r.u32(), r.u16() & 07777);
      keep(c, rv);
      break;
    }
    case Op::openat2: {
      int dirfd = pick_fd(r, c);
      std::uint64_t path = pick_path(r, c, 0);
      open_how how{};
      std::uint8_t sel = r.u8();
      how.flags = (sel & 1) != 0 ? r.u64() : r.u32() & 0x3FFFFF;
      how.mode = (sel & 2) != 0 ? r.u64() : r.u16() & 0777;
      how.resolve = (sel & 4) != 0 ? r.u8() & 0x3F : 0;
      std::uint8_t* at = c.data + kDataSize - 64;
      std::memcpy(at, &how, sizeof how);
      std::uint64_t size = (sel & 8) != 0 ? r.u8() : sizeof how;
      std::uint64_t address = (sel & 0x30) == 0x30 ? bad_address(r, c) : reinterpret_cast<std::uint64_t>(at);
      rv = sys(SYS_openat2, fd_arg(dirfd), path, address, size);
      keep(c, rv);
      break;
    }
    case Op::creat: {
      std::uint64_t path = pick_path(r, c, 0);
      rv = sys(SYS_creat, path, r.u16() & 07777);
      keep(c, rv);
      break;
    }
    case Op::read:
    case Op::write: {
      int fd = pick_fd(r, c);
      std::uint64_t buffer = pick_buffer(r, c);
      sys(op == Op::read ? SYS_read : SYS_write, fd_arg(fd), buffer, pick_count(r));
      break;
    }
    case Op::pread:
    case Op::pwrite: {
      int fd = pick_fd(r, c);
      std::uint64_t buffer = pick_buffer(r, c);
      std::uint64_t count = pick_count(r);
      sys(op == Op::pread ? SYS_pread64 : SYS_pwrite64, fd_arg(fd), buffer, count, as_arg(pick_offset(r)));
      break;
    }
    case Op::readv:
    case Op::writev: {
      int fd = pick_fd(r, c);
      std::uint64_t count = 0;
      std::uint64_t iov = pick_iov(r, c, count);
      sys(op == Op::readv ? SYS_readv : SYS_writev, fd_arg(fd), iov, count);
      break;
    }
    case Op::preadv:
    case Op::pwritev:
    case Op::preadv2:
    case Op::pwritev2: {
      int fd = pick_fd(r, c);
      std::uint64_t count = 0;
      std::uint64_t iov = pick_iov(r, c, count);
      std::uint64_t offset = as_arg(pick_offset(r));
      // The offset is passed as two halves, as the kernel's entry takes it.
      std::uint64_t low = offset & 0xFFFFFFFF, high = offset >> 32;
      if (op == Op::preadv || op == Op::pwritev) {
        sys(op == Op::preadv ? SYS_preadv : SYS_pwritev, fd_arg(fd), iov, count, low, high);
      } else {
        std::uint64_t flags = r.u8() < 32 ? r.u32() : 0;
        sys(op == Op::preadv2 ? SYS_preadv2 : SYS_pwritev2, fd_arg(fd), iov, count, low, high, flags);
      }
      break;
    }
    case Op::lseek: {
      int fd = pick_fd(r, c);
      std::int64_t offset = pick_offset(r);
      sys(SYS_lseek, fd_arg(fd), as_arg(offset), r.u8() % 6);
      break;
    }
    case Op::getdents: {
      int fd = pick_fd(r, c);
      std::uint64_t buffer = pick_buffer(r, c);
      sys(SYS_getdents64, fd_arg(fd), buffer, pick_count(r));
      break;
    }
    case Op::close: {
      int fd = pick_fd(r, c);
      if (sys(SYS_close, fd_arg(fd)) == 0) c.last_closed = fd;
      break;
    }
    case Op::close_range: {
      int first = pick_fd(r, c);
      std::uint8_t sel = r.u8();
      std::uint64_t last = (sel & 1) != 0 ? ~0u : static_cast<std::uint32_t>(pick_fd(r, c));
      constexpr std::array<std::uint64_t, 4> kFlags{0, CLOSE_RANGE_CLOEXEC, CLOSE_RANGE_UNSHARE, 0x80};
      sys(SYS_close_range, static_cast<std::uint32_t>(first), last, kFlags[(sel >> 1) % kFlags.size()]);
      break;
    }
    case Op::dup:
      keep(c, sys(SYS_dup, fd_arg(pick_fd(r, c))));
      break;
    case Op::dup2: {
      int from = pick_fd(r, c);
      keep(c, sys(SYS_dup2, fd_arg(from), fd_arg(pick_fd(r, c))));
      break;
    }
    case Op::dup3: {
      int from = pick_fd(r, c);
      int to = pick_fd(r, c);
      std::uint8_t sel = r.u8();
      std::uint64_t flags = sel < 128 ? 0 : sel < 240 ? O_CLOEXEC : r.u32();
      keep(c, sys(SYS_dup3, fd_arg(from), fd_arg(to), flags));
      break;
    }
    case Op::fcntl_dupfd: {
      int fd = pick_fd(r, c);
      int cmd = (r.u8() & 1) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
      keep(c, sys(SYS_fcntl, fd_arg(fd), static_cast<std::uint64_t>(cmd), fd_arg(pick_fd(r, c))));
      break;
    }
    case Op::fcntl_lock: {
      int fd = pick_fd(r, c);
      std::uint8_t sel = r.u8();
      // A process can wait on its own open file description's lock (OFD locks taken
      // through two descriptions), and a forked child on its parent's: never wait then.
      constexpr std::array<int, 5> kCommands{F_SETLK, F_SETLKW, F_OFD_SETLK, F_GETLK, F_OFD_GETLK};
      int cmd = kCommands[sel % kCommands.size()];
      if (cmd == F_SETLKW && c.in_fork) cmd = F_SETLK;
      struct flock lock{};
      constexpr std::array<short, 4> kTypes{F_RDLCK, F_WRLCK, F_UNLCK, 7};
      lock.l_type = kTypes[(sel >> 3) % kTypes.size()];
      lock.l_whence = static_cast<short>((sel >> 5) % 4);
      lock.l_start = pick_offset(r);
      lock.l_len = pick_offset(r);
      std::uint8_t* at = c.data + kDataSize - 128;
      std::memcpy(at, &lock, sizeof lock);
      std::uint64_t address = r.u8() < 24 ? bad_address(r, c) : reinterpret_cast<std::uint64_t>(at);
      sys(SYS_fcntl, fd_arg(fd), static_cast<std::uint64_t>(cmd), address);
      break;
    }
    case Op::flock: {
      int fd = pick_fd(r, c);
      // Two descriptions of one file lock against each other even in one process.
      sys(SYS_flock, fd_arg(fd), (r.u8() & 0xEF) | LOCK_NB);
      break;
    }
    case Op::unlink:
      sys(SYS_unlink, pick_path(r, c, 0));
      break;
    case Op::unlinkat: {
      int dirfd = pick_fd(r, c);
      std::uint64_t path = pick_path(r, c, 0);
      std::uint8_t sel = r.u8();
      sys(SYS_unlinkat, fd_arg(dirfd), path, sel < 128 ? 0 : sel < 240 ? AT_REMOVEDIR : r.u32());
      break;
    }
    case Op::copy_file_range: {
      int in = pick_fd(r, c);
      std::uint64_t in_off = pick_offset_pointer(r, c, 0);
      int out = pick_fd(r, c);
      std::uint64_t out_off = pick_offset_pointer(r, c, 1);
      std::uint64_t length = copy_length(r);
      sys(SYS_copy_file_range, fd_arg(in), in_off, fd_arg(out), out_off, length, r.u8() < 16 ? 1 : 0);
      break;
    }
    case Op::sendfile: {
      int out = pick_fd(r, c);
      int in = pick_fd(r, c);
      std::uint64_t offset = pick_offset_pointer(r, c, 0);
      sys(SYS_sendfile, fd_arg(out), fd_arg(in), offset, copy_length(r));
      break;
    }
    case Op::splice: {
      int in = pick_fd(r, c);
      std::uint64_t in_off = pick_offset_pointer(r, c, 0);
      int out = pick_fd(r, c);
      std::uint64_t out_off = pick_offset_pointer(r, c, 1);
      std::uint64_t length = copy_length(r);
      sys(SYS_splice, fd_arg(in), in_off, fd_arg(out), out_off, length, r.u8() & 0xF);
      break;
    }
    case Op::execve:
    case Op::execveat: {
      static const char* const kArgs[] = {"true", nullptr};
      static const char* const kEnv[] = {nullptr};
      std::uint8_t sel = r.u8();
      std::uint64_t path = 0;
      switch (sel % 4) {
        case 0:
          c.paths[1] = "/bin/true";  // a real small program: the process ends in it
          path = reinterpret_cast<std::uint64_t>(c.paths[1].c_str());
          break;
        case 1:
          c.paths[1] = "sctf-no-such-program";
          path = reinterpret_cast<std::uint64_t>(c.paths[1].c_str());
          break;
        case 2:
          c.paths[1].clear();
          path = reinterpret_cast<std::uint64_t>(c.paths[1].c_str());
          break;
        default:
          path = pick_path(r, c, 1);
          break;
      }
      std::uint64_t argv = (sel & 0x40) != 0 ? bad_address(r, c) : reinterpret_cast<std::uint64_t>(kArgs);
      std::uint64_t envp = reinterpret_cast<std::uint64_t>(kEnv);
      if (op == Op::execve) {
        sys(SYS_execve, path, argv, envp);
      } else {
        int dirfd = pick_fd(r, c);
        std::uint64_t flags = (sel & 0x80) != 0 ? AT_EMPTY_PATH : (sel & 0x20) != 0 ? r.u32() : 0;
        sys(SYS_execveat, fd_arg(dirfd), path, argv, envp, flags);
      }
      break;
    }
    case Op::fork:
      do_fork(r, c);
      break;
    case Op::pipe: {
      // Never blocking, so that a read of an empty pipe cannot stall the program.
      int fds[2] = {-1, -1};
      if (sys(SYS_pipe2, reinterpret_cast<std::uint64_t>(fds), O_NONBLOCK | ((r.u8() & 1) != 0 ? O_CLOEXEC : 0)) == 0) {
        keep(c, fds[0]);
        keep(c, fds[1]);
      }
      break;
    }
    case Op::mkdir:
      sys(SYS_mkdir, pick_path(r, c, 0), 0755);
      break;
  }
}

void run_calls(Reader& r, Child& c, std::size_t limit) {
  for (std::size_t i = 0; i < limit && !r.done(); ++i) do_call(r, c);
}

/// The traced child: the program is the file "program" in `dir`; runs in dir/w.
[[noreturn]] void run_child(const char* dir) {
  alarm(kChildAlarmSeconds);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  std::string top = dir;
  std::string input;
  {
    std::ifstream in(top + "/program", std::ios::binary);
    input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Child c;
  c.work = top + "/w";
  constexpr std::size_t kArea = kDataSize + 3 * kPage;
  void* area = mmap(nullptr, kArea, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* vectors = mmap(nullptr, kIovSlots * sizeof(iovec), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED || vectors == MAP_FAILED || chdir(c.work.c_str()) != 0) _exit(2);
  c.data = static_cast<std::uint8_t*>(area);
  c.guard = c.data + kDataSize;
  c.unended = c.guard + kPage;
  mprotect(c.guard, kPage, PROT_NONE);
  mprotect(c.unended + kPage, kPage, PROT_NONE);
  std::memset(c.unended, 'n', kPage);
  for (std::size_t i = 0; i < kDataSize; ++i) c.data[i] = static_cast<std::uint8_t>('A' + i % 26);
  c.iov = static_cast<iovec*>(vectors);

  // Only the standard handles, none of them the fuzzer's own: input from /dev/null,
  // output into a file the harness shows when the child fails.
  sys(SYS_close_range, 3, ~0u, 0);
  int null_fd = open("/dev/null", O_RDWR);
  int out_fd = open((top + "/child.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (null_fd < 0 || out_fd < 0) _exit(2);
  dup2(null_fd, 0);
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  close(null_fd);
  close(out_fd);
  sys(SYS_unlink, reinterpret_cast<std::uint64_t>(kBeginMarker.data()));

  Reader r{reinterpret_cast<const std::uint8_t*>(input.data()), input.size()};
  run_calls(r, c, kMaxCalls);
  _exit(c.failed ? 3 : 0);
}

// ---------------------------------------------------------------- harness

[[noreturn]] void violation(const std::string& what, const std::string& top) {
  std::fprintf(stderr, "syscall_translation_fuzz: %s\n", what.c_str());
  std::ifstream out(top + "/child.out", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  if (!text.empty()) std::fprintf(stderr, "child output:\n%s\n", text.c_str());
  std::abort();
}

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

/// Kills every descendant if the tracer is not done by the deadline.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, kTracerDeadline, [this] { return done_; })) return;
    fired_ = true;
    for (pid_t pid : descendants()) kill(pid, SIGKILL);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

/// The text from body[from] up to the record's last byte, which must be its terminating
/// zero; nullopt when it is not terminated there or holds another zero.
std::optional<std::string> record_text(const capture_log::RawRecord& r, std::size_t from) {
  if (r.length <= from || r.body[r.length - 1] != 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(r.body.data() + from), r.length - 1 - from);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Paths a successful open may name outside the temporary directory: the loader's and
// the sanitizer runtime's own files, and the long-path mark that keeps a path's end.
constexpr std::array<std::string_view, 6> kOutsidePrefixes{"/etc/", "/lib", "/usr/", "/proc/", "/dev/", "/..."};

void check_log(const std::string& log_path, const std::string& top) {
  namespace fn = capture_log::fn;
  std::FILE* file = std::fopen(log_path.c_str(), "rb");
  if (file == nullptr) violation("no capture log was written", top);
  auto source = std::make_unique<capture_log::ByteSource>(file);
  capture_log::RawRecord r;
  std::size_t index = 0;
  bool program_started = false;
  bool listing_seen = false;
  for (;; ++index) {
    capture_log::ReadStatus status = capture_log::read_record(*source, r);
    if (status == capture_log::ReadStatus::end) break;
    std::string where = "record " + std::to_string(index) + " (function " + std::to_string(r.function()) +
                        ", length " + std::to_string(r.length) + "): ";
    if (status != capture_log::ReadStatus::record) violation(where + "a length byte without a body", top);
    if (r.length < 5 || r.length > capture_log::kMaxLength) violation(where + "length out of range", top);
    if (r.bytes_read != r.length) violation(where + "cut short", top);
    std::uint8_t f = r.function();
    if (index == 0 && f != fn::time_stamp) violation(where + "the log does not begin with a time stamp", top);
    if (index > 0 && f == fn::time_stamp) violation(where + "a second time stamp", top);
    std::size_t expected = 0;  // the exact length of a fixed-size kind
    switch (f) {
      case fn::time_stamp:
      case fn::read:
      case fn::write:
        expected = 9;
        break;
      case fn::close:
      case fn::lseek:
        expected = 7;
        break;
      case fn::lock:
        expected = 8;
        if (r.data()[2] > 1) violation(where + "lock mode neither 0 nor 1", top);
        break;
      case fn::find_next:
        expected = 5;
        if (!listing_seen) violation(where + "a find next before any find first", top);
        break;
      case fn::remove:
      case fn::exec:
      case fn::find_first: {
        std::optional<std::string> name = record_text(r, 5);
        if (!name || name->size() > capture_log::kMaxNameRecordPath) violation(where + "bad name", top);
        if (f == fn::remove && *name == kBeginMarker) program_started = true;
        if (f == fn::find_first) listing_seen = true;
        break;
      }
      case fn::create:
      case fn::open:
      case fn::create_unique:
      case fn::extended_open: {
        std::optional<std::string> path = record_text(r, 7);
        if (!path || path->size() > capture_log::kMaxFullPath) violation(where + "bad open path", top);
        // Only opens that succeeded are recorded, and a program this short never holds
        // all 99 entries at once: every open gets one.
        std::uint8_t entry = r.data()[1];
        if (entry >= linux_capture::SystemFileTable::kEntries)
          violation(where + "an open without a system file table entry", top);
        if (!program_started) break;
        // A file the program opened is named by its full path, and that lies inside.
        bool inside = path->rfind(top + "/", 0) == 0;
        for (std::string_view prefix : kOutsidePrefixes) inside = inside || path->rfind(prefix, 0) == 0;
        if (!inside) violation(where + "open path outside the working directory: " + *path, top);
        break;
      }
      default:
        violation(where + "a function the capture never writes", top);
    }
    if (expected != 0 && r.length != expected) violation(where + "wrong length for its kind", top);
  }
  std::fclose(file);
  if (!program_started) violation("the program's begin marker is missing from the log", top);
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
  }

  // As the one-command form sets up its capture: a fresh filter and buffer, a log
  // named by its full path, opened with a time stamp.
  {
    capture::FilterState filter;
    capture::LogBuffer log;
    log.log_file_name = top + "/CAPTURE.LOG";
    linux_capture::LinuxDos dos;
    capture::log_time_stamp(log, dos);
    linux_capture::Tracer tracer({filter, log, dos}, linux_capture::TraceMode::seccomp);
    std::string error;
    if (!tracer.spawn({self, kChildSwitch, top}, error)) violation("spawn failed: " + error, top);
    bool fired = false;
    {
      Watchdog watchdog;
      while (tracer.step(true)) {
      }
      fired = watchdog.fired();
    }
    if (fired) violation("the tracer did not finish: its tracees were killed", top);
    if (tracer.has_tracees()) violation("tracees left after the last one ended", top);
    for (std::size_t entry = 0; entry < linux_capture::SystemFileTable::kEntries; ++entry) {
      if (tracer.system_file_table().users(static_cast<std::uint8_t>(entry)) != 0)
        violation("system file table entry " + std::to_string(entry) + " still in use after the end", top);
    }
    std::optional<int> status = tracer.spawned_status();
    if (!status) violation("no exit status of the traced child", top);
    if (WIFSIGNALED(*status))
      violation("the traced child was killed by signal " + std::to_string(WTERMSIG(*status)), top);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      violation("the traced child failed with status " + std::to_string(WEXITSTATUS(*status)), top);
    if (capture::flush_log(log, dos) != capture::FlushStatus::written) violation("the log could not be flushed", top);
  }
  check_log(top + "/CAPTURE.LOG", top);

  if (std::getenv("SYSCALL_FUZZ_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", top.c_str());
    return 0;
  }
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
  return 0;
}
