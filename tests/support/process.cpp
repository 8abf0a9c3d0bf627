#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace suite_test {
namespace {

std::int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    read = fds[0];
    write = fds[1];
  }
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const RunOptions& options, Pipe& in,
                             Pipe& out, Pipe& err, sighandler_t pipe_handler) {
  // The program gets SIGPIPE as the test process had it, not as the runner set it.
  signal(SIGPIPE, pipe_handler);
  if (!options.stdout_to.empty()) {
    const int file = open(options.stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || dup2(file, out.write) < 0) _exit(127);
  }
  if (dup2(in.read, 0) < 0 || dup2(out.write, 1) < 0 || dup2(err.write, 2) < 0) _exit(127);
  syscall(SYS_close_range, 3, ~0U, 0);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: no program");
  Pipe in, out, err;
  // A program that stops reading its input early is no fault of the test: its input
  // pipe then fails with EPIPE instead of ending the test process.
  const sighandler_t pipe_handler = signal(SIGPIPE, SIG_IGN);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) exec_child(argv, options, in, out, err, pipe_handler);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  // Writing the input while reading both outputs, so that no pipe fills up and stalls.
  fcntl(in.write, F_SETFL, O_NONBLOCK);
  ProcessResult result;
  std::size_t written = 0;
  if (options.input.empty()) close_fd(in.write);
  const std::int64_t deadline = now_ms() + static_cast<std::int64_t>(options.timeout_seconds) * 1000;
  bool timed_out = false;
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    const std::int64_t left = deadline - now_ms();
    if (left <= 0) {
      timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    if (poll(fds, 3, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(i == 0 ? out.read : err.read);
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(in.write, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (written == options.input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(in.write);
    }
  }
  close_fd(in.write);
  close_fd(out.read);
  close_fd(err.read);
  // Both outputs closed; the process itself may still run until the time limit.
  int status = -1;
  pid_t reaped;
  while ((reaped = waitpid(child, &status, timed_out ? 0 : WNOHANG)) == 0 || (reaped < 0 && errno == EINTR)) {
    if (now_ms() >= deadline) {
      timed_out = true;
      kill(child, SIGKILL);
    } else {
      usleep(1000);
    }
  }
  signal(SIGPIPE, pipe_handler);
  result.status = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProcessResult run_shell(const std::string& command, const RunOptions& options) {
  return run_process({"/bin/sh", "-c", command}, options);
}

std::string program_path(const std::string& name) { return std::string(SUITE_BIN_DIR) + "/" + name; }

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace suite_test
