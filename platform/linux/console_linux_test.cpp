// The console's wait for a key when a signal comes: it goes on, unless the program asked
// to stop waiting for that signal.
#include "platform/linux/console_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "tests/support/process.h"

namespace {

volatile sig_atomic_t noted = 0;
int noted_pipe = -1;  ///< where the handler tells the test that it ran
extern "C" void note(int) {
  noted = 1;
  (void)!::write(noted_pipe, "n", 1);
}

/// The console under test runs in a child, the one process whose standard input and
/// signal handler the test may replace: a pipe as standard input, a handled SIGUSR1 (not
/// restarting calls) once read_key sleeps in its wait, and a key once the handler has run.
/// The child's status: 10 when the wait ended with no key, 20 + the key's offset from 'a'
/// when a key came, +100 when the handler never ran; -1 when it did not end in a minute.
int key_wait_with_signal(bool stop_on_signal) {
  int keys[2], ready[2], handled[2];
  if (::pipe(keys) != 0 || ::pipe(ready) != 0 || ::pipe(handled) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(keys[0], STDIN_FILENO);
    ::close(keys[1]);
    noted_pipe = handled[1];
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    platform::LinuxConsole console;
    if (stop_on_signal) console.stop_waiting_when([] { return noted != 0; });
    (void)!::write(ready[1], "r", 1);
    std::optional<char> key = console.read_key();
    int status = key ? 20 + (*key - 'a') : 10;
    ::_exit(status + (noted ? 0 : 100));
  }
  char r;
  int status = -1;
  // Into the wait: after "ready" the child sleeps nowhere else.
  if (::read(ready[0], &r, 1) == 1 && suite_test::wait_until_sleeping(pid)) {
    ::kill(pid, SIGUSR1);
    if (::read(handled[0], &r, 1) == 1) (void)!::write(keys[1], "k", 1);
  }
  const bool ended = suite_test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (int fd : {keys[0], keys[1], ready[0], ready[1], handled[0], handled[1]}) ::close(fd);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LinuxConsole, ASignalEndsTheWaitOnlyWhereTheProgramAskedForIt) {
  EXPECT_EQ(key_wait_with_signal(false), 20 + ('k' - 'a'));  // the analyser's prompts: the key still counts
  EXPECT_EQ(key_wait_with_signal(true), 10);
}

}  // namespace
