/*
 * Finds the mount that holds a path and names the machine and share behind it. uselib_init has to
 * run first: it parses the mount table into mounts_, which the later lookups search. drive_text
 * then turns a path into a mount point, and the caller passes that text back as drive_name so that
 * the disk and file services find the same entry. Each service returns 1 for a mount that is not
 * its kind, and a drive that both decline is local.
 */
#include "platform/linux/benchmark/uselib_linux.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

/// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape(std::string_view field) {
  // The first digit stops at 3 because \377 is the largest value a byte holds. For \040 the sum is
  // 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three such digits after it is copied as
  // it stands.
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The words are views into the caller's text, so they are valid only as long as that text is. Runs
// of blanks give no empty words.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

/// The value of `key=` in a comma-separated option list, or "".
std::string option_value(const std::string& options, const std::string& key) {
  // With "rw,trans=virtio,aname=/srv/data" and the key "aname" this gives "/srv/data". The "=" is
  // part of the comparison, so a longer option name that begins with the key does not match.
  std::stringstream list(options);
  std::string item;
  while (std::getline(list, item, ','))
    if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
  return "";
}

// The character after the prefix has to be a slash or the end of the path: /mnt/nfs holds
// /mnt/nfs/x but not /mnt/nfsother. The root is taken first because it already ends in the slash
// that this check looks for.
bool under(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") return true;
  return path.compare(0, mount_point.size(), mount_point) == 0 &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

/// Copies at most size-1 bytes of `text` into a zero-filled buffer.
void fill(char* buffer, std::size_t size, const std::string& text) {
  if (!buffer) return;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string strip_leading_slashes(std::string text) {
  std::size_t i = text.find_first_not_of('/');
  return i == std::string::npos ? "" : text.substr(i);
}

/// "[user@]host:path" into host and path; false without a host part.
bool split_host_path(const std::string& source, std::string& node, std::string& service) {
  std::string text = source;
  std::size_t hash = text.find('#');  // the old "sshfs#user@host:path" form
  if (hash != std::string::npos) text = text.substr(hash + 1);
  std::size_t colon;
  if (!text.empty() && text[0] == '[') {  // [v6:address]:path
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    // The address has colons of its own, so the separator is the one after the bracket:
    // "[fe80::1]:/x" gives the node "fe80::1" and the service "x".
    node = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    node = text.substr(0, colon);
  }
  // The last @ ends the user part, so a user name that contains an @ is dropped whole.
  std::size_t at = node.rfind('@');
  if (at != std::string::npos) node = node.substr(at + 1);
  service = strip_leading_slashes(text.substr(colon + 1));
  return !node.empty();
}

bool is_nbd_device(const std::string& source) {
  // The bare prefix without a device number is refused too.
  if (source.compare(0, 8, "/dev/nbd") != 0 || source.size() == 8) return false;
  for (std::size_t i = 8; i < source.size(); ++i) {
    // partitions read /dev/nbd0p1
    if (!((source[i] >= '0' && source[i] <= '9') || source[i] == 'p')) return false;
  }
  return true;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Split while still escaped: a blank inside a mount point is \040 here and so does not break
    // the word in two.
    std::vector<std::string_view> words = split_blanks(text.substr(start, end - start));
    // Moved on before the checks, because a skipped line leaves through continue and would
    // otherwise be read again forever.
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::size_t dash = 6;
    while (dash < words.size() && words[dash] != "-") ++dash;
    // Six fixed fields come first, then any number of optional ones up to the dash, so the type
    // and source are found from the dash and not by a fixed index. The super options may be
    // absent.
    if (words.size() < 6 || dash + 2 >= words.size()) continue;
    MountEntry entry;
    entry.mount_point = unescape(words[4]);
    entry.fstype = unescape(words[dash + 1]);
    entry.source = unescape(words[dash + 2]);
    if (dash + 3 < words.size()) entry.super_options = unescape(words[dash + 3]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, const std::string& path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& mount : mounts) {
    if (!under(path, mount.mount_point)) continue;
    // The longest mount point is the innermost mount: /mnt/nfs/local/dir belongs to
    // /mnt/nfs/local, not to /mnt/nfs. On equal length the later entry is taken, as a later mount
    // on the same point covers the earlier one.
    if (!best || mount.mount_point.size() >= best->mount_point.size()) best = &mount;
  }
  return best;
}

std::string lexical_absolute(const std::string& path, const std::string& cwd) {
  std::string joined = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  std::stringstream in(joined);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and stays at the root, so "/../.." gives "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool file_service_of(const MountEntry& mount, std::string& node, std::string& service) {
  const std::string& type = mount.fstype;
  std::string source = mount.source;
  // Text after a "%" in an SMB-style path is a password: it is never shown.
  std::size_t percent = source.find('%');
  if (percent != std::string::npos) source = source.substr(0, percent);

  if (type == "nfs" || type == "nfs4") return split_host_path(source, node, service);
  if (type == "cifs" || type == "smb3" || type == "smbfs") {
    std::string text = strip_leading_slashes(source);
    std::size_t slash = text.find('/');
    // "//winhost/Public/Bench" gives the node "winhost" and the service "Public/Bench". Without a
    // slash the whole text is the node and the service is empty.
    node = text.substr(0, slash);
    service = slash == std::string::npos ? "" : text.substr(slash + 1);
    return !node.empty();
  }
  if (type == "9p") {
    // The source of a 9p mount is a bare tag, so the exported path has to come from the aname
    // option.
    node = source;
    service = strip_leading_slashes(option_value(mount.super_options, "aname"));
    return !node.empty();
  }
  // FUSE serves many local things too; only a "host:path" source is a network mount.
  if (type == "fuse" || type.compare(0, 5, "fuse.") == 0) return split_host_path(source, node, service);
  return false;
}

LinuxUseLib::LinuxUseLib() = default;

// With real_ false, uselib_init keeps these values, drive_text does not resolve links and the disk
// service does not read /sys, so the answers depend on the arguments alone.
LinuxUseLib::LinuxUseLib(std::string mountinfo, std::string host_name, std::string cwd)
    : real_(false), mountinfo_(std::move(mountinfo)), host_name_(std::move(host_name)), cwd_(std::move(cwd)) {}

std::uint16_t LinuxUseLib::uselib_init() {
  if (real_) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    mountinfo_ = text.str();
    char host[256] = {};
    // One byte less than the buffer is offered, so the zero fill leaves a terminator even when the
    // name is cut.
    if (::gethostname(host, sizeof host - 1) == 0) host_name_ = host;
    char dir[PATH_MAX];
    if (::getcwd(dir, sizeof dir)) cwd_ = dir;
  }
  // Without a mount table every drive is simply described as local.
  mounts_ = parse_mountinfo(mountinfo_);
  return 0;
}

std::uint16_t LinuxUseLib::uselib_machine_name(char* name) {
  std::string padded = host_name_.substr(0, mimetra::MACHINE_NAME_SIZE - 1);
  padded.resize(mimetra::MACHINE_NAME_SIZE - 1, ' ');
  // Blank padding makes an empty host name begin with two blanks, while a name of one letter still
  // passes. The caller's buffer is not touched on this path.
  if (padded.compare(0, 2, "  ") == 0) return 1;
  std::memcpy(name, padded.data(), padded.size());
  name[mimetra::MACHINE_NAME_SIZE - 1] = '\0';
  return 0;
}

std::string LinuxUseLib::drive_text(const std::string& entry) {
  std::string path = lexical_absolute(entry, cwd_);
  if (real_) {
    char resolved[PATH_MAX];
    // Symbolic links can lead to another mount, so the resolved path decides. When it cannot be
    // resolved, for example because it does not exist, the lexical path is used.
    if (::realpath(path.c_str(), resolved)) path = resolved;
  }
  const MountEntry* mount = mount_holding(mounts_, path);
  return mount ? mount->mount_point : "";
}

// Takes the last entry with this mount point, in step with mount_holding, so both settle on the
// same mount when several share a point. The pointer is valid until uselib_init fills mounts_
// again.
const MountEntry* LinuxUseLib::mount_at(const std::string& mount_point) const {
  const MountEntry* found = nullptr;
  for (const MountEntry& mount : mounts_)
    if (mount.mount_point == mount_point) found = &mount;
  return found;
}

std::uint16_t LinuxUseLib::uselib_disk_service(mimetra::DRIVE_INFO& info) {
  const MountEntry* mount = mount_at(info.drive_name);
  if (!mount || !is_nbd_device(mount->source)) return 1;
  std::string device = mount->source.substr(5);
  std::string backend;
  if (real_) {
    // /sys/block lists whole disks, so a partition is cut back to its disk: "nbd0p1" becomes
    // "nbd0". The search starts at 3, past "nbd". If the file cannot be read, backend stays empty
    // and the service name with it.
    std::string base = device.substr(0, device.find('p', 3));
    std::ifstream in("/sys/block/" + base + "/backend");
    std::getline(in, backend);
  }
  fill(info.node_name.get(), mimetra::NODE_NAME_SIZE, device);
  fill(info.service_name.get(), mimetra::SERVICE_NAME_SIZE, backend);
  return 0;
}

std::uint16_t LinuxUseLib::uselib_file_service(mimetra::DRIVE_INFO& info) {
  const MountEntry* mount = mount_at(info.drive_name);
  std::string node;
  std::string service;
  // An empty drive_name, which drive_text gives when no mount holds the path, finds no entry and
  // ends here as well.
  if (!mount || !file_service_of(*mount, node, service)) return 1;
  fill(info.node_name.get(), mimetra::NODE_NAME_SIZE, node);
  fill(info.service_name.get(), mimetra::SERVICE_NAME_SIZE, service);
  fill(info.service_suffix.get(), mimetra::SERVICE_SUFFIX_SIZE, "");
  return 0;
}

}  // namespace platform
