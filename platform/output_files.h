// Opening the files the suite creates or appends to without being led into another file.
// The build links the platform's implementation (platform/linux/safe_output.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace platform {

/// A file's identity: two names lead to the same file when both fields match.
struct FileId {
  std::uint64_t dev = 0;  ///< the device the file is on
  std::uint64_t ino = 0;  ///< the file's number on it
  friend bool operator==(const FileId&, const FileId&) = default;
};

/// The identity of an open descriptor, or of the file a name leads to (links followed).
std::optional<FileId> file_id(int fd);
std::optional<FileId> file_id(const std::string& name);

/// Whether the open descriptor `fd` is a folder: one opens for reading, then fails every read.
bool is_folder(int fd);

/// The standard descriptor, output before error, that already writes to `file`; none when
/// neither does.
std::optional<int> standard_descriptor_of(const FileId& file);

enum class OutputMode {
  truncate,    ///< the old content is dropped (only once the file is known to be a right one)
  append,      ///< every write goes to the end
  create_new,  ///< the name must not exist yet
};

/// Why open_output refused a name that the operating system would have opened.
enum class Refusal {
  none,
  foreign_link,  ///< a link in a shared folder that neither this user nor root made
  foreign_file,  ///< a file in a shared folder that belongs to someone else
  foreign_fifo,  ///< a FIFO in a shared folder that belongs to someone else
  same_file,     ///< the name leads to a file that the caller listed as not to be written
};

struct OutputOptions {
  OutputMode mode = OutputMode::truncate;
  bool read_too = false;           ///< O_RDWR instead of O_WRONLY (tables read back what they wrote)
  std::uint32_t create_mode = 0600;  ///< a new file is the user's alone
  bool keep_nonblocking = false;   ///< leave O_NONBLOCK set (a FIFO must never stall the writer)
  std::span<const FileId> not_these{};  ///< refused before anything is truncated
};

struct OutputOpen {
  int fd = -1;                     ///< owned by the caller
  int error = 0;                   ///< errno of the call that failed, EACCES for a refusal
  Refusal refusal = Refusal::none;
  [[nodiscard]] bool ok() const { return fd >= 0; }
  /// Why the open failed, for a message: the refusal, or the system's text for `error`.
  [[nodiscard]] std::string reason() const;
};

/// Opens `path` for writing more strictly than the kernel's protected_symlinks,
/// protected_regular and protected_fifos switches would, whether the machine has them on
/// or not: in a folder that someone other than this user and root may write to (/tmp, a
/// folder open to everyone with or without the sticky bit, another user's folder), a link
/// is followed only when this user or root made it, and an existing file or FIFO is opened
/// only when it belongs to one of them. Every link of the path is resolved here, step by step, so nothing is
/// looked at twice. A FIFO without a reader fails at once (ENXIO) instead of blocking.
OutputOpen open_output(const std::string& path, const OutputOptions& options = {});

/// open_output as a stdio stream ("w" or "a"); nullptr with `result` telling why.
std::FILE* open_output_stream(const std::string& path, const OutputOptions& options,
                              OutputOpen& result);

/// What a name that exists leads to, for the outputs that are no file to keep or replace.
enum class Existing {
  file,           ///< a file (or nothing that can be looked at): asked about as a file
  folder,         ///< opening it for writing can only fail
  stream,         ///< a device or a FIFO: it keeps nothing that writing could lose
  standard_file,  ///< the file this run's standard output or error already writes to
};

/// What `name` leads to (links followed).
Existing existing_kind(const std::string& name);

}  // namespace platform
