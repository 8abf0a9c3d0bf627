// Scratch folders and whole-file reads and writes, for tests that work on real files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace suite_test {

/// A fresh folder under the temporary directory (TMPDIR, else /tmp) or the folder
/// `under`, named with `tag` and its links resolved; removed with its contents when the
/// object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "suite", const std::filesystem::path& under = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// The path of `name` inside the folder.
  std::string file(std::string_view name) const;
  std::string operator/(std::string_view name) const { return file(name); }

 private:
  std::string path_;
};

/// Makes `path` the working directory while it lives, then returns to the previous one.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& path);
  ~WorkingDir();
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

/// Whether the name `path` is there, whatever it names (a link to nothing included).
bool path_exists(const std::filesystem::path& path);

/// The whole contents of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
/// Replaces the file's contents with `bytes`; false when that fails.
bool write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace suite_test
