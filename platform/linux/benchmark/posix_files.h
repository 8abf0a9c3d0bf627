// The benchmark's file services on the POSIX calls, with directory listing for the searches.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/bench_platform.h"

namespace platform {

class PosixFiles final : public mimetra::FileOps {
 public:
  /// The first one made also makes the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
  /// SIGTRAP, SIGSYS) remove every file this process created and has not yet deleted,
  /// while its name still leads to it, before they end the process as they would have.
  PosixFiles();
  ~PosixFiles() override;
  PosixFiles(const PosixFiles&) = delete;
  PosixFiles& operator=(const PosixFiles&) = delete;

  bool create_unique(std::string& name, int& handle) override;
  bool open_rw(const std::string& name, int& handle) override;
  bool read(int handle, unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) override;
  bool write(int handle, const unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) override;
  bool seek(int handle, std::uint32_t offset) override;
  void close(int handle) override;
  bool remove(const std::string& name) override;
  bool find_first(const std::string& pattern) override;
  bool find_next() override;
  void find_close() override;
  char separator() const override { return '/'; }
  std::string last_error() override;
  DirectSupport direct_support(const std::string& dir) override;
  bool set_direct(bool direct) override {
    direct_ = direct;
    return true;
  }
  bool take_direct_refusal(std::string& reason) override;
  bool settle(const std::string& name) override;
  void advise_random(int handle) override;
  bool memory_file_system(const std::string& dir) override;
  std::optional<std::uint64_t> free_bytes(const std::string& dir) override;

 private:
  bool direct_ = false;
  std::string refusal_;  ///< why the last direct open was given a buffered one
  bool next_match();

  /// The file a name of this run's own leads to, as it was created.
  struct Made {
    dev_t dev = 0;
    ino_t ino = 0;
    int fault_slot = -1;  ///< where the fault handler finds it; -1 when it has no slot
  };
  /// Every name create_unique made and remove has not yet deleted. The folder may be one
  /// others can write to: a name is used again only while it still leads to the file made
  /// under it, so a link or another file put in its place is never written or deleted.
  std::map<std::string, Made> made_;
  /// The last failure was a name of this run's that now leads elsewhere.
  bool replaced_ = false;
  /// Opens `name` with `flags` only if it still is the file created under it; -1 otherwise.
  int reopen_made(const std::string& name, int flags);

  /// Where the next transfer of a handle starts, and whether a seek asked for it: a
  /// transfer right after a seek is one positional call (pread/pwrite), as cheap as the
  /// DOS seek that only moved a pointer; other transfers are plain reads and writes, so a
  /// capture of the benchmark shows sequential transfers as sequential.
  struct Position {
    off_t at = 0;
    bool seek_pending = false;
    bool kernel_in_step = true;  ///< the kernel's own offset equals `at`
  };
  std::map<int, Position> position_;

  /// One read (`in`) or write (`out`) at the handle's position.
  bool transfer(int handle, unsigned char* in, const unsigned char* out, std::uint32_t size, std::uint32_t& moved);
  int last_errno_ = 0;
  std::uint32_t name_seed_;
  DIR* search_ = nullptr;
  std::string search_name_;  ///< the name part of the pattern
};

}  // namespace platform
