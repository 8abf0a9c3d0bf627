// The workload of a run: the default mix for an empty workload, the test-file size, and the
// refusal of workloads that cannot be run.
#pragma once

#include <cstdio>
#include <utility>
#include <vector>

#include "benchmark/mimetra_cmd.h"

namespace mimetra {

/// True when the workload holds none of the tests that keep the default mix away.
bool default_workload_applies(const MimetraMap& map);

/// Gives an empty workload the default mix and sizes the test file for the largest
/// sequential test. Running it again changes nothing.
void complete_workload(MimetraMap& map);

/// Every workload value by its keyword, in the command table's order.
std::vector<std::pair<const char*, std::int64_t>> workload_values(const MimetraMap& map);

/// Prints the reason and returns false when the workload (as complete_workload will make
/// it) holds a negative count, or a random record larger than the test file.
[[nodiscard]] bool check_workload(const MimetraMap& map, std::FILE* out);

}  // namespace mimetra
