#include "platform/linux/benchmark/replay_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

constexpr int kAttempts = 1000;
constexpr std::size_t kListingBuffer = 32768;  // what the C library's readdir asks for at once

/// A replay holds a descriptor per folder of the capture besides its files: the usual
/// limit of 1024 is soon passed by a capture of a source tree.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

/// A new file in folder `dir`, exclusive and never through a link, with `size` bytes;
/// with `settle`, written out and dropped from the page cache, so direct transfers
/// neither pay for its write-back nor find it in memory.
bool make_file(int dir, const char* leaf, std::uint64_t size, bool settle = false) {
  int fd = ::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const std::vector<char> fill(1 << 20, 'P');
  bool ok = true;
  while (ok && size > 0) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size, fill.size()));
    ok = write_all(fd, fill.data(), part);
    size -= part;
  }
  if (ok && settle) {
    ok = ::fdatasync(fd) == 0;
    int error = ok ? ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) : 0;  // the error, not errno
    if (error != 0) {
      errno = error;
      ok = false;
    }
  }
  int saved = errno;
  if (::close(fd) != 0 && ok) return false;
  errno = saved;
  return ok;
}

/// Opens the folder `leaf` of `dir` that this run has just made: a link or anything put in
/// its place meanwhile is refused.
int open_made_folder(int dir, const char* leaf) {
  int fd = ::openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

}  // namespace

bool LinuxReplayFiles::fail() {
  last_errno_ = errno;
  clean_up(nullptr);
  return false;
}

bool LinuxReplayFiles::prepare(const std::string& dir, const std::vector<Folder>& folders,
                               const std::vector<File>& files, bool direct) {
  clean_up(nullptr);
  direct_ = direct;
  refusal_.clear();
  raise_descriptor_limit();
  top_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_ < 0) return fail();
  auto seed = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^ static_cast<std::uint32_t>(::time(nullptr));
  for (int attempt = 0; attempt < kAttempts && leaf_.empty(); ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    char name[32];
    std::snprintf(name, sizeof name, "mimetra-replay-%08X", static_cast<unsigned>(seed));
    if (::mkdirat(top_, name, 0700) == 0) {
      leaf_ = name;
    } else if (errno != EEXIST) {
      return fail();
    }
  }
  if (leaf_.empty()) return fail();
  path_ = dir.empty() ? leaf_ : dir + (dir.back() == '/' ? "" : "/") + leaf_;
  // Made 0700 whatever the umask, so the check of what is opened holds.
  if (::fchmodat(top_, leaf_.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP) return fail();
  int root = open_made_folder(top_, leaf_.c_str());
  if (root < 0) return fail();
  folder_fd_.push_back(root);
  // Inside a folder only this user can enter, made a moment ago, names are as the run
  // leaves them: every call still goes through the folders' own descriptors.
  for (std::size_t i = 1; i < folders.size(); ++i) {
    int parent = folder_fd_[folders[i].parent];
    if (::mkdirat(parent, folders[i].leaf.c_str(), 0700) != 0) return fail();
    int fd = ::openat(parent, folders[i].leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail();
    folder_fd_.push_back(fd);
  }
  file_.clear();
  file_.reserve(files.size());
  for (const File& file : files) {
    file_.push_back(Name{folder_fd_[file.folder], file.leaf});
    if (file.prepared_size && !make_file(folder_fd_[file.folder], file.leaf.c_str(), *file.prepared_size, direct))
      return fail();
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::uint64_t number = 0;
    for (std::uint64_t made = 0; made < folders[i].fillers; ++number) {
      char leaf[48];
      std::snprintf(leaf, sizeof leaf, "~mimetra-entry-%llu", static_cast<unsigned long long>(number));
      if (make_file(folder_fd_[i], leaf, 0)) {
        ++made;
      } else if (errno != EEXIST) {
        return fail();
      }
    }
  }
  return true;
}

bool LinuxReplayFiles::open(std::uint32_t file, bool exists, bool truncate, int& opened) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  flags |= exists ? (truncate ? O_TRUNC : 0) : (O_CREAT | O_EXCL);
  int fd = ::openat(file_[file].folder_fd, file_[file].leaf.c_str(), flags | (direct_ ? O_DIRECT : 0), 0600);
  if (fd < 0 && direct_ && errno == EINVAL) {
    // Some file systems (FUSE ones among them) refuse direct transfers only here: the
    // replay goes on buffered and says so rather than failing.
    refusal_ = "the file system refuses O_DIRECT (" + std::string(std::strerror(errno)) + ")";
    direct_ = false;
    // The refused open may have made the file already; the folder is this run's own.
    fd = ::openat(file_[file].folder_fd, file_[file].leaf.c_str(), flags & ~O_EXCL, 0600);
  }
  if (fd < 0) {
    last_errno_ = errno;
    return false;
  }
  open_.push_back(fd);
  opened = fd;
  return true;
}

namespace {

/// One transfer, tried again when a signal cut it short before it moved anything; false
/// with errno on failure.
template <typename Call>
bool transfer_once(Call call, std::uint32_t& moved) {
  for (;;) {
    ssize_t n = call();
    if (n >= 0) {
      moved = static_cast<std::uint32_t>(n);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool LinuxReplayFiles::read(int fd, unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) {
  if (transfer_once([&] { return ::read(fd, buffer, size); }, moved)) return true;
  last_errno_ = errno;
  return false;
}

bool LinuxReplayFiles::write(int fd, const unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) {
  if (transfer_once([&] { return ::write(fd, buffer, size); }, moved)) return true;
  last_errno_ = errno;
  return false;
}

bool LinuxReplayFiles::seek(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
  last_errno_ = errno;
  return false;
}

bool LinuxReplayFiles::close(int fd) {
  auto it = std::find(open_.rbegin(), open_.rend(), fd);
  if (it != open_.rend()) open_.erase(std::next(it).base());
  if (::close(fd) == 0) return true;
  last_errno_ = errno;
  return false;
}

bool LinuxReplayFiles::remove(std::uint32_t file) {
  if (::unlinkat(file_[file].folder_fd, file_[file].leaf.c_str(), 0) == 0 || errno == ENOENT) return true;
  last_errno_ = errno;
  return false;
}

bool LinuxReplayFiles::list_first(std::uint32_t folder) {
  if (listing_ >= 0) ::close(listing_);
  next_ = end_ = 0;
  listing_ = ::openat(folder_fd_[folder], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_ < 0) {
    last_errno_ = errno;
    return false;
  }
  return list_next();
}

bool LinuxReplayFiles::list_next() {
  if (listing_ < 0) return true;
  if (next_ >= end_) {
    entries_.resize(kListingBuffer);
    long n = ::syscall(SYS_getdents64, listing_, entries_.data(), entries_.size());
    if (n < 0) {
      last_errno_ = errno;
      return false;
    }
    next_ = 0;
    end_ = static_cast<std::size_t>(n);
    if (n == 0) return true;  // past the end, as the captured program found it
  }
  // One entry taken: its record length lies after the inode and offset (8 bytes each).
  std::uint16_t length = 0;
  std::memcpy(&length, entries_.data() + next_ + 16, sizeof length);
  next_ += length != 0 ? length : end_;
  return true;
}

bool LinuxReplayFiles::lock(int fd, bool unlock) {
  struct flock range {};
  range.l_type = unlock ? F_UNLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &range) == 0) return true;
  last_errno_ = errno;
  return false;
}

bool LinuxReplayFiles::empty_folder(int fd) {
  int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  bool all = true;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (::unlinkat(fd, name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      all = false;
      continue;
    }
    int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 || !empty_folder(sub) || ::unlinkat(fd, name, AT_REMOVEDIR) != 0) all = false;
    if (sub >= 0) ::close(sub);
  }
  ::closedir(dir);
  return all;
}

void LinuxReplayFiles::clean_up(std::FILE* err) {
  if (listing_ >= 0) ::close(listing_);
  listing_ = -1;
  for (int fd : open_) ::close(fd);
  open_.clear();
  bool removed = true;
  if (!folder_fd_.empty()) removed = empty_folder(folder_fd_[0]);
  for (int fd : folder_fd_) ::close(fd);
  folder_fd_.clear();
  file_.clear();
  if (top_ >= 0 && !leaf_.empty() && (!removed || ::unlinkat(top_, leaf_.c_str(), AT_REMOVEDIR) != 0) && err)
    std::fprintf(err, "Cannot remove the replay folder \"%s\": %s\n", path_.c_str(), std::strerror(errno));
  if (top_ >= 0) ::close(top_);
  top_ = -1;
  leaf_.clear();
}

bool LinuxReplayFiles::take_direct_refusal(std::string& reason) {
  if (refusal_.empty()) return false;
  reason = refusal_;
  refusal_.clear();
  return true;
}

std::string LinuxReplayFiles::last_error() { return std::strerror(last_errno_); }

}  // namespace platform
