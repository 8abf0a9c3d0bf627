// Splitting a line of the spreadsheet files (quoted texts, bare numbers, one blank between) for tests.
#pragma once

#include <string>
#include <vector>

namespace suite_test {

/// The blank-separated fields of a row; quoted fields keep their quotes and their blanks.
inline std::vector<std::string> spreadsheet_fields(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < row.size()) {
    if (row[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = row[i] == '"' ? row.find('"', i + 1) + 1 : row.find(' ', i);
    if (end == std::string::npos || end == 0) end = row.size();
    fields.push_back(row.substr(i, end - i));
    i = end;
  }
  return fields;
}

}  // namespace suite_test
