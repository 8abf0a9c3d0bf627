// A program that makes an exact, known sequence of file calls, so that a capture of it
// can be compared record by record. Modes:
//   capture_probe calls DIR     the full sequence (it ends by exec'ing itself "after-exec")
//   capture_probe after-exec DIR
//   capture_probe churn DIR N   N create/write/read/seek/close calls on a file of its own
//   capture_probe block         reads standard input a byte at a time until killed,
//                               telling each line read by "read" on standard output
//   capture_probe untraced DIR  a child made with CLONE_UNTRACED opens and reads a file
//   capture_probe thread-exec DIR  a thread other than the first runs the exec
//   capture_probe close-range DIR K  a close_range that closes nothing (case K: a range
//                               above every descriptor, bad flags, an empty range)
//   capture_probe close-range-closes DIR  a close_range over two files, one of them open
//                               twice, then an open that takes an entry it freed
//   capture_probe huge-write DIR  a write and a writev of counts near 2^64 (both refused)
//   capture_probe shared-table DIR  a child made by clone(CLONE_FILES | SIGCHLD) replaces
//                               the parent's descriptor 3, which the parent then reads
//   capture_probe more DIR      the duplicating calls, vectored positioned transfers,
//                               splice, openat2, creat, a long path, directory removal
//   capture_probe int80 DIR     creates, writes, closes and deletes a file through the
//                               32-bit entry (int $0x80) of this 64-bit program
//   capture_probe io-uring DIR  sets up an io_uring and prints what the kernel answered;
//                               refused, writes uring-fallback.txt with plain calls
//   capture_probe swap-names DIR N  N opens (more until one works) of "opened.txt" while a
//                               second thread keeps turning the path buffer into
//                               "NOTOPENED" and back; prints how many opens worked
//   capture_probe cold-names DIR  deletes, creates and execs whose names lie in pages the
//                               process has not touched: a literal in a child just
//                               forked, a file mapped and never read, a page given back
//                               with MADV_DONTNEED
//   capture_probe exec-closes DIR N  N children each open a file close-on-exec and exec
//                               /bin/true, beside a child opening and reading without pause
//   capture_probe aio DIR       sets up a Linux AIO context and prints what the kernel
//                               answered; refused, writes aio-fallback.txt with plain calls
//   capture_probe old-listing DIR  lists a folder of two files with the legacy getdents,
//                               between markers
//   capture_probe held-fd DIR N  reads, seeks, copies and closes descriptor N, which it
//                               was handed open; then opens data.txt by its file handle
//                               (open_by_handle_at) and reads it, between markers
//   capture_probe no-file DIR   calls that fail before they reach a file: an exec whose
//                               arguments are no memory (EFAULT), a delete through a
//                               descriptor that is not open (EBADF); between markers
//   capture_probe refuse-bpf-loads PROGRAM ARGS...  runs PROGRAM with every load of a
//                               BPF program refused (EPERM), as a kernel that takes the
//                               other bpf() calls but refuses the programs would
//   capture_probe ask SOCKET C  sends the letter C to a Unix stream socket and waits for
//                               the answer: status 0 when the peer closes without one,
//                               3 when it answers, 4 when there is no connecting to it
// Markers ("@@begin", ...) are deletes of names that do not exist: they cost nothing and
// show in the log where the probe's own calls start and end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/audit.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void marker(const char* name) { unlink(name); }

int must(int result, const char* what) {
  if (result < 0) {
    std::perror(what);
    std::_Exit(2);
  }
  return result;
}

void lock(int fd, short type) {
  struct flock region{};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 10;
  must(fcntl(fd, F_SETLK, &region), "fcntl");
}

int calls(const char* self) {
  std::vector<char> big(80000, 'b');
  char small[128] = "0123456789";
  marker("@@begin");
  int fd = must(open("data.bin", O_CREAT | O_TRUNC | O_WRONLY, 0644), "create");
  must(static_cast<int>(write(fd, small, 100)), "write");
  must(static_cast<int>(write(fd, big.data(), 70000)), "write big");
  iovec two[2] = {{small, 10}, {small, 10}};
  must(static_cast<int>(writev(fd, two, 2)), "writev");
  must(static_cast<int>(pwrite(fd, small, 5, 0)), "pwrite");
  must(static_cast<int>(lseek(fd, 0, SEEK_SET)), "lseek");
  lock(fd, F_WRLCK);
  lock(fd, F_UNLCK);
  must(flock(fd, LOCK_EX), "flock");
  must(flock(fd, LOCK_UN), "unflock");
  int copy = must(dup(fd), "dup");
  must(static_cast<int>(write(copy, small, 3)), "write dup");
  close(fd);
  close(copy);

  fd = must(open("data.bin", O_RDONLY), "open");
  must(static_cast<int>(read(fd, small, 100)), "read");
  must(static_cast<int>(read(fd, big.data(), 80000)), "read big");
  must(static_cast<int>(pread(fd, small, 10, 0)), "pread");
  must(static_cast<int>(readv(fd, two, 2)), "readv at end");
  if (read(99, small, 1) >= 0) return 3;  // not open: no record
  close(fd);
  if (open("missing.bin", O_RDONLY) >= 0) return 3;  // fails: no record

  close(must(open("ext.dat", O_CREAT | O_WRONLY, 0644), "extended"));
  close(must(open("uniq.dat", O_CREAT | O_EXCL | O_WRONLY, 0644), "exclusive"));
  close(must(open(".", O_TMPFILE | O_RDWR, 0600), "tmpfile"));

  mkdir("sub", 0755);
  int dir = must(open("sub", O_RDONLY | O_DIRECTORY), "dirfd");
  close(must(openat(dir, "../sub/./x.txt", O_CREAT | O_TRUNC | O_WRONLY, 0644), "openat"));
  close(dir);
  DIR* listing = opendir("sub");
  if (listing == nullptr) return 3;
  while (readdir(listing) != nullptr) {
  }
  closedir(listing);

  int in = must(open("data.bin", O_RDONLY), "open in");
  int out = must(open("copy.bin", O_CREAT | O_TRUNC | O_WRONLY, 0644), "open out");
  must(static_cast<int>(sendfile(out, in, nullptr, 100)), "sendfile");
  loff_t from = 0;
  must(static_cast<int>(copy_file_range(in, &from, out, nullptr, 50, 0)), "copy_file_range");
  // From the end of the file each copy moves nothing: what cp does to see it is done.
  struct stat st{};
  must(fstat(in, &st), "fstat");
  loff_t end = st.st_size, to = 0;
  if (copy_file_range(in, &end, out, &to, 50, 0) != 0) return 3;
  if (sendfile(out, in, &end, 100) != 0) return 3;
  close(in);
  close(out);
  unlink("copy.bin");

  // A forked child shares the parent's descriptor and its entry.
  fd = must(open("data.bin", O_RDONLY), "open shared");
  pid_t child = fork();
  if (child == 0) {
    if (read(fd, small, 5) != 5) std::_Exit(4);
    close(fd);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  must(static_cast<int>(read(fd, small, 5)), "read shared");
  close(fd);

  // A thread shares the process's descriptors.
  int opened = -1;
  std::thread worker([&opened] { opened = open("data.bin", O_RDONLY); });
  worker.join();
  close(must(opened, "thread open"));

  // A standard handle: writes are not logged, reads are.
  must(static_cast<int>(write(1, small, 1)), "stdout");
  must(static_cast<int>(read(0, small, 1)), "stdin");

  // Across the exec: the close-on-exec descriptor goes, the other stays.
  must(open("data.bin", O_RDONLY), "kept");
  must(open("data.bin", O_RDONLY | O_CLOEXEC), "dropped");
  execl(self, self, "after-exec", ".", static_cast<char*>(nullptr));
  return 5;
}

int after_exec() {
  marker("@@after-exec");
  char small[8];
  must(static_cast<int>(read(3, small, 5)), "read kept");
  if (read(4, small, 1) >= 0) return 6;
  must(open("data.bin", O_RDONLY), "reopen");
  marker("@@end");
  return 0;
}

int churn(int count) {
  // Each round is 5 logged calls: create, write, seek, read, close.
  std::string name = "churn." + std::to_string(getpid());
  char buffer[64] = {};
  for (int i = 0; i < count / 5; ++i) {
    int fd = must(open(name.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644), "churn open");
    must(static_cast<int>(write(fd, buffer, 64)), "churn write");
    must(static_cast<int>(lseek(fd, 0, SEEK_SET)), "churn seek");
    must(static_cast<int>(read(fd, buffer, 64)), "churn read");
    close(fd);
  }
  unlink(name.c_str());
  return 0;
}

int more_calls() {
  char small[64] = "abcdefghij";
  iovec two[2] = {{small, 10}, {small, 10}};
  // Whatever the caller left open goes, silently, so that the numbers below are known.
  must(static_cast<int>(syscall(SYS_close_range, 3, ~0U, 0)), "close_range");
  marker("@@begin");
  int fd = must(creat("c.dat", 0644), "creat");                          // 3
  must(static_cast<int>(pwritev(fd, two, 2, 0)), "pwritev");
  int high = must(fcntl(fd, F_DUPFD_CLOEXEC, 10), "F_DUPFD_CLOEXEC");   // 10
  must(static_cast<int>(write(high, small, 3)), "write dup");
  int other = must(open("c.dat", O_RDONLY), "open other");              // 4
  must(dup2(other, high), "dup2");                                       // 10 now shares 4's entry
  must(static_cast<int>(read(high, small, 5)), "read dup2");
  must(dup3(fd, 11, O_CLOEXEC), "dup3");
  close(fd);
  close(11);
  close(other);
  close(high);

  fd = must(open("c.dat", O_RDONLY), "open");  // 3
  iovec halves[2] = {{small, 5}, {small + 5, 5}};
  must(static_cast<int>(preadv(fd, halves, 2, 2)), "preadv");
  int ends[2];
  must(pipe(ends), "pipe");  // 4 and 5, made by a call the capture does not stop on
  loff_t from = 1;
  must(static_cast<int>(splice(fd, &from, ends[1], nullptr, 4, 0)), "splice");
  loff_t end = 20;  // c.dat's size: nothing to move
  if (splice(fd, &end, ends[1], nullptr, 4, 0) != 0) return 3;
  must(static_cast<int>(read(ends[0], small, 4)), "read pipe");

  open_how how{};
  how.flags = O_CREAT | O_WRONLY | O_TRUNC;
  how.mode = 0644;
  must(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "o2.dat", &how, sizeof how)), "openat2");  // 6

  std::string deep = "a-directory-with-a-rather-long-name/and-another-one-below-it";
  mkdir("a-directory-with-a-rather-long-name", 0755);
  mkdir(deep.c_str(), 0755);
  must(open((deep + "/file-at-the-end.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644), "long");  // 7

  mkdir("gone", 0755);
  unlinkat(AT_FDCWD, "gone", AT_REMOVEDIR);  // a directory: no delete record
  unlink("o2.dat");
  marker("@@end");
  return 0;
}

int thread_exec(const char* self) {
  char small[16] = "0123456789";
  marker("@@begin");
  int fd = must(open("data.bin", O_CREAT | O_RDWR, 0644), "open");  // 3, kept over the exec
  must(static_cast<int>(write(fd, small, 10)), "write");
  must(static_cast<int>(lseek(fd, 0, SEEK_SET)), "lseek");
  std::thread runner([self] { execl(self, self, "after-exec", ".", static_cast<char*>(nullptr)); });
  runner.join();  // never returns: the exec replaces the whole process
  return 9;
}

int untraced_child() {
  marker("@@begin");
  long child = syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0);
  if (child == 0) {
    char small[8];
    int fd = open("data.bin", O_CREAT | O_RDWR, 0644);
    if (fd < 0 || read(fd, small, sizeof small) < 0) std::_Exit(7);
    close(fd);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(static_cast<pid_t>(child), &status, 0);
  marker("@@end");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 8;
}

int close_range_closing_nothing(int which) {
  struct Range {
    unsigned first, last, flags;
  };
  constexpr Range kRanges[] = {{0x80000000U, ~0U, 0}, {3, 3, 0x80}, {4, 3, 0}};
  if (which < 0 || which > 2) return 2;
  char small[8];
  marker("@@begin");
  int fd = must(open("data.bin", O_CREAT | O_RDWR, 0644), "open");  // 3
  const Range& r = kRanges[which];
  syscall(SYS_close_range, r.first, r.last, r.flags);
  must(open("other.bin", O_CREAT | O_RDWR, 0644), "open");  // 4: descriptor 3 is still open
  must(static_cast<int>(read(fd, small, sizeof small)), "read");
  close(fd);
  close(4);
  marker("@@end");
  return 0;
}

int close_range_closing_files() {
  char small[8];
  marker("@@begin");
  must(open("data.bin", O_CREAT | O_RDWR, 0644), "open");   // 3
  must(open("other.bin", O_CREAT | O_RDWR, 0644), "open");  // 4
  must(dup(3), "dup");                                      // 5: data.bin again
  must(static_cast<int>(syscall(SYS_close_range, 3, 5, 0)), "close_range");
  int fd = must(open("third.bin", O_CREAT | O_RDWR, 0644), "open");  // 3
  must(static_cast<int>(read(fd, small, sizeof small)), "read");
  close(fd);
  marker("@@end");
  return 0;
}

int huge_writes() {
  char small[8] = "0123456";
  int fd = must(open("data.bin", O_CREAT | O_RDWR, 0644), "open");
  marker("@@begin");
  syscall(SYS_write, fd, small, ~0UL);
  marker("@@next");
  iovec parts[2] = {{small, ~0UL / 2}, {small, ~0UL / 2 + 2}};  // their sum wraps round to 0
  syscall(SYS_writev, fd, parts, 2);
  marker("@@end");
  return 0;
}

int shared_table_child() {
  char small[8];
  marker("@@begin");
  must(open("one.bin", O_CREAT | O_RDWR, 0644), "open");  // 3
  // The kernel reports this clone as a fork (its exit signal is SIGCHLD), yet the child
  // shares the descriptor table: what it does to descriptor 3 is the parent's too.
  long child = syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0);
  if (child == 0) {
    close(3);
    std::_Exit(open("two.bin", O_CREAT | O_RDWR, 0644) == 3 ? 0 : 7);
  }
  int status = 0;
  waitpid(static_cast<pid_t>(child), &status, 0);
  must(static_cast<int>(read(3, small, sizeof small)), "read");
  close(3);
  marker("@@end");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 8;
}

// int $0x80: the 32-bit way into the kernel, with the i386 call numbers and 32-bit
// arguments (so what they point at must lie below 4 GiB).
long call32(long nr, long a = 0, long b = 0, long c = 0) {
  long result;
  asm volatile("int $0x80" : "=a"(result) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory", "r8", "r9", "r10", "r11");
  return result;
}

int int80_calls() {
  constexpr long kOpen = 5, kWrite = 4, kClose = 6, kUnlink = 10, kWritev = 146;  // the i386 numbers
  auto* low = static_cast<char*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  if (low == MAP_FAILED) return 2;
  std::strcpy(low, "i386.txt");
  std::strcpy(low + 64, "hello");
  auto address = [](const char* p) { return static_cast<long>(reinterpret_cast<std::uintptr_t>(p)); };
  marker("@@begin");
  long fd = call32(kOpen, address(low), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 3;
  if (call32(kWrite, fd, address(low + 64), 5) != 5) return 4;
  // A 32-bit iovec is two 4-byte words: "hel" and "lo" make one write of 5 bytes.
  std::uint32_t parts[4] = {static_cast<std::uint32_t>(address(low + 64)), 3,
                            static_cast<std::uint32_t>(address(low + 67)), 2};
  std::memcpy(low + 128, parts, sizeof parts);
  if (call32(kWritev, fd, address(low + 128), 2) != 5) return 4;
  call32(kClose, fd);
  call32(kUnlink, address(low));
  marker("@@end");
  return 0;
}

int io_uring_set_up() {
  std::uint8_t params[120] = {};  // struct io_uring_params, all zero
  long fd = syscall(SYS_io_uring_setup, 4, params);
  const bool refused = fd < 0 && errno == ENOSYS;
  std::printf("%s\n", fd >= 0 ? "set up" : refused ? "ENOSYS" : std::strerror(errno));
  std::fflush(stdout);
  if (fd >= 0) close(static_cast<int>(fd));
  // As a program that prefers io_uring does, the plain calls where the kernel has none.
  if (refused) {
    int out = must(open("uring-fallback.txt", O_CREAT | O_TRUNC | O_WRONLY, 0644), "fallback");
    must(static_cast<int>(write(out, "fallback\n", 9)), "fallback write");
    close(out);
  }
  return 0;
}

int aio_set_up() {
  unsigned long context = 0;
  const long made = syscall(SYS_io_setup, 8, &context);
  const bool refused = made < 0 && errno == ENOSYS;
  std::printf("%s\n", made == 0 ? "set up" : refused ? "ENOSYS" : std::strerror(errno));
  std::fflush(stdout);
  if (made == 0) syscall(SYS_io_destroy, context);
  if (refused) {
    int out = must(open("aio-fallback.txt", O_CREAT | O_TRUNC | O_WRONLY, 0644), "fallback");
    must(static_cast<int>(write(out, "fallback\n", 9)), "fallback write");
    close(out);
  }
  return 0;
}

int old_listing() {
  mkdir("old", 0755);
  close(must(open("old/a", O_CREAT | O_WRONLY, 0644), "a"));
  close(must(open("old/b", O_CREAT | O_WRONLY, 0644), "b"));
  marker("oldlist.begin");
  int dir = must(open("old", O_RDONLY | O_DIRECTORY), "old");
  // A small buffer: the four entries take two calls, and a third finds the end.
  alignas(8) char buffer[64];
  long got = 0;
  int calls = 0;
  while ((got = syscall(SYS_getdents, dir, buffer, sizeof buffer)) > 0) ++calls;
  close(dir);
  marker("oldlist.end");
  return got == 0 && calls >= 2 ? 0 : 3;
}

int swap_names(int opens) {
  must(open("opened.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), "create");
  close(3);
  static char path[16] = "opened.txt";
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load(std::memory_order_relaxed)) {
      std::memcpy(path, "NOTOPENED\0", 11);
      asm volatile("" ::: "memory");  // both stores happen, the first is seen by the others
      std::memcpy(path, "opened.txt", 11);
      asm volatile("" ::: "memory");
    }
  });
  marker("@@begin");
  // At least one open must find the file for the run to show anything: a swapper the
  // scheduler holds with the wrong name in place can fail every one of a fixed number.
  int worked = 0;
  for (int i = 0; i < opens || (worked == 0 && i < opens * 1000); ++i) {
    int fd = open(path, O_RDONLY);
    if (fd >= 0) {
      close(fd);
      ++worked;
    }
  }
  done = true;
  swapper.join();
  marker("@@end");
  std::printf("opened %d\n", worked);
  return 0;
}

int ask(const char* socket_path, char letter) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
  send(s, &letter, 1, MSG_NOSIGNAL);
  char answer[64];
  const ssize_t n = read(s, answer, sizeof answer);
  close(s);
  return n <= 0 ? 0 : 3;  // closed (or reset), nothing said
}

// Each name in a page of its own. Touching a page of a file brings its neighbours in
// too (the kernel maps what it has around a fault): each call below is the first touch
// of its name's surroundings, or its page is given back just before.
alignas(4096) const char kColdDeleted[4096] = "cold-created.txt";
alignas(4096) const char kColdProgram[4096] = "/bin/true";
alignas(4096) const char kColdRelative[4096] = "true";
alignas(4096) const char kColdDropped[4096] = "cold-dropped.txt";
constexpr std::size_t kPage = 4096;

void drop_page(const void* p) {
  auto at = reinterpret_cast<std::uintptr_t>(p) & ~(kPage - 1);
  madvise(reinterpret_cast<void*>(at), kPage, MADV_DONTNEED);
}

/// Runs `body` in a child just forked, whose page table holds none of the program's
/// file-backed pages yet, and waits for it.
template <typename Body>
void in_fresh_child(Body body) {
  pid_t child = fork();
  if (child == 0) std::_Exit(body());
  waitpid(child, nullptr, 0);
}

int cold_names() {
  marker("@@begin");
  const std::string created = "cold-created.txt";
  close(must(open(created.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644), "create"));
  // Literals of the program, first touched by the call in a child just made.
  in_fresh_child([] {
    unlink(kColdDeleted);
    return 0;
  });
  in_fresh_child([] {
    execl(kColdProgram, kColdProgram, static_cast<char*>(nullptr));
    return 7;
  });
  in_fresh_child([] {
    int bin = must(open("/bin", O_RDONLY | O_DIRECTORY), "open /bin");
    char* const args[] = {const_cast<char*>(kColdRelative), nullptr};
    drop_page(kColdRelative);
    syscall(SYS_execveat, bin, kColdRelative, args, environ, 0);
    return 7;
  });
  // A page given back: the next touch, the kernel's own included, reads it in again.
  const std::string dropped = "cold-dropped.txt";
  close(must(open(dropped.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644), "create dropped"));
  drop_page(kColdDropped);
  unlink(kColdDropped);
  // Names in a file, each page mapped alone and never read through the mapping.
  const std::string names[] = {"mapped.txt", "mapped.txt", "/bin/true", "names.bin", "missing.txt"};
  std::string content;
  for (const std::string& name : names) {
    std::string page = name;
    page.resize(kPage, '\0');
    content += page;
  }
  int fd = must(open("names.bin", O_CREAT | O_TRUNC | O_RDWR, 0644), "names");
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 2;
  const char* mapped[std::size(names)];
  for (std::size_t i = 0; i < std::size(names); ++i) {
    void* at = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(i * kPage));
    if (at == MAP_FAILED) return 2;
    mapped[i] = static_cast<const char*>(at);
  }
  close(fd);
  close(must(open(mapped[0], O_CREAT | O_TRUNC | O_WRONLY, 0644), "create mapped"));
  unlink(mapped[1]);
  in_fresh_child([&mapped] {
    execl(mapped[2], mapped[2], static_cast<char*>(nullptr));
    return 7;
  });
  // An exec that fails (the file is no program) is recorded with its name; a delete of
  // no file too.
  if (execl(mapped[3], mapped[3], static_cast<char*>(nullptr)) == 0) return 3;
  unlink(mapped[4]);
  unlink("names.bin");
  marker("@@end");
  return 0;
}

// `count` times a child opens a file close-on-exec and execs /bin/true, whose exec is
// the file's last close, while a second child opens, reads and closes files of its own
// without pause: its opens fall between the execs and their returns.
int exec_closes(int count) {
  pid_t reader = fork();
  if (reader < 0) return 3;
  if (reader == 0) {
    for (;;) {
      int fd = open("read.txt", O_RDONLY | O_CREAT, 0644);
      char c;
      if (fd >= 0 && read(fd, &c, 1) < 0) _exit(3);
      close(fd);
    }
  }
  for (int i = 0; i < count; ++i) {
    pid_t child = fork();
    if (child == 0) {
      if (open("held.txt", O_RDONLY | O_CREAT | O_CLOEXEC, 0644) < 0) _exit(3);
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return 3;
  }
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  return 0;
}

int held_fd(int fd) {
  char buffer[16];
  marker("heldfd.begin");
  must(static_cast<int>(read(fd, buffer, 10)), "read held");
  must(static_cast<int>(lseek(fd, 0, SEEK_SET)), "seek held");
  int copy = must(dup(fd), "dup held");
  must(static_cast<int>(read(copy, buffer, 10)), "read copy");
  close(copy);
  close(fd);
  // A descriptor made by a call that names no path: the handle of a file of this folder.
  close(must(open("data.txt", O_CREAT | O_WRONLY, 0644), "data"));
  // struct file_handle ends in a flexible array: it is laid over bytes of its own.
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  must(name_to_handle_at(AT_FDCWD, "data.txt", handle, &mount_id, 0), "name_to_handle_at");
  int folder = must(open(".", O_RDONLY | O_DIRECTORY), "folder");
  int by_handle = must(open_by_handle_at(folder, handle, O_RDONLY), "open_by_handle_at");
  close(folder);
  if (read(by_handle, buffer, 10) != 0) return 3;
  close(by_handle);
  marker("heldfd.end");
  return 0;
}

int refuse_bpf_loads(char** program) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bpf, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BPF_PROG_LOAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::perror("seccomp");
    return 2;
  }
  execv(program[0], program);
  std::perror(program[0]);
  return 127;
}

int no_file() {
  marker("nofile.begin");
  char* const* unreadable = reinterpret_cast<char* const*>(static_cast<std::uintptr_t>(8));
  if (syscall(SYS_execve, "/bin/true", unreadable, nullptr) == 0 || errno != EFAULT) return 3;
  if (unlinkat(77, "gone.txt", 0) == 0 || errno != EBADF) return 3;
  marker("nofile.end");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "ask") == 0) return ask(argv[2], argv[3][0]);
  if (argc >= 3 && std::strcmp(argv[1], "refuse-bpf-loads") == 0) return refuse_bpf_loads(argv + 2);
  if (argc >= 3) {
    if (chdir(argv[2]) != 0) return 2;
    std::string mode = argv[1];
    if (mode == "calls") return calls(argv[0]);
    if (mode == "after-exec") return after_exec();
    if (mode == "untraced") return untraced_child();
    if (mode == "shared-table") return shared_table_child();
    if (mode == "huge-write") return huge_writes();
    if (mode == "close-range" && argc >= 4) return close_range_closing_nothing(std::atoi(argv[3]));
    if (mode == "close-range-closes") return close_range_closing_files();
    if (mode == "more") return more_calls();
    if (mode == "thread-exec") return thread_exec(argv[0]);
    if (mode == "churn" && argc >= 4) return churn(std::atoi(argv[3]));
    if (mode == "int80") return int80_calls();
    if (mode == "io-uring") return io_uring_set_up();
    if (mode == "swap-names" && argc >= 4) return swap_names(std::atoi(argv[3]));
    if (mode == "cold-names") return cold_names();
    if (mode == "no-file") return no_file();
    if (mode == "held-fd" && argc >= 4) return held_fd(std::atoi(argv[3]));
    if (mode == "aio") return aio_set_up();
    if (mode == "old-listing") return old_listing();
    if (mode == "exec-closes" && argc >= 4) return exec_closes(std::atoi(argv[3]));
  }
  if (argc == 2 && std::strcmp(argv[1], "block") == 0) {
    char c;
    while (read(0, &c, 1) > 0) {
      // Standard output is not recorded: a line read is told there.
      if (c == '\n' && write(1, "read\n", 5) != 5) return 2;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: capture_probe calls|after-exec|churn DIR [N] | block | ask SOCKET C\n");
  return 2;
}
