#include "analyser/detail_sink.h"

#include <algorithm>

namespace tallyro {

namespace {

using Outcome = ReplayedRecord::Outcome;

class DetailSink final : public RecordSink {
 public:
  explicit DetailSink(DbaseState& dbase) : dbase_(dbase) {}

  void take(const ReplayedRecord& r) override {
    // Nearly every log has handles of two digits, the table's first layout. The first
    // handle above 99 widens the table, before the row that shows it is made; a record
    // skipped for its entry widens it too, as its handle is one the log holds.
    if (r.handle > 99 && r.handle < kSftEntries) widen_detail_handles(dbase_);
    if (r.outcome != Outcome::replayed) return;
    // FCB calls have no row: the table's name field holds a path, which they lack.
    if (r.kind != nullptr && r.kind->layout == capture_log::Layout::fcb) return;
    // A record without a handle shows 0, one that is no transfer a size of 0.
    append_detail_record(dbase_, r.time->view(), static_cast<std::uint8_t>(r.code),
                         static_cast<std::uint16_t>(std::max(r.handle, 0)), r.name,
                         static_cast<std::uint32_t>(std::max(r.size, 0LL)));
  }

 private:
  DbaseState& dbase_;
};

}  // namespace

std::unique_ptr<RecordSink> make_detail_sink(DbaseState& dbase) { return std::make_unique<DetailSink>(dbase); }

}  // namespace tallyro
