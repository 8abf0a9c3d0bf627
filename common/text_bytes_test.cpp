// ASCII upper case and the little-endian numbers: the folds and byte layouts every file
// format and name comparison of the suite rests on.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/ascii.h"
#include "common/little_endian.h"

namespace suite {
namespace {

TEST(AsciiUpper, FoldsOnlyAToZ) {
  // The neighbours of both ranges and bytes above 127 stay as they are.
  const std::string in = std::string("`az{@AZ[09 ._\\") + "\xE9\xFF";
  EXPECT_EQ(ascii_upper(in), std::string("`AZ{@AZ[09 ._\\") + "\xE9\xFF");
  char name[] = "c:\\dos\\x.exe";
  ascii_upper_in_place(std::span<char>(name, 4));
  EXPECT_STREQ(name, "C:\\Dos\\x.exe");
}

TEST(LittleEndian, LeastSignificantByteFirstBothWays) {
  struct Case {
    std::uint32_t value;
    std::array<std::uint8_t, 4> bytes;
  };
  const Case cases[] = {
      {0x00000000u, {0x00, 0x00, 0x00, 0x00}},
      {0x12345678u, {0x78, 0x56, 0x34, 0x12}},
      {0x0000FFFFu, {0xFF, 0xFF, 0x00, 0x00}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x80000001u, {0x01, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::array<std::uint8_t, 4> out{};
    encode_fixed32(out.data(), c.value);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(decode_fixed32(c.bytes.data()), c.value);
    std::array<std::uint8_t, 4> half{0xAA, 0xAA, 0xAA, 0xAA};
    encode_fixed16(half.data(), static_cast<std::uint16_t>(c.value));
    EXPECT_EQ(half, (std::array<std::uint8_t, 4>{c.bytes[0], c.bytes[1], 0xAA, 0xAA}));  // two bytes only
    EXPECT_EQ(decode_fixed16(c.bytes.data()), static_cast<std::uint16_t>(c.value));
  }
}

}  // namespace
}  // namespace suite
