// What the benchmark needs from the system: files, clock-free services, and the network library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mimetra {

/// File services of the operations. Abstract so a test double can count and fail calls.
/// A call that can fail returns false when it did, last_error telling why; what it yields
/// comes back through its last parameter.
class FileOps {
 public:
  virtual ~FileOps() = default;
  /// Creates a new file with a generated name in the directory `name` holds, open for
  /// reading and writing; `name` becomes the full name.
  [[nodiscard]] virtual bool create_unique(std::string& name, int& handle) = 0;
  /// Opens an existing file for reading and writing.
  [[nodiscard]] virtual bool open_rw(const std::string& name, int& handle) = 0;
  /// `moved`: the bytes read or written, which may be fewer than `size`.
  [[nodiscard]] virtual bool read(int handle, unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) = 0;
  [[nodiscard]] virtual bool write(int handle, const unsigned char* buffer, std::uint32_t size,
                                   std::uint32_t& moved) = 0;
  /// Moves to `offset` from the start of the file.
  [[nodiscard]] virtual bool seek(int handle, std::uint32_t offset) = 0;
  virtual void close(int handle) = 0;
  [[nodiscard]] virtual bool remove(const std::string& name) = 0;
  /// First normal file matching `pattern` ("dir<sep>*.*"); false when none or on failure.
  virtual bool find_first(const std::string& pattern) = 0;
  /// The next matching file of the last find_first; false at the end.
  virtual bool find_next() = 0;
  /// Releases what the last search holds.
  virtual void find_close() = 0;
  /// The character that separates directories in a path.
  virtual char separator() const = 0;
  /// The system's description of the last failed call.
  virtual std::string last_error() = 0;

  /// Whether transfers in `dir` can bypass the page cache, and if not, why.
  struct DirectSupport {
    bool supported = false;
    std::string reason;            ///< when not supported
    std::uint32_t alignment = 0;   ///< offsets and sizes of direct transfers: multiples of this
  };
  virtual DirectSupport direct_support(const std::string& dir) {
    (void)dir;
    return {false, "this platform has no direct transfers", 0};
  }
  /// From now on open_rw opens for direct transfers (or not); false when refused.
  virtual bool set_direct(bool direct) { return !direct; }
  /// True once after an open_rw that asked for direct transfers and was given buffered
  /// ones because the file system refused; `reason` tells why.
  virtual bool take_direct_refusal(std::string& reason) {
    (void)reason;
    return false;
  }
  /// Writes the file's cached data out and drops it from the page cache (untimed, before
  /// direct transfers, so they neither pay for the creation's write-back nor read the cache,
  /// and before cold reads); false, with last_error, when the system refused.
  virtual bool settle(const std::string& name) {
    (void)name;
    return true;
  }
  /// Tells the system that `handle` is used at random places: it reads nothing ahead, so
  /// that a random test's neighbouring blocks are not fetched with each read (as the
  /// benchmark tools people compare with do for random jobs).
  virtual void advise_random(int handle) { (void)handle; }
  /// True when the files of `dir` live in memory (tmpfs): dropping the cache cannot make
  /// their reads cold.
  virtual bool memory_file_system(const std::string& dir) {
    (void)dir;
    return false;
  }
  /// Bytes an unprivileged program may still write in `dir`; nullopt when the system cannot say.
  virtual std::optional<std::uint64_t> free_bytes(const std::string& dir) {
    (void)dir;
    return std::nullopt;
  }
};

/// The files and folders a capture's replay works on, all inside one replay folder the
/// replay makes and removes. Files and folders are named by their index in the lists given
/// to prepare. Abstract so the replay's logic runs on a double that records the calls. As
/// with FileOps, a call that can fail returns false (last_error telling why), and what it
/// yields comes back through its last parameter.
class ReplayFiles {
 public:
  virtual ~ReplayFiles() = default;
  /// Folder 0 is the replay folder itself; every other one lies in an earlier one.
  struct Folder {
    std::uint32_t parent = 0;
    std::string leaf;
    std::uint64_t fillers = 0;  ///< empty entries made in it, so its listings find as many
  };
  struct File {
    std::uint32_t folder = 0;
    std::string leaf;
    std::optional<std::uint64_t> prepared_size;  ///< made beforehand with this size; else not there
  };
  /// Makes a new replay folder in `dir` and everything the lists ask for; false (with
  /// last_error) when any of it cannot be made, after removing what was. With `direct`,
  /// the files made are written out and leave the page cache, and every open asks for
  /// direct transfers (O_DIRECT).
  virtual bool prepare(const std::string& dir, const std::vector<Folder>& folders, const std::vector<File>& files,
                       bool direct) = 0;
  /// True once after an open that asked for direct transfers and was given buffered ones
  /// (the file system refused); `reason` tells why. Later opens ask no more.
  virtual bool take_direct_refusal(std::string& reason) {
    (void)reason;
    return false;
  }
  /// The replay folder's path, once prepared.
  virtual std::string folder_path() const = 0;
  /// Opens file `file` for reading and writing: made new when `exists` is false, emptied
  /// when `truncate`.
  [[nodiscard]] virtual bool open(std::uint32_t file, bool exists, bool truncate, int& fd) = 0;
  /// `moved`: the bytes read or written, which may be fewer than `size`.
  [[nodiscard]] virtual bool read(int fd, unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) = 0;
  [[nodiscard]] virtual bool write(int fd, const unsigned char* buffer, std::uint32_t size, std::uint32_t& moved) = 0;
  [[nodiscard]] virtual bool seek(int fd, std::uint64_t offset) = 0;
  [[nodiscard]] virtual bool close(int fd) = 0;
  /// Deletes file `file`; a file already gone is no failure (the capture records the
  /// attempt, not its result).
  virtual bool remove(std::uint32_t file) = 0;
  /// Starts a listing of folder `folder` and takes its first entry, ending any listing before.
  virtual bool list_first(std::uint32_t folder) = 0;
  /// The listing's next entry; past its end a further read of the folder finds nothing.
  virtual bool list_next() = 0;
  /// Locks the whole file, or unlocks it.
  virtual bool lock(int fd, bool unlock) = 0;
  /// Closes what is still open and removes the replay folder with all in it. Never fails
  /// the run: what cannot be removed is told on `err`.
  virtual void clean_up(std::FILE* err) = 0;
  /// The system's description of the last failed call.
  virtual std::string last_error() = 0;
};

/// A calendar stamp; `year` is the full year (1994).
struct Stamp {
  int day = 1, month = 1, year = 1980, hour = 0, minute = 0, second = 0;
};

/// Date, time, sleeping and the break key.
class BenchSystem {
 public:
  virtual ~BenchSystem() = default;
  virtual Stamp now_stamp() = 0;
  /// Seconds of the current calendar time (seed of the random generator).
  virtual std::uint32_t calendar_seconds() = 0;
  /// Sleeps `seconds`; a break arriving meanwhile calls `safe_point`, then the sleep goes on.
  virtual void sleep_seconds(std::uint16_t seconds, const std::function<void()>& safe_point) = 0;
  /// From now on a break is noted instead of ending the program.
  virtual void install_break_handler() = 0;
  /// True once for every break noted since the last call.
  virtual bool take_break() = 0;
  /// Bytes of memory in the machine; 0 when unknown.
  virtual std::uint64_t memory_bytes() { return 0; }
  /// True when the program was asked to terminate (SIGTERM, SIGHUP) since the handlers were
  /// installed: the run ends at once, without a question, as cleanly as after a break.
  virtual bool take_termination() { return false; }
  /// The signal behind the last termination taken; the run's status is 128 plus it.
  virtual int termination_signal() { return 15; }
  /// True once a write into a pipe whose reader had gone failed (SIGPIPE, which only notes it
  /// here: the write fails with EPIPE and the run ends through its own way out).
  virtual bool take_broken_pipe() { return false; }
};

/// The record the network library's drive queries fill. Buffers are zero-filled and
/// sized as the library expects (node 17, service 65, suffix 13, extra 65 bytes).
struct DRIVE_INFO {
  std::string drive_name;
  std::unique_ptr<char[]> node_name;
  std::unique_ptr<char[]> service_name;
  std::unique_ptr<char[]> service_suffix;
  std::unique_ptr<char[]> service_extra;
};

inline constexpr std::size_t NODE_NAME_SIZE = 17;
inline constexpr std::size_t SERVICE_NAME_SIZE = 65;
inline constexpr std::size_t SERVICE_SUFFIX_SIZE = 13;
inline constexpr std::size_t SERVICE_EXTRA_SIZE = 65;
inline constexpr std::size_t MACHINE_NAME_SIZE = 16;

/// The network-use library: each operation returns 0 on success.
class UseLib {
 public:
  virtual ~UseLib() = default;
  virtual std::uint16_t uselib_init() = 0;
  /// Fills 16 bytes: the machine name padded with blanks to 15 characters, then a zero byte.
  virtual std::uint16_t uselib_machine_name(char* name) = 0;
  /// 0 when info.drive_name is connected to a disk service; fills node and service.
  virtual std::uint16_t uselib_disk_service(DRIVE_INFO& info) = 0;
  /// 0 when info.drive_name is connected to a file service; fills node, service and suffix.
  virtual std::uint16_t uselib_file_service(DRIVE_INFO& info) = 0;
  /// The drive of a drive-list entry as this platform names drives.
  virtual std::string drive_text(const std::string& entry) = 0;
};

}  // namespace mimetra
