#include "dumper/hexora.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kBanner =
    "HEXORA (V0.01):                                   by Orvenna\n"
    "VIGILUX data dumper \n\n";

struct ProcessRun {
  std::string out;
  int status;
  std::string err;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Runs the real program, as a user would, and takes what it printed; `stdout_to` sends
/// its standard output to that file instead.
ProcessRun run_hexora(const std::vector<std::string>& args, const std::string& stdout_to = "") {
  // ctest runs each case in a process of its own, side by side: one file per process.
  const std::string err_file = ::testing::TempDir() + "hexora_stderr_" + std::to_string(::getpid());
  std::string command = std::string(SUITE_BIN_DIR) + "/hexora";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>'" + err_file + "'";
  if (!stdout_to.empty()) command += " >'" + stdout_to + "'";
  ProcessRun run{"", -1, ""};
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  int raw = ::pclose(p);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.err = read_all(err_file);
  return run;
}

std::string write_file(const std::string& name, const std::vector<unsigned char>& bytes) {
  std::string path = ::testing::TempDir() + "hexora_" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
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
  ProcessRun usage = run_hexora({});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out, kBanner +
                           "This program is a debugging tool to parse a data file produced by VIGILUX\n\n"
                           "   USAGE: HEXORA filename\n");

  // A directory opens on Linux but holds no bytes to read: it is no capture log either,
  // and must not pass for an empty one.
  for (const std::string& name : {std::string("/nonexistent/dir/Cap.log"), ::testing::TempDir()}) {
    SCOPED_TRACE(name);
    ProcessRun refused = run_hexora({name});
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
      {"a zero length byte ends the listing", {0x00, 0x05, 1, 2, 3, 4, 0x4F}, "Len:  0   \nDone\n"},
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
    ProcessRun run = run_hexora({write_file(std::to_string(i++) + ".log", c.file)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kBanner + c.listing);
    EXPECT_EQ(run.err, c.warning);
  }
}

TEST(Hexora, AListingThatCannotBeWrittenFailsAndSaysSo) {
  // Enough records to fill more than one output buffer, so a failure comes mid-dump too.
  std::vector<unsigned char> big;
  for (int i = 0; i < 40000; ++i) big.insert(big.end(), {0x05, 1, 2, 3, 4, 0x4F});
  const std::string log = write_file("big.log", big);
  const std::string message = "Error: could not write output file \"standard output\": No space left on device\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{log}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.size());
    ProcessRun run = run_hexora(args, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message);
  }

  // A full file system: a small tmpfs, where the machine lets us mount one.
  char pattern[] = "/tmp/hexora_full.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + dir + "' 2>/dev/null").c_str()) != 0) {
    ::rmdir(dir.c_str());
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  ProcessRun run = run_hexora({log}, dir + "/h.txt");
  const std::string written = read_all(dir + "/h.txt");
  std::system(("umount '" + dir + "'").c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, message);
  EXPECT_LT(written.size(), 5u * 1024 * 1024);
}

TEST(Hexora, FileNameIsUsedAsGiven) {
  std::string path = write_file("MixedCase.Log", {0x05, 0, 0, 0, 0, 0x4F});
  ProcessRun run = run_hexora({path, "extra", "arguments"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + "Len:  5   0x00 0x00 0x00 0x00 0x4F \n\nDone\n");
}

}  // namespace
