#include "analyser/ending_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// What an ending that skips the destructors removes: the temporary files it was told of,
// while their names still lead to them, and nothing another user has put in their place.
TEST(UnfinishedDocuments, AreRemovedOnlyWhileTheirNamesLeadToThem) {
  suite_test::TempDir dir("ending_signals_test");
  const std::string ours = dir / ".tallyro-ours", taken = dir / ".tallyro-taken", planted = dir / "planted";
  const int ours_fd = ::open(ours.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  const int taken_fd = ::open(taken.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(ours_fd, 0);
  ASSERT_GE(taken_fd, 0);
  const int ours_slot = tallyro::remember_unfinished(ours, ours_fd);
  const int taken_slot = tallyro::remember_unfinished(taken, taken_fd);
  ASSERT_GE(ours_slot, 0);
  ASSERT_GE(taken_slot, 0);
  // A neighbour's file renamed over the second name.
  ASSERT_TRUE(suite_test::write_file(planted, "not yours\n"));
  ASSERT_EQ(std::rename(planted.c_str(), taken.c_str()), 0);

  tallyro::remove_unfinished_documents();
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(taken));
  EXPECT_EQ(suite_test::read_file(taken), "not yours\n");

  tallyro::forget_unfinished(ours_slot);
  tallyro::forget_unfinished(taken_slot);
  ::close(ours_fd);
  ::close(taken_fd);
}

}  // namespace
