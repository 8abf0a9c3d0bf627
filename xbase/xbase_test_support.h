// Test support for the table tests: a scratch working folder per test and the
// independent Perl XBase reader run on the files the code wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace xbase_test {

/// Each test runs in a fresh folder of its own, as its working directory: HOTFILES goes
/// to the current one.
class InTableFolder : public ::testing::Test {
 protected:
  suite_test::TempDir scratch_{"xbase-test"};
  std::filesystem::path dir_{scratch_.path()};

 private:
  suite_test::WorkingDir inside_{scratch_.path()};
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
  std::vector<std::string> argv{"/usr/bin/perl", SUITE_SOURCE_DIR "/xbase/testdata/xbase_read.pl", table};
  if (!index.empty()) argv.push_back(index);
  argv.insert(argv.end(), tags.begin(), tags.end());
  PerlReading reading;
  const suite_test::ProcessResult perl = suite_test::run_process(argv);
  if (perl.status != 0) reading.error = "perl failed: " + (perl.err + perl.out).substr(0, 2000);
  std::istringstream lines(perl.out);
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
