/*
 * Checks the mount lookup and naming of LinuxUseLib, mostly on mount tables given as text so that
 * the results do not depend on the machine running them. describe makes the calls in the order a
 * caller needs, from path to drive and from drive to disk or file service, and gathers the outcome
 * in one Answer to compare. One test reads the real machine and compares with what the system
 * calls and /proc report. The path normalisation is tested on its own at the end.
 */
#include "platform/linux/benchmark/uselib_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "tests/support/files.h"

namespace platform {
namespace {

// A machine given as data: local disks, NFS, SMB, 9p, FUSE over ssh and a local FUSE,
// a network block device, and a mount point with a blank in its name.
constexpr const char* mountinfo =
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "29 28 0:26 / /home rw,relatime shared:5 - ext4 /dev/vdb1 rw\n"
    "30 28 0:27 / /mnt/nfs rw,relatime shared:7 - nfs4 fileserver:/export/projects rw,vers=4.2,addr=10.0.0.5\n"
    "31 28 0:28 / /mnt/smb rw - cifs //winhost/Public/Bench rw,username=bob\n"
    "32 28 0:29 / /mnt/9p rw - 9p hostshare rw,trans=virtio,aname=/srv/data\n"
    "33 28 0:30 / /mnt/ssh rw - fuse.sshfs alice@devbox:/home/alice rw,user_id=1000\n"
    "34 28 0:31 / /mnt/overlay rw - fuse.fuse-overlayfs fuse-overlayfs rw\n"
    "35 28 43:0 / /mnt/nbd rw - ext4 /dev/nbd0 rw\n"
    "36 28 0:32 / /mnt/my\\040disk rw - ext4 /dev/vdc rw\n"
    "37 30 0:33 / /mnt/nfs/local rw - tmpfs tmpfs rw\n"
    "38 28 0:34 / /mnt/smbpw rw - cifs //srv/share%secret rw\n"
    "not a mount line\n";

// kind is "disk", "file" or "local", after the service that accepted the drive; for "local" the
// node, service and suffix stay empty.
struct Answer {
  std::string drive, kind, node, service, suffix;
};

Answer describe(LinuxUseLib& lib, const std::string& entry) {
  Answer answer;
  answer.drive = lib.drive_text(entry);
  mimetra::DRIVE_INFO info;
  info.drive_name = answer.drive;
  // The trailing () zero-fills the buffer, so it reads as an empty string until a service fills
  // it.
  info.node_name.reset(new char[mimetra::NODE_NAME_SIZE]());
  info.service_name.reset(new char[mimetra::SERVICE_NAME_SIZE]());
  // The disk service is asked first, with the suffix and extra buffers still null; they are
  // allocated only once it has declined and the file service is to be asked.
  if (lib.uselib_disk_service(info) == 0) {
    answer.kind = "disk";
  } else {
    info.service_suffix.reset(new char[mimetra::SERVICE_SUFFIX_SIZE]());
    info.service_extra.reset(new char[mimetra::SERVICE_EXTRA_SIZE]());
    if (lib.uselib_file_service(info) != 0) {
      answer.kind = "local";
      return answer;
    }
    answer.kind = "file";
    answer.suffix = info.service_suffix.get();
  }
  answer.node = info.node_name.get();
  answer.service = info.service_name.get();
  return answer;
}

// Each row goes through the whole chain. For "/home/../mnt/nfs/x/" the path becomes /mnt/nfs/x,
// the mount is /mnt/nfs, and its source "fileserver:/export/projects" splits at the colon and
// loses the leading slash of the path.
TEST(LinuxUseLib, MountTablesGivenAsData) {
  LinuxUseLib lib(mountinfo, "benchpc", "/home/bob");
  ASSERT_EQ(lib.uselib_init(), 0);
  struct Case {
    const char* entry;
    Answer expected;
  } cases[] = {
      {"/", {"/", "local", "", "", ""}},
      {"work", {"/home", "local", "", "", ""}},  // relative to the current directory
      {"/home/../mnt/nfs/x/", {"/mnt/nfs", "file", "fileserver", "export/projects", ""}},
      {"/mnt/nfs", {"/mnt/nfs", "file", "fileserver", "export/projects", ""}},
      {"/mnt/nfsother", {"/", "local", "", "", ""}},  // a name prefix is not a mount prefix
      {"/mnt/nfs/local/dir", {"/mnt/nfs/local", "local", "", "", ""}},
      {"/mnt/smb/sub", {"/mnt/smb", "file", "winhost", "Public/Bench", ""}},
      {"/mnt/9p", {"/mnt/9p", "file", "hostshare", "srv/data", ""}},
      {"/mnt/ssh/src", {"/mnt/ssh", "file", "devbox", "home/alice", ""}},
      {"/mnt/overlay", {"/mnt/overlay", "local", "", "", ""}},
      {"/mnt/nbd/d", {"/mnt/nbd", "disk", "nbd0", "", ""}},
      {"/mnt/my disk/t", {"/mnt/my disk", "local", "", "", ""}},
      {"/mnt/smbpw", {"/mnt/smbpw", "file", "srv", "share", ""}},  // the text after % never shows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Answer got = describe(lib, c.entry);
    EXPECT_EQ(got.drive, c.expected.drive);
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.node, c.expected.node);
    EXPECT_EQ(got.service, c.expected.service);
    EXPECT_EQ(got.suffix, c.expected.suffix);
  }
}

// The node is cut to 16 characters and the service to 64, each leaving one byte of its buffer for
// the terminator. The service is all x because the slash after the colon is stripped before the
// cut.
TEST(LinuxUseLib, LongNamesAreCutToTheLibraryBuffers) {
  std::string table = "1 0 0:1 / / rw - ext4 /dev/vda rw\n"
                      "2 1 0:2 / /n rw - nfs averyveryverylongservername.example.org:/" +
                      std::string(100, 'x') + " rw\n";
  LinuxUseLib lib(table, "h", "/");
  ASSERT_EQ(lib.uselib_init(), 0);
  Answer got = describe(lib, "/n");
  EXPECT_EQ(got.node, "averyveryverylon");
  EXPECT_EQ(got.service, std::string(64, 'x'));
}

// "vm" gets 13 blanks to reach 15 characters, and the longer name loses everything after its
// fifteenth.
TEST(LinuxUseLib, MachineNameIsPaddedTo15) {
  struct Case {
    const char* host;
    std::uint16_t status;
    const char* name;
  } cases[] = {
      {"vm", 0, "vm             "},
      {"build-server-number-42", 0, "build-server-nu"},
      {"", 1, ""},  // no host name: two leading blanks mean none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    LinuxUseLib lib("", c.host, "/");
    ASSERT_EQ(lib.uselib_init(), 0);
    // The marker shows whether a refused call wrote to the buffer.
    char name[16] = "UNTOUCHED";
    EXPECT_EQ(lib.uselib_machine_name(name), c.status);
    if (c.status == 0) {
      EXPECT_EQ(std::string(name), c.name);
      EXPECT_EQ(name[15], '\0');
    } else {
      EXPECT_STREQ(name, "UNTOUCHED");
    }
  }
}

// No entry can hold the path, so the drive is empty; looking up that empty drive fails in both
// services, which makes it local.
TEST(LinuxUseLib, WithoutAMountTableEveryDriveIsLocal) {
  LinuxUseLib lib("", "h", "/");
  ASSERT_EQ(lib.uselib_init(), 0);
  Answer got = describe(lib, "/anything");
  EXPECT_EQ(got.kind, "local");
  EXPECT_EQ(got.drive, "");
}

TEST(LinuxUseLib, ThisMachine) {
  LinuxUseLib lib;
  ASSERT_EQ(lib.uselib_init(), 0);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  char name[16];
  ASSERT_EQ(lib.uselib_machine_name(name), 0);
  // Only the part before the padding is compared: the shorter of the host name's length and 15.
  EXPECT_EQ(std::string(name).substr(0, std::min<std::size_t>(std::strlen(host), 15)),
            std::string(host).substr(0, 15));

  // The drive of the current directory is a mount point of this machine's table that
  // holds the directory, and the root is always one.
  std::vector<MountEntry> mounts = parse_mountinfo(suite_test::read_file("/proc/self/mountinfo"));
  ASSERT_FALSE(mounts.empty());
  std::string drive = lib.drive_text(".");
  bool listed = false;
  for (const MountEntry& m : mounts) listed = listed || m.mount_point == drive;
  EXPECT_TRUE(listed) << drive;
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Searching backwards from position 0 can match only at the start, so this tests that the drive
  // is a prefix of the current directory.
  EXPECT_EQ(std::string(cwd).rfind(drive == "/" ? "/" : drive, 0), 0u);
  // /proc/self is a symbolic link to the process's own directory, which is still inside the /proc
  // mount.
  EXPECT_EQ(lib.drive_text("/proc/self"), "/proc");
  Answer proc = describe(lib, "/proc");
  EXPECT_EQ(proc.kind, "local");
}

// In the first case the ".." removes "b" and the "." vanishes, leaving "a" and "c" under /x. An
// empty path means the current directory itself, and doubled or trailing slashes add no parts.
TEST(LexicalAbsolute, DotsAndRelativePaths) {
  EXPECT_EQ(lexical_absolute("a/./b/../c", "/x"), "/x/a/c");
  EXPECT_EQ(lexical_absolute("/../..", "/x"), "/");
  EXPECT_EQ(lexical_absolute("", "/x/y"), "/x/y");
  EXPECT_EQ(lexical_absolute("/a//b/", "/"), "/a/b");
}

}  // namespace
}  // namespace platform
