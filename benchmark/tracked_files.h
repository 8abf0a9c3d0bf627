// The run's own files, kept track of so that every way out of the program removes them.
#pragma once

#include <set>
#include <string>

#include "platform/bench_platform.h"

namespace mimetra {

/// A FileOps that passes every call on and remembers the files it created and the handles
/// still open. A test file of 300 MB left by a Ctrl-C keeps a full disk full; this is
/// what lets the way out remove it.
class TrackedFiles final : public FileOps {
 public:
  explicit TrackedFiles(FileOps& inner) : inner_(inner) {}
  ~TrackedFiles() override { remove_leftovers(); }
  TrackedFiles(const TrackedFiles&) = delete;
  TrackedFiles& operator=(const TrackedFiles&) = delete;

  bool create_unique(std::string& name, int& handle) override;
  bool open_rw(const std::string& name, int& handle) override;
  bool read(int handle, unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) override {
    return inner_.read(handle, buffer, size, moved);
  }
  bool write(int handle, const unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) override {
    return inner_.write(handle, buffer, size, moved);
  }
  bool seek(int handle, std::uint32_t offset) override { return inner_.seek(handle, offset); }
  void close(int handle) override;
  bool remove(const std::string& name) override;
  bool find_first(const std::string& pattern) override { return inner_.find_first(pattern); }
  bool find_next() override { return inner_.find_next(); }
  void find_close() override { inner_.find_close(); }
  char separator() const override { return inner_.separator(); }
  std::string last_error() override { return inner_.last_error(); }
  bool set_direct(bool direct) override { return inner_.set_direct(direct); }
  bool take_direct_refusal(std::string& reason) override { return inner_.take_direct_refusal(reason); }
  bool settle(const std::string& name) override { return inner_.settle(name); }
  void advise_random(int handle) override { inner_.advise_random(handle); }
  bool memory_file_system(const std::string& dir) override { return inner_.memory_file_system(dir); }
  std::optional<std::uint64_t> free_bytes(const std::string& dir) override { return inner_.free_bytes(dir); }
  DirectSupport direct_support(const std::string& dir) override { return inner_.direct_support(dir); }

  /// Closes what is still open and deletes every file created and not yet deleted; the
  /// number of files removed.
  std::size_t remove_leftovers();

 private:
  FileOps& inner_;
  std::set<std::string> created_;
  std::set<int> open_;
};

}  // namespace mimetra
