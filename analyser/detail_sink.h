// The dBASE detail table's rows (/DBASE_OUTPUT): one per replayed call.
#pragma once

#include <memory>

#include "analyser/dbase_output.h"
#include "analyser/record_sink.h"

namespace tallyro {

/// Rows into the detail table of `dbase` (borrowed), which must have been created.
std::unique_ptr<RecordSink> make_detail_sink(DbaseState& dbase);

}  // namespace tallyro
