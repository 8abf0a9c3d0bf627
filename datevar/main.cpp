#include <cstdio>
#include <ctime>
#include <span>

#include "common/program_exit.h"
#include "datevar/datevar.h"
#include "platform/linux/standard_descriptors.h"

int main(int argc, char** argv) {
  platform::open_standard_descriptors();
  const std::span<const char* const> args(argv + 1, static_cast<std::size_t>(argc - 1));
  return suite::run_program(
      [&] { return datevar::datevar_linux_main(std::time(nullptr), stdout, stderr, args); });
}
