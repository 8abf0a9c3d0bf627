// Writes the sample capture logs of analyser/testdata with the capture's own record
// builders: listing.log (every kind of record, for the full-detail listing) and
// monday.log (a working session of two capture runs). Run on purpose only:
//   tallyro_make_testdata <folder>
// then regenerate the expected outputs and review their diff.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "capture/capture_log.h"
#include "tests/support/log_builder.h"

namespace {

namespace fn = capture_log::fn;
using suite_test::LogBuilder;

/// Seconds since 1970 of a date and time in the EST5EDT zone of the logs, whatever the
/// zone of the machine that runs the generator.
std::int32_t eastern(int year, int month, int day, int hour, int minute, int second, bool daylight) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int32_t>(timegm(&tm) + (daylight ? 4 : 5) * 3600);
}

/// Ticks since local midnight of a time of day, at 18.2 a second.
std::uint32_t ticks_at(int hour, int minute, int second) {
  return static_cast<std::uint32_t>((hour * 3600 + minute * 60 + second) * 182 / 10);
}

/// The capture's clock: ticks since midnight, starting again from 0 at midnight.
struct Clock {
  std::uint32_t ticks;
  void wait(std::uint32_t more) { ticks = (ticks + more) % 1572480; }
};

/// Every kind of record once or more, the odd ones included, across midnight.
LogBuilder listing_log() {
  LogBuilder log;
  Clock clock{ticks_at(23, 59, 40)};
  log.stamp(clock.ticks, eastern(1993, 3, 1, 23, 59, 40, false));
  clock.wait(3);
  log.name(clock.ticks, fn::exec, "c:\\apps\\ledger.exe");
  clock.wait(9);
  log.name(clock.ticks, fn::find_first, "C:\\DATA\\*.DBF");
  clock.wait(1);
  log.find_next(clock.ticks);
  clock.wait(2);
  log.open(clock.ticks, fn::open, 5, 3, "C:\\DATA\\LEDGER.DBF");
  clock.wait(2);
  log.transfer(clock.ticks, fn::read, 5, 3, 512);
  clock.wait(1);
  log.handle(clock.ticks, fn::lseek, 5, 3);
  clock.wait(1);
  log.transfer(clock.ticks, fn::read, 5, 3, 8192);
  clock.wait(1);
  log.handle(clock.ticks, fn::lseek, 5, 3);
  clock.wait(1);
  log.transfer(clock.ticks, fn::write, 5, 3, 4000);
  clock.wait(2);
  log.transfer(clock.ticks, fn::write, 5, 3, 4001);
  clock.wait(1);
  log.lock(clock.ticks, 5, 3, 0);
  clock.wait(1);
  log.lock(clock.ticks, 5, 3, 1);
  clock.wait(3);
  log.open(clock.ticks, fn::create, 6, 4, "C:\\DATA\\LEDGER.BAK");
  clock.wait(1);
  log.transfer(clock.ticks, fn::write, 6, 4, 65535);
  clock.wait(1);
  log.transfer(clock.ticks, fn::write, 6, 4, 0);
  clock.wait(1);
  log.open(clock.ticks, fn::extended_open, 7, 4, "C:\\DATA\\LEDGER.NDX");  // over a file never closed
  clock.wait(2);
  log.open(clock.ticks, fn::create_unique, 8, 5, "C:\\TEMP\\A1B2C3D4");
  clock.wait(1);
  log.open(clock.ticks, fn::open, 9, 6, "LPT1");
  clock.wait(1);
  log.transfer(clock.ticks, fn::write, 9, 6, 80);
  clock.wait(1);
  log.handle(clock.ticks, fn::close, 9, 6);
  // Midnight: the tick count starts again from 0.
  clock.ticks = 40;
  log.handle(clock.ticks, fn::close, 5, 3);
  clock.wait(1);
  log.handle(clock.ticks, fn::close, 5, 3);                              // closed twice: a dummy close
  log.handle(clock.ticks, fn::close, 12, capture_log::kNoSftEntry);
  log.transfer(clock.ticks, fn::read, 120, 3, 10);                       // handle and entry above DOS's 99
  log.handle(clock.ticks, fn::lseek, 5, 200);
  log.transfer(clock.ticks, fn::read, 255, 3, 10);                       // handle out of range
  log.transfer(clock.ticks, fn::read, 5, capture_log::kNoSftEntry, 10);  // no system file behind the handle
  clock.wait(2);
  log.name(clock.ticks, fn::remove, "C:\\TEMP\\A1B2C3D4");
  clock.wait(1);
  for (std::uint8_t code : {fn::fcb_open, fn::fcb_search_first, fn::fcb_search_next, fn::fcb_read,
                            fn::fcb_write, fn::fcb_random_read, fn::fcb_random_write, fn::fcb_block_read,
                            fn::fcb_block_write, fn::fcb_create, fn::fcb_delete, fn::fcb_close}) {
    log.fcb(clock.ticks, code, 'A', code == fn::fcb_search_first || code == fn::fcb_search_next ? "????????" : "OLDDATA ",
            code == fn::fcb_search_first || code == fn::fcb_search_next ? "???" : "DAT");
    clock.wait(1);
  }
  capture_log::Body unknown;  // a code the capture never writes
  unknown.bytes[0] = 0x19;
  unknown.bytes[1] = 'C';
  unknown.size = 3;
  log.body(clock.ticks, unknown);
  clock.wait(5);
  log.name(clock.ticks, fn::exec, "C:\\APPS\\REPORT.EXE");
  // The file ends inside the last record: its missing bytes are read as zero.
  log.raw({20, 0x60, 0, 0, 0, fn::find_first, 'C', ':', '\\', 'R'});
  return log;
}

/// A morning's work with a ledger program, and a short second capture in the afternoon.
LogBuilder monday_log() {
  LogBuilder log;
  Clock clock{ticks_at(9, 15, 0)};
  log.stamp(clock.ticks, eastern(1993, 3, 1, 9, 15, 0, false));
  clock.wait(5);
  log.name(clock.ticks, fn::exec, "C:\\APPS\\LEDGER.EXE");
  clock.wait(9);
  log.name(clock.ticks, fn::find_first, "C:\\APPS\\*.CFG");
  for (int i = 0; i < 3; ++i) {
    clock.wait(1);
    log.find_next(clock.ticks);
  }
  log.open(clock.ticks, fn::open, 5, 3, "C:\\APPS\\LEDGER.CFG");
  log.transfer(clock.ticks, fn::read, 5, 3, 512);
  log.transfer(clock.ticks, fn::read, 5, 3, 117);
  log.transfer(clock.ticks, fn::read, 5, 3, 0);
  log.handle(clock.ticks, fn::close, 5, 3);
  clock.wait(4);
  log.open(clock.ticks, fn::open, 5, 3, "C:\\DATA\\LEDGER.DBF");
  log.open(clock.ticks, fn::open, 6, 4, "C:\\DATA\\LEDGER.NDX");
  log.transfer(clock.ticks, fn::read, 5, 3, 1024);
  log.transfer(clock.ticks, fn::read, 6, 4, 512);
  // Browsing: each lookup seeks the index and the table and reads a record.
  for (int i = 0; i < 1500; ++i) {
    clock.wait(i % 3 == 0 ? 2 : 1);
    log.handle(clock.ticks, fn::lseek, 6, 4);
    log.transfer(clock.ticks, fn::read, 6, 4, 512);
    log.handle(clock.ticks, fn::lseek, 5, 3);
    log.transfer(clock.ticks, fn::read, 5, 3, static_cast<std::uint16_t>(128 + (i % 7) * 64));
    if (i % 10 == 9) {
      log.handle(clock.ticks, fn::lseek, 5, 3);
      log.transfer(clock.ticks, fn::write, 5, 3, 256);
    }
  }
  // A sequential pass over the table for a report, in big reads.
  log.handle(clock.ticks, fn::lseek, 5, 3);
  for (int i = 0; i < 120; ++i) {
    clock.wait(1);
    log.transfer(clock.ticks, fn::read, 5, 3, 16384);
  }
  log.transfer(clock.ticks, fn::read, 5, 3, 7000);
  log.open(clock.ticks, fn::create_unique, 7, 5, "C:\\TEMP\\LG000001");
  for (int i = 0; i < 60; ++i) {
    clock.wait(1);
    log.transfer(clock.ticks, fn::write, 7, 5, 4096);
  }
  log.handle(clock.ticks, fn::close, 7, 5);
  log.open(clock.ticks, fn::open, 8, 6, "C:\\TEMP\\LPT1.PRN");
  for (int i = 0; i < 40; ++i) log.transfer(clock.ticks, fn::write, 8, 6, 80);
  log.handle(clock.ticks, fn::close, 8, 6);
  log.name(clock.ticks, fn::remove, "C:\\TEMP\\LG000001");
  log.handle(clock.ticks, fn::close, 6, 4);
  log.handle(clock.ticks, fn::close, 5, 3);
  log.handle(clock.ticks, fn::close, 5, 3);
  clock.wait(30);
  log.name(clock.ticks, fn::exec, "C:\\DOS\\XCOPY.EXE");
  log.fcb(clock.ticks, fn::fcb_search_first, 'C', "????????", "BAK");
  log.fcb(clock.ticks, fn::fcb_search_next, 'C', "????????", "BAK");
  log.fcb(clock.ticks, fn::fcb_delete, 'C', "LEDGER  ", "BAK");

  // The afternoon: logging enabled again with a new time stamp.
  clock.ticks = ticks_at(13, 30, 0);
  log.stamp(clock.ticks, eastern(1993, 3, 1, 13, 30, 0, false));
  clock.wait(3);
  log.name(clock.ticks, fn::exec, "C:\\APPS\\LEDGER.EXE");
  log.open(clock.ticks, fn::open, 5, 3, "C:\\DATA\\LEDGER.DBF");
  log.open(clock.ticks, fn::create, 6, 4, "C:\\DATA\\LEDGER.BAK");
  for (int i = 0; i < 900; ++i) {
    clock.wait(1);
    log.transfer(clock.ticks, fn::read, 5, 3, 8192);
    log.transfer(clock.ticks, fn::write, 6, 4, 8192);
  }
  log.handle(clock.ticks, fn::close, 6, 4);
  log.handle(clock.ticks, fn::close, 5, 3);
  return log;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 1;
  }
  const std::string folder = argv[1];
  try {
    listing_log().write(folder + "/listing.log");
    monday_log().write(folder + "/monday.log");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
