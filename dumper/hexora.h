// HEXORA: lists every record of a capture log as its length and its bytes in hexadecimal.
#pragma once

#include <cstdio>

namespace hexora {

/// Dumps every record of `in` to `out`, then "\nDone\n". Knows nothing of record
/// kinds: it relies only on the length byte.
void dump_log(std::FILE* in, std::FILE* out);

/// The whole program: banner, usage or dump. Returns the exit status.
int hexora_main(int argc, const char* const* argv, std::FILE* out);

}  // namespace hexora
