// Each platform's full path over any name and any current directory, DOS's and Linux's: it must
// never overrun, never climb above the root, and every result must be a clean
// absolute path of at most 79 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/capture_log.h"
#include "capture/dos_names.h"
#include "capture/dos_services.h"
#include "platform/linux/capture/linux_paths.h"

namespace {

/// Which platform's names: "C:\DIR\NAME" or "/"-rooted.
enum class PathStyle { dos, posix };

/// Only what a full path needs is answered; the rest is never reached from it.
class NameOnlyDos final : public capture::DosServices {
 public:
  NameOnlyDos(PathStyle style, std::uint8_t drive, std::string directory, bool drive_exists)
      : style_(style), drive_(drive), directory_(std::move(directory)), drive_exists_(drive_exists) {}

  std::size_t name_limit() const override { return 4095; }
  std::uint16_t last_standard_handle() const override { return 2; }
  std::optional<std::string> full_path(std::string_view name, std::size_t limit) override {
    if (style_ == PathStyle::dos) return capture::dos_full_path(*this, name, limit);
    return platform::linux_capture::posix_full_path(name, [this] { return current_directory(0); }, limit);
  }
  std::string name_record_path(std::string_view name) override { return std::string(name); }
  capture::LogName log_file_name(std::string_view) override { return {}; }
  capture::CallResult pass_on(const capture::CallerRegs& regs) override { return {regs, true}; }
  std::uint16_t current_psp() override { return 0x100; }
  std::string read_string(std::uint16_t, std::uint16_t, std::size_t) override { return {}; }
  void read_memory(std::uint16_t, std::uint16_t, std::span<std::uint8_t>) override {}
  std::uint8_t job_file_entry(std::uint16_t, std::uint16_t) override { return 0xFF; }
  std::uint8_t current_drive() override { return drive_; }
  std::optional<std::string> current_directory(std::uint8_t) override {
    if (!drive_exists_) return std::nullopt;
    return directory_;
  }
  std::uint32_t bios_ticks() override { return 0; }
  std::int32_t seconds_since_1970() override { return 0; }
  void write_caller_stdout(std::string_view) override {}
  capture::LogOpenResult log_open(std::string_view) override { return {}; }
  std::optional<std::uint64_t> log_seek_end(std::uint16_t) override { return std::nullopt; }
  capture::LogWriteResult log_write(std::uint16_t, std::span<const std::uint8_t>) override { return {}; }
  bool log_truncate(std::uint16_t, std::uint64_t) override { return false; }
  bool log_close(std::uint16_t) override { return false; }
  std::string error_text(std::uint16_t) override { return {}; }

 private:
  PathStyle style_;
  std::uint8_t drive_;
  std::string directory_;
  bool drive_exists_;
};

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::dos && c == '\\');
}

void check_result(const std::string& path, PathStyle style) {
  std::size_t start = 0;
  if (style == PathStyle::dos) {
    if (path.size() > 79) std::abort();
    if (path.size() < 3 || path[1] != ':' || !is_separator(path[2], style)) std::abort();
    start = 2;
  } else if (path.empty() || path[0] != '/') {
    std::abort();
  }
  // No component of the result is "." or "..": they were walked away.
  std::size_t i = start;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i], style)) ++i;
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end], style)) ++end;
    std::string_view component(path.data() + i, end - i);
    if (component == "." || component == "..") std::abort();
    i = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto style = (data[0] & 1) ? PathStyle::posix : PathStyle::dos;
  const bool drive_exists = (data[0] & 2) == 0;
  const std::uint8_t drive = static_cast<std::uint8_t>(data[1] % 26);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // The first line is the current directory, the rest the name the caller passed.
  std::size_t newline = rest.find('\n');
  std::string directory(rest.substr(0, newline == std::string_view::npos ? 0 : newline));
  std::string name(newline == std::string_view::npos ? rest : rest.substr(newline + 1));
  if (style == PathStyle::posix && (directory.empty() || directory[0] != '/')) directory.insert(0, "/");
  NameOnlyDos dos(style, drive, directory, drive_exists);
  if (std::optional<std::string> path = dos.full_path(name, capture_log::kMaxFullPath)) check_result(*path, style);
  return 0;
}
