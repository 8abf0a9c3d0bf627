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
};

/// Size of one element of the drive list: the positional row's length limit.
inline constexpr std::uint16_t DRIVE_ELEMENT_SIZE = 80;

/// MIMETRA's cmd_array bound to `map` (borrowed): the rows in order, then the end row.
std::vector<suite::CMD_ENTRY> mimetra_cmd_array(MimetraMap& map);

/// "MIMETRA", "Disk IO simulator", "1.0", its usage line, 1 header line.
extern const suite::ProgramTexts mimetra_texts;

}  // namespace mimetra
