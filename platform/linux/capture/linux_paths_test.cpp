#include "platform/linux/capture/linux_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture/capture_log.h"

namespace platform::linux_capture {
namespace {

TEST(FullPath, ExpandsLinuxNamesLexically) {
  struct Case {
    std::string name;
    std::optional<std::string> cwd;  // nullopt: the directory cannot be had
    std::optional<std::string> expected;
    std::size_t limit = capture_log::kMaxFullPath;
  };
  const std::string deep = "/" + std::string(60, 'd') + "/" + std::string(30, 'f');
  const std::string relative = std::string(150, 'd') + "/" + std::string(100, 'e') + "/data.file";
  const std::string from_home = "/home/ann/" + relative;
  const Case cases[] = {
      {"data/file.dbf", "/home/ann", "/home/ann/data/file.dbf"},
      {"/srv/./a/../b//c/", "/x", "/srv/b/c"},
      {"/srv/./a/../b//c/", std::nullopt, "/srv/b/c"},  // absolute: no directory asked for
      {"x", std::nullopt, std::nullopt},
      {"../../../etc", "/home/ann", "/etc"},  // the root's ".." is the root
      {".", "/", "/"},
      {"Mixed/Case", "/Home", "/Home/Mixed/Case"},
      // Too long: the file's end is kept behind "/...", in what each record holds.
      {deep, "/", "/..." + deep.substr(deep.size() - 75)},
      {relative, "/home/ann", "/..." + from_home.substr(from_home.size() - 75)},
      {relative, "/home/ann", "/..." + from_home.substr(from_home.size() - (capture_log::kMaxNameRecordPath - 4)),
       capture_log::kMaxNameRecordPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const DirectoryLookup cwd = [&] {
      ++asked;
      return c.cwd;
    };
    const std::optional<std::string> got = posix_full_path(c.name, cwd, c.limit);
    EXPECT_EQ(got, c.expected);
    if (got) {
      EXPECT_LE(got->size(), c.limit);
    }
    EXPECT_EQ(asked, c.name[0] == '/' ? 0 : 1);
  }
}

}  // namespace
}  // namespace platform::linux_capture
