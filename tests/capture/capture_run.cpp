#include "tests/capture/capture_run.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace capture_test {
namespace {
// LeakSanitizer stops the world with a ptrace of its own, which a traced program cannot
// do: in sanitizer builds the programs these tests start run without it.
// The capture path under test: ptrace unless the test run names another (the BPF run of
// these same tests sets VIGILUX_CAPTURE=bpf).
const bool kPathChosen = [] { return setenv("VIGILUX_CAPTURE", "ptrace", 0) == 0; }();

const bool kLeakCheckOffForTracees = [] {
  std::string options = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (options.empty() ? "" : options + ":").append("detect_leaks=0").c_str(), 1);
  return true;
}();
// Where the chosen path cannot run on this machine (BPF without the rights or the
// kernel's support), every test of the run is skipped with VIGILUX's own reason.
class CapturePathCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    TempDir dir;
    std::string err = dir / "err.txt";
    if (run_shell(vigilux_path() + " " + dir / "check.log" + " -- /bin/true </dev/null >/dev/null 2>" + err) == 0) return;
    std::string said = read_file(err);
    std::size_t from = said.rfind("VIGILUX: ");
    GTEST_SKIP() << "the capture path " << std::getenv("VIGILUX_CAPTURE") << " cannot run here: "
                 << (from == std::string::npos ? said : said.substr(from));
  }
};
[[maybe_unused]] ::testing::Environment* const kPathCheck =
    ::testing::AddGlobalTestEnvironment(new CapturePathCheck);

}  // namespace

std::vector<capture_log::RawRecord> read_log(const std::string& path) {
  std::vector<capture_log::RawRecord> records;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return records;
  auto source = std::make_unique<capture_log::ByteSource>(file);
  capture_log::RawRecord record;
  while (capture_log::read_record(*source, record) == capture_log::ReadStatus::record) {
    records.push_back(record);
  }
  std::fclose(file);
  return records;
}

std::string describe(const capture_log::RawRecord& r) {
  char code[8];
  std::snprintf(code, sizeof code, "%02X", r.function());
  std::string line = code;
  const std::uint8_t* d = r.data();
  auto text = [&](std::size_t from) {
    std::string s;
    for (std::size_t i = 5 + from; i < r.length && r.body[i] != 0; ++i) s.push_back(static_cast<char>(r.body[i]));
    return s;
  };
  auto handle = [&] { return " h" + std::to_string(d[0]) + " e" + std::to_string(d[1]); };
  switch (r.function()) {
    case capture_log::fn::create:
    case capture_log::fn::open:
    case capture_log::fn::create_unique:
    case capture_log::fn::extended_open:
      return line + handle() + " " + text(2);
    case capture_log::fn::close:
    case capture_log::fn::lseek:
      return line + handle();
    case capture_log::fn::read:
    case capture_log::fn::write:
      return line + handle() + " " + std::to_string(capture_log::decode_fixed16(d + 2));
    case capture_log::fn::lock:
      return line + handle() + " " + std::to_string(d[2]);
    case capture_log::fn::remove:
    case capture_log::fn::exec:
    case capture_log::fn::find_first:
      return line + " " + text(0);
    default:
      return line;
  }
}

std::vector<std::string> describe_log(const std::string& path) {
  std::vector<std::string> lines;
  for (const auto& r : read_log(path)) lines.push_back(describe(r));
  return lines;
}

int run_shell(const std::string& command) {
  pid_t child = fork();
  if (child == 0) {
    // Only the standard handles go to the command, whatever the test runner holds open,
    // so that the handle numbers the tests expect are the command's own.
    close_descriptors_above_standard();
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void close_descriptors_above_standard() { syscall(SYS_close_range, 3, ~0U, 0); }

pid_t start_program(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_fd < 0 || out < 0 || dup2(null_fd, 0) < 0 || dup2(out, 1) < 0 || dup2(null_fd, 2) < 0) _exit(126);
    close_descriptors_above_standard();
    execv(args[0], args.data());
    _exit(127);
  }
  return child;
}

namespace {
// A bounded wait for a sign: twenty looks a second for a minute, so that a loaded
// machine only makes the wait longer, never the test wrong.
template <typename Sign>
bool wait_for_sign(Sign sign) {
  for (int i = 0; i < 60 * 20; ++i) {
    if (sign()) return true;
    usleep(50 * 1000);
  }
  return false;
}
}  // namespace

bool wait_for_text(const std::string& path, const std::string& text) {
  return wait_for_sign([&] { return read_file(path).find(text) != std::string::npos; });
}

bool wait_until_idle(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return wait_for_sign([&] {
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      // The state follows the command name's closing parenthesis.
      std::string stat = read_file(task.path().string() + "/stat");
      std::size_t paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
      any = true;
    }
    return any && !error;
  });
}

std::string without_path_line(const std::string& text) {
  std::size_t at = text.find("VIGILUX: capturing with ");
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return text;
  std::size_t end = text.find('\n', at);
  return text.substr(0, at) + (end == std::string::npos ? "" : text.substr(end + 1));
}

bool bpf_run() {
  const char* path = std::getenv("VIGILUX_CAPTURE");
  return path != nullptr && std::string(path) == "bpf";
}

std::string vigilux_path() { return std::string(SUITE_BIN_DIR) + "/vigilux"; }
std::string hexora_path() { return std::string(SUITE_BIN_DIR) + "/hexora"; }
std::string tallyro_path() { return std::string(SUITE_BIN_DIR) + "/tallyro"; }
std::string probe_path() { return std::string(SUITE_BIN_DIR) + "/capture_probe"; }

}  // namespace capture_test
