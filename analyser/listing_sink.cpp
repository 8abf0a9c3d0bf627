#include "analyser/listing_sink.h"

#include <array>
#include <string>
#include <string_view>

#include "common/shown_name.h"

namespace tallyro {

namespace {

namespace fn = capture_log::fn;
using Layout = capture_log::Layout;
using Outcome = ReplayedRecord::Outcome;

/// A name as the listing shows it: control characters escaped, copied only then.
class Shown {
 public:
  explicit Shown(std::string_view name) : text_(name) {
    if (suite::has_control_characters(name)) {
      copy_ = suite::escaped_name(name);
      text_ = copy_;
    }
  }
  Shown(const Shown&) = delete;
  Shown& operator=(const Shown&) = delete;
  int size() const { return static_cast<int>(text_.size()); }
  const char* data() const { return text_.data(); }

 private:
  std::string copy_;
  std::string_view text_;
};

/// The listing's line of one function code.
struct CodeLine {
  std::uint8_t code;
  const char* format;
};

/// The line of each FCB call; a call that carries a size shows it.
constexpr std::array fcb_lines{
    CodeLine{fn::fcb_open, "  FCB Open         %.*s:%.*s.%.*s\n"},
    CodeLine{fn::fcb_close, "  FCB Close        %.*s:%.*s.%.*s\n"},
    CodeLine{fn::fcb_search_first, "  FCB SearchFirst  %.*s:%.*s.%.*s\n"},
    CodeLine{fn::fcb_search_next, "  FCB SearchNext   %.*s:%.*s.%.*s\n"},
    CodeLine{fn::fcb_delete, "  FCB Delete       %.*s:%.*s.%.*s\n"},
    CodeLine{fn::fcb_read, "  FCB Read         %.*s:%.*s.%.*s      %u Bytes\n"},
    CodeLine{fn::fcb_write, "  FCB Write        %.*s:%.*s.%.*s      %u Bytes\n"},
    CodeLine{fn::fcb_create, "  FCB Create       %.*s:%.*s.%.*s\n"},
    CodeLine{fn::fcb_random_read, "  FCB RandomRead   %.*s:%.*s.%.*s      %u Bytes\n"},
    CodeLine{fn::fcb_random_write, "  FCB RandomWrite  %.*s:%.*s.%.*s      %u Bytes\n"},
    CodeLine{fn::fcb_block_read, "  FCB Random BlockRead  %.*s:%.*s.%.*s      %u Bytes\n"},
    CodeLine{fn::fcb_block_write, "  FCB Random BlockWrite %.*s:%.*s.%.*s      %u Bytes\n"},
};

/// The line of each open call.
constexpr std::array open_lines{
    CodeLine{fn::create, "-> CreateFile     (#%d/%d) %.*s\n"},
    CodeLine{fn::extended_open, "-> Extended Open  (#%d/%d) %.*s\n"},
    CodeLine{fn::open, "-> OpenFile       (#%d/%d) %.*s\n"},
    CodeLine{fn::create_unique, "-> CreateTempFile (#%d/%d) %.*s\n"},
};

// Every FCB and open kind of the capture log has its line here, and no other.
static_assert(rows_for_layout(fcb_lines, Layout::fcb));
static_assert(rows_for_layout(open_lines, Layout::open));

template <typename Table>
const auto& line_of(const Table& table, int code) {
  for (const auto& row : table)
    if (row.code == code) return row;
  return table[0];  // not reached: every kind of the layout has its line
}

class ListingSink final : public RecordSink {
 public:
  ListingSink(std::FILE* report, ReplayState& replay, bool full, std::function<void()> after_line)
      : out_(report), replay_(replay), full_(full), after_line_(std::move(after_line)) {}

  void take(const ReplayedRecord& r) override {
    switch (r.outcome) {
      case Outcome::run_start:
        print_capture_start(replay_, out_);
        return;
      case Outcome::too_short:
        return;
      case Outcome::skipped:
        // A skipped record has only its warning: a time text written before the check
        // would be left at the start of the next record's line.
        break;
      case Outcome::replayed:
        if (full_) {
          std::fprintf(out_, "%s ", r.time->array().data());
          list(r);
        }
        break;
    }
    if (after_line_) after_line_();
  }

 private:
  /// The entry's name, or "(null)" for an entry that holds none.
  static std::string_view entry_name(const ReplayedRecord& r) { return r.named ? r.name : "(null)"; }

  void list(const ReplayedRecord& r) {
    if (r.kind == nullptr) {
      const Shown text(record_text(*r.record, capture_log::kFunctionAt + 1));
      std::fprintf(out_, "  Unknown function %d (%.*s)\n", r.code, text.size(), text.data());
      return;
    }
    switch (r.kind->layout) {
      case Layout::fcb: {
        const CodeLine& line = line_of(fcb_lines, r.code);
        const Shown drive(record_text(*r.record, capture_log::kFcbDriveAt, 1));
        const Shown name(record_text(*r.record, capture_log::kFcbNameAt, 8));
        const Shown ext(record_text(*r.record, capture_log::kFcbExtAt, 3));
        if (r.size >= 0)
          std::fprintf(out_, line.format, drive.size(), drive.data(), name.size(), name.data(), ext.size(), ext.data(),
                       static_cast<unsigned>(r.size));
        else
          std::fprintf(out_, line.format, drive.size(), drive.data(), name.size(), name.data(), ext.size(), ext.data());
        return;
      }
      case Layout::open: {
        if (r.replaced != nullptr) {
          const Shown before{std::string_view(r.replaced)};
          std::fprintf(out_, "*** SFT entry #%d (%.*s) was already open\n", r.entry, before.size(), before.data());
        }
        const Shown opened(r.opened);
        std::fprintf(out_, line_of(open_lines, r.code).format, r.handle, r.entry, opened.size(), opened.data());
        return;
      }
      case Layout::handle: {
        const Shown name(entry_name(r));
        if (r.code != fn::close)
          std::fprintf(out_, "  LseekFile       (#%d/%d) %.*s\n", r.handle, r.entry, name.size(), name.data());
        else if (r.named)
          std::fprintf(out_, "<- CloseFile      (#%d/%d) %.*s\n", r.handle, r.entry, name.size(), name.data());
        else
          std::fprintf(out_, "<- CloseFile      (#%02d) empty SFT - Dummy close\n", r.handle);
        return;
      }
      case Layout::transfer: {
        const Shown name(entry_name(r));
        const char* format = r.code == fn::read ? "  ReadFile        (#%d/%d) %.*s   %6u Bytes\n"
                                                : "  WriteFile       (#%d/%d) %.*s   %6u Bytes\n";
        std::fprintf(out_, format, r.handle, r.entry, name.size(), name.data(), static_cast<unsigned>(r.size));
        return;
      }
      case Layout::lock: {
        const Shown name(entry_name(r));
        std::fprintf(out_, "  LockFile        (#%d/%d) %.*s   %s\n", r.handle, r.entry, name.size(), name.data(), r.note);
        return;
      }
      case Layout::name: {
        const char* format = r.code == fn::remove ? "  DeleteFile      %.*s\n"
                             : r.code == fn::exec ? "  ExecuteFile     %.*s\n"
                                                  : "  FindFirst       %.*s\n";
        const Shown path(r.name);
        std::fprintf(out_, format, path.size(), path.data());
        return;
      }
      case Layout::bare:
        std::fputs("  FindNext\n", out_);
        return;
      case Layout::lost:
        std::fprintf(out_, "  %lld %s lost here\n", r.size, r.size == 1 ? "record" : "records");
        return;
      case Layout::time_stamp:
        return;  // a run start
    }
  }

  std::FILE* out_;
  ReplayState& replay_;
  bool full_;
  std::function<void()> after_line_;
};

}  // namespace

std::unique_ptr<RecordSink> make_listing_sink(std::FILE* report, ReplayState& replay, bool full,
                                              std::function<void()> after_line) {
  return std::make_unique<ListingSink>(report, replay, full, std::move(after_line));
}

}  // namespace tallyro
