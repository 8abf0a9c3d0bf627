// Test helpers: a run state wired to the simulated platform, its outputs captured.
#pragma once

#include <cstdio>
#include <string>

#include "benchmark/bench.h"
#include "platform/sim/benchmark/sim_bench.h"
#include "platform/sim/console_sim.h"
#include "tests/support/captured_stream.h"

namespace mimetra::testing {

/// The simulated platform and a Bench on it, with the console, errors and both files captured.
struct SimRun {
  explicit SimRun(std::string keys = "") : console(std::move(keys)) {}

  platform::sim::SimTimer timer;
  platform::sim::SimFiles files{&timer};
  platform::sim::SimBenchSystem system{&timer};
  platform::sim::SimUseLib uselib;
  platform::sim::SimConsole console;
  suite_test::CapturedStream con, err, log, spread;
  /// A screen, so the progress lines are there to check.
  Bench bench{files, timer, system, uselib, console, con.get(), err.get(), log.get(), spread.get(), MicroTimer{}, 0,
              true};

  /// The console text with each progress line (ended by a carriage return) on its own line.
  std::string screen() const {
    std::string text = con.text();
    for (char& c : text)
      if (c == '\r') c = '\n';
    return text;
  }
};

}  // namespace mimetra::testing
