// The value the replay makes of each record, and the outputs it hands that value to:
// each output that is on is one sink, and the replay knows none of them by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "analyser/replay.h"

namespace tallyro {

/// One record as every output sees it, made once by the replay.
struct ReplayedRecord {
  enum class Outcome : std::uint8_t {
    replayed,   ///< counted and listed
    run_start,  ///< a time stamp: a capture run begins (the time base is already the new one)
    skipped,    ///< not replayed: its handle or entry is out of range (the note says which)
    too_short,  ///< not replayed: too short for its time and function code
  };
  /// The hot-file access the record makes (the HOTFILES table's numbers).
  enum class Access : std::uint8_t { none = 0, open = 1, write = 2, read = 3 };

  Outcome outcome = Outcome::replayed;
  Count number = 0;                                   ///< the record's place in the log, from 1
  const capture_log::RecordView* record = nullptr;    ///< its bytes, for what only a listing shows
  const capture_log::RecordKind* kind = nullptr;      ///< nullptr: a code no capture writes
  int code = -1;                                      ///< -1: the record has none
  RecordTime* time = nullptr;                         ///< nullptr for a record too short to have one
  int handle = -1, entry = -1;                        ///< -1: none
  std::string_view name = "";  ///< the file or path the record concerns ("" for none)
  bool named = false;      ///< the entry held a name ("(null)" in the listing otherwise)
  long long size = -1;     ///< the transfer's bytes or the records lost; -1: none
  const char* note = "";
  /// An open: the path as opened, before the hot-file count may change the entry's case.
  std::string_view opened;
  /// An open of an entry still open: the name the entry held until now (zero-terminated).
  const char* replaced = nullptr;
  Access access = Access::none;
  SftName* file = nullptr;  ///< the entry the access counts on (its row is kept there)
  /// Ticks on the capture's own clock (the runs end to end): where the record lies, or
  /// for a run start where the run begins; -1 before any time stamp.
  std::int64_t clock = -1;
  std::int32_t run_seconds = 0;  ///< run_start: the stamp's seconds since 1970
  bool previous_run_empty = false;  ///< run_start: no record followed the time stamp before

  /// "hh:mm:ss.t", or "" for a record without a time.
  std::string_view time_text() const { return time != nullptr ? time->view() : std::string_view(); }
};

/// True when `table` (rows with a `code`) has one row for each kind of record of
/// `layout` and no other: for the tables the replay and its outputs keep per kind.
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

/// An output that takes the records one by one.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void take(const ReplayedRecord& record) = 0;
};

/// The outputs that are on, in the order each record reaches them.
class RecordSinks {
 public:
  enum class Takes : std::uint8_t { every_record, run_starts_only };
  void add(std::unique_ptr<RecordSink> sink, Takes takes = Takes::every_record) {
    (takes == Takes::every_record ? records_ : runs_only_).push_back(sink.get());
    owned_.push_back(std::move(sink));
  }
  void clear() {
    records_.clear();
    runs_only_.clear();
    owned_.clear();
  }
  /// Some output takes records other than run starts: only then is a value made for them.
  [[nodiscard]] bool want_records() const { return !records_.empty(); }
  void hand(const ReplayedRecord& r) const {
    for (RecordSink* sink : records_) sink->take(r);
    if (r.outcome == ReplayedRecord::Outcome::run_start)
      for (RecordSink* sink : runs_only_) sink->take(r);
  }

 private:
  std::vector<std::unique_ptr<RecordSink>> owned_;
  std::vector<RecordSink*> records_, runs_only_;
};

}  // namespace tallyro
