#include "benchmark/mimetra.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "benchmark/bench_test_support.h"
#include "common/program_exit.h"

namespace mimetra {
namespace {

namespace fs = std::filesystem;

/// MIMETRA run in-process on the simulated platform, with real output files in a temporary directory.
class MimetraRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mimetra_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  int run(std::vector<std::string> args, std::string keys = "") {
    console = platform::SimConsole(std::move(keys));
    std::vector<const char*> argv{"mimetra"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    MimetraPlatform sim{files, timer, system, uselib, console, out.get(), err.get()};
    return suite::run_program([&] { return mimetra_main(sim, static_cast<int>(argv.size()), argv.data()); });
  }
  std::string screen() const {
    std::string text = out.text();
    for (char& c : text)
      if (c == '\r') c = '\n';
    return text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  /// The console lines that start with `prefix`, in order.
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    std::stringstream in(screen());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

  std::string dir;
  platform::SimTimer timer;
  platform::SimFiles files{&timer};
  platform::SimBenchSystem system{&timer};
  platform::SimUseLib uselib;
  platform::SimConsole console;
  testing::Captured out, err;
};

TEST_F(MimetraRun, OnlyADriveRunsTheDefaultWorkloadOnceWithoutFiles) {
  EXPECT_EQ(run({"D:\\"}), 0);
  EXPECT_EQ(lines_starting("Benchmarking drive").size(), 1u);
  std::string s = screen();
  for (const char* line :
       {"\nBenchmarking drive \"D:\\\"\n", "\nCreating the test file   (size 1500000 bytes)\n",
        "\nWriting Big Buffers (2 * 7218 Bytes)\n", "\nReading Big Buffers (67 * 8713 Bytes)\n",
        "\nWriting Small Buffers (46 * 847 Bytes)\n", "\nReading Small Buffers (352 * 492 Bytes)\n",
        "\nBig Random Write (3 * 7374 Bytes)\n", "\nBig Random Read (111 * 6713 Bytes)\n",
        "\nPath search (513 FindFirst and 438 FindNext)\n", "\nCreate and Open/Close (11 Create and 142 Open/Close)\n",
        "\nTotal Elapsed Time: "})
    EXPECT_NE(s.find(line), std::string::npos) << line;
  EXPECT_EQ(s.find("Small Random"), std::string::npos);
  EXPECT_EQ(s.find("Pausing"), std::string::npos);
  EXPECT_TRUE(files.files.empty());  // test file and dummies all removed
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(system.installed);
  EXPECT_NE(err.text().find("MIMETRA"), std::string::npos);  // the banner
}

TEST_F(MimetraRun, CountAndIntervalSchedule) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> pauses;
    std::vector<std::uint16_t> sleeps;
    std::size_t sequences;
  } cases[] = {
      {{"C:\\", "D:\\", "/COUNT=3", "/INTERVAL=10"},
       {"Pausing (10 min) for next Benchmark sequence (Nbr 1)", "Pausing (10 min) for next Benchmark sequence (Nbr 2)"},
       {600, 600}, 6},
      {{"C:\\", "/COUNT=3"}, {}, {}, 3},
      {{"C:\\", "/COUNT=3", "/INTERVAL=0"}, {}, {}, 3},
      {{"C:\\", "/COUNT=1", "/INTERVAL=5"}, {}, {}, 1},
      // the minutes become an unsigned 16-bit number of seconds: 66000 mod 65536
      {{"C:\\", "/COUNT=2", "/INTERVAL=1100"}, {"Pausing (1100 min) for next Benchmark sequence (Nbr 1)"}, {464}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    out.clear();
    system.sleeps.clear();
    ASSERT_EQ(run(c.args), 0);
    EXPECT_EQ(lines_starting("Pausing"), c.pauses);
    EXPECT_EQ(system.sleeps, c.sleeps);
    std::vector<std::string> drives = lines_starting("Benchmarking drive");
    ASSERT_EQ(drives.size(), c.sequences);
    if (c.sequences == 6) {
      EXPECT_EQ(drives, (std::vector<std::string>{"Benchmarking drive \"C:\\\"", "Benchmarking drive \"D:\\\"",
                                                  "Benchmarking drive \"C:\\\"", "Benchmarking drive \"D:\\\"",
                                                  "Benchmarking drive \"C:\\\"", "Benchmarking drive \"D:\\\""}));
    }
  }
}

TEST_F(MimetraRun, CountZeroRunsUntilABreakIsConfirmed) {
  system.break_at_sleep = 3;
  EXPECT_EQ(run({"C:\\", "/COUNT=0"}, "Y"), BREAK_EXIT_STATUS);
  EXPECT_EQ(lines_starting("Benchmarking drive").size(), 3u);
  EXPECT_EQ(lines_starting("Pausing (0 min) for next Benchmark sequence").size(), 3u);
  EXPECT_EQ(system.sleeps, (std::vector<std::uint16_t>{0, 0, 0}));
  EXPECT_NE(screen().find("\nDo you really want to abort (Y/N) \nAborting....\n"), std::string::npos);
}

TEST_F(MimetraRun, ABreakAnsweredNoLetsTheScheduleFinish) {
  system.breaks_at = {50};
  EXPECT_EQ(run({"C:\\", "/COUNT=2", "/LOGFILE=" + dir + "/b.log"}, "n"), 0);
  EXPECT_EQ(lines_starting("Benchmarking drive").size(), 2u);
  EXPECT_EQ(lines_starting("Aborting").size(), 0u);
  EXPECT_EQ(lines_starting("Do you really want to abort (Y/N) ").size(), 1u);
  EXPECT_NE(read("b.log").find("Create and Open/Close                    Elapsed time"), std::string::npos);
}

TEST_F(MimetraRun, RefusalsBeforeAnythingIsMeasured) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t init_status;
    const char* message;
    bool banner;
  } cases[] = {
      {{"/COUNT=2"}, 0, "ERROR: No drive has been specified !\n\nType MIMETRA /? for help\n\n", true},
      {{"C:\\", "/COUNT=-1"}, 0, "ERROR: Invalid COUNT value ! \n", false},
      {{"C:\\", "BIGREADCNT=-3", "BIGREADSIZE=512"}, 0, "ERROR: Invalid BIGREADCNT value ! \n", false},
      {{"C:\\", "FILESIZE=1000", "RANDBIGREADCNT=4", "RANDBIGREADSIZE=4096", "CREATE=1"}, 0,
       "ERROR: Invalid RANDBIGREADSIZE value (larger than the test file of 1000 bytes) ! \n", false},
      {{"C:\\"}, 7, "Error initializing UseLib library (7)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    out.clear();
    err.clear();
    uselib.init_status = c.init_status;
    std::vector<std::string> args = c.args;
    args.push_back("/LOGFILE=" + dir + "/never.log");
    EXPECT_EQ(run(args), 1);
    std::string text = out.text();
    EXPECT_EQ(text.substr(text.size() - std::string(c.message).size()), c.message);
    EXPECT_EQ(err.text().find("MIMETRA") != std::string::npos, c.banner);
    EXPECT_EQ(files.counts.create, 0);
    EXPECT_FALSE(fs::exists(dir + "/never.log"));
  }
}

TEST_F(MimetraRun, OnlyRandomSmallTestsFillTheirColumns) {
  files.transfer_cost = 7;
  ASSERT_EQ(run({"C:\\", "/SPREADLOG=" + dir + "/r.prn", "/LOGFILE=" + dir + "/r.log", "RANDSMALLREADCNT=10",
                 "RANDSMALLREADSIZE=100", "RANDSMALLWRITECNT=3", "RANDSMALLWRITESIZE=40000"}),
            0);
  std::string prn = read("r.prn");
  std::string row = prn.substr(prn.rfind("\"07/03/1994\""));
  EXPECT_EQ(row, "\"07/03/1994\" \" 9:05:02\" \"C:\\\" 0 0 0 0 21 70 0 0 0 0\n");
  std::string s = screen();
  EXPECT_NE(s.find("\nSmall Random Write (3 * -25536 Bytes)\n"), std::string::npos);
  EXPECT_NE(s.find("\nSmall Random Read (10 * 100 Bytes)\n"), std::string::npos);
  EXPECT_NE(s.find("\nPath search (0 FindFirst and 0 FindNext)\n   Nothing to do\n"), std::string::npos);
  EXPECT_NE(s.find("\nCreate and Open/Close (0 Create and 0 Open/Close)\n   Nothing to do\n"), std::string::npos);

  std::string log = read("r.log");
  EXPECT_NE(log.find("\nBenchmarking drive \"C:\\\"                         07/03/1994  9:05:02\n"
                     "\nTest file creation                       Elapsed time "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nSmall Random Write benchmark             Elapsed time      0.02 ms\n"
                     "   Latency us  write: min 7.00  median 7.00  p99 7.00  max 7.00\n"
                     "Small Random Read benchmark              Elapsed time      0.07 ms\n"
                     "   Latency us  read: min 7.00  median 7.00  p99 7.00  max 7.00\n"
                     "Path Search benchmark                 Create and Open/Close                 \n"
                     "Total Elapsed Time: "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace mimetra
