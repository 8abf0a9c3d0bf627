// Fuzzes HEXORA's record loop: any bytes as a capture log. The listing must match one
// made the plain way, a length byte and that many bytes at a time, and a file without a
// single record of a kind the capture writes must list nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dumper/hexora.h"

namespace {

/// Whether the whole record of `length` body bytes at `body` is one the capture writes:
/// its kind known, and its length the one that kind has.
bool plain_valid(const std::uint8_t* body, unsigned length) {
  if (length < 5 || length > 130) return false;
  const unsigned code = body[4];
  const bool text_ends = body[length - 1] == 0;
  if ((code >= 0x0F && code <= 0x16) || code == 0x21 || code == 0x22 || code == 0x27 || code == 0x28)
    return length == 18;  // the FCB calls
  switch (code) {
    case 0xFF: case 0xFE: case 0x3F: case 0x40: return length == 9;
    case 0x3C: case 0x3D: case 0x5A: case 0x6C: return length >= 9 && text_ends;
    case 0x3E: case 0x42: return length == 7;
    case 0x5C: return length == 8;
    case 0x41: case 0x4B: case 0x4E: return length >= 6 && text_ends;
    case 0x4F: return length == 5;
    default: return false;
  }
}

/// Whether `data` is a capture log: empty, or a valid record before a zero length ends
/// the search. The search looks past a zero as the very first byte, as TALLYRO's does.
bool plain_is_log(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  std::size_t at = 0;
  while (at < size) {
    const unsigned length = data[at++];
    if (length == 0 && at == 1) continue;
    if (length == 0) return false;
    if (at + length <= size && plain_valid(data + at, length)) return true;
    at += length;
  }
  return false;
}

/// The listing of `data` written with one printf per item, as the format reads.
std::string plain_listing(const std::uint8_t* data, std::size_t size) {
  std::string listing;
  char item[16];
  std::size_t at = 0;
  while (at < size) {
    const unsigned length = data[at++];
    std::snprintf(item, sizeof item, "Len: %2u   ", length);
    listing += item;
    // A zero length, or a length byte with nothing after it, ends the listing (and its line).
    if (length == 0 || at == size) {
      listing += '\n';
      break;
    }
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
  return listing;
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
  const hexora::DumpStatus status = hexora::dump_log(in, out, messages);
  std::fclose(messages);
  std::fclose(in);
  std::fclose(out);
  const bool is_log = plain_is_log(data, size);
  const bool same = status == (is_log ? hexora::DumpStatus::listed : hexora::DumpStatus::not_a_log) &&
                    std::string(text, length) == (is_log ? plain_listing(data, size) : std::string());
  std::free(text);
  if (!same) std::abort();
  return 0;
}
