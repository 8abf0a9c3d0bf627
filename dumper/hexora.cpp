#include "dumper/hexora.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_log.h"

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
  ~LineSink() { flush(); }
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
    if (buffer_.size() >= kFlushAt) flush();
  }

  void flush() {
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  std::FILE* out_;
  std::string buffer_;
};

void show_banner(std::FILE* out) {
  std::string title = std::string(kProgName) + " (V" + kProgVersion + "):";
  std::fprintf(out, "%-49s by Orvenna\n", title.c_str());
  std::fprintf(out, "%s \n\n", kProgDescription);
}

}  // namespace

void dump_log(std::FILE* in, std::FILE* out) {
  capture_log::ByteSource source(in);
  capture_log::RawRecord record;
  std::vector<std::uint8_t> excess;
  {
    LineSink sink(out);
    for (;;) {
      capture_log::ReadStatus status = capture_log::read_record(source, record, &excess);
      if (status == capture_log::ReadStatus::end) break;
      sink.length(record.length);
      if (status == capture_log::ReadStatus::end_after_length) break;
      std::size_t in_buffer = std::min<std::size_t>(record.length, capture_log::kBodyBuffer);
      // Missing bytes of a record cut short show as 0x00: the buffer was cleared.
      sink.bytes(record.body.data(), in_buffer);
      // A length above 130 never comes from the capture; such a record is still shown in
      // full, its bytes beyond the buffer streamed past it, so the listing stays in step.
      if (record.length > capture_log::kBodyBuffer) {
        std::size_t beyond = record.length - capture_log::kBodyBuffer;
        excess.resize(beyond, 0);
        sink.bytes(excess.data(), beyond);
      }
      sink.end_line();
    }
    sink.text("\nDone\n");
  }
  std::fflush(out);
}

int hexora_main(int argc, const char* const* argv, std::FILE* out) {
  show_banner(out);
  if (argc < 2) {
    std::fprintf(out, "This program is a debugging tool to parse a data file produced by VIGILUX\n\n");
    std::fprintf(out, "   USAGE: HEXORA filename\n");
    return 0;
  }
  // The name is used as given: no expansion, no change of case.
  std::FILE* in = std::fopen(argv[1], "rb");
  // A directory opens here, unlike on DOS, and then fails every read: refuse it as
  // unopenable rather than list it as an empty log.
  struct stat info {};
  if (in != nullptr && fstat(fileno(in), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(in);
    in = nullptr;
  }
  if (in == nullptr) {
    std::fprintf(out, "Error: Could not open input file \"%s\"\n", argv[1]);
    return 1;
  }
  dump_log(in, out);
  std::fclose(in);
  return 0;
}

}  // namespace hexora
