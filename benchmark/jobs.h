// /JOBS: several threads running a drive's sequence at once, and their figures, each and together.
#pragma once

#include <cstdio>

#include "benchmark/bench.h"
#include "benchmark/mimetra_cmd.h"

namespace mimetra {

/// Bytes a job needs beside its test file: its 15 dummy files at most, each taking a block of
/// 4 KiB, and a block more for the test file's last.
inline constexpr std::uint64_t JOB_SPARE_BYTES = 16 * 4096;

/// bench.jobs threads each run the sequence on `dir` with files of their own, every test
/// started by all of them together; the console, the log, the spreadsheet row and the result
/// get each job's figures and the figures of all. A job that fails ends the others and the
/// run; so does a break or a termination. Returns 1.
int benchmark_drive_jobs(Bench& bench, MimetraMap& map, const char* dir);

/// Whether every directory of the drive list has room for `map.Jobs` test files of the size
/// the completed workload asks for; when not, says so on `out`. A directory whose free space
/// the system does not tell is taken as having room.
bool jobs_fit(FileOps& files, const MimetraMap& map, std::FILE* out);

}  // namespace mimetra
