/*
 * Completes the benchmark's settings with defaults, sizes the test file to hold the sequential
 * tests, and rejects values that cannot run. Two tables tie fields of MimetraMap to their keywords
 * and drive the listing, the sizing and the checks. complete_workload changes the map it is given,
 * while check_workload completes a copy and leaves the caller's map as it was.
 */
#include "benchmark/workload.h"

#include <array>

namespace mimetra {

namespace {

constexpr std::uint32_t default_file_size = 1500000;

/// One count/size pair of a transfer test, with its keywords for messages.
struct TransferPair {
  // Pointers to members, not values: map.*pair.count reads the field from whichever map is at
  // hand, so one table serves both the original and the completed copy.
  std::int16_t MimetraMap::*count;
  std::uint16_t MimetraMap::*size;
  const char* count_keyword;
  const char* size_keyword;
  bool random;
};

// The order here is the order of the listing and decides which bad value is reported first.
// default_workload_applies and the default values name their fields themselves, so a new pair must
// be considered there too.
constexpr std::array transfer_pairs{
    TransferPair{&MimetraMap::BigReadCnt, &MimetraMap::BigReadSize, "BIGREADCNT", "BIGREADSIZE", false},
    TransferPair{&MimetraMap::BigWriteCnt, &MimetraMap::BigWriteSize, "BIGWRITECNT", "BIGWRITESIZE", false},
    TransferPair{&MimetraMap::SmallReadCnt, &MimetraMap::SmallReadSize, "SMALLREADCNT", "SMALLREADSIZE", false},
    TransferPair{&MimetraMap::SmallWriteCnt, &MimetraMap::SmallWriteSize, "SMALLWRITECNT", "SMALLWRITESIZE",
                 false},
    TransferPair{&MimetraMap::RandBigReadCnt, &MimetraMap::RandBigReadSize, "RANDBIGREADCNT",
                 "RANDBIGREADSIZE", true},
    TransferPair{&MimetraMap::RandBigWriteCnt, &MimetraMap::RandBigWriteSize, "RANDBIGWRITECNT",
                 "RANDBIGWRITESIZE", true},
    TransferPair{&MimetraMap::RandSmallReadCnt, &MimetraMap::RandSmallReadSize, "RANDSMALLREADCNT",
                 "RANDSMALLREADSIZE", true},
    TransferPair{&MimetraMap::RandSmallWriteCnt, &MimetraMap::RandSmallWriteSize, "RANDSMALLWRITECNT",
                 "RANDSMALLWRITESIZE", true},
};

struct CountField {
  std::int16_t MimetraMap::*count;
  const char* keyword;
};

constexpr std::array directory_counts{
    CountField{&MimetraMap::FindFirst, "FINDFIRST"},
    CountField{&MimetraMap::FindNext, "FINDNEXT"},
    CountField{&MimetraMap::Create, "CREATE"},
    CountField{&MimetraMap::OpenClose, "OPENCLOSE"},
};

}  // namespace

// FILESIZE comes first, then each count with its size, then the directory counts. Values are
// widened to 64 bits so that signed counts and unsigned sizes share one type; the keywords are
// literals and outlive the map.
std::vector<std::pair<const char*, std::int64_t>> workload_values(const MimetraMap& map) {
  std::vector<std::pair<const char*, std::int64_t>> values{{"FILESIZE", static_cast<std::int64_t>(map.FileSize)}};
  for (const TransferPair& pair : transfer_pairs) {
    values.emplace_back(pair.count_keyword, map.*pair.count);
    values.emplace_back(pair.size_keyword, map.*pair.size);
  }
  for (const CountField& field : directory_counts) values.emplace_back(field.keyword, map.*field.count);
  return values;
}

// Looks at counts only. A map that sets BigReadSize but no count still takes the defaults, and its
// size is overwritten with 8713.
bool default_workload_applies(const MimetraMap& map) {
  return map.BigReadCnt == 0 && map.BigWriteCnt == 0 && map.SmallReadCnt == 0 && map.SmallWriteCnt == 0 &&
         map.RandSmallReadCnt == 0 && map.RandSmallWriteCnt == 0 && map.FindFirst == 0 && map.FindNext == 0 &&
         map.Create == 0 && map.OpenClose == 0;
}

// The order matters: defaults supply the counts and sizes, an unset file size gets its default,
// and only then is the file grown to fit. The random small counts are zero whenever the defaults
// apply, and stay so.
void complete_workload(MimetraMap& map) {
  if (default_workload_applies(map)) {
    map.BigReadCnt = 67;
    map.BigReadSize = 8713;
    map.BigWriteCnt = 2;
    map.BigWriteSize = 7218;
    map.SmallReadCnt = 352;
    map.SmallReadSize = 492;
    map.SmallWriteCnt = 46;
    map.SmallWriteSize = 847;
    map.RandBigReadCnt = 111;
    map.RandBigReadSize = 6713;
    map.RandBigWriteCnt = 3;
    map.RandBigWriteSize = 7374;
    map.FindFirst = 513;
    map.FindNext = 438;
    map.Create = 11;
    map.OpenClose = 142;
  }
  if (map.FileSize == 0) map.FileSize = default_file_size;
  for (const TransferPair& pair : transfer_pairs) {
    if (pair.random) continue;  // random records are placed inside whatever the file is
    // The count widened with its sign, the size unsigned, the product in 32 bits.
    std::uint32_t product = static_cast<std::uint32_t>(static_cast<std::int32_t>(map.*pair.count)) *
                            static_cast<std::uint32_t>(map.*pair.size);
    // The file takes the largest single product, not their sum, and never shrinks. The default 67
    // * 8713 = 583771 leaves 1500000 alone; 1000 records of 2000 bytes raise it to 2000000. The
    // largest valid product, 32767 * 65535, fits in 32 bits, but a count of -1 with size 1000
    // would wrap to 4294966296.
    if (map.FileSize < product) map.FileSize = product;
  }
}

bool check_workload(const MimetraMap& map, std::FILE* out) {
  MimetraMap completed = map;
  complete_workload(completed);
  // Checked before anything is measured: a negative count would stop the run half way
  // with an assertion, and would have inflated the test file to gigabytes.
  for (const TransferPair& pair : transfer_pairs) {
    // Must precede the record check below: a negative count inflates the completed file size, and
    // oversized random records would then seem to fit.
    if (map.*pair.count < 0) {
      std::fprintf(out, "ERROR: Invalid %s value ! \n", pair.count_keyword);
      return false;
    }
  }
  for (const CountField& field : directory_counts) {
    if (map.*field.count < 0) {
      std::fprintf(out, "ERROR: Invalid %s value ! \n", field.keyword);
      return false;
    }
  }
  for (const TransferPair& pair : transfer_pairs) {
    // Uses the completed values, so default records are checked against a small FILESIZE as well.
    // With 5000 bytes and no larger sequential product, a random record of 6713 is refused; one of
    // exactly 5000 passes. A zero count or size leaves nothing to place.
    if (!pair.random || completed.*pair.count == 0 || completed.*pair.size == 0) continue;
    // A record larger than the file has no place in it.
    if (completed.*pair.size > completed.FileSize) {
      std::fprintf(out, "ERROR: Invalid %s value (larger than the test file of %lu bytes) ! \n",
                   pair.size_keyword, static_cast<unsigned long>(completed.FileSize));
      return false;
    }
  }
  return true;
}

}  // namespace mimetra
