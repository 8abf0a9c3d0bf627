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

TEST(Hexora, WordsThatAreNoLogAndFilesThatCannotBeListed) {
  const std::string log = write_file("one.log", {0x05, 1, 2, 3, 4, 0x4F});
  const std::string usage =
      "This program is a debugging tool to parse a data file produced by VIGILUX\n\n"
      "   USAGE: HEXORA filename\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;         // exactly
    std::string err_has;     // after the banner
  };
  const std::string missing = "/nonexistent/dir/Cap.log";
  const Case cases[] = {
      {"asked for the usage", {"--help"}, 0, "", ""},
      {"-? asks too", {"-?"}, 0, "", ""},
      {"/? asks too", {"/?"}, 0, "", ""},
      {"the version", {"--version"}, 0, "HEXORA 0.01\n", ""},
      // Without a name the usage explains what is missing; it is no output then.
      {"no name", {}, 1, "", usage},
      {"a file that is not there", {missing}, 1, "",
       "Error: Could not open input file \"" + missing + "\": No such file or directory\n"},
      // A directory opens on Linux but holds no bytes to read: no empty log either.
      {"a directory", {::testing::TempDir()}, 1, "",
       "Error: Could not open input file \"" + ::testing::TempDir() + "\": Is a directory\n"},
      {"one word too many", {log, "extra"}, 2, "", "Error: extra argument \"extra\": HEXORA lists one capture log\n"},
      {"a switch that is none", {"-x"}, 2, "", "Error: unknown switch \"-x\" (hexora --help shows the usage)\n"},
      {"no valid record", {"/etc/hostname"}, 2, "",
       "Error: \"/etc/hostname\" is not a VIGILUX capture log: none of its records is valid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult run = run_hexora(c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.args.size() == 1 && c.status == 0 && c.args[0] != "--version") {
      EXPECT_EQ(run.out.rfind(usage, 0), 0U) << run.out;
      EXPECT_NE(run.out.find("--help, -? or /? shows this text"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(run.err.rfind(kBanner, 0), 0U) << run.err;
    EXPECT_NE(run.err.find(c.err_has, kBanner.size()), std::string::npos) << run.err;
  }
}

TEST(Hexora, AnInputNamedDashIsStandardInputAndDashDashTakesTheNextWordAsAName) {
  const std::string line = "Len:  5   0x01 0x02 0x03 0x04 0x4F \n";
  const std::string record("\x05\x01\x02\x03\x04\x4F", 6);
  const ProcessResult piped =
      suite_test::run_process({suite_test::program_path("hexora"), "-"}, {.input = record + record});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, line + line);
  EXPECT_EQ(piped.err, kBanner + "\nDone\n");

  // Read once only, a stream with no valid record is refused with nothing listed.
  const ProcessResult junk =
      suite_test::run_process({suite_test::program_path("hexora"), "-"}, {.input = "no log here, only text\n"});
  EXPECT_EQ(junk.status, 2);
  EXPECT_EQ(junk.out, "");
  EXPECT_TRUE(junk.err.ends_with("Error: \"-\" is not a VIGILUX capture log: none of its records is valid\n")) << junk.err;

  const suite_test::TempDir dir("hexora_dash");
  ASSERT_TRUE(suite_test::write_file(dir.file("-x.log"), record));
  const ProcessResult named = suite_test::run_process({suite_test::program_path("hexora"), "--", "-x.log"},
                                                      {.cwd = dir.path()});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out, line);
}

TEST(Hexora, DumpsRecordsByteExact) {
  std::vector<unsigned char> len130{130};
  for (int i = 0; i < 130; ++i) len130.push_back(static_cast<unsigned char>(i));
  std::vector<unsigned char> len200{200};
  for (int i = 0; i < 200; ++i) len200.push_back(static_cast<unsigned char>(255 - i));

  // A record of a kind the capture writes: a file is listed only when it holds one.
  const std::vector<unsigned char> valid{0x05, 1, 2, 3, 4, 0x4F};
  const std::string kValidLine = "Len:  5   0x01 0x02 0x03 0x04 0x4F \n";
  const auto after_valid = [&valid](std::vector<unsigned char> rest) {
    rest.insert(rest.begin(), valid.begin(), valid.end());
    return rest;
  };

  struct Case {
    const char* what;
    std::vector<unsigned char> file;
    std::string listing;  // all of standard output
    std::string warning = "";  // on standard error: the log ends inside a record
  };
  const Case cases[] = {
      {"empty file", {}, ""},
      {"the read and the time-stamp record",
       {0x09, 0x87, 0xD6, 0x12, 0x00, 0x3F, 0x05, 0x07, 0x00, 0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0xFF,
        0x5D, 0x4C, 0x3B, 0x2A},
       "Len:  9   0x87 0xD6 0x12 0x00 0x3F 0x05 0x07 0x00 0x02 \n"
       "Len:  9   0x00 0x00 0x00 0x00 0xFF 0x5D 0x4C 0x3B 0x2A \n"},
      {"find next", {0x05, 1, 2, 3, 4, 0x4F}, "Len:  5   0x01 0x02 0x03 0x04 0x4F \n"},
      {"a loss marker says how many records it stands for",
       {0x09, 1, 2, 3, 4, 0xFE, 0x39, 0x30, 0x00, 0x00, 0x09, 1, 2, 3, 4, 0xFE, 0x01, 0x00, 0x00, 0x00},
       "Len:  9   0x01 0x02 0x03 0x04 0xFE 0x39 0x30 0x00 0x00  (12345 records lost here)\n"
       "Len:  9   0x01 0x02 0x03 0x04 0xFE 0x01 0x00 0x00 0x00  (1 record lost here)\n"},
      {"a marker cut short tells nothing", after_valid({0x09, 1, 2, 3, 4, 0xFE, 0x39}),
       kValidLine + "Len:  9   0x01 0x02 0x03 0x04 0xFE 0x39 0x00 0x00 0x00 \n",
       "Warning: the log ends inside record 2 (length 9 at byte 6): 3 of its bytes are not in "
       "the file and show as 0x00\n"},
      {"length 130 widens the field", after_valid(len130),
       kValidLine + "Len: 130   " + hex_bytes({len130.begin() + 1, len130.end()}) + "\n"},
      {"a record cut short shows its missing bytes as zero", after_valid({0x09, 0x87, 0xD6, 0x12}),
       kValidLine + "Len:  9   0x87 0xD6 0x12 0x00 0x00 0x00 0x00 0x00 0x00 \n",
       "Warning: the log ends inside record 2 (length 9 at byte 6): 6 of its bytes are not in "
       "the file and show as 0x00\n"},
      {"the second record cut short", {0x05, 1, 2, 3, 4, 0x4F, 0x05, 1, 2},
       "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  5   0x01 0x02 0x00 0x00 0x00 \n",
       "Warning: the log ends inside record 2 (length 5 at byte 6): 3 of its bytes are not in "
       "the file and show as 0x00\n"},
      {"a record beyond 130 bytes cut short in its excess",
       [&] {
         std::vector<unsigned char> v(len200.begin(), len200.begin() + 151);
         return after_valid(v);
       }(),
       kValidLine + "Len: 200   " + hex_bytes({len200.begin() + 1, len200.begin() + 151}) +
           hex_bytes(std::vector<unsigned char>(50, 0)) + "\n",
       "Warning: the log ends inside record 2 (length 200 at byte 6): 50 of its bytes are not in "
       "the file and show as 0x00\n"},
      {"a zero length byte ends the listing, and says what it left unread",
       {0x05, 1, 2, 3, 4, 0x4F, 0x00, 0x05, 1, 2, 3, 4, 0x4F},
       "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  0   \n",
       "Warning: a zero length byte at byte 6 ends the log: the 6 bytes after it are not shown\n"},
      {"a zero length byte as the last byte", {0x05, 1, 2, 3, 4, 0x4F, 0x00},
       "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  0   \n"},
      {"a length byte as the last byte", {0x05, 1, 2, 3, 4, 0x4F, 0x07},
       "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  7   \n",
       "Warning: the log ends inside record 2 (length 7 at byte 6): 7 of its bytes are not in "
       "the file\n"},
      {"a length above 130 is shown whole and the next record stays in step",
       [&] {
         std::vector<unsigned char> v = len200;
         v.insert(v.end(), {0x05, 0, 0, 0, 0, 0x4F});
         return v;
       }(),
       "Len: 200   " + hex_bytes({len200.begin() + 1, len200.end()}) +
           "\nLen:  5   0x00 0x00 0x00 0x00 0x4F \n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult run = run_hexora({write_file(std::to_string(i++) + ".log", c.file)});
    EXPECT_EQ(run.status, 0);
    // The listing alone on standard output: the banner and the end beside it.
    EXPECT_EQ(run.out, c.listing);
    EXPECT_EQ(run.err, kBanner + c.warning + "\nDone\n");
  }
}

TEST(Hexora, AZeroLengthByteOnAnEndlessOrUnsizedInputEndsTheListing) {
  // /dev/zero is a zero length byte followed by zeros without end: no record of it is
  // valid, and finding that out must not mean reading to an end that never comes.
  ProcessResult zero = suite_test::run_process({suite_test::program_path("hexora"), "/dev/zero"}, {.timeout_seconds = 30});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.out, "");

  // A record, then zeros without end through a pipe: the listing stops at the first zero,
  // and looks no further than one byte to tell that more follows.
  const std::string quoted = suite_test::shell_quoted(suite_test::program_path("hexora"));
  ProcessResult run = suite_test::run_shell("{ printf '\\005\\001\\002\\003\\004\\117'; cat /dev/zero; } | " + quoted + " -");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Len:  5   0x01 0x02 0x03 0x04 0x4F \nLen:  0   \n");
  EXPECT_EQ(run.err, kBanner + "Warning: a zero length byte at byte 6 ends the log: the bytes after it are not shown\n\nDone\n");

  // A /proc file is a plain file whose size says 0 whatever it holds: its bytes after the
  // zero are still told. An environment of exactly one entry of six bytes ("\x05" "abc=O")
  // then "X=1" makes /proc/self/environ a find-next record of five bytes, a zero length
  // byte at byte 6 and four bytes after it.
  std::vector<std::string> env_argv{"/usr/bin/env", "-i", "\x05" "abc=O", "X=1",
                                    suite_test::program_path("hexora"), "/proc/self/environ"};
  ProcessResult proc = suite_test::run_process(env_argv, {.timeout_seconds = 30});
  EXPECT_EQ(proc.status, 0);
  EXPECT_EQ(proc.out, "Len:  5   0x61 0x62 0x63 0x3D 0x4F \nLen:  0   \n");
  EXPECT_EQ(proc.err, kBanner + "Warning: a zero length byte at byte 6 ends the log: the bytes after it are not shown\n\nDone\n");
}

TEST(Hexora, AListingThatCannotBeWrittenFailsAndSaysSo) {
  // Enough records to fill more than one output buffer, so a failure comes mid-dump too.
  std::vector<unsigned char> big;
  for (int i = 0; i < 40000; ++i) big.insert(big.end(), {0x05, 1, 2, 3, 4, 0x4F});
  const std::string log = write_file("big.log", big);
  const std::string message =
      kBanner + "Error: could not write output file \"standard output\": No space left on device\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{log}, std::vector<std::string>{"--help"}}) {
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
  ProcessResult run = run_hexora({path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Len:  5   0x00 0x00 0x00 0x00 0x4F \n");
}

}  // namespace
