// Fuzzes DATEVAR's walk of the process chain over simulated DOS memory laid out from
// the input: PSPs with any parent and environment words, blocks of any size anywhere.
// The walk must end, stay inside memory and report exactly when it fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "datevar/datevar.h"
#include "platform/sim/datevar/dos_memory_sim.h"

namespace {

std::uint16_t word_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kProcess = 8;  // PSP, parent, environment, paragraphs
  if (size < 2 + kProcess) return 0;
  platform::sim::SimDosMemory dos;
  platform::sim::SimHeap heap;
  dos.date = {1980 + data[0] % 120, 1 + data[1] % 12, 1 + (data[1] >> 4)};
  heap.fail_call = data[0] >> 5;
  data += 2;
  size -= 2;
  dos.psp_segment = word_at(data);
  for (std::size_t at = 0; at + kProcess <= size && at < 64 * kProcess; at += kProcess) {
    const std::uint16_t psp = word_at(data + at);
    const std::uint16_t environment = word_at(data + at + 4);
    dos.make_environment(environment, word_at(data + at + 6), psp, {"PATH=C:\\DOS", "_strdate=991231"});
    dos.make_psp(psp, word_at(data + at + 2), environment);
  }

  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* err = open_memstream(&text, &length);
  if (err == nullptr) return 0;
  const int status = datevar::datevar_dos_main(dos, heap, err);
  std::fclose(err);
  const std::string message(text, length);
  std::free(text);
  const std::string expected =
      "Problem to set the environment variable '" + datevar::entry_text(dos.date) + "'\n\n";
  check((status == 0 && message.empty()) || (status == 3 && message == expected));
  return 0;
}
