// Where a benchmarked drive really is: local, or connected to a disk or file service.
#pragma once

#include <string>

#include "benchmark/bench.h"

namespace mimetra {

/// Writes the description line of `entry` to the spreadsheet file and the log, each when open.
/// Ends the program with status 1 when the library's buffers cannot be allocated. The
/// description is also returned, for the machine-readable result.
DriveReport describe_drive(Bench& bench, const char* entry);

}  // namespace mimetra
