// The replay of one record, compiled into every loop over the records: it runs once per
// record of the log (millions of times a run), and a call into another file per record
// (its frame set up and taken down, the record and the state written out to memory
// around it) was a tenth of a run.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "analyser/record_sink.h"
#include "analyser/replay.h"
#include "capture/capture_log.h"
#include "common/ascii.h"

namespace tallyro {

namespace replay_detail {

namespace fn = capture_log::fn;

/// FCB calls: the counter each raises, and whether it carries a size.
struct FcbKind {
  std::uint8_t code;
  bool has_size;
  Count OperationCounters::*counter;
  const char* counter_name;
};

inline constexpr std::array fcb_kinds{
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

inline constexpr std::array open_kinds{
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

/// How each function code is replayed, its row in the table of its kind, and what the
/// replay reads of the kind's row in record_kinds, copied here so that one load of eight
/// bytes per record brings all of it.
enum class Handling : std::uint8_t { other, fcb, open, handle, transfer, lock, name, find_next, lost };
struct alignas(8) Dispatch {  // eight bytes: a row is found with a shift
  Handling handling = Handling::other;  ///< other: a code no capture writes, or the time stamp
  std::uint8_t row = 0;
  /// The kind's length: a record this long holds all its fields (255: no kind).
  std::uint8_t whole_at = 255;
  bool handle_based = false;  ///< the kind has a handle and an SFT entry
  std::uint8_t text_at = capture_log::kNone;
  std::uint8_t value_at = capture_log::kNone;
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
    d.whole_at = k.length;
    d.handle_based = k.handle_at != capture_log::kNone;
    d.text_at = k.text_at;
    d.value_at = k.value_at;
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
inline constexpr std::array<Dispatch, 256> dispatch = make_dispatch();

// The rare and the long paths, out of line so that the loop stays small.

/// Keeps in `entry` the name an open of `path` keeps, and returns it.
std::string_view keep_sft_name(SftName& entry, std::string_view path, bool dos_devices);
/// Whether the name an open of `path` keeps is a printer's.
bool keeps_printer_name(std::string_view path, bool dos_devices);
/// Executed programs are shown in upper case as DOS does, a Linux name keeps its case.
bool exec_name_upper(const ReplayContext& context, std::string_view name);
/// Keeps an executed program in Exec_lst; ends the program (1) when memory runs out.
void add_execution(ReplayState& rs, const std::array<char, 13>& time, std::string_view name);
/// Says why a handle-based record is skipped; returns the note its value carries.
const char* skip_invalid_handle(ReplayState& rs, std::uint8_t code, std::uint8_t handle, std::uint8_t sft,
                                Count number);
/// A time stamp: a capture run begins.
void replay_time_stamp(ReplayState& rs, const capture_log::RecordView& r, Count number);
/// A record that is no time stamp, handed to the outputs: their work, not the call, is
/// what such a run spends its time on.
void replay_handed(ReplayState& rs, const capture_log::RecordView& record, Count number);

/// The name of a row without a file: empty, but pointing at a real text.
inline constexpr std::string_view kNoName = "";

/// One record on its way through the replay: the value the outputs get, filled in as
/// the record is replayed.
struct RecordContext {
  ReplayState& rs;
  const capture_log::RecordView& r;
  std::uint8_t code;
  const Dispatch& how;
  ReplayedRecord& out;
  /// The record is as long as its kind: its fields are read without a check each.
  bool whole;

  std::uint8_t field8(std::uint8_t at) const { return whole ? r.body[at] : r.byte(at); }
  std::uint16_t field16(std::uint8_t at) const {
    return whole ? capture_log::decode_fixed16(r.body + at) : r.field16(at);
  }
};

/// Handle and SFT entry checks of the handle-based calls; false when the record is skipped.
[[gnu::always_inline]] inline bool valid_handle_record(RecordContext& c, std::uint8_t handle, std::uint8_t sft,
                                                       Count number) {
  if (handle < kSftEntries) {
    if (sft < kSftEntries) return true;
    const bool no_system_file_allowed = c.code == fn::close || c.code == fn::lseek || c.code == fn::lock;
    if (no_system_file_allowed && sft == capture_log::kNoSftEntry) return true;
  }
  c.out.note = skip_invalid_handle(c.rs, c.code, handle, sft, number);
  return false;
}

/// The entry's name in the record's value: "(null)" in the listing when it holds none.
[[gnu::always_inline]] inline void name_entry(ReplayedRecord& out, SftName* entry) {
  out.named = entry != nullptr && entry->has_value();
  out.name = out.named ? **entry : kNoName;
}

/// The FCB's name as one text, "D:NAME.EXT", in `buffer` (1 + 1 + 8 + 1 + 3 characters).
inline std::string_view fcb_name(const capture_log::RecordView& r, std::array<char, 16>& buffer) {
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

[[gnu::always_inline]] inline void replay_fcb(RecordContext& c, const FcbKind& kind, std::array<char, 16>& name_buffer) {
  bump_counter(c.rs, c.rs.counters.*kind.counter, kind.counter_name);
  c.out.name = fcb_name(c.r, name_buffer);
  if (kind.has_size) c.out.size = c.r.byte(c.how.value_at);
}

/// Whether an open of this record's path keeps a printer's name, told from the path's
/// first letters where they decide it, as they do in a Linux log.
[[gnu::always_inline]] inline bool opens_printer(const RecordContext& c, bool dos_devices) {
  const std::size_t at = c.how.text_at;
  // "lpt" holds no zero, so these three bytes, when they are "lpt", begin the text.
  if (!dos_devices) return c.r.held() >= at + 3 && begins_with_lpt({reinterpret_cast<const char*>(c.r.body + at), 3});
  return keeps_printer_name(record_text(c.r, at), dos_devices);
}

template <bool kHanded>
[[gnu::always_inline]] inline void replay_open(RecordContext& c, const OpenKind& kind, std::uint8_t sft,
                                               std::array<char, kMaxKeptName + 1>& previous) {
  ReplayState& rs = c.rs;
  SftName& entry = rs.sft_names[sft];
  bump_counter(rs, rs.counters.*kind.counter, kind.counter_name);
  const bool dos_devices = rs.context.log_kind != LogKind::linux_log;
  if constexpr (!kHanded) {
    // No output shows a name, and finding the path's end and copying it was a fifth of
    // such a run: the entry is only marked as holding one.
    entry.assign_untold(opens_printer(c, dos_devices));
    return;
  }
  if (entry) {
    std::copy_n(entry.c_str(), entry.size() + 1, previous.begin());
    c.out.replaced = previous.data();
    entry.reset();
  }
  c.out.opened = keep_sft_name(entry, record_text(c.r, c.how.text_at), dos_devices);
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

/// The eight classes by [write][large][random].
inline constexpr SizeDistribution ReplayState::*transfer_classes[2][2][2] = {
    {{&ReplayState::SmallRead, &ReplayState::RandSmallRead}, {&ReplayState::BigRead, &ReplayState::RandBigRead}},
    {{&ReplayState::SmallWrite, &ReplayState::RandSmallWrite},
     {&ReplayState::BigWrite, &ReplayState::RandBigWrite}},
};

[[gnu::always_inline]] inline void replay_transfer(RecordContext& c, std::uint8_t sft) {
  ReplayState& rs = c.rs;
  SftName& entry = rs.sft_names[sft];
  const std::uint16_t size = c.field16(c.how.value_at);
  const bool small = size <= kSmallLimit;
  const bool random = rs.last_was_lseek;
  const bool printer = entry.is_printer();
  const bool write = c.code == fn::write;
  const bool named = entry.has_value();
  // Reads count only on a named file; writes on any entry; neither on a printer.
  if (!printer && (write || named)) {
    add_to_distribution(rs, rs.*transfer_classes[write][!small][random], size);
    if (named) {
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
  const auto path = [&c] { return record_text(c.r, c.how.text_at); };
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
      // Its own time text, not the value's: that one is made only where an output shows it.
      std::array<char, 13> time;
      record_time_text(rs, c.r.ticks(), time);
      add_execution(rs, time, name);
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
  const std::uint8_t mode = c.r.byte(c.how.value_at);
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
  const Count lost = c.r.field32(c.how.value_at);
  c.rs.records_lost += lost;
  c.out.size = static_cast<long long>(lost);
  c.out.note = "records lost";
}

/// The replay of a record that is no time stamp. Made twice: handing the value to the
/// outputs, and for runs where no output takes records, without it, where the compiler
/// then leaves out the making of the value.
template <bool kHanded>
[[gnu::always_inline]] inline void replay_call(ReplayState& rs, const capture_log::RecordView& record, Count number) {
  const std::uint8_t code = record.function();
  const std::uint32_t ticks = record.ticks();
  // Most records share the tick of the record before them, which set these times already.
  // (Its seconds are then kept: only a time stamp empties the cache, and it clears
  // stretch_has_records with it.)
  const bool same_tick = rs.stretch_has_records && rs.seconds_cache_ticks == ticks;
  if (!same_tick) {
    if (rs.start_time == 0) rs.start_time = stamp_to_seconds(rs, ticks);
    rs.end_time = stamp_to_seconds(rs, ticks);
    if (rs.time_stamp.stamp_seen) {
      rs.stretch_has_records = true;
      rs.stretch_ticks = tick_difference(rs.time_stamp, ticks);
    }
  }

  RecordTime time(rs, ticks);
  const Dispatch& how = dispatch[code];
  ReplayedRecord out;
  out.number = number;
  out.record = &record;
  out.kind = capture_log::kind_of(code);
  out.code = code;
  out.time = &time;
  // Placed on the capture's own clock: the runs one after the other, without the hours
  // that may lie between them.
  if (rs.time_stamp.stamp_seen) out.clock = static_cast<std::int64_t>(rs.earlier_ticks) + rs.stretch_ticks;
  // Every kind's fields lie within its length, which is at most the 130 bytes a reader holds.
  RecordContext c{rs, record, code, how, out, record.length >= how.whole_at};
  const bool handle_based = how.handle_based;
  const std::uint8_t handle = handle_based ? c.field8(capture_log::kHandleAt) : 0;
  const std::uint8_t sft = handle_based ? c.field8(capture_log::kEntryAt) : 0;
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
  } else if (how.handling == Handling::transfer) {
    // Nearly half of all records: tested for on their own, before the table of jumps.
    replay_transfer(c, sft);
  } else {
    switch (how.handling) {
      case Handling::fcb: replay_fcb(c, fcb_kinds[how.row], fcb_text); break;
      case Handling::open: replay_open<kHanded>(c, open_kinds[how.row], sft, previous); break;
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

}  // namespace replay_detail

/// Replays record `number` of the log as the record loop read it, and hands it to the
/// context's outputs.
[[gnu::always_inline]] inline void replay_record(ReplayState& rs, const capture_log::RecordView& record,
                                                 Count number) {
  if (record.function() == capture_log::fn::time_stamp)
    replay_detail::replay_time_stamp(rs, record, number);
  else if (rs.context.sinks_take_records)
    replay_detail::replay_handed(rs, record, number);
  else
    replay_detail::replay_call<false>(rs, record, number);
}

}  // namespace tallyro
