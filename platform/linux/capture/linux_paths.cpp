#include "platform/linux/capture/linux_paths.h"

#include <vector>

namespace platform::linux_capture {

std::optional<std::string> posix_absolute_path(std::string_view name, const DirectoryLookup& directory_of_call) {
  std::string joined;
  if (!name.empty() && name[0] == '/') {
    joined = name;
  } else {
    std::optional<std::string> directory = directory_of_call();
    if (!directory) return std::nullopt;
    joined = *directory + "/";
    joined += name;
  }
  std::vector<std::string_view> components;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // The kernel takes "/.." as "/", so climbing above the root stays at the root.
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  if (components.empty()) return "/";
  std::string result;
  for (std::string_view c : components) {
    result += '/';
    result += c;
  }
  return result;
}

std::optional<std::string> posix_full_path(std::string_view name, const DirectoryLookup& directory,
                                           std::size_t limit) {
  std::optional<std::string> absolute = posix_absolute_path(name, directory);
  if (!absolute) return std::nullopt;
  std::string result = *absolute;
  // Too long for a record: "/..." and the path's end (75 characters in an open record),
  // so the file's own name and nearest directories survive and the name still reads as
  // a Linux path.
  if (result.size() > limit) {
    constexpr std::string_view mark = "/...";
    result = std::string(mark) + result.substr(result.size() - (limit - mark.size()));
  }
  return result;
}

}  // namespace platform::linux_capture
