#include <cstdio>
#include <ctime>

#include "common/program_exit.h"
#include "datevar/datevar.h"
#include "platform/linux/standard_descriptors.h"

int main() {
  platform::open_standard_descriptors();
  return suite::run_program(
      [] { return datevar::datevar_linux_main(std::time(nullptr), stdout, stderr); });
}
