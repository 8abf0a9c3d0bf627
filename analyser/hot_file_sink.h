// The hot-file counts of the records (/HOTFILES, or in memory for /JSON and /PICTURE):
// every open, read and write of a named file counted on its name.
#pragma once

#include <memory>

#include "analyser/dbase_output.h"
#include "analyser/record_sink.h"

namespace tallyro {

/// Counts into `dbase` (borrowed): its HOTFILES table, or its counts in memory only.
std::unique_ptr<RecordSink> make_hot_file_sink(DbaseState& dbase);

}  // namespace tallyro
