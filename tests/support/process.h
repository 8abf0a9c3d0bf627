// Running a built program (or a shell command) as a separate process, for the tests
// that check what users see: exit status, standard output and standard error. A process
// runs to its end (run_process), or in the background (Process) while the test talks to
// it: writes to its input or types at its terminal, waits for what it prints, signals it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace suite_test {

struct ProcessResult {
  int status = -1;  ///< the exit status; -1 when the process did not exit (a signal, the time limit)
  std::string out;  ///< standard output
  std::string err;  ///< standard error
  int signal = 0;   ///< the signal that ended it; 0 when it exited
};

struct RunOptions {
  /// Standard input: these bytes through a pipe. run_process then closes the pipe;
  /// a Process keeps it open for more (Process::write, Process::close_input).
  std::string input{};
  /// Standard input from this file (for example /dev/null) instead of a pipe.
  std::string stdin_from{};
  /// Standard input is a new pseudo-terminal, the process's controlling terminal in a
  /// session of its own; what the process shows on it is read back (Stream::terminal).
  bool terminal = false;
  std::string cwd{};  ///< the working directory; empty for this process's own
  /// Variables set in the process's environment, or removed where the value is nullopt.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  /// Standard output goes to this file (created or emptied) instead of `out`.
  std::string stdout_to{};
  /// Standard error goes to this file (created or emptied) instead of `err`.
  std::string stderr_to{};
  /// Runs as this user, with the group of the same number and no supplementary groups.
  std::optional<uid_t> user{};
  int timeout_seconds = 120;  ///< run_process: a process that runs longer is killed (status -1)
};

/// Whether this machine gives pseudo-terminals (a container without /dev/pts may not):
/// a test that needs one skips without it instead of failing.
bool pseudo_terminals_available();

/// What a background process has printed, by where it printed it.
enum class Stream { out, err, terminal };

/// A program started in the background. Only the standard handles are passed on, so the
/// handle numbers it sees are its own, and every signal is at its default, as a shell
/// starts a command. Its outputs are read whenever the test waits on it, so that no pipe
/// fills up and stalls it. A process still running when the object goes is killed.
class Process {
 public:
  /// Starts argv[0] (a path) with the arguments that follow; a program that cannot be
  /// started ends at once with status 127.
  explicit Process(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// Sends `bytes` to standard input (the pipe, or typed at the terminal), reading the
  /// outputs meanwhile; false when the input is closed or does not take them in a minute.
  bool write(std::string_view bytes);
  /// Closes the pipe of standard input once what was written has gone: the process then
  /// sees its end.
  void close_input();
  /// Closes this end of the standard output pipe: the process's reader has gone away.
  void close_output();
  /// Sends signal `number`; false when it cannot be sent.
  bool signal(int number);

  /// What the process printed so far.
  const std::string& text(Stream stream) const;
  const std::string& out() const { return text(Stream::out); }
  const std::string& err() const { return text(Stream::err); }

  /// Reads the outputs until `condition()` holds; false when it does not within `seconds`
  /// (with 0, one look at what has come by now).
  bool wait_until(const std::function<bool()>& condition, int seconds = 60);
  /// Reads the outputs until `stream` holds `part` `times` times; false when it does not
  /// within `seconds`.
  bool wait_for(Stream stream, std::string_view part, std::size_t times = 1, int seconds = 60);

  /// Waits for the process to end and its outputs to close: the result, or nullopt when
  /// that does not happen within `seconds` (the process may still run).
  std::optional<ProcessResult> wait(int seconds = 120);
  /// Kills the process (if it still runs) and returns what it printed; status -1.
  ProcessResult kill_and_wait();
  /// wait(), and a process that has not ended within `seconds` killed: status -1.
  ProcessResult wait_or_kill(int seconds = 120);

 private:
  void pump(int wait_ms);
  bool reap(bool block);
  ProcessResult result() const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  int input_ = -1;     ///< the pipe's writing end, or the terminal's master side
  int out_ = -1;
  int err_ = -1;
  int terminal_ = -1;  ///< the terminal's master side, read from
  int terminal_slave_ = -1;  ///< held open so the master never sees a hang-up
  bool input_is_terminal_ = false;
  bool close_input_when_written_ = false;
  std::string pending_;  ///< input not yet taken
  std::string texts_[3];
};

/// Runs argv[0] (a path) with the arguments that follow, to its end. The outputs are
/// read until both are closed: a program that leaves a child holding them is waited
/// for too.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Runs `command` with /bin/sh -c.
ProcessResult run_shell(const std::string& command, const RunOptions& options = {});

/// Waits until `condition()` holds, looking at it often; false when it does not within
/// `seconds`. A loaded machine only makes the wait longer, never the test wrong.
bool wait_until(const std::function<bool()>& condition, int seconds = 60);

/// Waits until the file `path` holds `text`.
bool wait_for_text_in(const std::string& path, std::string_view text, int seconds = 60);

/// Waits until every thread of process `pid` sleeps (in a wait for input, a lock, a
/// signal): the process then has taken everything sent to it so far.
bool wait_until_sleeping(pid_t pid, int seconds = 60);

/// The path of a program the build made ("tallyro" -> <build>/bin/tallyro).
std::string program_path(const std::string& name);

/// `text` quoted for /bin/sh.
std::string shell_quoted(const std::string& text);

}  // namespace suite_test
