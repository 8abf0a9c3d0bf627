/*
 * Exercises PosixFiles against a real temporary directory, checking what it returns and what is
 * then on disk. A test usually passes a directory in `name`; create_unique replaces it with the
 * new file's path and gives a handle, which the test closes before it reopens or removes the file
 * by name. PosixFiles remembers the names it made, so the later tests put other files at or beside
 * those names and expect refusal. Each test gets its own fixture, and so a fresh directory and an
 * empty record of names.
 */
#include "platform/linux/benchmark/posix_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class PosixFilesTest : public ::testing::Test {
 protected:
  // Declared first because `dir` is initialised from it; members are destroyed in reverse, so
  // `files` goes before the directory object does.
  suite_test::TempDir scratch{"posix_files_test"};
  std::string dir = scratch.path();
  PosixFiles files;
};

TEST_F(PosixFilesTest, UniqueCreateGoesInsideTheDirectoryWithOrWithoutSeparator) {
  for (std::string given : {dir, dir + "/"}) {
    SCOPED_TRACE(given);
    std::string name = given;
    int fd = -1;
    ASSERT_TRUE(files.create_unique(name, fd)) << files.last_error();
    EXPECT_EQ(fs::path(name).parent_path(), fs::path(dir));
    EXPECT_EQ(fs::path(name).filename().string().size(), 8u);
    files.close(fd);
  }
  // One file per spelling of the directory; a file made elsewhere or a leftover would change the
  // count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(PosixFilesTest, UniqueNamesNeverReuseAnExistingFile) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string name = dir;
    int fd = -1;
    ASSERT_TRUE(files.create_unique(name, fd));
    files.close(fd);
    // The files stay on disk, so each new name has to avoid all those before it; insert reports
    // false for a repeat.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

TEST_F(PosixFilesTest, TransfersSeekAndShortRead) {
  std::string name = dir;
  int fd = -1;
  ASSERT_TRUE(files.create_unique(name, fd));
  const unsigned char data[] = "0123456789";
  std::uint32_t moved = 0;
  EXPECT_TRUE(files.write(fd, data, 10, moved));
  EXPECT_EQ(moved, 10u);
  files.close(fd);
  fd = -1;
  ASSERT_TRUE(files.open_rw(name, fd));
  ASSERT_TRUE(files.seek(fd, 6));
  unsigned char back[10] = {};
  EXPECT_TRUE(files.read(fd, back, 10, moved));
  EXPECT_EQ(moved, 4u);  // the caller sees the short read
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), "6789");
  ASSERT_TRUE(files.seek(fd, 0));
  EXPECT_TRUE(files.read(fd, back, 3, moved));
  EXPECT_EQ(moved, 3u);
  // The read left the position at 3, so "01" replaces bytes 3 and 4, and the next read starts at 5
  // and returns "567".
  EXPECT_TRUE(files.write(fd, data, 2, moved));  // transfers follow each other from the position
  EXPECT_EQ(moved, 2u);
  EXPECT_TRUE(files.read(fd, back, 3, moved));
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), "567");
  files.close(fd);
  EXPECT_FALSE(files.seek(fd, 0));  // a closed handle has no position
  EXPECT_FALSE(files.read(fd, back, 3, moved));
  EXPECT_TRUE(files.remove(name));
  EXPECT_FALSE(files.remove(name));
  EXPECT_FALSE(files.open_rw(name, fd));
  EXPECT_FALSE(files.last_error().empty());
}

TEST_F(PosixFilesTest, FindListsRegularFilesButNotHiddenOnesOrDirectories) {
  for (const char* f : {"A.TXT", "b", ".hidden"}) std::ofstream(dir + "/" + f) << "x";
  fs::create_directory(dir + "/SUBDIR");
  fs::create_symlink(dir + "/A.TXT", dir + "/link");
  int finds = 0;
  // The pattern must also match "b", which has no dot.
  for (bool more = files.find_first(dir + "/*.*"); more; more = files.find_next()) ++finds;
  files.find_close();
  EXPECT_EQ(finds, 3);  // A.TXT, b, and the link to a regular file
  EXPECT_FALSE(files.find_first(dir + "/SUBDIR/*.*"));
  EXPECT_FALSE(files.find_first(dir + "/missing/*.*"));
  EXPECT_FALSE(files.find_next());
}

TEST_F(PosixFilesTest, ANewFileIsTheUsersAlone) {
  ::umask(0);
  std::string name = dir;
  int fd = -1;
  // The result is kept rather than asserted here, because a failing ASSERT would leave the test
  // with the process's umask still 0.
  const bool made = files.create_unique(name, fd);
  ::umask(022);
  ASSERT_TRUE(made);
  files.close(fd);
  EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PosixFilesTest, ANameReplacedUnderTheRunIsNeitherWrittenNorDeleted) {
  // Another user's file, and the two ways of putting it at one of our names.
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "precious";
  struct Case {
    const char* how;
    void (*plant)(const std::string& victim, const std::string& at);
  } cases[] = {
      {"a link renamed over it",
       [](const std::string& v, const std::string& at) {
         fs::create_symlink(v, at + ".new");
         fs::rename(at + ".new", at);
       }},
      {"a hard link renamed over it",
       [](const std::string& v, const std::string& at) {
         // A hard link is a regular file, so refusing symbolic links would not catch it; only its
         // identity differs from the file created.
         fs::create_hard_link(v, at + ".new");
         fs::rename(at + ".new", at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::string name = dir;
    int fd = -1;
    ASSERT_TRUE(files.create_unique(name, fd));
    files.close(fd);
    c.plant(victim, name);
    EXPECT_FALSE(files.open_rw(name, fd));
    EXPECT_EQ(files.last_error(), "the name no longer leads to the file this run created");
    // Its result is not checked; the victim's content is compared after the loop.
    files.settle(name);
    EXPECT_FALSE(files.remove(name));
    EXPECT_EQ(files.last_error(), "the name no longer leads to the file this run created");
    EXPECT_TRUE(fs::exists(fs::symlink_status(name)));  // what took the name is not ours to delete
    // This removes only the planted link, so the victim remains for the next case.
    fs::remove(name);
  }
  EXPECT_EQ(suite_test::read_file(victim), "precious");
}

TEST_F(PosixFilesTest, OnlyNamesThisRunCreatedAreOpened) {
  const std::string other = dir + "/0000ABCD";
  std::ofstream(other) << "theirs";
  int fd = -1;
  EXPECT_FALSE(files.open_rw(other, fd));
  EXPECT_EQ(suite_test::read_file(other), "theirs");
}

TEST_F(PosixFilesTest, CreateInAMissingDirectoryFails) {
  std::string name = dir + "/missing";
  int fd = -1;
  EXPECT_FALSE(files.create_unique(name, fd));
  // A failed create leaves the caller's directory string as it was.
  EXPECT_EQ(name, dir + "/missing");
  EXPECT_EQ(files.last_error(), std::string(std::strerror(ENOENT)));
}

}  // namespace
}  // namespace platform
