#include "platform/linux/console_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

LinuxConsole::~LinuxConsole() {
  if (terminal_) std::fclose(terminal_);
}

std::optional<char> LinuxConsole::read_one_byte() {
  for (;;) {
    // poll, unlike read, is never restarted after a handler (SA_RESTART or not), so a
    // signal that comes while we wait is seen here. Signals stay blocked from the check
    // until ppoll waits, so one arriving in between is not missed.
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    if (stop_ && stop_()) {
      ::sigprocmask(SIG_SETMASK, &old, nullptr);
      return std::nullopt;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = ::ppoll(&input, 1, nullptr, &old);
    int error = errno;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (ready < 0) {
      if (error == EINTR) continue;  // the check above decides whether to go on waiting
      return std::nullopt;
    }
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return std::nullopt;
  }
}

std::optional<char> LinuxConsole::read_key() {
  // Whatever was printed before the prompt must be on the screen before we wait.
  std::fflush(stdout);
  std::fflush(stderr);
  if (!::isatty(STDIN_FILENO)) return read_one_byte();

  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return read_one_byte();
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  std::optional<char> key = read_one_byte();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return key;
}

bool LinuxConsole::output_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

int LinuxConsole::screen_rows() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row < 3) return 25;
  return size.ws_row;
}

std::FILE* LinuxConsole::question_stream() {
  // On the screen already, or answered by a script that reads the output: no second place.
  if (::isatty(STDOUT_FILENO) || !::isatty(STDIN_FILENO)) return nullptr;
  if (!terminal_tried_) {
    terminal_tried_ = true;
    terminal_ = std::fopen("/dev/tty", "we");
  }
  if (terminal_) return terminal_;
  return ::isatty(STDERR_FILENO) ? stderr : nullptr;
}

}  // namespace platform
