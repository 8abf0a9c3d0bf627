// The tests of a benchmark sequence, one row each: its workload keywords, what the console,
// the log, the spreadsheet and the JSON result call it, and the operation that runs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "benchmark/mimetra_cmd.h"

namespace mimetra {

/// The timed operation a test runs.
enum class Operation { sequential, random, path_search, create_open };

/// One workload keyword as the command table and the usage screen show it.
struct WorkloadKeyword {
  const char* name;
  const char* usage;
  const char* help = nullptr;  ///< none: a size, whose help is a ditto mark under its count's
};

/// The values the built-in mix gives a test when the workload is empty.
struct DefaultMix {
  std::int16_t count;
  std::uint16_t second;  ///< the size, or the second count
};

/// One test of the sequence. Its place in `sequence_tests` is its place in the run and its
/// column in the spreadsheet row; the JSON result names it by its log label, unpadded.
struct SequenceTest {
  Operation operation;
  bool read = false;  ///< the transfer tests: reads, else writes
  std::int16_t MimetraMap::*count;
  WorkloadKeyword count_keyword;
  std::uint16_t MimetraMap::*size = nullptr;         ///< the transfer tests' second value
  std::int16_t MimetraMap::*second_count = nullptr;  ///< the directory tests' second value
  WorkloadKeyword second_keyword;
  /// Where its two keywords stand among the workload's in the command table, which keeps
  /// the order the usage screen and the JSON result have always had (reads first).
  std::size_t keyword_place;
  /// A count of it other than 0 makes the workload non-empty; the big random tests alone
  /// leave the built-in mix in force.
  bool keeps_default_away = true;
  std::optional<DefaultMix> default_mix;
  const char* console_format;   ///< with the two values
  const char* log_label;        ///< before the result line, padded to the result column
  const char* log_protocol;     ///< the header's line, with the two values
  const char* spread_protocol;  ///< the same in the spreadsheet file
  const char* column;           ///< the spreadsheet's column header
};

inline constexpr bool is_transfer(Operation operation) {
  return operation == Operation::sequential || operation == Operation::random;
}

inline constexpr std::array sequence_tests{
    SequenceTest{.operation = Operation::sequential, .count = &MimetraMap::BigWriteCnt,
                 .count_keyword = {"BIGWRITECNT", "BigWriteCnt   = n", "Number of big buffer writes"},
                 .size = &MimetraMap::BigWriteSize, .second_keyword = {"BIGWRITESIZE", "BigWriteSize  = n"},
                 .keyword_place = 1, .default_mix = DefaultMix{2, 7218},
                 .console_format = "\nWriting Big Buffers (%d * %u Bytes)\n",
                 .log_label = "\nBig Buffers Write benchmark           ",
                 .log_protocol = "Sequential Big Write   (%d * %u bytes)\n",
                 .spread_protocol = "\"Sequential Big Write   (%d * %u bytes)\"\n", .column = "Big Write"},
    SequenceTest{.operation = Operation::sequential, .read = true, .count = &MimetraMap::BigReadCnt,
                 .count_keyword = {"BIGREADCNT", "BigReadCnt    = n", "Number of big buffer reads"},
                 .size = &MimetraMap::BigReadSize, .second_keyword = {"BIGREADSIZE", "BigReadSize   = n"},
                 .keyword_place = 0, .default_mix = DefaultMix{67, 8713},
                 .console_format = "\nReading Big Buffers (%d * %u Bytes)\n",
                 .log_label = "Big Buffers Read benchmark            ",
                 .log_protocol = "Sequential Big Read    (%d * %u bytes)\n",
                 .spread_protocol = "\"Sequential Big Read   (%d * %u bytes)\"\n", .column = "Big Read"},
    SequenceTest{.operation = Operation::sequential, .count = &MimetraMap::SmallWriteCnt,
                 .count_keyword = {"SMALLWRITECNT", "SmallWriteCnt = n", "Number of small buffer writes"},
                 .size = &MimetraMap::SmallWriteSize, .second_keyword = {"SMALLWRITESIZE", "SmallWriteSize= n"},
                 .keyword_place = 3, .default_mix = DefaultMix{46, 847},
                 .console_format = "\nWriting Small Buffers (%d * %u Bytes)\n",
                 .log_label = "Small Buffers Write benchmark         ",
                 .log_protocol = "Sequential Small Write (%d * %u bytes)\n",
                 .spread_protocol = "\"Sequential Small Write   (%d * %u bytes)\"\n", .column = "Small Write"},
    SequenceTest{.operation = Operation::sequential, .read = true, .count = &MimetraMap::SmallReadCnt,
                 .count_keyword = {"SMALLREADCNT", "SmallReadCnt  = n", "Number of small buffer reads"},
                 .size = &MimetraMap::SmallReadSize, .second_keyword = {"SMALLREADSIZE", "SmallReadSize = n"},
                 .keyword_place = 2, .default_mix = DefaultMix{352, 492},
                 .console_format = "\nReading Small Buffers (%d * %u Bytes)\n",
                 .log_label = "Small Buffers Read benchmark          ",
                 .log_protocol = "Sequential Small Read  (%d * %u bytes)\n",
                 .spread_protocol = "\"Sequential Small Read   (%d * %u bytes)\"\n", .column = "Small Read"},
    SequenceTest{.operation = Operation::random, .count = &MimetraMap::RandSmallWriteCnt,
                 .count_keyword = {"RANDSMALLWRITECNT", "RandSmallWriteCnt  = n", "Number of random Small buffer writes"},
                 .size = &MimetraMap::RandSmallWriteSize, .second_keyword = {"RANDSMALLWRITESIZE", "RandSmallWriteSize = n"},
                 .keyword_place = 7, .default_mix = std::nullopt,
                 .console_format = "\nSmall Random Write (%d * %d Bytes)\n",
                 .log_label = "Small Random Write benchmark          ",
                 .log_protocol = "Small Random Write     (%d * %d bytes)\n",
                 .spread_protocol = "\"Small Random Write   (%d * %d bytes)\"\n", .column = "Small Random Write"},
    SequenceTest{.operation = Operation::random, .read = true, .count = &MimetraMap::RandSmallReadCnt,
                 .count_keyword = {"RANDSMALLREADCNT", "RandSmallReadCnt   = n", "Number of Random Small buffer reads"},
                 .size = &MimetraMap::RandSmallReadSize, .second_keyword = {"RANDSMALLREADSIZE", "RandSmallReadSize  = n"},
                 .keyword_place = 6, .default_mix = std::nullopt,
                 .console_format = "\nSmall Random Read (%d * %d Bytes)\n",
                 .log_label = "Small Random Read benchmark           ",
                 .log_protocol = "Small Random Read      (%d * %d bytes)\n",
                 .spread_protocol = "\"Small Random Read   (%d * %d bytes)\"\n", .column = "Small Random Read"},
    SequenceTest{.operation = Operation::random, .count = &MimetraMap::RandBigWriteCnt,
                 .count_keyword = {"RANDBIGWRITECNT", "RandBigWriteCnt  = n", "Number of random big buffer writes"},
                 .size = &MimetraMap::RandBigWriteSize, .second_keyword = {"RANDBIGWRITESIZE", "RandBigWriteSize = n"},
                 .keyword_place = 5, .keeps_default_away = false, .default_mix = DefaultMix{3, 7374},
                 .console_format = "\nBig Random Write (%d * %d Bytes)\n",
                 .log_label = "Big Random Write benchmark            ",
                 .log_protocol = "Big Random Write       (%d * %d bytes)\n",
                 .spread_protocol = "\"Big Random Write   (%d * %d bytes)\"\n", .column = "Big Random Write"},
    SequenceTest{.operation = Operation::random, .read = true, .count = &MimetraMap::RandBigReadCnt,
                 .count_keyword = {"RANDBIGREADCNT", "RandBigReadCnt   = n", "Number of Random big buffer reads"},
                 .size = &MimetraMap::RandBigReadSize, .second_keyword = {"RANDBIGREADSIZE", "RandBigReadSize  = n"},
                 .keyword_place = 4, .keeps_default_away = false, .default_mix = DefaultMix{111, 6713},
                 .console_format = "\nBig Random Read (%d * %d Bytes)\n",
                 .log_label = "Big Random Read benchmark             ",
                 .log_protocol = "Big Random Read        (%d * %d bytes)\n",
                 .spread_protocol = "\"Big Random Read   (%d * %d bytes)\"\n", .column = "Big Random Read"},
    SequenceTest{.operation = Operation::path_search, .count = &MimetraMap::FindFirst,
                 .count_keyword = {"FINDFIRST", "FindFirst     = n", "Number of first file searches"},
                 .second_count = &MimetraMap::FindNext,
                 .second_keyword = {"FINDNEXT", "FindNext      = n", "Number of subsequent file searches"},
                 .keyword_place = 8, .default_mix = DefaultMix{513, 438},
                 .console_format = "\nPath search (%d FindFirst and %d FindNext)\n",
                 .log_label = "Path Search benchmark                 ",
                 .log_protocol = "FindFirst/FindNext     (%d / %d)\n",
                 .spread_protocol = "\"FindFirst/FindNext (%d / %d)\"\n", .column = "FindFirst/Next"},
    SequenceTest{.operation = Operation::create_open, .count = &MimetraMap::Create,
                 .count_keyword = {"CREATE", "Create        = n", "Number of file creations"},
                 .second_count = &MimetraMap::OpenClose,
                 .second_keyword = {"OPENCLOSE", "OpenClose     = n", "Number of file Open and Close operations"},
                 .keyword_place = 9, .default_mix = DefaultMix{11, 142},
                 .console_format = "\nCreate and Open/Close (%d Create and %d Open/Close)\n",
                 .log_label = "Create and Open/Close                 ",
                 .log_protocol = "Create and Open/Close  (%d / %d)\n\n",
                 .spread_protocol = "\"Create and Open/Close (%d / %d)\"\n\n", .column = "Create Open/Close"},
};

/// The tests by their keywords' place in the command table.
inline constexpr auto tests_in_keyword_order = [] {
  std::array<const SequenceTest*, sequence_tests.size()> order{};
  for (const SequenceTest& test : sequence_tests) order[test.keyword_place] = &test;
  return order;
}();

namespace sequence_test_rules {

constexpr std::size_t length(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

constexpr bool places_are_a_permutation() {
  std::array<bool, sequence_tests.size()> taken{};
  for (const SequenceTest& test : sequence_tests) {
    if (test.keyword_place >= taken.size() || taken[test.keyword_place]) return false;
    taken[test.keyword_place] = true;
  }
  return true;
}

/// A transfer test has a size, a directory test a second count; the transfer tests share
/// the test file, made before the first and removed after the last, so they come first.
constexpr bool values_fit_operations() {
  bool directory_seen = false;
  for (const SequenceTest& test : sequence_tests) {
    const bool transfer = is_transfer(test.operation);
    if (transfer != (test.size != nullptr) || transfer == (test.second_count != nullptr)) return false;
    if (transfer != (test.second_keyword.help == nullptr) || test.count_keyword.help == nullptr) return false;
    if (transfer && directory_seen) return false;
    directory_seen = directory_seen || !transfer;
  }
  return true;
}

/// The result lines line up: every label (after the first test's leading line feed) is as
/// wide as the log's result column.
constexpr bool labels_fill_the_column() {
  for (const SequenceTest& test : sequence_tests) {
    const char* label = test.log_label[0] == '\n' ? test.log_label + 1 : test.log_label;
    if (length(label) != 38 || label[37] != ' ') return false;
  }
  return true;
}

/// The usage text names the keyword, as typed: "BigReadCnt    = n" for BIGREADCNT.
constexpr bool usage_names(const WorkloadKeyword& keyword) {
  std::size_t i = 0;
  for (; keyword.name[i] != '\0'; ++i) {
    char c = keyword.usage[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword.name[i]) return false;
  }
  return keyword.usage[i] == ' ' || keyword.usage[i] == '=';
}

/// Each text takes the test's two values, and nothing else.
constexpr bool takes_two_values(const char* format) {
  int conversions = 0;
  for (std::size_t i = 0; format[i] != '\0'; ++i) conversions += format[i] == '%';
  return conversions == 2;
}

constexpr bool texts_fit_keywords_and_values() {
  for (const SequenceTest& test : sequence_tests) {
    if (!usage_names(test.count_keyword) || !usage_names(test.second_keyword)) return false;
    for (const char* format : {test.console_format, test.log_protocol, test.spread_protocol})
      if (!takes_two_values(format)) return false;
  }
  return true;
}

}  // namespace sequence_test_rules

static_assert(sequence_test_rules::places_are_a_permutation());
static_assert(sequence_test_rules::values_fit_operations());
static_assert(sequence_test_rules::labels_fill_the_column());
static_assert(sequence_test_rules::texts_fit_keywords_and_values());

/// The results of a sequence, one per test in the spreadsheet's column order.
using SequenceResults = std::array<std::uint32_t, sequence_tests.size()>;

}  // namespace mimetra
