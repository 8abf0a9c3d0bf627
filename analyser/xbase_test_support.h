// Test support for the table tests: a scratch working directory per test and the
// independent Perl XBase reader run on the files the code wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace xbase_test {

/// Each test runs in a fresh directory of its own: HOTFILES goes to the current one.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "xbase-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

/// What Perl XBase read: the rows (field values as it gives them), the tag names,
/// per tag the (row, key) pairs in stored order and the row each key's seek found.
struct PerlReading {
  std::string error;
  std::vector<std::string> fields;  // "NAME TYPE WIDTH DECIMALS"
  std::vector<std::string> rows;    // "N - v1|v2|..." as printed
  std::string tags;
  std::map<std::string, std::vector<std::pair<unsigned long, std::string>>> keys;
  std::map<std::string, std::vector<std::pair<unsigned long, std::string>>> seeks;
};

/// Runs the reader on `table` and, when `index` is given, on the tags "NAME:TYPE".
inline PerlReading read_with_perl(const std::string& table, const std::string& index = "",
                                  const std::vector<std::string>& tags = {}) {
  std::string command = "perl " SUITE_SOURCE_DIR "/analyser/testdata/xbase_read.pl '" + table + "'";
  if (!index.empty()) command += " '" + index + "'";
  for (const std::string& t : tags) command += " " + t;
  command += " 2>&1";
  PerlReading reading;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    reading.error = "cannot run perl";
    return reading;
  }
  std::string output;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = pclose(pipe);
  if (status != 0) reading.error = "perl failed: " + output.substr(0, 2000);
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto rest = [&](std::size_t from) { return line.substr(std::min(line.size(), from)); };
    if (line.rfind("FIELD ", 0) == 0) reading.fields.push_back(rest(6));
    else if (line.rfind("ROW ", 0) == 0) reading.rows.push_back(rest(4));
    else if (line.rfind("TAGS ", 0) == 0) reading.tags = rest(5);
    else if (line.rfind("KEY ", 0) == 0 || line.rfind("SEEK ", 0) == 0) {
      std::istringstream words(line);
      std::string kind, tag;
      unsigned long row = 0;
      words >> kind >> tag >> row;
      std::string key;
      std::getline(words, key);
      if (!key.empty() && key.front() == ' ') key.erase(0, 1);
      (kind == "KEY" ? reading.keys : reading.seeks)[tag].emplace_back(row, key);
    }
  }
  return reading;
}

}  // namespace xbase_test
