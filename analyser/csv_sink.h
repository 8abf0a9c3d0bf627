// The CSV listing (/CSV): a header, then one row per record of the log, the records the
// replay skipped included.
#pragma once

#include <cstdio>
#include <memory>

#include "analyser/record_sink.h"

namespace tallyro {

/// Writes the header into `document` (borrowed), then a row per record it is handed.
std::unique_ptr<RecordSink> make_csv_sink(std::FILE* document);

}  // namespace tallyro
