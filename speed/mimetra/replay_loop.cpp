// The floor a replay is measured against: the calls MIMETRA's /REPLAY makes for a capture
// log, in the same order on the same prepared folder, issued by a bare loop of system calls
// with no clock read, no figures and no checks between them. Prints the loop's time.
//
// usage: replay_loop LOG DIR SEED
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchmark/log_replay.h"
#include "platform/linux/benchmark/replay_files.h"

namespace {

using mimetra::replay::Call;

// Monotonic time, so a change of the system clock during the loop can't distort the difference of
// two readings.
std::uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Prints the text for errno, so call it straight after the failing call, before anything else can
// change errno.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: replay_loop LOG DIR SEED\n");
    return 2;
  }
  std::string error;
  std::optional<mimetra::replay::Plan> planned = mimetra::replay::read_plan(argv[1], error);
  if (!planned) {
    std::fprintf(stderr, "%s %s\n", argv[1], error.c_str());
    return 2;
  }
  const mimetra::replay::Plan& plan = *planned;
  platform::LinuxReplayFiles files;
  if (!files.prepare(argv[2], plan.folders, plan.files, false)) {
    std::fprintf(stderr, "cannot prepare: %s\n", files.last_error().c_str());
    return 1;
  }
  // The loop's own descriptors of the prepared folders, reached by path once, beforehand.
  std::vector<std::string> folder_path(plan.folders.size());
  std::vector<int> folder_fd(plan.folders.size());
  // Folder 0 is the root. Each later path is built from its parent's, so a parent must come before
  // its children in the plan.
  folder_path[0] = files.folder_path();
  for (std::size_t i = 0; i < plan.folders.size(); ++i) {
    if (i != 0) folder_path[i] = folder_path[plan.folders[i].parent] + "/" + plan.folders[i].leaf;
    folder_fd[i] = open(folder_path[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd[i] < 0) die(folder_path[i].c_str());
  }
  // Reads and writes share this buffer, so a write sends whatever the last read left there. At
  // least one byte keeps it from being empty.
  std::vector<unsigned char> buffer(std::max<std::uint32_t>(plan.largest_transfer, 1), 'R');
  std::vector<char> entries(32768);
  // The unread part of `entries` runs from `next` up to `end`; when they are equal, the kernel
  // must be asked for more.
  std::size_t next = 0, end = 0;
  int listing = -1;
  int fd_of[255];
  // Follows each descriptor's file offset, so that sizes can be kept up to date without extra
  // system calls in the timed loop.
  std::uint64_t position[255] = {};
  for (int& fd : fd_of) fd = -1;
  std::vector<std::uint64_t> size(plan.files.size());
  std::vector<char> exists(plan.files.size());
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    exists[i] = plan.files[i].prepared_size.has_value();
    size[i] = plan.files[i].prepared_size.value_or(0);
  }
  mimetra::replay::OffsetGenerator offsets(std::strtoull(argv[3], nullptr, 10));

  const std::uint64_t t0 = now_ns();
  for (const mimetra::replay::Op& op : plan.ops) {
    int& fd = fd_of[op.slot];
    const auto& file = plan.files[op.target];
    long n = 0;
    switch (op.call) {
      case Call::open:
      case Call::create: {
        if (fd >= 0) close(fd);
        const bool create = op.call == Call::create;
        // A file already there is truncated by create and left as it is by open; a missing one is
        // made by either. O_EXCL stops the run if `exists` disagrees with the disk.
        int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC |
                    (exists[op.target] ? (create ? O_TRUNC : 0) : (O_CREAT | O_EXCL));
        fd = openat(folder_fd[file.folder], file.leaf.c_str(), flags, 0600);
        if (fd < 0) die("openat");
        if (create || !exists[op.target]) size[op.target] = 0;
        exists[op.target] = 1;
        position[op.slot] = 0;
        break;
      }
      case Call::read:
        n = ::read(fd, buffer.data(), op.size);
        if (n < 0) die("read");
        position[op.slot] += static_cast<std::uint64_t>(n);
        break;
      case Call::write:
        n = ::write(fd, buffer.data(), op.size);
        if (n < 0) die("write");
        position[op.slot] += static_cast<std::uint64_t>(n);
        // Only a write past the end grows the file: 200 bytes written at 900 of 1000 make it 1100.
        if (position[op.slot] > size[op.target]) size[op.target] = position[op.slot];
        break;
      case Call::seek: {
        // Keeps a following transfer of op.size inside the file: with 1000 bytes and a size of
        // 512, the remainder by 489 gives 0 to 488, and 488 + 512 is 1000. A file no larger than
        // op.size gives 0 and draws no number.
        std::uint64_t at = size[op.target] <= op.size ? 0 : offsets.next() % (size[op.target] - op.size + 1);
        if (lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) die("lseek");
        position[op.slot] = at;
        break;
      }
      case Call::close:
        close(fd);
        // Marks the slot free, so neither a later open nor the final loop closes this number
        // again.
        fd = -1;
        break;
      case Call::remove:
        // A file already gone is accepted, as the call has been made all the same.
        if (unlinkat(folder_fd[file.folder], file.leaf.c_str(), 0) != 0 && errno != ENOENT) die("unlinkat");
        exists[op.target] = 0;
        size[op.target] = 0;
        break;
      case Call::find_first:
      case Call::find_next: {
        if (op.call == Call::find_first) {
          if (listing >= 0) close(listing);
          // Opening "." anew gives the listing its own offset, starting at the first entry.
          listing = openat(folder_fd[op.target], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (listing < 0) die("openat folder");
          next = end = 0;
        }
        // One getdents64 call can fetch many entries, so most steps may need no system call. At
        // the end of the folder it returns 0 and the buffer stays empty.
        if (next >= end) {
          n = syscall(SYS_getdents64, listing, entries.data(), entries.size());
          if (n < 0) die("getdents64");
          next = 0;
          end = static_cast<std::size_t>(n);
          if (n == 0) break;
        }
        std::uint16_t length;
        // The record length lies 16 bytes into a linux_dirent64, after the 8-byte inode and 8-byte
        // offset.
        std::memcpy(&length, entries.data() + next + 16, sizeof length);
        next += length;
        break;
      }
      case Call::lock: {
        // All zero means from the file's start with no end, so the lock covers the whole file.
        struct flock range {};
        range.l_type = op.size != 0 ? F_UNLCK : F_WRLCK;
        if (fcntl(fd, F_SETLK, &range) != 0) die("fcntl");
        break;
      }
      case Call::exec:
        break;
    }
  }
  const std::uint64_t t1 = now_ns();
  // Whole microseconds, rounded down: 1999 ns prints 1.
  std::printf("%llu\n", static_cast<unsigned long long>((t1 - t0) / 1000));
  for (int fd : fd_of)
    if (fd >= 0) close(fd);
  if (listing >= 0) close(listing);
  for (int fd : folder_fd) close(fd);
  files.clean_up(stderr);
  return 0;
}
