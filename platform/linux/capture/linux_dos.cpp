#include "platform/linux/capture/linux_dos.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "capture/capture_log.h"
#include "capture/log_buffer.h"
#include "platform/linux/capture/linux_paths.h"
#include "platform/output_files.h"

namespace platform::linux_capture {
namespace {
constexpr std::uint16_t kLastStandardHandle = 2;
// Error codes above every errno value stand for the safe open's refusals.
constexpr std::uint16_t kRefusalBase = 0x4000;
// Error codes above those stand for an existing file that is not appended to.
constexpr std::uint16_t kNotALog = 0x5000;
constexpr std::uint16_t kEndsInsideRecord = 0x5001;
constexpr std::uint16_t kUncheckable = 0x5002;
// Another capture holds the log.
constexpr std::uint16_t kInUse = 0x5003;
// The log this process created on installation, if it did: the only one it may remove.
struct CreatedLog {
  bool made = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
CreatedLog created_log;
// How long a FIFO's reader may leave it full before a flush gives up.
constexpr int kWritePatienceMs = 5000;
/// Takes the log for this capture alone, for as long as its descriptor stays open (the
/// lock belongs to the open file, so a resident copy's fork keeps it). Two captures
/// appending to one file would interleave their runs' records, and a reader would credit
/// one program's handles to the other's files. Only files and FIFOs are taken: a device
/// such as /dev/null is shared by nature. False when another capture holds it.
bool take_log(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) return true;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A file system that keeps no locks still takes the log: refusing it would refuse
    // every capture there.
    return errno != EWOULDBLOCK;
  }
  return true;
}

/// 0 when the file open for appending on `fd` may take records: it is no regular file
/// (a FIFO, a device), it is empty, or it reads as a capture log. Anything else (a text,
/// a report, a system file a link or a slip led to) would be spoilt by the records.
std::uint16_t check_existing_content(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return static_cast<std::uint16_t>(errno);
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return 0;
  // The descriptor is write-only; reopening it through /proc reads the very file opened,
  // whatever happened to its name since.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int reader = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return kUncheckable;
  std::FILE* file = fdopen(reader, "rb");
  if (file == nullptr) {
    close(reader);
    return kUncheckable;
  }
  auto source = std::make_unique<capture_log::ByteSource>(file);
  const capture::ExistingLog shape = capture::existing_log_shape(*source);
  const bool read_failed = std::ferror(file) != 0;
  std::fclose(file);
  if (read_failed) return kUncheckable;
  switch (shape) {
    case capture::ExistingLog::capture_log:
      return 0;
    case capture::ExistingLog::not_a_log:
      return kNotALog;
    case capture::ExistingLog::ends_inside_record:
      return kEndsInsideRecord;
  }
  return kNotALog;
}

}  // namespace

capture::CallResult LinuxDos::pass_on(const capture::CallerRegs& regs) {
  // The kernel has already performed the call: its answer was staged before the filter ran.
  if (call_ == nullptr) return {regs, true};
  return call_->result;
}

std::uint16_t LinuxDos::current_psp() {
  return call_ == nullptr ? static_cast<std::uint16_t>(getpid()) : static_cast<std::uint16_t>(call_->tid);
}

std::string LinuxDos::read_string(std::uint16_t, std::uint16_t, std::size_t max_chars) {
  if (call_ == nullptr) return {};
  std::string text;
  if (call_->name) {
    text = *call_->name;
  } else if (call_->name_address != 0 && call_->view != nullptr) {
    text = call_->view->read_string(call_->name_address, 4096).value_or(std::string());
  }
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

void LinuxDos::read_memory(std::uint16_t, std::uint16_t, std::span<std::uint8_t> out) {
  // No Linux call is translated into an FCB function, so no FCB is ever read.
  for (auto& b : out) b = 0;
}

std::uint8_t LinuxDos::job_file_entry(std::uint16_t, std::uint16_t handle) {
  if (call_ == nullptr || call_->files == nullptr || handle > 0xFF) return SystemFileTable::kNone;
  if (call_->entry) return *call_->entry;
  int fd = call_->files->fd_of_handle(static_cast<std::uint8_t>(handle));
  FdInfo* info = fd >= 0 ? call_->files->find(fd) : nullptr;
  if (info == nullptr) {
    // A descriptor the process had before the capture saw it (standard input, an
    // inherited file): it gets an entry when first used.
    if (call_->view == nullptr) return SystemFileTable::kNone;
    info = call_->files->find_or_adopt(handle, *call_->view);
    if (info == nullptr) return SystemFileTable::kNone;
  }
  if (info->kind == FdKind::file) return info->entry;
  // A pipe or socket as standard input or output is the program's console, as far as a
  // DOS program could tell; so is anything else there that is no file the log opened (a
  // folder or a path reference put there by dup2).
  if (handle <= kLastStandardHandle) return SystemFileTable::kStandardDevice;
  return SystemFileTable::kNone;
}

bool LinuxDos::standard_handle_is_file(std::uint16_t) { return call_ != nullptr && call_->standard_handle_is_file; }

std::optional<std::string> LinuxDos::current_directory(std::uint8_t) {
  if (cwd_) return cwd_;
  if (call_ == nullptr) {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
    cwd_ = buffer;
  } else if (call_->view == nullptr) {
    return std::nullopt;
  } else if (call_->dirfd == AT_FDCWD) {
    cwd_ = call_->view->link("cwd");
  } else {
    cwd_ = call_->view->link("fd/" + std::to_string(call_->dirfd));
  }
  return cwd_;
}

std::optional<std::string> LinuxDos::full_path(std::string_view name, std::size_t limit) {
  return posix_full_path(name, [this] { return current_directory(0); }, limit);
}

std::string LinuxDos::name_record_path(std::string_view name) {
  // The name comes whole (made full against the directory it was relative to) and is
  // shortened as open paths are.
  if (name.empty()) return {};
  return full_path(name, capture_log::kMaxNameRecordPath).value_or(std::string(name));
}

capture::LogName LinuxDos::log_file_name(std::string_view name) {
  std::optional<std::string> absolute = posix_absolute_path(name, [this] { return current_directory(0); });
  if (!absolute) return {std::nullopt, "Invalid log file name"};
  if (absolute->size() > capture_log::kMaxFullPath)
    return {std::nullopt, "Invalid log file name: its full path has " + std::to_string(absolute->size()) +
                              " characters, more than the " + std::to_string(capture_log::kMaxFullPath) +
                              " a capture log's name may have"};
  // Linux names keep the user's spelling.
  return {std::move(absolute), {}};
}

std::uint32_t ticks_since_local_midnight(std::int64_t seconds, std::int64_t nanoseconds) {
  std::time_t now = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&now, &local);
  std::int64_t since_midnight = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // 18.2 ticks a second exactly: 91 ticks every 5 seconds, counted in integers.
  std::int64_t ns_since_midnight = since_midnight * 1'000'000'000 + nanoseconds;
  return static_cast<std::uint32_t>(ns_since_midnight * 91 / 5'000'000'000);
}

std::uint32_t LinuxDos::bios_ticks() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return ticks_since_local_midnight(now.tv_sec, now.tv_nsec);
}

std::int32_t LinuxDos::seconds_since_1970() {
  return static_cast<std::int32_t>(std::time(nullptr));
}

void LinuxDos::write_caller_stdout(std::string_view text) {
  if (stdout_sink_ != nullptr) stdout_sink_->append(text);
}

void remove_unused_new_log(const std::string& name, int fd) {
  struct stat held{}, named{};
  if (!created_log.made || fstat(fd, &held) != 0 || held.st_dev != created_log.dev ||
      held.st_ino != created_log.ino || held.st_size != 0)
    return;
  if (lstat(name.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    unlink(name.c_str());
  created_log.made = false;
}

capture::LogOpenResult LinuxDos::log_open(std::string_view name) {
  struct stat before{};
  const bool absent = lstat(std::string(name).c_str(), &before) != 0 && errno == ENOENT;
  // Owner-only, never through another user's link, file or FIFO planted in /tmp; and not
  // blocking: a FIFO with nobody reading it fails at once instead of holding the capture
  // for ever, and a reader that stops reading cannot stall it either.
  platform::OutputOpen opened = platform::open_output(
      std::string(name), {.mode = platform::OutputMode::append, .create_mode = 0600, .keep_nonblocking = true});
  if (!opened.ok()) {
    if (opened.refusal != platform::Refusal::none) {
      return {std::nullopt, static_cast<std::uint16_t>(kRefusalBase + static_cast<int>(opened.refusal))};
    }
    return {std::nullopt, static_cast<std::uint16_t>(opened.error)};
  }
  // The handle is a byte's worth on DOS and 16 bits here: a descriptor that high would
  // be a process with thousands open, which a capture never is at installation.
  if (opened.fd > 0xFFFF) {
    close(opened.fd);
    return {std::nullopt, static_cast<std::uint16_t>(EMFILE)};
  }
  if (!take_log(opened.fd)) {
    close(opened.fd);
    return {std::nullopt, kInUse};
  }
  // Checked before anything is written (and once no other capture can be writing): once
  // records are appended the file is spoilt.
  if (std::uint16_t refused = check_existing_content(opened.fd); refused != 0) {
    close(opened.fd);
    return {std::nullopt, refused};
  }
  struct stat made{};
  if (absent && fstat(opened.fd, &made) == 0 && S_ISREG(made.st_mode) && made.st_size == 0)
    created_log = {true, made.st_dev, made.st_ino};
  return {static_cast<std::uint16_t>(opened.fd), 0};
}

std::optional<std::uint64_t> LinuxDos::log_seek_end(std::uint16_t handle) {
  off_t end = lseek(handle, 0, SEEK_END);
  if (end >= 0) return static_cast<std::uint64_t>(end);
  // A pipe or FIFO has no position: what is written to it always goes at its end.
  if (errno == ESPIPE) return 0;
  return std::nullopt;
}

capture::LogWriteResult LinuxDos::log_write(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  // A FIFO whose reader went away raises SIGPIPE, which would end the capture (and, in
  // the one-command form, leave the command untraced): it is held back and taken here,
  // and the write just fails with EPIPE.
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  capture::LogWriteResult result;
  while (result.written < bytes.size()) {
    ssize_t n = write(handle, bytes.data() + result.written, bytes.size() - result.written);
    if (n > 0) {
      result.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A FIFO that is full: its reader gets a while to make room, then the capture goes on.
      // Once a reader has let that while pass, it is not waited for again, or every later
      // flush would stall the traced programs as long.
      pollfd room{handle, POLLOUT, 0};
      int ready = poll(&room, 1, reader_stalled_ ? 0 : kWritePatienceMs);
      if (ready > 0 && (room.revents & POLLOUT) != 0) continue;
      if (ready == 0) reader_stalled_ = true;
      result.error = ready == 0 ? static_cast<std::uint16_t>(ETIMEDOUT) : static_cast<std::uint16_t>(EPIPE);
      break;
    }
    result.error = n < 0 ? static_cast<std::uint16_t>(errno) : static_cast<std::uint16_t>(ENOSPC);
    break;
  }
  if (result.error == EPIPE) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

bool LinuxDos::log_truncate(std::uint16_t handle, std::uint64_t size) {
  return ftruncate(handle, static_cast<off_t>(size)) == 0;
}

std::uint16_t LinuxDos::log_commit(std::uint16_t handle) {
  // A pipe or a device has nothing to commit; only a file that could not be made durable
  // is a failure (a network file system reports a full disk here).
  if (fdatasync(handle) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return static_cast<std::uint16_t>(errno);
}

bool LinuxDos::log_deleted(std::uint16_t handle) {
  // Only a file can lose its last name; a FIFO or a device read by someone is no loss.
  struct stat st{};
  return fstat(handle, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

bool LinuxDos::log_close(std::uint16_t handle) {
  return close(handle) == 0;
}

std::string LinuxDos::error_text(std::uint16_t error) {
  switch (error) {
    case kNotALog:
      return "exists and is not a VIGILUX capture log: not appended to";
    case kEndsInsideRecord:
      return "exists and is not a VIGILUX capture log: not appended to (it ends inside a record: what came after would be misread)";
    case kInUse:
      return "is in use by another capture: not appended to";
    case kUncheckable:
      return "exists and could not be read to check that it is a VIGILUX capture log: not appended to";
    default:
      break;
  }
  if (error > kRefusalBase) {
    platform::OutputOpen refused;
    refused.error = EACCES;
    refused.refusal = static_cast<platform::Refusal>(error - kRefusalBase);
    return refused.reason();
  }
  // The one way a log is refused for what it is rather than where: a FIFO nobody reads.
  if (error == ENXIO) return std::string(std::strerror(error)) + " (a FIFO as log needs its reader first)";
  if (error == ETIMEDOUT) return "the reader of the FIFO stopped reading";
  return std::strerror(error);
}

}  // namespace platform::linux_capture
