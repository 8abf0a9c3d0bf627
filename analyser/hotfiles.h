// The hot-file counts (HOTFILES table and index) and their report section; the entry
// points are declared with the other table outputs in analyser/dbase_output.h.
#pragma once

#include <string>

#include "analyser/dbase_output.h"

namespace tallyro {

/// count_hot_file for callers holding a name that may be absent; the absent name
/// and an access type outside 1 to 3 stop the program through the assertion stop.
void count_hot_file_at(DbaseState& state, std::string* name, int access_type);

}  // namespace tallyro
