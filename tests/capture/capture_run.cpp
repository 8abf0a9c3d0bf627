/*
 * Prepares the environment for the capture tests and gives them helpers to run programs and turn a
 * capture log into comparable text. Static initialisers set the environment variables before main,
 * so the programs started later inherit them, and register a check that tries the chosen capture
 * path once ahead of the tests. A log then goes from read_log, which yields raw records, through
 * describe, which makes a line of each, to describe_log, whose list a test can compare with the
 * expected calls.
 */
#include "tests/capture/capture_run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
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
  // Appended last because the sanitizer lets a later setting win, and the caller's own options are
  // kept: "verbosity=1" becomes "verbosity=1:detect_leaks=0".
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
    if (shell_status(vigilux_path() + " " + dir / "check.log" + " -- /bin/true </dev/null >/dev/null 2>" + err) == 0) return;
    std::string said = read_file(err);
    // The last message is the one quoted; with no such prefix in the output, all of it is shown.
    std::size_t from = said.rfind("VIGILUX: ");
    GTEST_SKIP() << "the capture path " << std::getenv("VIGILUX_CAPTURE") << " cannot run here: "
                 << (from == std::string::npos ? said : said.substr(from));
  }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it.
[[maybe_unused]] ::testing::Environment* const kPathCheck =
    ::testing::AddGlobalTestEnvironment(new CapturePathCheck);

}  // namespace

// A file that cannot be opened gives an empty list. Reading stops at the first status other than
// record, so the records before a damaged end are still returned, with no sign of an error.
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
    // Both the index and r.length count from the start of the body, whose first 5 bytes precede
    // the data; a name ends at its NUL or at the record's end.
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
    // Data holding handle 5, entry 2 and a count of 100 reads " h5 e2 100" after the function
    // code.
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

int shell_status(const std::string& command) {
  const ProcessResult r = suite_test::run_shell(command, {.timeout_seconds = 600});
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.status;
}

RunOptions in_background(const std::string& output) {
  return {.stdin_from = "/dev/null", .stdout_to = output, .stderr_to = "/dev/null"};
}

// Only the first match is looked at, and only if it starts a line: "a\nVIGILUX: capturing with
// bpf\nb" becomes "a\nb". Without a closing newline, everything from the match on goes.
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
