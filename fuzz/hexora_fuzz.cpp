// Fuzzes HEXORA's record loop: any bytes as a capture log. The listing must match one
// made the plain way, a length byte and that many bytes at a time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dumper/hexora.h"

namespace {

/// The listing of `data` written with one printf per item, as the format reads.
std::string plain_listing(const std::uint8_t* data, std::size_t size) {
  std::string listing;
  char item[16];
  std::size_t at = 0;
  while (at < size) {
    const unsigned length = data[at++];
    std::snprintf(item, sizeof item, "Len: %2u   ", length);
    listing += item;
    // A zero length, or a length byte with nothing after it, ends the listing.
    if (length == 0 || at == size) break;
    for (unsigned i = 0; i < length; ++i) {
      // Bytes missing at the end of the file show as zeros.
      const unsigned byte = at + i < size ? data[at + i] : 0;
      std::snprintf(item, sizeof item, "0x%02X ", byte);
      listing += item;
    }
    // A whole loss marker (function FEh after the four time bytes, then a four-byte
    // count, low byte first) says how many records it stands for.
    if (length == 9 && at + 9 <= size && data[at + 4] == 0xFE) {
      const std::uint32_t lost = data[at + 5] | (data[at + 6] << 8) | (data[at + 7] << 16) |
                                 (static_cast<std::uint32_t>(data[at + 8]) << 24);
      listing += " (" + std::to_string(lost) + (lost == 1 ? " record" : " records") + " lost here)";
    }
    listing += '\n';
    at += length;
  }
  return listing + "\nDone\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* in = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "rb")
                           : std::fopen("/dev/null", "rb");
  if (in == nullptr) return 0;
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  if (out == nullptr) {
    std::fclose(in);
    return 0;
  }
  // The warning about a record cut short goes beside the listing, never into it.
  std::FILE* messages = std::fopen("/dev/null", "w");
  if (messages == nullptr) std::abort();
  hexora::dump_log(in, out, messages);
  std::fclose(messages);
  std::fclose(in);
  std::fclose(out);
  const bool same = std::string(text, length) == plain_listing(data, size);
  std::free(text);
  if (!same) std::abort();
  return 0;
}
