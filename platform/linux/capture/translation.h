// What a traced system call means for the log: given the call's row, its arguments, its
// result and a view of the process that made it, the DOS records it stands for go to
// io_filter and the descriptor maps follow the call. Nothing here stops or resumes a
// process: any source of calls (ptrace stops, BPF events) feeds the same translation.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/io_filter.h"
#include "capture/log_buffer.h"
#include "platform/linux/capture/fd_table.h"
#include "platform/linux/capture/linux_dos.h"
#include "platform/linux/capture/syscall_table.h"
#include "platform/linux/capture/tracee_memory.h"

namespace platform::linux_capture {

/// The pieces of the capture every call is handed to (owned by the caller).
struct CaptureParts {
  capture::FilterState& filter;
  capture::LogBuffer& log;
  LinuxDos& dos;
  /// A standard handle that refers to a regular file is recorded as that file (its
  /// open named at its first use, then its transfers, seeks and close), not as the
  /// standard handle whose writes, seeks and closes the log leaves out.
  bool standard_files = false;
};

/// A traced thread as the translation knows it.
struct Task {
  pid_t tid = 0;
  /// Shared by the threads (and CLONE_FILES children) that share a descriptor table.
  std::shared_ptr<JobFileTable> files;
  /// Files whose last descriptor the exec under way closed: their closes are recorded
  /// with the exec's own record, their entries held till then.
  PendingCloses closed_by_exec;
};

/// One call as its source reports it. At entry `rval` and `is_error` are unset.
struct TracedCall {
  Task& task;
  TraceeView& view;
  const SyscallRow& row;
  Abi abi = Abi::x86_64;
  std::array<std::uint64_t, 6> args{};
  std::int64_t rval = 0;  ///< at exit: what the call returned (-errno when is_error)
  bool is_error = false;
  /// The path argument (row.path_arg), read at entry by entry() — what the kernel
  /// was given, before another thread could change the buffer. At entry a handler may
  /// replace it with the full name it makes. Kept by the source until the exit.
  std::optional<std::string> path{};
  /// The kernel read the path argument but the source could not (a BPF program cannot
  /// fault in the page that held it): the call's name record is counted as lost, never
  /// made with an empty name.
  bool name_lost = false;
};

/// The most one DOS read or write moves.
inline constexpr std::uint64_t kLargestDosTransfer = 0xFFFF;

class Translation {
 public:
  explicit Translation(CaptureParts parts) : parts_(parts) {}
  Translation(const Translation&) = delete;
  Translation& operator=(const Translation&) = delete;

  /// A call's entry; true when its exit must be reported with exit() (the source keeps
  /// the row, the arguments and `path` until then).
  bool entry(TracedCall& call);
  /// A call's exit, with its result. A call the kernel will restart is not reported.
  /// `path` is the one entry() read; when unset it is read again through the view.
  void exit(const TracedCall& call);

  /// A new, empty descriptor map over this capture's system file table.
  std::shared_ptr<JobFileTable> new_files() { return std::make_shared<JobFileTable>(sft_); }
  const SystemFileTable& system_file_table() const { return sft_; }

  // The pieces the handlers are made of.
  /// A record about handle `fd` (close, seek, lock).
  void record_handle_call(const TracedCall& call, std::uint8_t ah, int fd, std::uint8_t al = 0);
  /// Write records for `count` bytes, in parts of at most 65535.
  void record_write(const TracedCall& call, int fd, std::uint64_t count);
  /// At the exit of a write of `asked` bytes, the records of the DOS program's loop of
  /// calls of at most 65535 that would have moved what the call moved: the parts written
  /// whole, then the one that fell short (a failed write is one part).
  void record_write_result(const TracedCall& call, int fd, std::uint64_t asked);
  /// Read records for a read that returned `rval` (an error makes one failed read).
  void record_read(const TracedCall& call, int fd, std::int64_t rval, bool is_error);
  /// A name record of `name` (a full name, or "" for find next).
  void record_name(const TracedCall& call, std::uint8_t ah, std::string name);
  /// The full name of `name` relative to `dirfd` (AT_FDCWD: the current directory); a
  /// name that climbs with ".." gets its directory as the kernel reaches it.
  std::string full_name(const TracedCall& call, int dirfd, const std::string& name);
  /// The record and descriptor of an open with these flags that returned the call's
  /// result; the name is the one the kernel gave the new descriptor.
  void record_open(const TracedCall& call, std::uint64_t flags, int dirfd);
  /// A close of `fd`: a real close when it was the last descriptor of a description the
  /// log saw opened, otherwise one that closes nothing (entry FFh).
  void record_close(const TracedCall& call, int fd);
  /// The closes of the files the exec of `call` closed (Task::closed_by_exec).
  void record_exec_closes(const TracedCall& call);
  /// Traced thread `task` has ended (exit, exit_group, a signal), as its source learnt.
  /// Threads alone hold descriptor tables (Task::files): when it was the last one using
  /// its table, no traced process uses it any more and the kernel has closed every
  /// descriptor in it. Each file whose last reference that was gets its real close, as
  /// an exec's closes do (a parent's or a child's copy keeps a file open: nothing), and
  /// the table is emptied. A thread whose table another thread or a CLONE_FILES process
  /// still uses closes nothing. Either way the task lets go of its table, and closes an
  /// exec left unrecorded (the process died before the exec returned) are recorded.
  void thread_ended(Task& task);
  /// The find records of a listing (getdents64, getdents) that filled `bytes` bytes of the
  /// buffer at `address`, each entry's 16-bit length `reclen_at` bytes into it.
  void record_listing(const TracedCall& call, int fd, std::uint64_t address, std::int64_t bytes,
                      std::size_t reclen_at);
  /// The read and write records of a copy between descriptors that returned the result.
  void record_copy(const TracedCall& call, int in_fd, bool in_positioned, int out_fd, bool out_positioned);
  /// Files `task` holds from before the capture (inherited, or open when it was attached
  /// to): each is taken on as a description met in use, and its first use is preceded by
  /// an open record naming it, so that its transfers are counted for it. The standard
  /// handles among them only when standard handles are followed as files.
  void adopt_held(Task& task, const std::vector<HeldFile>& held);
  /// The descriptor made by a dup of `from` (the call's result).
  void note_duplicate(const TracedCall& call, int from);
  /// The bytes an iovec array of `count` elements at `iov` describes, summed as the kernel does.
  std::uint64_t iovec_total(const TracedCall& call, std::uint64_t iov, std::uint64_t count);
  /// Records left out because their call's name could not be read (name_lost).
  std::uint64_t names_lost() const { return names_lost_; }

 private:
  void run_filter(const TracedCall& call, CallContext& context, std::uint16_t ax, std::uint16_t bx,
                  std::uint16_t cx);
  /// As above, for a record no call of the process's own makes (`view` may be null).
  void run_filter(Task& task, TraceeView* view, CallContext& context, std::uint16_t ax, std::uint16_t bx,
                  std::uint16_t cx);
  /// Real closes (handle, entry) of files whose descriptors have gone already.
  void record_closes(Task& task, TraceeView* view, PendingCloses& closes);
  /// The open record naming the file met in use at `info`, when its first use is now.
  void name_at_first_use(const TracedCall& call, const FdInfo& info);
  /// The handle records of `fd` carry; a descriptor not seen before is taken on. Nullopt
  /// for a channel (a pipe or socket met in use), a directory, a path reference or a
  /// negative number, which make no record: a DOS program had no handle for them.
  /// `names`: a file met in use with a name waiting gets its open record first (a close
  /// is no use of the file: it makes none).
  std::optional<std::uint16_t> handle_of(const TracedCall& call, int fd, bool names = true);

  CaptureParts parts_;
  SystemFileTable sft_;
  std::uint64_t names_lost_ = 0;
};

}  // namespace platform::linux_capture
