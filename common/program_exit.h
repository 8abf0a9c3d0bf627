// Ending a program with an exact exit status from anywhere, and the assertion stop.
#pragma once

namespace suite {

/// Thrown by end_program and caught only in main(), so that destructors still
/// complete every open output (tables, files) before the status is returned.
/// Deliberately not a std::exception: nothing but main() may swallow it.
struct ProgramExit {
  int status;
};

/// Ends the program with `status`; never returns.
[[noreturn]] void end_program(int status);

/// Prints "Assertion failed: <expr>, file <module>, line <line>" and
/// "Abnormal program termination" on standard error, then ends with status 3.
[[noreturn]] void assertion_failed(const char* expression, const char* module, int line);

/// Runs `body` as a program's main: returns its status, or that of a ProgramExit.
template <typename Body>
int run_program(Body&& body) {
  try {
    return body();
  } catch (const ProgramExit& exit) {
    return exit.status;
  }
}

}  // namespace suite

/// Precondition and invariant check. The expression is written in the code exactly
/// as users see it in the message ("llist != NULL"), so the text needs no copy.
#define SUITE_ASSERT(module, expression) \
  ((expression) ? static_cast<void>(0) : ::suite::assertion_failed(#expression, module, __LINE__))
