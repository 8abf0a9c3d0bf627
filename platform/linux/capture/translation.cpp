#include "platform/linux/capture/translation.h"

#include <fcntl.h>

#include <vector>

#include "capture/capture_log.h"

namespace platform::linux_capture {
namespace {

namespace fn = capture_log::fn;

// Kernel-internal answers of a call that will be restarted: the call has not happened.
constexpr std::int64_t kRestartCodes[] = {512, 513, 514, 516};

// The most one read or write moves on Linux (MAX_RW_COUNT): a larger count is cut to it
// by the kernel, so a write is never recorded as more (a count near 2^64 would otherwise
// make billions of records).
constexpr std::uint64_t kLargestKernelTransfer = 0x7FFFF000;
constexpr std::uint16_t kNameSegment = 0x1000;  // DS of a staged name: any value serves
constexpr std::size_t kLongestName = 4096;       // PATH_MAX, its 0 included
constexpr int kLastOwnHandle = 254;
constexpr int kLastStandardHandle = 2;

bool will_restart(std::int64_t rval) {
  for (std::int64_t code : kRestartCodes) {
    if (rval == -code) return true;
  }
  return false;
}

}  // namespace

bool Translation::entry(TracedCall& call) {
  if (call.row.path_arg != kNoArg) {
    call.path = call.view.read_string(call.args[static_cast<std::size_t>(call.row.path_arg)], kLongestName);
  }
  bool wants_exit = call.row.on_entry(*this, call);
  return wants_exit && call.row.result == Result::needed && call.row.on_exit != nullptr;
}

void Translation::exit(const TracedCall& call) {
  if (call.row.on_exit == nullptr || will_restart(call.rval)) return;
  if (call.path || call.row.path_arg == kNoArg) {
    call.row.on_exit(*this, call);
    return;
  }
  // A source that kept the entry's copies, not the name taken from them: taken again.
  TracedCall with_path = call;
  with_path.path = call.view.read_string(call.args[static_cast<std::size_t>(call.row.path_arg)], kLongestName);
  call.row.on_exit(*this, with_path);
}

void Translation::run_filter(const TracedCall& call, CallContext& context, std::uint16_t ax,
                             std::uint16_t bx, std::uint16_t cx) {
  run_filter(call.task, &call.view, context, ax, bx, cx);
}

void Translation::run_filter(Task& task, TraceeView* view, CallContext& context, std::uint16_t ax, std::uint16_t bx,
                             std::uint16_t cx) {
  context.tid = task.tid;
  context.view = view;
  context.files = task.files.get();
  // Closes, writes, seeks and locks are the calls whose records leave standard handles out.
  const std::uint8_t ah = static_cast<std::uint8_t>(ax >> 8);
  const bool leaves_standard_out = ah == fn::close || ah == fn::write || ah == fn::lseek || ah == fn::lock;
  if (parts_.standard_files && leaves_standard_out && bx <= kLastStandardHandle) {
    // The description the handle refers to: the one a close is told of when the
    // descriptor has gone already (an exec's, a process's end), else the map's (a close
    // that closes nothing is told no entry, but closes the same file).
    std::uint8_t entry = context.entry.value_or(SystemFileTable::kNone);
    if (entry == SystemFileTable::kNone && task.files) {
      if (const FdInfo* info = task.files->find(bx); info != nullptr && info->kind == FdKind::file) entry = info->entry;
    }
    context.standard_handle_is_file = sft_.regular(entry);
  }
  capture::CallerRegs regs;
  regs.AX = ax;
  regs.BX = bx;
  regs.CX = cx;
  regs.DS = kNameSegment;
  regs.DX = 0;
  regs.SI = 0;
  parts_.dos.begin_call(context);
  // The kernel performs every call as the program issued it: the filter's answer only
  // tells whether it took the staged result, which the program gets from the kernel anyway.
  static_cast<void>(capture::io_filter(parts_.filter, parts_.log, parts_.dos, regs));
  parts_.dos.end_call();
}

void Translation::adopt_held(Task& task, const std::vector<HeldFile>& held) {
  for (const HeldFile& file : held) {
    if (file.fd <= kLastStandardHandle && !parts_.standard_files) continue;
    FdInfo& info = task.files->adopt(file.fd, FdKind::file);
    sft_.name_at_first_use(info.entry, file.path);
    sft_.mark_regular(info.entry);
    // Whoever handed it down may hold it open for the whole capture, for all the log can
    // tell: its entry stays taken, so no later open is given the entry of a file the log
    // shows open still.
    sft_.hold(info.entry);
  }
}

void Translation::name_at_first_use(const TracedCall& call, const FdInfo& info) {
  std::optional<std::string> name = sft_.take_first_use_name(info.entry);
  if (!name) return;
  // Named as the kernel named it when the capture began; the entry is the one the
  // records through it carry, and it still ends with no real close (see record_close).
  CallContext context;
  context.name = std::move(*name);
  context.result.regs.AX = info.handle;
  context.result.regs.CX = 1;
  run_filter(call, context, capture::CallerRegs::ax(fn::open, 0), 0, 0);
}

std::optional<std::uint16_t> Translation::handle_of(const TracedCall& call, int fd, bool names) {
  JobFileTable& files = *call.task.files;
  // The standard handles are always their own. What they refer to is told by the entry
  // the map gives them (a file the log saw opened onto one, one handed down that is
  // followed as a file, else the standard device).
  if (fd >= 0 && fd <= kLastStandardHandle) {
    if (const FdInfo* info = files.find(fd); names && info != nullptr && info->kind == FdKind::file) {
      name_at_first_use(call, *info);
    }
    return static_cast<std::uint16_t>(fd);
  }
  // A negative number is no descriptor (a shell closes -1 after every pipeline): the
  // call reaches no file, and no handle could name it.
  if (fd < 0) return std::nullopt;
  // A descriptor the process had before the capture saw it (an inherited file, one the
  // shell opened before the attach) gets an entry when first used; a pipe or a socket
  // (made by calls the capture does not follow, or inherited) is never logged.
  if (FdInfo* info = files.find_or_adopt(fd, call.view)) {
    if (info->kind != FdKind::file) return std::nullopt;
    if (names) name_at_first_use(call, *info);
    return info->handle;
  }
  // Not open: the call fails. Its record names the number when that is no one else's handle.
  if (fd <= kLastOwnHandle && files.fd_of_handle(static_cast<std::uint8_t>(fd)) < 0) {
    return static_cast<std::uint16_t>(fd);
  }
  return FdInfo::kNoHandle;
}

void Translation::record_handle_call(const TracedCall& call, std::uint8_t ah, int fd, std::uint8_t al) {
  std::optional<std::uint16_t> handle = handle_of(call, fd);
  if (!handle) return;
  CallContext context;
  run_filter(call, context, capture::CallerRegs::ax(ah, al), *handle, 0);
}

void Translation::record_close(const TracedCall& call, int fd) {
  JobFileTable& files = *call.task.files;
  FdInfo* info = files.find(fd);
  // Directories and path references are no DOS handles: their close is not logged.
  if (info == nullptr || info->kind == FdKind::file) {
    CallContext context;
    std::optional<std::uint16_t> handle = handle_of(call, fd, false);
    if (!handle) {  // a pipe or socket met only now, at its close
      files.close(fd);
      return;
    }
    info = files.find(fd);
    // The description stays open through another descriptor (the shell's dup2 then
    // close, a parent's copy after a fork): this close closes nothing, and the file
    // keeps its name for the transfers through the others. Only the last is real, and
    // only for a description the log saw opened: one met in use (the shell's saved copy
    // of its standard output) may well be held by a process the capture does not see.
    if (info != nullptr && info->entry != SystemFileTable::kNone &&
        (sft_.users(info->entry) > 1 || !sft_.opened(info->entry))) {
      context.entry = SystemFileTable::kNone;
    }
    run_filter(call, context, capture::CallerRegs::ax(fn::close, 0), *handle, 0);
  }
  files.close(fd);
}

void Translation::record_closes(Task& task, TraceeView* view, PendingCloses& closes) {
  for (auto [handle, entry] : closes.closes()) {
    // The descriptor is gone from the map (or going): the entry is told as it was.
    CallContext context;
    context.entry = entry;
    run_filter(task, view, context, capture::CallerRegs::ax(fn::close, 0), handle, 0);
  }
  closes.clear();
}

void Translation::record_exec_closes(const TracedCall& call) { record_closes(call.task, &call.view, call.task.closed_by_exec); }

void Translation::thread_ended(Task& task) {
  // The process is gone: nothing can be read of it, and the records need nothing.
  record_closes(task, nullptr, task.closed_by_exec);
  if (task.files && task.files.use_count() == 1) {
    PendingCloses last = task.files->closes_to_record({});
    record_closes(task, nullptr, last);
    task.files->close_all();
  }
  task.files.reset();
}

void Translation::record_write(const TracedCall& call, int fd, std::uint64_t count) {
  if (count > kLargestKernelTransfer) count = kLargestKernelTransfer;
  const std::optional<std::uint16_t> handle = handle_of(call, fd);
  if (!handle) return;
  // A DOS program moves at most 65535 bytes a call: larger transfers become several.
  do {
    std::uint16_t part = static_cast<std::uint16_t>(count > kLargestDosTransfer ? kLargestDosTransfer : count);
    CallContext context;
    run_filter(call, context, capture::CallerRegs::ax(fn::write, 0), *handle, part);
    count -= part;
  } while (count > 0);
}

void Translation::record_write_result(const TracedCall& call, int fd, std::uint64_t asked) {
  if (asked > kLargestKernelTransfer) asked = kLargestKernelTransfer;
  std::uint64_t moved = call.is_error || call.rval < 0 ? 0 : static_cast<std::uint64_t>(call.rval);
  if (moved >= asked) {
    record_write(call, fd, asked);
    return;
  }
  // Each part asks for the whole of what is left, up to 65535: the parts before the one
  // the write stopped in moved all they asked, that one asked its full part.
  std::uint64_t whole = moved / kLargestDosTransfer * kLargestDosTransfer;
  std::uint64_t left = asked - whole;
  record_write(call, fd, whole + (left > kLargestDosTransfer ? kLargestDosTransfer : left));
}

void Translation::record_read(const TracedCall& call, int fd, std::int64_t rval, bool is_error) {
  const std::optional<std::uint16_t> handle = handle_of(call, fd);
  if (!handle) return;
  if (is_error) {
    CallContext context;
    context.result.carry = true;
    context.result.regs.AX = static_cast<std::uint16_t>(-rval);
    run_filter(call, context, capture::CallerRegs::ax(fn::read, 0), *handle, 0);
    return;
  }
  std::uint64_t count = static_cast<std::uint64_t>(rval);
  do {
    std::uint16_t part = static_cast<std::uint16_t>(count > kLargestDosTransfer ? kLargestDosTransfer : count);
    CallContext context;
    context.result.regs.AX = part;
    run_filter(call, context, capture::CallerRegs::ax(fn::read, 0), *handle, part);
    count -= part;
  } while (count > 0);
}

void Translation::record_name(const TracedCall& call, std::uint8_t ah, std::string name) {
  if (call.name_lost) {
    ++names_lost_;
    capture::note_unrecorded(parts_.log, 1);
    return;
  }
  CallContext context;
  context.name = std::move(name);
  run_filter(call, context, capture::CallerRegs::ax(ah, 0), 0, 0);
}

std::string Translation::full_name(const TracedCall& call, int dirfd, const std::string& name) {
  if (name.empty()) return name;
  std::optional<std::string> base;
  if (name[0] != '/') base = call.view.link(dirfd == AT_FDCWD ? "cwd" : "fd/" + std::to_string(dirfd));
  // ".." after a link leads where the link's target's parent is, not where the text
  // says: such a name's directory is resolved as the kernel resolves it. Other names
  // keep their spelling, against the directory's own full name.
  bool climbs = name == ".." || name.starts_with("../") || name.find("/../") != std::string::npos ||
                name.ends_with("/..");
  if (climbs) {
    std::size_t slash = name.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (std::optional<std::string> real = call.view.directory_path(dirfd, directory)) {
      return *real == "/" ? "/" + leaf : *real + "/" + leaf;
    }
  }
  if (name[0] == '/') return name;
  return base ? *base + "/" + name : name;
}

std::uint64_t Translation::iovec_total(const TracedCall& call, std::uint64_t iov, std::uint64_t count) {
  std::uint64_t total = 0;
  constexpr std::uint64_t kMaxIov = 1024;
  if (count > kMaxIov) count = kMaxIov;
  // struct iovec is a pointer and a length: 8 bytes each in x86-64, 4 in i386.
  const std::size_t element = call.abi == Abi::i386 ? 8 : 16;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(count) * element);
  if (!call.view.read(iov, raw)) return 0;
  // Summed as the kernel does: never past the most one call moves, so lengths that
  // would overflow the sum cannot wrap it round to a small count.
  for (std::uint64_t i = 0; i < count && total < kLargestKernelTransfer; ++i) {
    const std::uint8_t* len = &raw[i * element + element / 2];
    std::uint64_t length = capture_log::decode_fixed32(len);
    if (element == 16) length |= static_cast<std::uint64_t>(capture_log::decode_fixed32(len + 4)) << 32;
    total += length < kLargestKernelTransfer - total ? length : kLargestKernelTransfer - total;
  }
  return total;
}

void Translation::record_open(const TracedCall& call, std::uint64_t flags, int dirfd) {
  std::uint8_t ah = fn::open;
  bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  // The open flags' function: O_TMPFILE 5Ah, O_CREAT with O_TRUNC or O_EXCL 3Ch, O_CREAT
  // alone 6Ch, anything else 3Dh. The strace model (tests/capture/strace_rules.cpp) and
  // the fuzz checker (fuzz/syscall_translation_check.cpp) each write this set again on
  // their own, so that a slip here is not copied into what checks it; change all three.
  // An unnamed temporary file is a create of a unique file; an exclusive create makes a
  // new file as surely as a truncating one: both are creates.
  if (tmpfile) {
    ah = fn::create_unique;
  } else if ((flags & O_CREAT) != 0 && (flags & (O_TRUNC | O_EXCL)) != 0) {
    ah = fn::create;
  } else if ((flags & O_CREAT) != 0) {
    ah = fn::extended_open;
  }
  const std::string given = call.path.value_or(std::string());
  CallContext context;
  context.dirfd = dirfd;
  if (call.is_error) {
    context.name = given;
    context.result.carry = true;
    context.result.regs.AX = static_cast<std::uint16_t>(-call.rval);
    run_filter(call, context, capture::CallerRegs::ax(ah, 0), 0, 0);
    return;
  }
  int fd = static_cast<int>(call.rval);
  JobFileTable& files = *call.task.files;
  if ((flags & O_PATH) != 0) {
    files.add(fd, FdInfo{FdKind::other, SystemFileTable::kNone, {}, false});
    return;
  }
  // The name the kernel gave the new descriptor: links and ".." after a link resolved,
  // whatever the path buffer holds by now. An unnamed temporary file has none: its
  // directory is named.
  std::string name = tmpfile ? std::string() : call.view.link("fd/" + std::to_string(fd)).value_or(std::string());
  constexpr std::string_view kDeleted = " (deleted)";  // removed by another thread meanwhile
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  // Not a path (a pipe or socket reopened through /proc): the name as given.
  if (name.empty() || name[0] != '/') name = full_name(call, dirfd, given);
  if (!tmpfile && ((flags & O_DIRECTORY) != 0 || call.view.fd_is_directory(fd))) {
    // A directory is opened to be listed (or to name files in it): it becomes a find
    // handle, whose first entry makes the find-first record.
    FdInfo dir{FdKind::directory, SystemFileTable::kNone, std::move(name), false};
    files.add(fd, std::move(dir));
    return;
  }
  FdInfo& added = files.open_file(fd);
  // Asked only when it can matter: a file that may come to be a standard handle's.
  if (parts_.standard_files && call.view.fd_is_regular(fd)) sft_.mark_regular(added.entry);
  context.name = std::move(name);
  context.result.regs.AX = added.handle;
  // The action taken, as DOS reports it to an extended open: 1 opened, 2 created.
  context.result.regs.CX = 1;
  run_filter(call, context, capture::CallerRegs::ax(ah, 0), 0, 0);
}

void Translation::record_listing(const TracedCall& call, int fd, std::uint64_t address, std::int64_t bytes,
                                 std::size_t reclen_at) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bytes));
  if (!call.view.read(address, buffer)) return;
  std::size_t entries = 0;
  for (std::size_t pos = 0; pos + reclen_at + 2 <= buffer.size();) {
    std::uint16_t reclen = capture_log::decode_fixed16(&buffer[pos + reclen_at]);
    if (reclen == 0) break;
    ++entries;
    pos += reclen;
  }
  JobFileTable& files = *call.task.files;
  FdInfo* dir = files.find(fd);
  if (dir == nullptr || dir->kind != FdKind::directory) {
    // A directory the process had before it was seen (or first met as a plain handle):
    // from now on a find handle named by the directory it lists.
    FdInfo info{FdKind::directory, SystemFileTable::kNone, {}, false};
    info.listed_path = call.view.link("fd/" + std::to_string(fd)).value_or(std::string());
    dir = &files.add(fd, std::move(info));
  }
  std::string listed = dir->listed_path;
  bool first_made = dir->find_first_made;
  dir->find_first_made = true;
  for (std::size_t i = 0; i < entries; ++i) {
    if (i == 0 && !first_made) {
      record_name(call, fn::find_first, listed);
    } else {
      record_name(call, fn::find_next, std::string());
    }
  }
}

void Translation::record_copy(const TracedCall& call, int in_fd, bool in_positioned, int out_fd,
                              bool out_positioned) {
  if (call.is_error) return;  // nothing was moved: no read, and no write to tell of
  if (in_positioned) record_handle_call(call, fn::lseek, in_fd);
  std::uint64_t count = static_cast<std::uint64_t>(call.rval);
  if (count == 0) {
    // The end of the source (cp asks once more per file to see it is done): a read
    // that found nothing. The destination was not touched, so it has no seek or write.
    record_read(call, in_fd, 0, false);
    return;
  }
  if (out_positioned) record_handle_call(call, fn::lseek, out_fd);
  // As a DOS program copies: a read of at most 65535 bytes, then its write, in turn.
  do {
    std::uint64_t part = count > kLargestDosTransfer ? kLargestDosTransfer : count;
    record_read(call, in_fd, static_cast<std::int64_t>(part), false);
    record_write(call, out_fd, part);
    count -= part;
  } while (count > 0);
}

void Translation::note_duplicate(const TracedCall& call, int from) {
  if (call.is_error) return;
  JobFileTable& files = *call.task.files;
  files.find_or_adopt(from, call.view);
  int to = static_cast<int>(call.rval);
  // A duplicate put over a file's last descriptor closes that file: its entry is
  // freed, and so its close is recorded as a close call would be.
  const FdInfo* over = files.find(to);
  const FdInfo* source = files.find(from);
  if (to != from && over != nullptr && over->kind == FdKind::file && sft_.opened(over->entry) &&
      sft_.users(over->entry) == 1 && (source == nullptr || source->entry != over->entry)) {
    CallContext context;
    run_filter(call, context, capture::CallerRegs::ax(fn::close, 0), over->handle, 0);
  }
  files.duplicate(from, to);
}

}  // namespace platform::linux_capture
