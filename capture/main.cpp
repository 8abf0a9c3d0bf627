// VIGILUX: installs the resident capture, controls it (/D, /E, /U), or, with
// "FILE -- command...", captures one command line and unloads when it ends.
#include <string>
#include <vector>

#include "capture/resident.h"
#include "common/program_exit.h"
#include "platform/linux/capture/linux_dos.h"
#include "platform/linux/capture/resident_linux.h"
#include "platform/linux/capture/tracer.h"
#include "platform/linux/standard_descriptors.h"

int main(int argc, char** argv) {
  platform::open_standard_descriptors();
  return suite::run_program([&]() {
    platform::linux_capture::ignore_broken_pipes();
    std::vector<std::string> args(argv + 1, argv + argc);
    platform::linux_capture::LinuxDos dos;
    if (args.size() >= 3 && args[1] == "--") {
      platform::linux_capture::OneCommandRun run(std::vector<std::string>(args.begin() + 2, args.end()));
      return capture::vigilux_command(std::span<const std::string>(args.data(), 1), dos, run);
    }
    platform::linux_capture::ResidentClient client;
    return capture::vigilux_command(args, dos, client);
  });
}
