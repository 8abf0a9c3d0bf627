#include "common/output_file.h"

#include <filesystem>
#include <system_error>

#include "common/program_exit.h"

namespace {

[[noreturn]] void cannot_open(std::FILE* out, const std::string& name) {
  std::fprintf(out, "Cannot open output file \"%s\".\n", name.c_str());
  suite::end_program(1);
}

std::FILE* open_or_end(const std::string& name, const char* mode, std::FILE* out) {
  std::FILE* file = std::fopen(name.c_str(), mode);
  if (file == nullptr) cannot_open(out, name);
  return file;
}

/// Whether anything at all is at `name`, a dangling link included.
bool exists(const std::string& name) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(name, error);
  // Asking the file system rather than trying a read open means a file this user may
  // write but not read is still asked about before it is emptied.
  return !error && std::filesystem::exists(status);
}

}  // namespace

std::string normcase(std::string name, ValueCase rule) {
  if (rule == ValueCase::upper)
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

std::FILE* open_output_file(std::string& name, platform::Console& console, std::FILE* out,
                            ValueCase rule) {
  name = normcase(name, rule);
  if (!exists(name)) return open_or_end(name, "w", out);

  std::fprintf(out, "Output file \"%s\" already exists! (N)ew, (A)ppend, (Q)uit", name.c_str());
  std::fflush(out);
  const std::optional<char> key = console.read_key();
  std::fprintf(out, "\n");
  std::fflush(out);
  if (key == 'N' || key == 'n') return open_or_end(name, "w", out);
  if (key == 'A' || key == 'a') return open_or_end(name, "a", out);
  // Any other key, and the end of the input, is Quit.
  suite::end_program(0);
}

std::FILE* open_output_file(std::optional<std::string>& name, platform::Console& console,
                            std::FILE* out, ValueCase rule) {
  if (!name.has_value()) return nullptr;
  return open_output_file(*name, console, out, rule);
}
