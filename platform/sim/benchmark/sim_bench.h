// The benchmark's simulated platform: in-memory DOS files that count every call and can
// fail on demand, a clock that moves only when told, a settable calendar, and DOS drives.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "platform/bench_platform.h"
#include "platform/interval_timer.h"

namespace platform::sim {

/// A clock that advances by `step` at every reading, and by hand through `advance`.
class SimTimer final : public mimetra::IntervalTimer {
 public:
  std::optional<std::uint64_t> microseconds() override {
    ++readings;
    if (fail) return std::nullopt;
    std::uint64_t reading = now;
    now += step;
    return reading;
  }
  /// The current time without a reading's step: single operations are timed apart from
  /// the readings tests count.
  std::optional<std::uint64_t> nanoseconds() override {
    if (fail) return std::nullopt;
    return now * 1000u;
  }
  void advance(std::uint64_t us) { now += us; }

  std::uint64_t now = 1000000;
  std::uint64_t step = 0;
  bool fail = false;
  int readings = 0;
};

/// DOS files in memory. Each call may cost simulated time (so tests see what is timed),
/// is counted, and the Nth call of a kind can be made to fail.
class SimFiles final : public mimetra::FileOps {
 public:
  explicit SimFiles(SimTimer* timer = nullptr) : timer_(timer) {}

  struct Counts {
    int create = 0, open = 0, read = 0, write = 0, seek = 0, close = 0, remove = 0, find_first = 0,
        find_next = 0, find_next_found = 0;
  };

  bool create_unique(std::string& name, int& handle) override {
    cost(create_cost);
    ++counts.create;
    if (fail_create_at == counts.create) return fail("Access denied");
    // DOS appends the generated name to the text as given: "D:\WORK" makes "D:\WORKxxxxxxxx".
    char generated[9];
    std::snprintf(generated, sizeof generated, "%08X", next_name_++);
    name += generated;
    files[name];
    handles_[next_handle_] = {name, 0};
    handle = next_handle_++;
    return true;
  }
  bool open_rw(const std::string& name, int& handle) override {
    cost(open_cost);
    ++counts.open;
    if (fail_open_at == counts.open || !files.count(name)) return fail("File not found");
    handles_[next_handle_] = {name, 0};
    handle = next_handle_++;
    return true;
  }
  bool read(int handle, unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) override {
    cost(transfer_cost);
    ++counts.read;
    read_sizes.push_back(size);
    Open& f = handles_.at(handle);
    std::vector<unsigned char>& data = files[f.name];
    if (short_read_at == counts.read) size /= 2;
    std::uint32_t n = f.pos >= data.size() ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(size, data.size() - f.pos));
    if (n) std::memcpy(buffer, data.data() + f.pos, n);
    f.pos += n;
    moved = n;
    return true;
  }
  bool write(int handle, const unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) override {
    cost(transfer_cost);
    ++counts.write;
    write_sizes.push_back(size);
    if (short_write_at == counts.write) size /= 2;
    Open& f = handles_.at(handle);
    std::vector<unsigned char>& data = files[f.name];
    if (data.size() < f.pos + size) data.resize(f.pos + size);
    std::memcpy(data.data() + f.pos, buffer, size);
    f.pos += size;
    moved = size;
    return true;
  }
  bool seek(int handle, std::uint32_t offset) override {
    ++counts.seek;
    seeks.push_back(offset);
    if (fail_seek_at == counts.seek) return fail("Invalid argument");
    handles_.at(handle).pos = offset;
    return true;
  }
  void close(int handle) override {
    cost(close_cost);
    ++counts.close;
    handles_.erase(handle);
  }
  bool remove(const std::string& name) override {
    ++counts.remove;
    if (fail_remove_at == counts.remove) return fail("File not found");
    return files.erase(name) != 0 || fail("File not found");
  }
  bool find_first(const std::string& pattern) override {
    ++counts.find_first;
    listing_.clear();
    std::string dir = pattern.substr(0, pattern.rfind('\\') + 1);
    for (const auto& [name, data] : files)
      if (name.compare(0, dir.size(), dir) == 0 && name.find('\\', dir.size()) == std::string::npos)
        listing_.push_back(name);
    last_pattern = pattern;
    cursor_ = 0;
    return !listing_.empty();
  }
  bool find_next() override {
    ++counts.find_next;
    if (cursor_ + 1 >= listing_.size()) return false;
    ++cursor_;
    ++counts.find_next_found;
    return true;
  }
  void find_close() override { listing_.clear(); }
  char separator() const override { return '\\'; }
  DirectSupport direct_support(const std::string& dir) override {
    asked_direct.push_back(dir);
    if (direct_refused_dirs.count(dir)) return {false, "the file system refuses O_DIRECT (Invalid argument)", 0};
    return {true, "", direct_alignment};
  }
  bool set_direct(bool d) override {
    direct = d;
    return true;
  }
  bool take_direct_refusal(std::string& reason) override {
    if (!refuse_at_open || !direct) return false;
    reason = "the file system refuses O_DIRECT (Invalid argument)";
    direct = false;
    return true;
  }
  void advise_random(int handle) override { random_advice.push_back(handle); }
  bool settle(const std::string& name) override {
    settled.push_back(name);
    if (fail_settle) last_error_ = "Input/output error";
    return !fail_settle;
  }
  bool memory_file_system(const std::string& dir) override { return memory_dirs.count(dir) != 0; }
  std::string last_error() override { return last_error_; }

  /// Handles still open: a test ends with none.
  std::size_t open_handles() const { return handles_.size(); }

  std::map<std::string, std::vector<unsigned char>> files;
  Counts counts;
  bool direct = false;  ///< what set_direct asked for last
  std::set<std::string> direct_refused_dirs;
  bool refuse_at_open = false;  ///< direct passes the probe but the first open is refused
  std::uint32_t direct_alignment = 4096;
  std::vector<std::string> asked_direct, settled;
  std::vector<int> random_advice;  ///< the handles advised as used at random places
  bool fail_settle = false;
  std::set<std::string> memory_dirs;  ///< directories whose files live in memory
  std::vector<std::uint32_t> read_sizes, write_sizes, seeks;
  std::string last_pattern;
  std::uint64_t create_cost = 0, open_cost = 0, transfer_cost = 0, close_cost = 0;
  int fail_create_at = 0, fail_open_at = 0, short_read_at = 0, short_write_at = 0, fail_seek_at = 0,
      fail_remove_at = 0;

 private:
  struct Open {
    std::string name;
    std::size_t pos;
  };
  void cost(std::uint64_t us) {
    if (timer_) timer_->advance(us);
  }
  bool fail(const char* text) {
    last_error_ = text;
    return false;
  }

  SimTimer* timer_;
  std::map<int, Open> handles_;
  int next_handle_ = 5;
  unsigned next_name_ = 0x1000;
  std::vector<std::string> listing_;
  std::size_t cursor_ = 0;
  std::string last_error_ = "No error";
};

/// Calendar, sleep and breaks as a test sets them.
class SimBenchSystem final : public mimetra::BenchSystem {
 public:
  explicit SimBenchSystem(SimTimer* timer = nullptr) : timer_(timer) {}

  mimetra::Stamp now_stamp() override { return stamp; }
  std::uint32_t calendar_seconds() override { return seconds; }
  void sleep_seconds(std::uint16_t secs, const std::function<void()>& safe_point) override {
    sleeps.push_back(secs);
    if (static_cast<int>(sleeps.size()) == break_at_sleep) {
      pending_ = true;
      safe_point();
    }
  }
  void install_break_handler() override { installed = true; }
  /// A break arrives at the safe points numbered in `breaks_at` (1 = the first).
  bool take_termination() override { return installed && terminations_at.count(polls + 1) != 0; }
  std::uint64_t memory_bytes() override { return memory; }
  bool take_break() override {
    ++polls;
    bool hit = pending_ || (installed && breaks_at.count(polls));
    pending_ = false;
    if (hit && timer_) timer_->advance(answer_time);  // the user thinks before answering
    return hit;
  }

  mimetra::Stamp stamp{7, 3, 1994, 9, 5, 2};
  std::uint32_t seconds = 760000000;
  std::vector<std::uint16_t> sleeps;
  std::set<int> breaks_at;
  std::set<int> terminations_at;  ///< a SIGTERM arrives before the safe point numbered here
  std::uint64_t memory = 0;
  int break_at_sleep = 0;  ///< a break arrives during this sleep (1 = the first)
  bool installed = false;
  int polls = 0;
  std::uint64_t answer_time = 0;

 private:
  SimTimer* timer_;
  bool pending_ = false;
};

/// The network library with DOS drives ("D:" from "d:\bench") and answers set per drive.
class SimUseLib final : public mimetra::UseLib {
 public:
  struct Service {
    bool disk;
    std::string node, service, suffix;
  };

  std::uint16_t uselib_init() override { return init_status; }
  std::uint16_t uselib_machine_name(char* name) override {
    if (!machine_name) return 1;
    std::string padded = machine_name->substr(0, 15);
    padded.resize(15, ' ');
    if (padded.compare(0, 2, "  ") == 0) return 1;
    std::memcpy(name, padded.c_str(), 16);
    return 0;
  }
  std::uint16_t uselib_disk_service(mimetra::DRIVE_INFO& info) override { return answer(info, true); }
  std::uint16_t uselib_file_service(mimetra::DRIVE_INFO& info) override {
    suffix_buffer_given = info.service_suffix != nullptr && info.service_extra != nullptr;
    return answer(info, false);
  }
  std::string drive_text(const std::string& entry) override {
    if (entry.size() < 2 || entry[1] != ':') return "";
    return suite::ascii_upper(std::string_view(entry).substr(0, 2));
  }

  std::uint16_t init_status = 0;
  std::optional<std::string> machine_name = "PC42";
  std::map<std::string, Service> services;  ///< by drive text
  std::vector<std::string> asked;           ///< drive names queried, in order
  bool suffix_buffer_given = false;

 private:
  std::uint16_t answer(mimetra::DRIVE_INFO& info, bool disk) {
    asked.push_back(info.drive_name);
    auto it = services.find(info.drive_name);
    if (it == services.end() || it->second.disk != disk) return 2;
    std::strncpy(info.node_name.get(), it->second.node.c_str(), mimetra::NODE_NAME_SIZE - 1);
    std::strncpy(info.service_name.get(), it->second.service.c_str(), mimetra::SERVICE_NAME_SIZE - 1);
    if (!disk) std::strncpy(info.service_suffix.get(), it->second.suffix.c_str(), mimetra::SERVICE_SUFFIX_SIZE - 1);
    return 0;
  }
};

}  // namespace platform::sim
