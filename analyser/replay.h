// Replay of capture-log records: the time base, the system file table, the operation
// counters, the eight size distributions and the list of executed programs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_log.h"
#include "common/llist.h"

namespace tallyro {

class RecordSinks;

/// Where a log was written, told by the first names it records: DOS logs carry drive
/// letters and FCB calls, Linux logs "/"-rooted paths.
enum class LogKind { unknown, dos, linux_log };

/// Ticks the capture counts per second: exactly 18.2.
inline constexpr double kTicksPerSecond = 18.2;
/// Ticks in one day at 18.2 a second: a record made after midnight lies this much later.
inline constexpr std::int64_t kTicksPerDay = 1572480;
/// Counters, totals and record counts: 64 bits, since a day of captured work on Linux
/// passes what 32 bits hold (4 GiB read in one class, billions of records).
using Count = std::uint64_t;
/// A counter or distribution field holds at most this much before the run is stopped.
inline constexpr Count kCounterLimit = ~Count{0} - 2;
/// System file table entries and handles 0 to 254; entry 255 means "no system file".
/// Linux captures reach far past DOS's 99: bash reads its scripts through descriptor 255
/// (given a handle of its own below it), and a parallel build holds hundreds of files.
inline constexpr int kSftEntries = 255;
/// Transfers of at most this many bytes are small.
inline constexpr std::uint16_t kSmallLimit = 4000;
/// Longest name kept for an SFT entry or an executed program.
inline constexpr std::size_t kMaxKeptName = 79;

/// One class of transfers: how many, how many bytes, and how they spread over size rows.
struct SizeDistribution {
  Count count = 0;
  Count total = 0;
  Count average = 0;  ///< total / count, filled in when the summary is printed
  std::array<Count, 40> bucket{};
  std::array<std::uint16_t, 40> bound{};  ///< exclusive upper size of each row, ascending
};

/// Bounds 100, 200, ... 4000.
std::array<std::uint16_t, 40> small_bounds();
/// Bounds 5500, 7000, ... 62500, then 65535.
std::array<std::uint16_t, 40> large_bounds();

/// The 21 operation counters, named as their overflow message shows them.
struct OperationCounters {
  Count FCBOpenCnt = 0, FCBCloseCnt = 0, FCBSearchFirstCnt = 0, FCBSearchNextCnt = 0,
                FCBDeleteCnt = 0, FCBReadCnt = 0, FCBWriteCnt = 0, FCBCreateCnt = 0,
                FCBRndReadCnt = 0, FCBRndWriteCnt = 0, FCBRndBlockReadCnt = 0,
                FCBRndBlockWriteCnt = 0, CreateFileCnt = 0, OpenFileCnt = 0,
                RealCloseFileCnt = 0, DummyCloseFileCnt = 0, DeleteFileCnt = 0, LseekCnt = 0,
                ExecCnt = 0, FindFirstCnt = 0, FindNextCnt = 0;
};

/// The latest time-stamp record.
struct TimeStamp {
  std::int32_t stamp_time = 0;    ///< seconds since 1970, shown as local time
  std::uint32_t stamp_ticks = 0;  ///< tick count at that moment
  /// A time-stamp record was replayed. A stamp made at tick 0 (midnight) is as valid as any.
  bool stamp_seen = false;
};

/// One element of Exec_lst as its 93 bytes hold it.
inline constexpr std::uint16_t kExecutionInfoSize = 93;
struct ExecutionInfo {
  std::array<char, 13> time{};  ///< hh:mm:ss.t, zero padded
  std::array<char, 80> name{};  ///< program path, at most 79 characters, zero padded
};
/// The element's bytes, fields in order, zero padded.
std::array<std::uint8_t, kExecutionInfoSize> encode_execution_info(const ExecutionInfo& info);
ExecutionInfo decode_execution_info(const void* bytes);

/// True for a name of the printer devices (LPT...), in any case.
inline bool begins_with_lpt(std::string_view name) {
  // Letters compared without regard to case; setting bit 5 folds A-Z onto a-z.
  return name.size() >= 3 && (name[0] | 0x20) == 'l' && (name[1] | 0x20) == 'p' && (name[2] | 0x20) == 't';
}

/// The name an SFT entry holds, kept in place: an open replaces it without allocating.
class SftName {
 public:
  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  std::string_view operator*() const { return std::string_view(text_.data(), size_); }
  const char* c_str() const { return text_.data(); }
  /// The text itself, for changing its letters in place (the hot-file rule for DOS names).
  char* data() { return text_.data(); }
  /// The name is a printer's, whose transfers are counted nowhere. Told when the name is
  /// kept, not at every transfer; a change of its letters' case does not change it.
  bool is_printer() const { return printer_; }
  std::size_t size() const { return size_; }
  void assign(std::string_view name) {
    size_ = static_cast<std::uint8_t>(std::min(name.size(), kMaxKeptName));
    std::copy_n(name.data(), size_, text_.data());
    text_[size_] = '\0';
    present_ = true;
    printer_ = begins_with_lpt(**this);
    hot_row = 0;
  }
  /// Holds a name without keeping its text, for a run in which no output shows names:
  /// whether the entry holds one, and a printer's, is all that is counted. Its text is empty.
  void assign_untold(bool printer) {
    present_ = true;
    printer_ = printer;
    size_ = 0;
    text_[0] = '\0';
    hot_row = 0;
  }
  void reset() {
    present_ = false;
    printer_ = false;
    size_ = 0;
    text_[0] = '\0';
    hot_row = 0;
  }
  /// The hot-file row counting this name (from 1), once it was looked up; 0 before.
  /// Every read and write of a file then goes to its row without a lookup.
  std::uint32_t hot_row = 0;

 private:
  bool present_ = false;
  bool printer_ = false;
  std::uint8_t size_ = 0;
  std::array<char, kMaxKeptName + 1> text_{};
};

struct LlistDeleter {
  void operator()(suite::LLIST* list) const { suite::llist_destroy(list); }
};

/// What the replay is told of the run, beyond its records.
struct ReplayContext {
  std::FILE* messages = stderr;  ///< warnings and the reasons a run ends; borrowed
  bool dos_program = false;      ///< the DOS program's rules: executed programs in upper case
  LogKind log_kind = LogKind::unknown;
  const RecordSinks* sinks = nullptr;  ///< the outputs that are on; borrowed, none when null
  /// One of them takes records other than run starts: only then is a value made of each.
  bool sinks_take_records = false;
};

/// Everything the replay builds; cleared at start of a run (its context aside).
struct ReplayState {
  ReplayContext context;
  TimeStamp time_stamp;
  /// Records the capture could not log, as its loss markers tell.
  Count records_lost = 0;
  std::int64_t IntermediateTime = 0;  ///< time of the latest time-stamp record
  std::int64_t start_time = 0;        ///< time of the first record after a time stamp
  std::int64_t end_time = 0;          ///< time of the latest record that is not a time stamp
  /// Several capture runs in one log: the elapsed time covers every run, so the
  /// stretches of the runs before the latest time stamp are summed here.
  Count earlier_stretches = 0;
  bool stretch_has_records = false;   ///< a record followed the latest time stamp
  /// The same stretches in ticks, for a rate that whole seconds would distort: the
  /// runs before the latest time stamp, and the latest run up to its last record.
  Count earlier_ticks = 0;
  std::int64_t stretch_ticks = 0;
  bool last_was_lseek = false;

  OperationCounters counters;
  SizeDistribution SmallRead, RandSmallRead, SmallWrite, RandSmallWrite;
  SizeDistribution BigRead, RandBigRead, BigWrite, RandBigWrite;

  std::array<SftName, kSftEntries> sft_names;

  std::unique_ptr<suite::LLIST, LlistDeleter> Exec_lst;

  /// Last tick count converted to seconds under the current time stamp.
  std::uint32_t seconds_cache_ticks = 0;
  std::int64_t seconds_cache = 0;
  bool seconds_cache_valid = false;
  /// Last tick count's time text under the current time stamp: most records share a tick.
  std::uint32_t time_text_cache_ticks = 0;
  std::array<char, 13> time_text_cache{};
  std::size_t time_text_cache_length = 0;
  bool time_text_cache_valid = false;
  /// Last local-time conversion, kept because consecutive records share their second.
  std::int64_t cached_seconds = 0;
  std::tm cached_tm{};
  bool cache_valid = false;
};

/// Empties the SFT, the time base and the counters; sets the distributions' bounds.
/// The context stays as it was.
void reset_replay(ReplayState& replay);

/// The local time of `seconds` since 1970 under the process's time-zone rules.
std::tm local_time(ReplayState& replay, std::int64_t seconds);

/// Seconds since 1970 of a record made at `ticks`; 0 (with a message) before any time stamp.
std::int64_t stamp_to_seconds(ReplayState& replay, std::uint32_t ticks);

/// "hh:mm:ss.t" of a record made at `ticks`, zero terminated, in `out`; returns its length.
std::size_t record_time_text(ReplayState& replay, std::uint32_t ticks, std::array<char, 13>& out);

/// The time text of one record, made only when something shows it.
class RecordTime {
 public:
  RecordTime(ReplayState& replay, std::uint32_t ticks) : replay_(replay), ticks_(ticks) {}
  RecordTime(const RecordTime&) = delete;
  RecordTime& operator=(const RecordTime&) = delete;
  const std::array<char, 13>& array() {
    if (!made_) make();
    return text_;
  }
  std::string_view view() {
    if (!made_) make();
    return std::string_view(text_.data(), length_);
  }

 private:
  void make() {
    // Most records share the tick before them: the kept text is taken here, without a call.
    if (replay_.time_text_cache_valid && replay_.time_text_cache_ticks == ticks_) {
      text_ = replay_.time_text_cache;
      length_ = replay_.time_text_cache_length;
    } else {
      length_ = record_time_text(replay_, ticks_, text_);
    }
    made_ = true;
  }
  ReplayState& replay_;
  std::uint32_t ticks_;
  std::array<char, 13> text_;  // filled on first use
  std::size_t length_ = 0;
  bool made_ = false;
};

/// "Capture start at ..." for the latest time stamp, on `stream`.
void print_capture_start(ReplayState& replay, std::FILE* stream);

/// Prints "Buffer overflow for <what>" and ends the program (2): a count would pass its limit.
[[noreturn]] void report_overflow(ReplayState& replay, const char* what);

// The counting below is inline: the replay does it for nearly every record.

/// Adds 1 to `counter`; past the limit prints "Buffer overflow for <name>" and ends (2).
inline void bump_counter(ReplayState& replay, Count& counter, const char* name) {
  if (counter >= kCounterLimit) report_overflow(replay, name);
  ++counter;
}

/// Row of a transfer of `size` bytes under the small bounds (up to 4000) or the large
/// ones; 40 when it is in no row (4000, 65535).
inline std::size_t size_row(std::uint16_t size) {
  if (size <= kSmallLimit) return size / 100u;  // 0 to 40: 4000 is in no row
  if (size == 65535) return 40;
  return std::min<std::size_t>((size - kSmallLimit) / 1500u, 39);
}

/// The row of `size` in `d` by a search of its bounds: for bounds other than the ones
/// reset_replay sets.
std::size_t searched_row(const SizeDistribution& d, std::uint16_t size);

/// Counts one transfer of `size` bytes in `d`; ends the program (2) on overflow.
inline void add_to_distribution(ReplayState& replay, SizeDistribution& d, std::uint16_t size) {
  // The row under the bounds reset_replay sets, checked against the bounds at hand.
  std::size_t row = size_row(size);
  const bool fits = row < d.bound.size() ? size < d.bound[row] && (row == 0 || size >= d.bound[row - 1])
                                         : size >= d.bound.back();
  if (!fits) row = searched_row(d, size);
  if (d.count >= kCounterLimit) report_overflow(replay, "count");
  ++d.count;
  if (d.total > kCounterLimit - size) report_overflow(replay, "a total");
  d.total += size;
  if (row < d.bucket.size()) ++d.bucket[row];
}

/// Ticks from the time stamp to `ticks`, a day later when the count restarted at midnight.
inline std::int64_t tick_difference(const TimeStamp& ts, std::uint32_t ticks) {
  std::int64_t d = static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(ts.stamp_ticks);
  // A record made after midnight: the tick count restarted, so it lies one day later.
  if (d < 0) d += kTicksPerDay;
  // Only tick counts no capture writes (a day or more apart) get here; time never goes back.
  return std::max<std::int64_t>(d, 0);
}

/// A text of the record from body offset `from` (at most `field` bytes, when not 0): up
/// to its zero byte or, when the record holds none, up to the record's end, so no text
/// runs past the record. A view into the record: copying each cost a tenth of a run.
inline std::string_view record_text(const capture_log::RecordView& r, std::size_t from, std::size_t field = 0) {
  std::size_t end = r.held();
  if (field != 0) end = std::min(end, from + field);
  if (from >= end) return {};
  const char* begin = reinterpret_cast<const char*>(r.body + from);
  const void* zero = std::memchr(begin, '\0', end - from);
  return std::string_view(begin, zero != nullptr ? static_cast<const char*>(zero) - begin : end - from);
}

/// Hands record `number`, too short for its time and function code, to the outputs.
void pass_over_short_record(ReplayState& replay, const capture_log::RecordView& record, Count number);

/// The elapsed seconds of all capture runs in the log.
Count elapsed_seconds(const ReplayState& replay);

/// The elapsed time of all capture runs in ticks, exact to the tick.
Count elapsed_ticks(const ReplayState& replay);

}  // namespace tallyro
