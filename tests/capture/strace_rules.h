// The documented mapping from system calls to capture records, applied to strace's
// account of a run, so that a capture log and strace output of the same workload can be
// compared kind by kind: the opens by kind and name, the bytes read and written per file,
// the deletes, executions and listings, the closes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "capture/capture_log.h"

namespace capture_test {

/// What a run did to its files, as the capture would record it: each key names the
/// rule that counts it and what it counts ("open 3D D/in.txt", "read D/in.txt",
/// "close"), with paths under the workload's directory written "D/...".
using Activity = std::map<std::string, std::uint64_t>;

/// The activity a capture log records.
Activity capture_activity(const std::vector<capture_log::RawRecord>& records, const std::string& dir);

/// The activity strace -ff -q -ttt -y -X raw reports in the files `trace_files` (one
/// per process, named after it: "t.PID"), by the same rules. `dir` is the workload's directory, and the working
/// directory of names that are relative without a directory descriptor.
Activity strace_activity(const std::vector<std::string>& trace_files, const std::string& dir);

/// The calls strace must be told to trace (its -e trace= list).
std::string strace_calls();

/// Every key whose counts differ, as "key: capture N, strace M".
std::vector<std::string> differences(const Activity& capture, const Activity& strace);

}  // namespace capture_test
