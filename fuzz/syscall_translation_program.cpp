// The generated program of file calls that the traced child decodes from an input and runs.
#include "syscall_translation_program.h"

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
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_log.h"
#include "syscall_translation_journal.h"
#include "tests/support/paths.h"

namespace syscall_fuzz {
namespace {

constexpr std::size_t kMaxCalls = 32;
constexpr std::size_t kMaxForkCalls = 7;
constexpr int kMaxForks = 3;
constexpr std::size_t kMaxSlots = 16;

// A program that blocks is ended by its alarm; a tracer that never lets its tracees go
// is caught by the watchdog well before libFuzzer's own timeout. The alarm leaves room
// for a transfer of gigabytes, recorded as tens of thousands of records, on a busy machine.
constexpr unsigned kChildAlarmSeconds = 8;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kDataSize = 256 * 1024;
constexpr std::size_t kIovSlots = 1100;
constexpr std::uint64_t kCopyLimit = 4u << 20;  // bytes one copy call may move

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

// The names the program's paths are made of: the prepared files and directories, names
// that do not exist yet and one that never will.
constexpr std::array<std::string_view, 12> kNames{"f0", "f1", "big", "d0", "d1", "a",
                                                 "b",  "s",  "new", "x.tmp", "nothere", "d0/s"};
// Units that end where they began, repeated to make long paths that stay inside.
constexpr std::array<std::string_view, 4> kLoopUnits{"./", "d0/../", "d0/s/../../", "d1/./../"};

constexpr std::array<int, 12> kSpecialFds{-1, AT_FDCWD, INT_MAX, 1 << 20, 1023, 1024,
                                          -2, INT_MIN, 65535, 65536, 255, 99};

/// The full path an open record must hold for `name` opened from `base`: "." and ".."
/// taken out lexically (".." at the root stays there), and a path longer than 79
/// characters kept as "/..." and its last 75.
std::string expected_full_path(const std::string& base, const std::string& name) {
  const std::string joined = !name.empty() && name[0] == '/' ? name : base + "/" + name;
  return suite_test::shortened_path(suite_test::normalised_path(joined), capture_log::kMaxFullPath);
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

/// What a vectored write of `count` elements at `iov` asks, as the capture sums it: the
/// first 1024 elements (the most the kernel takes), never past the most one call moves;
/// nothing when the array is not the program's own.
std::uint64_t vector_asked(const Child& c, std::uint64_t iov, std::uint64_t count) {
  constexpr std::uint64_t kMostElements = 1024, kMostOneCallMoves = 0x7FFFF000;
  if (iov != reinterpret_cast<std::uint64_t>(c.iov)) return 0;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count && i < kMostElements; ++i) {
    std::uint64_t length = c.iov[i].iov_len;
    total += length < kMostOneCallMoves - total ? length : kMostOneCallMoves - total;
  }
  return total;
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

/// The process ends next: the closes the kernel makes of what it still holds follow a
/// marker of their own.
[[noreturn]] void end_process(Child& c, int status) {
  JournalEntry& e = c.journal->reserve(Op::end, static_cast<std::int32_t>(getpid()));
  syscall(SYS_unlink, reinterpret_cast<std::uint64_t>(kCallMarker.data()));
  e.done = 1;
  _exit(status);
}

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
    end_process(c, 0);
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

/// The opens: the new descriptor is kept, and what it is and the name the kernel gave it
/// go to the journal.
void do_open(Op op, Reader& r, Child& c, JournalEntry& e) {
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
    default:
      break;
  }
  if (rv < 0) return;
  keep(c, rv);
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

/// Reads, writes and seeks, plain, at an offset and through vectors.
void do_transfer(Op op, Reader& r, Child& c, JournalEntry& e) {
  switch (op) {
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
      e.extra[0] = vector_asked(c, iov, count);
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
      e.extra[0] = vector_asked(c, iov, count);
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
    default:
      break;
  }
}

/// Directories: their listing, and names made and removed in them.
void do_directory(Op op, Reader& r, Child& c, JournalEntry& e) {
  switch (op) {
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
    case Op::mkdir:
      sys(e, SYS_mkdir, pick_path(r, c, 0), 0755);
      break;
    default:
      break;
  }
}

/// Closes, one descriptor or a range.
void do_close(Op op, Reader& r, Child& c, JournalEntry& e) {
  switch (op) {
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
    default:
      break;
  }
}

/// Duplicates: the new descriptor is kept.
void do_duplicate(Op op, Reader& r, Child& c, JournalEntry& e) {
  long rv = -1;
  switch (op) {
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
    default:
      break;
  }
  if (rv >= 0) keep(c, rv);
}

/// Record locks and whole-file locks.
void do_lock(Op op, Reader& r, Child& c, JournalEntry& e) {
  switch (op) {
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
    default:
      break;
  }
}

/// Copies from one descriptor to another inside the kernel.
void do_copy(Op op, Reader& r, Child& c, JournalEntry& e) {
  switch (op) {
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
    default:
      break;
  }
}

/// An exec of a real program, a missing one, an empty name or a picked path.
void do_exec(Op op, Reader& r, Child& c, JournalEntry& e) {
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
}

/// A pipe, both its ends kept.
void do_pipe(Reader& r, Child& c, JournalEntry& e) {
  // Never blocking, so that a read of an empty pipe cannot stall the program.
  int fds[2] = {-1, -1};
  if (sys(e, SYS_pipe2, reinterpret_cast<std::uint64_t>(fds), O_NONBLOCK | ((r.u8() & 1) != 0 ? O_CLOEXEC : 0)) == 0) {
    keep(c, fds[0]);
    keep(c, fds[1]);
    e.fd[0] = fds[0];
    e.fd[1] = fds[1];
  }
}

void do_call(Reader& r, Child& c) {
  Op op = static_cast<Op>(r.u8() % kOpCount);
  JournalEntry& e = c.journal->reserve(op, static_cast<std::int32_t>(getpid()));
  // Every call's records follow a marker of their own, so the log can be cut into calls.
  syscall(SYS_unlink, reinterpret_cast<std::uint64_t>(kCallMarker.data()));
  switch (op) {
    case Op::open:
    case Op::openat:
    case Op::openat2:
    case Op::creat:
      do_open(op, r, c, e);
      break;
    case Op::read:
    case Op::write:
    case Op::pread:
    case Op::pwrite:
    case Op::readv:
    case Op::writev:
    case Op::preadv:
    case Op::pwritev:
    case Op::preadv2:
    case Op::pwritev2:
    case Op::lseek:
      do_transfer(op, r, c, e);
      break;
    case Op::getdents:
    case Op::unlink:
    case Op::unlinkat:
    case Op::mkdir:
      do_directory(op, r, c, e);
      break;
    case Op::close:
    case Op::close_range:
      do_close(op, r, c, e);
      break;
    case Op::dup:
    case Op::dup2:
    case Op::dup3:
    case Op::fcntl_dupfd:
      do_duplicate(op, r, c, e);
      break;
    case Op::fcntl_lock:
    case Op::flock:
      do_lock(op, r, c, e);
      break;
    case Op::copy_file_range:
    case Op::sendfile:
    case Op::splice:
      do_copy(op, r, c, e);
      break;
    case Op::execve:
    case Op::execveat:
      do_exec(op, r, c, e);
      break;
    case Op::fork:
      do_fork(r, c, e);
      break;
    case Op::pipe:
      do_pipe(r, c, e);
      break;
    case Op::end:  // never drawn: end_process makes it
      break;
  }
  e.done = 1;
}

void run_calls(Reader& r, Child& c, std::size_t limit) {
  for (std::size_t i = 0; i < limit && !r.done(); ++i) do_call(r, c);
}

}  // namespace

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
  end_process(c, c.failed ? 3 : 0);
}

}  // namespace syscall_fuzz
