// What a name or a word shows escaped: the controls of terminals in and not in UTF-8,
// wherever they stand in the words the check passes over.
#include "common/shown_name.h"

#include <gtest/gtest.h>

#include <string>

namespace suite {
namespace {

// Names are passed over a word at a time: every byte value, at every place in and
// across the words of a name, is judged as the byte itself says, and a two-byte
// character (or a C1 control's two bytes in UTF-8) may lie in two words.
TEST(ShownNames, EveryByteAtEveryPlaceIsJudgedAsItselfSays) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 17; ++at) {
      for (const unsigned char next : {static_cast<unsigned char>('a'), static_cast<unsigned char>(0x9B)}) {
        std::string name(17, 'a');
        name[at] = static_cast<char>(b);
        if (at + 1 < name.size()) name[at + 1] = static_cast<char>(next);
        const bool last = at + 1 == name.size();
        // 9Bh is shown escaped unless it ends a character of two bytes other than U+009B.
        const bool raw_9b = !last && next == 0x9B && !(b >= 0xC3 && b <= 0xDF);
        const bool expected = b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F) || raw_9b;
        ASSERT_EQ(has_control_characters(name), expected) << "byte " << b << " at " << at << " before " << int{next};
      }
    }
  }
}

TEST(ShownNames, ControlsAreEscapedAndCharactersKept) {
  struct Case {
    const char* what;
    std::string name, shown;
  };
  const Case cases[] = {
      {"plain UTF-8", "/usr/include/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC.h\xF0\x9F\x98\x80",
       "/usr/include/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC.h\xF0\x9F\x98\x80"},
      {"a character whose last byte is 9Bh", "/x\xC4\x9B", "/x\xC4\x9B"},
      {"ESC, DEL and a line feed", "/a\x1B[31m\x7F\n", "/a\\x1B[31m\\x7F\\x0A"},
      {"C1 CSI in UTF-8", "/x\xC2\x9B" "2J", "/x\\xC2\\x9B2J"},
      {"a raw CSI byte", "/x\x9B" "2J", "/x\\x9B2J"},
      {"raw C1 bytes of a DOS code page", "C:\\\x81\x9A.TXT", "C:\\\\x81\\x9A.TXT"},
      {"a Latin-1 letter stays", "/caf\xE9", "/caf\xE9"},
      {"a lone lead byte at the end", "/x\xC2", "/x\xC2"},
      // An ill-formed sequence takes no byte along: the 9Bh after it is a raw one.
      {"an overlong lead before 9Bh", "/x\xE0\x9B\x80", "/x\xE0\\x9B\\x80"},
      {"a surrogate's bytes", "/x\xED\xA0\x9B", "/x\xED\xA0\\x9B"},
      {"a sequence cut short", "/x\xE2\x9B" "a", "/x\xE2\\x9B" "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escaped_name(c.name), c.shown);
    EXPECT_EQ(has_control_characters(c.name), c.shown != c.name);
    EXPECT_STREQ(ShownName(c.name).c_str(), c.shown.c_str());
  }
}

}  // namespace
}  // namespace suite
