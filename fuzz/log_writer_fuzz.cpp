// The log writer against a disk that fills and empties, opens that fail, writes cut
// short anywhere inside a record and logs that cannot be cut back (a pipe), with the log
// held open or opened for each flush. After every step: the buffer ends at a record
// boundary; unless the writer says the log is torn, the file is whole records only, in
// the order they were made, and every record made is in the file, in the buffer or
// counted lost; the report is silent exactly when nothing was lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "capture/dos_services.h"
#include "capture/log_buffer.h"

namespace {

constexpr std::uint16_t kLogHandle = 5;
constexpr std::uint16_t kNoSpace = 28;

/// A log file in memory behind the writer's platform operations, with faults on demand.
class FaultyDisk final : public capture::DosServices {
 public:
  FaultyDisk(bool stays_open, bool cuttable) : stays_open_(stays_open), cuttable_(cuttable) {}

  std::size_t name_limit() const override { return 4095; }
  std::uint16_t last_standard_handle() const override { return 2; }
  std::optional<std::string> full_path(std::string_view name, std::size_t) override { return std::string(name); }
  std::string name_record_path(std::string_view name) override { return std::string(name); }
  capture::LogName log_file_name(std::string_view name) override { return {std::string(name), {}}; }
  capture::CallResult pass_on(const capture::CallerRegs& regs) override { return {regs, true}; }
  std::uint16_t current_psp() override { return 0x100; }
  std::string read_string(std::uint16_t, std::uint16_t, std::size_t) override { return {}; }
  void read_memory(std::uint16_t, std::uint16_t, std::span<std::uint8_t>) override {}
  std::uint8_t job_file_entry(std::uint16_t, std::uint16_t) override { return 0xFF; }
  std::uint8_t current_drive() override { return 0; }
  std::optional<std::string> current_directory(std::uint8_t) override { return "/"; }
  std::uint32_t bios_ticks() override { return 0; }
  std::int32_t seconds_since_1970() override { return 0; }
  void write_caller_stdout(std::string_view) override {}
  std::string error_text(std::uint16_t error) override { return "error " + std::to_string(error); }

  capture::LogOpenResult log_open(std::string_view) override {
    if (open_fails) return {std::nullopt, 2};
    if (open_) std::abort();  // a flush never opens the log twice
    open_ = true;
    return {kLogHandle, 0};
  }
  std::optional<std::uint64_t> log_seek_end(std::uint16_t handle) override {
    check(handle);
    return file.size();
  }
  capture::LogWriteResult log_write(std::uint16_t handle, std::span<const std::uint8_t> bytes) override {
    check(handle);
    std::size_t taken = space ? std::min(bytes.size(), *space) : bytes.size();
    if (space) *space -= taken;
    file.insert(file.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    // DOS says nothing when the disk is full; Linux says ENOSPC: both must be handled.
    return {taken, taken < bytes.size() && (++short_writes % 2 == 0) ? kNoSpace : std::uint16_t{0}};
  }
  bool log_truncate(std::uint16_t handle, std::uint64_t size) override {
    check(handle);
    if (!cuttable_ || size > file.size()) return false;
    if (space) *space += file.size() - size;
    file.resize(size);
    return true;
  }
  bool log_close(std::uint16_t handle) override {
    check(handle);
    open_ = false;
    return true;
  }
  bool log_stays_open() const override { return stays_open_; }

  std::vector<std::uint8_t> file;
  std::optional<std::size_t> space;  ///< bytes the disk still takes; nullopt: no limit
  bool open_fails = false;

 private:
  void check(std::uint16_t handle) const {
    if (handle != kLogHandle || !open_) std::abort();  // only the log, and only while open
  }
  bool stays_open_;
  bool cuttable_;
  bool open_ = false;
  int short_writes = 0;
};

/// The sequence numbers of the whole records in `bytes` from `at`, and what the loss
/// markers among them tell, added to `marked`; false when the bytes do not end at a
/// record boundary.
bool sequence_numbers(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint32_t>& out,
                      std::uint64_t& marked) {
  std::size_t at = 0;
  while (at < size) {
    std::size_t length = bytes[at];
    if (length < 9 || at + length + 1 > size) return false;
    if (bytes[at + 5] == capture_log::fn::records_lost) {
      marked += capture_log::decode_fixed32(bytes + at + 6);
    } else {
      out.push_back(capture_log::decode_fixed32(bytes + at + 6));
    }
    at += length + 1;
  }
  return true;
}

void check(const capture::LogBuffer& log, FaultyDisk& disk, std::uint32_t made, bool finished = false) {
  if (log.log_count > capture::kLogBufferSize) std::abort();
  std::vector<std::uint32_t> buffered;
  std::uint64_t marked = 0;
  if (!sequence_numbers(log.log_buffer.data(), log.log_count, buffered, marked)) std::abort();
  const bool silent = capture::loss_report(log, disk).empty();
  if (silent != (log.lost_records == 0 && !log.torn && log.commit_error == 0)) std::abort();
  if (log.torn) return;  // past a torn record the file can no longer be read; it was said
  std::vector<std::uint32_t> in_file;
  if (!sequence_numbers(disk.file.data(), disk.file.size(), in_file, marked)) std::abort();
  // In the order made: what is in the file came before what waits in the buffer.
  std::vector<std::uint32_t> all = in_file;
  all.insert(all.end(), buffered.begin(), buffered.end());
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i] <= all[i - 1]) std::abort();
  if (in_file.size() + buffered.size() + log.lost_records != made) std::abort();
  // Every loss is marked, or waits to be before the next record: a marker lost in turn
  // passes its count on. What the last flush lost is told, not marked.
  if (finished ? marked > log.lost_records : marked + log.unmarked_lost != log.lost_records) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  FaultyDisk disk((data[0] & 1) != 0, (data[0] & 2) == 0);
  capture::LogBuffer log;
  log.log_file_name = "/tmp/cap.log";
  if (disk.log_stays_open()) log.held_handle = *disk.log_open(log.log_file_name).handle;
  std::uint32_t made = 0;
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint8_t op = data[i] % 8;
    const std::uint8_t arg = i + 1 < size ? data[i + 1] : 0;
    switch (op) {
      case 0:
      case 1:
      case 2:
      case 3: {
        // A body of 5 to 126 bytes: function 40h, then the record's sequence number.
        std::vector<std::uint8_t> body(5 + arg % 122, 0xAB);
        body[0] = 0x40;
        capture_log::encode_fixed32(&body[1], made + 1);
        if (log.logging_enabled) ++made;
        capture::append_record(log, disk, body);
        ++i;
        break;
      }
      case 4:
        (void)capture::flush_log(log, disk);
        break;
      case 5:
        disk.space = arg == 0xFF ? std::nullopt : std::optional<std::size_t>(arg * 7u);
        ++i;
        break;
      case 6:
        disk.open_fails = !disk.open_fails;
        break;
      case 7:
        log.logging_enabled = !log.logging_enabled;
        break;
    }
    check(log, disk, made);
  }
  capture::finish_log(log, disk);
  if (log.log_count != 0 || log.held_handle) std::abort();
  check(log, disk, made, true);
  // Finishing again (removal, then the end of the resident copy) touches nothing.
  const std::vector<std::uint8_t> finished = disk.file;
  capture::finish_log(log, disk);
  if (disk.file != finished) std::abort();
  return 0;
}
