// Running a built program (or a shell command) as a separate process, for the tests
// that check what users see: exit status, standard output and standard error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace suite_test {

struct ProcessResult {
  int status = -1;  ///< the exit status; -1 when the process did not exit (a signal, the time limit)
  std::string out;  ///< standard output
  std::string err;  ///< standard error
};

struct RunOptions {
  std::string input{};  ///< standard input, whole; the process then sees its end
  std::string cwd{};    ///< the working directory; empty for this process's own
  /// Variables set in the process's environment, or removed where the value is nullopt.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  /// Standard output goes to this file (created or emptied) instead of `out`.
  std::string stdout_to{};
  int timeout_seconds = 120;  ///< a process that runs longer is killed (status -1)
};

/// Runs argv[0] (a path) with the arguments that follow. Only the standard handles are
/// passed on, so the handle numbers a program sees are its own. The outputs are read
/// until both are closed: a program that leaves a child holding them is waited for too.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Runs `command` with /bin/sh -c.
ProcessResult run_shell(const std::string& command, const RunOptions& options = {});

/// The path of a program the build made ("tallyro" -> <build>/bin/tallyro).
std::string program_path(const std::string& name);

/// `text` quoted for /bin/sh.
std::string shell_quoted(const std::string& text);

}  // namespace suite_test
