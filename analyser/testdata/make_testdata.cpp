// Writes the sample capture logs of analyser/testdata with the capture's own record
// builders: listing.log (every kind of record, for the full-detail listing) and
// monday.log (a working session of two capture runs). Run on purpose only:
//   tallyro_make_testdata <folder>
// then regenerate the expected outputs and review their diff.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_log.h"

namespace {

namespace fn = capture_log::fn;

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

class Log {
 public:
  explicit Log(std::uint32_t ticks) : ticks_(ticks) {}
  void wait(std::uint32_t ticks) { ticks_ = (ticks_ + ticks) % 1572480; }
  void at(std::uint32_t ticks) { ticks_ = ticks; }
  void add(const capture_log::Body& b) { capture_log::append_whole_record(bytes_, ticks_, b.view()); }
  void stamp(std::int32_t seconds) { add(capture_log::time_stamp_body(seconds)); }
  void open(std::uint8_t code, std::uint8_t h, std::uint8_t sft, const std::string& path) {
    add(capture_log::open_body(code, h, sft, path));
  }
  void handle(std::uint8_t code, std::uint8_t h, std::uint8_t sft) { add(capture_log::handle_body(code, h, sft)); }
  void read(std::uint8_t h, std::uint8_t sft, std::uint16_t n) {
    add(capture_log::transfer_body(fn::read, h, sft, n));
  }
  void write(std::uint8_t h, std::uint8_t sft, std::uint16_t n) {
    add(capture_log::transfer_body(fn::write, h, sft, n));
  }
  void name(std::uint8_t code, const std::string& path) { add(capture_log::name_body(code, path)); }
  void fcb(std::uint8_t code, char drive, const char (&name)[9], const char (&ext)[4]) {
    std::array<std::uint8_t, 8> n{};
    std::array<std::uint8_t, 3> e{};
    for (std::size_t i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(name[i]);
    for (std::size_t i = 0; i < 3; ++i) e[i] = static_cast<std::uint8_t>(ext[i]);
    add(capture_log::fcb_body(code, static_cast<std::uint8_t>(drive), n, e));
  }
  void raw(const std::vector<std::uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  bool save(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  std::uint32_t ticks_;
  std::vector<std::uint8_t> bytes_;
};

/// Every kind of record once or more, the odd ones included, across midnight.
Log listing_log() {
  Log log(ticks_at(23, 59, 40));
  log.stamp(eastern(1993, 3, 1, 23, 59, 40, false));
  log.wait(3);
  log.name(fn::exec, "c:\\apps\\ledger.exe");
  log.wait(9);
  log.name(fn::find_first, "C:\\DATA\\*.DBF");
  log.wait(1);
  log.add(capture_log::find_next_body());
  log.wait(2);
  log.open(fn::open, 5, 3, "C:\\DATA\\LEDGER.DBF");
  log.wait(2);
  log.read(5, 3, 512);
  log.wait(1);
  log.handle(fn::lseek, 5, 3);
  log.wait(1);
  log.read(5, 3, 8192);
  log.wait(1);
  log.handle(fn::lseek, 5, 3);
  log.wait(1);
  log.write(5, 3, 4000);
  log.wait(2);
  log.write(5, 3, 4001);
  log.wait(1);
  log.add(capture_log::lock_body(5, 3, 0));
  log.wait(1);
  log.add(capture_log::lock_body(5, 3, 1));
  log.wait(3);
  log.open(fn::create, 6, 4, "C:\\DATA\\LEDGER.BAK");
  log.wait(1);
  log.write(6, 4, 65535);
  log.wait(1);
  log.write(6, 4, 0);
  log.wait(1);
  log.open(fn::extended_open, 7, 4, "C:\\DATA\\LEDGER.NDX");  // over a file never closed
  log.wait(2);
  log.open(fn::create_unique, 8, 5, "C:\\TEMP\\A1B2C3D4");
  log.wait(1);
  log.open(fn::open, 9, 6, "LPT1");
  log.wait(1);
  log.write(9, 6, 80);
  log.wait(1);
  log.handle(fn::close, 9, 6);
  // Midnight: the tick count starts again from 0.
  log.at(40);
  log.handle(fn::close, 5, 3);
  log.wait(1);
  log.handle(fn::close, 5, 3);                  // closed twice: a dummy close
  log.handle(fn::close, 12, capture_log::kNoSftEntry);
  log.read(120, 3, 10);                         // handle and entry above DOS's 99
  log.handle(fn::lseek, 5, 200);
  log.read(255, 3, 10);                         // handle out of range
  log.read(5, capture_log::kNoSftEntry, 10);    // no system file behind the handle
  log.wait(2);
  log.name(fn::remove, "C:\\TEMP\\A1B2C3D4");
  log.wait(1);
  for (std::uint8_t code : {fn::fcb_open, fn::fcb_search_first, fn::fcb_search_next, fn::fcb_read,
                            fn::fcb_write, fn::fcb_random_read, fn::fcb_random_write, fn::fcb_block_read,
                            fn::fcb_block_write, fn::fcb_create, fn::fcb_delete, fn::fcb_close}) {
    log.fcb(code, 'A', code == fn::fcb_search_first || code == fn::fcb_search_next ? "????????" : "OLDDATA ",
            code == fn::fcb_search_first || code == fn::fcb_search_next ? "???" : "DAT");
    log.wait(1);
  }
  capture_log::Body unknown;  // a code the capture never writes
  unknown.bytes[0] = 0x19;
  unknown.bytes[1] = 'C';
  unknown.size = 3;
  log.add(unknown);
  log.wait(5);
  log.name(fn::exec, "C:\\APPS\\REPORT.EXE");
  // The file ends inside the last record: its missing bytes are read as zero.
  log.raw({20, 0x60, 0, 0, 0, fn::find_first, 'C', ':', '\\', 'R'});
  return log;
}

/// A morning's work with a ledger program, and a short second capture in the afternoon.
Log monday_log() {
  Log log(ticks_at(9, 15, 0));
  log.stamp(eastern(1993, 3, 1, 9, 15, 0, false));
  log.wait(5);
  log.name(fn::exec, "C:\\APPS\\LEDGER.EXE");
  log.wait(9);
  log.name(fn::find_first, "C:\\APPS\\*.CFG");
  for (int i = 0; i < 3; ++i) {
    log.wait(1);
    log.add(capture_log::find_next_body());
  }
  log.open(fn::open, 5, 3, "C:\\APPS\\LEDGER.CFG");
  log.read(5, 3, 512);
  log.read(5, 3, 117);
  log.read(5, 3, 0);
  log.handle(fn::close, 5, 3);
  log.wait(4);
  log.open(fn::open, 5, 3, "C:\\DATA\\LEDGER.DBF");
  log.open(fn::open, 6, 4, "C:\\DATA\\LEDGER.NDX");
  log.read(5, 3, 1024);
  log.read(6, 4, 512);
  // Browsing: each lookup seeks the index and the table and reads a record.
  for (int i = 0; i < 1500; ++i) {
    log.wait(i % 3 == 0 ? 2 : 1);
    log.handle(fn::lseek, 6, 4);
    log.read(6, 4, 512);
    log.handle(fn::lseek, 5, 3);
    log.read(5, 3, static_cast<std::uint16_t>(128 + (i % 7) * 64));
    if (i % 10 == 9) {
      log.handle(fn::lseek, 5, 3);
      log.write(5, 3, 256);
    }
  }
  // A sequential pass over the table for a report, in big reads.
  log.handle(fn::lseek, 5, 3);
  for (int i = 0; i < 120; ++i) {
    log.wait(1);
    log.read(5, 3, 16384);
  }
  log.read(5, 3, 7000);
  log.open(fn::create_unique, 7, 5, "C:\\TEMP\\LG000001");
  for (int i = 0; i < 60; ++i) {
    log.wait(1);
    log.write(7, 5, 4096);
  }
  log.handle(fn::close, 7, 5);
  log.open(fn::open, 8, 6, "C:\\TEMP\\LPT1.PRN");
  for (int i = 0; i < 40; ++i) log.write(8, 6, 80);
  log.handle(fn::close, 8, 6);
  log.name(fn::remove, "C:\\TEMP\\LG000001");
  log.handle(fn::close, 6, 4);
  log.handle(fn::close, 5, 3);
  log.handle(fn::close, 5, 3);
  log.wait(30);
  log.name(fn::exec, "C:\\DOS\\XCOPY.EXE");
  log.fcb(fn::fcb_search_first, 'C', "????????", "BAK");
  log.fcb(fn::fcb_search_next, 'C', "????????", "BAK");
  log.fcb(fn::fcb_delete, 'C', "LEDGER  ", "BAK");

  // The afternoon: logging enabled again with a new time stamp.
  log.at(ticks_at(13, 30, 0));
  log.stamp(eastern(1993, 3, 1, 13, 30, 0, false));
  log.wait(3);
  log.name(fn::exec, "C:\\APPS\\LEDGER.EXE");
  log.open(fn::open, 5, 3, "C:\\DATA\\LEDGER.DBF");
  log.open(fn::create, 6, 4, "C:\\DATA\\LEDGER.BAK");
  for (int i = 0; i < 900; ++i) {
    log.wait(1);
    log.read(5, 3, 8192);
    log.write(6, 4, 8192);
  }
  log.handle(fn::close, 6, 4);
  log.handle(fn::close, 5, 3);
  return log;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 1;
  }
  const std::string folder = argv[1];
  if (!listing_log().save(folder + "/listing.log") || !monday_log().save(folder + "/monday.log")) {
    std::fprintf(stderr, "cannot write the logs in %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
