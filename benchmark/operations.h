// The five timed disk operations: test-file creation, sequential and random transfers,
// directory searches, and creates with open/close cycles of dummy files.
#pragma once

#include <cstdint>
#include <string>

#include "benchmark/bench.h"

namespace mimetra {

/// What each operation returns. Every failure but one ends the run (suite::end_program);
/// the one left to the sequence is a transfer buffer that could not be had, after which
/// the operation has done and printed nothing.
struct [[nodiscard]] Timed {
  std::uint32_t elapsed_us = 0;  ///< 0 when there was nothing to do
  bool no_buffer = false;
};

/// Creates a test file of Size bytes of "A" in `dir`; *pszFname gets its name.
Timed create_test_file(Bench& bench, std::uint32_t Size, const char* dir, std::string* pszFname);

/// NbrOps transfers of SizeOfOperation bytes from the start of the file (read when
/// read_flag is non-zero, else write).
Timed sequential_io_test(Bench& bench, const char* WorkFileName, std::int16_t NbrOps, std::uint16_t SizeOfOperation,
                         int read_flag);

/// NbrOps transfers at random records 0..MaxRecords-1 of SizeOfOperation bytes.
Timed random_io_test(Bench& bench, const char* WorkFileName, std::int16_t NbrOps, std::uint32_t SizeOfOperation,
                     std::uint32_t MaxRecords, int read_flag);

/// Find-first and counted find-next searches over `path` with 5 dummy files in it.
Timed path_search_test(Bench& bench, const char* path, std::int16_t NbrFindFirst, std::int16_t NbrFindNext);

/// NbrCreate creations and NbrOpen open/close cycles of dummy files in `dir`.
Timed create_open_close_test(Bench& bench, std::int16_t NbrCreate, std::int16_t NbrOpen, const char* dir);

/// The 15-bit pseudo-random generator of the random tests.
struct RandomGenerator {
  std::uint32_t state = 1;
  void seed(std::uint16_t value) { state = value; }
  /// 0 to 32767.
  int next() {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) & 0x7FFFu);
  }
};

/// Random records 0..records-1 in an order that gives each record once in every pass of
/// `records` draws, each pass in another order: a keyed permutation (a Feistel network over
/// the next even power of two, walked back into range), so that no table of the records is
/// kept however many there are.
class DistinctRecords {
 public:
  DistinctRecords(std::uint32_t records, std::uint32_t seed);
  std::uint32_t next();

 private:
  std::uint64_t permute(std::uint64_t value) const;
  std::uint64_t records_;
  int half_bits_ = 1;
  std::uint64_t index_ = 0;  ///< draws made in this pass
  std::uint64_t key_;        ///< the pass's order
};

/// The record of random draw r (0..32767) among MaxRecords: MaxRecords * r / 32768.
std::uint32_t random_record(std::uint32_t MaxRecords, int r);

}  // namespace mimetra
