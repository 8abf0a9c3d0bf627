// Running a part of a program inside the test: the status it ended the program with
// (the suite's programs end by throwing suite::ProgramExit), and what it printed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "common/program_exit.h"
#include "tests/support/captured_stream.h"

namespace suite_test {

/// Runs `body`; the status it ended the program with, or nullopt when it returned.
template <typename Body>
std::optional<int> exit_status_of(Body&& body) {
  try {
    body();
  } catch (const suite::ProgramExit& exit) {
    return exit.status;
  }
  return std::nullopt;
}

/// What a part of a program printed on its two streams, and the status it ended the
/// program with (nullopt: it returned).
struct CapturedRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

/// Runs `body(out, err)` with two captured streams for it to print on.
template <typename Body>
CapturedRun run_captured(Body&& body) {
  CapturedStream out, err;
  CapturedRun run;
  run.status = exit_status_of([&] { body(out.get(), err.get()); });
  run.out = out.text();
  run.err = err.text();
  return run;
}

}  // namespace suite_test
