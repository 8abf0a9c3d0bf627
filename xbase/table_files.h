// How the tables reach their files once open: positioned reads and writes, cutting a
// file to size and closing it. Abstract so that a test can make any of them fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xbase {

class TableFiles {
 public:
  virtual ~TableFiles() = default;
  /// Writes all `size` bytes at `pos` of `fd`; false, with errno set, when it could not.
  /// Called from a table's writer thread as well as its own.
  virtual bool write_at(int fd, std::uint64_t pos, const std::uint8_t* data, std::size_t size) = 0;
  /// Reads `size` bytes at `pos`; false, with errno set, when the read fails or the file
  /// holds fewer.
  virtual bool read_at(int fd, std::uint64_t pos, std::uint8_t* data, std::size_t size) = 0;
  /// Cuts the file to `size` bytes; false, with errno set, when it could not.
  virtual bool truncate(int fd, std::uint64_t size) = 0;
  /// Closes `fd`, which is gone afterwards either way; false, with errno set, when the
  /// close reported an error (a write the system had deferred failed).
  virtual bool close(int fd) = 0;
};

/// The system's own files.
TableFiles& system_table_files();

}  // namespace xbase
