#include "tests/capture/strace_rules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <linux/close_range.h>
#include <memory>
#include <regex>
#include <set>

#include "tests/support/paths.h"

namespace capture_test {
namespace {

namespace fn = capture_log::fn;
using suite_test::normalised_path;
using suite_test::shortened_path;

// The rules, one key each, as the capture applies them to the calls:
//   "open KIND NAME"  a successful open of anything but a directory or a path reference:
//                     O_TMPFILE 5A; O_CREAT with O_TRUNC or O_EXCL 3C; O_CREAT 6C; else 3D.
//                     NAME is the descriptor's path as the kernel resolved it (an unnamed
//                     temporary file: its directory), shortened as the log shortens it.
//   "list NAME"       a directory's first listing that returned entries (find first).
//   "entries"         every directory entry returned (find first, then find next each).
//   "read NAME"       bytes the kernel moved into the program (the read family, the
//                     source side of sendfile, copy_file_range and splice), NAME as the
//                     file's open record has it.
//   "write NAME"      bytes the write records of a descriptor other than 0 to 2 carry:
//                     a write asking at most 65535 asked it, whatever came of it; a
//                     larger one (at most 0x7FFFF000 a call) the parts of 65535 it moved
//                     whole, then the part it fell short in, all it asked of it (a write
//                     that failed or moved nothing: one part). And the destination side
//                     of the copies, what they moved.
//   "writes NAME"     the write records those make: one per part, one for a write of
//                     nothing; a copy that moved nothing wrote nothing.
//   "close"           closes of descriptors above 2 that are not directories
//                     (a negative number is no descriptor: nothing is recorded); and the
//                     closes the kernel makes of a file whose last descriptor goes
//                     without one (a dup over it, the end of the last process using its
//                     table: an "+++ exited" or "+++ killed" line), unless that
//                     descriptor is one of 0 to 2 or the file was met in use, not opened;
//                     and a close_range's, one for each file the capture knows in the range.
//   "unearned close"  a real close (an entry, not FFh) of an entry no open record holds:
//                     never made.
//   "delete NAME"     unlink, and unlinkat without AT_REMOVEDIR, by full name.
//   "execute NAME"    execve, except where the program is not there (ENOENT, ENOTDIR):
//                     that is the caller's path search.
// A descriptor above 2 first met in use (not opened: made by pipe, socket, eventfd...,
// or inherited) that strace -y names as no path ("pipe:[7]", "socket:[8]",
// "anon_inode:[eventfd]"), or whose path is a FIFO or socket, is no file: its transfers
// and closes are left out. Another transfer through a descriptor with no path (a
// standard handle's pipe, a pipe reopened by its /proc name) counts under
// "(unnamed)". Names under the workload's directory are written "D/...", a process
// number in /proc as "N", and gcc's random temporary names as "cc*".

constexpr std::string_view kUnnamed = "(unnamed)";
constexpr std::uint64_t kMostOneCallMoves = 0x7FFFF000;
constexpr std::uint64_t kMostOneRecordMoves = 65535;

/// What the write records of one call carry: their bytes, and how many they are.
struct Written {
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
};

Written split(std::uint64_t bytes) {
  return {bytes, bytes == 0 ? 1 : (bytes + kMostOneRecordMoves - 1) / kMostOneRecordMoves};
}

/// A write of `asked` bytes that moved `moved` (0 when it failed).
Written write_call(std::uint64_t asked, std::uint64_t moved) {
  asked = std::min(asked, kMostOneCallMoves);
  if (asked <= kMostOneRecordMoves || moved >= asked) return split(asked);
  std::uint64_t whole = moved / kMostOneRecordMoves * kMostOneRecordMoves;
  return split(whole + std::min(asked - whole, kMostOneRecordMoves));
}

std::string in_workload(const std::string& path, const std::string& dir) {
  std::string out = path;
  if (out == dir || out.rfind(dir + "/", 0) == 0) out = "D" + out.substr(dir.size());
  static const std::regex kProc("^/proc/[0-9]+/");
  static const std::regex kGccTemporary("/cc[A-Za-z0-9]{6}((\\.[a-z]+)*)$");
  out = std::regex_replace(out, kProc, "/proc/N/");
  out = std::regex_replace(out, kGccTemporary, "/cc*$1");
  return out;
}

// --- the capture's side ------------------------------------------------------------

std::string record_text(const capture_log::RawRecord& r, std::size_t at) {
  std::string text;
  for (std::size_t i = at; i + 5 < r.length && r.data()[i] != 0; ++i) text += static_cast<char>(r.data()[i]);
  return text;
}

}  // namespace

Activity capture_activity(const std::vector<capture_log::RawRecord>& records, const std::string& dir) {
  Activity a;
  std::map<std::uint8_t, std::string> names;  // system file table entry -> file
  auto name_of = [&](std::uint8_t entry) {
    auto it = names.find(entry);
    return it == names.end() ? std::string(kUnnamed) : it->second;
  };
  char kind[3];
  for (const capture_log::RawRecord& r : records) {
    const std::uint8_t* d = r.data();
    std::snprintf(kind, sizeof kind, "%02X", r.function());
    switch (r.function()) {
      case fn::create:
      case fn::open:
      case fn::create_unique:
      case fn::extended_open: {
        std::string name = in_workload(record_text(r, 2), dir);
        names[d[1]] = name;
        ++a["open " + std::string(kind) + " " + name];
        break;
      }
      case fn::read:
        a["read " + name_of(d[1])] += capture_log::decode_fixed16(d + 2);
        break;
      case fn::write:
        a["write " + name_of(d[1])] += capture_log::decode_fixed16(d + 2);
        ++a["writes " + name_of(d[1])];
        break;
      case fn::close:
        ++a["close"];
        // A close that closes nothing has no entry: the name stays.
        if (d[1] != capture_log::kNoSftEntry && names.erase(d[1]) == 0) ++a["unearned close"];
        break;
      case fn::remove:
        ++a["delete " + in_workload(record_text(r, 0), dir)];
        break;
      case fn::exec:
        ++a["execute " + in_workload(record_text(r, 0), dir)];
        break;
      case fn::find_first:
        ++a["list " + in_workload(record_text(r, 0), dir)];
        ++a["entries"];
        break;
      case fn::find_next:
        ++a["entries"];
        break;
      default:
        break;
    }
  }
  return a;
}

// --- strace's side -----------------------------------------------------------------

namespace {

/// One call as strace -y -X raw prints it: "name(arg, arg, ...) = result".
struct Line {
  std::string call;
  std::vector<std::string> args;
  std::int64_t result = 0;
  std::string result_path;  ///< the returned descriptor's path ("= 3</x>")
  std::string error;        ///< "ENOENT" when the call failed
};

/// A string argument's text, C escapes undone.
std::string unquoted(const std::string& arg) {
  std::string out;
  std::size_t i = arg.find('"');
  if (i == std::string::npos) return out;
  for (++i; i < arg.size() && arg[i] != '"'; ++i) {
    if (arg[i] != '\\' || i + 1 >= arg.size()) {
      out += arg[i];
      continue;
    }
    char c = arg[++i];
    if (c >= '0' && c <= '7') {
      int v = 0;
      for (int n = 0; n < 3 && i < arg.size() && arg[i] >= '0' && arg[i] <= '7'; ++n, ++i) v = v * 8 + (arg[i] - '0');
      --i;
      out += static_cast<char>(v);
    } else {
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
  }
  return out;
}

/// "3</a/b>" -> 3 and "/a/b".
std::pair<std::int64_t, std::string> descriptor(const std::string& arg) {
  std::size_t lt = arg.find('<');
  std::int64_t fd = std::strtoll(arg.c_str(), nullptr, 0);
  if (lt == std::string::npos || arg.back() != '>') return {fd, ""};
  return {fd, arg.substr(lt + 1, arg.size() - lt - 2)};
}

std::optional<Line> parse(const std::string& text) {
  std::size_t open = text.find('(');
  if (open == std::string::npos || text.rfind("+++", 0) == 0 || text.rfind("---", 0) == 0) return std::nullopt;
  Line line;
  line.call = text.substr(0, open);
  std::size_t i = open + 1;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      current += c;
      if (c == '\\' && i + 1 < text.size()) current += text[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[' || c == '{' || c == '<') ++depth;
    if (c == ']' || c == '}' || c == '>') --depth;
    if (depth < 0) break;  // the closing parenthesis is the only thing that takes it below
    if (c == ')' && depth == 0) break;
    if (c == ',' && depth == 0) {
      line.args.push_back(current);
      current.clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  if (!current.empty()) line.args.push_back(current);
  std::size_t eq = text.find(" = ", i);
  if (eq == std::string::npos) return std::nullopt;  // the process ended inside the call
  std::string result = text.substr(eq + 3);
  if (result.rfind("-1 ", 0) == 0) {
    line.result = -1;
    line.error = result.substr(3, result.find(' ', 3) - 3);
  } else if (!result.empty() && result[0] != '?') {
    // The descriptor's path may hold blanks: it runs to its closing '>'.
    std::size_t end = result.find('<') != std::string::npos ? result.find(">", result.find('<')) + 1 : result.find(' ');
    std::string first = result.substr(0, end);
    auto [value, path] = descriptor(first);
    line.result = value;
    line.result_path = path;
  }
  return line;
}

std::uint64_t number(const std::string& arg) { return std::strtoull(arg.c_str(), nullptr, 0); }

// A negative number is no descriptor: its calls make no record.
bool above_standard(std::int64_t fd) { return fd > 2; }

bool is_directory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// What strace -y names a pipe, a socket or an inode of no file system by, or the path
/// of a FIFO or socket.
bool names_a_channel(const std::string& path) {
  if (path.empty() || path[0] != '/') return true;
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

/// One line of strace -ff -ttt output, with the process it is about and its time.
struct Event {
  std::uint64_t micros = 0;  ///< since the epoch
  long pid = 0;
  std::string text;          ///< the line after its time
};

/// Every file's lines, merged in the order they happened (a file's own order kept): who
/// holds a file when another process lets it go depends on the order across processes.
std::vector<Event> in_time_order(const std::vector<std::string>& trace_files) {
  std::vector<Event> events;
  for (const std::string& file : trace_files) {
    const long pid = std::strtol(file.substr(file.rfind('.') + 1).c_str(), nullptr, 10);
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::size_t dot = line.find('.'), blank = line.find(' ');
      if (dot == std::string::npos || blank == std::string::npos || dot > blank) continue;
      Event e;
      e.micros = std::strtoull(line.substr(0, dot).c_str(), nullptr, 10) * 1000000 +
                 std::strtoull(line.substr(dot + 1, blank - dot - 1).c_str(), nullptr, 10);
      e.pid = pid;
      e.text = line.substr(blank + 1);
      events.push_back(std::move(e));
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.micros < y.micros; });
  return events;
}

/// The descriptors of the traced processes as the capture follows them: a file has an
/// entry from its open, or from the first call that uses a descriptor the capture had
/// not seen (a pipe, an inherited one); dup and fork share it, a close or a dup over it
/// lets it go. A file whose last descriptor goes without a close call (a dup over it,
/// the end of the last process using its table) is closed by the kernel, and that
/// close is recorded too, unless only a standard handle held it.
class Descriptors {
 public:
  /// The closes `l` makes without a close call of its own (a dup over a file's last
  /// descriptor, a close_range).
  std::uint64_t follow(long pid, const Line& l) {
    std::shared_ptr<Table>& table = tables_[pid];
    if (!table) table = std::make_shared<Table>();
    const auto& arg = l.args;
    const bool ok = l.error.empty();
    auto fd_of = [&](std::size_t i) { return i < arg.size() ? descriptor(arg[i]).first : -1; };
    // A descriptor the capture meets open for the first time gets an entry.
    auto use = [&](std::size_t i) {
      if (i >= arg.size()) return;
      auto [fd, path] = descriptor(arg[i]);
      if (above_standard(fd) && arg[i].find('<') != std::string::npos && table->count(fd) == 0) {
        (*table)[fd] = adopted(path);
      }
    };
    const std::string& c = l.call;
    if (c == "open" || c == "openat" || c == "openat2" || c == "creat") {
      if (!ok) return 0;
      std::string flags = c == "open" ? (arg.size() > 1 ? arg[1] : "") : c == "creat" ? "" : arg.size() > 2 ? arg[2] : "";
      if (c == "openat2") flags = flags.find("flags=") == std::string::npos ? "0" : flags.substr(flags.find("flags=") + 6);
      bool path_only = (number(flags) & O_PATH) != 0;
      bool directory = (number(flags) & O_TMPFILE) != O_TMPFILE && is_directory(l.result_path);
      (*table)[l.result] = path_only || directory ? nullptr : std::make_shared<Entry>(Entry{true});
    } else if (c == "read" || c == "readv" || c == "pread64" || c == "preadv" || c == "preadv2" || c == "write" ||
               c == "writev" || c == "pwrite64" || c == "pwritev" || c == "pwritev2" || c == "lseek" ||
               c == "flock" || c == "close") {
      use(0);
      if (c == "close") table->erase(fd_of(0));
    } else if (c == "fcntl" && arg.size() >= 2) {
      std::uint64_t cmd = number(arg[1]);
      if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) use(0);
      if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && ok) return duplicate(*table, arg[0], l.result);
    } else if ((c == "dup" || c == "dup2" || c == "dup3") && ok && !arg.empty()) {
      return duplicate(*table, arg[0], l.result);
    } else if ((c == "sendfile" || c == "copy_file_range" || c == "splice") && ok) {
      bool sendfile = c == "sendfile";
      use(sendfile ? 1 : 0);
      if (l.result > 0) use(sendfile ? 0 : 2);
    } else if ((c == "getdents64" || c == "getdents") && !arg.empty()) {
      // A directory the capture had not seen becomes a find handle: no file.
      if (table->count(fd_of(0)) == 0 && arg[0].find('<') != std::string::npos) (*table)[fd_of(0)] = nullptr;
    } else if (c == "close_range" && ok && arg.size() >= 3) {
      std::uint64_t flags = number(arg[2]);
      if ((flags & CLOSE_RANGE_UNSHARE) != 0) table = std::make_shared<Table>(*table);
      if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
        // Each file the capture knows in the range gets the close a close() gives it.
        auto first = table->lower_bound(static_cast<std::int64_t>(number(arg[0])));
        auto last = table->upper_bound(static_cast<std::int64_t>(number(arg[1])));
        std::uint64_t closes = 0;
        for (auto it = first; it != last; ++it) closes += it->second && above_standard(it->first) ? 1 : 0;
        table->erase(first, last);
        return closes;
      }
    } else if (c == "execve" && ok) {
      // The new program has a table of its own. (Which descriptors were close-on-exec
      // strace does not tell: they are taken to go when the process ends.)
      table = std::make_shared<Table>(*table);
    } else if ((c == "clone" || c == "clone3" || c == "fork" || c == "vfork") && ok && l.result > 0) {
      // clone's flags are its second argument, clone3's the first member of its first.
      const std::size_t which = c == "clone" ? 1 : 0;
      std::size_t at = arg.size() > which ? arg[which].find("flags=") : std::string::npos;
      std::uint64_t flags = at == std::string::npos ? 0 : number(arg[which].substr(at + 6));
      constexpr std::uint64_t kCloneFiles = 0x400;
      tables_[l.result] = (flags & kCloneFiles) != 0 ? table : std::make_shared<Table>(*table);
    }
    return 0;
  }

  /// True when `arg` ("5<pipe:[7]>") as process `pid` uses it is a descriptor above 2
  /// that is no file: a channel met in use, or a copy of one. Asked before follow().
  bool channel(long pid, const std::string& arg) {
    auto [fd, path] = descriptor(arg);
    if (!above_standard(fd) || arg.find('<') == std::string::npos || !names_a_channel(path)) return false;
    std::shared_ptr<Table>& table = tables_[pid];
    if (!table) table = std::make_shared<Table>();
    auto known = table->find(fd);
    return known == table->end() || known->second == nullptr;
  }

  /// Process `pid` ended: the closes the kernel makes of what its table still holds, when
  /// no living process uses that table.
  std::uint64_t end(long pid) {
    auto it = tables_.find(pid);
    if (it == tables_.end()) return 0;
    std::shared_ptr<Table> table = std::move(it->second);
    tables_.erase(it);
    if (table.use_count() > 1) return 0;  // a thread or a CLONE_FILES child still uses it
    // An entry whose every holder is here is closed; its close carries its highest
    // descriptor, the one the kernel closes last, and none of 0 to 2 is recorded.
    std::map<const Entry*, std::int64_t> highest;
    std::map<const Entry*, long> here;
    for (const auto& [fd, entry] : *table) {
      if (!entry) continue;
      highest[entry.get()] = fd;
      ++here[entry.get()];
    }
    std::uint64_t closes = 0;
    for (const auto& [fd, entry] : *table) {
      if (entry && entry->opened && highest[entry.get()] == fd && entry.use_count() == here[entry.get()] &&
          above_standard(fd)) {
        ++closes;
      }
    }
    return closes;
  }

 private:
  /// Shared by the descriptors (in every process) that refer to one entry.
  struct Entry {
    bool opened = false;  ///< by an open the capture saw; else met in use
  };
  /// No entry: a directory, an O_PATH descriptor, or a channel the capture met in use.
  using Table = std::map<std::int64_t, std::shared_ptr<Entry>>;

  /// What a descriptor the capture meets in use, named `path`, becomes: an entry, or none
  /// for a channel.
  static std::shared_ptr<Entry> adopted(const std::string& path) {
    return names_a_channel(path) ? nullptr : std::make_shared<Entry>(Entry{false});
  }

  /// `to` made a copy of `from`'s descriptor: the closes this makes of a file `to` held.
  static std::uint64_t duplicate(Table& table, const std::string& from_arg, std::int64_t to) {
    auto [from, path] = descriptor(from_arg);
    if (from == to) return 0;
    // dup makes its source known, a standard handle too.
    if (from_arg.find('<') != std::string::npos && table.count(from) == 0) table[from] = adopted(path);
    std::uint64_t closes = 0;
    auto over = table.find(to);
    auto source = table.find(from);
    if (over != table.end() && over->second && over->second->opened && over->second.use_count() == 1 &&
        (source == table.end() || source->second != over->second) && above_standard(to)) {
      closes = 1;
    }
    table.erase(to);
    if (source != table.end()) table[to] = source->second;
    return closes;
  }

  std::map<long, std::shared_ptr<Table>> tables_;
};

}  // namespace

std::string strace_calls() {
  return "open,openat,openat2,creat,read,readv,pread64,preadv,preadv2,write,writev,pwrite64,pwritev,pwritev2,"
         "sendfile,copy_file_range,splice,close,unlink,unlinkat,execve,getdents64,getdents,"
         // What the descriptor model follows: who holds what, and when a process ends.
         "lseek,fcntl,flock,dup,dup2,dup3,close_range,clone,clone3,fork,vfork";
}

Activity strace_activity(const std::vector<std::string>& trace_files, const std::string& dir) {
  Activity a;
  Descriptors held;
  std::set<std::string> directories;  // paths opened as directories
  auto named = [&](const std::string& path) {
    // Named as its open record names it: shortened as the log shortens it.
    return !path.empty() && path[0] == '/' ? in_workload(shortened_path(path, capture_log::kMaxFullPath), dir)
                                           : std::string(kUnnamed);
  };
  auto full = [&](const std::string& base, const std::string& name) {
    std::string joined = !name.empty() && name[0] == '/' ? name : base + "/" + name;
    return in_workload(shortened_path(normalised_path(joined), capture_log::kMaxNameRecordPath), dir);
  };
  std::map<long, std::set<std::int64_t>> listed_by;  // a process's descriptors that have made their find first
  for (const Event& event : in_time_order(trace_files)) {
    {
      const std::string& text = event.text;
      const long pid = event.pid;
      std::set<std::int64_t>& listed = listed_by[pid];
      if (text.rfind("+++ exited", 0) == 0 || text.rfind("+++ killed", 0) == 0) {
        a["close"] += held.end(pid);
        continue;
      }
      std::optional<Line> parsed = parse(text);
      if (!parsed) continue;
      const Line& l = *parsed;
      const auto& arg = l.args;
      const bool ok = l.error.empty();
      // Whether the descriptor arguments are channels, as the capture takes them at this call.
      bool channel[3];
      for (std::size_t i = 0; i < 3; ++i) channel[i] = i < arg.size() && held.channel(pid, arg[i]);
      a["close"] += held.follow(pid, l);
      if (l.call == "open" || l.call == "openat" || l.call == "openat2" || l.call == "creat") {
        if (!ok) continue;
        listed.erase(l.result);
        std::uint64_t flags = 0;
        std::string name, base = dir;
        if (l.call == "open" && arg.size() >= 2) {
          flags = number(arg[1]);
          name = unquoted(arg[0]);
        } else if (l.call == "creat") {
          flags = O_CREAT | O_WRONLY | O_TRUNC;
          name = unquoted(arg[0]);
        } else if (arg.size() >= 3) {
          base = descriptor(arg[0]).second;
          name = unquoted(arg[1]);
          std::size_t at = arg[2].find("flags=");
          flags = l.call == "openat" ? number(arg[2]) : at == std::string::npos ? 0 : number(arg[2].substr(at + 6));
        }
        if ((flags & O_PATH) != 0) continue;
        const char* kind = "3D";
        if ((flags & O_TMPFILE) == O_TMPFILE) {
          ++a["open 5A " + in_workload(shortened_path(normalised_path(name[0] == '/' ? name : base + "/" + name),
                                                 capture_log::kMaxFullPath), dir)];
          continue;
        }
        if ((flags & O_DIRECTORY) != 0 || is_directory(l.result_path)) {
          directories.insert(l.result_path);
          continue;
        }
        // The open flags' function (O_TMPFILE 5A, O_CREAT with O_TRUNC or O_EXCL 3C, O_CREAT
        // 6C, else 3D), written here apart from the capture's own (Translation::record_open)
        // and the fuzz checker's (open_function in fuzz/syscall_translation_check.cpp) on
        // purpose: a model that shared the capture's code would agree with its faults.
        if ((flags & O_CREAT) != 0) kind = (flags & (O_TRUNC | O_EXCL)) != 0 ? "3C" : "6C";
        ++a["open " + std::string(kind) + " " + in_workload(shortened_path(l.result_path, capture_log::kMaxFullPath), dir)];
      } else if (l.call == "read" || l.call == "readv" || l.call == "pread64" || l.call == "preadv" ||
                 l.call == "preadv2") {
        if (ok && l.result > 0 && !arg.empty() && !channel[0]) a["read " + named(descriptor(arg[0]).second)] += l.result;
      } else if (l.call == "write" || l.call == "pwrite64") {
        auto [fd, path] = descriptor(arg[0]);
        if (!above_standard(fd) || arg.size() < 3 || channel[0]) continue;
        Written w = write_call(number(arg[2]), ok ? static_cast<std::uint64_t>(l.result) : 0);
        a["write " + named(path)] += w.bytes;
        a["writes " + named(path)] += w.records;
      } else if (l.call == "writev" || l.call == "pwritev" || l.call == "pwritev2") {
        auto [fd, path] = descriptor(arg[0]);
        if (!above_standard(fd) || arg.size() < 2 || channel[0]) continue;
        // strace shows only the first elements of a long array: then the kernel's answer.
        std::uint64_t asked = 0;
        static const std::regex kLength("iov_len=([0-9]+)");
        for (std::sregex_iterator m(arg[1].begin(), arg[1].end(), kLength), end; m != end; ++m) {
          asked += std::stoull((*m)[1]);
        }
        if (arg[1].find("...") != std::string::npos) asked = ok ? static_cast<std::uint64_t>(l.result) : 0;
        Written w = write_call(asked, ok ? static_cast<std::uint64_t>(l.result) : 0);
        a["write " + named(path)] += w.bytes;
        a["writes " + named(path)] += w.records;
      } else if (l.call == "sendfile" || l.call == "copy_file_range" || l.call == "splice") {
        if (!ok || arg.size() < 3) continue;
        bool sendfile = l.call == "sendfile";
        auto [in_fd, in_path] = descriptor(arg[sendfile ? 1 : 0]);
        auto [out_fd, out_path] = descriptor(arg[sendfile ? 0 : 2]);
        if (!channel[sendfile ? 1 : 0]) a["read " + named(in_path)] += l.result;
        if (above_standard(out_fd) && l.result > 0 && !channel[sendfile ? 0 : 2]) {
          Written w = split(static_cast<std::uint64_t>(l.result));
          a["write " + named(out_path)] += w.bytes;
          a["writes " + named(out_path)] += w.records;
        }
      } else if (l.call == "close") {
        auto [fd, path] = descriptor(arg[0]);
        listed.erase(fd);
        if (above_standard(fd) && directories.count(path) == 0 && !is_directory(path) && !channel[0]) ++a["close"];
      } else if (l.call == "unlink" && !arg.empty()) {
        ++a["delete " + full(dir, unquoted(arg[0]))];
      } else if (l.call == "unlinkat" && arg.size() >= 3) {
        // A relative name through a descriptor that is not open deleted nothing anywhere.
        const bool no_folder = l.error == "EBADF" && !unquoted(arg[1]).starts_with('/');
        if ((number(arg[2]) & AT_REMOVEDIR) == 0 && !no_folder) {
          ++a["delete " + full(descriptor(arg[0]).second, unquoted(arg[1]))];
        }
      } else if (l.call == "execve" && !arg.empty()) {
        if (l.error != "ENOENT" && l.error != "ENOTDIR" && l.error != "EFAULT") ++a["execute " + full(dir, unquoted(arg[0]))];
      } else if ((l.call == "getdents64" || l.call == "getdents") && ok && l.result > 0 && arg.size() >= 2) {
        auto [fd, path] = descriptor(arg[0]);
        std::size_t at = arg[1].find("/* ");
        a["entries"] += at == std::string::npos ? 0 : std::stoull(arg[1].substr(at + 3));
        if (listed.insert(fd).second) ++a["list " + in_workload(shortened_path(path, capture_log::kMaxNameRecordPath), dir)];
      }
    }
  }
  return a;
}

std::vector<std::string> differences(const Activity& capture, const Activity& strace) {
  std::set<std::string> keys;
  for (const auto& [k, v] : capture) keys.insert(k);
  for (const auto& [k, v] : strace) keys.insert(k);
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    auto c = capture.find(k);
    auto s = strace.find(k);
    std::uint64_t cv = c == capture.end() ? 0 : c->second;
    std::uint64_t sv = s == strace.end() ? 0 : s->second;
    if (cv != sv) out.push_back(k + ": capture " + std::to_string(cv) + ", strace " + std::to_string(sv));
  }
  return out;
}

}  // namespace capture_test
