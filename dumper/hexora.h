// HEXORA: lists every record of a capture log as its length and its bytes in hexadecimal.
#pragma once

#include <cstdio>

namespace hexora {

/// Dumps every record of `in` to `out`, then "\nDone\n". Knows nothing of record
/// kinds: it relies only on the length byte. A record cut short by the end of the file is
/// reported on `messages`; so is the first write to `out` that fails, after which the
/// dump stops and false is returned.
bool dump_log(std::FILE* in, std::FILE* out, std::FILE* messages = stderr);

/// The whole program: banner, usage or dump. Returns the exit status (1: the input cannot
/// be opened, or the listing cannot be written).
int hexora_main(int argc, const char* const* argv, std::FILE* out, std::FILE* messages = stderr);

}  // namespace hexora
