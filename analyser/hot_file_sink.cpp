#include "analyser/hot_file_sink.h"

#include "analyser/hotfiles.h"

namespace tallyro {

namespace {

class HotFileSink final : public RecordSink {
 public:
  explicit HotFileSink(DbaseState& dbase) : dbase_(dbase) {}

  void take(const ReplayedRecord& r) override {
    if (r.access == ReplayedRecord::Access::none) return;
    // The entry is counted in place: with the table, a DOS name takes the upper-case form
    // the table keys it by, which the outputs after this one show.
    SftName& entry = *r.file;
    count_hot_access(dbase_, entry.data(), entry.size(), entry.hot_row, static_cast<int>(r.access));
  }

 private:
  DbaseState& dbase_;
};

}  // namespace

std::unique_ptr<RecordSink> make_hot_file_sink(DbaseState& dbase) { return std::make_unique<HotFileSink>(dbase); }

}  // namespace tallyro
