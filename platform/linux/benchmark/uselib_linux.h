// The network-use library on Linux: host name, and the mount that holds a directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/bench_platform.h"

namespace platform {

/// One line of /proc/self/mountinfo, unescaped.
struct MountEntry {
  std::string mount_point;
  std::string fstype;
  std::string source;
  std::string super_options;
};

/// The mounts of a mountinfo text in table order; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

/// The mount holding the absolute, normalised `path` (the last of equals wins), or nullptr.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, const std::string& path);

/// `path` made absolute against `cwd` with "." and ".." removed, without touching the disk.
std::string lexical_absolute(const std::string& path, const std::string& cwd);

/// Node and service of a network file system's mount source; false when it is not one.
bool file_service_of(const MountEntry& mount, std::string& node, std::string& service);

class LinuxUseLib final : public mimetra::UseLib {
 public:
  /// The real machine: /proc/self/mountinfo, gethostname and the current directory.
  LinuxUseLib();
  /// A machine given as data; entries are resolved lexically against `cwd`.
  LinuxUseLib(std::string mountinfo, std::string host_name, std::string cwd);

  std::uint16_t uselib_init() override;
  std::uint16_t uselib_machine_name(char* name) override;
  std::uint16_t uselib_disk_service(mimetra::DRIVE_INFO& info) override;
  std::uint16_t uselib_file_service(mimetra::DRIVE_INFO& info) override;
  /// The mount point that holds the entry.
  std::string drive_text(const std::string& entry) override;

 private:
  const MountEntry* mount_at(const std::string& mount_point) const;

  bool real_ = true;
  std::string mountinfo_;
  std::string host_name_;
  std::string cwd_;
  std::vector<MountEntry> mounts_;
};

}  // namespace platform
