/*
 * Starts programs with fork and execv and talks to them from a single thread through a poll loop.
 * The parent keeps its ends of the pipes, or the pseudo-terminal's master, and the member waits
 * run through pump, which gathers output in texts_, sends what is left of pending_ and looks
 * whether the child has ended. Input is queued and moves only while something pumps, so a caller
 * has to write or wait for data to flow. The one-shot helpers build a Process, close its input and
 * wait for its end.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "tests/support/files.h"

namespace suite_test {
namespace {

// Monotonic, so that setting the wall clock neither shortens nor stretches a deadline.
std::int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The -1 makes a second close do nothing, and poll passes over a negative descriptor.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  explicit Pipe(bool wanted) {
    if (!wanted) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    read = fds[0];
    write = fds[1];
  }
};

/// Opens `path` onto descriptor `target` in the child; false when it cannot.
bool open_onto(const std::string& path, int flags, int target) {
  const int fd = open(path.c_str(), flags, 0644);
  return fd >= 0 && dup2(fd, target) >= 0;
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const RunOptions& options, const Pipe& in,
                             const Pipe& out, const Pipe& err, const std::string& terminal) {
  // As a shell starts a command: every signal at its default, none blocked.
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  // The signal mask outlives execv, so it has to be emptied here.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  bool ok = true;
  if (!terminal.empty()) {
    // A session leader's first terminal opened becomes its controlling terminal.
    ok = setsid() >= 0 && open_onto(terminal, O_RDWR, 0);
  } else if (!options.stdin_from.empty()) {
    ok = open_onto(options.stdin_from, O_RDONLY, 0);
  } else {
    // The copy made by dup2 has no close-on-exec flag, so it stays open across execv.
    ok = dup2(in.read, 0) >= 0;
  }
  ok = ok && (options.stdout_to.empty() ? dup2(out.write, 1) >= 0
                                        : open_onto(options.stdout_to, O_WRONLY | O_CREAT | O_TRUNC, 1));
  ok = ok && (options.stderr_to.empty() ? dup2(err.write, 2) >= 0
                                        : open_onto(options.stderr_to, O_WRONLY | O_CREAT | O_TRUNC, 2));
  if (!ok) _exit(127);
  // Comes after the redirections, which still need the pipe ends above 2. It also removes
  // inherited descriptors that lack close-on-exec.
  syscall(SYS_close_range, 3, ~0U, 0);
  // The redirection files are already open, so their relative paths count from the parent's
  // folder, while a relative argv[0] counts from `cwd`.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // The order matters: once setuid has given up root, changing the groups would be refused.
  if (options.user &&
      (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 || setuid(*options.user) != 0)) {
    _exit(127);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from the
  // parent, which would otherwise run or be printed twice.
  _exit(127);
}

/// Writes without letting a reader that went away end the test process.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  const ssize_t n = ::write(fd, data, size);
  // Kept because restoring the handler may change errno, and pump decides by it whether the reader
  // is gone.
  const int error = errno;
  sigaction(SIGPIPE, &previous, nullptr);
  errno = error;
  return n;
}

}  // namespace

namespace {

/// The controlling side of a new pseudo-terminal, ready for its other side to be opened;
/// -1 when the machine gives none.
int open_terminal_master() {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr)) close_fd(master);
  return master;
}

}  // namespace

bool pseudo_terminals_available() {
  int master = open_terminal_master();
  const bool usable = master >= 0;
  close_fd(master);
  return usable;
}

Process::Process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("Process: no program");
  std::string terminal;
  if (options.terminal) {
    terminal_ = open_terminal_master();
    if (terminal_ < 0) throw std::runtime_error("cannot make a pseudo-terminal");
    terminal = ptsname(terminal_);
    // O_NOCTTY keeps the terminal from becoming the test process's own; the child opens it again
    // by name.
    terminal_slave_ = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  Pipe in(!options.terminal && options.stdin_from.empty());
  Pipe out(options.stdout_to.empty());
  Pipe err(options.stderr_to.empty());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) exec_child(argv, options, in, out, err, terminal);
  // The child's ends have to be closed here: while a writing end is open in this process, reading
  // never meets the end of the output.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  out_ = out.read;
  err_ = err.read;
  if (options.terminal) {
    input_ = terminal_;
    input_is_terminal_ = true;
  } else {
    input_ = in.write;
  }
  // pump offers all pending input in one call. A blocking write could stall on a full pipe while
  // the child stalls on output that nobody reads.
  if (input_ >= 0) fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
  pending_ = options.input;
}

Process::~Process() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  // In terminal mode `input_` and `terminal_` are the same descriptor, so it is closed once,
  // through `terminal_`.
  if (!input_is_terminal_) close_fd(input_);
  close_fd(out_);
  close_fd(err_);
  close_fd(terminal_);
  close_fd(terminal_slave_);
}

bool Process::write(std::string_view bytes) {
  if (input_ < 0) return false;
  // New bytes go behind any still unsent, which keeps the input in order.
  pending_.append(bytes);
  const std::int64_t deadline = now_ms() + 60 * 1000;
  while (!pending_.empty() && input_ >= 0 && now_ms() < deadline) pump(10);
  return pending_.empty();
}

void Process::close_input() {
  if (input_is_terminal_) return;
  // pump closes the pipe later if input is still queued.
  close_input_when_written_ = true;
  if (pending_.empty()) close_fd(input_);
}

void Process::close_output() { close_fd(out_); }

// After reaping, the pid may belong to another process, so nothing is sent to it.
bool Process::signal(int number) { return !reaped_ && kill(pid_, number) == 0; }

// The values of Stream index texts_ in the same order as the readers in pump.
const std::string& Process::text(Stream stream) const { return texts_[static_cast<int>(stream)]; }

// One round: waits up to `wait_ms` for a descriptor, reads at most 64 KiB from each ready output,
// tries one write, then checks for the child's end without blocking.
void Process::pump(int wait_ms) {
  // The input takes part only while something is pending; otherwise a writable pipe would wake
  // poll at once in each round.
  pollfd fds[4] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {terminal_, POLLIN, 0}, {pending_.empty() ? -1 : input_, POLLOUT, 0}};
  if (poll(fds, 4, wait_ms) < 0) return;
  int* readers[3] = {&out_, &err_, &terminal_};
  for (int i = 0; i < 3; ++i) {
    // A hang-up also leads to a read, since data may still be buffered and the end shows only as a
    // read of 0.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char chunk[65536];
    const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      texts_[i].append(chunk, static_cast<std::size_t>(n));
    } else if (i < 2 && (n == 0 || (errno != EINTR && errno != EAGAIN))) {
      // Only the two pipes are closed here, and wait looks for their -1. The terminal stays open
      // until the destructor.
      close_fd(*readers[i]);
    }
  }
  if (fds[3].fd >= 0 && (fds[3].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    const ssize_t n = write_quietly(input_, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      pending_.clear();  // nobody reads it any more
      if (!input_is_terminal_) close_fd(input_);
    }
  }
  if (pending_.empty() && close_input_when_written_) close_fd(input_);
  reap(false);
}

// Without `block`, waitpid gives 0 while the child runs, and the result is false. The status can
// be collected once, so `reaped_` guards against asking again.
bool Process::reap(bool block) {
  if (reaped_) return true;
  for (;;) {
    const pid_t done = waitpid(pid_, &wait_status_, block ? 0 : WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return true;
    }
    if (done < 0 && errno == EINTR) continue;
    return false;
  }
}

bool Process::wait_until(const std::function<bool()>& condition, int seconds) {
  const std::int64_t deadline = now_ms() + static_cast<std::int64_t>(seconds) * 1000;
  pump(0);  // the condition looks at what has come by now
  for (;;) {
    if (condition()) return true;
    const std::int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    // Rounds of at most 20 ms, because the child's end wakes no descriptor by itself when its
    // outputs are already closed.
    pump(static_cast<int>(std::min<std::int64_t>(left, 20)));
  }
}

bool Process::wait_for(Stream stream, std::string_view part, std::size_t times, int seconds) {
  return wait_until(
      [&] {
        const std::string& seen = text(stream);
        std::size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches count: "aa" is
        // found twice in "aaa".
        for (std::size_t at = seen.find(part); at != std::string::npos && n < times; at = seen.find(part, at + 1)) ++n;
        return n >= times;
      },
      seconds);
}

std::optional<ProcessResult> Process::wait(int seconds) {
  // Both are needed: output can remain in a pipe after the child's end, and a grandchild can hold
  // a pipe open. An output sent to a file is -1 from the start.
  if (!wait_until([&] { return out_ < 0 && err_ < 0 && reaped_; }, seconds)) return std::nullopt;
  if (!input_is_terminal_) close_fd(input_);
  pump(0);  // what the terminal still holds
  return result();
}

ProcessResult Process::kill_and_wait() {
  if (!reaped_) kill(pid_, SIGKILL);
  reap(true);
  pump(0);
  return result();
}

ProcessResult Process::wait_or_kill(int seconds) {
  if (std::optional<ProcessResult> r = wait(seconds)) return *r;
  ProcessResult r = kill_and_wait();
  // A child that exits just before the kill would keep its own status, so a missed limit is marked
  // here.
  r.status = -1;
  return r;
}

ProcessResult Process::result() const {
  ProcessResult r;
  r.status = reaped_ && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
  r.signal = reaped_ && WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
  r.out = texts_[0];
  r.err = texts_[1];
  return r;
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  Process process(argv, options);
  process.close_input();
  return process.wait_or_kill(options.timeout_seconds);
}

ProcessResult run_shell(const std::string& command, const RunOptions& options) {
  return run_process({"/bin/sh", "-c", command}, options);
}

bool wait_until(const std::function<bool()>& condition, int seconds) {
  const std::int64_t deadline = now_ms() + static_cast<std::int64_t>(seconds) * 1000;
  for (;;) {
    // Looks before checking the time, so 0 seconds still gives one look.
    if (condition()) return true;
    if (now_ms() >= deadline) return false;
    usleep(10 * 1000);
  }
}

bool wait_for_text_in(const std::string& path, std::string_view text, int seconds) {
  return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, seconds);
}

bool wait_until_sleeping(pid_t pid, int seconds) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return wait_until(
      [&] {
        std::error_code error;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
          // The state follows the command name's closing parenthesis.
          const std::string stat = read_file(task.path() / "stat");
          // The name may itself hold parentheses, hence the last one. In "12 (a b) S 1" it is at
          // index 7 and the state at 9.
          const std::size_t paren = stat.rfind(')');
          if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
          any = true;
        }
        // A missing task folder yields no entries and must not pass for a sleeping process.
        return any && !error;
      },
      seconds);
}

std::string program_path(const std::string& name) { return std::string(SUITE_BIN_DIR) + "/" + name; }

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace suite_test
