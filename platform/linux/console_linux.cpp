#include "platform/linux/console_linux.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

std::optional<char> read_one_byte() {
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace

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

}  // namespace platform
