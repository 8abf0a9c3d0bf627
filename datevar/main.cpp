/*
 * Hands the current time and the standard streams to the Linux program.
 */
#include <cstdio>
#include <ctime>

#include "common/program_exit.h"
#include "datevar/datevar.h"

int main() {
  return suite::run_program(
      [] { return datevar::datevar_linux_main(std::time(nullptr), stdout, stderr); });
}
