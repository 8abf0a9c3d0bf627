// Replay of a capture log, call by call, on a replay folder: the log read into a plan of
// calls on mapped names, the folder prepared, the timed run and its figures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/bench.h"
#include "benchmark/latency.h"
#include "platform/bench_platform.h"

namespace mimetra::replay {

/// The calls a replay makes, in the order its figures list them. An exec is counted only.
enum class Call : std::uint8_t { open, create, read, write, seek, close, remove, find_first, find_next, lock, exec };
inline constexpr std::size_t kCallKinds = 11;
/// The kinds' names, as the log, the spreadsheet's columns and the JSON name them.
extern const std::array<const char*, kCallKinds> kCallNames;

/// One call of the plan. `slot` is the log's SFT entry, which the replay keeps a
/// descriptor for; `target` a file or folder index; `size` a transfer's bytes, a seek's
/// following transfer (its offset is drawn so that transfer fits the file), a lock's mode.
struct Op {
  Call call = Call::open;
  std::uint8_t slot = 0;
  std::uint32_t target = 0;
  std::uint32_t size = 0;
};

/// A log record the replay leaves out, by why; each reason listed once with its count.
struct LeftOut {
  std::string reason;
  std::uint64_t count = 0;
  std::string example;  ///< the first name met, where the reason has one
};

/// Everything a replay needs of a log, read before anything is made.
struct Plan {
  std::string log_name;
  std::uint64_t records = 0;       ///< records read, time stamps included
  std::vector<ReplayFiles::Folder> folders;  ///< folder 0: the replay folder
  std::vector<ReplayFiles::File> files;
  std::vector<std::string> file_paths;  ///< each file's mapped path under the replay folder
  std::vector<Op> ops;
  std::array<std::uint64_t, kCallKinds> log_calls{};  ///< per kind, the records that became calls
  std::vector<LeftOut> left_out;
  std::uint64_t prepared_bytes = 0;
  std::uint32_t largest_transfer = 0;
  std::uint64_t reopened_entries = 0;  ///< opens on an entry the log never closed: a close of its own first
};

/// A logged name mapped under the replay folder: its path components, or why not.
struct MappedName {
  std::vector<std::string> parts;
  const char* refusal = nullptr;  ///< set when the name is left out
};

/// "/usr/include/x.h" -> usr, include, x.h; "C:\X\Y" -> C, X, Y. ".." climbs inside the
/// name (at the top of an absolute name it stays there, as the system has it); a relative
/// name that climbs out, a device, or an empty name is refused.
MappedName map_name(std::string_view logged);

/// Reads the capture log `name` into a plan; nullopt, with `error` saying why, when the
/// file cannot be read or is no capture log.
std::optional<Plan> read_plan(const std::string& name, std::string& error);

/// A 64-bit generator for the offsets after a seek: the same seed, the same offsets.
struct OffsetGenerator {
  std::uint64_t state;
  explicit OffsetGenerator(std::uint64_t seed) : state(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

/// What one kind of call did in a run.
struct KindFigures {
  std::uint64_t calls = 0, bytes = 0, total_ns = 0;
  LatencyHistogram latency;
};

/// What a replay run measured.
struct RunFigures {
  std::array<KindFigures, kCallKinds> kinds{};
  LatencyHistogram all;
  std::uint64_t total_ns = 0;  ///< the whole timed run, from its first call to its last
  std::uint64_t short_transfers = 0;  ///< transfers that moved fewer bytes than asked
};

/// Prepares the replay folder in `dir` and runs `plan` on `files`, each call timed; the
/// caller cleans up. With an `alignment`, transfers are direct: every size (and every
/// file made beforehand) rounded up to a multiple of it, every offset down. Ends the
/// program (status 1) when a call fails.
RunFigures run_replay(Bench& bench, ReplayFiles& files, const Plan& plan, const std::string& dir,
                      std::uint64_t seed, std::uint32_t alignment = 0);

/// The run's figures into the log, onto the console, as a spreadsheet row and into `sequence`.
void report_run(Bench& bench, const Plan& plan, const RunFigures& figures, const std::string& folder,
                std::uint64_t seed, const Stamp& end, const char* entry, SequenceReport& sequence);

/// One replay on the drive-list entry `dir`, reported as a sequence of the run.
void replay_drive(Bench& bench, ReplayFiles& files, const Plan& plan, std::uint64_t seed, const char* dir);

/// The protocol block of a replay in the log and spreadsheet header: the log, its calls
/// per kind, what was left out, and the spreadsheet's column header.
void write_replay_protocol(Bench& bench, const Plan& plan, std::uint64_t seed);

}  // namespace mimetra::replay
