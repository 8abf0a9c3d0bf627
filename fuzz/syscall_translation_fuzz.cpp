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
#include <map>
#include <set>
#include <memory>
#include <iterator>
#include <mutex>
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
// is caught by the watchdog well before libFuzzer's own timeout. The alarm leaves room
// for a transfer of gigabytes, recorded as tens of thousands of records, on a busy machine.
constexpr unsigned kChildAlarmSeconds = 8;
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

constexpr std::string_view kCallMarker = "sctf-call";
constexpr std::uint8_t kRegular = 1, kOther = 2;  // what an open gave: a plain file or not
constexpr std::uint8_t kCopied = 1, kShared = 2;  // a fork's child: own descriptor table or not
constexpr std::size_t kJournalEntries = 128;      // more than 32 calls and 3 forks of 7

/// One call as the program made it, for the harness to hold the log against.
struct JournalEntry {
  std::uint8_t op = 0;
  std::uint8_t done = 0;    ///< the call returned (an exec that worked never does)
  std::uint8_t kind = 0;    ///< kRegular/kOther for an open, kCopied/kShared for a fork
  std::int32_t pid = 0;
  std::int64_t result = 0;  ///< the return value, -errno on failure; a fork's child
  std::int64_t fd[2] = {-1, -1};  ///< the descriptors used (a copy's source first)
  std::uint64_t extra[2] = {};    ///< open flags, a count, positional offset
  std::uint64_t path_hash = 0;    ///< an open's expected full path (0: not known)
};

/// Every process's calls in the order they were made, in a file each one maps shared.
/// The processes never run at once (a parent waits for its child), so no locking.
struct Journal {
  std::uint32_t count = 0;
  std::array<JournalEntry, kJournalEntries> entries{};

  JournalEntry& reserve(Op op, std::int32_t pid) {
    if (count == kJournalEntries) _exit(4);
    JournalEntry& e = entries[count++];
    e = JournalEntry{};
    e.op = static_cast<std::uint8_t>(op);
    e.pid = pid;
    return e;
  }
};

std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char ch : text) h = (h ^ static_cast<std::uint8_t>(ch)) * 1099511628211ull;
  return h | 1;  // never 0, which stands for "not known"
}

/// The full path an open record must hold for `name` opened from `base`: "." and ".."
/// taken out lexically (".." at the root stays there), and a path longer than 79
/// characters kept as "/..." and its last 75.
std::string expected_full_path(const std::string& base, const std::string& name) {
  std::string joined = !name.empty() && name[0] == '/' ? name : base + "/" + name;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  if (path.empty()) path = "/";
  if (path.size() > capture_log::kMaxFullPath) path = "/..." + path.substr(path.size() - 75);
  return path;
}

/// The traced child's working state.
struct Child {
  Journal* journal = nullptr;        ///< shared with the harness through a file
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

std::uint64_t as_arg(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t fd_arg(int fd) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(fd)); }

/// Performs one call and notes its answer (-errno on failure) in the journal entry.
long sys(JournalEntry& e, long nr, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0,
         std::uint64_t d = 0, std::uint64_t f4 = 0, std::uint64_t f5 = 0) {
  long rv = syscall(nr, a, b, c, d, f4, f5);
  e.result = rv < 0 ? -errno : rv;
  return rv;
}

void run_calls(Reader& r, Child& c, std::size_t limit);

void do_fork(Reader& r, Child& c, JournalEntry& e) {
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
    pid = syscall(SYS_clone, flags, 0, 0, 0, 0);
  }
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    c.in_fork = true;
    Reader mine = r;
    run_calls(mine, c, calls);
    _exit(0);
  }
  if (pid < 0) return;
  e.result = pid;
  e.kind = kind == 1 ? kShared : kCopied;
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, __WALL) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) c.failed = true;
}

/// What a descriptor the program just got is: a plain file, or something else.
std::uint8_t descriptor_kind(long fd, std::uint64_t flags) {
  struct stat st{};
  if ((flags & O_PATH) != 0 || fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode)) return kOther;
  return kRegular;
}

void do_call(Reader& r, Child& c) {
  Op op = static_cast<Op>(r.u8() % kOpCount);
  JournalEntry& e = c.journal->reserve(op, static_cast<std::int32_t>(getpid()));
  // Every call's records follow a marker of their own, so the log can be cut into calls.
  syscall(SYS_unlink, reinterpret_cast<std::uint64_t>(kCallMarker.data()));
  long rv = -1;
  bool name_given = false;  // an open's name is the text in c.paths[0]
  int dirfd = AT_FDCWD;     // and relative to this
  auto text_path = [&](std::uint64_t address) {
    name_given = address == reinterpret_cast<std::uint64_t>(c.paths[0].c_str());
    return address;
  };
  switch (op) {
    case Op::open: {
      std::uint64_t path = text_path(pick_path(r, c, 0));
      e.extra[0] = r.u32();
      rv = sys(e, SYS_open, path, e.extra[0], r.u16() & 07777);
      break;
    }
    case Op::openat: {
      dirfd = pick_fd(r, c);
      std::uint64_t path = text_path(pick_path(r, c, 0));
      e.extra[0] = r.u32();
      rv = sys(e, SYS_openat, fd_arg(dirfd), path, e.extra[0], r.u16() & 07777);
      break;
    }
    case Op::openat2: {
      dirfd = pick_fd(r, c);
      std::uint64_t path = text_path(pick_path(r, c, 0));
      open_how how{};
      std::uint8_t sel = r.u8();
      how.flags = (sel & 1) != 0 ? r.u64() : r.u32() & 0x3FFFFF;
      how.mode = (sel & 2) != 0 ? r.u64() : r.u16() & 0777;
      how.resolve = (sel & 4) != 0 ? r.u8() & 0x3F : 0;
      std::uint8_t* at = c.data + kDataSize - 64;
      std::memcpy(at, &how, sizeof how);
      std::uint64_t size = (sel & 8) != 0 ? r.u8() : sizeof how;
      std::uint64_t address = (sel & 0x30) == 0x30 ? bad_address(r, c) : reinterpret_cast<std::uint64_t>(at);
      e.extra[0] = how.flags;
      rv = sys(e, SYS_openat2, fd_arg(dirfd), path, address, size);
      break;
    }
    case Op::creat: {
      std::uint64_t path = text_path(pick_path(r, c, 0));
      e.extra[0] = O_CREAT | O_WRONLY | O_TRUNC;
      rv = sys(e, SYS_creat, path, r.u16() & 07777);
      break;
    }
    case Op::read:
    case Op::write: {
      e.fd[0] = pick_fd(r, c);
      std::uint64_t buffer = pick_buffer(r, c);
      e.extra[0] = pick_count(r);
      sys(e, op == Op::read ? SYS_read : SYS_write, fd_arg(static_cast<int>(e.fd[0])), buffer, e.extra[0]);
      break;
    }
    case Op::pread:
    case Op::pwrite: {
      e.fd[0] = pick_fd(r, c);
      std::uint64_t buffer = pick_buffer(r, c);
      e.extra[0] = pick_count(r);
      sys(e, op == Op::pread ? SYS_pread64 : SYS_pwrite64, fd_arg(static_cast<int>(e.fd[0])), buffer, e.extra[0],
          as_arg(pick_offset(r)));
      break;
    }
    case Op::readv:
    case Op::writev: {
      e.fd[0] = pick_fd(r, c);
      std::uint64_t count = 0;
      std::uint64_t iov = pick_iov(r, c, count);
      sys(e, op == Op::readv ? SYS_readv : SYS_writev, fd_arg(static_cast<int>(e.fd[0])), iov, count);
      break;
    }
    case Op::preadv:
    case Op::pwritev:
    case Op::preadv2:
    case Op::pwritev2: {
      e.fd[0] = pick_fd(r, c);
      std::uint64_t count = 0;
      std::uint64_t iov = pick_iov(r, c, count);
      std::uint64_t offset = as_arg(pick_offset(r));
      e.extra[1] = offset;
      // Passed as the C library does: the whole offset, then its high half, which a
      // 64-bit kernel ignores.
      std::uint64_t low = offset, high = offset >> 32;
      std::uint64_t fd = fd_arg(static_cast<int>(e.fd[0]));
      if (op == Op::preadv || op == Op::pwritev) {
        sys(e, op == Op::preadv ? SYS_preadv : SYS_pwritev, fd, iov, count, low, high);
      } else {
        std::uint64_t flags = r.u8() < 32 ? r.u32() : 0;
        sys(e, op == Op::preadv2 ? SYS_preadv2 : SYS_pwritev2, fd, iov, count, low, high, flags);
      }
      break;
    }
    case Op::lseek: {
      e.fd[0] = pick_fd(r, c);
      std::int64_t offset = pick_offset(r);
      sys(e, SYS_lseek, fd_arg(static_cast<int>(e.fd[0])), as_arg(offset), r.u8() % 6);
      break;
    }
    case Op::getdents: {
      e.fd[0] = pick_fd(r, c);
      std::uint64_t buffer = pick_buffer(r, c);
      long got = sys(e, SYS_getdents64, fd_arg(static_cast<int>(e.fd[0])), buffer, pick_count(r));
      // The entries returned, counted by their record lengths (bytes 16-17 of each).
      const std::uint8_t* at = reinterpret_cast<const std::uint8_t*>(buffer);
      for (long pos = 0; got > 0 && pos + 18 <= got;) {
        std::uint16_t length = static_cast<std::uint16_t>(at[pos + 16] | (at[pos + 17] << 8));
        if (length == 0) break;
        ++e.extra[0];
        pos += length;
      }
      break;
    }
    case Op::close: {
      int fd = pick_fd(r, c);
      e.fd[0] = fd;
      if (sys(e, SYS_close, fd_arg(fd)) == 0) c.last_closed = fd;
      break;
    }
    case Op::close_range: {
      int first = pick_fd(r, c);
      std::uint8_t sel = r.u8();
      std::uint64_t last = (sel & 1) != 0 ? ~0u : static_cast<std::uint32_t>(pick_fd(r, c));
      constexpr std::array<std::uint64_t, 4> kFlags{0, CLOSE_RANGE_CLOEXEC, CLOSE_RANGE_UNSHARE, 0x80};
      e.fd[0] = static_cast<std::uint32_t>(first);
      e.fd[1] = static_cast<std::int64_t>(last);
      e.extra[0] = kFlags[(sel >> 1) % kFlags.size()];
      sys(e, SYS_close_range, static_cast<std::uint32_t>(first), last, e.extra[0]);
      break;
    }
    case Op::dup:
      e.fd[0] = pick_fd(r, c);
      rv = sys(e, SYS_dup, fd_arg(static_cast<int>(e.fd[0])));
      break;
    case Op::dup2: {
      e.fd[0] = pick_fd(r, c);
      rv = sys(e, SYS_dup2, fd_arg(static_cast<int>(e.fd[0])), fd_arg(pick_fd(r, c)));
      break;
    }
    case Op::dup3: {
      e.fd[0] = pick_fd(r, c);
      int to = pick_fd(r, c);
      std::uint8_t sel = r.u8();
      std::uint64_t flags = sel < 128 ? 0 : sel < 240 ? O_CLOEXEC : r.u32();
      rv = sys(e, SYS_dup3, fd_arg(static_cast<int>(e.fd[0])), fd_arg(to), flags);
      break;
    }
    case Op::fcntl_dupfd: {
      e.fd[0] = pick_fd(r, c);
      int cmd = (r.u8() & 1) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
      rv = sys(e, SYS_fcntl, fd_arg(static_cast<int>(e.fd[0])), static_cast<std::uint64_t>(cmd), fd_arg(pick_fd(r, c)));
      break;
    }
    case Op::fcntl_lock: {
      e.fd[0] = pick_fd(r, c);
      std::uint8_t sel = r.u8();
      // A process can wait on its own open file description's lock (OFD locks taken
      // through two descriptions), and a forked child on its parent's: never wait then.
      constexpr std::array<int, 5> kCommands{F_SETLK, F_SETLKW, F_OFD_SETLK, F_GETLK, F_OFD_GETLK};
      int cmd = kCommands[sel % kCommands.size()];
      if (cmd == F_SETLKW && c.in_fork) cmd = F_SETLK;
      e.extra[0] = static_cast<std::uint64_t>(cmd);
      struct flock lock{};
      constexpr std::array<short, 4> kTypes{F_RDLCK, F_WRLCK, F_UNLCK, 7};
      lock.l_type = kTypes[(sel >> 3) % kTypes.size()];
      lock.l_whence = static_cast<short>((sel >> 5) % 4);
      lock.l_start = pick_offset(r);
      lock.l_len = pick_offset(r);
      std::uint8_t* at = c.data + kDataSize - 128;
      std::memcpy(at, &lock, sizeof lock);
      std::uint64_t address = r.u8() < 24 ? bad_address(r, c) : reinterpret_cast<std::uint64_t>(at);
      sys(e, SYS_fcntl, fd_arg(static_cast<int>(e.fd[0])), static_cast<std::uint64_t>(cmd), address);
      break;
    }
    case Op::flock:
      e.fd[0] = pick_fd(r, c);
      // Two descriptions of one file lock against each other even in one process.
      sys(e, SYS_flock, fd_arg(static_cast<int>(e.fd[0])), r.u8() | LOCK_NB);
      break;
    case Op::unlink:
      sys(e, SYS_unlink, pick_path(r, c, 0));
      break;
    case Op::unlinkat: {
      int dirfd = pick_fd(r, c);
      std::uint64_t path = pick_path(r, c, 0);
      std::uint8_t sel = r.u8();
      e.extra[0] = sel < 128 ? 0 : sel < 240 ? AT_REMOVEDIR : r.u32();
      sys(e, SYS_unlinkat, fd_arg(dirfd), path, e.extra[0]);
      break;
    }
    case Op::copy_file_range: {
      e.fd[0] = pick_fd(r, c);
      std::uint64_t in_off = pick_offset_pointer(r, c, 0);
      e.fd[1] = pick_fd(r, c);
      std::uint64_t out_off = pick_offset_pointer(r, c, 1);
      std::uint64_t length = copy_length(r);
      sys(e, SYS_copy_file_range, fd_arg(static_cast<int>(e.fd[0])), in_off, fd_arg(static_cast<int>(e.fd[1])),
          out_off, length, r.u8() < 16 ? 1 : 0);
      break;
    }
    case Op::sendfile: {
      e.fd[1] = pick_fd(r, c);  // out
      e.fd[0] = pick_fd(r, c);  // in
      std::uint64_t offset = pick_offset_pointer(r, c, 0);
      sys(e, SYS_sendfile, fd_arg(static_cast<int>(e.fd[1])), fd_arg(static_cast<int>(e.fd[0])), offset,
          copy_length(r));
      break;
    }
    case Op::splice: {
      e.fd[0] = pick_fd(r, c);
      std::uint64_t in_off = pick_offset_pointer(r, c, 0);
      e.fd[1] = pick_fd(r, c);
      std::uint64_t out_off = pick_offset_pointer(r, c, 1);
      std::uint64_t length = copy_length(r);
      sys(e, SYS_splice, fd_arg(static_cast<int>(e.fd[0])), in_off, fd_arg(static_cast<int>(e.fd[1])), out_off,
          length, r.u8() & 0xF);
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
        sys(e, SYS_execve, path, argv, envp);
      } else {
        int dirfd = pick_fd(r, c);
        std::uint64_t flags = (sel & 0x80) != 0 ? AT_EMPTY_PATH : (sel & 0x20) != 0 ? r.u32() : 0;
        sys(e, SYS_execveat, fd_arg(dirfd), path, argv, envp, flags);
      }
      break;
    }
    case Op::fork:
      do_fork(r, c, e);
      break;
    case Op::pipe: {
      // Never blocking, so that a read of an empty pipe cannot stall the program.
      int fds[2] = {-1, -1};
      if (sys(e, SYS_pipe2, reinterpret_cast<std::uint64_t>(fds), O_NONBLOCK | ((r.u8() & 1) != 0 ? O_CLOEXEC : 0)) == 0) {
        keep(c, fds[0]);
        keep(c, fds[1]);
        e.fd[0] = fds[0];
        e.fd[1] = fds[1];
      }
      break;
    }
    case Op::mkdir:
      sys(e, SYS_mkdir, pick_path(r, c, 0), 0755);
      break;
  }
  if (rv >= 0) {
    keep(c, rv);
    if (op == Op::open || op == Op::openat || op == Op::openat2 || op == Op::creat) {
      e.kind = descriptor_kind(rv, e.extra[0]);
      // The name the kernel gave the new descriptor, read before any later call can
      // change what it names; an unnamed temporary file has none, and its directory is
      // named as given.
      auto link_of = [](int fd) {
        char link[PATH_MAX];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
        return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
      };
      if (name_given && (e.extra[0] & O_TMPFILE) == O_TMPFILE) {
        std::string base = dirfd == AT_FDCWD ? c.work : link_of(dirfd);
        if (!base.empty() || c.paths[0][0] == '/') e.path_hash = text_hash(expected_full_path(base, c.paths[0]));
      } else if (name_given) {
        std::string link = link_of(static_cast<int>(rv));
        if (!link.empty() && link[0] == '/') e.path_hash = text_hash(expected_full_path("", link));
      }
    }
  }
  e.done = 1;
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
  int journal_fd = open((top + "/journal").c_str(), O_RDWR);
  void* journal = journal_fd < 0 ? MAP_FAILED
                                 : mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED, journal_fd, 0);
  if (journal == MAP_FAILED) _exit(2);
  close(journal_fd);
  c.journal = static_cast<Journal*>(journal);

  // Only the standard handles, none of them the fuzzer's own: input from /dev/null,
  // output into a file the harness shows when the child fails.
  syscall(SYS_close_range, 3, ~0u, 0);
  int null_fd = open("/dev/null", O_RDWR);
  int out_fd = open((top + "/child.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (null_fd < 0 || out_fd < 0) _exit(2);
  dup2(null_fd, 0);
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  close(null_fd);
  close(out_fd);
  syscall(SYS_unlink, reinterpret_cast<std::uint64_t>(kBeginMarker.data()));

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

bool is_open_function(std::uint8_t f) {
  namespace fn = capture_log::fn;
  return f == fn::create || f == fn::open || f == fn::create_unique || f == fn::extended_open;
}

/// A marker's delete record names it in the program's working directory.
bool is_marker(const std::string& name, std::string_view marker) {
  return name.size() > marker.size() && name.ends_with(marker) && name[name.size() - marker.size() - 1] == '/';
}

/// A record of the program's own part of the log, as the call checks need it.
struct Seen {
  std::uint8_t function = 0;
  std::uint8_t handle = 0;
  std::uint8_t entry = 0;
  std::uint16_t count = 0;  ///< bytes of a read or write
  bool call_marker = false;
  std::uint64_t path_hash = 0;  ///< an open record's path
};

/// Checks every record's form; returns the records from the program's begin marker on.
std::vector<Seen> check_log(const std::string& log_path, const std::string& top) {
  std::vector<Seen> seen;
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
        if (f == fn::remove && is_marker(*name, kBeginMarker)) program_started = true;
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
        // all 255 entries at once: every open gets one.
        std::uint8_t entry = r.data()[1];
        if (entry >= platform::linux_capture::SystemFileTable::kEntries)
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
    if (program_started) {
      Seen one{f, r.data()[0], r.data()[1], 0, false};
      if (f == fn::read || f == fn::write) one.count = capture_log::decode_fixed16(r.data() + 2);
      if (f == fn::remove) one.call_marker = is_marker(record_text(r, 5).value_or(std::string()), kCallMarker);
      if (is_open_function(f)) one.path_hash = text_hash(record_text(r, 7).value_or(std::string()));
      seen.push_back(one);
    }
  }
  std::fclose(file);
  if (!program_started) violation("the program's begin marker is missing from the log", top);
  return seen;
}

std::size_t count_of(const std::vector<Seen>& records, std::uint8_t function) {
  std::size_t n = 0;
  for (const Seen& r : records) n += r.function == function ? 1 : 0;
  return n;
}

std::uint64_t bytes_of(const std::vector<Seen>& records, std::uint8_t function) {
  std::uint64_t n = 0;
  for (const Seen& r : records) n += r.function == function ? r.count : 0;
  return n;
}

/// Records a transfer of `bytes` makes: one per 65535 bytes, at least one.
std::size_t parts_of(std::uint64_t bytes) { return bytes == 0 ? 1 : static_cast<std::size_t>((bytes + 65534) / 65535); }

/// The open record a successful open of a plain file makes, by its flags.
std::uint8_t open_function(std::uint64_t flags) {
  namespace fn = capture_log::fn;
  if ((flags & O_TMPFILE) == O_TMPFILE) return fn::create_unique;
  if ((flags & O_CREAT) != 0) return (flags & (O_TRUNC | O_EXCL)) != 0 ? fn::create : fn::extended_open;
  return fn::open;
}

/// Closes, writes, seeks and locks of the standard handles (descriptors 0 to 2, as the
/// kernel takes the argument: its low 32 bits) are not logged; a bad descriptor is no
/// standard handle, whatever its low bits.
bool above_standard(std::int64_t fd) {
  std::int32_t descriptor = static_cast<std::int32_t>(fd);
  return descriptor < 0 || descriptor > 2;
}

bool is_handle_function(std::uint8_t f) {
  namespace fn = capture_log::fn;
  return f == fn::close || f == fn::read || f == fn::write || f == fn::lseek || f == fn::lock;
}

/// Holds the log, cut into calls at their markers, against the journal of what the
/// program did. Each process's descriptors are followed here independently of the
/// tracer: a descriptor takes its entry from the record of the open that made it, dup
/// and fork pass it on, close and close_range end it. Every handle record of a
/// descriptor known so must carry that entry; transfers must add up to what the kernel
/// answered (reads, copies) or was asked (writes, up to the most one call moves).
void check_calls(const std::vector<Seen>& seen, const Journal& journal, const std::string& top) {
  namespace fn = capture_log::fn;
  constexpr std::uint64_t kMostOneCallMoves = 0x7FFFF000;
  std::vector<std::vector<Seen>> calls;
  for (const Seen& r : seen) {
    if (r.call_marker) {
      calls.emplace_back();
    } else if (!calls.empty()) {
      calls.back().push_back(r);
    }
  }
  if (calls.size() != journal.count)
    violation(std::to_string(calls.size()) + " call markers in the log for " + std::to_string(journal.count) +
                  " calls made", top);

  using Table = std::map<std::int64_t, std::uint8_t>;  // descriptor -> entry
  std::map<std::int32_t, std::shared_ptr<Table>> tables;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const JournalEntry& e = journal.entries[i];
    const std::vector<Seen>& records = calls[i];
    std::shared_ptr<Table>& table = tables[e.pid];
    if (!table) table = std::make_shared<Table>();
    const Op op = static_cast<Op>(e.op);
    std::string where = "call " + std::to_string(i) + " (op " + std::to_string(e.op) + ", result " +
                        std::to_string(e.result) + "): ";
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) violation(where + what, top);
    };
    // A descriptor up to 254 is its own handle while no descriptor above 254 may have
    // been lent that number; past that the model does not follow handles.
    const bool own_handles = table->empty() || table->rbegin()->first <= 254;
    // How many of this process's descriptors refer to `entry`. Other processes may hold
    // it too (the model does not know when they end): then a close may close nothing.
    auto users_here = [&](std::uint8_t entry) {
      std::size_t n = 0;
      for (const auto& [fd, known] : *table) n += known == entry ? 1 : 0;
      return n;
    };
    // The entry of every handle record of a descriptor this call used and the model
    // knows; a close of a descriptor whose entry another one still holds closes nothing
    // (entry FFh).
    for (const Seen& r : records) {
      if (!is_handle_function(r.function) || !own_handles) continue;
      for (std::int64_t fd : e.fd) {
        auto known = fd >= 0 ? table->find(fd) : table->end();
        if (known == table->end() || fd != r.handle) continue;
        std::uint8_t want = known->second;
        if (r.function == fn::close) {
          if (users_here(known->second) > 1) want = capture_log::kNoSftEntry;
          if (r.entry == capture_log::kNoSftEntry) continue;
        }
        if (r.entry != want)
          violation(where + "handle " + std::to_string(fd) + " recorded with entry " + std::to_string(r.entry) +
                        ", expected entry " + std::to_string(want), top);
      }
    }
    if (!e.done) continue;  // an exec that worked: the loader's records follow
    const bool ok = e.result >= 0;
    switch (op) {
      case Op::open:
      case Op::openat:
      case Op::openat2:
      case Op::creat: {
        std::size_t opens = 0;
        for (const Seen& r : records) opens += is_open_function(r.function) ? 1 : 0;
        if (!ok || e.kind != kRegular) {
          expect(opens == 0, "an open record for an open that failed or gave no plain file");
          if (ok) table->erase(e.result);
          break;
        }
        expect(opens == 1 && records.size() == 1, "not exactly one record for a successful open");
        expect(records[0].function == open_function(e.extra[0]), "the open record's function does not fit its flags");
        if (own_handles && e.result <= 254) {
          expect(records[0].handle == e.result, "the open record's handle is not the descriptor");
        } else {
          expect(records[0].handle >= 3 && records[0].handle <= 254, "a high descriptor's handle is not one of its own");
        }
        expect(e.path_hash == 0 || records[0].path_hash == e.path_hash, "the open record's path is not the file's full path");
        (*table)[e.result] = records[0].entry;
        break;
      }
      case Op::read:
      case Op::readv:
      case Op::pread:
      case Op::preadv:
      case Op::preadv2: {
        bool positioned = op == Op::pread || op == Op::preadv ||
                          (op == Op::preadv2 && static_cast<std::int64_t>(e.extra[1]) != -1);
        positioned = positioned && above_standard(e.fd[0]);
        expect(count_of(records, fn::lseek) == (positioned ? 1u : 0u), "a positional read's seek record");
        if (ok) {
          expect(bytes_of(records, fn::read) == static_cast<std::uint64_t>(e.result), "read bytes do not add up");
          expect(count_of(records, fn::read) == parts_of(static_cast<std::uint64_t>(e.result)), "read split wrongly");
        } else {
          expect(count_of(records, fn::read) == 0, "a read record for a read that failed");
        }
        break;
      }
      case Op::write:
      case Op::pwrite: {
        std::uint64_t asked = e.extra[0] < kMostOneCallMoves ? e.extra[0] : kMostOneCallMoves;
        if (!above_standard(e.fd[0])) {
          expect(records.empty(), "a record of a write to a standard handle");
          break;
        }
        expect(count_of(records, fn::lseek) == (op == Op::pwrite ? 1u : 0u), "a positional write's seek record");
        expect(bytes_of(records, fn::write) == asked, "written bytes do not add up to the count asked");
        expect(count_of(records, fn::write) == parts_of(asked), "write split wrongly");
        break;
      }
      case Op::writev:
      case Op::pwritev:
      case Op::pwritev2: {
        bool positioned = op == Op::pwritev || (op == Op::pwritev2 && static_cast<std::int64_t>(e.extra[1]) != -1);
        if (!above_standard(e.fd[0])) {
          expect(records.empty(), "a record of a write to a standard handle");
          break;
        }
        expect(count_of(records, fn::lseek) == (positioned ? 1u : 0u), "a positional write's seek record");
        expect(count_of(records, fn::write) >= 1, "no write record for a vectored write");
        break;
      }
      case Op::lseek:
        expect(records.size() == (above_standard(e.fd[0]) ? 1u : 0u) && count_of(records, fn::lseek) == records.size(),
               "seek records do not fit the handle");
        break;
      case Op::close:
        if (table->count(e.fd[0]) != 0 && above_standard(e.fd[0])) {
          expect(records.size() == 1 && records[0].function == fn::close, "not exactly one close record");
        }
        table->erase(e.fd[0]);
        break;
      case Op::close_range: {
        if (!ok) break;
        if ((e.extra[0] & CLOSE_RANGE_UNSHARE) != 0) table = std::make_shared<Table>(*table);
        if ((e.extra[0] & CLOSE_RANGE_CLOEXEC) != 0) break;
        for (auto it = table->lower_bound(e.fd[0]); it != table->end() && it->first <= e.fd[1];) it = table->erase(it);
        break;
      }
      case Op::dup:
      case Op::dup2:
      case Op::dup3:
      case Op::fcntl_dupfd: {
        if (!ok || e.result == e.fd[0]) break;
        auto from = table->find(e.fd[0]);
        if (from != table->end()) {
          (*table)[e.result] = from->second;
        } else {
          table->erase(e.result);
        }
        break;
      }
      case Op::fcntl_lock: {
        bool lock = e.extra[0] != F_GETLK && e.extra[0] != F_OFD_GETLK && above_standard(e.fd[0]);
        expect(count_of(records, fn::lock) == (lock ? 1u : 0u), "lock records do not fit the command");
        break;
      }
      case Op::flock:
        expect(records.size() == (above_standard(e.fd[0]) ? 1u : 0u) && count_of(records, fn::lock) == records.size(),
               "lock records do not fit the handle");
        break;
      case Op::unlink:
        expect(records.size() == 1 && records[0].function == fn::remove, "not exactly one delete record");
        break;
      case Op::unlinkat:
        expect(count_of(records, fn::remove) == ((e.extra[0] & AT_REMOVEDIR) != 0 ? 0u : 1u),
               "delete records do not fit the flags");
        break;
      case Op::copy_file_range:
      case Op::sendfile:
      case Op::splice:
        if (ok) {
          std::uint64_t moved = static_cast<std::uint64_t>(e.result);
          expect(bytes_of(records, fn::read) == moved &&
                     bytes_of(records, fn::write) == (above_standard(e.fd[1]) ? moved : 0),
                 "copied bytes do not add up");
          // A copy that moved nothing is the end of its source: no write was made.
          expect(moved != 0 || count_of(records, fn::write) == 0, "a write record for a copy that moved nothing");
        } else {
          expect(count_of(records, fn::read) + count_of(records, fn::write) == 0, "transfer records for a failed copy");
        }
        break;
      case Op::execve:
      case Op::execveat:
        // A program that is not there was looked for, not executed.
        if (e.result == -ENOENT || e.result == -ENOTDIR) {
          expect(records.empty(), "an exec record for a program that is not there");
        } else {
          expect(records.size() == 1 && records[0].function == fn::exec, "not exactly one exec record");
        }
        break;
      case Op::fork:
        if (ok && e.kind != 0) {
          tables[static_cast<std::int32_t>(e.result)] = e.kind == kShared ? table : std::make_shared<Table>(*table);
        }
        break;
      case Op::pipe:
        if (ok) {
          table->erase(e.fd[0]);
          table->erase(e.fd[1]);
        }
        break;
      case Op::getdents:
        // One record per entry returned: a find first for a listing's first, then find nexts.
        expect(count_of(records, fn::find_first) + count_of(records, fn::find_next) == (ok ? e.extra[0] : 0),
               "find records do not match the entries returned");
        expect(count_of(records, fn::find_first) <= 1, "more than one find first for one call");
        break;
      case Op::mkdir:
        break;
    }
  }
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
    platform::linux_capture::Tracer tracer({filter, log, dos}, platform::linux_capture::TraceMode::seccomp);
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
    for (std::size_t entry = 0; entry < platform::linux_capture::SystemFileTable::kEntries; ++entry) {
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
    check_calls(seen, *journal, top);
  }

  if (std::getenv("SYSCALL_FUZZ_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", top.c_str());
    return 0;
  }
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
  return 0;
}
