/*
 * Counts how many descriptors across the traced processes refer to each system file table entry,
 * and keeps per process which descriptor has which entry and handle byte. The counts live in one
 * SystemFileTable that the job tables and PendingCloses borrow, so each share must be matched by
 * one release or an entry leaks or is reused too early. Descriptors enter a job table through
 * insert, or through fork_copy, which copies both maps whole. Before an exec or exit drops
 * descriptors, last_closes must be asked, since it reads counts that keep_only and close_all then
 * lower.
 */
#include "platform/linux/capture/fd_table.h"

#include "platform/linux/capture/tracee_memory.h"

namespace platform::linux_capture {

std::uint8_t SystemFileTable::acquire(bool opened) {
  for (std::size_t i = 0; i < kEntries; ++i) {
    if (users_[i] == 0 && i != kStandardDevice) {
      // Release leaves the flags and name of a freed entry as they were, so they are reset here,
      // before the new user can see them.
      users_[i] = 1;
      opened_[i] = opened;
      regular_[i] = false;
      held_[i] = false;
      unnamed_[i].clear();
      return static_cast<std::uint8_t>(i);
    }
  }
  return kNone;
}

void SystemFileTable::name_at_first_use(std::uint8_t entry, std::string path) {
  if (entry < kEntries) unnamed_[entry] = std::move(path);
}

void SystemFileTable::mark_regular(std::uint8_t entry) {
  if (entry < kEntries && entry != kStandardDevice) regular_[entry] = true;
}

std::optional<std::string> SystemFileTable::take_first_use_name(std::uint8_t entry) {
  if (entry >= kEntries || unnamed_[entry].empty()) return std::nullopt;
  return std::exchange(unnamed_[entry], std::string());
}

void SystemFileTable::share(std::uint8_t entry) {
  if (entry < kEntries && entry != kStandardDevice) ++users_[entry];
}

// The held flag makes this idempotent: a second call adds no user. With one descriptor the count
// goes to 2, and closing that descriptor leaves 1, so acquire passes the entry over.
void SystemFileTable::hold(std::uint8_t entry) {
  if (entry >= kEntries || entry == kStandardDevice || held_[entry]) return;
  held_[entry] = true;
  ++users_[entry];
}

void SystemFileTable::release(std::uint8_t entry) {
  if (entry < kEntries && users_[entry] > 0) --users_[entry];
}

PendingCloses::PendingCloses(SystemFileTable& sft, Closes closes) : sft_(&sft), closes_(std::move(closes)) {
  for (auto [handle, entry] : closes_) sft_->share(entry);
}

PendingCloses& PendingCloses::operator=(PendingCloses&& other) noexcept {
  if (this != &other) {
    // The entries held so far are released through the old table before sft_ changes. The move
    // constructor arrives here with no closes, so its null sft_ is not used.
    clear();
    sft_ = other.sft_;
    closes_ = std::move(other.closes_);
    // A moved-from list must be empty, or the other object's destructor would release the same
    // entries a second time.
    other.closes_.clear();
  }
  return *this;
}

void PendingCloses::clear() {
  for (auto [handle, entry] : closes_) sft_->release(entry);
  closes_.clear();
}

FdInfo* JobFileTable::find(int fd) {
  auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

namespace {
constexpr int kLastOwnHandle = 254;
constexpr int kLastStandardHandle = 2;
constexpr int kFirstLentHandle = kLastStandardHandle + 1;  // below: the standard handles, always their own
}  // namespace

int JobFileTable::fd_of_handle(std::uint8_t handle) const {
  auto it = by_handle_.find(handle);
  return it == by_handle_.end() ? -1 : it->second;
}

// A lent handle can displace a later descriptor's own number: descriptor 300 is lent 254, so
// descriptor 254, opened while 300 is still open, gets 253.
FdInfo& JobFileTable::insert(int fd, FdInfo info) {
  info.handle = FdInfo::kNoHandle;
  if (fd >= 0 && fd <= kLastOwnHandle && by_handle_.count(static_cast<std::uint8_t>(fd)) == 0) {
    info.handle = static_cast<std::uint8_t>(fd);
  } else {
    for (int h = kLastOwnHandle; h >= kFirstLentHandle; --h) {
      if (by_handle_.count(static_cast<std::uint8_t>(h)) == 0) {
        info.handle = static_cast<std::uint8_t>(h);
        break;
      }
    }
  }
  // Every handle taken (more than 252 descriptors open): the records carry FFh, which
  // names no descriptor.
  if (info.handle != FdInfo::kNoHandle) by_handle_[info.handle] = fd;
  return fds_[fd] = std::move(info);
}

void JobFileTable::erase_handle(const FdInfo& info) {
  if (info.handle != FdInfo::kNoHandle) by_handle_.erase(info.handle);
}

FdInfo& JobFileTable::add(int fd, FdInfo info) {
  // Closing first frees the old handle as well as the entry, so a reused number such as 4 can get
  // handle 4 again.
  close(fd);
  return insert(fd, std::move(info));
}

FdInfo& JobFileTable::open_file(int fd) {
  FdInfo info;
  // The entry is taken before add closes a stale record of the same number: if that record was the
  // only user of entry 0, the new file gets the next free entry and 0 is freed afterwards.
  info.entry = sft_->acquire();
  return add(fd, std::move(info));
}

FdInfo& JobFileTable::adopt(int fd, FdKind kind) {
  FdInfo info;
  info.kind = kind;
  if (kind == FdKind::file) info.entry = sft_->acquire(false);
  return add(fd, std::move(info));
}

FdInfo* JobFileTable::find_or_adopt(int fd, TraceeView& view) {
  if (FdInfo* known = find(fd)) return known;
  if (fd < 0 || !view.fd_exists(fd)) return nullptr;
  // Pipes and sockets carry no file's traffic: a DOS program would have had no handle
  // for them. (A FIFO opened by name is an open and stays a file.)
  const FdKind kind = view.fd_is_channel(fd) ? FdKind::channel : FdKind::file;
  if (fd <= kLastStandardHandle) {
    FdInfo info;
    info.kind = kind;
    info.entry = SystemFileTable::kStandardDevice;
    return &add(fd, std::move(info));
  }
  return &adopt(fd, kind);
}

void JobFileTable::duplicate(int from, int to) {
  if (from == to) return;
  close(to);
  FdInfo* source = find(from);
  if (source == nullptr) return;
  sft_->share(source->entry);
  // The copy brings the source's handle with it, which insert replaces with one for the new
  // descriptor.
  FdInfo copy = *source;
  insert(to, std::move(copy));
}

void JobFileTable::close(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  sft_->release(it->second.entry);
  erase_handle(it->second);
  fds_.erase(it);
}

std::vector<int> JobFileTable::descriptors_in(int first, int last) const {
  std::vector<int> found;
  for (auto it = fds_.lower_bound(first); it != fds_.end() && it->first <= last; ++it) found.push_back(it->first);
  return found;
}

void JobFileTable::keep_only(const std::set<int>& open_now) {
  for (auto it = fds_.begin(); it != fds_.end();) {
    if (open_now.count(it->first) == 0) {
      sft_->release(it->second.entry);
      erase_handle(it->second);
      it = fds_.erase(it);
    } else {
      ++it;
    }
  }
}

// An entry is reported when its user count equals the descriptors this table has on it and none of
// them stays open. With 3 and 9 on entry 0 the count is 2 and the result has handle 9; after a
// fork it is 4 against 2, so nothing is reported. Entries held by a PendingCloses also count one
// more and are not reported twice.
std::vector<std::pair<std::uint8_t, std::uint8_t>> JobFileTable::last_closes(const std::set<int>& open_now) const {
  std::map<std::uint8_t, std::size_t> here;  // entry -> descriptors of this table
  std::set<std::uint8_t> kept;
  for (const auto& [fd, info] : fds_) {
    if (info.entry == SystemFileTable::kNone) continue;
    ++here[info.entry];
    if (open_now.count(fd) != 0) kept.insert(info.entry);
  }
  // The kernel closes a table's descriptors in ascending order, so a file's last
  // reference goes with its highest descriptor: that one's handle its close carries, and
  // in that order the closes come.
  std::map<std::uint8_t, int> last_fd;  // entry -> its highest descriptor
  for (const auto& [fd, info] : fds_) {
    std::uint8_t e = info.entry;
    if (info.kind != FdKind::file || !sft_->opened(e) || open_now.count(fd) != 0) continue;
    if (kept.count(e) != 0 || sft_->users(e) != here[e]) continue;
    // Descriptors come in ascending order, so the last assignment leaves the highest one.
    last_fd[e] = fd;
  }
  std::map<int, std::uint8_t> by_fd;  // the closing descriptor -> entry
  for (auto [e, fd] : last_fd) by_fd[fd] = e;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> closes;
  for (auto [fd, e] : by_fd) closes.emplace_back(fds_.at(fd).handle, e);
  return closes;
}

std::unique_ptr<JobFileTable> JobFileTable::fork_copy() const {
  auto copy = std::make_unique<JobFileTable>(*sft_);
  for (const auto& [fd, info] : fds_) {
    sft_->share(info.entry);
    copy->fds_[fd] = info;
  }
  copy->by_handle_ = by_handle_;  // the child has the same descriptors, so the same handles
  return copy;
}

// Both maps end up empty, so the destructor's call after an explicit one releases nothing twice.
void JobFileTable::close_all() {
  for (const auto& [fd, info] : fds_) sft_->release(info.entry);
  fds_.clear();
  by_handle_.clear();
}

}  // namespace platform::linux_capture
