#include "platform/output_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>

namespace platform {

namespace {

/// As many links as the kernel follows in one path before it answers ELOOP.
constexpr int kMaxLinks = 40;

/// Writable by someone other than this user and root: its group or everyone, or an owner
/// who is neither (who may also change its mode at will). Sticky or not, someone else may
/// plant names in it.
bool shared_folder(const struct stat& folder) {
  const uid_t me = ::geteuid();
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != me && folder.st_uid != 0);
}

/// What this user or root made in a shared folder is theirs; anything else may be a trap
/// laid by whoever else writes there, the folder's owner included.
bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

/// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

void push_components(std::deque<std::string>& pending, const std::string& path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = slash + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

/// A link of /proc (/proc/self/fd/1) that stands for a pipe, a socket or another object
/// with no name ("pipe:[4711]"): its target is no path to walk, and it leads to no file in
/// any folder, so it is opened as it is.
bool names_an_unnamed_object(int folder, const std::string& target) {
  if (target.find('/') != std::string::npos || target.find(':') == std::string::npos) return false;
  struct statfs where {};
  return ::fstatfs(folder, &where) == 0 && where.f_type == PROC_SUPER_MAGIC;
}

OutputOpen failed(int error, Refusal refusal = Refusal::none) {
  return OutputOpen{.fd = -1, .error = error, .refusal = refusal};
}

int open_flags(const OutputOptions& options) {
  int flags = (options.read_too ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
              O_NOCTTY | O_CLOEXEC;
  if (options.mode == OutputMode::append) flags |= O_APPEND;
  if (options.mode == OutputMode::create_new) flags |= O_EXCL;
  return flags;
}

/// The checks once the last name is open, before anything is changed in the file.
OutputOpen finish(Fd& fd, const struct stat& folder, const OutputOptions& options) {
  struct stat file {};
  if (::fstat(fd.get(), &file) != 0) return failed(errno);
  if (shared_folder(folder) && !trusted_owner(file.st_uid)) {
    if (S_ISFIFO(file.st_mode)) return failed(EACCES, Refusal::foreign_fifo);
    if (S_ISREG(file.st_mode)) return failed(EACCES, Refusal::foreign_file);
  }
  const FileId id{file.st_dev, file.st_ino};
  if (std::find(options.not_these.begin(), options.not_these.end(), id) != options.not_these.end())
    return failed(EACCES, Refusal::same_file);
  if (!options.keep_nonblocking) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return failed(errno);
  }
  // O_TRUNC would have emptied the file before it could be looked at.
  if (options.mode == OutputMode::truncate && S_ISREG(file.st_mode) && file.st_size != 0 &&
      ::ftruncate(fd.get(), 0) != 0)
    return failed(errno);
  return OutputOpen{.fd = fd.release(), .error = 0, .refusal = Refusal::none};
}

}  // namespace

std::optional<FileId> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> file_id(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool is_folder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<int> standard_descriptor_of(const FileId& file) {
  for (int standard : {STDOUT_FILENO, STDERR_FILENO})
    if (file_id(standard) == file) return standard;
  return std::nullopt;
}

Existing existing_kind(const std::string& name) {
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) return Existing::file;
  if (S_ISDIR(info.st_mode)) return Existing::folder;
  if (!S_ISREG(info.st_mode)) return Existing::stream;
  if (standard_descriptor_of({info.st_dev, info.st_ino})) return Existing::standard_file;
  return Existing::file;
}

std::string OutputOpen::reason() const {
  switch (refusal) {
    case Refusal::foreign_link:
      return "a link in a shared folder made by another user is not followed";
    case Refusal::foreign_file:
      return "a file in a shared folder that belongs to another user is not written";
    case Refusal::foreign_fifo:
      return "a FIFO in a shared folder that belongs to another user is not written";
    case Refusal::same_file:
      return "it is a file this run reads or writes already";
    case Refusal::none:
      break;
  }
  if (error == ENXIO) return "a FIFO with no reader";
  return std::strerror(error);
}

OutputOpen open_output(const std::string& path, const OutputOptions& options) {
  if (path.empty()) return failed(ENOENT);
  if (path.back() == '/') return failed(EISDIR);

  std::deque<std::string> pending;
  push_components(pending, path);
  Fd folder(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return failed(errno);
  if (pending.empty()) return failed(EISDIR);  // "/" or "."

  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    struct stat folder_stat {};
    if (::fstat(folder.get(), &folder_stat) != 0) return failed(errno);
    const bool last = pending.empty();

    Fd next(last ? ::openat(folder.get(), name.c_str(), open_flags(options), options.create_mode)
                 : ::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat entry {};
    bool is_link = false;
    // The link itself, held open, so that the owner looked at and the target read are
    // those of one link, even where others may swap the name in between.
    Fd link;
    if (next.get() < 0) {
      const int error = errno;
      // O_NOFOLLOW answers ELOOP for a link (EACCES for some dangling ones in a sticky
      // folder); EEXIST with O_EXCL may be a link too, and is never followed.
      if (!last || (error != ELOOP && error != EACCES)) return failed(error);
      link.reset(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (link.get() < 0 || ::fstat(link.get(), &entry) != 0 || !S_ISLNK(entry.st_mode)) return failed(error);
      is_link = true;
    } else if (!last) {
      if (::fstat(next.get(), &entry) != 0) return failed(errno);
      is_link = S_ISLNK(entry.st_mode);
      if (!is_link && !S_ISDIR(entry.st_mode)) return failed(ENOTDIR);
      if (is_link) link.reset(next.release());
    }

    if (is_link) {
      if (++links > kMaxLinks) return failed(ELOOP);
      if (shared_folder(folder_stat) && !trusted_owner(entry.st_uid))
        return failed(EACCES, Refusal::foreign_link);
      std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
      const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
      if (length < 0) return failed(errno);
      if (static_cast<std::size_t>(length) >= target.size()) return failed(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(length));
      if (target.empty()) return failed(ENOENT);
      if (names_an_unnamed_object(folder.get(), target)) {
        if (!last) return failed(ENOTDIR);
        if (options.mode == OutputMode::create_new) return failed(EEXIST);
        Fd object(::openat(folder.get(), name.c_str(),
                           open_flags(options) & ~(O_CREAT | O_EXCL | O_NOFOLLOW)));
        if (object.get() < 0) return failed(errno);
        struct stat opened {};
        if (::fstat(object.get(), &opened) != 0) return failed(errno);
        // Only what has no name of its own; a file reached this way is walked to instead.
        if (S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode) || S_ISLNK(opened.st_mode))
          return failed(EACCES);
        return finish(object, folder_stat, options);
      }
      // A link whose target ends in "/" must lead to a folder, never to a file to write.
      if (last && target.back() == '/') return failed(EISDIR);
      if (target.front() == '/') {
        folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return failed(errno);
      }
      push_components(pending, target);
      if (pending.empty()) return failed(EISDIR);  // the last link leads to a folder
      continue;
    }
    if (last) return finish(next, folder_stat, options);
    folder.reset(next.release());
  }
  return failed(EISDIR);
}

std::FILE* open_output_stream(const std::string& path, const OutputOptions& options,
                              OutputOpen& result) {
  result = open_output(path, options);
  if (!result.ok()) return nullptr;
  std::FILE* stream = ::fdopen(result.fd, options.mode == OutputMode::append ? "a" : "w");
  if (stream == nullptr) {
    result.error = errno;
    ::close(result.fd);
    result.fd = -1;
  }
  return stream;
}

}  // namespace platform
