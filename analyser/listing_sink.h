// The report's lines of the records: "Capture start at ..." for every capture run, and
// with /FULL one line per record.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "analyser/record_sink.h"

namespace tallyro {

/// Lines into `report` (borrowed), the run starts under the time base of `replay`
/// (borrowed). With `full`, a line per record, each followed by `after_line` when it is
/// set (the console's paging), a record skipped with a warning included.
std::unique_ptr<RecordSink> make_listing_sink(std::FILE* report, ReplayState& replay, bool full,
                                              std::function<void()> after_line);

}  // namespace tallyro
