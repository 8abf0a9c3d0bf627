// HEXORA: lists every record of a capture log as its length and its bytes in hexadecimal.
#pragma once

#include <cstdio>

namespace hexora {

enum class DumpStatus {
  listed,        ///< every record listed, "\nDone\n" said on `messages`
  not_a_log,     ///< no record of the file is valid: nothing was listed
  write_failed,  ///< a write to `out` failed (named on `messages`); the dump stopped there
};

/// Lists every record of `in` on `out`. Knows nothing of record kinds beyond telling a
/// file with no valid record from a capture log. A record cut short by the end of the file
/// is reported on `messages`, and so is a failed write.
DumpStatus dump_log(std::FILE* in, std::FILE* out, std::FILE* messages = stderr);

/// The whole program: banner (on `messages`), usage or dump; "-" reads `in`. Returns the
/// exit status (1: the input cannot be opened or the listing written, or no name given;
/// 2: a word that is no name, or a file that is no capture log).
int hexora_main(int argc, const char* const* argv, std::FILE* out, std::FILE* messages = stderr,
                std::FILE* in = stdin);

}  // namespace hexora
