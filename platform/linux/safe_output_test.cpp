/*
 * Runs open_output and open_output_stream against real files, links, FIFOs and pipes, checking the
 * refusal or error returned and that refused targets keep their contents. The fixture gives each
 * test a folder open to everyone with a victim's folder beside it. Entries are created first and
 * then handed to a second uid, which takes root, so the parts that need this are skipped for other
 * users. The expectations rest on the order inside open_output: a link's owner is judged before
 * its target is read, and an opened file's owner and identity before it is truncated. On success
 * the test owns the descriptor and closes it.
 */
#include "platform/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using platform::OutputMode;
using platform::Refusal;

/// The owner of what "another user" plants: any uid but ours gives the same files on disk.
constexpr uid_t kOtherUser = 65534;

using suite_test::read_file;
using suite_test::write_file;

/// Makes `path` belong to the other user (a link itself, not its target).
void give_away(const fs::path& path) {
  // lchown changes the link itself; chown would follow it and give away the victim's file instead.
  // A failed ASSERT returns from this helper alone, so the caller still runs on with the failure
  // recorded.
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

/// A sticky folder that everyone may write to (like /tmp), with a victim's folder beside it.
class SafeOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    shared_ = root_ / "shared";
    victim_ = root_ / "victim";
    fs::create_directory(shared_);
    fs::create_directory(victim_);
    // Set explicitly because create_directory is subject to the umask: under 022 the folder would
    // be 0755 and owned by us, shared_folder would answer false, and nothing planted in it would
    // be refused.
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    ASSERT_TRUE(write_file(victim_ / "precious", "precious data"));
  }

  suite_test::TempDir scratch_{"safe_output_test"};
  fs::path root_, shared_, victim_;
};

struct PlantCase {
  const char* what;
  // Called after the shared folder has been emptied, and before the open; it has to leave its
  // entry at open_name or at a folder on the way to it.
  std::function<void(const fs::path& shared, const fs::path& victim)> plant;
  const char* open_name;  ///< relative to the shared folder
  OutputMode mode;
  Refusal expected;       ///< none: opened
};

TEST_F(SafeOutputTest, ThingsPlantedInASharedFolderAreNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root (chown)";
  const PlantCase cases[] = {
      {"another user's link to a victim's file",
       [](const fs::path& s, const fs::path& v) {
         // The link is made by root and changes hands afterwards. Its target is absolute, so if it
         // were followed the walk would start again at "/" and end at the victim's file.
         fs::create_symlink(v / "precious", s / "HOTFILES.DBF");
         give_away(s / "HOTFILES.DBF");
       },
       "HOTFILES.DBF", OutputMode::truncate, Refusal::foreign_link},
      {"another user's link, appended to",
       [](const fs::path& s, const fs::path& v) {
         fs::create_symlink(v / "precious", s / "cap.log");
         give_away(s / "cap.log");
       },
       "cap.log", OutputMode::append, Refusal::foreign_link},
      {"another user's dangling link (would create the victim's file)",
       [](const fs::path& s, const fs::path& v) {
         // The target does not exist, so the open of the last name fails on the link itself.
         // open_output then looks at the link's owner and refuses before reading the target, which
         // is why victim/new must still be absent afterwards.
         fs::create_symlink(v / "new", s / "x.out");
         give_away(s / "x.out");
       },
       "x.out", OutputMode::truncate, Refusal::foreign_link},
      {"another user's link to a folder, in the middle of the path",
       [](const fs::path& s, const fs::path& v) {
         // A middle name is opened with O_PATH and O_NOFOLLOW, which yields the link and not the
         // folder behind it. Its owner is checked there, before "precious" is looked up at all.
         fs::create_directory_symlink(v, s / "reports");
         give_away(s / "reports");
       },
       "reports/precious", OutputMode::truncate, Refusal::foreign_link},
      {"another user's file open to everyone",
       [](const fs::path& s, const fs::path&) {
         ASSERT_TRUE(write_file(s / "mon.out", "theirs"));
         ::chmod((s / "mon.out").c_str(), 0666);
         give_away(s / "mon.out");
       },
       "mon.out", OutputMode::truncate, Refusal::foreign_file},
      {"another user's file, appended to",
       [](const fs::path& s, const fs::path&) {
         ASSERT_TRUE(write_file(s / "mon.out", "theirs"));
         ::chmod((s / "mon.out").c_str(), 0666);
         give_away(s / "mon.out");
       },
       "mon.out", OutputMode::append, Refusal::foreign_file},
      {"our own link, followed",
       [](const fs::path& s, const fs::path& v) {
         // Left in our hands, so trusted_owner accepts it. The target does not exist yet: the walk
         // goes on into the victim's folder and creates "mine" there, and reading back through the
         // link finds it.
         fs::create_symlink(v / "mine", s / "mine.out");
       },
       "mine.out", OutputMode::truncate, Refusal::none},
      {"our own file, replaced",
       [](const fs::path& s, const fs::path&) { ASSERT_TRUE(write_file(s / "old.out", "old")); },
       "old.out", OutputMode::truncate, Refusal::none},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases reuse names such as mon.out, so each starts with an empty folder. remove_all deletes
    // links without following them, which leaves the victim's folder alone; its two files are
    // reset separately below.
    fs::remove_all(shared_);
    fs::create_directory(shared_);
    ::chmod(shared_.c_str(), 01777);
    ASSERT_TRUE(write_file(victim_ / "precious", "precious data"));
    fs::remove(victim_ / "new");
    c.plant(shared_, victim_);
    const fs::path name = shared_ / c.open_name;
    // exists follows links: a dangling one counts as missing and gives an empty string, while a
    // link to "precious" gives the victim's text.
    const std::string before = fs::exists(name) ? read_file(name) : "";

    platform::OutputOpen opened = platform::open_output(name, {.mode = c.mode});
    EXPECT_EQ(opened.refusal, c.expected) << opened.reason();
    EXPECT_EQ(opened.ok(), c.expected == Refusal::none) << opened.reason();
    if (opened.ok()) {
      ASSERT_EQ(::write(opened.fd, "new", 3), 3);
      ::close(opened.fd);
      EXPECT_EQ(read_file(name), "new");
    } else {
      // The refusals for foreign links and files all carry EACCES, so a caller that looks only at
      // the error still sees a permission failure.
      EXPECT_EQ(opened.error, EACCES);
      EXPECT_FALSE(opened.reason().empty());
      EXPECT_EQ(read_file(victim_ / "precious"), "precious data");
      EXPECT_FALSE(fs::exists(victim_ / "new"));
      // The dangling link is passed over here, as exists answers false for it; the check on
      // victim/new covers that case.
      if (fs::exists(name)) {
        EXPECT_EQ(read_file(name), before);
      }
    }
  }
}

TEST_F(SafeOutputTest, AnyFolderSomeoneElseMayWriteIsShared) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root (chown)";
  // Sticky or not: whoever else may write the folder, its owner included, can put a link
  // or a file of theirs at the name.
  struct Case {
    const char* folder;
    mode_t mode;
    // Gives the folder itself to the other user. With mode 0755 this alone makes it shared: no
    // group or world write bit is set, but the owner is neither us nor root.
    bool others_folder;
    bool link;  ///< a link to the victim's file; else a file of the other user's
  } cases[] = {
      {"open to everyone, not sticky", 0777, false, true},
      {"open to everyone, not sticky, a file", 0777, false, false},
      {"writable by its group", 0775, false, true},
      {"another user's, open to everyone, the owner's link", 0777, true, true},
      {"another user's, only the owner writes", 0755, true, true},
      {"another user's, sticky, the owner's link", 01777, true, true},
      {"another user's, sticky, the owner's file", 01777, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = root_ / "x";
    fs::remove_all(folder);
    fs::create_directory(folder);
    // chmod sets the bits exactly; the umask could otherwise remove the group or world write bit
    // that the case is about.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.others_folder) give_away(folder);
    const fs::path name = folder / "r.out";
    if (c.link) {
      fs::create_symlink(victim_ / "precious", name);
    } else {
      ASSERT_TRUE(write_file(name, "theirs"));
      ::chmod(name.c_str(), 0666);
    }
    give_away(name);
    // Both modes try the same planted entry. This works because a refusal leaves it in place, and
    // the contents are compared once after both attempts.
    for (OutputMode mode : {OutputMode::truncate, OutputMode::append}) {
      platform::OutputOpen opened = platform::open_output(name, {.mode = mode});
      EXPECT_FALSE(opened.ok());
      if (opened.ok()) ::close(opened.fd);
      // A link is refused during the walk, by its own owner; a plain file is opened first and
      // refused in finish, by the owner fstat reports.
      EXPECT_EQ(opened.refusal, c.link ? Refusal::foreign_link : Refusal::foreign_file);
    }
    EXPECT_EQ(read_file(victim_ / "precious"), "precious data");
    if (!c.link) {
      EXPECT_EQ(read_file(name), "theirs");
    }
  }
}

TEST_F(SafeOutputTest, AFifoIsNeverWaitedForAndAForeignOneNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's FIFO needs root (chown)";
  const fs::path fifo = shared_ / "cap.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // Ours, with no reader: a blocking open would hang for ever.
  platform::OutputOpen lonely = platform::open_output(fifo, {.mode = OutputMode::append});
  EXPECT_FALSE(lonely.ok());
  // A write-only open with O_NONBLOCK fails with ENXIO when a FIFO has no reader. That is neither
  // ELOOP nor EACCES, so open_output returns it without looking for a link.
  EXPECT_EQ(lonely.error, ENXIO);
  EXPECT_EQ(lonely.reason(), "a FIFO with no reader");

  // Another user's, held open by that user's reader: it would receive everything written.
  give_away(fifo);
  // A non-blocking read open succeeds at once without a writer. With this reader present ENXIO can
  // no longer occur, so the refusal below has to come from the owner.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  platform::OutputOpen foreign = platform::open_output(fifo, {.mode = OutputMode::append});
  EXPECT_EQ(foreign.refusal, Refusal::foreign_fifo);
  EXPECT_FALSE(foreign.ok());
  ::close(reader);
}

TEST_F(SafeOutputTest, OutsideASharedFolderTheOrdinaryRulesHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root (chown)";
  // A folder only its owner writes: whatever is in it, the owner put there.
  const fs::path own = root_ / "own";
  // Under the usual umask of 022 this is 0755 and owned by root, so shared_folder answers false
  // and the link's foreign owner is not held against it.
  fs::create_directory(own);
  fs::create_symlink(victim_ / "precious", own / "link");
  give_away(own / "link");
  platform::OutputOpen opened = platform::open_output(own / "link", {.mode = OutputMode::append});
  ASSERT_TRUE(opened.ok()) << opened.reason();
  ASSERT_EQ(::write(opened.fd, "+", 1), 1);
  ::close(opened.fd);
  EXPECT_EQ(read_file(victim_ / "precious"), "precious data+");
}

TEST_F(SafeOutputTest, NewFilesAreTheOwnersAloneAndOldOnesKeepTheirMode) {
  // With the umask cleared, the mode found below is exactly what open_output asked for by default:
  // 0600, not a wider mode narrowed by the umask. The umask belongs to the whole process, so it is
  // put back right after the open.
  const mode_t old_mask = ::umask(0);
  platform::OutputOpen created = platform::open_output(shared_ / "new.log");
  ::umask(old_mask);
  ASSERT_TRUE(created.ok()) << created.reason();
  ::close(created.fd);
  EXPECT_EQ(fs::status(shared_ / "new.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(write_file(shared_ / "old.log", "old"));
  ::chmod((shared_ / "old.log").c_str(), 0644);
  // The create mode applies only to a file the open creates, so 0644 survives here. The file is
  // ours, which is why it is accepted although the folder is shared.
  platform::OutputOpen reopened =
      platform::open_output(shared_ / "old.log", {.mode = OutputMode::append});
  ASSERT_TRUE(reopened.ok());
  ASSERT_EQ(::write(reopened.fd, "+", 1), 1);
  ::close(reopened.fd);
  EXPECT_EQ(read_file(shared_ / "old.log"), "old+");
  EXPECT_EQ(fs::status(shared_ / "old.log").permissions() & fs::perms::others_read,
            fs::perms::others_read);
}

TEST_F(SafeOutputTest, TheSameFileUnderAnyNameIsRefusedBeforeItIsTouched) {
  const fs::path input = root_ / "mon.log";
  ASSERT_TRUE(write_file(input, "binary log"));
  // Device and inode number identify the file, whatever path leads to it. The id must outlive the
  // opens below, since not_these refers to it by pointer and count.
  const platform::FileId id = *platform::file_id(input.string());
  fs::create_symlink(input, root_ / "alias");
  // Four routes to one inode: the plain path, a "." that push_components drops, a ".." that the
  // kernel resolves during the walk, and a link.
  const std::string names[] = {input.string(), (root_ / "." / "mon.log").string(),
                               (root_ / "victim" / ".." / "mon.log").string(),
                               (root_ / "alias").string()};
  for (const std::string& name : names) {
    for (OutputMode mode : {OutputMode::truncate, OutputMode::append}) {
      SCOPED_TRACE(name);
      platform::OutputOpen opened =
          platform::open_output(name, {.mode = mode, .not_these = {&id, 1}});
      EXPECT_EQ(opened.refusal, Refusal::same_file);
      EXPECT_FALSE(opened.ok());
    }
  }
  // Still intact after the truncate attempts, because finish compares ids before it calls
  // ftruncate.
  EXPECT_EQ(read_file(input), "binary log");
}

TEST_F(SafeOutputTest, NamesThatAreNoFileFailWithTheSystemsReason) {
  ASSERT_TRUE(write_file(root_ / "plain", "x"));
  // A link to itself: every round puts "loop" back at the front of the walk, until the 41st link
  // exceeds kMaxLinks (40) and ELOOP is returned.
  fs::create_symlink("loop", root_ / "loop");
  struct Case {
    fs::path name;
    int error;
  } const cases[] = {
      {"", ENOENT},
      {root_ / "missing" / "x.out", ENOENT},
      {root_ / "plain" / "x.out", ENOTDIR},
      {root_, EISDIR},
      {root_.string() + "/", EISDIR},
      {root_ / "loop", ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::OutputOpen opened = platform::open_output(c.name);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error, c.error);
    EXPECT_EQ(opened.refusal, Refusal::none);
  }
  // An exclusive create never follows a link, its target existing or not.
  fs::create_symlink(root_ / "absent", root_ / "dangling");
  // O_EXCL makes the open answer EEXIST for any existing name, a link included, and open_output
  // passes that error on without examining the link.
  EXPECT_EQ(platform::open_output(root_ / "dangling", {.mode = OutputMode::create_new}).error, EEXIST);
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(SafeOutputTest, APipeNamedThroughProcIsOpenedAsItIsAndAFileStillWalked) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string fd = std::to_string(ends[1]);
  // Each path passes through links before the last one, whose target looks like "pipe:[4711]".
  // That has a colon and no slash and lies in /proc, so it is opened directly instead of being
  // walked.
  const std::string names[] = {"/proc/self/fd/" + fd, "/dev/fd/" + fd,
                               "/proc/" + std::to_string(::getpid()) + "/fd/" + fd};
  for (const std::string& name : names) {
    for (OutputMode mode : {OutputMode::truncate, OutputMode::append}) {
      SCOPED_TRACE(name);
      platform::OutputOpen opened = platform::open_output(name, {.mode = mode});
      ASSERT_TRUE(opened.ok()) << opened.reason();
      // The open made a new descriptor for the same pipe, so closing it leaves ends[1] usable for
      // the next round. Reading the two bytes back empties the pipe again.
      ASSERT_EQ(::write(opened.fd, "ok", 2), 2);
      ::close(opened.fd);
      char got[3] = {};
      ASSERT_EQ(::read(ends[0], got, 2), 2);
      EXPECT_STREQ(got, "ok");
    }
  }
  // A new file is asked for: a pipe is none.
  EXPECT_EQ(platform::open_output(names[0], {.mode = OutputMode::create_new}).error, EEXIST);
  // Below a pipe there is no folder.
  EXPECT_EQ(platform::open_output(names[0] + "/x").error, ENOTDIR);
  ::close(ends[0]);
  ::close(ends[1]);

  // A file reached through /proc is still judged where it lies.
  if (::geteuid() != 0) return;
  ASSERT_TRUE(write_file(shared_ / "theirs.log", "theirs"));
  give_away(shared_ / "theirs.log");
  // The descriptor's /proc link has a target with slashes, the file's real path. It is therefore
  // walked from "/" into the shared folder, where the foreign owner is found.
  const int held = ::open((shared_ / "theirs.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  platform::OutputOpen through = platform::open_output("/proc/self/fd/" + std::to_string(held));
  EXPECT_EQ(through.refusal, Refusal::foreign_file);
  ::close(held);
  EXPECT_EQ(read_file(shared_ / "theirs.log"), "theirs");
}

TEST_F(SafeOutputTest, StreamsWriteAndAppend) {
  const fs::path name = shared_ / "report.txt";
  platform::OutputOpen result;
  std::FILE* out = platform::open_output_stream(name, {}, result);
  ASSERT_NE(out, nullptr) << result.reason();
  std::fputs("one\n", out);
  // Closes the descriptor with the stream and flushes the text, so the next open finds "one" on
  // disk.
  ASSERT_EQ(std::fclose(out), 0);
  out = platform::open_output_stream(name, {.mode = OutputMode::append}, result);
  ASSERT_NE(out, nullptr);
  std::fputs("two\n", out);
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(read_file(name), "one\ntwo\n");
  // Nothing is written this time: the file is emptied by the ftruncate in open_output, as fdopen
  // with "w" does not truncate.
  out = platform::open_output_stream(name, {}, result);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(read_file(name), "");
}

}  // namespace
