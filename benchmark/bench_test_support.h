// Test helpers: captured output streams and a run state wired to the simulated platform.
#pragma once

#include <cstdio>
#include <string>

#include "benchmark/bench.h"
#include "platform/sim/benchmark/sim_bench.h"
#include "platform/sim/console_sim.h"

namespace mimetra::testing {

/// A stream whose text a test reads back.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() {
    if (file_) std::fclose(file_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::FILE* get() const { return file_; }
  /// Forgets everything written so far.
  void clear() {
    std::fclose(file_);
    file_ = std::tmpfile();
  }
  std::string text() const {
    std::fflush(file_);
    long end = std::ftell(file_);
    std::string out(static_cast<std::size_t>(end), '\0');
    std::rewind(file_);
    std::size_t n = std::fread(out.data(), 1, out.size(), file_);
    out.resize(n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

/// The simulated platform and a Bench on it, with the console, errors and both files captured.
struct SimRun {
  explicit SimRun(std::string keys = "") : console(std::move(keys)) {}

  platform::sim::SimTimer timer;
  platform::sim::SimFiles files{&timer};
  platform::sim::SimBenchSystem system{&timer};
  platform::sim::SimUseLib uselib;
  platform::sim::SimConsole console;
  Captured con, err, log, spread;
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
