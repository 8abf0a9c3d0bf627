/*
 * Gives tests real folders and files to work on, with the folder and the working directory put
 * back by destructors. Constructors throw when they fail, while the destructors ignore errors, so
 * a failed cleanup cannot end the test program.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace suite_test {

TempDir::TempDir(std::string_view tag, const std::filesystem::path& under) {
  const std::filesystem::path base = under.empty() ? std::filesystem::temp_directory_path() : under;
  std::string pattern = (base / (std::string(tag) + ".XXXXXX")).string();
  // mkdtemp replaces the X's in place, so from here on `pattern` holds the name of the new folder.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

WorkingDir::WorkingDir(const std::string& path) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

WorkingDir::~WorkingDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  // symlink_status does not follow a link. Errors other than a missing name, such as a denied
  // search, count as being there.
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a write that fails only then still shows in the result.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace suite_test
