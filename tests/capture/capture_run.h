// Running VIGILUX and reading back what it logged, for the tests of real captures.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "tests/support/files.h"

namespace capture_test {

using suite_test::read_file;
using suite_test::TempDir;

/// The records of a capture log as the reader loop gives them.
std::vector<capture_log::RawRecord> read_log(const std::string& path);

/// One record as a line of text: the function code in hex, then its fields
/// ("3F h3 e0 100", "3D h3 e1 /tmp/x/data.bin", "41 name", "4F", "FF").
std::string describe(const capture_log::RawRecord& record);
std::vector<std::string> describe_log(const std::string& path);

/// Runs `command` with /bin/sh, given only the standard handles, and returns its exit
/// status (-1 if it did not exit).
int run_shell(const std::string& command);

/// Closes every descriptor above 2 (in a child about to exec).
void close_descriptors_above_standard();

/// Starts `argv` in the background, standard input from /dev/null, standard output to
/// `output` and standard error to /dev/null; -1 if it could not be started.
pid_t start_program(const std::vector<std::string>& argv, const std::string& output);

/// Waits, up to a minute, until the file `path` holds `text`.
bool wait_for_text(const std::string& path, const std::string& text);

/// Waits, up to a minute, until every thread of process `pid` sleeps in a wait. VIGILUX
/// is then idle: it has taken every event sent to it so far (with BPF the events reach
/// it through a ring buffer, after the traced call has gone on).
bool wait_until_idle(pid_t pid);

/// `text` without the line that names the capture path ("VIGILUX: capturing with ...").
std::string without_path_line(const std::string& text);

/// True in the run of these tests through the BPF capture path.
bool bpf_run();

/// Paths of the built programs.
std::string vigilux_path();
std::string hexora_path();
std::string tallyro_path();
std::string probe_path();

}  // namespace capture_test
