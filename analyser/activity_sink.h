// The activity over time the picture draws (/PICTURE): records, reads and writes in
// stretches of the capture's own clock, and where each capture run starts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analyser/record_sink.h"

namespace tallyro {

/// Records in one stretch of the activity over time.
struct ActivityBin {
  Count records = 0, reads = 0, writes = 0;
};

/// One capture run as the activity over time places it: where it starts on the capture's
/// own clock, and the clock time of its time stamp.
struct ActivityRun {
  std::int64_t offset_ticks = 0;
  std::int32_t stamp_time = 0;
};

/// Bins of `width` ticks of capture time (the runs one after the other) from the first
/// time stamp, widened as a long log needs, and where each run starts.
struct ActivityOverTime {
  std::vector<ActivityBin> bins;
  std::int64_t width = 1;
  std::vector<ActivityRun> runs;
};

/// A long log is drawn in at most this many stretches of time.
inline constexpr std::size_t kActivityBins = 1 << 16;

/// Counts into `activity` (borrowed) every record placed on the capture's clock.
std::unique_ptr<RecordSink> make_activity_sink(ActivityOverTime& activity);

}  // namespace tallyro
