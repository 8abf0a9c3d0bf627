// TALLYRO: analyses a VIGILUX capture log and writes its report and tables.
#include "analyser/ending_signals.h"
#include "analyser/tallyro.h"
#include "common/program_exit.h"
#include "platform/linux/console_linux.h"
#include "platform/linux/standard_descriptors.h"

int main(int argc, char** argv) {
  platform::open_standard_descriptors();
  platform::LinuxConsole console;
  tallyro::catch_ending_signals();
  // A signal that comes while [MORE] waits for a key is acted on at once.
  console.stop_waiting_when([] { return tallyro::ending_signal_noted(); });
  const tallyro::TallyroIo io{.console = &console, .out = stdout, .err = stderr,
                              .name_case = suite::ValueCase::keep};
  return suite::run_program([&] { return tallyro::run_tallyro(argc, argv, io); });
}
