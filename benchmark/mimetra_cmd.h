// MIMETRA's command table and program texts: the workload keywords and switches it accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/llist.h"
#include "common/parsecmd.h"

namespace mimetra {

/// The settings record `map`: cleared, then Count = 1, before parsing.
struct MimetraMap {
  std::int16_t Count = 1, Interval = 0;
  std::optional<std::string> LogFileName, SpreadLogName;
  std::optional<std::string> ExistingAnswer;  ///< /EXISTING: the answer for outputs that exist
  suite::LLIST* DriveList = nullptr;  ///< 80-byte zero-padded text elements; owned, released with llist_destroy
  std::uint32_t FileSize = 0;
  std::int16_t BigReadCnt = 0;  std::uint16_t BigReadSize = 0;
  std::int16_t BigWriteCnt = 0; std::uint16_t BigWriteSize = 0;
  std::int16_t SmallReadCnt = 0;  std::uint16_t SmallReadSize = 0;
  std::int16_t SmallWriteCnt = 0; std::uint16_t SmallWriteSize = 0;
  std::int16_t RandBigReadCnt = 0;  std::uint16_t RandBigReadSize = 0;
  std::int16_t RandBigWriteCnt = 0; std::uint16_t RandBigWriteSize = 0;
  std::int16_t RandSmallReadCnt = 0;  std::uint16_t RandSmallReadSize = 0;
  std::int16_t RandSmallWriteCnt = 0; std::uint16_t RandSmallWriteSize = 0;
  std::int16_t FindFirst = 0, FindNext = 0, Create = 0, OpenClose = 0;
  std::int16_t Direct = 0;                   ///< "/DIRECT": transfers bypass the page cache
  std::optional<std::string> JsonFileName;   ///< "/JSON": the machine-readable result
  std::int16_t Duration = 0;  ///< "/DURATION": seconds each transfer test runs at least; 0 = its counts once
  std::int16_t Cold = 0;      ///< "/COLD": the test file leaves the page cache before each read test
  std::optional<std::string> ReplayLog;  ///< "/REPLAY": a capture log replayed call by call instead of the tests
  std::int32_t Seed = -1;     ///< "/SEED": the replay's offsets after seeks; -1 = from the clock
  std::int16_t Jobs = 0;      ///< "/JOBS": jobs running the workload at once; 0 = the single run of old
};

/// Longest /DURATION: every test's time stays a 32-bit count of microseconds.
inline constexpr std::int16_t LONGEST_DURATION = 3600;

/// Most /JOBS: each job is a thread with a test file of its own.
inline constexpr std::int16_t MOST_JOBS = 64;

/// Size of one element of the drive list: the positional row's length limit.
inline constexpr std::uint16_t DRIVE_ELEMENT_SIZE = 80;

/// MIMETRA's cmd_array bound to `map` (borrowed): the rows in order, then the end row.
/// Without `linux_rows` the switches that only a real system can honour are left out, so
/// the DOS table keeps its abbreviations (/C is /COUNT there).
std::vector<suite::CMD_ENTRY> mimetra_cmd_array(MimetraMap& map, bool linux_rows = true);

/// "MIMETRA", "Disk IO simulator", "1.0", its usage line, 1 header line.
extern const suite::ProgramTexts mimetra_texts;

}  // namespace mimetra
