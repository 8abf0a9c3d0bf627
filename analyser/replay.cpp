#include "analyser/replay.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "analyser/record_sink.h"
#include "common/ascii.h"
#include "common/program_exit.h"

namespace tallyro {

namespace fn = capture_log::fn;

namespace {

constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};


/// FCB calls: the counter each raises, and whether it carries a size.
struct FcbKind {
  std::uint8_t code;
  bool has_size;
  Count OperationCounters::*counter;
  const char* counter_name;
};

constexpr std::array fcb_kinds{
    FcbKind{fn::fcb_open, false, &OperationCounters::FCBOpenCnt, "FCBOpenCnt"},
    FcbKind{fn::fcb_close, false, &OperationCounters::FCBCloseCnt, "FCBCloseCnt"},
    FcbKind{fn::fcb_search_first, false, &OperationCounters::FCBSearchFirstCnt, "FCBSearchFirstCnt"},
    FcbKind{fn::fcb_search_next, false, &OperationCounters::FCBSearchNextCnt, "FCBSearchNextCnt"},
    FcbKind{fn::fcb_delete, false, &OperationCounters::FCBDeleteCnt, "FCBDeleteCnt"},
    FcbKind{fn::fcb_read, true, &OperationCounters::FCBReadCnt, "FCBReadCnt"},
    FcbKind{fn::fcb_write, true, &OperationCounters::FCBWriteCnt, "FCBWriteCnt"},
    FcbKind{fn::fcb_create, false, &OperationCounters::FCBCreateCnt, "FCBCreateCnt"},
    FcbKind{fn::fcb_random_read, true, &OperationCounters::FCBRndReadCnt, "FCBRndReadCnt"},
    FcbKind{fn::fcb_random_write, true, &OperationCounters::FCBRndWriteCnt, "FCBRndWriteCnt"},
    FcbKind{fn::fcb_block_read, true, &OperationCounters::FCBRndBlockReadCnt, "FCBRndBlockReadCnt"},
    FcbKind{fn::fcb_block_write, true, &OperationCounters::FCBRndBlockWriteCnt, "FCBRndBlockWriteCnt"},
};

/// Open records: the counter, and whether the open is a hot-file access.
struct OpenKind {
  std::uint8_t code;
  Count OperationCounters::*counter;
  const char* counter_name;
  bool counts_as_hot_open;
};

constexpr std::array open_kinds{
    OpenKind{fn::create, &OperationCounters::CreateFileCnt, "CreateFileCnt", false},
    OpenKind{fn::extended_open, &OperationCounters::OpenFileCnt, "OpenFileCnt", true},
    OpenKind{fn::open, &OperationCounters::OpenFileCnt, "OpenFileCnt", true},
    OpenKind{fn::create_unique, &OperationCounters::CreateFileCnt, "CreateFileCnt", true},
};

template <typename Table>
constexpr bool codes_unique(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = i + 1; j < table.size(); ++j)
      if (table[i].code == table[j].code) return false;
  return true;
}
static_assert(codes_unique(fcb_kinds));
static_assert(codes_unique(open_kinds));

// Every FCB and open kind of the capture log has its row here, and no other.
static_assert(rows_for_layout(fcb_kinds, capture_log::Layout::fcb));
static_assert(rows_for_layout(open_kinds, capture_log::Layout::open));

/// How each function code is replayed, and its row in the table of its kind.
enum class Handling : std::uint8_t { other, fcb, open, handle, transfer, lock, name, find_next, lost };
struct Dispatch {
  Handling handling = Handling::other;
  std::uint8_t row = 0;
  const capture_log::RecordKind* kind = nullptr;  ///< nullptr: a code no capture writes
};

template <typename Table>
constexpr std::uint8_t row_of(const Table& table, std::uint8_t code) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].code == code) return static_cast<std::uint8_t>(i);
  return 0;
}

constexpr std::array<Dispatch, 256> make_dispatch() {
  using capture_log::Layout;
  std::array<Dispatch, 256> table{};
  for (const capture_log::RecordKind& k : capture_log::record_kinds) {
    Dispatch& d = table[k.code];
    d.kind = &k;
    switch (k.layout) {
      case Layout::fcb: d.handling = Handling::fcb; d.row = row_of(fcb_kinds, k.code); break;
      case Layout::open: d.handling = Handling::open; d.row = row_of(open_kinds, k.code); break;
      case Layout::handle: d.handling = Handling::handle; break;
      case Layout::transfer: d.handling = Handling::transfer; break;
      case Layout::lock: d.handling = Handling::lock; break;
      case Layout::name: d.handling = Handling::name; break;
      case Layout::bare: d.handling = Handling::find_next; break;
      case Layout::lost: d.handling = Handling::lost; break;
      case Layout::time_stamp: break;  // replayed before the dispatch
    }
  }
  return table;
}
constexpr std::array<Dispatch, 256> dispatch = make_dispatch();

std::int64_t tick_difference(const TimeStamp& ts, std::uint32_t ticks) {
  std::int64_t d = static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(ts.stamp_ticks);
  // A record made after midnight: the tick count restarted, so it lies one day later.
  if (d < 0) d += kTicksPerDay;
  // Only tick counts no capture writes (a day or more apart) get here; time never goes back.
  return std::max<std::int64_t>(d, 0);
}

bool begins_with_lpt(std::string_view name) {
  // Letters compared without regard to case; setting bit 5 folds A-Z onto a-z.
  return name.size() >= 3 && (name[0] | 0x20) == 'l' && (name[1] | 0x20) == 'p' &&
         (name[2] | 0x20) == 't';
}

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
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

/// Executed programs are shown in upper case as DOS does; a Linux name keeps its case,
/// and a relative name follows the kind of log it was found in.
bool exec_name_upper(const ReplayContext& context, std::string_view name) {
  if (context.dos_program || has_drive(name)) return true;
  if (!name.empty() && name[0] == '/') return false;
  return context.log_kind == LogKind::dos;
}

/// Keeps the name of the path an open record carries in its entry, and returns it as the
/// record gives it. Held in place, so there is no allocation that could fail.
std::string_view keep_sft_name(SftName& entry, const capture_log::RecordView& r, const capture_log::RecordKind& kind,
                               bool dos_devices) {
  const std::string_view kept = kept_name(record_text(r, kind.text_at), dos_devices);
  entry.assign(kept);
  return kept;
}

/// The name of a row without a file: empty, but pointing at a real text.
constexpr std::string_view kNoName = "";

/// One record on its way through the replay: the value the outputs get, filled in as
/// the record is replayed.
struct RecordContext {
  ReplayState& rs;
  const capture_log::RecordView& r;
  std::uint8_t code;
  const capture_log::RecordKind* kind;  ///< nullptr for a code no capture writes
  ReplayedRecord& out;
  /// The record is as long as its kind: its fields are read without a check each.
  bool whole;

  std::uint8_t field8(std::uint8_t at) const { return whole ? r.body[at] : r.byte(at); }
  std::uint16_t field16(std::uint8_t at) const {
    return whole ? capture_log::decode_fixed16(r.body + at) : r.field16(at);
  }
};

/// The FCB's name as one text, "D:NAME.EXT", in `buffer` (1 + 1 + 8 + 1 + 3 characters).
std::string_view fcb_name(const capture_log::RecordView& r, std::array<char, 16>& buffer) {
  std::size_t n = 0;
  const auto put = [&](std::string_view part) {
    std::copy(part.begin(), part.end(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    n += part.size();
  };
  put(record_text(r, capture_log::kFcbDriveAt, 1));
  put(":");
  put(record_text(r, capture_log::kFcbNameAt, 8));
  put(".");
  put(record_text(r, capture_log::kFcbExtAt, 3));
  return std::string_view(buffer.data(), n);
}

/// Handle and SFT entry checks of the handle-based calls; false when the record is skipped.
[[gnu::always_inline]] inline bool valid_handle_record(RecordContext& c, std::uint8_t handle, std::uint8_t sft, Count number) {
  if (handle >= kSftEntries) {
    std::fprintf(c.rs.context.messages,
                 "Invalid file handle (0x%02X) in function %02X of record %llu, skipping... \n",
                 handle, c.code, static_cast<unsigned long long>(number));
    c.out.note = "skipped: invalid handle";
    return false;
  }
  if (sft < kSftEntries) return true;
  const bool no_system_file_allowed = c.code == fn::close || c.code == fn::lseek || c.code == fn::lock;
  if (!(no_system_file_allowed && sft == capture_log::kNoSftEntry)) {
    std::fprintf(c.rs.context.messages,
                 "Invalid System File Table (SFT) entry (0x%02X) in function %02X of record %llu, "
                 "skipping... \n",
                 sft, c.code, static_cast<unsigned long long>(number));
    c.out.note = "skipped: invalid entry";
    return false;
  }
  return true;
}

/// The entry's name in the record's value: "(null)" in the listing when it holds none.
[[gnu::always_inline]] inline void name_entry(ReplayedRecord& out, SftName* entry) {
  out.named = entry != nullptr && entry->has_value();
  out.name = out.named ? **entry : kNoName;
}

[[gnu::always_inline]] inline void replay_fcb(RecordContext& c, const FcbKind& kind, std::array<char, 16>& name_buffer) {
  bump_counter(c.rs, c.rs.counters.*kind.counter, kind.counter_name);
  c.out.name = fcb_name(c.r, name_buffer);
  if (kind.has_size) c.out.size = c.r.byte(c.kind->value_at);
}

[[gnu::always_inline]] inline void replay_open(RecordContext& c, const OpenKind& kind, std::uint8_t sft,
                 std::array<char, kMaxKeptName + 1>& previous) {
  ReplayState& rs = c.rs;
  SftName& entry = rs.sft_names[sft];
  bump_counter(rs, rs.counters.*kind.counter, kind.counter_name);
  if (entry) {
    std::copy_n(entry.c_str(), entry.size() + 1, previous.begin());
    c.out.replaced = previous.data();
    entry.reset();
  }
  c.out.opened = keep_sft_name(entry, c.r, *c.kind, rs.context.log_kind != LogKind::linux_log);
  name_entry(c.out, &entry);
  if (kind.counts_as_hot_open) {
    c.out.access = ReplayedRecord::Access::open;
    c.out.file = &entry;
  }
}

/// Returns the entry a close empties once the outputs have seen it, or nullptr.
[[gnu::always_inline]] inline SftName* replay_handle(RecordContext& c, std::uint8_t sft) {
  ReplayState& rs = c.rs;
  SftName* entry = sft < kSftEntries ? &rs.sft_names[sft] : nullptr;
  name_entry(c.out, entry);
  if (c.code == fn::close) {
    if (c.out.named) {
      bump_counter(rs, rs.counters.RealCloseFileCnt, "RealCloseFileCnt");
      return entry;
    }
    c.out.note = "dummy close";
    bump_counter(rs, rs.counters.DummyCloseFileCnt, "DummyCloseFileCnt");
    return nullptr;
  }
  bump_counter(rs, rs.counters.LseekCnt, "LseekCnt");
  return nullptr;
}

/// Counts a transfer of `size` bytes in row `row` of `d` (40: in no row).
void count_in(ReplayState& replay, SizeDistribution& d, std::uint16_t size, std::size_t row) {
  if (d.count >= kCounterLimit) {
    std::fputs("Buffer overflow for count\n", replay.context.messages);
    suite::end_program(2);
  }
  ++d.count;
  if (d.total > kCounterLimit - size) {
    std::fputs("Buffer overflow for a total\n", replay.context.messages);
    suite::end_program(2);
  }
  d.total += size;
  if (row < d.bucket.size()) ++d.bucket[row];
}

/// The eight classes by [write][large][random].
constexpr SizeDistribution ReplayState::*transfer_classes[2][2][2] = {
    {{&ReplayState::SmallRead, &ReplayState::RandSmallRead}, {&ReplayState::BigRead, &ReplayState::RandBigRead}},
    {{&ReplayState::SmallWrite, &ReplayState::RandSmallWrite},
     {&ReplayState::BigWrite, &ReplayState::RandBigWrite}},
};

/// The row of `size` in `d` by a search of its bounds: for bounds other than the ones
/// reset_replay sets.
[[gnu::noinline]] std::size_t searched_row(const SizeDistribution& d, std::uint16_t size) {
  return static_cast<std::size_t>(std::upper_bound(d.bound.begin(), d.bound.end(), size) - d.bound.begin());
}

/// add_to_distribution, compiled into the replay of every transfer: a call per transfer
/// was a tenth of the replay.
[[gnu::always_inline]] inline void distribute(ReplayState& replay, SizeDistribution& d, std::uint16_t size) {
  // The row under the bounds reset_replay sets, checked against the bounds at hand.
  std::size_t row = size_row(size);
  const bool fits = row < d.bound.size() ? size < d.bound[row] && (row == 0 || size >= d.bound[row - 1])
                                         : size >= d.bound.back();
  if (!fits) row = searched_row(d, size);
  count_in(replay, d, size, row);
}

[[gnu::always_inline]] inline void replay_transfer(RecordContext& c, std::uint8_t sft) {
  ReplayState& rs = c.rs;
  SftName& entry = rs.sft_names[sft];
  const std::uint16_t size = c.field16(c.kind->value_at);
  const bool small = size <= kSmallLimit;
  const bool random = rs.last_was_lseek;
  const bool printer = entry.has_value() && begins_with_lpt(*entry);
  const bool write = c.code == fn::write;
  // Reads count only on a named file; writes on any entry; neither on a printer.
  if (!printer && (write || entry.has_value())) {
    distribute(rs, rs.*transfer_classes[write][!small][random], size);
    if (entry.has_value()) {
      c.out.access = write ? ReplayedRecord::Access::write : ReplayedRecord::Access::read;
      c.out.file = &entry;
    }
  }
  name_entry(c.out, &entry);
  c.out.size = size;
}

[[gnu::always_inline]] inline void replay_name(RecordContext& c, std::array<char, capture_log::kBodyBuffer>& upper) {
  ReplayState& rs = c.rs;
  // Looked for where it is shown: only an executed program's name is kept.
  const auto path = [&c] { return record_text(c.r, c.kind->text_at); };
  switch (c.code) {
    case fn::remove:
      bump_counter(rs, rs.counters.DeleteFileCnt, "DeleteFileCnt");
      c.out.name = path();
      break;
    case fn::exec: {
      std::string_view name = path();
      // The upper-case form, where the rule asks for it, is what every later line shows.
      if (exec_name_upper(rs.context, name)) {
        std::copy(name.begin(), name.end(), upper.begin());
        suite::ascii_upper_in_place({upper.data(), name.size()});
        name = std::string_view(upper.data(), name.size());
      }
      ExecutionInfo info;
      std::copy_n(c.out.time->array().begin(), info.time.size(), info.time.begin());
      std::copy_n(name.begin(), std::min(name.size(), kMaxKeptName), info.name.begin());
      const auto bytes = encode_execution_info(info);
      if (suite::llist_add(rs.Exec_lst.get(), bytes.data()) == nullptr) {
        std::fputs("unable to add Exec Info entry \n", rs.context.messages);
        suite::end_program(1);
      }
      bump_counter(rs, rs.counters.ExecCnt, "ExecCnt");
      c.out.name = name;
      break;
    }
    default:
      bump_counter(rs, rs.counters.FindFirstCnt, "FindFirstCnt");
      c.out.name = path();
      break;
  }
}

/// A lock or an unlock of a region of a file: listed with the file, counted nowhere.
[[gnu::always_inline]] inline void replay_lock(RecordContext& c, std::uint8_t sft, std::array<char, 16>& mode_text) {
  name_entry(c.out, sft < kSftEntries ? &c.rs.sft_names[sft] : nullptr);
  const std::uint8_t mode = c.r.byte(c.kind->value_at);
  if (mode <= 1) {
    c.out.note = mode == 0 ? "lock" : "unlock";
  } else {
    std::snprintf(mode_text.data(), mode_text.size(), "lock mode %u", static_cast<unsigned>(mode));
    c.out.note = mode_text.data();
  }
}

/// A loss marker: the capture could not log this many records here. They are counted
/// apart, never as calls of any kind.
[[gnu::always_inline]] inline void replay_lost(RecordContext& c) {
  const Count lost = c.r.field32(c.kind->value_at);
  c.rs.records_lost += lost;
  c.out.size = static_cast<long long>(lost);
  c.out.note = "records lost";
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
  if (rs.time_stamp.stamp_seen && rs.stretch_has_records) {
    rs.earlier_stretches += static_cast<Count>(rs.end_time - rs.IntermediateTime);
    rs.earlier_ticks += static_cast<Count>(rs.stretch_ticks);
  }
  rs.stretch_has_records = false;
  rs.stretch_ticks = 0;
  rs.time_stamp.stamp_ticks = r.ticks();
  rs.time_stamp.stamp_time = out.run_seconds;
  rs.time_stamp.stamp_seen = true;
  rs.seconds_cache_valid = false;
  rs.time_text_cache_valid = false;
  rs.IntermediateTime = stamp_to_seconds(rs, r.ticks());
  if (rs.context.sinks != nullptr) {
    RecordTime time(rs, r.ticks());
    out.time = &time;
    rs.context.sinks->hand(out);
  }
}

}  // namespace

std::array<std::uint16_t, 40> small_bounds() {
  std::array<std::uint16_t, 40> b{};
  for (int i = 0; i < 40; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(100 * (i + 1));
  return b;
}

std::array<std::uint16_t, 40> large_bounds() {
  std::array<std::uint16_t, 40> b{};
  for (int i = 0; i < 39; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(4000 + 1500 * (i + 1));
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
  replay = ReplayState{};
  replay.context = context;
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
  const auto tenths = static_cast<std::int64_t>(
      static_cast<double>(tick_difference(ts, ticks) * 10) / kTicksPerSecond);
  const std::int64_t seconds = tenths / 10;
  const long fraction = static_cast<long>(tenths - seconds * 10);
  const std::tm tm = local_time(rs, ts.stamp_time + seconds);
  out.fill(0);
  // Written by hand in the usual case: printf here was a tenth of a replay with tables.
  const auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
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

void bump_counter(ReplayState& replay, Count& counter, const char* name) {
  if (counter >= kCounterLimit) {
    std::fprintf(replay.context.messages, "Buffer overflow for %s\n", name);
    suite::end_program(2);
  }
  ++counter;
}

void add_to_distribution(ReplayState& replay, SizeDistribution& d, std::uint16_t size) { distribute(replay, d, size); }

std::size_t size_row(std::uint16_t size) {
  if (size <= kSmallLimit) return size / 100u;  // 0 to 40: 4000 is in no row
  if (size == 65535) return 40;
  return std::min<std::size_t>((size - kSmallLimit) / 1500u, 39);
}

std::string_view record_text(const capture_log::RecordView& r, std::size_t from, std::size_t field) {
  std::size_t end = std::min<std::size_t>(r.length, capture_log::kBodyBuffer);
  if (field != 0) end = std::min(end, from + field);
  if (from >= end) return {};
  const char* begin = reinterpret_cast<const char*>(r.body + from);
  const void* zero = std::memchr(begin, '\0', end - from);
  return std::string_view(begin, zero != nullptr ? static_cast<const char*>(zero) - begin : end - from);
}

namespace {

/// The replay of a record that is no time stamp. Made twice: handing the value to the
/// outputs, and for runs where no output takes records, without it, where the compiler
/// then leaves out the making of the value.
template <bool kHanded>
[[gnu::always_inline]] inline void replay_call(ReplayState& rs, const capture_log::RecordView& record, Count number) {
  const std::uint8_t code = record.function();
  const std::uint32_t ticks = record.ticks();
  // Most records share the tick of the record before them, which set these times already.
  const bool same_tick = rs.stretch_has_records && rs.seconds_cache_valid && rs.seconds_cache_ticks == ticks;
  if (!same_tick) {
    if (rs.start_time == 0) rs.start_time = stamp_to_seconds(rs, ticks);
    rs.end_time = stamp_to_seconds(rs, ticks);
    if (rs.time_stamp.stamp_seen) {
      rs.stretch_has_records = true;
      rs.stretch_ticks = tick_difference(rs.time_stamp, ticks);
    }
  }

  RecordTime time(rs, ticks);
  const Dispatch how = dispatch[code];
  ReplayedRecord out;
  out.number = number;
  out.record = &record;
  out.kind = how.kind;
  out.code = code;
  out.time = &time;
  // Placed on the capture's own clock: the runs one after the other, without the hours
  // that may lie between them.
  if (rs.time_stamp.stamp_seen) out.clock = static_cast<std::int64_t>(rs.earlier_ticks) + rs.stretch_ticks;
  // Every kind's fields lie within its length, which is at most the 130 bytes a reader holds.
  const bool whole = how.kind != nullptr && record.length >= how.kind->length;
  RecordContext c{rs, record, code, how.kind, out, whole};
  const bool handle_based = how.kind != nullptr && how.kind->handle_at != capture_log::kNone;
  const std::uint8_t handle = handle_based ? c.field8(how.kind->handle_at) : 0;
  const std::uint8_t sft = handle_based ? c.field8(how.kind->entry_at) : 0;
  if (handle_based) {
    out.handle = handle;
    out.entry = sft;
  }
  // Outlive the switch: the outputs after it show them. Left uninitialised: clearing a
  // name's buffer on every record was a sixth of the replay.
  std::array<char, kMaxKeptName + 1> previous;
  std::array<char, capture_log::kBodyBuffer> upper;
  std::array<char, 16> fcb_text;  // also a lock's mode
  SftName* emptied = nullptr;
  if (handle_based && !valid_handle_record(c, handle, sft, number)) {
    out.outcome = ReplayedRecord::Outcome::skipped;
  } else {
    switch (how.handling) {
      case Handling::fcb: replay_fcb(c, fcb_kinds[how.row], fcb_text); break;
      case Handling::open: replay_open(c, open_kinds[how.row], sft, previous); break;
      case Handling::handle: emptied = replay_handle(c, sft); break;
      case Handling::transfer: replay_transfer(c, sft); break;
      case Handling::lock: replay_lock(c, sft, fcb_text); break;
      case Handling::name: replay_name(c, upper); break;
      case Handling::find_next:
        bump_counter(rs, rs.counters.FindNextCnt, "FindNextCnt");
        break;
      case Handling::other: break;
      case Handling::lost: replay_lost(c); break;
    }
  }
  if constexpr (kHanded) rs.context.sinks->hand(out);
  if (emptied != nullptr) emptied->reset();
  rs.last_was_lseek = code == fn::lseek;
}

}  // namespace

void replay_record(ReplayState& rs, const capture_log::RecordView& record, Count number) {
  if (record.function() == fn::time_stamp)
    replay_time_stamp(rs, record, number);
  else if (rs.context.sinks_take_records)
    replay_call<true>(rs, record, number);
  else
    replay_call<false>(rs, record, number);
}

void pass_over_short_record(ReplayState& rs, const capture_log::RecordView& record, Count number) {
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
  if (replay.time_stamp.stamp_seen && replay.stretch_has_records) elapsed += static_cast<Count>(replay.stretch_ticks);
  return elapsed;
}

Count elapsed_seconds(const ReplayState& replay) {
  Count elapsed = replay.earlier_stretches;
  if (replay.time_stamp.stamp_seen && replay.stretch_has_records)
    elapsed += static_cast<Count>(replay.end_time - replay.IntermediateTime);
  return elapsed;
}

}  // namespace tallyro
