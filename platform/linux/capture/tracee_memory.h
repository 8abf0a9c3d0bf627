// Reading a traced process's memory (names, iovec arrays, lock structures, directory
// entries) without stopping anything beyond the stop it is already in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::linux_capture {

/// What the translation of a call may ask of the process that made it, whichever source
/// reported the call. The ptrace tracer answers from the live process; a source that
/// copied names and buffers when the call was made answers from its copies.
class TraceeView {
 public:
  virtual ~TraceeView() = default;
  /// Copies out.size() bytes at `address`; false when any of them cannot be had.
  virtual bool read(std::uint64_t address, std::span<std::uint8_t> out) = 0;
  /// The zero-terminated string at `address`, at most `max_chars` characters.
  virtual std::optional<std::string> read_string(std::uint64_t address, std::size_t max_chars) = 0;
  /// The target of the process's link `what` ("cwd", "fd/3"); nullopt when unreadable.
  virtual std::optional<std::string> link(const std::string& what) = 0;
  /// True when descriptor `fd` is open in the process.
  virtual bool fd_exists(int fd) = 0;
  /// True when descriptor `fd` refers to a directory.
  virtual bool fd_is_directory(int fd) = 0;
  /// True when descriptor `fd` refers to a regular file. Asked of the descriptor an open
  /// has just made.
  virtual bool fd_is_regular(int fd) = 0;
  /// True when open descriptor `fd` is a channel rather than a file: a pipe or FIFO, a
  /// socket, an inode of no file system (eventfd, epoll, timerfd, ...) or a file of a
  /// mount only the kernel has (memfd). Asked only of descriptors the process had before
  /// the capture saw them.
  virtual bool fd_is_channel(int fd) = 0;
  /// The full path, links resolved, of the directory `relative` leads to from `dirfd`
  /// (AT_FDCWD: the current directory; an absolute `relative` starts at the process's
  /// root); nullopt when it cannot be resolved, as by a source that only has copies:
  /// the name is then made full from the text.
  virtual std::optional<std::string> directory_path(int /*dirfd*/, const std::string& /*relative*/) {
    return std::nullopt;
  }
};

/// A stopped (or still running) thread, read through /proc and process_vm_readv.
class LiveTracee final : public TraceeView {
 public:
  explicit LiveTracee(pid_t tid) : tid_(tid) {}
  bool read(std::uint64_t address, std::span<std::uint8_t> out) override;
  std::optional<std::string> read_string(std::uint64_t address, std::size_t max_chars) override;
  std::optional<std::string> link(const std::string& what) override;
  bool fd_exists(int fd) override;
  bool fd_is_directory(int fd) override;
  bool fd_is_regular(int fd) override;
  bool fd_is_channel(int fd) override;
  std::optional<std::string> directory_path(int dirfd, const std::string& relative) override;

 private:
  pid_t tid_;
};

/// Copies out.size() bytes at `address` of thread `tid`; false when any of them is not
/// readable.
bool read_tracee(pid_t tid, std::uint64_t address, std::span<std::uint8_t> out);

/// The zero-terminated string at `address`, at most `max_chars` characters; nullopt when
/// the memory cannot be read.
std::optional<std::string> read_tracee_string(pid_t tid, std::uint64_t address,
                                              std::size_t max_chars = 4096);

/// The target of the link /proc/<tid>/<what> ("cwd", "fd/3"); nullopt when unreadable.
std::optional<std::string> read_proc_link(pid_t tid, const std::string& what);

/// True when descriptor `fd` is open in thread `tid`.
bool tracee_fd_exists(pid_t tid, int fd);

/// A file a process holds open on a descriptor the capture did not see opened.
struct HeldFile {
  int fd;
  std::string path;  ///< the kernel's name of it, a deleted file's mark taken off
};

/// The regular files process `pid` holds, the standard handles among them; with
/// `exec_pending` (a child about to exec), only those its exec will keep (not
/// close-on-exec).
std::vector<HeldFile> held_files(pid_t pid, bool exec_pending);

}  // namespace platform::linux_capture
