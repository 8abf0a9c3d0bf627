/*
 * Resolves paths as text alone, without touching the file system, and cuts long ones to a length
 * limit behind a marker.
 */
#include "tests/support/paths.h"

#include <vector>

namespace suite_test {

std::string normalised_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Steps past the slash; after the last part `pos` is size + 1, which ends the loop.
    pos = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string shortened_path(std::string path, std::size_t limit) {
  if (path.size() > limit) path = "/..." + path.substr(path.size() - (limit - 4));
  return path;
}

}  // namespace suite_test
