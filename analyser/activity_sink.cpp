#include "analyser/activity_sink.h"

#include <algorithm>

namespace tallyro {

namespace {

namespace fn = capture_log::fn;
using Outcome = ReplayedRecord::Outcome;

class ActivitySink final : public RecordSink {
 public:
  explicit ActivitySink(ActivityOverTime& activity) : a_(activity) {}

  void take(const ReplayedRecord& r) override {
    if (r.outcome == Outcome::run_start) {
      // A time stamp that no record followed began nothing to draw: the next run takes its place.
      if (!a_.runs.empty() && r.previous_run_empty) a_.runs.pop_back();
      a_.runs.push_back({r.clock, r.run_seconds});
      return;
    }
    // Records before any time stamp lie nowhere on the clock.
    if (r.outcome == Outcome::too_short || r.clock < 0) return;
    std::size_t bin = static_cast<std::size_t>(r.clock / a_.width);
    while (bin >= kActivityBins) {
      // A longer capture than the bins hold: each bin now covers twice the time.
      std::vector<ActivityBin>& b = a_.bins;
      for (std::size_t i = 0; i < b.size() / 2; ++i)
        b[i] = {b[2 * i].records + b[2 * i + 1].records, b[2 * i].reads + b[2 * i + 1].reads,
                b[2 * i].writes + b[2 * i + 1].writes};
      if (b.size() % 2 != 0) b[b.size() / 2] = b.back();
      b.resize((b.size() + 1) / 2);
      a_.width *= 2;
      bin = static_cast<std::size_t>(r.clock / a_.width);
    }
    if (bin >= a_.bins.size()) a_.bins.resize(bin + 1);
    ActivityBin& b = a_.bins[bin];
    ++b.records;
    if (r.code == fn::read) ++b.reads;
    if (r.code == fn::write) ++b.writes;
  }

 private:
  ActivityOverTime& a_;
};

}  // namespace

std::unique_ptr<RecordSink> make_activity_sink(ActivityOverTime& activity) {
  return std::make_unique<ActivitySink>(activity);
}

}  // namespace tallyro
