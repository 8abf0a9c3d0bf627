/*
 * Turns a capture log into a list of file calls and replays them, timed, in a folder of its own.
 * read_plan hands the records in order to a PlanMaker, which maps logged names to folders and
 * files, follows the SFT entries and works out what must lie in the folder before the first call.
 * run_replay makes that state, issues the calls one by one and times them, and replay_drive wraps
 * a run with clean-up and the console, log and spreadsheet output. Folders, files and entries
 * refer to one another by index, so vectors that describe the same thing must grow together.
 * finish has to follow the last record, since sizes and listing lengths are settled only then.
 */
#include "benchmark/log_replay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "capture/capture_log.h"
#include "common/program_exit.h"
#include "common/shown_name.h"

namespace mimetra::replay {

// Indexed by the numeric value of Call through kind_index, so the order here must stay that of the
// enum. The names appear in error messages, the table and the spreadsheet's column heads.
const std::array<const char*, kCallKinds> kCallNames{"open", "create",    "read",      "write", "seek", "close",
                                                     "delete", "find first", "find next", "lock", "exec"};

namespace {

namespace fn = capture_log::fn;

// Both the plan's slots_ and the replay's fd_of and position have this size, so an entry number
// from a record is compared with it before it may index them.
constexpr std::size_t kSlots = 255;  // SFT entries 0 to 254; 255 names no system file

std::size_t kind_index(Call call) { return static_cast<std::size_t>(call); }

/// A text of the record from body offset `from`, up to its zero byte or the record's end.
std::string_view text_at(const capture_log::RawRecord& r, std::size_t from) {
  // The record may state a length beyond what the body buffer holds; the smaller of the two bounds
  // the search. A text that would begin at or past that bound is empty.
  std::size_t end = std::min<std::size_t>(r.length, capture_log::kBodyBuffer);
  if (from >= end) return {};
  const char* begin = reinterpret_cast<const char*>(r.body.data() + from);
  const void* zero = std::memchr(begin, '\0', end - from);
  return {begin, zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - begin) : end - from};
}

// Only the part before the first dot counts, in either case: "nul.txt" gives the base "NUL" and is
// a device. "COM1" to "COM9" match, but "COM0" fails the digit test and "COM10" the length test.
bool is_dos_device(std::string_view leaf) {
  std::string base(leaf.substr(0, leaf.find('.')));
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const char* device : {"CON", "NUL", "PRN", "AUX", "CLOCK$"})
    if (base == device) return true;
  return base.size() == 4 && (base.starts_with("LPT") || base.starts_with("COM")) && base[3] >= '1' && base[3] <= '9';
}

/// The file system's limit on one name in a folder.
constexpr std::size_t kLongestLeaf = 255;

}  // namespace

// Resolves a logged name to the parts of a path below the replay folder. "C:\DOS\..\A.TXT" first
// gives "C", then "DOS" is added and taken off again by "..", which leaves "C" and "A.TXT". On a
// refusal the parts may be half filled, so callers look at refusal first.
MappedName map_name(std::string_view logged) {
  MappedName out;
  if (logged.empty()) {
    out.refusal = "unnamed entries";
    return out;
  }
  bool drive = logged.size() >= 2 && logged[1] == ':' &&
               ((logged[0] >= 'A' && logged[0] <= 'Z') || (logged[0] >= 'a' && logged[0] <= 'z'));
  bool absolute = drive || logged[0] == '/' || logged[0] == '\\';
  std::string_view rest = logged;
  if (drive) {
    // The drive letter becomes the topmost folder, in upper case, so that "c:" and "C:" lead to
    // the same place. The other parts keep the case they were logged in.
    out.parts.emplace_back(1, static_cast<char>(logged[0] >= 'a' ? logged[0] - 32 : logged[0]));
    rest.remove_prefix(2);
  }
  // A DOS name separates with either slash; a Linux name only with '/', and a backslash
  // there is a character of the name like any other.
  const bool dos = drive || logged.find('/') == std::string_view::npos;
  // The number of parts that ".." must not take away: 1 after a drive letter, else 0. Without it
  // "C:\..\X" would leave the folder of drive C.
  const std::size_t top = out.parts.size();
  while (!rest.empty()) {
    std::size_t cut = dos ? rest.find_first_of("/\\") : rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.parts.size() > top) {
        out.parts.pop_back();
      } else if (!absolute) {
        // An absolute name stays at its root when it climbs too far, so "/../a" becomes "a". For a
        // relative one the place above is unknown, and "../a" is refused.
        out.refusal = "names that climb out of the replay folder";
        return out;
      }
      continue;
    }
    if (part.size() > kLongestLeaf) {
      out.refusal = "names with a part too long for a file system";
      return out;
    }
    out.parts.emplace_back(part);
  }
  // Tested after ".." is resolved, so "/tmp/../dev/null" is caught as well. A relative "dev/null"
  // is kept as an ordinary name.
  if (!drive && !out.parts.empty() && absolute) {
    const std::string& first = out.parts.front();
    if (first == "dev" || first == "proc" || first == "sys") {
      out.refusal = "devices and system files (/dev, /proc, /sys)";
      return out;
    }
  }
  // A name without any slash counts as a DOS name too, so a bare "nul" is refused, while
  // "/tmp/nul" passes.
  if ((drive || dos) && !out.parts.empty() && is_dos_device(out.parts.back())) out.refusal = "DOS devices";
  return out;
}

namespace {

/// Reads the records in order, keeping the log's SFT entries as TALLYRO's replay does, and
/// turns each into a call of the plan or a reason it is left out.
class PlanMaker {
 public:
  // Folder 0 is the replay folder itself, filed under the empty path that joined gives for no
  // parts. listed_ gets an entry for each folder added, here and in folder().
  explicit PlanMaker(Plan& plan) : plan_(plan) {
    plan_.folders.push_back(ReplayFiles::Folder{});
    folder_of_[""] = 0;
    listed_.push_back(0);
  }

  void record(const capture_log::RawRecord& r) {
    const std::uint8_t code = r.function();
    switch (code) {
      case fn::time_stamp:
        return;
      case fn::records_lost:
        // One such record stands for many: its data hold the number lost, which is added in place
        // of 1.
        leave("records the capture lost", {}, capture_log::decode_fixed32(r.data()));
        return;
      case fn::create:
      case fn::create_unique:
      case fn::open:
      case fn::extended_open:
        open(r, code == fn::create || code == fn::create_unique);
        return;
      case fn::close:
        close(r.body[6]);
        return;
      case fn::lseek:
        seek(r.body[6]);
        return;
      case fn::read:
      case fn::write:
        transfer(r.body[6], code == fn::write, capture_log::decode_fixed16(r.body.data() + 7));
        return;
      case fn::remove:
        remove(text_at(r, 5));
        return;
      case fn::exec:
        // Programs are not started again: the record is counted but makes no op. run_replay later
        // copies this count into its figures.
        ++plan_.log_calls[kind_index(Call::exec)];
        return;
      case fn::find_first:
        find_first(text_at(r, 5));
        return;
      case fn::find_next:
        find_next();
        return;
      case fn::lock:
        lock(r.body[6], r.body[7]);
        return;
      default:
        break;
    }
    // The FCB functions are taken as one unbroken range of codes, so this comparison relies on
    // their numeric order.
    if (code >= fn::fcb_open && code <= fn::fcb_block_write) {
      leave("FCB calls (DOS only)", {});
      return;
    }
    // The code is part of the text, and leave groups by text, so each unknown function gets a
    // count of its own.
    char reason[48];
    std::snprintf(reason, sizeof reason, "records of unknown function %02Xh", code);
    leave(reason, {});
  }

  // To be called once, after the last record: it relies on final prepared sizes and final listing
  // lengths, and adds to prepared_bytes.
  void finish() {
    // The listing entries a folder has from the start: its prepared files and folders,
    // and "." and "..", which a listing returns as well.
    std::vector<std::uint64_t> present(plan_.folders.size(), 2);
    // Starts at 1 because the top folder is an entry of no other folder in the plan.
    for (std::size_t i = 1; i < plan_.folders.size(); ++i) ++present[plan_.folders[i].parent];
    for (const ReplayFiles::File& file : plan_.files)
      if (file.prepared_size) ++present[file.folder];
    // Fillers make up the difference, so that the logged number of find next calls finds entries
    // to return. With one subfolder and two prepared files a folder has 2 + 1 + 2 = 5 entries; a
    // log that listed 9 needs 4 fillers.
    for (std::size_t i = 0; i < plan_.folders.size(); ++i)
      if (listed_[i] > present[i]) plan_.folders[i].fillers = listed_[i] - present[i];
    for (const ReplayFiles::File& file : plan_.files) plan_.prepared_bytes += file.prepared_size.value_or(0);
  }

  void leave(const std::string& reason, std::string_view name, std::uint64_t count = 1) {
    // The map holds the position in left_out, which therefore keeps the order in which reasons
    // first came up. The size is read before the push, so it is the index of the new element.
    auto [it, added] = left_index_.try_emplace(reason, plan_.left_out.size());
    // The name that comes with the first record of a reason is kept as its example; later ones add
    // to the count alone.
    if (added) plan_.left_out.push_back(LeftOut{reason, 0, std::string(name)});
    plan_.left_out[it->second].count += count;
  }

 private:
  // What the log says of one SFT entry. It is open on a file (file >= 0), open on a name left out
  // (left_out), or closed (neither); resetting it to Slot{} closes it.
  struct Slot {
    std::int64_t file = -1;  ///< the file open on the entry, -1 none
    bool left_out = false;   ///< opened on a name the replay leaves out
    bool sequential = true;  ///< no seek since the open: the position is known
    std::uint64_t position = 0;     ///< from the open, while sequential; else from the last seek
    std::int64_t pending_seek = -1;  ///< the seek whose transfer has not come yet
  };

  // Appends a call and counts it, which keeps log_calls in step with ops. The target is a folder's
  // index for the two find calls and a file's index otherwise; size is a byte count, except for
  // locks, where it carries the mode.
  void add(Call call, std::uint8_t slot, std::uint32_t target, std::uint32_t size = 0) {
    plan_.ops.push_back(Op{call, slot, target, size});
    ++plan_.log_calls[kind_index(call)];
  }

  // Gives the key used in folder_of_ and file_of_: the parts "C" and "DOS" with n = 2 give
  // "C/DOS", and n = 0 gives the empty path of the top folder.
  static std::string joined(const std::vector<std::string>& parts, std::size_t n) {
    std::string path;
    for (std::size_t i = 0; i < n; ++i) path += (i ? "/" : "") + parts[i];
    return path;
  }

  /// The folder of the first `n` parts, made in the plan with those above it; -1 when a
  /// file of the plan has one of those names.
  std::int64_t folder(const std::vector<std::string>& parts, std::size_t n) {
    std::uint32_t at = 0;
    for (std::size_t i = 1; i <= n; ++i) {
      std::string path = joined(parts, i);
      auto found = folder_of_.find(path);
      if (found != folder_of_.end()) {
        at = found->second;
        continue;
      }
      // A path stands for a file or for a folder, not both. Folders already added for the parts
      // above stay in the plan.
      if (file_of_.contains(path)) return -1;
      // The parent is in the plan before its child, so a parent's index is below that of the
      // folders in it.
      plan_.folders.push_back(ReplayFiles::Folder{at, parts[i - 1], 0});
      listed_.push_back(0);
      at = static_cast<std::uint32_t>(plan_.folders.size() - 1);
      folder_of_.emplace(std::move(path), at);
    }
    return at;
  }

  /// The file a logged name maps to, added to the plan at its first use; -1 (counted) when
  /// it is left out.
  std::int64_t file(std::string_view logged) {
    MappedName mapped = map_name(logged);
    // Names such as "/" or "." resolve to no parts at all. They must be stopped here, because the
    // code below takes the last part as the file's own name.
    if (!mapped.refusal && mapped.parts.empty()) mapped.refusal = "names of no file (the top folder)";
    if (mapped.refusal) {
      leave(mapped.refusal, logged);
      return -1;
    }
    std::string path = joined(mapped.parts, mapped.parts.size());
    if (auto found = file_of_.find(path); found != file_of_.end()) return found->second;
    // A path already known as a folder cannot become a file; otherwise the folders above it are
    // added, and -1 comes back if one of them is a file.
    std::int64_t in = folder_of_.contains(path) ? -1 : folder(mapped.parts, mapped.parts.size() - 1);
    if (in < 0) {
      leave("names used both as a file and as a folder", logged);
      return -1;
    }
    plan_.files.push_back(ReplayFiles::File{static_cast<std::uint32_t>(in), mapped.parts.back(), std::nullopt});
    plan_.file_paths.push_back(path);
    // These three vectors run parallel to plan_.files and must grow with it. The file starts as
    // neither existing nor seen; its caller decides whether it has to be prepared.
    exists_.push_back(false);
    seen_.push_back(false);
    size_.push_back(0);
    auto index = static_cast<std::uint32_t>(plan_.files.size() - 1);
    file_of_.emplace(std::move(path), index);
    return index;
  }

  /// The file was there before the capture: the replay makes it beforehand.
  void prepare(std::uint32_t f) {
    // A prepared_size that has a value, even 0, marks the file as made beforehand; transfer raises
    // it when reads show that more was there.
    plan_.files[f].prepared_size = 0;
    exists_[f] = true;
    size_[f] = 0;
  }

  void open(const capture_log::RawRecord& r, bool create) {
    const std::uint8_t sft = r.body[6];
    if (sft >= kSlots) {
      leave("opens with no SFT entry", text_at(r, 7));
      return;
    }
    Slot& slot = slots_[sft];
    // The log went on without a close of this entry. The file is replaced here, and run_replay
    // closes the earlier descriptor before its own open.
    if (slot.file >= 0) ++plan_.reopened_entries;
    // Resetting also drops a pending seek, whose op then keeps size 0: no transfer followed it on
    // that open.
    slot = Slot{};
    std::int64_t f = file(text_at(r, 7));
    if (f < 0) {
      slot.left_out = true;
      return;
    }
    auto index = static_cast<std::uint32_t>(f);
    if (create) {
      exists_[index] = true;
      size_[index] = 0;
    } else if (!exists_[index]) {
      // A plain open of a file not named before shows that it existed when the capture began. If
      // the log has already used and removed it, nothing is prepared, and the replay opens it as a
      // file that does not exist.
      if (!seen_[index]) prepare(index);
      exists_[index] = true;
    }
    seen_[index] = true;
    slot.file = f;
    add(create ? Call::create : Call::open, sft, index);
  }

  /// The entry's file, or -1 with the record counted among those left out.
  std::int64_t slot_file(std::uint8_t sft, const char* what) {
    // Entry numbers from kSlots up are tested before the array is touched. The caller's word
    // starts the reason, so reads, writes, seeks and locks without a usable file are counted
    // apart.
    if (sft < kSlots && slots_[sft].file >= 0) return slots_[sft].file;
    const bool left = sft < kSlots && slots_[sft].left_out;
    leave(std::string(what) + (left ? " on files left out" : " on entries with no file open (standard handles, pipes)"),
          {});
    return -1;
  }

  void close(std::uint8_t sft) {
    if (sft >= kSlots || (slots_[sft].file < 0 && !slots_[sft].left_out)) {
      // A close of an entry another descriptor still holds, or of nothing: no file closes.
      leave("closes that closed no file", {});
      return;
    }
    // For an entry opened on a name left out, slot_file counts the close and gives -1, so no op is
    // made. The entry is freed either way.
    if (slot_file(sft, "closes") >= 0) add(Call::close, sft, static_cast<std::uint32_t>(slots_[sft].file));
    slots_[sft] = Slot{};
  }

  void seek(std::uint8_t sft) {
    std::int64_t f = slot_file(sft, "seeks");
    if (f < 0) return;
    Slot& slot = slots_[sft];
    // The plan does not keep where the seek went, so from here on position counts bytes from that
    // unknown point and says nothing certain about the file's end.
    slot.sequential = false;
    slot.position = 0;
    // Must be taken before add: the present size of ops is the index the seek is about to get. A
    // second seek without a transfer between them takes over, and the first keeps size 0.
    slot.pending_seek = static_cast<std::int64_t>(plan_.ops.size());
    add(Call::seek, sft, static_cast<std::uint32_t>(f));
  }

  void transfer(std::uint8_t sft, bool write, std::uint16_t size) {
    std::int64_t f = slot_file(sft, write ? "writes" : "reads");
    if (f < 0) return;
    auto index = static_cast<std::uint32_t>(f);
    Slot& slot = slots_[sft];
    // Gives the seek the size of the transfer after it, so that run_replay can draw an offset that
    // leaves room for it.
    if (slot.pending_seek >= 0) plan_.ops[static_cast<std::size_t>(slot.pending_seek)].size = size;
    slot.pending_seek = -1;
    slot.position += size;
    if (write) {
      // After a seek the true offset is unknown, so only writes in sequence from the open raise
      // the known size.
      if (slot.sequential) size_[index] = std::max(size_[index], slot.position);
    } else if (plan_.files[index].prepared_size && slot.position > size_[index]) {
      // A file read from its start was at least this long before the capture; one read
      // from somewhere after a seek, at least as long as what was read from there on.
      size_[index] = slot.position;
      // Two reads of 4096 bytes from the start raise the size to 8192; a read of 1000 after a seek
      // then proves nothing more and changes nothing. Bytes the log itself wrote first are in
      // size_ already and are not prepared.
      plan_.files[index].prepared_size = std::max(*plan_.files[index].prepared_size, slot.position);
    }
    // run_replay allocates a single buffer of this size, rounded up, for the whole run.
    plan_.largest_transfer = std::max<std::uint32_t>(plan_.largest_transfer, size);
    add(write ? Call::write : Call::read, sft, index, size);
  }

  void remove(std::string_view name) {
    std::int64_t f = file(name);
    if (f < 0) return;
    auto index = static_cast<std::uint32_t>(f);
    // A file whose first mention is its removal must have been there, so an empty one is prepared
    // for the replay to remove.
    if (!seen_[index]) prepare(index);
    seen_[index] = true;
    exists_[index] = false;
    size_[index] = 0;
    add(Call::remove, 0, index);
  }

  void find_first(std::string_view name) {
    MappedName mapped = map_name(name);
    // A DOS search names a pattern in its folder ("C:\DOS\*.EXE"); the folder is listed.
    if (!mapped.refusal && !mapped.parts.empty() && mapped.parts.back().find_first_of("*?") != std::string::npos)
      mapped.parts.pop_back();
    // Without a wildcard in its last part, the name itself is taken as the folder to list.
    std::int64_t at = -1;
    if (mapped.refusal) {
      leave(mapped.refusal, name);
    } else if (file_of_.contains(joined(mapped.parts, mapped.parts.size()))) {
      leave("names used both as a file and as a folder", name);
    } else {
      at = folder(mapped.parts, mapped.parts.size());
      if (at < 0) leave("names used both as a file and as a folder", name);
    }
    // Set on failure too: with -1 the find next calls that follow are left out and do not carry on
    // with an earlier folder's listing.
    listing_ = at;
    listing_entries_ = 1;
    if (at < 0) return;
    listed_[static_cast<std::size_t>(at)] = std::max<std::uint64_t>(listed_[static_cast<std::size_t>(at)], 1);
    add(Call::find_first, 0, static_cast<std::uint32_t>(at));
  }

  void find_next() {
    if (listing_ < 0) {
      leave("find next with no folder listed", {});
      return;
    }
    // The find first returned one entry and each find next asks for another. One find first and
    // nine find nexts make 10; a folder with nothing but "." and ".." then needs 8 fillers.
    ++listing_entries_;
    auto& wanted = listed_[static_cast<std::size_t>(listing_)];
    wanted = std::max(wanted, listing_entries_);
    add(Call::find_next, 0, static_cast<std::uint32_t>(listing_));
  }

  void lock(std::uint8_t sft, std::uint8_t mode) {
    std::int64_t f = slot_file(sft, "locks");
    // The mode travels in the op's size field; run_replay tests it for zero and passes the result
    // to the lock call.
    if (f >= 0) add(Call::lock, sft, static_cast<std::uint32_t>(f), mode);
  }

  // Held by reference: the plan must outlive the maker, and it is complete only after finish.
  Plan& plan_;
  // Keyed by joined path. A path is in at most one of the two maps, which file, folder and
  // find_first check before they add or use it.
  std::map<std::string, std::uint32_t> folder_of_, file_of_;
  std::map<std::string, std::size_t> left_index_;
  std::array<Slot, kSlots> slots_{};
  // Per file, as of the record being read: whether it exists now, and whether the log has named it
  // before. Together they tell a file from before the capture from one the log removed.
  std::vector<bool> exists_, seen_;
  // Per file, the size known so far from reads and sequential writes; creating or removing the
  // file sets it back to 0.
  std::vector<std::uint64_t> size_;
  std::vector<std::uint64_t> listed_;  ///< per folder, the most entries a listing of it returned
  // The folder of the latest find first, or -1. A single listing is followed at a time, so a new
  // find first ends the one before.
  std::int64_t listing_ = -1;
  std::uint64_t listing_entries_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<Plan> read_plan(const std::string& name, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
  if (!file) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  Plan plan;
  plan.log_name = name;
  PlanMaker maker(plan);
  auto source = std::make_unique<capture_log::ByteSource>(file.get());
  capture_log::RawRecord record;
  std::uint64_t offset = 0;
  for (;;) {
    capture_log::ReadStatus status = capture_log::read_record(*source, record);
    if (status == capture_log::ReadStatus::end) break;
    if (std::ferror(file.get())) {
      error = std::string("cannot be read: ") + std::strerror(errno);
      return std::nullopt;
    }
    // A capture starts with its time stamp, and every record holds at least its ticks
    // and function code: a file that does not is some other file.
    char where[96];
    std::snprintf(where, sizeof where, "record %llu (at byte %llu)", static_cast<unsigned long long>(plan.records + 1),
                  static_cast<unsigned long long>(offset));
    // bytes_read is tested before the function code is used, since a file of a few bytes may end
    // before that code.
    if (plan.records == 0 && (record.length != 9 || record.bytes_read < 5 || record.function() != fn::time_stamp)) {
      error = "is not a capture log: it does not begin with a capture's time stamp";
      return std::nullopt;
    }
    if (record.length < 5 || record.length > capture_log::kMaxLength) {
      error = std::string("is not a capture log: ") + where + " has a length of " + std::to_string(record.length);
      return std::nullopt;
    }
    // A record takes one byte more than its length. The time stamp of length 9 takes 10, so the
    // second record is reported at byte 10.
    offset += 1 + record.length;
    ++plan.records;
    // The cut record is counted in records and among those left out, but is not handed to record,
    // because its later fields may not have been read.
    if (record.bytes_read < record.length) {
      // The capture ended while writing it (the machine stopped): the records before stand.
      maker.leave("a record cut short at the end of the log", {});
      break;
    }
    maker.record(record);
  }
  if (plan.records == 0) {
    error = "is not a capture log: it is empty";
    return std::nullopt;
  }
  maker.finish();
  return plan;
}

namespace {

constexpr std::align_val_t kBufferAlignment{4096};

// Memory from the aligned operator new[] has to go back through the delete with the same
// alignment, which the default deleter would not use.
struct AlignedDelete {
  void operator()(unsigned char* p) const { ::operator delete[](p, kBufferAlignment); }
};

// Climbs from the folder to index 0 and puts each name in front of what it has; the top folder is
// shown as "/".
std::string folder_shown(const Plan& plan, std::uint32_t folder) {
  std::string path;
  for (std::uint32_t at = folder; at != 0; at = plan.folders[at].parent) path = "/" + plan.folders[at].leaf + path;
  return path.empty() ? std::string("/") : path;
}

[[noreturn]] void call_failed(Bench& bench, ReplayFiles& files, const Plan& plan, const Op& op, std::uint64_t at) {
  std::string error = files.last_error();
  std::string name;
  // The target indexes folders for the two find calls and files for the others, so the call must
  // be looked at before the name.
  if (op.call == Call::find_first || op.call == Call::find_next)
    name = folder_shown(plan, op.target);
  else
    name = "/" + plan.file_paths[op.target];
  std::fprintf(message_stream(bench), "\nReplay call %llu (%s on \"%s\" in the replay folder) failed: %s\n",
               static_cast<unsigned long long>(at + 1), kCallNames[kind_index(op.call)],
               suite::ShownName(name).c_str(), error.c_str());
  bench.stop_reason = "Replay stopped: a call failed";
  suite::end_program(1);
}

/// The drawn offset of a seek: anywhere the following transfer still fits in the file.
std::uint64_t drawn_offset(OffsetGenerator& offsets, std::uint64_t size, std::uint32_t next) {
  // A file no longer than the transfer leaves no choice but its start. This test also keeps the
  // subtraction below from wrapping around.
  if (size <= next) return 0;
  // With a size of 10000 and a transfer of 4096 the remainder is taken by 5905, which gives
  // offsets 0 to 5904; the last one ends exactly at the file's end.
  return offsets.next() % (size - next + 1);
}

}  // namespace

RunFigures run_replay(Bench& bench, ReplayFiles& files, const Plan& plan, const std::string& dir,
                      std::uint64_t seed, std::uint32_t alignment) {
  // Direct transfers start and end on the device's blocks: with every size and every file
  // made beforehand a multiple of them, each position and each file's end stays one.
  const auto rounded = [alignment](std::uint64_t n) {
    // With blocks of 512 bytes, 1000 becomes 1511 / 512 * 512 = 1024, and a multiple stays as it
    // is. An alignment of 0 means buffered transfers and leaves sizes alone.
    return alignment == 0 ? n : (n + alignment - 1) / alignment * alignment;
  };
  // Rounded in a copy: the plan keeps the logged sizes, and another run may use a different
  // alignment.
  std::vector<ReplayFiles::File> made = plan.files;
  for (ReplayFiles::File& file : made)
    if (file.prepared_size) file.prepared_size = rounded(*file.prepared_size);
  if (!files.prepare(dir, plan.folders, made, alignment != 0)) {
    std::string error = files.last_error();
    std::fprintf(message_stream(bench), "Cannot prepare the replay folder in \"%s\": %s\n", suite::ShownName(dir).c_str(),
                 error.c_str());
    bench.stop_reason = "Replay stopped: its folder could not be prepared";
    suite::end_program(1);
  }
  // Rounding keeps order, so each op's rounded transfer fits. The minimum of 1 covers a plan
  // without transfers.
  const auto buffer_size = static_cast<std::size_t>(std::max<std::uint64_t>(rounded(plan.largest_transfer), 1));
  std::unique_ptr<unsigned char[], AlignedDelete> buffer(
      static_cast<unsigned char*>(::operator new[](buffer_size, kBufferAlignment, std::nothrow)));
  // The nothrow form gives null where the plain one would throw, so the failure ends with a
  // message.
  if (!buffer) {
    std::fprintf(message_stream(bench), "No memory for the replay's transfer buffer\n");
    suite::end_program(1);
  }
  // Gives the writes defined bytes to send; reads later overwrite them in the same buffer.
  std::memset(buffer.get(), 'R', buffer_size);

  RunFigures figures;
  std::array<int, kSlots> fd_of{};
  fd_of.fill(-1);
  std::array<std::uint64_t, kSlots> position{};
  // The run's own account of each file, from its prepared state and updated after each call. Seeks
  // draw their offsets from these sizes, and opens are told whether the file exists.
  std::vector<std::uint64_t> size(plan.files.size());
  std::vector<bool> exists(plan.files.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    exists[i] = made[i].prepared_size.has_value();
    size[i] = made[i].prepared_size.value_or(0);
  }
  OffsetGenerator offsets(seed);
  IntervalTimer& clock = bench.clock;
  // Written out on its own line just before the run's first call: a trace of the run
  // finds where the calls begin, and a user sees the preparation is over.
  std::fflush(bench.con);
  const std::string folder = files.folder_path();
  std::fprintf(bench.con, "Replaying %zu calls in \"%s\"\n", plan.ops.size(), suite::ShownName(folder).c_str());
  std::fflush(bench.con);
  Progress progress;
  const std::uint64_t started = clock.nanoseconds().value_or(0);
  // With no ops to run, t1 stays equal to started and the total is 0.
  std::uint64_t t1 = started;
  for (std::size_t i = 0; i < plan.ops.size(); ++i) {
    const Op& op = plan.ops[i];
    const std::size_t kind = kind_index(op.call);
    // Calls that belong to no entry, such as delete and the find calls, carry slot 0 but leave its
    // descriptor alone.
    int& fd = fd_of[op.slot];
    bool ok = true;
    std::uint32_t moved = 0;
    std::uint64_t offset = 0;
    // For a seek this is the size of the transfer to come; for a lock op.size is the mode, and
    // this value goes unused.
    const auto transfer = static_cast<std::uint32_t>(rounded(op.size));
    // Worked out before t0 is read, so that drawing the offset is not part of the seek's time.
    if (op.call == Call::seek) {
      offset = drawn_offset(offsets, size[op.target], transfer);
      // Rounding down cannot push the transfer past the end: with blocks of 512 bytes an offset of
      // 1300 becomes 1024.
      if (alignment != 0) offset -= offset % alignment;
    }
    if ((op.call == Call::open || op.call == Call::create) && fd >= 0) {
      // The log opened another file on an entry it never closed: the earlier one goes, untimed.
      (void)files.close(fd);
      fd = -1;
    }
    const std::uint64_t t0 = clock.nanoseconds().value_or(0);
    switch (op.call) {
      case Call::open:
      case Call::create:
        ok = files.open(op.target, exists[op.target], op.call == Call::create, fd);
        break;
      case Call::read:
        ok = files.read(fd, buffer.get(), transfer, moved);
        break;
      case Call::write:
        ok = files.write(fd, buffer.get(), transfer, moved);
        break;
      case Call::seek:
        ok = files.seek(fd, offset);
        break;
      case Call::close:
        ok = files.close(fd);
        fd = -1;
        break;
      case Call::remove:
        ok = files.remove(op.target);
        break;
      case Call::find_first:
        ok = files.list_first(op.target);
        break;
      case Call::find_next:
        ok = files.list_next();
        break;
      case Call::lock:
        ok = files.lock(fd, op.size != 0);
        break;
      case Call::exec:
        break;
    }
    // Read straight after the call, before its result is looked at. If the clock gives no value,
    // t0 is used and the call counts as 0 ns.
    t1 = clock.nanoseconds().value_or(t0);
    if (!ok) call_failed(bench, files, plan, op, i);
    KindFigures& k = figures.kinds[kind];
    ++k.calls;
    // The difference is unsigned, so a clock that went back would give a huge time; such a call
    // counts as 0.
    const std::uint64_t took = t1 >= t0 ? t1 - t0 : 0;
    k.total_ns += took;
    k.latency.add(took);
    figures.all.add(took);
    switch (op.call) {
      case Call::open:
      case Call::create:
        position[op.slot] = 0;
        // Uses exists as it was before the call, so it has to come before the next line sets it. A
        // file that is created, or opened while missing, starts at size 0.
        if (op.call == Call::create || !exists[op.target]) size[op.target] = 0;
        exists[op.target] = true;
        break;
      case Call::seek:
        position[op.slot] = offset;
        break;
      case Call::read:
      case Call::write:
        k.bytes += moved;
        if (moved != transfer) ++figures.short_transfers;
        // Moves by what was really transferred, which may be less than asked; a later write must
        // extend the tracked size from the true position.
        position[op.slot] += moved;
        if (op.call == Call::write) size[op.target] = std::max(size[op.target], position[op.slot]);
        break;
      case Call::remove:
        exists[op.target] = false;
        size[op.target] = 0;
        break;
      default:
        break;
    }
    // True at i = 1023, 2047 and so on. This work falls between two timed calls: no call's latency
    // includes it, but the run's total does.
    if ((i & 1023) == 1023) {
      // In the 1024th call's shadow: a screen sees how far a long replay is, and a break
      // or a termination is answered within a thousand calls.
      const auto shown = static_cast<long>(i * 100 / plan.ops.size());
      if (shown != progress.shown) progress_line(bench, "%02ld %% done\r", shown);
      progress.update(bench, shown);
      safe_point(bench);
    }
  }
  // Time from the start to the end of the last call, with the untimed closes, offset draws and
  // progress output between calls. It can therefore exceed the sum of the kinds' times.
  figures.total_ns = t1 - started;
  std::fprintf(bench.con, "Replay done\n");
  std::fflush(bench.con);
  // No op carries exec, so its count comes from the plan, and its time and bytes stay 0.
  figures.kinds[kind_index(Call::exec)].calls = plan.log_calls[kind_index(Call::exec)];
  return figures;
}

namespace {

ReplayKindFigures kind_figures(const char* name, std::uint64_t calls, std::uint64_t bytes, std::uint64_t total_ns,
                               const LatencyHistogram& latency) {
  ReplayKindFigures k;
  k.kind = name;
  k.calls = calls;
  k.bytes = bytes;
  k.total_us = static_cast<double>(total_ns) / 1000.0;
  // A kind that never ran has a total of 0 and gets a rate of 0 in place of a division by zero. As
  // an example, 2000 calls in 500000000 ns make 4000 calls a second.
  k.calls_per_sec = total_ns == 0 ? 0.0 : static_cast<double>(calls) * 1e9 / static_cast<double>(total_ns);
  k.latency = summarize(name, latency);
  return k;
}

std::string kind_line(const ReplayKindFigures& k) {
  char line[200];
  // Two scales meet here: total_us divided by 1000 gives milliseconds, while the latencies are in
  // nanoseconds and become microseconds. The field widths belong to kTableHead and change with it.
  std::snprintf(line, sizeof line, "   %-11s %10llu %14llu %12.3f %12.0f %9.2f %9.2f %9.2f %10.2f\n", k.kind.c_str(),
                static_cast<unsigned long long>(k.calls), static_cast<unsigned long long>(k.bytes), k.total_us / 1000.0,
                k.calls_per_sec, k.latency.min / 1000.0, k.latency.median / 1000.0, k.latency.p99 / 1000.0,
                k.latency.max / 1000.0);
  return line;
}

constexpr const char* kTableHead =
    "   call             calls          bytes     total ms      calls/s    min us median us    p99 us     max us\n";

void left_out_lines(Bench& bench, const Plan& plan, std::FILE* out, bool console) {
  if (plan.left_out.empty()) return;
  const char* head = "Records left out of the replay:\n";
  if (console) std::fputs(head, out); else out_printf(bench, out, "%s", head);
  for (const LeftOut& l : plan.left_out) {
    std::string line = "   " + std::to_string(l.count) + "  " + l.reason;
    // Logged names can hold any bytes but zero, so the example is escaped before it goes into a
    // line of text.
    if (!l.example.empty()) line += " (first: \"" + suite::escaped_name(l.example) + "\")";
    line += "\n";
    if (console) std::fputs(line.c_str(), out); else out_printf(bench, out, "%s", line.c_str());
  }
}

}  // namespace

void write_replay_protocol(Bench& bench, const Plan& plan, std::uint64_t seed) {
  for (std::FILE* out : {bench.fh_log, bench.fh_spreadlog}) {
    // Either output may be absent, and the same lines are then written to the other alone.
    if (!out) continue;
    const bool sheet = out == bench.fh_spreadlog;
    // A spreadsheet line is one quoted text: the log's name goes in without quotes of its own.
    const char* q = sheet ? "\"" : "";
    const char* nq = sheet ? "" : "\"";
    out_printf(bench, out, "\n%sReplay of the capture log %s%s%s: %llu records, offsets after seeks from seed %llu%s\n",
               q, nq, suite::ShownName(plan.log_name).c_str(), nq, static_cast<unsigned long long>(plan.records),
               static_cast<unsigned long long>(seed), q);
    out_printf(bench, out, "%sPrepared: %zu folders, %zu files named, %llu bytes made beforehand%s\n", q,
               plan.folders.size(), plan.files.size(), static_cast<unsigned long long>(plan.prepared_bytes), q);
    std::string calls;
    for (std::size_t k = 0; k < kCallKinds; ++k)
      calls += std::string(k ? ", " : "") + kCallNames[k] + " " + std::to_string(plan.log_calls[k]);
    out_printf(bench, out, "%sCalls: %s%s\n", q, calls.c_str(), q);
    if (plan.reopened_entries != 0)
      out_printf(bench, out, "%sEntries opened again while open: %llu (the earlier file is closed first, untimed)%s\n",
                 q, static_cast<unsigned long long>(plan.reopened_entries), q);
    // The reasons go to the plain log here and to the console after the loop, but not into the
    // spreadsheet.
    if (!sheet) left_out_lines(bench, plan, out, false);
    if (sheet) {
      out_printf(bench, out, "\"Date\" \"Time\" \"Drive\"");
      // Runs one past the last kind to add the "all" group. report_run writes its values in this
      // same order, after the date, time and drive, so the two must be changed together.
      for (std::size_t k = 0; k <= kCallKinds; ++k) {
        const char* name = k < kCallKinds ? kCallNames[k] : "all";
        for (const char* column : {"calls", "bytes", "total us", "calls/s", "min us", "median us", "p99 us", "max us"})
          out_printf(bench, out, " \"%s %s\"", name, column);
      }
      out_printf(bench, out, "\n");
    }
  }
  left_out_lines(bench, plan, bench.con, true);
}

void report_run(Bench& bench, const Plan& plan, const RunFigures& figures, const std::string& folder,
                std::uint64_t seed, const Stamp& end, const char* entry, SequenceReport& sequence) {
  ReplayReport report;
  report.log = plan.log_name;
  report.folder = folder;
  report.seed = seed;
  report.records = plan.records;
  report.short_transfers = figures.short_transfers;
  for (const LeftOut& l : plan.left_out) report.left_out.emplace_back(l.reason, l.count);
  std::uint64_t calls = 0, bytes = 0;
  for (std::size_t k = 0; k < kCallKinds; ++k) {
    const KindFigures& f = figures.kinds[k];
    report.kinds.push_back(kind_figures(kCallNames[k], f.calls, f.bytes, f.total_ns, f.latency));
    // The exec records were not replayed, so they have a row of their own but do not raise the
    // number of calls in "all".
    if (static_cast<Call>(k) != Call::exec) calls += f.calls;
    bytes += f.bytes;
  }
  // Takes the run's whole elapsed time, not the sum of the rows above, so its calls per second
  // include the time spent between calls.
  report.kinds.push_back(kind_figures("all", calls, bytes, figures.total_ns, figures.all));

  std::fputs(kTableHead, bench.con);
  out_printf(bench, bench.fh_log, "%s", kTableHead);
  for (const ReplayKindFigures& k : report.kinds) {
    std::string line = kind_line(k);
    std::fputs(line.c_str(), bench.con);
    out_printf(bench, bench.fh_log, "%s", line.c_str());
  }
  if (figures.short_transfers != 0) {
    std::fprintf(bench.con, "   %llu transfers moved fewer bytes than the log's\n",
                 static_cast<unsigned long long>(figures.short_transfers));
    out_printf(bench, bench.fh_log, "   %llu transfers moved fewer bytes than the log's\n",
               static_cast<unsigned long long>(figures.short_transfers));
  }
  if (std::FILE* out = bench.fh_spreadlog) {
    out_printf(bench, out, "\"%02d/%02d/%d\" \"%2d:%02d:%02d\" \"%s\"", end.day, end.month, end.year, end.hour,
               end.minute, end.second, suite::ShownName(entry).c_str());
    for (const ReplayKindFigures& k : report.kinds)
      out_printf(bench, out, " %llu %llu %.3f %.0f %.3f %.3f %.3f %.3f", static_cast<unsigned long long>(k.calls),
                 static_cast<unsigned long long>(k.bytes), k.total_us, k.calls_per_sec, k.latency.min / 1000.0,
                 k.latency.median / 1000.0, k.latency.p99 / 1000.0, k.latency.max / 1000.0);
    out_printf(bench, out, "\n");
  }
  sequence.total_us = figures.total_ns / 1000;
  sequence.total_secs = static_cast<double>(figures.total_ns) / 1e9;
  // Moved last, since the table and the spreadsheet row above still read the report.
  sequence.replay = std::move(report);
}

void replay_drive(Bench& bench, ReplayFiles& files, const Plan& plan, std::uint64_t seed, const char* dir) {
  Stamp start = bench.system.now_stamp();
  const suite::ShownName shown_dir(dir);
  std::fprintf(bench.con, "\nReplaying \"%s\" on drive \"%s\"\n", suite::ShownName(plan.log_name).c_str(),
               shown_dir.c_str());
  out_printf(bench, bench.fh_log, "\nBenchmarking drive \"%s\"                         %02d/%02d/%d %2d:%02d:%02d\n",
             shown_dir.c_str(), start.day, start.month, start.year, start.hour, start.minute, start.second);
  SequenceReport sequence;
  sequence.entry = dir;
  sequence.start = start;
  // Direct transfers need both the request and a drive still marked as able to do them; 0 tells
  // run_replay to run buffered.
  const std::uint32_t alignment =
      bench.direct_requested && bench.direct_on[dir] ? bench.report.direct_alignment : 0;
  sequence.cache_mode = alignment != 0 ? "direct" : "buffered";
  RunFigures figures = run_replay(bench, files, plan, dir, seed, alignment);
  // A refusal is known only after the run. The mode is then corrected for the report, and the
  // drive's mark is cleared so that a later replay on it starts out buffered.
  if (std::string refusal; alignment != 0 && files.take_direct_refusal(refusal)) {
    bench.direct_on[dir] = false;
    sequence.cache_mode = "buffered";
    std::fprintf(message_stream(bench), "Direct transfers refused on \"%s\": %s; transfers ran buffered instead\n",
                 shown_dir.c_str(), refusal.c_str());
    out_printf(bench, bench.fh_log, "Direct transfers refused on \"%s\": %s; transfers ran buffered instead\n",
               shown_dir.c_str(), refusal.c_str());
  } else if (alignment != 0) {
    out_printf(bench, bench.fh_log, "Transfers direct: every size rounded up to a multiple of %lu bytes\n",
               static_cast<unsigned long>(alignment));
  }
  // Taken before the clean-up, as the log line and the report still name the folder after it is
  // gone.
  const std::string folder = files.folder_path();
  files.clean_up(bench.err);
  out_printf(bench, bench.fh_log, "Replay folder \"%s\" (removed)\n", suite::ShownName(folder).c_str());
  Stamp end = bench.system.now_stamp();
  // Fills in the sequence's totals, so it must come before total_secs is read below. The clean-up
  // before it is not part of those totals.
  report_run(bench, plan, figures, folder, seed, end, dir, sequence);
  char text[64];
  const double secs = sequence.total_secs;
  // Short runs are shown in milliseconds: 0.25 seconds prints as "250.000 ms".
  if (secs < 1)
    std::snprintf(text, sizeof text, "%.3f ms", secs * 1000.0);
  else
    std::snprintf(text, sizeof text, "%.3f secs", secs);
  std::fprintf(bench.con, "\nTotal Elapsed Time: %s\n\n\n", text);
  out_printf(bench, bench.fh_log, "\nTotal Elapsed Time: %s\n\n\n", text);
  sequence.end = end;
  bench.report.sequences.push_back(std::move(sequence));
  flush_outputs(bench);
}

}  // namespace mimetra::replay
