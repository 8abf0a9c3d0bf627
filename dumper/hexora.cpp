#include "dumper/hexora.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "common/shown_name.h"

namespace hexora {

namespace {

constexpr const char* kProgName = "HEXORA";
constexpr const char* kProgVersion = "0.01";
constexpr const char* kProgDescription = "VIGILUX data dumper";

/// Output is built in one buffer and written in large pieces: a dump is many short
/// lines, and formatting them one printf at a time would dominate the run.
class LineSink {
 public:
  explicit LineSink(std::FILE* out) : out_(out) { buffer_.reserve(kFlushAt + 1024); }
  ~LineSink() {
    held_ = false;
    flush();
  }
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void text(const char* s) { buffer_ += s; }

  /// "Len: %2d   "
  void length(unsigned value) {
    buffer_ += "Len: ";
    if (value < 10) buffer_ += ' ';
    buffer_ += std::to_string(value);
    buffer_ += "   ";
  }

  /// "0x%02X " for each byte.
  void bytes(const std::uint8_t* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t at = buffer_.size();
    buffer_.resize(at + 5 * n);
    char* o = buffer_.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
      o[0] = '0';
      o[1] = 'x';
      o[2] = kHex[p[i] >> 4];
      o[3] = kHex[p[i] & 0x0F];
      o[4] = ' ';
      o += 5;
    }
  }

  void end_line() {
    buffer_ += '\n';
    if (buffer_.size() >= kFlushAt && !held_) flush();
  }

  /// While held, nothing is written: the listing may yet be refused whole.
  void hold(bool held) { held_ = held; }
  void discard() { buffer_.clear(); }

  void flush() {
    if (held_) return;
    if (!buffer_.empty() && error_ == 0 &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
      error_ = errno != 0 ? errno : EIO;
    buffer_.clear();
  }

  /// The first write that failed, or 0: after it nothing more is written.
  [[nodiscard]] int error() const { return error_; }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  std::FILE* out_;
  std::string buffer_;
  int error_ = 0;
  bool held_ = false;
};

void show_banner(std::FILE* out) {
  std::string title = std::string(kProgName) + " (V" + kProgVersion + "):";
  std::fprintf(out, "%-49s by Orvenna\n", title.c_str());
  std::fprintf(out, "%s \n\n", kProgDescription);
}

/// The listing shows a record cut short by the end of the file as if its missing bytes
/// were zero; this says so, beside the listing, so that the listing itself stays as it is.
void report_cut_record(std::FILE* messages, std::uint64_t number, std::uint64_t offset,
                       unsigned length, std::size_t present) {
  std::fprintf(messages,
               "Warning: the log ends inside record %llu (length %u at byte %llu): %zu of its "
               "bytes are not in the file%s\n",
               static_cast<unsigned long long>(number), length,
               static_cast<unsigned long long>(offset), length - present,
               present != 0 ? " and show as 0x00" : "");
}

/// A zero length byte ends the reading, as the end of the file would; bytes after it
/// (a log overwritten with zeros, a sparse file) would otherwise be passed over unseen.
/// A plain file's size says how many without reading them (the zeros of a sparse file
/// of gigabytes take seconds to read); a device or a pipe may never end (/dev/zero), so
/// there one byte more is all that is looked for. So it is too for a file whose size is
/// less than what was read from it already: /proc files say 0.
void report_unread_after_zero(std::FILE* messages, std::uint64_t offset, std::FILE* in,
                              capture_log::RecordReader& source) {
  const std::uint64_t after = offset + 1;
  struct stat info {};
  const int fd = fileno(in);
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) >= after) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size == after) return;
    std::fprintf(messages,
                 "Warning: a zero length byte at byte %llu ends the log: the %llu bytes after it are not "
                 "shown\n",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size - after));
    return;
  }
  if (source.skip(1) == 0) return;
  std::fprintf(messages,
               "Warning: a zero length byte at byte %llu ends the log: the bytes after it are not shown\n",
               static_cast<unsigned long long>(offset));
}

/// Flushes `out`; false, with the first failure (`error`, else that of the flush) named
/// on `messages`, when anything written to it was lost.
bool output_complete(std::FILE* out, std::FILE* messages, int error) {
  errno = 0;
  if (std::fflush(out) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0 && std::ferror(out)) error = EIO;
  if (error == 0) return true;
  std::fprintf(messages, "Error: could not write output file \"standard output\": %s\n",
               std::strerror(error));
  return false;
}


}  // namespace

DumpStatus dump_log(std::FILE* in, std::FILE* out, std::FILE* messages) {
  capture_log::RecordReader source(in);
  capture_log::RecordView record;
  std::uint64_t number = 0, offset = 0;
  int error = 0;
  // Read once only (a pipe), the log is known for one only when a valid record comes:
  // the listing is held until then, so that a refused file lists nothing.
  // The listing starts at the file's start, so the search does too.
  const std::optional<bool> checked =
      std::fseek(in, 0, SEEK_SET) == 0 ? capture_log::log_has_valid_record(in) : std::nullopt;
  if (checked == false) return DumpStatus::not_a_log;
  bool valid_seen = checked.has_value();
  {
    LineSink sink(out);
    sink.hold(!valid_seen);
    while (sink.error() == 0) {
      capture_log::ReadStatus status = source.next(record);
      if (status == capture_log::ReadStatus::end) break;
      if (!valid_seen && capture_log::record_is_valid(record)) {
        valid_seen = true;
        sink.hold(false);
      }
      ++number;
      const std::size_t present = record.bytes_read + record.excess_read;
      if (present < record.length) report_cut_record(messages, number, offset, record.length, present);
      offset += 1 + present;
      sink.length(record.length);
      if (status == capture_log::ReadStatus::end_after_length) {
        sink.end_line();
        if (!valid_seen) break;
        if (record.length == 0) report_unread_after_zero(messages, offset - 1, in, source);
        break;
      }
      // Missing bytes of a record cut short show as 0x00: the reader puts zeros after
      // the end of the file. A length above 130 never comes from the capture; such a
      // record is still shown in full, so the listing stays in step.
      sink.bytes(record.body, record.length);
      // A loss marker says what it is: the hole it stands for shows nowhere else.
      if (record.function() == capture_log::fn::records_lost && capture_log::record_is_valid(record)) {
        const std::uint32_t lost = record.field32(capture_log::kind_of(capture_log::fn::records_lost)->value_at);
        sink.text((" (" + std::to_string(lost) + (lost == 1 ? " record" : " records") + " lost here)").c_str());
      }
      sink.end_line();
    }
    if (!valid_seen && number != 0) {
      sink.discard();
      return DumpStatus::not_a_log;
    }
    sink.hold(false);
    sink.flush();
    error = sink.error();
  }
  if (!output_complete(out, messages, error)) return DumpStatus::write_failed;
  std::fputs("\nDone\n", messages);
  return DumpStatus::listed;
}

namespace {

constexpr const char* kUsage =
    "This program is a debugging tool to parse a data file produced by VIGILUX\n\n"
    "   USAGE: HEXORA filename\n";
// On Linux beside the usage: what the words are that are not a file name.
constexpr const char* kLinuxUsage =
    "\n\"-\" as the filename reads standard input; \"--\" before it takes the next word as the name.\n"
    "--help, -? or /? shows this text, --version the version.\n"
    "The listing goes to standard output; the banner, \"Done\" and every message to standard error.\n";

bool asks_for_help(const std::string& word) { return word == "--help" || word == "-?" || word == "/?"; }

}  // namespace

int hexora_main(int argc, const char* const* argv, std::FILE* out, std::FILE* messages, std::FILE* in_stream) {
  show_banner(messages);
  std::optional<std::string> name;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (!name && asks_for_help(word)) {
      std::fprintf(out, "%s%s", kUsage, kLinuxUsage);
      return output_complete(out, messages, 0) ? 0 : 1;
    }
    if (!name && word == "--version") {
      std::fprintf(out, "%s %s\n", kProgName, kProgVersion);
      return output_complete(out, messages, 0) ? 0 : 1;
    }
    if (!name && word == "--" && i + 1 < argc) {
      name = argv[++i];
      continue;
    }
    if (name) {
      std::fprintf(messages, "Error: extra argument \"%s\": HEXORA lists one capture log\n",
                   suite::ShownName(word).c_str());
      return 2;
    }
    // A word that looks like a switch and names no file is a typing error, not a log.
    struct stat exists {};
    if (word.size() > 1 && word[0] == '-' && ::lstat(word.c_str(), &exists) != 0) {
      std::fprintf(messages, "Error: unknown switch \"%s\" (hexora --help shows the usage)\n",
                   suite::ShownName(word).c_str());
      return 2;
    }
    name = word;
  }
  if (!name) {
    // Without a name there is nothing to list: the usage says what is wanted.
    std::fprintf(messages, "%s%s", kUsage, kLinuxUsage);
    return 1;
  }
  std::FILE* in = nullptr;
  int open_error = 0;
  if (*name == "-") {
    in = in_stream;
  } else {
    // The name is used as given: no expansion, no change of case.
    errno = 0;
    in = std::fopen(name->c_str(), "rb");
    open_error = errno;
    // A directory opens here, unlike on DOS, and then fails every read: refuse it as
    // unopenable rather than list it as an empty log.
    struct stat info {};
    if (in != nullptr && fstat(fileno(in), &info) == 0 && S_ISDIR(info.st_mode)) {
      std::fclose(in);
      in = nullptr;
      open_error = EISDIR;
    }
  }
  if (in == nullptr) {
    std::fprintf(messages, "Error: Could not open input file \"%s\": %s\n", suite::ShownName(*name).c_str(),
                 std::strerror(open_error != 0 ? open_error : EIO));
    return 1;
  }
  const DumpStatus status = dump_log(in, out, messages);
  if (in != in_stream) std::fclose(in);
  if (status == DumpStatus::not_a_log)
    std::fprintf(messages, "Error: \"%s\" is not a VIGILUX capture log: none of its records is valid\n",
                 suite::ShownName(*name).c_str());
  return status == DumpStatus::listed ? 0 : status == DumpStatus::not_a_log ? 2 : 1;
}

}  // namespace hexora
