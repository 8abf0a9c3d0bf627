// Writes a synthetic but realistic capture log for the speed tests: one time stamp, then
// programs that open files, read and write them sequentially and at random, seek, list
// directories, delete and execute, in proportions like a real capture.
//
// usage: make_capture_log OUT RECORDS [DISTINCT_FILES]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "capture/capture_log.h"

namespace {

namespace cl = capture_log;

// Collects encoded records in memory and hands them to the file in large blocks. There is no
// destructor, so the owner must call flush() after the last put() and close the file itself.
struct Writer {
  std::FILE* out;
  std::vector<std::uint8_t> buffer;
  std::uint32_t ticks = 1000;
  unsigned long records = 0;

  void put(const cl::Body& body) {
    cl::append_whole_record(buffer, ticks, body.view());
    ++records;
    // Seven records share each tick value: records 1 to 7 carry 1000, record 8 carries 1001.
    if (records % 7 == 0) ++ticks;
    // Tested after the append, so the buffer can pass 1 MiB by part of a record and no record is
    // split between flushes.
    if (buffer.size() > (1u << 20)) flush();
  }
  void flush() {
    std::fwrite(buffer.data(), 1, buffer.size(), out);
    buffer.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_capture_log OUT RECORDS [DISTINCT_FILES]\n");
    return 2;
  }
  unsigned long wanted = std::strtoul(argv[2], nullptr, 10);
  unsigned long distinct = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200;
  // Zero, which strtoul also gives for text that is not a number, would make the modulo below
  // divide by zero.
  if (distinct == 0) distinct = 1;
  Writer w{std::fopen(argv[1], "wb"), {}};
  if (w.out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  // The fixed seed makes equal arguments give the same log, so timings can be compared.
  std::mt19937 rng(12345);
  w.put(cl::time_stamp_body(1766200000));
  w.put(cl::name_body(cl::fn::exec, "/usr/bin/make"));
  // The close and the two-record cases can overshoot by up to two: RECORDS 3 gives stamp, exec,
  // open and close, four in all.
  while (w.records < wanted) {
    unsigned long file = rng() % distinct;
    std::uint8_t handle = static_cast<std::uint8_t>(3 + rng() % 8);
    std::uint8_t entry = static_cast<std::uint8_t>(rng() % 90);
    std::string path = "/home/user/project/src/module" + std::to_string(file) + "/file.c";
    w.put(cl::open_body(cl::fn::open, handle, entry, path));
    unsigned transfers = 1 + rng() % 12;
    for (unsigned i = 0; i < transfers && w.records < wanted; ++i) {
      switch (rng() % 6) {
        case 0:
          w.put(cl::handle_body(cl::fn::lseek, handle, entry));
          // A seek is followed by a read, so cases 0 to 2 make half the draws reads of 0 to 8999
          // bytes.
          [[fallthrough]];
        case 1:
        case 2:
          w.put(cl::transfer_body(cl::fn::read, handle, entry, static_cast<std::uint16_t>(rng() % 9000)));
          break;
        case 3:
          w.put(cl::transfer_body(cl::fn::write, handle, entry, static_cast<std::uint16_t>(rng() % 5000)));
          break;
        case 4:
          w.put(cl::name_body(cl::fn::find_first, "/home/user/project/src"));
          w.put(cl::find_next_body());
          break;
        default:
          w.put(cl::transfer_body(cl::fn::read, handle, entry, 0));
          break;
      }
    }
    w.put(cl::handle_body(cl::fn::close, handle, entry));
  }
  // Writes what is still below the threshold; for a small log that is everything.
  w.flush();
  std::fclose(w.out);
  return 0;
}
