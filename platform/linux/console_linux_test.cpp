// The console's wait for a key when a signal comes: it goes on, unless the program asked
// to stop waiting for that signal.
#include "platform/linux/console_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

volatile sig_atomic_t noted = 0;
extern "C" void note(int) { noted = 1; }

/// In a child with a pipe as standard input: a handled SIGUSR1 (not restarting calls) comes
/// while read_key waits, and a key 300 ms later. The child's status: 10 when the wait ended
/// with no key, 20 + the key's offset from 'a' when a key came, +100 when the handler never ran.
int key_wait_with_signal(bool stop_on_signal) {
  int keys[2], ready[2];
  if (::pipe(keys) != 0 || ::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(keys[0], STDIN_FILENO);
    ::close(keys[1]);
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
  if (::read(ready[0], &r, 1) != 1) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
  ::kill(pid, SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)!::write(keys[1], "k", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(keys[0]);  // held open so that the key can be written after a child that is gone
  ::close(keys[1]);
  ::close(ready[0]);
  ::close(ready[1]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LinuxConsole, ASignalEndsTheWaitOnlyWhereTheProgramAskedForIt) {
  EXPECT_EQ(key_wait_with_signal(false), 20 + ('k' - 'a'));  // the analyser's prompts: the key still counts
  EXPECT_EQ(key_wait_with_signal(true), 10);
}

}  // namespace
