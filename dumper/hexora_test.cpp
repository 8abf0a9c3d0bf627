#include "dumper/hexora.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using suite_test::ProcessResult;

const std::string kBanner =
    "HEXORA (V0.01):                                   by Orvenna\n"
    "VIGILUX data dumper \n\n";

/// Runs the real program, as a user would, and takes what it printed; `stdout_to` sends
/// its standard output to that file instead.
ProcessResult run_hexora(const std::vector<std::string>& args, const std::string& stdout_to = "") {
  std::vector<std::string> argv{suite_test::program_path("hexora")};
  argv.insert(argv.end(), args.begin(), args.end());
  return suite_test::run_process(argv, {.stdout_to = stdout_to});
}

/// A capture log of these bytes in this test program's scratch folder.
std::string write_file(const std::string& name, const std::vector<unsigned char>& bytes) {
  static const suite_test::TempDir dir("hexora_test");
  const std::string path = dir.file(name);
  EXPECT_TRUE(suite_test::write_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
  return path;
}

std::string hex_bytes(const std::vector<unsigned char>& bytes) {
  std::string s;
  char b[8];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "0x%02X ", c);
    s += b;
  }
  return s;
}

TEST(Hexora, UsageAndMissingFile) {
  ProcessResult usage = run_hexora({});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out, kBanner +
                           "This program is a debugging tool to parse a data file produced by VIGILUX\n\n"
                           "   USAGE: HEXORA filename\n");

  // A directory opens on Linux but holds no bytes to read: it is no capture log either,
  // and must not pass for an empty one.
  for (const std::string& name : {std::string("/nonexistent/dir/Cap.log"), ::testing::TempDir()}) {
    SCOPED_TRACE(name);
    ProcessResult refused = run_hexora({name});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, kBanner + "Error: Could not open input file \"" + name + "\"\n");
  }
}

TEST(Hexora, DumpsRecordsByteExact) {
  std::vector<unsigned char> len130{130};
  for (int i = 0; i < 130; ++i) len130.push_back(static_cast<unsigned char>(i));
  std::vector<unsigned char> len200{200};
  for (int i = 0; i < 200; ++i) len200.push_back(static_cast<unsigned char>(255 - i));

  struct Case {
    const char* what;
    std::vector<unsigned char> file;
    std::string listing;  // between the banner and the end
    std::string warning = "";  // on standard error: the log ends inside a record
  };
  const Case cases[] = {
      {"empty file", {}, "\nDone\n"},
      {"the read and the time-stamp record",
       {0x09, 0x87, 0xD6, 0x12, 0x00, 0x3F, 0x05, 0x07, 0x00, 0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0xFF,
        0x5D, 0x4C, 0x3B, 0x2A},
       "Len:  9   0x87 0xD6 0x12 0x00 0x3F 0x05 0x07 0x00 0x02 \n"
       "Len:  9   0x00 0x00 0x00 0x00 0xFF 0x5D 0x4C 0x3B 0x2A \n"
       "\nDone\n"},
      {"find next", {0x05, 1, 2, 3, 4, 0x4F}, "Len:  5   0x01 0x02 0x03 0x04 0x4F \n\nDone\n"},
      {"a loss marker says how many records it stands for",
       {0x09, 1, 2, 3, 4, 0xFE, 0x39, 0x30, 0x00, 0x00, 0x09, 1, 2, 3, 4, 0xFE, 0x01, 0x00, 0x00, 0x00},
       "Len:  9   0x01 0x02 0x03 0x04 0xFE 0x39 0x30 0x00 0x00  (12345 records lost here)\n"
       "Len:  9   0x01 0x02 0x03 0x04 0xFE 0x01 0x00 0x00 0x00  (1 record lost here)\n\nDone\n"},
      {"a marker cut short tells nothing", {0x09, 1, 2, 3, 4, 0xFE, 0x39},
       "Len:  9   0x01 0x02 0x03 0x04 0xFE 0x39 0x00 0x00 0x00 \n\nDone\n",
       "Warning: the log ends inside record 1 (length 9 at byte 0): 3 of its bytes are not in "
       "the file and show as 0x00\n"},
      {"length 130 widens the field", len130,
       "Len: 130   " + hex_bytes({len130.begin() + 1, len130.end()}) + "\n\nDone\n"},
      {"a record cut short shows its missing bytes as zero", {0x09, 0x87, 0xD6, 0x12},
       "Len:  9   0x87 0xD6 0x12 0x00 0x00 0x00 0x00 0x00 0x00 \n\nDone\n",
       "Warning: the log ends inside record 1 (length 9 at byte 0): 6 of its bytes are not in "
       "the file and show as 0x00\n"},
      {"the second record cut short", {0x05, 1, 2, 3, 4, 0x4F, 0x05, 1, 2},
       "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  5   0x01 0x02 0x00 0x00 0x00 \n\nDone\n",
       "Warning: the log ends inside record 2 (length 5 at byte 6): 3 of its bytes are not in "
       "the file and show as 0x00\n"},
      {"a record beyond 130 bytes cut short in its excess",
       [&] {
         std::vector<unsigned char> v(len200.begin(), len200.begin() + 151);
         return v;
       }(),
       "Len: 200   " + hex_bytes({len200.begin() + 1, len200.begin() + 151}) +
           hex_bytes(std::vector<unsigned char>(50, 0)) + "\n\nDone\n",
       "Warning: the log ends inside record 1 (length 200 at byte 0): 50 of its bytes are not in "
       "the file and show as 0x00\n"},
      {"a zero length byte ends the listing, and says what it left unread",
       {0x05, 1, 2, 3, 4, 0x4F, 0x00, 0x05, 1, 2, 3, 4, 0x4F},
       "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  0   \nDone\n",
       "Warning: a zero length byte at byte 6 ends the log: the 6 bytes after it are not shown\n"},
      {"a zero length byte as the last byte", {0x05, 1, 2, 3, 4, 0x4F, 0x00},
       "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  0   \nDone\n"},
      {"a length byte as the last byte", {0x05, 1, 2, 3, 4, 0x4F, 0x07},
       "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  7   \nDone\n",
       "Warning: the log ends inside record 2 (length 7 at byte 6): 7 of its bytes are not in "
       "the file\n"},
      {"a length above 130 is shown whole and the next record stays in step",
       [&] {
         std::vector<unsigned char> v = len200;
         v.insert(v.end(), {0x05, 0, 0, 0, 0, 0x4F});
         return v;
       }(),
       "Len: 200   " + hex_bytes({len200.begin() + 1, len200.end()}) +
           "\nLen:  5   0x00 0x00 0x00 0x00 0x4F \n\nDone\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult run = run_hexora({write_file(std::to_string(i++) + ".log", c.file)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kBanner + c.listing);
    EXPECT_EQ(run.err, c.warning);
  }
}

TEST(Hexora, AZeroLengthByteOnAnEndlessOrUnsizedInputEndsTheListing) {
  // /dev/zero is a zero length byte followed by zeros without end: the listing stops at
  // the first, and telling what follows must not mean reading to an end that never comes.
  std::vector<std::string> argv{suite_test::program_path("hexora"), "/dev/zero"};
  ProcessResult run = suite_test::run_process(argv, {.timeout_seconds = 30});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + "Len:  0   \nDone\n");
  EXPECT_EQ(run.err, "Warning: a zero length byte at byte 0 ends the log: the bytes after it are not shown\n");

  // A /proc file is a plain file whose size says 0 whatever it holds: its bytes after the
  // zero are still told. An environment of exactly one name of five bytes ("\x05" "abcd")
  // with an empty value, then "X=1", makes /proc/self/environ a record of five bytes, a
  // zero length byte at byte 6 and four bytes after it.
  std::vector<std::string> env_argv{"/usr/bin/env", "-i", "\x05" "abcd=", "X=1",
                                    suite_test::program_path("hexora"), "/proc/self/environ"};
  ProcessResult proc = suite_test::run_process(env_argv, {.timeout_seconds = 30});
  EXPECT_EQ(proc.status, 0);
  EXPECT_EQ(proc.out, kBanner + "Len:  5   0x61 0x62 0x63 0x64 0x3D \nLen:  0   \nDone\n");
  EXPECT_EQ(proc.err, "Warning: a zero length byte at byte 6 ends the log: the bytes after it are not shown\n");
}

TEST(Hexora, AListingThatCannotBeWrittenFailsAndSaysSo) {
  // Enough records to fill more than one output buffer, so a failure comes mid-dump too.
  std::vector<unsigned char> big;
  for (int i = 0; i < 40000; ++i) big.insert(big.end(), {0x05, 1, 2, 3, 4, 0x4F});
  const std::string log = write_file("big.log", big);
  const std::string message = "Error: could not write output file \"standard output\": No space left on device\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{log}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.size());
    ProcessResult run = run_hexora(args, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message);
  }

  // A full file system: a small tmpfs, where the machine lets us mount one.
  const suite_test::TempDir full("hexora_full");
  const std::string dir = suite_test::shell_quoted(full.path());
  if (suite_test::run_shell("mount -t tmpfs -o size=64k tmpfs " + dir).status != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  ProcessResult run = run_hexora({log}, full.file("h.txt"));
  const std::string written = suite_test::read_file(full.file("h.txt"));
  EXPECT_EQ(suite_test::run_shell("umount " + dir).status, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, message);
  EXPECT_LT(written.size(), 5u * 1024 * 1024);
}

TEST(Hexora, FileNameIsUsedAsGiven) {
  std::string path = write_file("MixedCase.Log", {0x05, 0, 0, 0, 0, 0x4F});
  ProcessResult run = run_hexora({path, "extra", "arguments"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + "Len:  5   0x00 0x00 0x00 0x00 0x4F \n\nDone\n");
}

}  // namespace
