#include "benchmark/workload.h"

#include <array>

#include "benchmark/sequence_tests.h"

namespace mimetra {

namespace {

constexpr std::uint32_t default_file_size = 1500000;

}  // namespace

std::vector<std::pair<const char*, std::int64_t>> workload_values(const MimetraMap& map) {
  std::vector<std::pair<const char*, std::int64_t>> values{{"FILESIZE", static_cast<std::int64_t>(map.FileSize)}};
  for (const SequenceTest* test : tests_in_keyword_order) {
    values.emplace_back(test->count_keyword.name, map.*test->count);
    values.emplace_back(test->second_keyword.name, test->size ? std::int64_t{map.*test->size} : map.*test->second_count);
  }
  return values;
}

bool default_workload_applies(const MimetraMap& map) {
  for (const SequenceTest& test : sequence_tests) {
    if (!test.keeps_default_away) continue;
    if (map.*test.count != 0 || (test.second_count && map.*test.second_count != 0)) return false;
  }
  return true;
}

void complete_workload(MimetraMap& map) {
  if (default_workload_applies(map)) {
    for (const SequenceTest& test : sequence_tests) {
      if (!test.default_mix) continue;
      map.*test.count = test.default_mix->count;
      if (test.size)
        map.*test.size = test.default_mix->second;
      else
        map.*test.second_count = static_cast<std::int16_t>(test.default_mix->second);
    }
  }
  if (map.FileSize == 0) map.FileSize = default_file_size;
  for (const SequenceTest& test : sequence_tests) {
    // Random records are placed inside whatever the file is; the directory tests need none.
    if (test.operation != Operation::sequential) continue;
    // The count widened with its sign, the size unsigned, the product in 32 bits.
    std::uint32_t product = static_cast<std::uint32_t>(static_cast<std::int32_t>(map.*test.count)) *
                            static_cast<std::uint32_t>(map.*test.size);
    if (map.FileSize < product) map.FileSize = product;
  }
}

bool check_workload(const MimetraMap& map, std::FILE* out) {
  MimetraMap completed = map;
  complete_workload(completed);
  // Checked before anything is measured: a negative count would stop the run half way
  // with an assertion, and would have inflated the test file to gigabytes.
  for (const SequenceTest* test : tests_in_keyword_order) {
    const char* negative = map.*test->count < 0 ? test->count_keyword.name
                           : test->second_count && map.*test->second_count < 0 ? test->second_keyword.name
                                                                               : nullptr;
    if (negative) {
      std::fprintf(out, "ERROR: Invalid %s value ! \n", negative);
      return false;
    }
  }
  for (const SequenceTest* test : tests_in_keyword_order) {
    if (test->operation != Operation::random || completed.*test->count == 0 || completed.*test->size == 0) continue;
    // A record larger than the file has no place in it.
    if (completed.*test->size > completed.FileSize) {
      std::fprintf(out, "ERROR: Invalid %s value (larger than the test file of %lu bytes) ! \n",
                   test->second_keyword.name, static_cast<unsigned long>(completed.FileSize));
      return false;
    }
  }
  return true;
}

}  // namespace mimetra
