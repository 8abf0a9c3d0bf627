/*
 * Carries out the positioned reads and writes, the cutting and the closing of table files with the
 * system's own calls. Reads and writes loop until the full size has moved, so a caller gets
 * everything or false with errno set. One instance without state of its own serves every caller.
 */
#include "xbase/table_files.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace xbase {

namespace {

class SystemTableFiles final : public TableFiles {
 public:
  bool write_at(int fd, std::uint64_t pos, const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      // The system may take fewer bytes than asked: of 1000, perhaps 600, leaving 400 for pos +
      // 600. pwrite leaves the descriptor's own offset alone.
      const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = EIO;  // a file that takes nothing would otherwise be retried for ever
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
      pos += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool read_at(int fd, std::uint64_t pos, std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = EIO;  // the file is shorter than its rows
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
      pos += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool truncate(int fd, std::uint64_t size) override { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

  bool close(int fd) override { return ::close(fd) == 0; }
};

}  // namespace

TableFiles& system_table_files() {
  static SystemTableFiles files;
  return files;
}

}  // namespace xbase
