// The benchmark's file services on the POSIX calls, with directory listing for the searches.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <map>
#include <string>

#include "benchmark/bench_platform.h"

namespace platform {

class PosixFiles final : public mimetra::FileOps {
 public:
  PosixFiles();
  ~PosixFiles() override;
  PosixFiles(const PosixFiles&) = delete;
  PosixFiles& operator=(const PosixFiles&) = delete;

  int create_unique(std::string& name) override;
  int open_rw(const std::string& name) override;
  long read(int handle, unsigned char* buffer, std::uint32_t size) override;
  long write(int handle, const unsigned char* buffer, std::uint32_t size) override;
  bool seek(int handle, std::uint32_t offset) override;
  void close(int handle) override;
  int remove(const std::string& name) override;
  bool find_first(const std::string& pattern) override;
  bool find_next() override;
  void find_close() override;
  char separator() const override { return '/'; }
  std::string last_error() override;

 private:
  bool next_match();

  /// Each open handle's position: transfers are positional, so a seek costs no system call.
  std::map<int, off_t> position_;
  int last_errno_ = 0;
  std::uint32_t name_seed_;
  DIR* search_ = nullptr;
  std::string search_name_;  ///< the name part of the pattern
};

}  // namespace platform
