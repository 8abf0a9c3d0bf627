// The checker that holds the capture log against the form of its records and the journal.
#include "syscall_translation_check.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_log.h"
#include "platform/linux/capture/fd_table.h"

namespace syscall_fuzz {

[[noreturn]] void violation(const std::string& what, const std::string& top) {
  std::fprintf(stderr, "syscall_translation_fuzz: %s\n", what.c_str());
  std::ifstream out(top + "/child.out", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  if (!text.empty()) std::fprintf(stderr, "child output:\n%s\n", text.c_str());
  std::abort();
}

namespace {

/// The text from body[from] up to the record's last byte, which must be its terminating
/// zero; nullopt when it is not terminated there or holds another zero.
std::optional<std::string> record_text(const capture_log::RawRecord& r, std::size_t from) {
  if (r.length <= from || r.body[r.length - 1] != 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(r.body.data() + from), r.length - 1 - from);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Paths a successful open may name outside the temporary directory: the loader's and
// the sanitizer runtime's own files, and the long-path mark that keeps a path's end.
constexpr std::array<std::string_view, 6> kOutsidePrefixes{"/etc/", "/lib", "/usr/", "/proc/", "/dev/", "/..."};

bool is_open_function(std::uint8_t f) {
  namespace fn = capture_log::fn;
  return f == fn::create || f == fn::open || f == fn::create_unique || f == fn::extended_open;
}

/// A marker's delete record names it in the program's working directory.
bool is_marker(const std::string& name, std::string_view marker) {
  return name.size() > marker.size() && name.ends_with(marker) && name[name.size() - marker.size() - 1] == '/';
}

}  // namespace

/// Checks every record's form; returns the records from the program's begin marker on.
std::vector<Seen> check_log(const std::string& log_path, const std::string& top) {
  std::vector<Seen> seen;
  namespace fn = capture_log::fn;
  std::FILE* file = std::fopen(log_path.c_str(), "rb");
  if (file == nullptr) violation("no capture log was written", top);
  auto source = std::make_unique<capture_log::ByteSource>(file);
  capture_log::RawRecord r;
  std::size_t index = 0;
  bool program_started = false;
  bool listing_seen = false;
  for (;; ++index) {
    capture_log::ReadStatus status = capture_log::read_record(*source, r);
    if (status == capture_log::ReadStatus::end) break;
    std::string where = "record " + std::to_string(index) + " (function " + std::to_string(r.function()) +
                        ", length " + std::to_string(r.length) + "): ";
    if (status != capture_log::ReadStatus::record) violation(where + "a length byte without a body", top);
    if (r.length < 5 || r.length > capture_log::kMaxLength) violation(where + "length out of range", top);
    if (r.bytes_read != r.length) violation(where + "cut short", top);
    std::uint8_t f = r.function();
    if (index == 0 && f != fn::time_stamp) violation(where + "the log does not begin with a time stamp", top);
    if (index > 0 && f == fn::time_stamp) violation(where + "a second time stamp", top);
    std::size_t expected = 0;  // the exact length of a fixed-size kind
    switch (f) {
      case fn::time_stamp:
      case fn::read:
      case fn::write:
        expected = 9;
        break;
      case fn::close:
      case fn::lseek:
        expected = 7;
        break;
      case fn::lock:
        expected = 8;
        if (r.data()[2] > 1) violation(where + "lock mode neither 0 nor 1", top);
        break;
      case fn::find_next:
        expected = 5;
        if (!listing_seen) violation(where + "a find next before any find first", top);
        break;
      case fn::remove:
      case fn::exec:
      case fn::find_first: {
        std::optional<std::string> name = record_text(r, 5);
        if (!name || name->size() > capture_log::kMaxNameRecordPath) violation(where + "bad name", top);
        if (f == fn::remove && is_marker(*name, kBeginMarker)) program_started = true;
        if (f == fn::find_first) listing_seen = true;
        break;
      }
      case fn::create:
      case fn::open:
      case fn::create_unique:
      case fn::extended_open: {
        std::optional<std::string> path = record_text(r, 7);
        if (!path || path->size() > capture_log::kMaxFullPath) violation(where + "bad open path", top);
        // Only opens that succeeded are recorded, and a program this short never holds
        // all 255 entries at once: every open gets one.
        std::uint8_t entry = r.data()[1];
        if (entry >= platform::linux_capture::SystemFileTable::kEntries)
          violation(where + "an open without a system file table entry", top);
        if (!program_started) break;
        // A file the program opened is named by its full path, and that lies inside.
        bool inside = path->rfind(top + "/", 0) == 0;
        for (std::string_view prefix : kOutsidePrefixes) inside = inside || path->rfind(prefix, 0) == 0;
        if (!inside) violation(where + "open path outside the working directory: " + *path, top);
        break;
      }
      default:
        violation(where + "a function the capture never writes", top);
    }
    if (expected != 0 && r.length != expected) violation(where + "wrong length for its kind", top);
    if (program_started) {
      Seen one{f, r.data()[0], r.data()[1], 0, false};
      if (f == fn::read || f == fn::write) one.count = capture_log::decode_fixed16(r.data() + 2);
      if (f == fn::remove) one.call_marker = is_marker(record_text(r, 5).value_or(std::string()), kCallMarker);
      if (is_open_function(f)) one.path_hash = text_hash(record_text(r, 7).value_or(std::string()));
      seen.push_back(one);
    }
  }
  std::fclose(file);
  if (!program_started) violation("the program's begin marker is missing from the log", top);
  return seen;
}

namespace {

std::size_t count_of(const std::vector<Seen>& records, std::uint8_t function) {
  std::size_t n = 0;
  for (const Seen& r : records) n += r.function == function ? 1 : 0;
  return n;
}

std::uint64_t bytes_of(const std::vector<Seen>& records, std::uint8_t function) {
  std::uint64_t n = 0;
  for (const Seen& r : records) n += r.function == function ? r.count : 0;
  return n;
}

/// Records a transfer of `bytes` makes: one per 65535 bytes, at least one.
std::size_t parts_of(std::uint64_t bytes) { return bytes == 0 ? 1 : static_cast<std::size_t>((bytes + 65534) / 65535); }

/// The write records of one write call: how many, and the bytes they carry.
struct WriteParts {
  std::size_t records = 0;
  std::uint64_t bytes = 0;
};

/// A write is recorded as a DOS program's calls of at most 65535 bytes would have made
/// it: all of one asking no more than 65535, whatever came of it; of a larger one the
/// parts it moved whole, then the one it fell short in with all that part asked (a write
/// that failed or moved nothing: one part).
WriteParts write_parts(std::uint64_t asked, std::int64_t result) {
  constexpr std::uint64_t kPart = 65535, kMostOneCallMoves = 0x7FFFF000;
  if (asked > kMostOneCallMoves) asked = kMostOneCallMoves;
  std::uint64_t moved = result > 0 ? static_cast<std::uint64_t>(result) : 0;
  std::uint64_t bytes = asked;
  if (asked > kPart && moved < asked) {
    std::uint64_t whole = moved / kPart * kPart;
    bytes = whole + (asked - whole < kPart ? asked - whole : kPart);
  }
  return {parts_of(bytes), bytes};
}

/// The open record a successful open of a plain file makes, by its flags: the open flags'
/// function (O_TMPFILE 5Ah, O_CREAT with O_TRUNC or O_EXCL 3Ch, O_CREAT 6Ch, else 3Dh).
/// The capture's own is Translation::record_open (platform/linux/capture/translation.cpp)
/// and the strace model's is in tests/capture/strace_rules.cpp; each is written apart on
/// purpose, so a checker cannot share the fault it is there to find.
std::uint8_t open_function(std::uint64_t flags) {
  namespace fn = capture_log::fn;
  if ((flags & O_TMPFILE) == O_TMPFILE) return fn::create_unique;
  if ((flags & O_CREAT) != 0) return (flags & (O_TRUNC | O_EXCL)) != 0 ? fn::create : fn::extended_open;
  return fn::open;
}

/// Closes, writes, seeks and locks of the standard handles (descriptors 0 to 2, as the
/// kernel takes the argument: its low 32 bits) are not logged; a bad descriptor is no
/// standard handle, whatever its low bits.
bool above_standard(std::int64_t fd) {
  std::int32_t descriptor = static_cast<std::int32_t>(fd);
  return descriptor < 0 || descriptor > 2;
}

/// A descriptor above the standard handles whose calls may make records: a negative
/// number is no descriptor, and its calls make none.
bool handle_number(std::int64_t fd) { return static_cast<std::int32_t>(fd) > 2; }

/// The entry a read of a standard handle carries when no open the log holds put the
/// handle's file there (a pipe, a terminal): one no open record ever gives.
constexpr std::uint8_t kStandardDevice = 254;

bool is_handle_function(std::uint8_t f) {
  namespace fn = capture_log::fn;
  return f == fn::close || f == fn::read || f == fn::write || f == fn::lseek || f == fn::lock;
}

/// A pipe's descriptor in a Table: a channel, which the capture meets in use (it does not
/// follow pipe2) and never logs; a dup of it is one too. A directory's or a path
/// reference's descriptor is followed as one: no handle record carries it either.
constexpr std::uint16_t kChannel = 0x100;
using Table = std::map<std::int64_t, std::uint16_t>;  // descriptor -> entry, or kChannel
using Tables = std::map<std::int32_t, std::shared_ptr<Table>>;  // by process, the living ones

/// The records after a process's last marker: the kernel's closes of what it still held.
/// Nothing when another living process uses its table (a CLONE_FILES child, its parent);
/// otherwise one real close for each file no living process holds, with the handle of
/// its highest descriptor, unless that is a standard handle (and standard handles are not
/// followed as files). Descriptors the model does not follow may add closes, never of a
/// file another process holds.
template <typename Expect>
void check_end(const std::vector<Seen>& records, const Tables& tables, std::int32_t pid, bool own_handles,
               bool standard_files, const Expect& expect) {
  namespace fn = capture_log::fn;
  const std::shared_ptr<Table>& table = tables.at(pid);
  std::set<std::uint8_t> held_elsewhere;
  for (const auto& [other_pid, other] : tables) {
    if (other_pid == pid) continue;
    if (other == table) {
      expect(records.empty(), "records at the end of a process whose table a living process uses");
      return;
    }
    for (const auto& [fd, entry] : *other) {
      if (entry != kChannel) held_elsewhere.insert(static_cast<std::uint8_t>(entry));
    }
  }
  std::set<std::uint8_t> closed;
  for (const Seen& r : records) {
    expect(r.function == fn::close && r.entry != capture_log::kNoSftEntry,
           "a record other than a real close at the end of a process");
    expect(closed.insert(r.entry).second, "entry " + std::to_string(r.entry) + " closed twice at the end of a process");
    expect(held_elsewhere.count(r.entry) == 0,
           "entry " + std::to_string(r.entry) + " closed at the end of a process while a living one holds it");
  }
  std::map<std::uint8_t, std::int64_t> highest;  // entry -> its highest descriptor here
  for (const auto& [fd, entry] : *table) {
    if (entry != kChannel) highest[static_cast<std::uint8_t>(entry)] = fd;
  }
  for (const auto& [entry, fd] : highest) {
    if (held_elsewhere.count(entry) != 0 || (!above_standard(fd) && !standard_files)) continue;
    bool found = false;
    for (const Seen& r : records) {
      if (r.function != fn::close || r.entry != entry) continue;
      found = true;
      if (own_handles)
        expect(r.handle == fd, "the end's close of entry " + std::to_string(entry) + " carries handle " +
                                   std::to_string(r.handle) + ", not its last descriptor " + std::to_string(fd));
    }
    expect(found, "no close at the end of a process for descriptor " + std::to_string(fd) + " (entry " +
                      std::to_string(entry) + ")");
  }
}

}  // namespace

namespace {

/// One call held against the records after its marker, with its process's table of
/// descriptors (which the checks of the calls that change it change) and the predicates
/// the checks share.
struct CallCheck {
  const JournalEntry& e;
  const std::vector<Seen>& records;
  Tables& tables;
  std::shared_ptr<Table>& table;  ///< the process's, in `tables`
  const std::string& top;
  const bool standard_files;
  const std::size_t journal_index;
  const Op op = static_cast<Op>(e.op);
  const std::string where = "call " + std::to_string(journal_index) + " (op " + std::to_string(e.op) + ", result " +
                            std::to_string(e.result) + "): ";
  // A descriptor up to 254 is its own handle while no descriptor above 254 may have
  // been lent that number; past that the model does not follow handles.
  const bool own_handles = table->empty() || table->rbegin()->first <= 254;
  const bool ok = e.result >= 0;

  void expect(bool holds, const std::string& what) const {
    if (!holds) violation(where + what, top);
  }
  // How many of this process's descriptors refer to `entry`. Other processes may hold
  // it too (the model does not know when they end): then a close may close nothing.
  std::size_t users_here(std::uint8_t entry) const {
    std::size_t n = 0;
    for (const auto& [fd, known] : *table) n += known == entry ? 1 : 0;
    return n;
  }
  // A pipe's descriptor above the standard handles: no record of any kind carries it.
  bool channel(std::int64_t fd) const {
    auto known = table->find(fd);
    return above_standard(fd) && fd >= 0 && known != table->end() && known->second == kChannel;
  }
  // With standard handles followed as files, one the model knows to hold a file (one
  // of its opens put there) is that file: its calls make records as any handle's. One
  // the model does not know (the program's output file, opened before it began) may or
  // may not make them.
  bool standard_file(std::int64_t fd) const {
    auto known = table->find(fd);
    return standard_files && !above_standard(fd) && known != table->end() && known->second != kChannel;
  }
  bool unknown_standard(std::int64_t fd) const {
    return standard_files && !above_standard(fd) && table->count(fd) == 0;
  }
  // A descriptor whose calls make records: above the standard handles and no pipe's, or
  // a standard handle followed as its file.
  bool recorded(std::int64_t fd) const { return (handle_number(fd) && !channel(fd)) || standard_file(fd); }

  void entries();
  void open();
  void read();
  void write();
  void seek_or_lock();
  void close();
  void close_range();
  void duplicate();
  void directory();
  void copy();
  void exec();
  void process();
};

// The entry of every handle record of a descriptor this call used and the model
// knows; a close of a descriptor whose entry another one still holds closes nothing
// (entry FFh).
void CallCheck::entries() {
  namespace fn = capture_log::fn;
  for (const Seen& r : records) {
    // A range's closes are held against the range below, descriptor by descriptor.
    if (!is_handle_function(r.function) || !own_handles || op == Op::close_range) continue;
    for (std::int64_t fd : e.fd) {
      auto known = fd >= 0 ? table->find(fd) : table->end();
      if (known == table->end() || fd != r.handle) continue;
      if (known->second == kChannel) {
        // At a standard handle's number a pipe is that handle, logged by its rules: its
        // reads are of the standard device.
        if (above_standard(fd)) violation(where + "a record of pipe descriptor " + std::to_string(fd), top);
        if (r.function == fn::read && r.entry != kStandardDevice)
          violation(where + "a read of a pipe on standard handle " + std::to_string(fd) + " with entry " +
                        std::to_string(r.entry), top);
        continue;
      }
      std::uint8_t want = static_cast<std::uint8_t>(known->second);
      if (r.function == fn::close) {
        if (users_here(known->second) > 1) want = capture_log::kNoSftEntry;
        if (r.entry == capture_log::kNoSftEntry) continue;
      }
      if (r.entry != want)
        violation(where + "handle " + std::to_string(fd) + " recorded with entry " + std::to_string(r.entry) +
                      ", expected entry " + std::to_string(want), top);
    }
  }
}

void CallCheck::open() {
  std::size_t opens = 0;
  for (const Seen& r : records) opens += is_open_function(r.function) ? 1 : 0;
  if (!ok || e.kind != kRegular) {
    expect(opens == 0, "an open record for an open that failed or gave no plain file");
    // A directory or a path reference makes no transfer, seek, lock or close record,
    // as a pipe makes none: the model follows it as one.
    if (ok) (*table)[e.result] = kChannel;
    return;
  }
  expect(opens == 1 && records.size() == 1, "not exactly one record for a successful open");
  expect(records[0].function == open_function(e.extra[0]), "the open record's function does not fit its flags");
  if (own_handles && e.result <= 254) {
    expect(records[0].handle == e.result, "the open record's handle is not the descriptor");
  } else {
    expect(records[0].handle >= 3 && records[0].handle <= 254, "a high descriptor's handle is not one of its own");
  }
  expect(e.path_hash == 0 || records[0].path_hash == e.path_hash, "the open record's path is not the file's full path");
  (*table)[e.result] = records[0].entry;
}

void CallCheck::read() {
  namespace fn = capture_log::fn;
  bool positioned = op == Op::pread || op == Op::preadv ||
                    (op == Op::preadv2 && static_cast<std::int64_t>(e.extra[1]) != -1);
  positioned = positioned && (handle_number(e.fd[0]) || standard_file(e.fd[0]));
  if (channel(e.fd[0])) {
    expect(records.empty(), "records of a read of a pipe");
    return;
  }
  if (!unknown_standard(e.fd[0]))
    expect(count_of(records, fn::lseek) == (positioned ? 1u : 0u), "a positional read's seek record");
  if (ok) {
    expect(bytes_of(records, fn::read) == static_cast<std::uint64_t>(e.result), "read bytes do not add up");
    expect(count_of(records, fn::read) == parts_of(static_cast<std::uint64_t>(e.result)), "read split wrongly");
  } else {
    expect(count_of(records, fn::read) == 0, "a read record for a read that failed");
  }
}

void CallCheck::write() {
  namespace fn = capture_log::fn;
  bool positioned = op == Op::pwrite || op == Op::pwritev ||
                    (op == Op::pwritev2 && static_cast<std::int64_t>(e.extra[1]) != -1);
  if (unknown_standard(e.fd[0])) return;
  if (!recorded(e.fd[0])) {
    expect(records.empty(), "a record of a write to a standard handle or a pipe");
    return;
  }
  expect(count_of(records, fn::lseek) == (positioned ? 1u : 0u), "a positional write's seek record");
  expect(positioned == (!records.empty() && records[0].function == fn::lseek), "a positional write's seek is not first");
  const WriteParts want = write_parts(e.extra[0], e.result);
  expect(bytes_of(records, fn::write) == want.bytes,
         "written bytes " + std::to_string(bytes_of(records, fn::write)) + " for a write asking " +
             std::to_string(e.extra[0]) + ", expected " + std::to_string(want.bytes));
  expect(count_of(records, fn::write) == want.records, "write split wrongly");
}

// A seek, a record lock or a whole-file lock: one record where the handle's calls are
// recorded, none elsewhere (and none for a lock's query).
void CallCheck::seek_or_lock() {
  namespace fn = capture_log::fn;
  if (unknown_standard(e.fd[0])) return;
  switch (op) {
    case Op::lseek:
      expect(records.size() == (recorded(e.fd[0]) ? 1u : 0u) && count_of(records, fn::lseek) == records.size(),
             "seek records do not fit the handle");
      break;
    case Op::fcntl_lock: {
      bool lock = e.extra[0] != F_GETLK && e.extra[0] != F_OFD_GETLK && recorded(e.fd[0]);
      expect(count_of(records, fn::lock) == (lock ? 1u : 0u), "lock records do not fit the command");
      break;
    }
    default:  // flock
      expect(records.size() == (recorded(e.fd[0]) ? 1u : 0u) && count_of(records, fn::lock) == records.size(),
             "lock records do not fit the handle");
      break;
  }
}

void CallCheck::close() {
  namespace fn = capture_log::fn;
  if (channel(e.fd[0])) {
    expect(records.empty(), "a record of a pipe's close");
  } else if (table->count(e.fd[0]) != 0 && (above_standard(e.fd[0]) || standard_file(e.fd[0]))) {
    expect(records.size() == 1 && records[0].function == fn::close, "not exactly one close record");
  }
  table->erase(e.fd[0]);
}

void CallCheck::close_range() {
  namespace fn = capture_log::fn;
  if (!ok) return;
  if ((e.extra[0] & CLOSE_RANGE_UNSHARE) != 0) table = std::make_shared<Table>(*table);
  if ((e.extra[0] & CLOSE_RANGE_CLOEXEC) != 0) return;
  // Each known descriptor in the range, lowest first, gets the close a close() would
  // give it: one that closes nothing while another descriptor here still holds its
  // entry (another process may hold it too, so a last one may also close nothing).
  std::vector<std::int64_t> closing;
  for (auto it = table->lower_bound(e.fd[0]); it != table->end() && it->first <= e.fd[1]; ++it) {
    closing.push_back(it->first);
  }
  // (Descriptors the model does not follow add closes of their own: only the known
  // ones' are held to account.)
  for (std::int64_t fd : closing) {
    const std::uint16_t known = table->at(fd);
    const std::uint8_t entry = static_cast<std::uint8_t>(known);
    const bool last_here = users_here(entry) == 1;
    const bool logged = above_standard(fd) || standard_file(fd);
    table->erase(fd);
    if (!logged || !own_handles) continue;
    auto r = std::find_if(records.begin(), records.end(),
                          [&](const Seen& s) { return s.function == fn::close && s.handle == fd; });
    if (known == kChannel) {
      expect(r == records.end(), "a close record for pipe descriptor " + std::to_string(fd) + " of the range");
      continue;
    }
    if (r == records.end()) {
      expect(false, "no close record for descriptor " + std::to_string(fd) + " of the range");
      continue;
    }
    expect(r->entry == capture_log::kNoSftEntry || (last_here && r->entry == entry),
           "descriptor " + std::to_string(fd) + " of the range closed with entry " + std::to_string(r->entry));
  }
}

void CallCheck::duplicate() {
  if (!ok || e.result == e.fd[0]) return;
  auto from = table->find(e.fd[0]);
  if (from != table->end()) {
    (*table)[e.result] = from->second;
  } else {
    table->erase(e.result);
  }
}

void CallCheck::directory() {
  namespace fn = capture_log::fn;
  switch (op) {
    case Op::unlink:
      expect(records.size() == 1 && records[0].function == fn::remove, "not exactly one delete record");
      break;
    case Op::unlinkat:
      // EBADF: a relative name through a folder descriptor that is not open, which names
      // no file at all.
      expect(count_of(records, fn::remove) == ((e.extra[0] & AT_REMOVEDIR) != 0 || e.result == -EBADF ? 0u : 1u),
             "delete records do not fit the flags");
      break;
    case Op::getdents:
      // One record per entry returned: a find first for a listing's first, then find nexts.
      expect(count_of(records, fn::find_first) + count_of(records, fn::find_next) == (ok ? e.extra[0] : 0),
             "find records do not match the entries returned");
      expect(count_of(records, fn::find_first) <= 1, "more than one find first for one call");
      break;
    default:  // mkdir
      break;
  }
}

void CallCheck::copy() {
  namespace fn = capture_log::fn;
  if (ok) {
    std::uint64_t moved = static_cast<std::uint64_t>(e.result);
    // Only the files' sides of a copy through a pipe.
    expect(bytes_of(records, fn::read) == (channel(e.fd[0]) ? 0 : moved) &&
               (unknown_standard(e.fd[1]) || bytes_of(records, fn::write) == (recorded(e.fd[1]) ? moved : 0)),
           "copied bytes do not add up");
    // A copy that moved nothing is the end of its source: no write was made.
    expect(moved != 0 || count_of(records, fn::write) == 0, "a write record for a copy that moved nothing");
  } else {
    expect(count_of(records, fn::read) + count_of(records, fn::write) == 0, "transfer records for a failed copy");
  }
}

void CallCheck::exec() {
  // A program that is not there was looked for, not executed; a name that could
  // not be read named none.
  if (e.result == -ENOENT || e.result == -ENOTDIR || e.result == -EFAULT) {
    expect(records.empty(), "an exec record for a program that is not there");
  } else {
    expect(records.size() == 1 && records[0].function == capture_log::fn::exec, "not exactly one exec record");
  }
}

// A fork passes its table on, shared or copied; a pipe's ends are channels; a process's
// end closes what it alone held, and its table goes with it.
void CallCheck::process() {
  switch (op) {
    case Op::fork:
      if (ok && e.kind != 0) {
        tables[static_cast<std::int32_t>(e.result)] = e.kind == kShared ? table : std::make_shared<Table>(*table);
      }
      break;
    case Op::pipe:
      if (ok) {
        (*table)[e.fd[0]] = kChannel;
        (*table)[e.fd[1]] = kChannel;
      }
      break;
    default: {  // end
      check_end(records, tables, e.pid, own_handles, standard_files,
                [this](bool holds, const std::string& what) { expect(holds, what); });
      tables.erase(e.pid);  // `table` with it: nothing after this may use it
      break;
    }
  }
}

}  // namespace

/// Holds the log, cut into calls at their markers, against the journal of what the
/// program did. Each process's descriptors are followed here independently of the
/// tracer: a descriptor takes its entry from the record of the open that made it, dup
/// and fork pass it on, close and close_range end it. Every handle record of a
/// descriptor known so must carry that entry; transfers must add up to what the kernel
/// answered (reads, copies), or as far as the DOS calls of a write would have got; a
/// pipe's descriptors (and dups of them) make no record at all. A
/// process's end closes each file it held that no living process holds, and no other.
void check_calls(const std::vector<Seen>& seen, const Journal& journal, const std::string& top,
                 bool standard_files) {
  std::vector<std::vector<Seen>> calls;
  for (const Seen& r : seen) {
    if (r.call_marker) {
      calls.emplace_back();
    } else if (!calls.empty()) {
      calls.back().push_back(r);
    }
  }
  if (calls.size() != journal.count)
    violation(std::to_string(calls.size()) + " call markers in the log for " + std::to_string(journal.count) +
                  " calls made", top);

  Tables tables;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const JournalEntry& e = journal.entries[i];
    std::shared_ptr<Table>& table = tables[e.pid];
    if (!table) table = std::make_shared<Table>();
    CallCheck call{.e = e, .records = calls[i], .tables = tables, .table = table, .top = top,
                         .standard_files = standard_files, .journal_index = i};
    call.entries();
    if (!e.done) {
      // An exec that worked: the loader's records follow, and the new program ends in
      // them; its table (its own from the exec on) is no longer the model's to follow.
      tables.erase(e.pid);
      continue;
    }
    switch (call.op) {
      case Op::open:
      case Op::openat:
      case Op::openat2:
      case Op::creat:
        call.open();
        break;
      case Op::read:
      case Op::readv:
      case Op::pread:
      case Op::preadv:
      case Op::preadv2:
        call.read();
        break;
      case Op::write:
      case Op::pwrite:
      case Op::writev:
      case Op::pwritev:
      case Op::pwritev2:
        call.write();
        break;
      case Op::lseek:
      case Op::fcntl_lock:
      case Op::flock:
        call.seek_or_lock();
        break;
      case Op::close:
        call.close();
        break;
      case Op::close_range:
        call.close_range();
        break;
      case Op::dup:
      case Op::dup2:
      case Op::dup3:
      case Op::fcntl_dupfd:
        call.duplicate();
        break;
      case Op::unlink:
      case Op::unlinkat:
      case Op::getdents:
      case Op::mkdir:
        call.directory();
        break;
      case Op::copy_file_range:
      case Op::sendfile:
      case Op::splice:
        call.copy();
        break;
      case Op::execve:
      case Op::execveat:
        call.exec();
        break;
      case Op::fork:
      case Op::pipe:
      case Op::end:
        call.process();
        break;
    }
  }
}

}  // namespace syscall_fuzz
