#include "analyser/csv_sink.h"

#include <string>
#include <string_view>

#include "analyser/exports.h"

namespace tallyro {

namespace {

/// A CSV field, as UTF-8 text with control characters escaped: quoted when it holds a
/// separator or a quote, quotes doubled.
void csv_field(std::string& out, std::string_view text) {
  const std::string shown = shown_utf8(text);
  if (shown.find_first_of(",\"") == std::string::npos) {
    out += shown;
    return;
  }
  out += '"';
  for (char c : shown) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

const char* call_name(std::uint8_t code) {
  const capture_log::RecordKind* kind = capture_log::kind_of(code);
  return kind != nullptr ? kind->name : "Unknown function";
}

class CsvSink final : public RecordSink {
 public:
  explicit CsvSink(std::FILE* document) : out_(document) {
    std::fputs("record,time,code,call,handle,entry,name,size,note\n", out_);
  }

  /// The record's number and time, its function, the handle and entry (empty: none, for
  /// the function too), the name, the size (empty: none) and a note.
  void take(const ReplayedRecord& r) override {
    std::string row = std::to_string(r.number) + ",";
    row.append(r.time_text());
    row += ",";
    if (r.code >= 0) {
      char code_text[12];
      std::snprintf(code_text, sizeof code_text, "%02X", static_cast<unsigned>(r.code));
      row += code_text;
      row += ",";
      row += call_name(static_cast<std::uint8_t>(r.code));
    } else {
      row += ",";
    }
    row += ",";
    if (r.handle >= 0) row += std::to_string(r.handle);
    row += ",";
    if (r.entry >= 0) row += std::to_string(r.entry);
    row += ",";
    csv_field(row, r.name);
    row += ",";
    if (r.size >= 0) row += std::to_string(r.size);
    row += ",";
    csv_field(row, r.note);
    row += "\n";
    std::fwrite(row.data(), 1, row.size(), out_);
  }

 private:
  std::FILE* out_;
};

}  // namespace

std::unique_ptr<RecordSink> make_csv_sink(std::FILE* document) { return std::make_unique<CsvSink>(document); }

}  // namespace tallyro
