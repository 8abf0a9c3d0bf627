#include "platform/linux/capture/tracee_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform::linux_capture {

bool read_tracee(pid_t tid, std::uint64_t address, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    iovec local{out.data() + done, out.size() - done};
    iovec remote{reinterpret_cast<void*>(address + done), out.size() - done};
    ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    // A transfer may come back short when a later page is unreadable; the next round then starts
    // at that page and fails. By then the front of out has already been overwritten.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> read_tracee_string(pid_t tid, std::uint64_t address, std::size_t max_chars) {
  constexpr std::uint64_t kPage = 4096;
  std::string out;
  std::array<std::uint8_t, kPage> chunk{};
  while (out.size() < max_chars) {
    // Never read across a page end in one go: the next page may not be mapped even
    // though the string ends before it.
    std::size_t room = static_cast<std::size_t>(kPage - (address % kPage));
    std::span<std::uint8_t> part(chunk.data(), room);
    // Unreadable memory after some characters still yields those characters; only a failure before
    // the first one gives nullopt.
    if (!read_tracee(tid, address, part)) return out.empty() ? std::nullopt : std::optional(out);
    for (std::uint8_t c : part) {
      if (c == 0 || out.size() == max_chars) return out;
      out.push_back(static_cast<char>(c));
    }
    address += room;
  }
  return out;
}

std::optional<std::string> read_proc_link(pid_t tid, const std::string& what) {
  std::string link = "/proc/" + std::to_string(tid) + "/" + what;
  std::array<char, 4096> buffer{};
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool tracee_fd_exists(pid_t tid, int fd) {
  std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
  struct stat st{};
  // lstat examines the link itself, so the kind of file it leads to does not matter.
  return lstat(link.c_str(), &st) == 0;
}

bool LiveTracee::read(std::uint64_t address, std::span<std::uint8_t> out) {
  return read_tracee(tid_, address, out);
}

std::optional<std::string> LiveTracee::read_string(std::uint64_t address, std::size_t max_chars) {
  return read_tracee_string(tid_, address, max_chars);
}

std::optional<std::string> LiveTracee::link(const std::string& what) { return read_proc_link(tid_, what); }

bool LiveTracee::fd_exists(int fd) { return tracee_fd_exists(tid_, fd); }

bool LiveTracee::fd_is_directory(int fd) {
  std::string link = "/proc/" + std::to_string(tid_) + "/fd/" + std::to_string(fd);
  struct stat st{};
  return stat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LiveTracee::fd_is_regular(int fd) {
  std::string link = "/proc/" + std::to_string(tid_) + "/fd/" + std::to_string(fd);
  struct stat st{};
  return stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

/// The number of the mount descriptor `fd` of `tid` lies on, as its fdinfo tells it.
std::optional<std::string> descriptor_mount(pid_t tid, int fd) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/fdinfo/" + std::to_string(fd));
  constexpr std::string_view kMount = "mnt_id:";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kMount)) continue;
    std::size_t from = line.find_first_not_of(" \t", kMount.size());
    return from == std::string::npos ? std::nullopt : std::optional<std::string>(line.substr(from));
  }
  return std::nullopt;
}

/// Whether mount `id` is one of those `tid` sees; true when that cannot be read, so that
/// a process gone meanwhile makes no file a channel.
bool sees_mount(pid_t tid, const std::string& id) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/mountinfo");
  if (!in) return true;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, line.find(' '), id) == 0) return true;
  }
  return false;
}

}  // namespace

bool LiveTracee::fd_is_channel(int fd) {
  // What has no path is named by its kind ("pipe:[7]", "socket:[9]", "anon_inode:[eventfd]");
  // a FIFO or socket with a path is told by its inode.
  std::optional<std::string> target = read_proc_link(tid_, "fd/" + std::to_string(fd));
  if (!target) return false;
  if (target->empty() || (*target)[0] != '/') return true;
  // A file of one of the kernel's own mounts (a memfd, shared memory with no name) is
  // named like a path ("/memfd:m (deleted)") but lies on no file system the process can
  // reach: it is no drive's file, any more than a pipe is.
  if (std::optional<std::string> mount = descriptor_mount(tid_, fd); mount && !sees_mount(tid_, *mount)) return true;
  std::string link = "/proc/" + std::to_string(tid_) + "/fd/" + std::to_string(fd);
  struct stat st{};
  return stat(link.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::optional<std::string> LiveTracee::directory_path(int dirfd, const std::string& relative) {
  // The process's own links lead there: its root, its working directory or the dirfd.
  std::string base = "/proc/" + std::to_string(tid_) + "/";
  if (!relative.empty() && relative[0] == '/') {
    base += "root";
  } else if (dirfd == AT_FDCWD) {
    base += "cwd";
  } else {
    base += "fd/" + std::to_string(dirfd);
  }
  // With cwd at /home/u, a relative "lib" is resolved from /proc/<tid>/cwd/lib to /home/u/lib if
  // no further links intervene. A missing component gives null. The buffer is allocated by
  // realpath and must be freed here.
  char* real = realpath((base + "/" + relative).c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string path(real);
  std::free(real);
  return path;
}

std::vector<HeldFile> held_files(pid_t pid, bool exec_pending) {
  std::vector<HeldFile> held;
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* d = opendir((proc + "/fd").c_str());
  if (d == nullptr) return held;
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  LiveTracee process(pid);
  for (int fd : fds) {
    const std::string link = proc + "/fd/" + std::to_string(fd);
    struct stat st{};
    if (stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || process.fd_is_channel(fd)) continue;
    if (exec_pending) {
      // "flags:" in fdinfo is octal, O_CLOEXEC among them.
      std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
      std::string key, value;
      bool closes_at_exec = true;  // unreadable: not counted on to stay
      while (info >> key >> value) {
        if (key == "flags:") {
          closes_at_exec = (std::strtoul(value.c_str(), nullptr, 8) & O_CLOEXEC) != 0;
          break;
        }
      }
      if (closes_at_exec) continue;
    }
    std::optional<std::string> path = read_proc_link(pid, "fd/" + std::to_string(fd));
    if (!path || path->empty() || (*path)[0] != '/') continue;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path->ends_with(kDeleted)) path->resize(path->size() - kDeleted.size());
    held.push_back({fd, *path});
  }
  return held;
}

}  // namespace platform::linux_capture
