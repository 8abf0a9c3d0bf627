/*
 * Ends a program by throwing its status, which unwinds the stack up to run_program.
 */
#include "common/program_exit.h"

#include <cstdio>

namespace suite {

void end_program(int status) { throw ProgramExit{status}; }

void assertion_failed(const char* expression, const char* module, int line) {
  // Flushed first so that buffered normal output comes out ahead of the message.
  std::fflush(stdout);
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, module, line);
  std::fprintf(stderr, "Abnormal program termination\n");
  std::fflush(stderr);
  end_program(3);
}

}  // namespace suite
