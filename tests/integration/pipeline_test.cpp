// The whole pipeline on a small real program: what each program says about the same
// activity must agree with what the others say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/spreadsheet_fields.h"

namespace fs = std::filesystem;

namespace {

using suite_test::ProcessResult;
using suite_test::program_path;
using suite_test::read_file;

/// One record as HEXORA lists it: its length and its body bytes.
struct Listed {
  int length;
  std::vector<int> bytes;
};

std::vector<Listed> hexora_records(const std::string& listing) {
  std::vector<Listed> records;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Len:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    Listed r{};
    fields >> r.length;
    std::string hex;
    while (fields >> hex) r.bytes.push_back(std::stoi(hex, nullptr, 16));
    records.push_back(r);
  }
  return records;
}

/// The number on a report line "\t<label>   <n>..."; 0 when the line is absent (the
/// report leaves out counters that are 0).
long report_count(const std::string& report, const std::string& label) {
  const std::string key = "\t" + label + " ";
  std::size_t at = report.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(report.c_str() + at + key.size(), nullptr, 10);
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "bench");
  }
  /// Runs a built program in the scratch folder with no standard input.
  ProcessResult run(const std::string& program, std::vector<std::string> args,
                    suite_test::RunOptions options = {}) const {
    args.insert(args.begin(), program_path(program));
    options.cwd = dir_;
    return suite_test::run_process(args, options);
  }

  suite_test::TempDir scratch_{"pipeline"};
  fs::path dir_ = scratch_.path();
};

TEST_F(Pipeline, CaptureAnalyseAndBenchmarkAgree) {
  // Real programs at work: split writes a file in 512-byte pieces, cat reads them back,
  // tar archives them, ls lists the directory, rm deletes everything.
  ASSERT_TRUE(suite_test::write_file(dir_ / "job.sh",
                                     "set -e\n"
                                     "cd work\n"
                                     "head -c 1280000 /dev/zero > data.bin\n"
                                     "split -b 512 -a 3 data.bin part.\n"
                                     "cat part.* > /dev/null\n"
                                     "tar -cf parts.tar part.*\n"
                                     "ls -l > listing.txt\n"
                                     "rm part.* parts.tar data.bin listing.txt\n"));
  const ProcessResult captured = run("vigilux", {"cap.log", "--", "sh", "job.sh"});
  ASSERT_EQ(captured.status, 0) << captured.out << captured.err;

  const ProcessResult listed = run("hexora", {"cap.log"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<Listed> records = hexora_records(listed.out);
  ASSERT_GT(records.size(), 5000u);
  std::map<int, long> by_function;
  for (const Listed& r : records) {
    ASSERT_EQ(static_cast<int>(r.bytes.size()), r.length) << "a record HEXORA listed is not whole";
    ++by_function[r.bytes.at(4)];
  }
  EXPECT_EQ(by_function[0xFF], 1) << "one capture run, one time stamp";

  const ProcessResult analysed =
      run("tallyro", {"cap.log", "/OUTPUT=cap.out", "/SPREADSHEET=cap.prn", "/SIMULATOR=cap.sim"});
  ASSERT_EQ(analysed.status, 0) << analysed.out << analysed.err;
  const std::string report = read_file(dir_ / "cap.out");

  SCOPED_TRACE(report.substr(0, 2500));
  EXPECT_EQ(report_count(report, "TOTAL"), static_cast<long>(records.size()));
  struct Counter {
    const char* label;
    std::vector<int> functions;
  };
  const Counter counters[] = {
      {"Create File", {0x3C, 0x5A}}, {"Open File", {0x3D, 0x6C}}, {"Delete File", {0x41}},
      {"Lseek", {0x42}},             {"Execute file", {0x4B}},    {"Find First", {0x4E}},
      {"Find Next", {0x4F}},
  };
  for (const Counter& c : counters) {
    SCOPED_TRACE(c.label);
    long listed = 0;
    for (int f : c.functions) listed += by_function[f];
    EXPECT_EQ(report_count(report, c.label), listed);
  }
  EXPECT_EQ(report_count(report, "Real Close File") + report_count(report, "Dummy Close File"),
            by_function[0x3E]);
  // Every write is sorted into a distribution (no printer names on Linux); a read only
  // when its file is known, so the distributions hold at most the listed reads.
  long writes = 0, reads = 0;
  for (const char* c : {"Seq Large Write", "Rnd Large Write", "Seq Small Write", "Rnd Small Write"})
    writes += report_count(report, c);
  for (const char* c : {"Seq Large Read", "Rnd Large Read", "Seq Small Read", "Rnd Small Read"})
    reads += report_count(report, c);
  EXPECT_EQ(writes, by_function[0x40]);
  EXPECT_LE(reads, by_function[0x3F]);
  EXPECT_GE(report_count(report, "Seq Small Write"), 2500) << "dd's 512-byte writes";

  // The spreadsheet summary holds all 21 counters, zero or not.
  const std::string prn = read_file(dir_ / "cap.prn");
  EXPECT_NE(prn.find("\"FCB Open\""), std::string::npos);
  EXPECT_NE(prn.find("\"Find Next\""), std::string::npos);

  // MIMETRA reads the template; captured in turn, it must perform what the template says.
  // The template's lines: "Keyword = value", one or two on a line.
  std::map<std::string, long> sim;
  {
    std::istringstream in(read_file(dir_ / "cap.sim"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ';') continue;
      std::istringstream words(line);
      std::string keyword, equals, value;
      while (words >> keyword >> equals >> value) {
        ASSERT_EQ(equals, "=") << line;
        ASSERT_TRUE(all_digits(value)) << line;
        sim[keyword] = std::stol(value);
      }
    }
  }
  ASSERT_GT(sim["SmallWriteCnt"], 0);
  // A traced program cannot run the leak checker of a sanitizer build at its exit.
  const ProcessResult benchmarked =
      run("vigilux",
          {"mimetra.cap", "--", program_path("mimetra"), "@cap.sim", "bench/", "/LOGFILE=mimetra.log",
           "/SPREADLOG=mimetra.prn"},
          {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_EQ(benchmarked.status, 0) << benchmarked.out << benchmarked.err;
  const ProcessResult bench_listed = run("hexora", {"mimetra.cap"});
  ASSERT_EQ(bench_listed.status, 0) << bench_listed.err;
  // Transfers and seeks on files in the benchmarked directory, by (function, size).
  const std::string bench_dir = (dir_ / "bench").string() + "/";
  std::map<int, std::string> open_by_handle;
  std::map<std::pair<int, int>, long> on_bench;
  long bench_seeks = 0;
  for (const Listed& r : hexora_records(bench_listed.out)) {
    const int f = r.bytes.at(4);
    if (f == 0x3C || f == 0x3D || f == 0x5A || f == 0x6C) {
      std::string path;
      for (std::size_t i = 7; i < r.bytes.size() && r.bytes[i] != 0; ++i) path += static_cast<char>(r.bytes[i]);
      open_by_handle[r.bytes.at(5)] = path;
    } else if (f == 0x3F || f == 0x40 || f == 0x42) {
      const std::string& path = open_by_handle[r.bytes.at(5)];
      if (path.rfind(bench_dir, 0) != 0) continue;
      if (f == 0x42) {
        ++bench_seeks;
      } else {
        ++on_bench[{f, r.bytes.at(7) | (r.bytes.at(8) << 8)}];
      }
    }
  }
  const std::string mimetra_log = read_file(dir_ / "mimetra.log");
  const std::string size_label = "Total temporary file size:  ";
  const std::size_t size_at = mimetra_log.find(size_label);
  ASSERT_NE(size_at, std::string::npos) << mimetra_log;
  const long file_size = std::strtol(mimetra_log.c_str() + size_at + size_label.size(), nullptr, 10);
  ASSERT_GT(file_size, 0);

  // What the template asks for, plus what the benchmark itself writes there: the test
  // file's creation in pieces of at most 65023 bytes, and the dummy files' texts.
  std::map<std::pair<int, int>, long> expected;
  struct Class {
    const char* stem;
    int function;
  };
  const Class classes[] = {{"BigRead", 0x3F},       {"SmallRead", 0x3F},      {"BigWrite", 0x40},
                           {"SmallWrite", 0x40},    {"RandBigRead", 0x3F},    {"RandSmallRead", 0x3F},
                           {"RandBigWrite", 0x40},  {"RandSmallWrite", 0x40}};
  long random_transfers = 0;
  for (const Class& c : classes) {
    const long count = sim[std::string(c.stem) + "Cnt"];
    if (count == 0) continue;
    expected[{c.function, static_cast<int>(sim[std::string(c.stem) + "Size"])}] += count;
    if (std::string(c.stem).rfind("Rand", 0) == 0) random_transfers += count;
  }
  const long piece = std::min(file_size, 65023L);
  expected[{0x40, static_cast<int>(piece)}] += file_size / piece;
  if (file_size % piece != 0) expected[{0x40, static_cast<int>(file_size % piece)}] += 1;
  if (sim["FindFirst"] + sim["FindNext"] > 0) expected[{0x40, 72}] += 5;
  if (sim["Create"] + sim["OpenClose"] > 0) {
    const long files = sim["Create"] < 5 ? 5 : (sim["Create"] > 10 ? 10 : sim["Create"]);
    const long passes = std::max(1L, (sim["Create"] + files - 1) / files);
    expected[{0x40, 89}] += passes * files;
  }
  EXPECT_EQ(on_bench, expected) << "MIMETRA's transfers, as captured, differ from the template";
  EXPECT_EQ(bench_seeks, random_transfers) << "one seek before every random transfer";

  // Every spreadsheet row has the 13 fields of its column header.
  std::istringstream rows(read_file(dir_ / "mimetra.prn"));
  std::string line;
  int data_rows = 0;
  bool header_seen = false;
  while (std::getline(rows, line)) {
    if (line.rfind("\"Date\"", 0) == 0) {
      header_seen = true;
      EXPECT_EQ(suite_test::spreadsheet_fields(line).size(), 13u) << line;
    } else if (header_seen && !line.empty()) {
      std::vector<std::string> fields = suite_test::spreadsheet_fields(line);
      ASSERT_EQ(fields.size(), 13u) << line;
      EXPECT_EQ(fields[2], "\"bench/\"");
      for (std::size_t i = 3; i < 13; ++i) EXPECT_TRUE(all_digits(fields[i])) << fields[i];
      ++data_rows;
    }
  }
  EXPECT_EQ(data_rows, 1);
}

}  // namespace
