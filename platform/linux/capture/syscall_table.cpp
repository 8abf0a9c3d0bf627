#include "platform/linux/capture/syscall_table.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "capture/capture_log.h"
#include "platform/linux/capture/translation.h"

namespace platform::linux_capture {
namespace {

namespace fn = capture_log::fn;

int as_fd(std::uint64_t arg) { return static_cast<int>(static_cast<std::int32_t>(arg)); }

// --- handlers: one small function per call, built from the translation's pieces -------

bool want_exit(Translation&, TracedCall&) { return true; }

void open_exit(Translation& t, const TracedCall& c) { t.record_open(c, c.args[1], AT_FDCWD); }

void creat_exit(Translation& t, const TracedCall& c) { t.record_open(c, O_CREAT | O_WRONLY | O_TRUNC, AT_FDCWD); }

void openat_exit(Translation& t, const TracedCall& c) { t.record_open(c, c.args[2], as_fd(c.args[0])); }

void openat2_exit(Translation& t, const TracedCall& c) {
  // The flags are the first member of struct open_how.
  std::array<std::uint8_t, 8> raw{};
  std::uint64_t flags = 0;
  if (c.view.read(c.args[2], raw)) {
    flags = capture_log::decode_fixed32(raw.data()) |
            (static_cast<std::uint64_t>(capture_log::decode_fixed32(raw.data() + 4)) << 32);
  }
  t.record_open(c, flags, as_fd(c.args[0]));
}

// A file opened by a handle (name_to_handle_at's) is named by the descriptor it made.
void open_by_handle_at_exit(Translation& t, const TracedCall& c) { t.record_open(c, c.args[2], as_fd(c.args[0])); }

void read_exit(Translation& t, const TracedCall& c) {
  t.record_read(c, as_fd(c.args[0]), c.rval, c.is_error);
}

// pread and preadv are a seek and a read.
bool pread_entry(Translation& t, TracedCall& c) {
  t.record_handle_call(c, fn::lseek, as_fd(c.args[0]));
  return true;
}

// The offset of preadv2 and pwritev2 (args[3], and on i386 its high half in args[4]) is
// -1 for the current position: then there is no seek.
bool at_current_position(const TracedCall& c) {
  if (c.abi == Abi::i386) {
    return static_cast<std::uint32_t>(c.args[3]) == 0xFFFFFFFF && static_cast<std::uint32_t>(c.args[4]) == 0xFFFFFFFF;
  }
  return static_cast<std::int64_t>(c.args[3]) == -1;
}

bool preadv2_entry(Translation& t, TracedCall& c) {
  if (!at_current_position(c)) t.record_handle_call(c, fn::lseek, as_fd(c.args[0]));
  return true;
}

// A write of at most 65535 bytes is one DOS call whatever came of it: recorded at entry,
// with no stop at its exit. A larger one was a loop of DOS calls, which stopped where the
// write fell short: recorded at the exit, when its result tells how far it got. The
// positional forms' seek comes first either way.
bool recorded_at_entry(std::uint64_t asked) { return asked <= kLargestDosTransfer; }

// The count argument; a 32-bit call takes only the low half of its register (a 64-bit
// program entering by int $0x80 may leave anything in the other half).
std::uint64_t count_arg(const TracedCall& c) {
  return c.abi == Abi::i386 ? static_cast<std::uint32_t>(c.args[2]) : c.args[2];
}

std::uint64_t vector_asked(Translation& t, const TracedCall& c) { return t.iovec_total(c, c.args[1], c.args[2]); }

void seek_then_write(Translation& t, const TracedCall& c, bool seeks, std::uint64_t asked) {
  if (seeks) t.record_handle_call(c, fn::lseek, as_fd(c.args[0]));
  t.record_write(c, as_fd(c.args[0]), asked);
}

void seek_then_write_result(Translation& t, const TracedCall& c, bool seeks, std::uint64_t asked) {
  if (seeks) t.record_handle_call(c, fn::lseek, as_fd(c.args[0]));
  t.record_write_result(c, as_fd(c.args[0]), asked);
}

bool write_at_entry(Translation& t, const TracedCall& c, bool seeks, std::uint64_t asked) {
  if (!recorded_at_entry(asked)) return true;
  seek_then_write(t, c, seeks, asked);
  return false;
}

bool write_entry(Translation& t, TracedCall& c) { return write_at_entry(t, c, false, count_arg(c)); }
void write_exit(Translation& t, const TracedCall& c) { seek_then_write_result(t, c, false, count_arg(c)); }

bool writev_entry(Translation& t, TracedCall& c) { return write_at_entry(t, c, false, vector_asked(t, c)); }
void writev_exit(Translation& t, const TracedCall& c) { seek_then_write_result(t, c, false, vector_asked(t, c)); }

bool pwrite_entry(Translation& t, TracedCall& c) { return write_at_entry(t, c, true, count_arg(c)); }
void pwrite_exit(Translation& t, const TracedCall& c) { seek_then_write_result(t, c, true, count_arg(c)); }

bool pwritev_entry(Translation& t, TracedCall& c) { return write_at_entry(t, c, true, vector_asked(t, c)); }
void pwritev_exit(Translation& t, const TracedCall& c) { seek_then_write_result(t, c, true, vector_asked(t, c)); }

bool pwritev2_entry(Translation& t, TracedCall& c) {
  return write_at_entry(t, c, !at_current_position(c), vector_asked(t, c));
}
void pwritev2_exit(Translation& t, const TracedCall& c) {
  seek_then_write_result(t, c, !at_current_position(c), vector_asked(t, c));
}

bool lseek_entry(Translation& t, TracedCall& c) {
  t.record_handle_call(c, fn::lseek, as_fd(c.args[0]));
  return false;
}

void copy_file_range_exit(Translation& t, const TracedCall& c) {
  t.record_copy(c, as_fd(c.args[0]), c.args[1] != 0, as_fd(c.args[2]), c.args[3] != 0);
}

void sendfile_exit(Translation& t, const TracedCall& c) {
  t.record_copy(c, as_fd(c.args[1]), c.args[2] != 0, as_fd(c.args[0]), false);
}

bool close_entry(Translation& t, TracedCall& c) {
  t.record_close(c, as_fd(c.args[0]));
  return false;
}

bool close_range_entry(Translation& t, TracedCall& c) {
  // The kernel takes all three as unsigned and refuses unknown flags and a range that
  // ends before it starts: nothing is closed then. A range starting above INT_MAX
  // holds no descriptor.
  std::uint32_t first = static_cast<std::uint32_t>(c.args[0]);
  std::uint32_t last = static_cast<std::uint32_t>(c.args[1]);
  std::uint32_t flags = static_cast<std::uint32_t>(c.args[2]);
  if ((flags & ~static_cast<std::uint32_t>(CLOSE_RANGE_CLOEXEC | CLOSE_RANGE_UNSHARE)) != 0 || first > last) {
    return false;
  }
  if ((flags & CLOSE_RANGE_UNSHARE) != 0) {
    c.task.files = std::shared_ptr<JobFileTable>(c.task.files->fork_copy());
  }
  if ((flags & CLOSE_RANGE_CLOEXEC) == 0 && first <= 0x7FFFFFFF) {
    // The program closes these as it would one by one (closefrom, os.closerange, a child
    // before its exec): each file gets the close a close() gives it, a real one or, while
    // another descriptor still holds the file, one that closes nothing. Left unrecorded,
    // the entries would be taken again under the analyser's feet with the old names.
    // With CLOSE_RANGE_CLOEXEC they go at the exec, which records their closes then.
    for (int fd : c.task.files->descriptors_in(static_cast<int>(first), last > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(last))) {
      t.record_close(c, fd);
    }
  }
  return false;
}

bool unlink_entry(Translation& t, TracedCall& c) {
  t.record_name(c, fn::remove, t.full_name(c, AT_FDCWD, c.path.value_or(std::string())));
  return false;
}

// rm -r and find delete by the directory's descriptor: the name is made whole with it.
// Recorded when the result is known: a relative name through a descriptor that is not
// open fails with EBADF having deleted nothing, and there is no folder to name it under;
// every other delete, failed or not, is recorded as unlink records it.
void unlinkat_exit(Translation& t, const TracedCall& c) {
  if ((c.args[2] & AT_REMOVEDIR) != 0) return;
  const bool relative = !c.path || c.path->empty() || (*c.path)[0] != '/';
  if (c.is_error && c.rval == -EBADF && relative) return;
  t.record_name(c, fn::remove, t.full_name(c, as_fd(c.args[0]), c.path.value_or(std::string())));
}

// The program's name was read at entry (the caller's memory is another program's once
// the exec has worked); the record waits for the result.
bool execve_entry(Translation&, TracedCall&) { return true; }

// A program run from a descriptor is named by it, while the descriptor is still open.
bool execveat_entry(Translation&, TracedCall& c) {
  if ((!c.path || c.path->empty()) && (c.args[4] & AT_EMPTY_PATH) != 0) {
    c.path = c.view.link("fd/" + std::to_string(as_fd(c.args[0])));
  }
  return true;
}

// A program that is not there (ENOENT, ENOTDIR) was not executed: that is the caller's
// path search, trying each folder in turn. Nor was one whose name or arguments the
// kernel could not read (EFAULT): it never got as far as a file. An exec keeps the
// working directory, so the name is made full against it here.
void exec_exit(Translation& t, const TracedCall& c, int dirfd) {
  if (c.is_error && (c.rval == -ENOENT || c.rval == -ENOTDIR || c.rval == -EFAULT)) return;
  t.record_name(c, fn::exec, t.full_name(c, dirfd, c.path.value_or(std::string())));
  t.record_exec_closes(c);
}

void execve_exit(Translation& t, const TracedCall& c) { exec_exit(t, c, AT_FDCWD); }

void execveat_exit(Translation& t, const TracedCall& c) { exec_exit(t, c, as_fd(c.args[0])); }

// The 32-bit ABI's own commands for 64-bit lock ranges (F_SETLK64, F_SETLKW64 there).
constexpr std::int64_t kI386SetLock64 = 13, kI386SetLockWait64 = 14;

bool is_lock_command(Abi abi, int cmd) {
  if (abi == Abi::i386 && (cmd == kI386SetLock64 || cmd == kI386SetLockWait64)) return true;
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

// A record lock is a 5Ch record; F_DUPFD makes a descriptor, known at the exit.
bool fcntl_entry(Translation& t, TracedCall& c) {
  int cmd = as_fd(c.args[1]);
  if (!is_lock_command(c.abi, cmd)) return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC;
  // l_type, the first member of struct flock, tells a lock from an unlock.
  std::array<std::uint8_t, 2> type{};
  bool unlock = c.view.read(c.args[2], type) && capture_log::decode_fixed16(type.data()) == F_UNLCK;
  t.record_handle_call(c, fn::lock, as_fd(c.args[0]), unlock ? 1 : 0);
  return false;
}

bool flock_entry(Translation& t, TracedCall& c) {
  t.record_handle_call(c, fn::lock, as_fd(c.args[0]), (c.args[1] & LOCK_UN) != 0 ? 1 : 0);
  return false;
}

// Where each entry's length lies in the entries a listing fills: after two 64-bit numbers
// in getdents64's, after two longs in the older getdents's (4 bytes each in i386).
constexpr std::size_t kReclenAt64 = 16;

void getdents64_exit(Translation& t, const TracedCall& c) {
  if (!c.is_error && c.rval > 0) t.record_listing(c, as_fd(c.args[0]), c.args[1], c.rval, kReclenAt64);
}

void getdents_exit(Translation& t, const TracedCall& c) {
  const std::size_t reclen_at = c.abi == Abi::i386 ? 8 : 16;
  if (!c.is_error && c.rval > 0) t.record_listing(c, as_fd(c.args[0]), c.args[1], c.rval, reclen_at);
}

void dup_exit(Translation& t, const TracedCall& c) { t.note_duplicate(c, as_fd(c.args[0])); }

// fcntl commands the capture cares about; every other one runs without a stop.
constexpr std::array<std::int64_t, 6> kTracedFcntl{F_DUPFD, F_DUPFD_CLOEXEC, F_SETLK, F_SETLKW,
                                                   F_OFD_SETLK, F_OFD_SETLKW};
constexpr std::array<std::int64_t, 8> kTracedFcntlI386{F_DUPFD, F_DUPFD_CLOEXEC, F_SETLK, F_SETLKW,
                                                       F_OFD_SETLK, F_OFD_SETLKW, kI386SetLock64,
                                                       kI386SetLockWait64};

constexpr SyscallRow row(long nr, std::string_view name, std::uint8_t dos_function, int path_arg,
                         EntryHandler entry, ExitHandler exit = nullptr) {
  return SyscallRow{.nr = nr,
                    .name = name,
                    .dos_function = dos_function,
                    .result = exit != nullptr ? Result::needed : Result::unused,
                    .path_arg = path_arg,
                    .selector_arg = kNoArg,
                    .selector_values = {},
                    .on_entry = entry,
                    .on_exit = exit};
}

constexpr SyscallRow fcntl_row(long nr, std::string_view name, std::span<const std::int64_t> commands) {
  return SyscallRow{.nr = nr,
                    .name = name,
                    .dos_function = fn::lock,
                    .result = Result::needed,
                    .path_arg = kNoArg,
                    .selector_arg = 1,
                    .selector_values = commands,
                    .on_entry = fcntl_entry,
                    .on_exit = dup_exit};
}

// The opens' function depends on their flags (3Ch, 3Dh, 5Ah, 6Ch, or a find handle for a
// directory): the row names the plain open. dup and its kind only keep the maps.
constexpr std::array kX86_64{
    row(SYS_open, "open", fn::open, 0, want_exit, open_exit),
    row(SYS_openat, "openat", fn::open, 1, want_exit, openat_exit),
    row(SYS_openat2, "openat2", fn::open, 1, want_exit, openat2_exit),
    row(SYS_creat, "creat", fn::create, 0, want_exit, creat_exit),
    row(SYS_open_by_handle_at, "open_by_handle_at", fn::open, kNoArg, want_exit, open_by_handle_at_exit),
    row(SYS_read, "read", fn::read, kNoArg, want_exit, read_exit),
    row(SYS_readv, "readv", fn::read, kNoArg, want_exit, read_exit),
    row(SYS_pread64, "pread64", fn::read, kNoArg, pread_entry, read_exit),
    row(SYS_preadv, "preadv", fn::read, kNoArg, pread_entry, read_exit),
    row(SYS_preadv2, "preadv2", fn::read, kNoArg, preadv2_entry, read_exit),
    row(SYS_write, "write", fn::write, kNoArg, write_entry, write_exit),
    row(SYS_writev, "writev", fn::write, kNoArg, writev_entry, writev_exit),
    row(SYS_pwrite64, "pwrite64", fn::write, kNoArg, pwrite_entry, pwrite_exit),
    row(SYS_pwritev, "pwritev", fn::write, kNoArg, pwritev_entry, pwritev_exit),
    row(SYS_pwritev2, "pwritev2", fn::write, kNoArg, pwritev2_entry, pwritev2_exit),
    row(SYS_lseek, "lseek", fn::lseek, kNoArg, lseek_entry),
    row(SYS_copy_file_range, "copy_file_range", fn::read, kNoArg, want_exit, copy_file_range_exit),
    row(SYS_sendfile, "sendfile", fn::read, kNoArg, want_exit, sendfile_exit),
    row(SYS_splice, "splice", fn::read, kNoArg, want_exit, copy_file_range_exit),
    row(SYS_close, "close", fn::close, kNoArg, close_entry),
    row(SYS_close_range, "close_range", 0, kNoArg, close_range_entry),
    row(SYS_unlink, "unlink", fn::remove, 0, unlink_entry),
    row(SYS_unlinkat, "unlinkat", fn::remove, 1, want_exit, unlinkat_exit),
    row(SYS_execve, "execve", fn::exec, 0, execve_entry, execve_exit),
    row(SYS_execveat, "execveat", fn::exec, 1, execveat_entry, execveat_exit),
    fcntl_row(SYS_fcntl, "fcntl", kTracedFcntl),
    row(SYS_flock, "flock", fn::lock, kNoArg, flock_entry),
    row(SYS_getdents64, "getdents64", fn::find_next, kNoArg, want_exit, getdents64_exit),
    row(SYS_getdents, "getdents", fn::find_next, kNoArg, want_exit, getdents_exit),
    row(SYS_dup, "dup", 0, kNoArg, want_exit, dup_exit),
    row(SYS_dup2, "dup2", 0, kNoArg, want_exit, dup_exit),
    row(SYS_dup3, "dup3", 0, kNoArg, want_exit, dup_exit),
};


// The 32-bit calls (int $0x80, a 32-bit program, or a 64-bit one using that entry), by
// their own numbers (arch/x86/entry/syscalls/syscall_32.tbl), to the same handlers.
// Positional ones take their offset in two halves, which only the -1 test reads; _llseek
// and sendfile64 are the 32-bit forms of lseek and sendfile.
constexpr std::array kI386{
    row(5, "open", fn::open, 0, want_exit, open_exit),
    row(295, "openat", fn::open, 1, want_exit, openat_exit),
    row(437, "openat2", fn::open, 1, want_exit, openat2_exit),
    row(8, "creat", fn::create, 0, want_exit, creat_exit),
    row(342, "open_by_handle_at", fn::open, kNoArg, want_exit, open_by_handle_at_exit),
    row(3, "read", fn::read, kNoArg, want_exit, read_exit),
    row(145, "readv", fn::read, kNoArg, want_exit, read_exit),
    row(180, "pread64", fn::read, kNoArg, pread_entry, read_exit),
    row(333, "preadv", fn::read, kNoArg, pread_entry, read_exit),
    row(378, "preadv2", fn::read, kNoArg, preadv2_entry, read_exit),
    row(4, "write", fn::write, kNoArg, write_entry, write_exit),
    row(146, "writev", fn::write, kNoArg, writev_entry, writev_exit),
    row(181, "pwrite64", fn::write, kNoArg, pwrite_entry, pwrite_exit),
    row(334, "pwritev", fn::write, kNoArg, pwritev_entry, pwritev_exit),
    row(379, "pwritev2", fn::write, kNoArg, pwritev2_entry, pwritev2_exit),
    row(19, "lseek", fn::lseek, kNoArg, lseek_entry),
    row(140, "_llseek", fn::lseek, kNoArg, lseek_entry),
    row(377, "copy_file_range", fn::read, kNoArg, want_exit, copy_file_range_exit),
    row(187, "sendfile", fn::read, kNoArg, want_exit, sendfile_exit),
    row(239, "sendfile64", fn::read, kNoArg, want_exit, sendfile_exit),
    row(313, "splice", fn::read, kNoArg, want_exit, copy_file_range_exit),
    row(6, "close", fn::close, kNoArg, close_entry),
    row(436, "close_range", 0, kNoArg, close_range_entry),
    row(10, "unlink", fn::remove, 0, unlink_entry),
    row(301, "unlinkat", fn::remove, 1, want_exit, unlinkat_exit),
    row(11, "execve", fn::exec, 0, execve_entry, execve_exit),
    row(358, "execveat", fn::exec, 1, execveat_entry, execveat_exit),
    fcntl_row(55, "fcntl", kTracedFcntlI386),
    fcntl_row(221, "fcntl64", kTracedFcntlI386),
    row(143, "flock", fn::lock, kNoArg, flock_entry),
    row(220, "getdents64", fn::find_next, kNoArg, want_exit, getdents64_exit),
    row(141, "getdents", fn::find_next, kNoArg, want_exit, getdents_exit),
    row(41, "dup", 0, kNoArg, want_exit, dup_exit),
    row(63, "dup2", 0, kNoArg, want_exit, dup_exit),
    row(330, "dup3", 0, kNoArg, want_exit, dup_exit),
};

// io_uring and Linux AIO move data with no system call per transfer: their set-ups are
// refused (ENOSYS, so programs fall back to the ordinary calls). Without an AIO context
// io_submit has nothing to submit to, so the set-up alone is refused.
constexpr std::array kRefusedX86_64{
    RefusedCall{.nr = SYS_io_uring_setup, .name = "io_uring_setup", .error = ENOSYS, .interface = "io_uring"},
    RefusedCall{.nr = SYS_io_setup, .name = "io_setup", .error = ENOSYS, .interface = "Linux AIO"},
};
constexpr std::array kRefusedI386{
    RefusedCall{.nr = 425, .name = "io_uring_setup", .error = ENOSYS, .interface = "io_uring"},
    RefusedCall{.nr = 245, .name = "io_setup", .error = ENOSYS, .interface = "Linux AIO"},
};

template <std::size_t N>
constexpr bool numbers_unique(const std::array<SyscallRow, N>& rows) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (rows[i].nr == rows[j].nr) return false;
  return true;
}
static_assert(numbers_unique(kX86_64) && numbers_unique(kI386), "one row per call number");

// Every row has an entry handler; a row whose result is needed has an exit handler.
template <std::size_t N>
constexpr bool handlers_match(const std::array<SyscallRow, N>& rows) {
  for (const SyscallRow& r : rows) {
    if (r.on_entry == nullptr) return false;
    if ((r.result == Result::needed) != (r.on_exit != nullptr)) return false;
  }
  return true;
}
static_assert(handlers_match(kX86_64) && handlers_match(kI386), "handlers follow the row's result");

}  // namespace

std::span<const SyscallRow> syscall_table(Abi abi) {
  switch (abi) {
    case Abi::x86_64:
      return kX86_64;
    case Abi::i386:
      return kI386;
  }
  return {};
}

std::span<const RefusedCall> refused_calls(Abi abi) {
  return abi == Abi::i386 ? std::span<const RefusedCall>(kRefusedI386) : std::span<const RefusedCall>(kRefusedX86_64);
}

const RefusedCall* find_refused(Abi abi, long nr) {
  for (const RefusedCall& r : refused_calls(abi)) {
    if (r.nr == nr) return &r;
  }
  return nullptr;
}

const SyscallRow* find_syscall(Abi abi, long nr) {
  for (const SyscallRow& r : syscall_table(abi)) {
    if (r.nr == nr) return &r;
  }
  return nullptr;
}

}  // namespace platform::linux_capture
