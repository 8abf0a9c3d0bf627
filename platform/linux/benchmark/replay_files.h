// The replay's files on Linux: one private folder made in the directory benchmarked, every
// file and folder in it reached through the descriptors of the folders the replay made.
#pragma once

#include <string>
#include <vector>

#include "platform/bench_platform.h"

namespace platform {

class LinuxReplayFiles final : public mimetra::ReplayFiles {
 public:
  LinuxReplayFiles() = default;
  ~LinuxReplayFiles() override { clean_up(stderr); }
  LinuxReplayFiles(const LinuxReplayFiles&) = delete;
  LinuxReplayFiles& operator=(const LinuxReplayFiles&) = delete;

  bool prepare(const std::string& dir, const std::vector<Folder>& folders, const std::vector<File>& files,
               bool direct) override;
  bool take_direct_refusal(std::string& reason) override;
  std::string folder_path() const override { return path_; }
  bool open(std::uint32_t file, bool exists, bool truncate, int& fd) override;
  bool read(int fd, unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) override;
  bool write(int fd, const unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) override;
  bool seek(int fd, std::uint64_t offset) override;
  bool close(int fd) override;
  bool remove(std::uint32_t file) override;
  bool list_first(std::uint32_t folder) override;
  bool list_next() override;
  bool lock(int fd, bool unlock) override;
  void clean_up(std::FILE* err) override;
  std::string last_error() override;

 private:
  bool fail();
  /// Removes what folder descriptor `fd` holds, folders first emptied; false when some stays.
  bool empty_folder(int fd);

  std::string path_;
  int top_ = -1;                  ///< the directory benchmarked, where the replay folder is
  std::string leaf_;              ///< the replay folder's name in it
  std::vector<int> folder_fd_;    ///< per folder of the plan, its descriptor
  struct Name {
    int folder_fd;
    std::string leaf;
  };
  std::vector<Name> file_;
  std::vector<int> open_;         ///< descriptors of files the run has open
  int listing_ = -1;              ///< the folder being listed
  std::vector<char> entries_;     ///< what the last read of it returned
  std::size_t next_ = 0, end_ = 0;
  int last_errno_ = 0;
  bool direct_ = false;
  std::string refusal_;  ///< why the last direct open was given a buffered one
};

}  // namespace platform
