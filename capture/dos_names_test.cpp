#include "capture/dos_names.h"

#include <gtest/gtest.h>

#include "capture/capture_log.h"
#include "platform/sim/dos/sim_capture.h"

namespace capture {
namespace {

TEST(FullPath, ExpandsDosNamesLexically) {
  struct Case {
    const char* name;
    char drive;           // current drive
    const char* c_dir;    // current directory of C
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"data\\file.dbf", 'C', "APP", "C:\\APP\\data\\file.dbf"},
      {"C:\\APP\\.\\SUB\\..\\X.DAT", 'C', "", "C:\\APP\\X.DAT"},
      {"a:..\\x", 'C', "APP", std::nullopt},              // A: is at its root
      {"c:\\app\\", 'C', "", "c:\\app"},                  // trailing separator removed
      {"c:\\", 'A', "", "c:\\"},                          // but the root keeps its backslash
      {"C:", 'A', "APP", "C:\\APP"},                      // a drive alone: its directory
      {"c:x.dat", 'A', "APP", "C:\\APP\\x.dat"},          // current directory of the named drive
      {"C:/APP/sub/../y", 'A', "", "C:/APP/y"},           // slashes kept as written
      {"x.dat", 'A', "", "A:\\x.dat"},                    // current drive, its root
      {"..\\..", 'C', "APP", std::nullopt},               // above the root
      {"q:\\x", 'C', "", "q:\\x"},                        // absolute: no directory needed
      {"q:x", 'C', "", std::nullopt},                     // no drive Q: for a relative name
      {"SUB\\.", 'C', "APP", "C:\\APP\\SUB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::SimDos dos;
    dos.make_directory("C:\\APP");
    dos.set_current('C', c.c_dir);
    if (c.drive != 'C') dos.set_current(c.drive, "");
    platform::sim::SimDosServices services(dos);
    EXPECT_EQ(dos_full_path(services, c.name, capture_log::kMaxFullPath), c.expected);
  }
}

TEST(FullPath, LengthLimitIsSeventyNineCharacters) {
  platform::sim::SimDos dos;
  platform::sim::SimDosServices services(dos);
  const std::string fits = "C:\\" + std::string(76, 'A');  // 79 characters
  EXPECT_EQ(dos_full_path(services, fits, capture_log::kMaxFullPath), fits);
  EXPECT_EQ(dos_full_path(services, fits + "B", capture_log::kMaxFullPath), std::nullopt);
}

}  // namespace
}  // namespace capture
