// Times TALLYRO on a capture log against a plain loop that only steps over the records,
// written apart from the readers, in the same run, and TALLYRO with its tables
// (/HOTFILES /DBASE_OUTPUT) against TALLYRO without them. Prints records per second of each.
//   tallyro_bench [records] [runs] [log to keep, for profiling]   a generated log
//   tallyro_bench --log FILE [runs]                               a real capture log
//   tallyro_bench --repeat FILE RECORDS OUT                       FILE's records repeated
//                                                                 to at least RECORDS
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_log.h"

extern char** environ;

namespace {

namespace fn = capture_log::fn;

/// A working session's mix: opens, sequential and random reads and writes, seeks,
/// closes, program starts and directory searches, under one time stamp.
std::vector<std::uint8_t> make_log(std::uint32_t records) {
  std::vector<std::uint8_t> log;
  log.reserve(static_cast<std::size_t>(records) * 11);
  std::uint32_t ticks = 606060;  // 09:15
  capture_log::append_whole_record(log, ticks, capture_log::time_stamp_body(730995300).view());
  std::uint32_t made = 1;
  std::uint32_t step = 0;
  auto add = [&](const capture_log::Body& b) {
    if (made == records) return;
    capture_log::append_whole_record(log, ticks, b.view());
    ++made;
  };
  while (made < records) {
    const auto h = static_cast<std::uint8_t>(5 + step % 10);
    const auto sft = static_cast<std::uint8_t>(3 + step % 40);
    const std::string path = "C:\\DATA\\FILE" + std::to_string(step % 40) + ".DBF";
    if (step % 500 == 0) add(capture_log::name_body(fn::exec, "C:\\APPS\\TOOL.EXE"));
    if (step % 50 == 0) {
      add(capture_log::name_body(fn::find_first, "C:\\DATA\\*.DBF"));
      add(capture_log::find_next_body());
    }
    add(capture_log::open_body(fn::open, h, sft, path));
    for (int i = 0; i < 8; ++i) {
      add(capture_log::handle_body(fn::lseek, h, sft));
      add(capture_log::transfer_body(fn::read, h, sft, static_cast<std::uint16_t>(128 << (i % 7))));
      add(capture_log::transfer_body(fn::write, h, sft, static_cast<std::uint16_t>(100 + 900 * i)));
    }
    add(capture_log::handle_body(fn::close, h, sft));
    ++step;
    if (step % 4 == 0) ticks = (ticks + 1) % 1572480;
  }
  return log;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Times {
  double wall;
  double cpu;  ///< user + system: less disturbed by other load on the machine
};

double cpu_seconds(const timeval& user, const timeval& sys) {
  return static_cast<double>(user.tv_sec + sys.tv_sec) + static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}

/// One run of the real program on `log` with `switches`, standard streams to /dev/null.
Times time_tallyro(const std::string& log, const std::vector<std::string>& switches = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = TALLYRO_PROGRAM;
  std::vector<char*> argv{program.data(), const_cast<char*>(log.c_str())};
  for (const std::string& s : switches) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double t = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tallyro ended with status %d\n", status);
    std::exit(1);
  }
  return {t, cpu_seconds(usage.ru_utime, usage.ru_stime)};
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/// The plain walk, sharing no code with the readers: read(2) into one 1 MiB buffer,
/// stepping from length byte to length byte, the least any reader of the log must do.
Times time_walk(const std::string& log, std::uint32_t& records) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  const int fd = ::open(log.c_str(), O_RDONLY);
  if (fd < 0) std::exit(1);
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::uint32_t n = 0;
  std::uint32_t check = 0;
  std::size_t carry = 0;  // bytes of the last record that lie in the next read
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    std::size_t at = carry;
    const auto size = static_cast<std::size_t>(got);
    for (; at < size; at += 1U + buffer[at]) {
      ++n;
      check += buffer[at];
    }
    carry = at - size;
  }
  ::close(fd);
  const double t = seconds_since(start);
  const double cpu = process_cpu_seconds() - cpu_start;
  records = n;
  if (check == 0xFFFFFFFF) std::puts("");  // keeps the loop's reads observable
  return {t, cpu};
}

/// Copies the records of `from` again and again into `to` until it holds `records`;
/// each copy starts with the capture's own time stamp, as a log of several runs does.
int repeat_log(const std::string& from, std::uint64_t records, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return 1;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(in);
  std::uint64_t per_copy = 0;
  for (std::size_t at = 0; at < bytes.size() && bytes[at] != 0; at += 1 + bytes[at]) ++per_copy;
  if (per_copy == 0) return 1;
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) return 1;
  std::uint64_t written = 0;
  bool ok = true;
  for (; written < records && ok; written += per_copy) ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  ok = std::fclose(out) == 0 && ok;
  std::printf("capture log: %llu records (%llu copies of %llu), %.1f MB\n", static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(written / per_copy), static_cast<unsigned long long>(per_copy),
              static_cast<double>(bytes.size()) * static_cast<double>(written / per_copy) / 1048576.0);
  return ok ? 0 : 1;
}

/// Walk, TALLYRO and TALLYRO with tables on `log`, best of `runs`; the tables are
/// written in the current directory.
int compare(const std::string& log, int runs) {
  Times best_tallyro{1e9, 1e9};
  Times best_tables{1e9, 1e9};
  Times best_walk{1e9, 1e9};
  std::uint32_t walked = 0;
  // The three timed in turn so that all meet the same load.
  for (int i = 0; i < runs; ++i) {
    const Times w = time_walk(log, walked);
    const Times t = time_tallyro(log);
    // The previous run's tables go first, untimed: freeing their pages is not this run's work.
    for (const char* table : {"HOTFILES.DBF", "HOTFILES.CDX", "bench_detail.DBF"}) std::remove(table);
    const Times d = time_tallyro(log, {"/HOTFILES", "/DBASE_OUTPUT=bench_detail"});
    best_walk = {std::min(best_walk.wall, w.wall), std::min(best_walk.cpu, w.cpu)};
    best_tallyro = {std::min(best_tallyro.wall, t.wall), std::min(best_tallyro.cpu, t.cpu)};
    best_tables = {std::min(best_tables.wall, d.wall), std::min(best_tables.cpu, d.cpu)};
  }
  if (walked == 0) {
    std::fprintf(stderr, "the walk saw no record\n");
    return 1;
  }
  const double records = walked;
  std::printf("best of %d runs      wall time    records/s     cpu time    records/s\n", runs);
  std::printf("plain walk:         %8.3f s %12.0f   %8.3f s %12.0f\n", best_walk.wall,
              records / best_walk.wall, best_walk.cpu, records / best_walk.cpu);
  std::printf("tallyro:            %8.3f s %12.0f   %8.3f s %12.0f\n", best_tallyro.wall,
              records / best_tallyro.wall, best_tallyro.cpu, records / best_tallyro.cpu);
  std::printf("tallyro + tables:   %8.3f s %12.0f   %8.3f s %12.0f\n", best_tables.wall,
              records / best_tables.wall, best_tables.cpu, records / best_tables.cpu);
  std::printf("tallyro / walk: %.2f wall, %.2f cpu (target: at most 3)\n", best_tallyro.wall / best_walk.wall,
              best_tallyro.cpu / best_walk.cpu);
  std::printf("tables / tallyro: %.2f wall, %.2f cpu (target: at most 2)\n", best_tables.wall / best_tallyro.wall,
              best_tables.cpu / best_tallyro.cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--repeat")
    return repeat_log(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (argc >= 3 && std::string(argv[1]) == "--log") {
    setenv("TZ", "EST5EDT", 1);
    return compare(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  }
  const std::uint32_t records = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 2000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char dir_template[] = "/tmp/tallyro_bench.XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const bool keep = argc > 3;
  const std::string log = keep ? std::string(argv[3]) : std::string(dir_template) + "/bench.log";
  {
    const std::vector<std::uint8_t> bytes = make_log(records);
    std::FILE* f = std::fopen(log.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return 1;
    std::fclose(f);
    std::printf("capture log: %u records, %.1f MB\n", records, static_cast<double>(bytes.size()) / 1048576.0);
  }
  setenv("TZ", "EST5EDT", 1);
  char previous[4096];
  if (getcwd(previous, sizeof previous) == nullptr || chdir(dir_template) != 0) return 1;
  const int status = compare(log, runs);
  for (const char* table : {"HOTFILES.DBF", "HOTFILES.CDX", "bench_detail.DBF"}) std::remove(table);
  if (chdir(previous) != 0) return 1;
  if (!keep) std::remove(log.c_str());
  rmdir(dir_template);
  return status;
}
