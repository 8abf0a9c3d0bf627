/*
 * Turns the analysis state into a JSON document and a self-contained HTML page with SVG charts,
 * and looks after the output documents from opening to commit. open_exports claims the names
 * first, so that a clash ends the run at that point; write_exports later fills the JSON and
 * picture streams, and commit_exports completes each document and lets it go. Both writers build
 * their whole text in one string and hand it over in a single write. They share the list from
 * executed_programs, the counter and average tables and the ranked hot files. File names and
 * program names pass through shown_utf8 before the escaping of either format.
 */
#include "analyser/exports.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "analyser/dbase_output.h"
#include "analyser/hotfiles.h"
#include "common/shown_name.h"
#include "analyser/summary.h"
#include "analyser/tallyro.h"
#include "common/output_file.h"
#include "common/program_exit.h"
#include "xbase/xbase.h"

namespace tallyro {

namespace {


// The most columns the timeline is cut into. Longer captures sum several bins into one column, so
// the size of the chart does not grow with the length of the capture.
constexpr std::size_t kActivityColumns = 120;
// Files beyond this rank are not listed in the picture, only counted in its closing line; the JSON
// document lists all rows.
constexpr std::size_t kHotFilesDrawn = 25;

// ---- text forms --------------------------------------------------------------------------

/// Length of the well-formed UTF-8 sequence at `i`, or 0 for a byte that starts none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so
  // three. A continuation byte such as 0xA9 fits no case and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as none. This test also keeps s[i + k] below
  // within the text.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

// Makes a name fit for a UTF-8 document: a name with control characters goes through escaped_name
// first, then each byte that starts no sequence is written as \xNN. A lone 0xE9 followed by "t"
// asks for two continuation bytes, finds none and becomes the four characters \xE9; the "t" is
// then read afresh. Names without such bytes come out unchanged.
std::string shown_utf8(std::string_view name) {
  const std::string shown = suite::has_control_characters(name) ? suite::escaped_name(name) : std::string(name);
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size();) {
    const std::size_t n = utf8_length(shown, i);
    if (n == 0) {
      // Backslash, x, two digits and the ending zero: exactly five. The cast to unsigned char
      // matters, as a negative char would print as eight digits and be cut.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(shown[i]));
      out += hex;
      ++i;
    } else {
      out.append(shown, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// Quotes `text` for JSON. Only the quote and the backslash are escaped here, so control characters
// must already be gone, which is left to shown_utf8. The backslash of an escaped byte is doubled
// in turn: a reader of the JSON gets the characters \xE9 back, not a byte.
std::string json_string(std::string_view text) {
  const std::string shown = shown_utf8(text);
  std::string out = "\"";
  for (char c : shown) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Escapes both kinds of quote as well, so the result fits an attribute value as much as running
// text. Each character is replaced once in a single pass, so the ampersand of an inserted entity
// is not escaped again; passing the result in a second time would do that.
std::string html_text(std::string_view text) {
  std::string out;
  for (char c : shown_utf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string number(Count v) { return std::to_string(v); }

/// "hh:mm:ss" of a summary time; a time that was never set shows as 00:00:00.
std::string clock_text(AnalysisState& state, std::int64_t seconds) {
  const std::tm tm = seconds == 0 ? std::tm{} : local_time(state.replay, seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// ---- the JSON document --------------------------------------------------------------------

void write_json(AnalysisState& state, const std::vector<ExecutionInfo>& programs, std::FILE* out) {
  // The text is joined by hand, so each list sets its own commas: before each item but the first,
  // or after each but the last. The result of the write at the end is not looked at here; a failed
  // write is reported when the document is committed.
  ReplayState& rs = state.replay;
  std::string j = "{\n";
  j += "  \"schema_version\": " + std::to_string(kJsonSchemaVersion) + ",\n";
  j += "  \"program\": \"TALLYRO\",\n";
  j += "  \"input\": " + json_string(state.settings.input_name.value_or("")) + ",\n";
  const char* kind = state.log_kind == LogKind::dos ? "dos" : state.log_kind == LogKind::linux_log ? "linux" : "unknown";
  j += "  \"log_kind\": \"" + std::string(kind) + "\",\n";
  j += "  \"records\": " + number(state.record_count) + ",\n";
  j += "  \"records_lost\": " + number(rs.records_lost) + ",\n";
  j += "  \"start_time\": \"" + clock_text(state, rs.start_time) + "\",\n";
  j += "  \"end_time\": \"" + clock_text(state, rs.end_time) + "\",\n";
  j += "  \"elapsed_seconds\": " + number(elapsed_seconds(rs)) + ",\n";
  j += "  \"elapsed_ticks\": " + number(elapsed_ticks(rs)) + ",\n";
  char rate[64];
  // Without records the rate is written as 0.000000 and ios_per_second is not asked.
  std::snprintf(rate, sizeof rate, "%.6f", state.record_count == 0 ? 0.0 : ios_per_second(state));
  j += "  \"ios_per_second\": " + std::string(rate) + ",\n";
  // Keyed by what is counted (the counter's name without its "Cnt"), so that a script
  // asks for `.counters.OpenFile` rather than searching a list.
  j += "  \"counters\": {\n";
  for (std::size_t i = 0; i < counter_lines.size(); ++i) {
    const CounterLine& line = counter_lines[i];
    std::string_view key = line.name;
    if (key.ends_with("Cnt")) key.remove_suffix(3);
    // Name and label go in as they stand, without json_string, so the entries of counter_lines
    // must hold no quote or backslash. Counters at zero are written too, so a script finds the
    // same keys in every document.
    j += "    \"" + std::string(key) + "\": {\"counter\": \"" + line.name + "\", \"label\": \"" + line.label +
         "\", \"value\": " + number(rs.counters.*line.counter) + "}" + (i + 1 < counter_lines.size() ? ",\n" : "\n");
  }
  j += "  },\n  \"distributions\": [\n";
  for (std::size_t i = 0; i < average_lines.size(); ++i) {
    const AverageLine& line = average_lines[i];
    const SizeDistribution& d = rs.*line.distribution;
    // The average is a whole number, rounded down: 1000 bytes in 3 transfers give 333. An empty
    // distribution gives 0 rather than a division by zero.
    j += "    {\"name\": \"" + std::string(line.stem) + "\", \"label\": \"" + line.label + "\", \"count\": " +
         number(d.count) + ", \"total\": " + number(d.total) + ", \"average\": " +
         number(d.count == 0 ? 0 : d.total / d.count) + ",\n     \"rows\": [";
    // A bound is exclusive, hence "below": a transfer of exactly bound[r] bytes belongs to a later
    // row, or to none after the last. The counts of the rows may therefore add up to less than
    // "count".
    for (std::size_t r = 0; r < d.bound.size(); ++r)
      j += std::string(r == 0 ? "" : ", ") + "{\"below\": " + std::to_string(d.bound[r]) + ", \"count\": " +
           number(d.bucket[r]) + "}";
    j += std::string("]}") + (i + 1 < average_lines.size() ? ",\n" : "\n");
  }
  j += "  ],\n  \"executed\": [";
  // The character buffers are read up to their ending zero, so both must be terminated.
  for (std::size_t i = 0; i < programs.size(); ++i)
    j += std::string(i == 0 ? "\n" : ",\n") + "    {\"time\": " + json_string(programs[i].time.data()) +
         ", \"program\": " + json_string(programs[i].name.data()) + "}";
  j += programs.empty() ? "],\n" : "\n  ],\n";
  // null means that hot files were not counted in this run; an empty list means that they were and
  // no row came out. Scripts can tell the two apart, so keep the difference.
  const bool hot = state.dbase.hot_files || state.dbase.hot_in_memory;
  if (!hot) {
    j += "  \"hot_files\": null\n";
  } else {
    const std::vector<const HotFileRow*> rows = ranked_hot_rows(state.dbase);
    j += "  \"hot_files\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const HotFileRow& r = *rows[i];
      j += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + json_string(r.key()) + ", \"open\": " +
           std::to_string(r.open) + ", \"read\": " + std::to_string(r.read) + ", \"write\": " +
           std::to_string(r.write) + ", \"total\": " + std::to_string(r.total) + "}";
    }
    j += rows.empty() ? "]\n" : "\n  ]\n";
  }
  j += "}\n";
  std::fwrite(j.data(), 1, j.size(), out);
}

// ---- the picture --------------------------------------------------------------------------

constexpr const char* kReadColour = "#3366cc";
// Reads and writes keep their colours in the distributions, the timeline and the hot files alike,
// so a change here changes all three. The grey for other calls is used only in the timeline, the
// one for opens only in the hot files.
constexpr const char* kWriteColour = "#dc6b19";
constexpr const char* kOtherColour = "#a3abb8";
constexpr const char* kOpenColour = "#8c8c8c";
constexpr const char* kGridColour = "#dde1e7";

// Appends formatted text to `h`. The attribute lets the compiler check the arguments against the
// format, which is the second parameter. One call adds at most 1023 bytes; text of open length,
// such as the style sheet, is joined with += instead.
[[gnu::format(printf, 2, 3)]] void add(std::string& h, const char* format, ...) {
  char text[1024];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, which may exceed the buffer, so it
  // is capped at what `text` really holds. A negative result, a format error, adds nothing.
  if (n > 0) h.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

/// A whole number with its thousands apart, as people read a figure.
std::string grouped(Count v) {
  const std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits from itself to the end.
    // For 1234567 that is at i = 1 (six left) and i = 4 (three left): 1,234,567.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

/// The report's "%4.2f" with the thousands of its whole part apart.
std::string grouped_rate(double v) {
  // Rounds first and splits afterwards, so that a carry reaches the whole part: 999.999 becomes
  // "1000.00" and then "1,000.00". It needs a finite value of zero or more and a point as the
  // decimal sign, as the text is cut at the '.'.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  const std::string fixed = text;
  const std::size_t point = fixed.find('.');
  return grouped(std::stoull(fixed.substr(0, point))) + fixed.substr(point);
}

/// An axis value in few characters: 950, 1.5k, 12k, 3M.
std::string axis_number(double v) {
  char text[32];
  // Rounded to one decimal of the unit, and %g drops a trailing zero: 1540 / 100 rounds to 15,
  // giving 1.5k, while 12000 gives 12k. Below a thousand two decimals are kept, for the fine steps
  // of low rates.
  if (v >= 1e6)
    std::snprintf(text, sizeof text, "%gM", std::round(v / 1e5) / 10);
  else if (v >= 1e3)
    std::snprintf(text, sizeof text, "%gk", std::round(v / 1e2) / 10);
  else
    std::snprintf(text, sizeof text, "%g", std::round(v * 100) / 100);
  return text;
}

/// A step of 1, 2 or 5 times a power of ten that cuts `top` into at most `parts` parts.
double nice_step(double top, int parts) {
  // Nothing to divide, and log10 has no value there; 1 gives callers a step they can divide by.
  if (top <= 0) return 1;
  const double raw = top / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  // For a top of 17 in 4 parts raw is 4.25 and power 1; 1 and 2 are too small, so the step is 5.
  // For 37 raw is 9.25, none of the three reaches it, and the step is 10. The small tolerance lets
  // a raw that is a round step but for floating-point error take that step and not the next.
  for (const double m : {1.0, 2.0, 5.0})
    if (m * power >= raw * (1 - 1e-9)) return m * power;
  return 10 * power;
}

/// The exact elapsed time the rate divides by, from the tick counts of every run.
double exact_elapsed_seconds(const AnalysisState& state) {
  return static_cast<double>(elapsed_ticks(state.replay)) / kTicksPerSecond;
}

/// Horizontal gridlines of a plot with their values at the left, up to `top`.
void svg_grid(std::string& h, int x0, int y0, int plot_w, int plot_h, double top, double step) {
  // Both `top` and `step` must be above zero. The tolerance keeps the line at `top` itself when k
  // * step lands a hair above it.
  for (int k = 0; k * step <= top * (1 + 1e-9); ++k) {
    // SVG counts y downwards, so values are taken off the bottom edge. With y0 = 12, a plot of 150
    // and a top of 20, the value 10 lies at 12 + 150 - 75 = 87.
    const double y = y0 + plot_h - k * step / top * plot_h;
    add(h, "<line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" y2=\"%.2f\" stroke=\"%s\"/>\n", x0, y, x0 + plot_w, y, kGridColour);
    add(h, "<text class=\"value\" x=\"%d\" y=\"%.2f\" text-anchor=\"end\">%s</text>\n", x0 - 6, y + 4,
        axis_number(k * step).c_str());
  }
}

/// Forty bars of one size distribution on a plot with gridlines and byte labels, each
/// bar's range and count in its hover title.
void svg_distribution(std::string& h, const AverageLine& line, const SizeDistribution& d, bool small) {
  // Room at the right for the last edge label, 65,535, centred on the plot's end.
  constexpr int width = 492, height = 210, x0 = 60, y0 = 12, plot_w = 400, plot_h = 150, step = plot_w / 40;
  // The colour hangs on the stem's text: one that contains "Write" gets the write colour, any
  // other the read colour.
  const char* colour = std::strstr(line.stem, "Write") != nullptr ? kWriteColour : kReadColour;
  const Count top_count = *std::max_element(d.bucket.begin(), d.bucket.end());
  // Transfers are whole, so the gridlines are kept at whole steps of at least 1. The top is then
  // the next multiple of the step: a fullest row of 17 gives steps of 5 and a top of 20. If no row
  // has any transfers the top is still 1, so the bar heights below do not divide by zero.
  const double grid = std::max(1.0, std::ceil(nice_step(static_cast<double>(top_count), 4)));
  const double top = std::max(1.0, std::ceil(static_cast<double>(top_count) / grid)) * grid;
  add(h,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"distribution\" viewBox=\"0 0 %d %d\" width=\"%d\" "
      "height=\"%d\" data-plot=\"%d %d %d %d\" data-top=\"%.0f\" data-name=\"%s\" data-count=\"%" PRIu64
      "\" role=\"img\" aria-label=\"%s, transfers by size\">\n",
      width, height, width, height, x0, y0, plot_w, plot_h, top, line.label, d.count, line.label);
  add(h, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
  svg_grid(h, x0, y0, plot_w, plot_h, top, grid);
  for (std::size_t i = 0; i < d.bucket.size(); ++i) {
    const double bar = static_cast<double>(d.bucket[i]) / top * plot_h;
    // A row counts from the row before's bound up to below its own; the first large row
    // starts above the small limit.
    const unsigned low = i == 0 ? (small ? 0u : kSmallLimit + 1u) : d.bound[i - 1];
    // Forty bars share 400 units, 10 each; a bar is 8 wide and starts 1 in, which leaves a gap of
    // 2 between neighbours. The bar with i = 3 starts at 60 + 30 + 1 = 91. The title's range ends
    // one below the bound because the bound is exclusive.
    add(h,
        "<rect class=\"bar\" x=\"%d\" y=\"%.2f\" width=\"%d\" height=\"%.2f\" fill=\"%s\" data-count=\"%" PRIu64
        "\" data-below=\"%u\"><title>%s to %s bytes: %s transfers</title></rect>\n",
        x0 + static_cast<int>(i) * step + 1, y0 + plot_h - bar, step - 2, bar, colour, d.bucket[i],
        static_cast<unsigned>(d.bound[i]), grouped(low).c_str(), grouped(d.bound[i] - 1u).c_str(),
        grouped(d.bucket[i]).c_str());
  }
  add(h, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#666666\"/>\n", x0, y0 + plot_h, x0 + plot_w,
      y0 + plot_h);
  // The edges every ten bars, in bytes.
  for (int edge = 0; edge <= 40; edge += 10) {
    // The edge after n bars is the bound of the nth row, so its index is n - 1; edge 40 reads
    // bound[39], and the distribution must have at least forty rows. Edge 0 has no row before it
    // and takes the lowest size counted.
    const unsigned bytes = edge == 0 ? (small ? 0u : kSmallLimit + 1u) : d.bound[static_cast<std::size_t>(edge - 1)];
    const int x = x0 + edge * step;
    add(h, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#666666\"/>\n", x, y0 + plot_h, x, y0 + plot_h + 4);
    add(h, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, y0 + plot_h + 17, grouped(bytes).c_str());
  }
  add(h, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">bytes per transfer (bars of %s bytes)</text>\n",
      x0 + plot_w / 2, height - 8, small ? "100" : "1,500");
  h += "</svg>\n";
}

void section_distributions(std::string& h, const ReplayState& rs) {
  h += "<section class=\"distributions\">\n<h2>Size distributions</h2>\n<div class=\"cards\">\n";
  std::string empty;
  for (const AverageLine& line : average_lines) {
    const SizeDistribution& d = rs.*line.distribution;
    // Empty distributions get no card and are named together in one line at the end. Leaving them
    // here also keeps the average below from dividing by zero.
    if (d.count == 0) {
      empty += std::string(empty.empty() ? "" : ", ") + line.label;
      continue;
    }
    // Small and large distributions are told apart by their first bound alone. This choice sets
    // the lowest size, the axis text and the limit named in the caption, so a change of the small
    // rows' width must be followed here.
    const bool small = d.bound[0] == 100;
    Count drawn = 0;
    for (const Count c : d.bucket) drawn += c;
    add(h, "<figure class=\"card\">\n<figcaption><b>%s</b> %s transfers, average %s bytes", line.label,
        grouped(d.count).c_str(), grouped(d.total / d.count).c_str());
    // Transfers of exactly the small limit or of 65535 bytes count, but lie beyond every bar.
    if (drawn != d.count)
      add(h, "; %s of exactly %s bytes beyond the bars", grouped(d.count - drawn).c_str(), small ? "4,000" : "65,535");
    h += "</figcaption>\n";
    svg_distribution(h, line, d, small);
    h += "</figure>\n";
  }
  h += "</div>\n";
  if (!empty.empty()) h += "<p class=\"empty\">No transfers: " + empty + ".</p>\n";
  h += "</section>\n";
}

/// Records per second over the capture's own clock, reads, writes and other calls
/// stacked, the runs shaded in turn and marked with their start times.
void section_activity(std::string& h, AnalysisState& state) {
  const ActivityOverTime& a = state.activity;
  constexpr int width = 720, height = 262, x0 = 58, y0 = 30, plot_w = 648, plot_h = 180;
  h += "<section class=\"activity\">\n<h2>Activity over time</h2>\n";
  // Bins per column, rounded up and at least 1, so that at most 120 columns result: 300 bins give
  // 419 / 120 = 3 bins each and 100 columns; 100 bins give 1 each.
  const std::size_t per_column =
      std::max<std::size_t>(1, (a.bins.size() + kActivityColumns - 1) / kActivityColumns);
  std::vector<ActivityBin> columns;
  for (std::size_t i = 0; i < a.bins.size(); i += per_column) {
    ActivityBin sum;
    // The last column may hold fewer bins: 250 bins in threes make 84 columns, the last with a
    // single bin. It is still drawn and rated over the full width of a column, and the time axis
    // counts it whole.
    for (std::size_t k = i; k < std::min(a.bins.size(), i + per_column); ++k) {
      sum.records += a.bins[k].records;
      sum.reads += a.bins[k].reads;
      sum.writes += a.bins[k].writes;
    }
    columns.push_back(sum);
  }
  const std::size_t runs = a.runs.size();
  // The text for several runs is a temporary; it lives until the end of this whole statement, so
  // its c_str() holds while add reads it. Taking the pointer out into a variable of its own would
  // leave it dangling.
  add(h, "<p class=\"caption\">Records per second: %s records over %.2f s of capture%s%s; bars of %s s, stacked: ",
      grouped(state.record_count).c_str(), exact_elapsed_seconds(state), runs > 1 ? " in " : "",
      runs > 1 ? (std::to_string(runs) + " runs (shaded in turn, the hours between them left out)").c_str() : "",
      axis_number(static_cast<double>(per_column * static_cast<std::size_t>(a.width)) / kTicksPerSecond).c_str());
  add(h,
      "<span class=\"key\" style=\"background:%s\"></span>reads, <span class=\"key\" style=\"background:%s\"></span>"
      "writes, <span class=\"key\" style=\"background:%s\"></span>other calls.</p>\n",
      kReadColour, kWriteColour, kOtherColour);
  // Without a column the divisions by the capture's length below would have nothing to divide by.
  // The section is closed before leaving, so the page stays well formed.
  if (columns.empty()) {
    h += "<p>No record follows a time stamp: nothing can be placed in time.</p>\n</section>\n";
    return;
  }
  const double column_ticks = static_cast<double>(per_column) * static_cast<double>(a.width);
  const double column_seconds = column_ticks / kTicksPerSecond;
  const double domain_ticks = column_ticks * static_cast<double>(columns.size());
  // Starting at 1 keeps the top rate above zero even if no column holds a record.
  Count top_count = 1;
  for (const ActivityBin& c : columns) top_count = std::max(top_count, c.records);
  const double top_rate = static_cast<double>(top_count) / column_seconds;
  const double grid = nice_step(top_rate, 4);
  // The top is rounded up to a gridline: a rate of 37 has steps of 10 and a top of 40. The slight
  // reduction keeps a rate that already lies on a gridline, such as 20 with steps of 5, from being
  // pushed by rounding error to 25.
  const double top = std::ceil(top_rate / grid * (1 - 1e-9)) * grid;
  // Ticks to a place on the x axis. Anything past the last column is held at the right edge of the
  // plot.
  const auto x_of = [&](double ticks) { return x0 + std::min(ticks, domain_ticks) / domain_ticks * plot_w; };
  add(h,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"activity\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" "
      "role=\"img\" aria-label=\"records per second over the capture\">\n"
      "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n",
      width, height, width, height, width, height);
  // Far enough to the left that the first run gets its label wherever it starts.
  double last_label = -1e9;
  // The bands of the runs are drawn before the grid and the bars because SVG paints in document
  // order; drawn later they would cover both.
  for (std::size_t k = 0; k < runs; ++k) {
    const ActivityRun& run = a.runs[k];
    const double xa = x_of(static_cast<double>(run.offset_ticks));
    // A band reaches to the start of the next run, the last one to the end of the plot. The width
    // is held at zero or more below, as SVG allows no negative one.
    const double xb = k + 1 < runs ? x_of(static_cast<double>(a.runs[k + 1].offset_ticks)) : x0 + plot_w;
    const std::string start = clock_text(state, run.stamp_time);
    add(h, "<rect class=\"run\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\"><title>run %zu, from %s"
           "</title></rect>\n",
        xa, y0, std::max(0.0, xb - xa), plot_h, k % 2 == 0 ? "#ffffff" : "#edf0f5", k + 1, start.c_str());
    if (k > 0)
      add(h, "<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"#7a8494\" stroke-dasharray=\"4 3\"/>\n", xa,
          y0 - 14, xa, y0 + plot_h);
    // Start times too close to the one before would overprint it; the list under the
    // chart has them all.
    if (xa - last_label >= 100) {
      add(h, "<text class=\"run\" x=\"%.2f\" y=\"%d\">%s</text>\n", xa + 3, y0 - 6, start.c_str());
      last_label = xa;
    }
  }
  svg_grid(h, x0, y0, plot_w, plot_h, top, grid);
  const double column_w = static_cast<double>(plot_w) / static_cast<double>(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ActivityBin& c = columns[i];
    // Unsigned arithmetic: this holds only while reads and writes are both counted among the
    // records, and would wrap to a huge number otherwise.
    const Count others = c.records - c.reads - c.writes;
    const double x = x0 + static_cast<double>(i) * column_w;
    // Height of one record. With columns of 0.5 s and a top of 40 per second it is 180 / 20 = 9,
    // so 10 records, a rate of 20 per second, stand 90 high, half the plot.
    const double scale = plot_h / (top * column_seconds);
    const double reads = static_cast<double>(c.reads) * scale;
    const double writes = static_cast<double>(c.writes) * scale;
    const double rest = static_cast<double>(others) * scale;
    const double bottom = y0 + plot_h;
    // The title belongs to the group, so hovering over any of the three parts shows the figures of
    // the whole column.
    add(h, "<g><title>%.2f to %.2f s: %s reads, %s writes, %s other calls</title>\n",
        static_cast<double>(i) * column_seconds, static_cast<double>(i + 1) * column_seconds,
        grouped(c.reads).c_str(), grouped(c.writes).c_str(), grouped(others).c_str());
    // The bar takes 88 percent of its column, the rest is the gap: with 100 columns, 5.70 of 6.48.
    const double bar_w = std::max(column_w * 0.88, std::min(column_w, 1.0));
    // The parts are stacked from the bottom line upwards, reads, then writes, then the others. A
    // rectangle is placed by its upper edge, so each y takes off its own height and those of the
    // parts beneath it.
    add(h, "<rect class=\"reads\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\" data-count=\"%" PRIu64
           "\"/>\n",
        x, bottom - reads, bar_w, reads, kReadColour, c.reads);
    add(h, "<rect class=\"writes\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\" data-count=\"%" PRIu64
           "\"/>\n",
        x, bottom - reads - writes, bar_w, writes, kWriteColour, c.writes);
    add(h, "<rect class=\"others\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\" data-count=\"%" PRIu64
           "\"/>\n</g>\n",
        x, bottom - reads - writes - rest, bar_w, rest, kOtherColour, others);
  }
  add(h, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#666666\"/>\n", x0, y0 + plot_h, x0 + plot_w,
      y0 + plot_h);
  const double domain_seconds = domain_ticks / kTicksPerSecond;
  const double time_step = nice_step(domain_seconds, 6);
  // Enough decimals to tell neighbouring labels apart: a step of 20 needs none, 0.2 one, 0.05 two.
  const int decimals = time_step >= 1 ? 0 : time_step >= 0.1 ? 1 : 2;
  // For 90 seconds the step is 20, with labels from 0 to 80; the label 40 stands at 58 + 40 / 90 *
  // 648 = 346. The tolerance keeps a last label that falls on the very end.
  for (int k = 0; k * time_step <= domain_seconds * (1 + 1e-9); ++k) {
    const double x = x0 + k * time_step / domain_seconds * plot_w;
    add(h, "<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"#666666\"/>\n", x, y0 + plot_h, x,
        y0 + plot_h + 4);
    add(h, "<text class=\"time\" x=\"%.2f\" y=\"%d\" text-anchor=\"middle\">%.*f</text>\n", x, y0 + plot_h + 18,
        decimals, k * time_step);
  }
  add(h, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">seconds of capture</text>\n", x0 + plot_w / 2, height - 8);
  h += "</svg>\n";
  if (runs > 0) {
    h += "<p class=\"runs\">";
    for (std::size_t k = 0; k < runs; ++k)
      add(h, "%sRun %zu from %s at %.2f s", k == 0 ? "" : "; ", k + 1,
          clock_text(state, a.runs[k].stamp_time).c_str(),
          static_cast<double>(a.runs[k].offset_ticks) / kTicksPerSecond);
    h += ".</p>\n";
  }
  h += "</section>\n";
}

/// The most used files, longest bar first: opens, reads and writes apart in each bar.
void section_hot_files(std::string& h, DbaseState& dbase) {
  const std::vector<const HotFileRow*> all = ranked_hot_rows(dbase);
  // The ranking holds pointers to rows, not copies, so the table behind it must stay unchanged
  // while they are in use.
  const std::size_t n = std::min(all.size(), kHotFilesDrawn);
  h += "<section class=\"hot\">\n<h2>Hot files</h2>\n";
  if (all.empty()) {
    h += "<p>No file was opened, read or written.</p>\n</section>\n";
    return;
  }
  add(h,
      "<p class=\"caption\">The %zu files accessed most of %s; <span class=\"key\" style=\"background:%s\"></span>opens, "
      "<span class=\"key\" style=\"background:%s\"></span>reads, <span class=\"key\" style=\"background:%s\"></span>"
      "writes.</p>\n<ol class=\"hot\">\n",
      n, grouped(all.size()).c_str(), kOpenColour, kReadColour, kWriteColour);
  constexpr int bar_w = 400, bar_h = 12;
  // The first row sets the scale, which relies on ranked_hot_rows putting the largest total first;
  // in another order bars could run past their frame. At least 1, so that a total of zero does not
  // divide by zero.
  const double top = static_cast<double>(std::max<std::int64_t>(1, all[0]->total));
  for (std::size_t i = 0; i < n; ++i) {
    const HotFileRow& r = *all[i];
    add(h, "<li><span class=\"name\">%s</span><span class=\"bar\">", html_text(r.key()).c_str());
    // Without a fixed aspect ratio the bar stretches to the width of its cell while the style
    // sheet holds its height, so the lengths stay comparable between rows.
    add(h,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"hotbar\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" "
        "preserveAspectRatio=\"none\">\n",
        bar_w, bar_h, bar_w, bar_h);
    double x = 0;
    const std::int64_t parts[3] = {r.open, r.read, r.write};
    const char* names[3] = {"opens", "reads", "writes"};
    const char* colours[3] = {kOpenColour, kReadColour, kWriteColour};
    for (int k = 0; k < 3; ++k) {
      // With a top of 200, a file with 10 opens, 60 reads and 30 writes gets parts of 20, 120 and
      // 60 units, each starting where the one before ended.
      const double w = static_cast<double>(parts[k]) / top * bar_w;
      add(h, "<rect x=\"%.2f\" y=\"0\" width=\"%.2f\" height=\"%d\" fill=\"%s\"><title>%s %s</title></rect>\n", x, w,
          bar_h, colours[k], grouped(static_cast<Count>(parts[k])).c_str(), names[k]);
      x += w;
    }
    // Paints nothing, having neither fill nor stroke; it spans the parts just drawn and carries
    // the file's total for whatever reads the page.
    add(h, "<rect class=\"hotfile\" x=\"0\" y=\"0\" width=\"%.2f\" height=\"%d\" fill=\"none\" data-count=\"%lld\"/>\n",
        x, bar_h, static_cast<long long>(r.total));
    add(h, "</svg><span class=\"counts\">%s: %s opens, %s reads, %s writes</span></span></li>\n",
        grouped(static_cast<Count>(r.total)).c_str(), grouped(static_cast<Count>(r.open)).c_str(),
        grouped(static_cast<Count>(r.read)).c_str(), grouped(static_cast<Count>(r.write)).c_str());
  }
  h += "</ol>\n";
  if (all.size() > n) add(h, "<p class=\"more\">%s more files, not shown.</p>\n", grouped(all.size() - n).c_str());
  h += "</section>\n";
}

void section_programs(std::string& h, const std::vector<ExecutionInfo>& programs) {
  h += "<section class=\"programs\">\n<h2>Executed programs</h2>\n";
  if (programs.empty()) {
    h += "<p>No program was started during the capture.</p>\n</section>\n";
    return;
  }
  h += "<table class=\"list\">\n<thead><tr><th>Time</th><th>Program</th></tr></thead>\n<tbody>\n";
  for (const ExecutionInfo& p : programs)
    h += "<tr><td class=\"num\">" + html_text(p.time.data()) + "</td><td class=\"name\">" + html_text(p.name.data()) +
         "</td></tr>\n";
  h += "</tbody>\n</table>\n</section>\n";
}

// The label is escaped here, the value is not: callers must pass text that is already fit for
// HTML, such as the digits from grouped and clock_text.
void figure_row(std::string& h, std::string_view label, const std::string& value) {
  h += "<tr><th scope=\"row\">" + html_text(label) + "</th><td class=\"num\">" + value + "</td></tr>\n";
}

/// The report's figures: the same counters, averages, total, elapsed time and rate.
void section_figures(std::string& h, AnalysisState& state) {
  const ReplayState& rs = state.replay;
  h += "<section class=\"figures\">\n<h2>Figures</h2>\n<div class=\"tables\">\n";
  h += "<table class=\"figures\" id=\"capture\">\n<caption>Capture</caption>\n<tbody>\n";
  // Written out rather than through figure_row, because a file name needs escaping and the cell
  // style for names, which may wrap, instead of the one for numbers.
  h += "<tr><th scope=\"row\">Input file</th><td class=\"name\">" +
       html_text(state.settings.input_name.value_or("")) + "</td></tr>\n";
  figure_row(h, "Start time", clock_text(state, rs.start_time));
  figure_row(h, "End time", clock_text(state, rs.end_time));
  const Count elapsed = elapsed_seconds(rs);
  // The minutes are those left after the whole hours: 3725 seconds give 1 hour, 62 - 60 = 2
  // minutes and 5 seconds, with the plain total in brackets.
  add(h, "<tr><th scope=\"row\">Elapsed time</th><td class=\"num\">%" PRIu64 " hour, %" PRIu64 " min, %" PRIu64
         " sec (%" PRIu64 " sec)</td></tr>\n",
      elapsed / 3600, elapsed / 60 - elapsed / 3600 * 60, elapsed % 60, elapsed);
  add(h, "<tr><th scope=\"row\">Exact elapsed time</th><td class=\"num\">%.2f s</td></tr>\n",
      exact_elapsed_seconds(state));
  figure_row(h, "Capture runs", grouped(state.activity.runs.size()));
  figure_row(h, "TOTAL", grouped(state.record_count));
  if (rs.records_lost != 0) figure_row(h, "Records lost", grouped(rs.records_lost));
  if (state.record_count != 0) {
    // The rate of the report divides by the exact elapsed time; a capture within one tick
    // is taken over one second, as the report takes it.
    figure_row(h, "IOs per second", grouped_rate(ios_per_second(state)) +
                                        (elapsed_ticks(rs) == 0 ? " (within one tick: over 1 s)" : ""));
  }
  h += "</tbody>\n</table>\n";
  h += "<table class=\"figures\" id=\"calls\">\n<caption>Calls</caption>\n<tbody>\n";
  bool any_call = false;
  for (const CounterLine& line : counter_lines) {
    const Count value = rs.counters.*line.counter;
    // Unlike the JSON document, the page leaves out counters at zero; if none remains, one row
    // says so, and the table is not left empty.
    if (value == 0) continue;
    figure_row(h, line.label, grouped(value));
    any_call = true;
  }
  if (!any_call) h += "<tr><td colspan=\"2\">none counted</td></tr>\n";
  h += "</tbody>\n</table>\n";
  h += "<table class=\"figures\" id=\"transfers\">\n<caption>Transfers</caption>\n<thead><tr><th></th>"
       "<th>count</th><th>average size</th><th>bytes</th></tr></thead>\n<tbody>\n";
  bool any_transfer = false;
  for (const AverageLine& line : average_lines) {
    const SizeDistribution& d = rs.*line.distribution;
    if (d.count == 0) continue;
    h += "<tr><th scope=\"row\">" + std::string(line.label) + "</th><td class=\"num\">" + grouped(d.count) +
         "</td><td class=\"num\">" + grouped(d.total / d.count) + "</td><td class=\"num\">" + grouped(d.total) +
         "</td></tr>\n";
    any_transfer = true;
  }
  if (!any_transfer) h += "<tr><td colspan=\"4\">none</td></tr>\n";
  h += "</tbody>\n</table>\n</div>\n</section>\n";
}

// The charts scale with the page (viewBox, at most its width); on a narrow screen the
// timeline's wide plot would shrink its labels past reading, so they are drawn larger.
constexpr const char* kPictureStyle =
    "*{box-sizing:border-box}"
    "body{font-family:system-ui,sans-serif;color:#1d2330;margin:0 auto;padding:16px 20px;max-width:1240px;"
    "line-height:1.35}"
    "h1{font-size:1.5em;margin:0 0 2px;overflow-wrap:anywhere}p.sub{margin:0 0 12px;color:#555d6b}"
    "h2{font-size:1.15em;margin:22px 0 6px;border-bottom:1px solid #d5d9e0;padding-bottom:3px}"
    "section{max-width:100%}svg{display:block;max-width:100%;height:auto}"
    "svg text{font-family:system-ui,sans-serif;font-size:11px;fill:#333a46}"
    "svg.activity{width:100%;max-width:1000px}svg.activity text{font-size:10px}"
    ".tables{display:flex;flex-wrap:wrap;gap:12px 36px;align-items:flex-start}"
    "table{border-collapse:collapse;max-width:100%}caption{text-align:left;font-weight:600;padding:0 0 4px}"
    "th,td{padding:2px 8px 2px 0;text-align:left;vertical-align:top;border-bottom:1px solid #eceef2}"
    "thead th{font-weight:600;color:#555d6b;font-size:.9em}td.num{text-align:right;"
    "font-variant-numeric:tabular-nums;white-space:nowrap}th[scope=row]{font-weight:normal}"
    "td.name,.name{font-family:ui-monospace,monospace;font-size:.92em;overflow-wrap:anywhere;text-align:left}"
    ".caption,.runs,.empty,.more{color:#555d6b;margin:4px 0}"
    ".key{display:inline-block;width:.8em;height:.8em;margin:0 4px 0 6px;vertical-align:-1px}"
    ".cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,360px),1fr));gap:12px 20px}"
    "figure{margin:0}figcaption{font-size:.92em;margin:0 0 2px}svg.distribution{width:100%}svg.distribution text{font-size:13px}"
    "ol.hot{list-style:none;margin:0;padding:0}"
    "ol.hot li{display:grid;grid-template-columns:minmax(0,5fr) minmax(0,4fr);gap:2px 14px;align-items:center;"
    "padding:3px 0;border-bottom:1px solid #eceef2}"
    "ol.hot .bar{display:block}svg.hotbar{width:100%;height:12px}"
    "ol.hot .counts{display:block;font-size:.82em;color:#555d6b;font-variant-numeric:tabular-nums}"
    "@media (max-width:640px){body{padding:10px}ol.hot li{grid-template-columns:minmax(0,1fr)}"
    "svg.activity text{font-size:21px}}"
    "@page{size:A4;margin:14mm}"
    "@media print{body{max-width:none;padding:0;font-size:10pt}*{-webkit-print-color-adjust:exact;"
    "print-color-adjust:exact}h2{break-after:avoid}figure,table,section.activity,ol.hot li{break-inside:avoid}"
    "svg.activity{max-width:100%}}";

// Writes one page that needs no other file: the style sheet and all charts are inside it. The
// input name is escaped once, at the start, and used in both the title and the heading.
void write_picture(AnalysisState& state, const std::vector<ExecutionInfo>& programs, std::FILE* out) {
  ReplayState& rs = state.replay;
  const std::string input = html_text(state.settings.input_name.value_or(""));
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>TALLYRO: " +
                  input + "</title>\n<style>" + kPictureStyle + "</style>\n</head>\n<body>\n";
  const std::size_t runs = state.activity.runs.size();
  add(h, "<h1>Capture %s</h1>\n<p class=\"sub\">%s records from %s to %s%s, analysed by TALLYRO</p>\n",
      input.c_str(), grouped(state.record_count).c_str(), clock_text(state, rs.start_time).c_str(),
      clock_text(state, rs.end_time).c_str(), runs > 1 ? (", " + std::to_string(runs) + " capture runs").c_str() : "");
  section_figures(h, state);
  section_activity(h, state);
  section_distributions(h, rs);
  section_hot_files(h, state.dbase);
  section_programs(h, programs);
  h += "</body>\n</html>\n";
  std::fwrite(h.data(), 1, h.size(), out);
}

/// The place a name leads to, for telling two documents of one name apart before either exists.
void open_document(AnalysisState& state, std::unique_ptr<DocumentFile>& doc, std::optional<std::string>& name,
                   const std::vector<platform::FileId>& taken, std::vector<std::string>& places) {
  // A document that was not asked for stays null, and this is what write_exports and
  // commit_exports test.
  if (!name) return;
  doc = std::make_unique<DocumentFile>();
  std::string reason;
  const std::string place = suite::place_of(*name);
  // Two documents of one name: the second would silently take the first one's place.
  const bool twice = std::find(places.begin(), places.end(), place) != places.end();
  // Names are compared as places because neither file need exist yet, so there may be no file
  // identity to compare. `taken` covers the files that are already open.
  if (twice) reason = "another output of this run has that name";
  places.push_back(place);
  // A name met twice is refused before open is tried, so no temporary file is made for it. Either
  // failure ends the run.
  if (twice || !doc->open(*name, taken, reason)) {
    std::fprintf(state.io.messages(), "Cannot open output file \"%s\": %s\n", suite::ShownName(*name).c_str(), reason.c_str());
    // A folder is refused as the text outputs refuse one: no file there could be made.
    std::error_code error;
    // The status is 2 for a folder and 1 for anything else, the clash of names included. The form
    // with an error code does not throw; a name that cannot be looked up counts as no folder.
    suite::end_program(!twice && std::filesystem::is_directory(*name, error) ? 2 : 1);
  }
}

}  // namespace

void open_exports(AnalysisState& state, const std::vector<platform::FileId>& taken) {
  TallyroSettings& s = state.settings;
  // The tables are made after the documents, which take their names only at the end: a
  // document named like a table would replace it.
  std::vector<std::string> places;
  // The names of the tables must be in the list before the first document is opened, since each
  // document is compared only with what is already there. Among the documents the order is JSON,
  // CSV, picture, so of two with one name the later is refused.
  if (s.hot_files != 0) {
    places.push_back(suite::place_of(xbase::DbaseTable::file_name_for(kHotFilesTable)));
    places.push_back(suite::place_of(xbase::DbaseTable::index_file_name_for(kHotFilesTable)));
  }
  if (s.dbase_name) places.push_back(suite::place_of(xbase::DbaseTable::file_name_for(*s.dbase_name)));
  open_document(state, state.json_doc, s.json_name, taken, places);
  open_document(state, state.csv_doc, s.csv_name, taken, places);
  open_document(state, state.picture_doc, s.picture_name, taken, places);
}

std::vector<ExecutionInfo> executed_programs(AnalysisState& state) {
  std::vector<ExecutionInfo> programs;
  // The walk is driven by the list itself: llist_next gets no entry to go on from. Nothing inside
  // the loop should walk the same list. A list that was never made gives an empty result.
  suite::LLIST* list = state.replay.Exec_lst.get();
  if (list == nullptr) return programs;
  for (void* e = suite::llist_first(list); e != nullptr; e = suite::llist_next(list)) programs.push_back(decode_execution_info(e));
  return programs;
}

void write_exports(AnalysisState& state, const std::vector<ExecutionInfo>& programs) {
  // Only the JSON document and the picture are filled here; the CSV document is opened and
  // committed along with them, but its rows do not come from this function. Call this after
  // open_exports and before commit_exports, which closes the streams.
  if (state.json_doc) write_json(state, programs, state.json_doc->stream());
  if (state.picture_doc) write_picture(state, programs, state.picture_doc->stream());
}

bool commit_exports(AnalysisState& state) {
  bool written = true;
  for (std::unique_ptr<DocumentFile>* doc : {&state.json_doc, &state.csv_doc, &state.picture_doc}) {
    // commit stands to the left of &&, so it runs for each document even after an earlier one
    // failed; the other way round, one failure would leave the rest uncommitted.
    if (*doc) written = (*doc)->commit(state.io.err) && written;
    // The document is let go whether or not its commit succeeded, so its stream must not be used
    // afterwards. A second call finds nothing to do and returns true.
    doc->reset();
  }
  return written;
}

}  // namespace tallyro
