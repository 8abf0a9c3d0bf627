#include "benchmark/bench_output.h"

#include <cstring>

#include "benchmark/drive_info.h"
#include "benchmark/workload.h"

namespace mimetra {

namespace {

/// How the second value of a protocol line is printed.
enum class Second { unsigned_size, signed_size, count };

/// One protocol line: the spreadsheet form, the log form, and its two values.
struct ProtocolLine {
  const char* spread_format;
  const char* log_format;
  std::int16_t MimetraMap::*count;
  Second kind;
  std::uint16_t MimetraMap::*size;        ///< the size lines
  std::int16_t MimetraMap::*second_count;  ///< the two count-only lines
};

constexpr ProtocolLine protocol_lines[]{
    {"\"Sequential Big Write   (%d * %u bytes)\"\n", "Sequential Big Write   (%d * %u bytes)\n",
     &MimetraMap::BigWriteCnt, Second::unsigned_size, &MimetraMap::BigWriteSize, nullptr},
    {"\"Sequential Big Read   (%d * %u bytes)\"\n", "Sequential Big Read    (%d * %u bytes)\n",
     &MimetraMap::BigReadCnt, Second::unsigned_size, &MimetraMap::BigReadSize, nullptr},
    {"\"Sequential Small Write   (%d * %u bytes)\"\n", "Sequential Small Write (%d * %u bytes)\n",
     &MimetraMap::SmallWriteCnt, Second::unsigned_size, &MimetraMap::SmallWriteSize, nullptr},
    {"\"Sequential Small Read   (%d * %u bytes)\"\n", "Sequential Small Read  (%d * %u bytes)\n",
     &MimetraMap::SmallReadCnt, Second::unsigned_size, &MimetraMap::SmallReadSize, nullptr},
    {"\"Small Random Write   (%d * %d bytes)\"\n", "Small Random Write     (%d * %d bytes)\n",
     &MimetraMap::RandSmallWriteCnt, Second::signed_size, &MimetraMap::RandSmallWriteSize, nullptr},
    {"\"Small Random Read   (%d * %d bytes)\"\n", "Small Random Read      (%d * %d bytes)\n",
     &MimetraMap::RandSmallReadCnt, Second::signed_size, &MimetraMap::RandSmallReadSize, nullptr},
    {"\"Big Random Write   (%d * %d bytes)\"\n", "Big Random Write       (%d * %d bytes)\n",
     &MimetraMap::RandBigWriteCnt, Second::signed_size, &MimetraMap::RandBigWriteSize, nullptr},
    {"\"Big Random Read   (%d * %d bytes)\"\n", "Big Random Read        (%d * %d bytes)\n",
     &MimetraMap::RandBigReadCnt, Second::signed_size, &MimetraMap::RandBigReadSize, nullptr},
    {"\"FindFirst/FindNext (%d / %d)\"\n", "FindFirst/FindNext     (%d / %d)\n", &MimetraMap::FindFirst,
     Second::count, nullptr, &MimetraMap::FindNext},
    {"\"Create and Open/Close (%d / %d)\"\n\n", "Create and Open/Close  (%d / %d)\n\n", &MimetraMap::Create,
     Second::count, nullptr, &MimetraMap::OpenClose},
};

void write_protocol(std::FILE* out, const MimetraMap& map, bool spreadsheet) {
  for (const ProtocolLine& line : protocol_lines) {
    const char* format = spreadsheet ? line.spread_format : line.log_format;
    switch (line.kind) {
      case Second::unsigned_size:
        std::fprintf(out, format, map.*line.count, static_cast<unsigned>(map.*line.size));
        break;
      case Second::signed_size:  // "%d": a size above 32767 shows as a negative number
        std::fprintf(out, format, map.*line.count, static_cast<int>(static_cast<std::int16_t>(map.*line.size)));
        break;
      case Second::count:
        std::fprintf(out, format, map.*line.count, map.*line.second_count);
        break;
    }
  }
}

}  // namespace

void write_log_header(Bench& bench, MimetraMap& map) {
  complete_workload(map);
  bench.FileSize = map.FileSize;

  char name[MACHINE_NAME_SIZE + 1] = "UNKNOWN";
  if (bench.uselib.uselib_machine_name(name) != 0) {
    std::memset(name, 0, sizeof name);
    std::strcpy(name, "UNKNOWN");
  }
  if (bench.fh_spreadlog) std::fprintf(bench.fh_spreadlog, "\n\n\"Benchmark for PC: %s\"\n\n", name);
  if (bench.fh_log) std::fprintf(bench.fh_log, "\n\nBenchmark for PC: %s\n\n", name);

  for (auto* entry = static_cast<const char*>(llist_first(map.DriveList)); entry;
       entry = static_cast<const char*>(llist_next(map.DriveList)))
    describe_drive(bench, entry);

  if (std::FILE* out = bench.fh_spreadlog) {
    std::fprintf(out, "\n\"Benchmarking protocol: (times in micro seconds)\"\n\n");
    std::fprintf(out, "\"Total temporary file size:  %lu bytes\"\n", static_cast<unsigned long>(map.FileSize));
    write_protocol(out, map, true);
    std::fprintf(out, "\"Date\" \"Time\" \"Drive\" \"Big Write\" \"Big Read\" \"Small Write\" ");
    std::fprintf(out, "\"Small Read\" \"Small Random Write\" \"Small Random Read\" \"Big Random Write\" ");
    std::fprintf(out, "\"Big Random Read\" \"FindFirst/Next\" \"Create Open/Close\"\n");
  }
  if (std::FILE* out = bench.fh_log) {
    std::fprintf(out, "\nBenchmarking protocol: (times in micro seconds)\n\n");
    std::fprintf(out, "Total temporary file size:  %lu bytes\n", static_cast<unsigned long>(map.FileSize));
    write_protocol(out, map, false);
  }
}

void write_spread_row(Bench& bench, const Stamp& end, const char* entry, const SequenceResults& results) {
  std::FILE* out = bench.fh_spreadlog;
  if (!out) return;
  std::fprintf(out, "\"%02d/%02d/%d\"", end.day, end.month, end.year);
  std::fprintf(out, " \"%2d:%02d:%02d\"", end.hour, end.minute, end.second);
  std::fprintf(out, " \"%s\"", entry);
  for (std::uint32_t result : results) std::fprintf(out, " %lu", static_cast<unsigned long>(result));
  std::fprintf(out, "\n");
}

}  // namespace mimetra
