#include "benchmark/mimetra_cmd.h"

#include <array>
#include <cstdint>

#include "benchmark/sequence_tests.h"

namespace mimetra {

namespace {

using Row = suite::CmdRow<MimetraMap>;
using M = MimetraMap;

// The size rows' help is a ditto mark under the count row's text.
constexpr const char* kDitto = "Size of        \"";

// A count below zero means nothing (under DOS rules the program refuses it after parsing).
constexpr Row count_row(const char* name, const char* usage, const char* help,
                        std::int16_t M::*field, std::int64_t most = INT16_MAX) {
  // The field is a signed 16-bit number, so the default upper limit is its largest value: 32767 is
  // taken and 32768 refused. Zero has to stay allowed: it leaves a transfer test out, and for
  // /COUNT it means a run without end.
  return Row{.name = name, .usage = usage, .help = help, .flag = suite::CMD_INT, .value = field,
             .max_len = 10, .min_value = 0, .max_value = most};
}

// The pause's minutes become an unsigned 16-bit number of seconds: a longer pause, or a
// negative one, would sleep some other time (-1 is 18 hours) than the one announced.
constexpr std::int64_t kLongestIntervalMinutes = UINT16_MAX / 60;

// Size fields are unsigned, so they reach 65535 where a count stops at 32767. benchmark_drive
// skips a transfer whose count or size is 0, so the two keywords work as a pair.
constexpr Row size_row(const char* name, const char* usage, std::uint16_t M::*field) {
  // No limits are set here, unlike in count_row; the program test expects the field's whole range,
  // 0 to 65535, with 65536 and -1 refused. The ditto mark in the help makes sense only directly
  // under the matching count row.
  return Row{.name = name, .usage = usage, .help = kDitto, .flag = suite::CMD_INT, .value = field,
             .max_len = 10};
}

template <std::size_t A, std::size_t B>
constexpr std::array<Row, A + B> joined(const std::array<Row, A>& a, const std::array<Row, B>& b) {
  std::array<Row, A + B> out{};
  for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

constexpr std::array head_rows{
    Row{.name = "", .usage = "drive:", .help = "directory specification to benchmark",
        .flag = suite::CMD_CHAR | suite::CMD_LIST, .value = &M::DriveList, .max_len = DRIVE_ELEMENT_SIZE},
    Row{.name = "@", .usage = "@file", .help = "specifies a response file name (list of commands)",
        .flag = suite::CMD_RESPONSE | suite::CMD_ATTACHED},
    Row{.name = "/?", .usage = "/?", .help = "Prints this help text", .flag = suite::CMD_HELP},
    count_row("/INTERVAL", "/interval=min", "Interval in minutes between benchmarks", &M::Interval,
              kLongestIntervalMinutes),
    count_row("/COUNT", "/count=n", "Number of times the benchmark must run (0 = forever)",
              &M::Count),
    Row{.name = "/LOGFILE", .usage = "/logfile[=file]",
        .help = "specifies an output file (default: MIMETRA.LOG)", .flag = suite::CMD_CHAR,
        .value = &M::LogFileName, .max_len = 80, .default_text = "MIMETRA.LOG"},
    Row{.name = "/SPREADLOG", .usage = "/Spreadlog[=file]",
        .help = "specifies a spreadsheet import (default: MIMETRA.PRN)\n", .lines = 2,
        .flag = suite::CMD_CHAR, .value = &M::SpreadLogName, .max_len = 80,
        .default_text = "MIMETRA.PRN"},
    Row{.name = "FILESIZE", .usage = "FileSize = n", .help = "Size of the test file",
        .flag = suite::CMD_LONG, .value = &M::FileSize, .max_len = 10},
};

// Each test's two keywords, in the order its row gives them among the workload's.
constexpr auto workload_rows = [] {
  std::array<Row, 2 * sequence_tests.size()> rows{};
  std::size_t i = 0;
  for (const SequenceTest* test : tests_in_keyword_order) {
    const WorkloadKeyword& first = test->count_keyword;
    const WorkloadKeyword& second = test->second_keyword;
    rows[i++] = count_row(first.name, first.usage, first.help, test->count);
    rows[i++] = test->size != nullptr ? size_row(second.name, second.usage, test->size)
                                      : count_row(second.name, second.usage, second.help, test->second_count);
  }
  return rows;
}();

constexpr std::array tail_rows{
    // Last, so that the usage screen keeps the places of the other rows; "/E" starts no
    // other keyword, so no abbreviation in use changes.
    Row{.name = "/EXISTING", .usage = "/Existing=N|A|Q",
        .help = "answer for existing outputs: New, Append, Quit", .flag = suite::CMD_CHAR,
        .value = &M::ExistingAnswer, .max_len = 80},
    Row{.name = "/DIRECT", .usage = "/direct",
        .help = "transfers bypass the page cache (O_DIRECT) where the file system allows", .flag = suite::CMD_TOGGLE,
        .value = &M::Direct},
    Row{.name = "/JSON", .usage = "/json[=file]", .help = "machine-readable result (default: MIMETRA.JSON)",
        .flag = suite::CMD_CHAR, .value = &M::JsonFileName, .max_len = 80, .default_text = "MIMETRA.JSON"},
};

constexpr auto mimetra_rows = joined(joined(head_rows, workload_rows), tail_rows);
static_assert(suite::cmd_rows_valid(mimetra_rows));

// What a real system adds: page-cache control and time-based runs, marked as later rows
// so that "/C" and "/CO" keep naming /COUNT, as they always did.
constexpr std::array linux_rows_only{
    Row{.name = "/DURATION", .usage = "/duration=seconds",
        .help = "each transfer test repeats its operations for at least that long",
        .flag = suite::CMD_INT | suite::CMD_LATER,
        .value = &M::Duration, .max_len = 10, .min_value = 1, .max_value = LONGEST_DURATION},
    Row{.name = "/COLD", .usage = "/cold",
        .help = "the test file leaves the page cache before each read test",
        .flag = suite::CMD_TOGGLE | suite::CMD_LATER,
        .value = &M::Cold},
    Row{.name = "/REPLAY", .usage = "/replay=capture.log",
        .help = "replays a capture log call by call in a folder of each directory, instead of the tests",
        .flag = suite::CMD_CHAR | suite::CMD_LATER, .value = &M::ReplayLog, .max_len = 80},
    Row{.name = "/SEED", .usage = "/seed=n", .help = "seed of the replay's offsets after a seek (default: the clock)",
        .flag = suite::CMD_LONG | suite::CMD_LATER, .value = &M::Seed, .max_len = 10, .min_value = 0,
        .max_value = INT32_MAX},
    Row{.name = "/JOBS", .usage = "/jobs=n",
        .help = "n threads run the workload at once, each on files of its own",
        .flag = suite::CMD_INT | suite::CMD_LATER,
        .value = &M::Jobs, .max_len = 10, .min_value = 1, .max_value = MOST_JOBS},
};

constexpr auto mimetra_linux_rows = joined(mimetra_rows, linux_rows_only);
static_assert(suite::cmd_rows_valid(mimetra_linux_rows));

}  // namespace

std::vector<suite::CMD_ENTRY> mimetra_cmd_array(MimetraMap& map, bool linux_rows) {
  if (linux_rows) return suite::bind_cmd_rows(mimetra_linux_rows, map);
  return suite::bind_cmd_rows(mimetra_rows, map);
}

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file and mimetra_main could not link to it. The name also
// goes into messages that tests compare word for word, such as "Type MIMETRA /? for help".
const suite::ProgramTexts mimetra_texts{
    .prog_name = "MIMETRA",
    .prog_description = "Disk IO simulator",
    .prog_version = "1.0",
    .prog_usage = "Drives [Drives] [@response file] [switches]",
    .usage_header_lines = 1,
};

}  // namespace mimetra
