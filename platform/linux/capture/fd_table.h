// The capture's system file table on Linux: one table of entries shared by every traced
// process (an entry stands for one open file description), and per process the map from
// descriptors to entries that plays the part of the DOS job file table.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform::linux_capture {

class TraceeView;

/// Entries 0 to 253, handed out lowest free first, each counted by the descriptors
/// (in every traced process) that refer to it. 254 is the standard device's, 255 the
/// byte's "no entry".
class SystemFileTable {
 public:
  static constexpr std::size_t kEntries = 255;
  static constexpr std::uint8_t kNone = 0xFF;
  /// What a standard handle refers to when it is no file the log knows (a terminal, a
  /// pipe, /dev/null handed down): one entry for all of them, as DOS gives every
  /// program's standard handles its console's. Never handed out, never named by an open,
  /// so a reader counts a read through it as one of no named file.
  static constexpr std::uint8_t kStandardDevice = 0xFE;

  /// A new entry with one user, or kNone when all are in use (the descriptor is then
  /// carried without an entry, as a handle whose entry is unknown). `opened`: the log has
  /// the open that made the description; false for one met in use (inherited, or a copy
  /// of one), whose end the log cannot tell from a copy the capture never saw.
  [[nodiscard]] std::uint8_t acquire(bool opened = true);
  /// One more descriptor refers to `entry` (dup, fork).
  void share(std::uint8_t entry);
  /// A process the capture does not follow (the one that handed the file down) may hold
  /// `entry` for as long as the capture runs: it keeps one user more, for good.
  void hold(std::uint8_t entry);
  bool held(std::uint8_t entry) const { return entry < kEntries && held_[entry]; }
  /// One descriptor less; the last one frees the entry.
  void release(std::uint8_t entry);
  std::size_t users(std::uint8_t entry) const { return entry < kEntries ? users_[entry] : 0; }
  /// Whether the log holds the open of the description `entry` stands for: only then is
  /// its last close a real one.
  bool opened(std::uint8_t entry) const { return entry < kEntries && opened_[entry]; }
  /// A description met in use whose file is known by name (one a traced process held when
  /// the capture began): the open record naming it is made at its first use.
  void name_at_first_use(std::uint8_t entry, std::string path);
  /// The name an open record must give `entry` now, once: its first use.
  std::optional<std::string> take_first_use_name(std::uint8_t entry);
  /// The description `entry` stands for is a regular file's: through a standard handle
  /// it is recorded as that file when standard handles are followed as files.
  void mark_regular(std::uint8_t entry);
  bool regular(std::uint8_t entry) const { return entry < kEntries && regular_[entry]; }

 private:
  std::array<std::uint32_t, kEntries> users_{};
  std::array<bool, kEntries> opened_{};
  std::array<bool, kEntries> regular_{};
  std::array<bool, kEntries> held_{};
  std::array<std::string, kEntries> unnamed_{};
};

/// Files (handle, entry) whose last descriptor has gone but whose closes are recorded
/// later (an exec's, with the exec's own record, at its exit). Their entries stay taken
/// until then: an open by another process meanwhile must not be given an entry whose
/// close is still to come, or that close would end the other's file in the log.
class PendingCloses {
 public:
  using Closes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  PendingCloses() = default;
  PendingCloses(SystemFileTable& sft, Closes closes);
  PendingCloses(PendingCloses&& other) noexcept { *this = std::move(other); }
  PendingCloses& operator=(PendingCloses&& other) noexcept;
  ~PendingCloses() { clear(); }

  const Closes& closes() const { return closes_; }
  bool empty() const { return closes_.empty(); }
  /// The closes are recorded (or will never be): the entries are free again.
  void clear();

 private:
  SystemFileTable* sft_ = nullptr;
  Closes closes_;
};

/// What a traced descriptor is, as far as the log is concerned.
enum class FdKind : std::uint8_t {
  file,       ///< logged: carries a system file table entry
  directory,  ///< a directory being listed: its entries become find-first/find-next records
  other,      ///< opened only as a path reference (O_PATH): never logged
  channel,    ///< a pipe, socket or the like met in use: nothing done with it is logged
};

struct FdInfo {
  FdKind kind = FdKind::file;
  std::uint8_t entry = SystemFileTable::kNone;
  std::string listed_path;        ///< directory: the directory's full path
  bool find_first_made = false;   ///< directory: its first entry has been recorded
  std::uint8_t handle = kNoHandle;  ///< the handle its records carry (set by JobFileTable)

  /// The handle byte of a descriptor that has none.
  static constexpr std::uint8_t kNoHandle = 0xFF;
};

/// One process's descriptors (shared by the threads that share their file table).
///
/// A record's handle is one byte, and the analyser takes handles 0 to 254: a descriptor
/// up to 254 is its own handle; one above (or one whose number another descriptor has
/// been lent) is lent a handle of its own while it is open, from 254 down, where a
/// program's own descriptors are least likely to come. So a handle in a record always
/// names one descriptor of the process, never another one's number modulo 256.
class JobFileTable {
 public:
  explicit JobFileTable(SystemFileTable& sft) : sft_(&sft) {}
  JobFileTable(const JobFileTable&) = delete;
  JobFileTable& operator=(const JobFileTable&) = delete;
  ~JobFileTable() { close_all(); }

  /// The descriptor's record, or null when it is not known.
  FdInfo* find(int fd);
  /// The descriptor whose records carry `handle`, or -1 when no known one does.
  int fd_of_handle(std::uint8_t handle) const;
  /// Notes a descriptor just opened; a stale record for the same number is closed first.
  FdInfo& add(int fd, FdInfo info);
  /// Notes a file the process has just opened, with a new entry whose open the log has.
  FdInfo& open_file(int fd);
  /// Notes a descriptor the process had before it was first seen: a new file entry of its
  /// own, not opened in the log, or for a channel (a pipe, a socket:
  /// TraceeView::fd_is_channel) none.
  FdInfo& adopt(int fd, FdKind kind = FdKind::file);
  /// The descriptor's record; one open in the process (asked of `view`) but not seen
  /// before is adopted as what it is, a standard handle with the standard device's
  /// entry (what it refers to was handed down by a process the log does not follow).
  /// Null when it is not open.
  FdInfo* find_or_adopt(int fd, TraceeView& view);
  /// `to` now refers to what `from` refers to (dup family); closes `to` first. Unknown
  /// `from`: `to` is only closed.
  void duplicate(int from, int to);
  /// Closes `fd` if known; the last descriptor of an entry frees it.
  void close(int fd);
  /// The known descriptors from `first` to `last`, lowest first.
  std::vector<int> descriptors_in(int first, int last) const;
  /// Keeps only the descriptors in `open_now` (after an exec has closed the others).
  void keep_only(const std::set<int>& open_now);
  /// The files (handle, entry) that keep_only(open_now) would close for good, given
  /// that this table then goes: each file the log saw opened with no descriptor kept,
  /// here or elsewhere, with the handle of its highest descriptor (the kernel closes that
  /// one last). With nothing kept: the files the end of the table's last process closes.
  /// A description met in use is left out: who else holds it (the shell that handed it
  /// down) the capture cannot know, and its end is no close the log can vouch for.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> last_closes(const std::set<int>& open_now) const;
  /// last_closes(open_now), holding the entries until the closes are recorded.
  PendingCloses closes_to_record(const std::set<int>& open_now) const {
    return PendingCloses(*sft_, last_closes(open_now));
  }
  /// A copy for a forked child: every entry gets one user more.
  std::unique_ptr<JobFileTable> fork_copy() const;
  void close_all();
  std::size_t size() const { return fds_.size(); }

 private:
  SystemFileTable* sft_;  // borrowed: the tracer's table outlives every process
  /// Notes `info` for `fd` with the handle it gets; `fd` must not be known.
  FdInfo& insert(int fd, FdInfo info);
  void erase_handle(const FdInfo& info);

  std::map<int, FdInfo> fds_;
  std::map<std::uint8_t, int> by_handle_;  ///< handle -> descriptor, for every known one
};

}  // namespace platform::linux_capture
