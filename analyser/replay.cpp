/*
 * Holds the state-changing and time-keeping steps of a replay that run outside the per-record
 * loop, all working on one ReplayState. reset_replay comes first, since it sets the size bounds
 * that the counting relies on. A time stamp goes to replay_time_stamp, which closes the run before
 * it and sets the base from which stamp_to_seconds and record_time_text turn ticks into times.
 * Other records pass through replay_call, which uses the helpers here for names, executed programs
 * and skipped handles. The elapsed functions add the closed runs to the one still open.
 */
#include "analyser/replay.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "analyser/record_sink.h"
#include "analyser/replay_record.h"
#include "common/program_exit.h"

namespace tallyro {

namespace fn = capture_log::fn;

namespace {

constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

/// The name an SFT entry keeps for an opened path: the device name alone for the
/// printer and console devices, else the whole path cut to 79 characters. Linux has no
/// such devices: there /x/LPT1 and /x/CON are files like any other.
std::string_view kept_name(std::string_view path, bool dos_devices) {
  if (!dos_devices) return path.substr(0, kMaxKeptName);
  std::size_t start = path.size();
  while (start > 0 && path[start - 1] != '\\' && path[start - 1] != '/' && path[start - 1] != ':') --start;
  std::string_view base = path.substr(start);
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  if (base.size() <= 4)
    for (std::string_view device : {"LPT1", "LPT2", "LPT3", "CON", "NUL"})
      if (base == device) return device;
  return path.substr(0, kMaxKeptName);
}

bool has_drive(std::string_view name) {
  // isalpha is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

}  // namespace

namespace replay_detail {

/// Executed programs are shown in upper case as DOS does; a Linux name keeps its case,
/// and a relative name follows the kind of log it was found in.
bool exec_name_upper(const ReplayContext& context, std::string_view name) {
  if (context.dos_program || has_drive(name)) return true;
  if (!name.empty() && name[0] == '/') return false;
  // Only a relative name gets here; while the log kind is still unknown it keeps its case.
  return context.log_kind == LogKind::dos;
}

/// Keeps the name of the path an open record carries in its entry, and returns it as the
/// record gives it. Held in place, so there is no allocation that could fail.
std::string_view keep_sft_name(SftName& entry, std::string_view path, bool dos_devices) {
  const std::string_view kept = kept_name(path, dos_devices);
  // assign copies the text and clears hot_row, so the entry depends neither on the record's bytes
  // nor on the row of the file it held before. The returned view does not point into the entry and
  // outlasts its reset.
  entry.assign(kept);
  return kept;
}

bool keeps_printer_name(std::string_view path, bool dos_devices) {
  // The shortened name is tested, not the path: with DOS devices C:\DOS\LPT1.TXT is a printer
  // although it begins with a drive.
  return begins_with_lpt(kept_name(path, dos_devices));
}

void add_execution(ReplayState& rs, const std::array<char, 13>& time, std::string_view name) {
  ExecutionInfo info;
  std::copy_n(time.begin(), info.time.size(), info.time.begin());
  // info starts zeroed and at most 79 of its 80 characters are filled, so the name stays
  // terminated.
  std::copy_n(name.begin(), std::min(name.size(), kMaxKeptName), info.name.begin());
  const auto bytes = encode_execution_info(info);
  if (suite::llist_add(rs.Exec_lst.get(), bytes.data()) == nullptr) {
    std::fputs("unable to add Exec Info entry \n", rs.context.messages);
    suite::end_program(1);
  }
}

const char* skip_invalid_handle(ReplayState& rs, std::uint8_t code, std::uint8_t handle, std::uint8_t sft,
                                Count number) {
  // The handle is tested first, so a record with both values out of range is reported for its
  // handle alone.
  if (handle >= kSftEntries) {
    std::fprintf(rs.context.messages, "Invalid file handle (0x%02X) in function %02X of record %llu, skipping... \n",
                 handle, code, static_cast<unsigned long long>(number));
    return "skipped: invalid handle";
  }
  std::fprintf(rs.context.messages,
               "Invalid System File Table (SFT) entry (0x%02X) in function %02X of record %llu, "
               "skipping... \n",
               sft, code, static_cast<unsigned long long>(number));
  return "skipped: invalid entry";
}

void replay_time_stamp(ReplayState& rs, const capture_log::RecordView& r, Count number) {
  constexpr std::uint8_t seconds_at = capture_log::kind_of(fn::time_stamp)->value_at;
  ReplayedRecord out;
  out.outcome = ReplayedRecord::Outcome::run_start;
  out.number = number;
  out.record = &r;
  out.kind = capture_log::kind_of(fn::time_stamp);
  out.code = fn::time_stamp;
  out.note = "capture start";
  out.run_seconds = static_cast<std::int32_t>(r.field32(seconds_at));
  // Where the run begins on the capture's own clock, and whether the run before it had
  // any record, are told before the new time base replaces the old one.
  out.clock = static_cast<std::int64_t>(elapsed_ticks(rs));
  out.previous_run_empty = !rs.stretch_has_records;
  // Must run before the fields below are overwritten. A run whose last record lies 182 ticks after
  // its stamp adds 10 seconds and 182 ticks; the gap up to the new stamp is not counted. A run
  // without records adds nothing, as end_time would still belong to an older run.
  if (rs.time_stamp.stamp_seen && rs.stretch_has_records) {
    rs.earlier_stretches += static_cast<Count>(rs.end_time - rs.IntermediateTime);
    rs.earlier_ticks += static_cast<Count>(rs.stretch_ticks);
  }
  // Also makes replay_call convert the next record's ticks afresh, even if they equal the last
  // ones seen.
  rs.stretch_has_records = false;
  rs.stretch_ticks = 0;
  rs.time_stamp.stamp_ticks = r.ticks();
  rs.time_stamp.stamp_time = out.run_seconds;
  rs.time_stamp.stamp_seen = true;
  // Both caches are keyed by ticks alone, and the same tick count means another time under the new
  // stamp. They are cleared before the conversion below. The local_time cache is keyed by absolute
  // seconds and stays valid.
  rs.seconds_cache_valid = false;
  rs.time_text_cache_valid = false;
  rs.IntermediateTime = stamp_to_seconds(rs, r.ticks());
  if (rs.context.sinks != nullptr) {
    // Lives in this block while out points to it, so the time can be read only during hand.
    RecordTime time(rs, r.ticks());
    out.time = &time;
    rs.context.sinks->hand(out);
  }
}

void replay_handed(ReplayState& rs, const capture_log::RecordView& record, Count number) {
  // This form uses context.sinks without a null test, so sinks_take_records may be set only when
  // sinks is.
  replay_call<true>(rs, record, number);
}

}  // namespace replay_detail

std::array<std::uint16_t, 40> small_bounds() {
  std::array<std::uint16_t, 40> b{};
  // The bounds are exclusive: row 0 takes 0 to 99 and row 39 takes 3900 to 3999.
  for (int i = 0; i < 40; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(100 * (i + 1));
  return b;
}

std::array<std::uint16_t, 40> large_bounds() {
  std::array<std::uint16_t, 40> b{};
  for (int i = 0; i < 39; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(4000 + 1500 * (i + 1));
  // The formula would end this row at 64000; the raised bound lets it take sizes up to 65534.
  b[39] = 65535;
  return b;
}

std::array<std::uint8_t, kExecutionInfoSize> encode_execution_info(const ExecutionInfo& info) {
  std::array<std::uint8_t, kExecutionInfoSize> bytes{};
  std::memcpy(bytes.data(), info.time.data(), info.time.size());
  std::memcpy(bytes.data() + info.time.size(), info.name.data(), info.name.size());
  return bytes;
}

ExecutionInfo decode_execution_info(const void* bytes) {
  ExecutionInfo info;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::memcpy(info.time.data(), p, info.time.size());
  std::memcpy(info.name.data(), p + info.time.size(), info.name.size());
  // Terminated whatever the element holds.
  info.time.back() = 0;
  info.name.back() = 0;
  return info;
}

void reset_replay(ReplayState& replay) {
  const ReplayContext context = replay.context;
  // Assigning a fresh state destroys the old Exec_lst through its deleter and leaves the pointer
  // null.
  replay = ReplayState{};
  replay.context = context;
  // With the zero bounds of a fresh state every size would land in row 40, and no bucket would
  // ever be raised.
  for (SizeDistribution* d : {&replay.SmallRead, &replay.RandSmallRead, &replay.SmallWrite,
                              &replay.RandSmallWrite})
    d->bound = small_bounds();
  for (SizeDistribution* d : {&replay.BigRead, &replay.RandBigRead, &replay.BigWrite,
                              &replay.RandBigWrite})
    d->bound = large_bounds();
}

std::tm local_time(ReplayState& replay, std::int64_t seconds) {
  if (replay.cache_valid && replay.cached_seconds == seconds) return replay.cached_tm;
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(seconds);
  // A failed conversion becomes a zeroed time, which is cached like any other.
  if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};
  replay.cached_seconds = seconds;
  replay.cached_tm = tm;
  replay.cache_valid = true;
  return tm;
}

std::int64_t stamp_to_seconds(ReplayState& rs, std::uint32_t ticks) {
  const TimeStamp& ts = rs.time_stamp;
  if (!ts.stamp_seen) {
    std::fputs("Time stamp not initialised ", rs.context.messages);
    return 0;
  }
  // Several records share a tick, and each record asks twice (start and end time).
  if (rs.seconds_cache_valid && rs.seconds_cache_ticks == ticks) return rs.seconds_cache;
  // The cast drops the fraction: 100 ticks are 5.49 seconds and count as 5.
  rs.seconds_cache = ts.stamp_time + static_cast<std::int64_t>(
                                         static_cast<double>(tick_difference(ts, ticks)) / kTicksPerSecond);
  rs.seconds_cache_ticks = ticks;
  rs.seconds_cache_valid = true;
  return rs.seconds_cache;
}

std::size_t record_time_text(ReplayState& rs, std::uint32_t ticks, std::array<char, 13>& out) {
  if (rs.time_text_cache_valid && rs.time_text_cache_ticks == ticks) {
    out = rs.time_text_cache;
    return rs.time_text_cache_length;
  }
  const TimeStamp& ts = rs.time_stamp;
  // Multiplied by ten before dividing, to keep the tenth: 100 ticks give 54 tenths, shown as 5
  // seconds and .4.
  const auto tenths = static_cast<std::int64_t>(
      static_cast<double>(tick_difference(ts, ticks) * 10) / kTicksPerSecond);
  const std::int64_t seconds = tenths / 10;
  const long fraction = static_cast<long>(tenths - seconds * 10);
  const std::tm tm = local_time(rs, ts.stamp_time + seconds);
  // Supplies the terminator after the ten characters written by hand; RecordTime passes an array
  // that is not initialised.
  out.fill(0);
  // Written by hand in the usual case: printf here was a tenth of a replay with tables.
  const auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  // two() yields digits only for 0 to 99.
  const bool in_range = tm.tm_hour >= 0 && tm.tm_hour < 100 && tm.tm_min >= 0 && tm.tm_min < 100 &&
                        tm.tm_sec >= 0 && tm.tm_sec < 100 && fraction >= 0 && fraction < 10;
  std::size_t length = 10;
  if (in_range) {
    two(out.data(), tm.tm_hour);
    out[2] = ':';
    two(out.data() + 3, tm.tm_min);
    out[5] = ':';
    two(out.data() + 6, tm.tm_sec);
    out[8] = '.';
    out[9] = static_cast<char>('0' + fraction);
  } else {
    std::snprintf(out.data(), out.size(), "%02d:%02d:%02d.%1ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  fraction);
    // Measured from the buffer, because snprintf returns the length before any cut.
    length = std::char_traits<char>::length(out.data());
  }
  rs.time_text_cache = out;
  rs.time_text_cache_length = length;
  rs.time_text_cache_ticks = ticks;
  rs.time_text_cache_valid = true;
  return length;
}

void print_capture_start(ReplayState& replay, std::FILE* stream) {
  const TimeStamp& ts = replay.time_stamp;
  if (!ts.stamp_seen) {
    std::fputs("Time stamp not initialised ", stream);
    return;
  }
  const std::tm tm = local_time(replay, ts.stamp_time);
  std::fprintf(stream, "Capture start at %02d-%s-%d  %02d:%02d:%02d\n", tm.tm_mday,
               kMonths[tm.tm_mon < 0 || tm.tm_mon > 11 ? 0 : tm.tm_mon], tm.tm_year + 1900,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void report_overflow(ReplayState& replay, const char* what) {
  std::fprintf(replay.context.messages, "Buffer overflow for %s\n", what);
  // Must not return: bump_counter raises its counter right after this call.
  suite::end_program(2);
}

std::size_t searched_row(const SizeDistribution& d, std::uint16_t size) {
  // Finds the first bound above size, so a size equal to a bound goes to the next row: 100 is in
  // row 1. The result is 40 when no bound is larger.
  return static_cast<std::size_t>(std::upper_bound(d.bound.begin(), d.bound.end(), size) - d.bound.begin());
}

void pass_over_short_record(ReplayState& rs, const capture_log::RecordView& record, Count number) {
  // Such a record changes no time, counter or lseek state; it only reaches the outputs.
  if (rs.context.sinks == nullptr) return;
  ReplayedRecord out;
  out.outcome = ReplayedRecord::Outcome::too_short;
  out.number = number;
  out.record = &record;
  out.note = "skipped: too short";
  rs.context.sinks->hand(out);
}

Count elapsed_ticks(const ReplayState& replay) {
  Count elapsed = replay.earlier_ticks;
  // The latest run is not yet in earlier_ticks; the next time stamp moves it there and clears the
  // flag, so it is never added twice.
  if (replay.time_stamp.stamp_seen && replay.stretch_has_records) elapsed += static_cast<Count>(replay.stretch_ticks);
  return elapsed;
}

Count elapsed_seconds(const ReplayState& replay) {
  // Fractions are dropped run by run: two runs of 100 ticks make 10 seconds here, though their 200
  // ticks are 10.98.
  Count elapsed = replay.earlier_stretches;
  if (replay.time_stamp.stamp_seen && replay.stretch_has_records)
    elapsed += static_cast<Count>(replay.end_time - replay.IntermediateTime);
  return elapsed;
}

}  // namespace tallyro
