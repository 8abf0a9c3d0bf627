/*
 * Runs hexora_main with stdout on a 64 KiB buffer, static because it must outlive main's return.
 */
#include <cstdio>

#include "dumper/hexora.h"
#include "platform/linux/standard_descriptors.h"

int main(int argc, char** argv) {
  platform::open_standard_descriptors();
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  return hexora::hexora_main(argc, argv, stdout);
}
