// The New/Append/Quit prompt for an output file, shared by TALLYRO and MIMETRA.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "common/parsecmd.h"
#include "platform/console.h"

/// The platform's name rule: ValueCase::keep leaves a name as typed, ValueCase::upper upper-cases.
std::string normcase(std::string name, ValueCase rule);

/// Opens `name` for writing, asking "Output file \"%s\" already exists! (N)ew, (A)ppend, (Q)uit"
/// when it exists. `name` is normalised in place by `rule` (Linux keeps the user's spelling;
/// DOS upper-cases) and shown that way in every message, which go to `out`. Ends the program
/// with status 1 ("Cannot open output file \"%s\".\n") or 0 (any key but N/A; end of input =
/// Quit). The caller owns the stream and closes it.
std::FILE* open_output_file(std::string& name, platform::Console& console, std::FILE* out = stdout,
                            ValueCase rule = ValueCase::keep);

/// The same for an optional name: nullptr, and nothing asked, when there is no name.
std::FILE* open_output_file(std::optional<std::string>& name, platform::Console& console,
                            std::FILE* out = stdout, ValueCase rule = ValueCase::keep);
