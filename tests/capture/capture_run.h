// Running VIGILUX and reading back what it logged, for the tests of real captures.
#pragma once

#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace capture_test {

using suite_test::Process;
using suite_test::ProcessResult;
using suite_test::read_file;
using suite_test::RunOptions;
using suite_test::Stream;
using suite_test::TempDir;
using suite_test::wait_for_text_in;
using suite_test::wait_until;
using suite_test::wait_until_sleeping;

/// The records of a capture log as the reader loop gives them.
std::vector<capture_log::RawRecord> read_log(const std::string& path);

/// One record as a line of text: the function code in hex, then its fields
/// ("3F h3 e0 100", "3D h3 e1 /tmp/x/data.bin", "41 name", "4F", "FF").
std::string describe(const capture_log::RawRecord& record);
std::vector<std::string> describe_log(const std::string& path);

/// Runs `command` with /bin/sh (the kit's runner) and returns its exit status (-1 if it
/// did not exit). What it printed goes on to the test's own output, where a failure's
/// reason is looked for. The time limit is the test's own: captures are slow under the
/// sanitizers on a loaded machine.
int shell_status(const std::string& command);

/// Options for a VIGILUX started in the background: standard input from /dev/null,
/// standard output to `output`, standard error to /dev/null. It is idle once
/// suite_test::wait_until_sleeping says so: it has taken every event sent to it so far
/// (with BPF the events reach it through a ring buffer, after the traced call has gone on).
RunOptions in_background(const std::string& output);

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
