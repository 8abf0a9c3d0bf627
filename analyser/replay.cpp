#include "analyser/replay.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "analyser/exports.h"
#include "analyser/hotfiles.h"
#include "common/shown_name.h"
#include "analyser/tallyro.h"
#include "common/ascii.h"
#include "common/program_exit.h"

namespace tallyro {

namespace fn = capture_log::fn;

namespace {

constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

/// FCB calls: the listing line, whether it shows a size, and the counter it raises.
struct FcbKind {
  std::uint8_t code;
  const char* format;
  bool has_size;
  Count OperationCounters::*counter;
  const char* counter_name;
};

constexpr std::array fcb_kinds{
    FcbKind{fn::fcb_open, "  FCB Open         %s:%s.%s\n", false, &OperationCounters::FCBOpenCnt,
            "FCBOpenCnt"},
    FcbKind{fn::fcb_close, "  FCB Close        %s:%s.%s\n", false,
            &OperationCounters::FCBCloseCnt, "FCBCloseCnt"},
    FcbKind{fn::fcb_search_first, "  FCB SearchFirst  %s:%s.%s\n", false,
            &OperationCounters::FCBSearchFirstCnt, "FCBSearchFirstCnt"},
    FcbKind{fn::fcb_search_next, "  FCB SearchNext   %s:%s.%s\n", false,
            &OperationCounters::FCBSearchNextCnt, "FCBSearchNextCnt"},
    FcbKind{fn::fcb_delete, "  FCB Delete       %s:%s.%s\n", false,
            &OperationCounters::FCBDeleteCnt, "FCBDeleteCnt"},
    FcbKind{fn::fcb_read, "  FCB Read         %s:%s.%s      %u Bytes\n", true,
            &OperationCounters::FCBReadCnt, "FCBReadCnt"},
    FcbKind{fn::fcb_write, "  FCB Write        %s:%s.%s      %u Bytes\n", true,
            &OperationCounters::FCBWriteCnt, "FCBWriteCnt"},
    FcbKind{fn::fcb_create, "  FCB Create       %s:%s.%s\n", false,
            &OperationCounters::FCBCreateCnt, "FCBCreateCnt"},
    FcbKind{fn::fcb_random_read, "  FCB RandomRead   %s:%s.%s      %u Bytes\n", true,
            &OperationCounters::FCBRndReadCnt, "FCBRndReadCnt"},
    FcbKind{fn::fcb_random_write, "  FCB RandomWrite  %s:%s.%s      %u Bytes\n", true,
            &OperationCounters::FCBRndWriteCnt, "FCBRndWriteCnt"},
    FcbKind{fn::fcb_block_read, "  FCB Random BlockRead  %s:%s.%s      %u Bytes\n", true,
            &OperationCounters::FCBRndBlockReadCnt, "FCBRndBlockReadCnt"},
    FcbKind{fn::fcb_block_write, "  FCB Random BlockWrite %s:%s.%s      %u Bytes\n", true,
            &OperationCounters::FCBRndBlockWriteCnt, "FCBRndBlockWriteCnt"},
};

/// Open records: the listing line, the counter, and whether the open is a hot-file access.
struct OpenKind {
  std::uint8_t code;
  const char* format;
  Count OperationCounters::*counter;
  const char* counter_name;
  bool counts_as_hot_open;
};

constexpr std::array open_kinds{
    OpenKind{fn::create, "-> CreateFile     (#%d/%d) %s\n", &OperationCounters::CreateFileCnt,
             "CreateFileCnt", false},
    OpenKind{fn::extended_open, "-> Extended Open  (#%d/%d) %s\n",
             &OperationCounters::OpenFileCnt, "OpenFileCnt", true},
    OpenKind{fn::open, "-> OpenFile       (#%d/%d) %s\n", &OperationCounters::OpenFileCnt,
             "OpenFileCnt", true},
    OpenKind{fn::create_unique, "-> CreateTempFile (#%d/%d) %s\n",
             &OperationCounters::CreateFileCnt, "CreateFileCnt", true},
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

/// Every FCB and open kind of the capture log has its listing row here, and no other.
template <typename Table>
constexpr bool rows_for_layout(const Table& table, capture_log::Layout layout) {
  std::size_t kinds = 0;
  for (const capture_log::RecordKind& k : capture_log::record_kinds) {
    if (k.layout != layout) continue;
    ++kinds;
    bool found = false;
    for (const auto& row : table) found = found || row.code == k.code;
    if (!found) return false;
  }
  return kinds == table.size();
}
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

/// The record's body bytes that belong to it: its length, at most the 130 the buffer holds.
std::size_t body_end(const capture_log::RecordView& r) {
  return std::min<std::size_t>(r.length, capture_log::kBodyBuffer);
}

/// A text of the record from body offset `from`: up to its zero byte or, when the
/// record holds none, up to the record's end, so no text runs past the record. A view
/// into the record: names are met on most records, and copying each cost a tenth of a run.
std::string_view text_at(const capture_log::RecordView& r, std::size_t from, std::size_t field = 0) {
  std::size_t end = body_end(r);
  if (field != 0) end = std::min(end, from + field);
  if (from >= end) return {};
  const char* begin = reinterpret_cast<const char*>(r.body + from);
  const void* zero = std::memchr(begin, '\0', end - from);
  return std::string_view(begin, zero != nullptr ? static_cast<const char*>(zero) - begin : end - from);
}

/// Prints `format` with one name for its "%.*s", control characters escaped.
void print_name_line(std::FILE* out, const char* format, std::string_view name) {
  if (suite::has_control_characters(name)) {
    const std::string shown = suite::escaped_name(name);
    std::fprintf(out, format, static_cast<int>(shown.size()), shown.data());
  } else {
    std::fprintf(out, format, static_cast<int>(name.size()), name.data());
  }
}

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
bool exec_name_upper(const AnalysisState& state, std::string_view name) {
  if (state.io.name_case == suite::ValueCase::upper || has_drive(name)) return true;
  if (!name.empty() && name[0] == '/') return false;
  return state.log_kind == LogKind::dos;
}

/// Keeps the name of the path an open record carries in its entry. Held in place, so
/// there is no allocation that could fail.
void keep_sft_name(SftName& entry, const capture_log::RecordView& r, const capture_log::RecordKind& kind,
                   bool dos_devices) {
  entry.assign(kept_name(text_at(r, kind.text_at), dos_devices));
}

/// The time text of the record being replayed, made only when something shows it.
class TimeText {
 public:
  TimeText(AnalysisState& state, std::uint32_t ticks) : state_(state), ticks_(ticks) {}
  const char* get() {
    if (!made_) {
      // Most records share the tick before them: the kept text is taken here, without
      // a call per record.
      const ReplayState& rs = state_.replay;
      if (rs.time_text_cache_valid && rs.time_text_cache_ticks == ticks_) {
        text_ = rs.time_text_cache;
        length_ = rs.time_text_cache_length;
      } else {
        length_ = record_time_text(state_, ticks_, text_);
      }
      made_ = true;
    }
    return text_.data();
  }
  const std::array<char, 13>& array() {
    get();
    return text_;
  }
  /// The text with its length: a detail row per record needs it.
  std::string_view view() {
    get();
    return std::string_view(text_.data(), length_);
  }

 private:
  AnalysisState& state_;
  std::uint32_t ticks_;
  std::array<char, 13> text_;  // filled on first use
  bool made_ = false;
  std::size_t length_ = 0;
};

struct RecordContext {
  AnalysisState& state;
  const capture_log::RecordView& r;
  std::uint8_t code;
  const capture_log::RecordKind* kind;  ///< nullptr for a code no capture writes
  TimeText& time;
  bool full;
  bool detail;
  bool hot;
  bool csv;
};

/// The name of a row without a file: empty, but pointing at a real text.
constexpr std::string_view kNoName = "";

/// Counts an access to the file an SFT entry names, in the row the entry remembers.
void count_entry_access(AnalysisState& state, SftName& entry, int access_type) {
  count_hot_access(state.dbase, entry.data(), entry.size(), entry.hot_row, access_type);
}

/// The record's row in the detail table and in the CSV listing. `handle` and `entry` -1:
/// the record has none (the table shows a handle of 0); `size` -1: not a transfer.
void write_detail_row(RecordContext& c, int handle, std::string_view name, long long size, int entry,
                      const char* note) {
  if (c.detail)
    append_detail_record(c.state.dbase, c.time.view(), c.code, static_cast<std::uint16_t>(std::max(handle, 0)), name,
                         static_cast<std::uint32_t>(std::max(size, 0LL)));
  if (c.csv) csv_row(c.state, c.time.view(), c.code, handle, entry, name, size, note);
}

/// The row, when a detail table or a CSV listing is made: most runs make neither, and
/// the call per record was then a tenth of the replay.
void detail_row(RecordContext& c, int handle, std::string_view name, long long size, int entry = -1,
                const char* note = "") {
  if (c.detail || c.csv) write_detail_row(c, handle, name, size, entry, note);
}

std::string_view fcb_drive(const capture_log::RecordView& r) { return text_at(r, capture_log::kFcbDriveAt, 1); }
std::string_view fcb_name(const capture_log::RecordView& r) { return text_at(r, capture_log::kFcbNameAt, 8); }
std::string_view fcb_ext(const capture_log::RecordView& r) { return text_at(r, capture_log::kFcbExtAt, 3); }

void replay_fcb(RecordContext& c, const FcbKind& kind) {
  if (c.full) {
    const std::string drive_text(fcb_drive(c.r)), name_text(fcb_name(c.r)), ext_text(fcb_ext(c.r));
    const suite::ShownName drive(drive_text), name(name_text), ext(ext_text);
    if (kind.has_size) {
      std::fprintf(c.state.fh_out, kind.format, drive.c_str(), name.c_str(), ext.c_str(),
                   static_cast<unsigned>(c.r.byte(c.kind->value_at)));
    } else {
      std::fprintf(c.state.fh_out, kind.format, drive.c_str(), name.c_str(), ext.c_str());
    }
  }
  bump_counter(c.state, c.state.replay.counters.*kind.counter, kind.counter_name);
  if (c.csv) {
    const std::string name = std::string(fcb_drive(c.r)) + ":" + std::string(fcb_name(c.r)) + "." +
                             std::string(fcb_ext(c.r));
    csv_row(c.state, c.time.view(), c.code, -1, -1, name, kind.has_size ? c.r.byte(c.kind->value_at) : -1, "");
  }
}

/// Handle and SFT entry checks of the handle-based calls; false when the record is skipped.
bool valid_handle_record(RecordContext& c, std::uint8_t handle, std::uint8_t sft) {
  if (handle >= kSftEntries) {
    std::fprintf(c.state.io.messages(),
                 "Invalid file handle (0x%02X) in function %02X of record %llu, skipping... \n",
                 handle, c.code, static_cast<unsigned long long>(c.state.record_count));
    if (c.csv) csv_row(c.state, c.time.view(), c.code, handle, sft, "", -1, "skipped: invalid handle");
    return false;
  }
  const bool no_system_file_allowed = c.code == fn::close || c.code == fn::lseek || c.code == fn::lock;
  if (sft >= kSftEntries && !(no_system_file_allowed && sft == capture_log::kNoSftEntry)) {
    std::fprintf(c.state.io.messages(),
                 "Invalid System File Table (SFT) entry (0x%02X) in function %02X of record %llu, "
                 "skipping... \n",
                 sft, c.code, static_cast<unsigned long long>(c.state.record_count));
    if (c.csv) csv_row(c.state, c.time.view(), c.code, handle, sft, "", -1, "skipped: invalid entry");
    return false;
  }
  return true;
}

void replay_open(RecordContext& c, const OpenKind& kind, std::uint8_t handle, std::uint8_t sft) {
  ReplayState& rs = c.state.replay;
  SftName& entry = rs.sft_names[sft];
  if (entry) {
    if (c.full)
      std::fprintf(c.state.fh_out, "*** SFT entry #%d (%s) was already open\n", sft, suite::ShownName(entry.c_str()).c_str());
    entry.reset();
  }
  keep_sft_name(entry, c.r, *c.kind, c.state.log_kind != LogKind::linux_log);
  if (c.full) std::fprintf(c.state.fh_out, kind.format, handle, sft, suite::ShownName(entry.c_str()).c_str());
  bump_counter(c.state, rs.counters.*kind.counter, kind.counter_name);
  if (kind.counts_as_hot_open && c.hot) count_entry_access(c.state, entry, 1);
  detail_row(c, handle, *entry, -1, sft);
}

void replay_handle(RecordContext& c, std::uint8_t handle, std::uint8_t sft) {
  ReplayState& rs = c.state.replay;
  SftName* entry = sft < kSftEntries ? &rs.sft_names[sft] : nullptr;
  const bool named = entry != nullptr && entry->has_value();
  detail_row(c, handle, named ? **entry : kNoName, -1, sft,
             c.code == fn::close && !named ? "dummy close" : "");
  if (c.code == fn::close) {
    if (named) {
      if (c.full)
        std::fprintf(c.state.fh_out, "<- CloseFile      (#%d/%d) %s\n", handle, sft, suite::ShownName(entry->c_str()).c_str());
      entry->reset();
      bump_counter(c.state, rs.counters.RealCloseFileCnt, "RealCloseFileCnt");
    } else {
      if (c.full) std::fprintf(c.state.fh_out, "<- CloseFile      (#%02d) empty SFT - Dummy close\n", handle);
      bump_counter(c.state, rs.counters.DummyCloseFileCnt, "DummyCloseFileCnt");
    }
    return;
  }
  if (c.full)
    std::fprintf(c.state.fh_out, "  LseekFile       (#%d/%d) %s\n", handle, sft,
                 named ? suite::ShownName(entry->c_str()).c_str() : "(null)");
  bump_counter(c.state, rs.counters.LseekCnt, "LseekCnt");
}

/// Counts a transfer of `size` bytes in row `row` of `d` (40: in no row).
void count_in(AnalysisState& state, SizeDistribution& d, std::uint16_t size, std::size_t row) {
  if (d.count >= kCounterLimit) {
    std::fputs("Buffer overflow for count\n", state.io.messages());
    close_outputs(state);
    suite::end_program(2);
  }
  ++d.count;
  if (d.total > kCounterLimit - size) {
    std::fputs("Buffer overflow for a total\n", state.io.messages());
    close_outputs(state);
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

void replay_transfer(RecordContext& c, std::uint8_t handle, std::uint8_t sft) {
  ReplayState& rs = c.state.replay;
  SftName& entry = rs.sft_names[sft];
  const std::uint16_t size = c.r.field16(c.kind->value_at);
  const bool small = size <= kSmallLimit;
  const bool random = rs.last_was_lseek;
  const bool printer = entry.has_value() && begins_with_lpt(*entry);
  const bool write = c.code == fn::write;
  // Reads count only on a named file; writes on any entry; neither on a printer.
  if (!printer && (write || entry.has_value())) {
    add_to_distribution(c.state, rs.*transfer_classes[write][!small][random], size);
    if (entry.has_value() && c.hot) count_entry_access(c.state, entry, write ? 2 : 3);
  }
  if (c.full) {
    const char* format = c.code == fn::read ? "  ReadFile        (#%d/%d) %s   %6u Bytes\n"
                                            : "  WriteFile       (#%d/%d) %s   %6u Bytes\n";
    std::fprintf(c.state.fh_out, format, handle, sft, entry ? suite::ShownName(entry.c_str()).c_str() : "(null)",
                 static_cast<unsigned>(size));
  }
  detail_row(c, handle, entry ? *entry : kNoName, size, sft);
}

void replay_name(RecordContext& c) {
  ReplayState& rs = c.state.replay;
  std::string_view path = text_at(c.r, c.kind->text_at);
  // Outlives the switch: the detail row after it may show the upper-case form.
  std::array<char, capture_log::kBodyBuffer> upper;
  switch (c.code) {
    case fn::remove:
      if (c.full) print_name_line(c.state.fh_out, "  DeleteFile      %.*s\n", path);
      bump_counter(c.state, rs.counters.DeleteFileCnt, "DeleteFileCnt");
      break;
    case fn::exec: {
      // The upper-case form, where the rule asks for it, is what every later line shows.
      if (exec_name_upper(c.state, path)) {
        std::copy(path.begin(), path.end(), upper.begin());
        suite::ascii_upper_in_place({upper.data(), path.size()});
        path = std::string_view(upper.data(), path.size());
      }
      ExecutionInfo info;
      std::copy_n(c.time.array().begin(), info.time.size(), info.time.begin());
      std::copy_n(path.begin(), std::min(path.size(), kMaxKeptName), info.name.begin());
      const auto bytes = encode_execution_info(info);
      if (suite::llist_add(rs.Exec_lst.get(), bytes.data()) == nullptr) {
        std::fputs("unable to add Exec Info entry \n", c.state.io.messages());
        suite::end_program(1);
      }
      if (c.full) print_name_line(c.state.fh_out, "  ExecuteFile     %.*s\n", path);
      bump_counter(c.state, rs.counters.ExecCnt, "ExecCnt");
      break;
    }
    default:
      if (c.full) print_name_line(c.state.fh_out, "  FindFirst       %.*s\n", path);
      bump_counter(c.state, rs.counters.FindFirstCnt, "FindFirstCnt");
      break;
  }
  detail_row(c, -1, path, -1);
}

void replay_other(RecordContext& c) {
  if (c.code == fn::find_next) {
    if (c.full) std::fputs("  FindNext\n", c.state.fh_out);
    bump_counter(c.state, c.state.replay.counters.FindNextCnt, "FindNextCnt");
  } else if (c.full) {
    const std::string_view text = text_at(c.r, capture_log::kFunctionAt + 1);
    const std::string shown = suite::has_control_characters(text) ? suite::escaped_name(text) : std::string(text);
    std::fprintf(c.state.fh_out, "  Unknown function %d (%s)\n", c.code, shown.c_str());
  }
  detail_row(c, -1, kNoName, -1);
}

/// A lock or an unlock of a region of a file: listed with the file, counted nowhere.
void replay_lock(RecordContext& c, std::uint8_t handle, std::uint8_t sft) {
  SftName* entry = sft < kSftEntries ? &c.state.replay.sft_names[sft] : nullptr;
  const bool named = entry != nullptr && entry->has_value();
  const std::uint8_t mode = c.r.byte(c.kind->value_at);
  const std::string what = mode == 0 ? "lock" : mode == 1 ? "unlock" : "lock mode " + std::to_string(mode);
  if (c.full)
    std::fprintf(c.state.fh_out, "  LockFile        (#%d/%d) %s   %s\n", handle, sft,
                 named ? suite::ShownName(entry->c_str()).c_str() : "(null)", what.c_str());
  detail_row(c, handle, named ? **entry : kNoName, -1, sft, what.c_str());
}

/// A loss marker: the capture could not log this many records here. They are counted
/// apart, never as calls of any kind.
void replay_lost(RecordContext& c) {
  const Count lost = c.r.field32(c.kind->value_at);
  c.state.replay.records_lost += lost;
  if (c.full) {
    std::fprintf(c.state.fh_out, "  %llu %s lost here\n", static_cast<unsigned long long>(lost),
                 lost == 1 ? "record" : "records");
  }
  detail_row(c, -1, kNoName, static_cast<long long>(lost), -1, "records lost");
}

void replay_time_stamp(AnalysisState& state, const capture_log::RecordView& r) {
  ReplayState& rs = state.replay;
  constexpr std::uint8_t seconds_at = capture_log::kind_of(fn::time_stamp)->value_at;
  if (rs.activity_on) note_capture_run(rs, static_cast<std::int32_t>(r.field32(seconds_at)));
  if (rs.time_stamp.stamp_seen && rs.stretch_has_records) {
    rs.earlier_stretches += static_cast<Count>(rs.end_time - rs.IntermediateTime);
    rs.earlier_ticks += static_cast<Count>(rs.stretch_ticks);
  }
  rs.stretch_has_records = false;
  rs.stretch_ticks = 0;
  rs.time_stamp.stamp_ticks = r.ticks();
  rs.time_stamp.stamp_time = static_cast<std::int32_t>(r.field32(seconds_at));
  rs.time_stamp.stamp_seen = true;
  rs.seconds_cache_valid = false;
  rs.time_text_cache_valid = false;
  print_capture_start(state, state.fh_out);
  rs.IntermediateTime = stamp_to_seconds(state, r.ticks());
  if (state.csv_doc) {
    std::array<char, 13> time{};
    record_time_text(state, r.ticks(), time);
    csv_row(state, time.data(), capture_log::fn::time_stamp, -1, -1, "", -1, "capture start");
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
  replay = ReplayState{};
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

std::int64_t stamp_to_seconds(AnalysisState& state, std::uint32_t ticks) {
  const TimeStamp& ts = state.replay.time_stamp;
  if (!ts.stamp_seen) {
    std::fputs("Time stamp not initialised ", state.io.messages());
    return 0;
  }
  // Several records share a tick, and each record asks twice (start and end time).
  ReplayState& rs = state.replay;
  if (rs.seconds_cache_valid && rs.seconds_cache_ticks == ticks) return rs.seconds_cache;
  rs.seconds_cache = ts.stamp_time + static_cast<std::int64_t>(
                                         static_cast<double>(tick_difference(ts, ticks)) / kTicksPerSecond);
  rs.seconds_cache_ticks = ticks;
  rs.seconds_cache_valid = true;
  return rs.seconds_cache;
}

std::size_t record_time_text(AnalysisState& state, std::uint32_t ticks, std::array<char, 13>& out) {
  ReplayState& rs = state.replay;
  if (rs.time_text_cache_valid && rs.time_text_cache_ticks == ticks) {
    out = rs.time_text_cache;
    return rs.time_text_cache_length;
  }
  const TimeStamp& ts = state.replay.time_stamp;
  const auto tenths = static_cast<std::int64_t>(
      static_cast<double>(tick_difference(ts, ticks) * 10) / kTicksPerSecond);
  const std::int64_t seconds = tenths / 10;
  const long fraction = static_cast<long>(tenths - seconds * 10);
  const std::tm tm = local_time(state.replay, ts.stamp_time + seconds);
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

void print_capture_start(AnalysisState& state, std::FILE* stream) {
  const TimeStamp& ts = state.replay.time_stamp;
  if (!ts.stamp_seen) {
    std::fputs("Time stamp not initialised ", stream);
    return;
  }
  const std::tm tm = local_time(state.replay, ts.stamp_time);
  std::fprintf(stream, "Capture start at %02d-%s-%d  %02d:%02d:%02d\n", tm.tm_mday,
               kMonths[tm.tm_mon < 0 || tm.tm_mon > 11 ? 0 : tm.tm_mon], tm.tm_year + 1900,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void bump_counter(AnalysisState& state, Count& counter, const char* name) {
  if (counter >= kCounterLimit) {
    std::fprintf(state.io.messages(), "Buffer overflow for %s\n", name);
    close_outputs(state);
    suite::end_program(2);
  }
  ++counter;
}

void add_to_distribution(AnalysisState& state, SizeDistribution& d, std::uint16_t size) {
  // The row under the bounds reset_replay sets, checked against the bounds at hand.
  std::size_t row = size_row(size);
  const bool fits = row < d.bound.size() ? size < d.bound[row] && (row == 0 || size >= d.bound[row - 1])
                                         : size >= d.bound.back();
  if (!fits)
    row = static_cast<std::size_t>(std::upper_bound(d.bound.begin(), d.bound.end(), size) - d.bound.begin());
  count_in(state, d, size, row);
}

std::size_t size_row(std::uint16_t size) {
  if (size <= kSmallLimit) return size / 100u;  // 0 to 40: 4000 is in no row
  if (size == 65535) return 40;
  return std::min<std::size_t>((size - kSmallLimit) / 1500u, 39);
}

void replay_record(AnalysisState& state, const capture_log::RecordView& record) {
  const std::uint8_t code = record.function();
  const std::uint32_t ticks = record.ticks();
  if (code == fn::time_stamp) {
    replay_time_stamp(state, record);
    return;
  }
  ReplayState& rs = state.replay;
  // Most records share the tick of the record before them, which set these times already.
  const bool same_tick = rs.stretch_has_records && rs.seconds_cache_valid && rs.seconds_cache_ticks == ticks;
  if (!same_tick) {
    if (rs.start_time == 0) rs.start_time = stamp_to_seconds(state, ticks);
    rs.end_time = stamp_to_seconds(state, ticks);
    if (rs.time_stamp.stamp_seen) {
      rs.stretch_has_records = true;
      rs.stretch_ticks = tick_difference(rs.time_stamp, ticks);
    }
  }

  const bool full = state.settings.full_detail != 0;
  TimeText time(state, ticks);
  const Dispatch how = dispatch[code];
  RecordContext c{state,
                  record,
                  code,
                  how.kind,
                  time,
                  full,
                  state.settings.dbase_name.has_value(),
                  state.settings.hot_files != 0 || state.dbase.hot_in_memory,
                  state.csv_doc != nullptr};
  // Drawn on the capture's own clock: the runs one after the other, without the hours
  // that may lie between them.
  if (rs.activity_on && rs.time_stamp.stamp_seen)
    note_activity(rs, static_cast<std::int64_t>(rs.earlier_ticks) + rs.stretch_ticks, code);
  const bool handle_based = how.kind != nullptr && how.kind->handle_at != capture_log::kNone;
  const std::uint8_t handle = handle_based ? record.byte(how.kind->handle_at) : 0;
  const std::uint8_t sft = handle_based ? record.byte(how.kind->entry_at) : 0;
  // A skipped record has only its warning: a time text written before the check would
  // be left at the start of the next record's line.
  if (!handle_based || valid_handle_record(c, handle, sft)) {
    if (full) std::fprintf(state.fh_out, "%s ", time.get());
    switch (how.handling) {
      case Handling::fcb:
        replay_fcb(c, fcb_kinds[how.row]);
        break;
      case Handling::open:
        replay_open(c, open_kinds[how.row], handle, sft);
        break;
      case Handling::handle:
        replay_handle(c, handle, sft);
        break;
      case Handling::transfer:
        replay_transfer(c, handle, sft);
        break;
      case Handling::lock:
        replay_lock(c, handle, sft);
        break;
      case Handling::name:
        replay_name(c);
        break;
      case Handling::find_next:
      case Handling::other:
        replay_other(c);
        break;
      case Handling::lost:
        replay_lost(c);
        break;
    }
  }

  rs.last_was_lseek = code == fn::lseek;
  if (full && state.report_on_console) page_line(state);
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
