/*
 * Turns the figures of one analysed log into a JSON document, CSV rows and an HTML page with SVG
 * drawings. open_exports has to run first: it creates a DocumentFile for each output asked for and
 * switches on the activity and hot-file counting the others rely on. During the replay csv_row
 * writes straight to its document, while note_activity only fills time bins held in ReplayState.
 * write_exports then renders the final figures, each document built as one string, and
 * commit_exports puts the documents in place and releases them. Names from the log pass through
 * shown_utf8 on their way into each of the three formats.
 */
#include "analyser/exports.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "analyser/dbase_output.h"
#include "analyser/shown_name.h"
#include "analyser/summary.h"
#include "analyser/tallyro.h"
#include "common/program_exit.h"
#include "xbase/xbase.h"

namespace tallyro {

namespace {

namespace fn = capture_log::fn;

/// A long log is drawn in at most this many stretches of time.
constexpr std::size_t kActivityBins = 1 << 16;
// Upper limit on the columns of the activity drawing; svg_activity merges neighbouring bins to
// stay within it. A full set of 65536 bins gives 547 bins a column and so exactly 120 columns.
constexpr std::size_t kActivityColumns = 120;
// Limits the picture only: the JSON document lists every ranked row.
constexpr std::size_t kHotFilesDrawn = 25;

// ---- text forms --------------------------------------------------------------------------

/// Length of the well-formed UTF-8 sequence at `i`, or 0 for a byte that starts none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Taken as unsigned so that the shifts below bring in zeros; a signed char above 0x7F would
  // carry its sign bit down and match no pattern.
  const auto c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte such as
  // 0x80 matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // from reading past the end.
  if (n == 0 || i + n > s.size()) return 0;
  // Each byte after the first must have the form 10xxxxxx.
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

/// A name as every text output shows it (control characters as \xHH), and also the
/// bytes that are no UTF-8, which a JSON or HTML document cannot hold.
std::string shown_utf8(std::string_view name) {
  // Control characters are escaped first, so the loop below has only invalid UTF-8 left to
  // replace. Running the result through this function again leaves it as it is, which html_text
  // relies on for names already made showable.
  const std::string shown = has_control_characters(name) ? escaped_name(name) : std::string(name);
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size();) {
    const std::size_t n = utf8_length(shown, i);
    // Only the one bad byte is replaced and skipped, so decoding picks up again at the next byte:
    // 0xE9 followed by "a" becomes \xE9a, and the "a" is kept.
    if (n == 0) {
      // Room for the backslash, the x, two digits and the closing NUL.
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

// Returns the text with its surrounding quotes. Only the quote and the backslash need escaping
// here because shown_utf8 has already turned control characters into visible text; the backslash
// of such an escape is doubled too, so a JSON reader gets the four characters \x09 for a tab.
std::string json_string(std::string_view text) {
  const std::string shown = shown_utf8(text);
  std::string out = "\"";
  for (char c : shown) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Both kinds of quote are replaced as well, so the result fits inside an attribute value and not
// just between elements. Text must pass through here once only, or the & of an entity would be
// escaped again.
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

/// A CSV field, as UTF-8 text with control characters escaped: quoted when it holds a
/// separator or a quote, quotes doubled.
void csv_field(std::string& out, std::string_view text) {
  // Escaping comes before the test for quoting: a line break in a name is already \x0A by then, so
  // a row stays on one line and only a comma or a quote calls for quoting. The name a,"b is
  // written as "a,""b".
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

std::string number(Count v) { return std::to_string(v); }

// csv_row appends these names without csv_field, so none of them may contain a comma or a quote.
const char* call_name(std::uint8_t code) {
  switch (code) {
    case fn::time_stamp: return "TimeStamp";
    case fn::fcb_open: return "FCB Open";
    case fn::fcb_close: return "FCB Close";
    case fn::fcb_search_first: return "FCB SearchFirst";
    case fn::fcb_search_next: return "FCB SearchNext";
    case fn::fcb_delete: return "FCB Delete";
    case fn::fcb_read: return "FCB Read";
    case fn::fcb_write: return "FCB Write";
    case fn::fcb_create: return "FCB Create";
    case fn::fcb_random_read: return "FCB RandomRead";
    case fn::fcb_random_write: return "FCB RandomWrite";
    case fn::fcb_block_read: return "FCB Random BlockRead";
    case fn::fcb_block_write: return "FCB Random BlockWrite";
    case fn::create: return "CreateFile";
    case fn::open: return "OpenFile";
    case fn::close: return "CloseFile";
    case fn::read: return "ReadFile";
    case fn::write: return "WriteFile";
    case fn::remove: return "DeleteFile";
    case fn::lseek: return "LseekFile";
    case fn::exec: return "ExecuteFile";
    case fn::find_first: return "FindFirst";
    case fn::find_next: return "FindNext";
    case fn::create_unique: return "CreateTempFile";
    case fn::extended_open: return "Extended Open";
    default: return "Unknown function";
  }
}

/// "hh:mm:ss" of a summary time; a time that was never set shows as 00:00:00.
std::string clock_text(AnalysisState& state, std::int64_t seconds) {
  // Zero means "not set", so it is not converted: local_time could turn it into some other hour of
  // the day.
  const std::tm tm = seconds == 0 ? std::tm{} : local_time(state.replay, seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// ---- the JSON document --------------------------------------------------------------------

void write_json(AnalysisState& state, const std::vector<ExecutionInfo>& programs, std::FILE* out) {
  ReplayState& rs = state.replay;
  std::string j = "{\n";
  j += "  \"schema_version\": " + std::to_string(kJsonSchemaVersion) + ",\n";
  j += "  \"program\": \"TALLYRO\",\n";
  j += "  \"input\": " + json_string(state.settings.input_name.value_or("")) + ",\n";
  const char* kind = state.log_kind == LogKind::dos ? "dos" : state.log_kind == LogKind::linux_log ? "linux" : "unknown";
  j += "  \"log_kind\": \"" + std::string(kind) + "\",\n";
  j += "  \"records\": " + number(state.record_count) + ",\n";
  j += "  \"start_time\": \"" + clock_text(state, rs.start_time) + "\",\n";
  j += "  \"end_time\": \"" + clock_text(state, rs.end_time) + "\",\n";
  j += "  \"elapsed_seconds\": " + number(elapsed_seconds(rs)) + ",\n";
  j += "  \"elapsed_ticks\": " + number(elapsed_ticks(rs)) + ",\n";
  char rate[64];
  // Without records the rate is written as 0 and ios_per_second is not asked.
  std::snprintf(rate, sizeof rate, "%.6f", state.record_count == 0 ? 0.0 : ios_per_second(state));
  j += "  \"ios_per_second\": " + std::string(rate) + ",\n";
  j += "  \"counters\": [\n";
  for (std::size_t i = 0; i < counter_lines.size(); ++i) {
    const CounterLine& line = counter_lines[i];
    // line.counter is a pointer to a member of the counters, so a new entry in counter_lines
    // appears here without further code. Name and label go in unescaped and must not hold a quote
    // or a backslash.
    j += "    {\"name\": \"" + std::string(line.name) + "\", \"label\": \"" + line.label +
         "\", \"value\": " + number(rs.counters.*line.counter) + "}" + (i + 1 < counter_lines.size() ? ",\n" : "\n");
  }
  j += "  ],\n  \"distributions\": [\n";
  for (std::size_t i = 0; i < average_lines.size(); ++i) {
    const AverageLine& line = average_lines[i];
    const SizeDistribution& d = rs.*line.distribution;
    // The average is a whole number rounded down, and 0 for an empty distribution: a total of 1000
    // over 3 transfers gives 333.
    j += "    {\"name\": \"" + std::string(line.stem) + "\", \"label\": \"" + line.label + "\", \"count\": " +
         number(d.count) + ", \"total\": " + number(d.total) + ", \"average\": " +
         number(d.count == 0 ? 0 : d.total / d.count) + ",\n     \"rows\": [";
    // bound and bucket run in parallel: bucket[r] is the count shown for sizes below bound[r].
    for (std::size_t r = 0; r < d.bound.size(); ++r)
      j += std::string(r == 0 ? "" : ", ") + "{\"below\": " + std::to_string(d.bound[r]) + ", \"count\": " +
           number(d.bucket[r]) + "}";
    j += std::string("]}") + (i + 1 < average_lines.size() ? ",\n" : "\n");
  }
  j += "  ],\n  \"executed\": [";
  // data() passes a plain character pointer, so each text ends at its first NUL and the decoded
  // fields must be terminated.
  for (std::size_t i = 0; i < programs.size(); ++i)
    j += std::string(i == 0 ? "\n" : ",\n") + "    {\"time\": " + json_string(programs[i].time.data()) +
         ", \"program\": " + json_string(programs[i].name.data()) + "}";
  j += programs.empty() ? "],\n" : "\n  ],\n";
  // The files are counted either for the HOTFILES table or in memory for the exports. null stands
  // for "not counted", which a reader can tell from an empty list.
  const bool hot = state.dbase.hot_files || state.dbase.hot_in_memory;
  if (!hot) {
    j += "  \"hot_files\": null\n";
  } else {
    // The ranking settles accesses still deferred, so the totals are complete, and drops names
    // starting with '&', such as the dummy entry. The pointers lead into the vector of counts and
    // hold only until another row is added to it.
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
  // The result is not looked at here; a failed write is reported when the document is committed.
  std::fwrite(j.data(), 1, j.size(), out);
}

// ---- the picture --------------------------------------------------------------------------

constexpr const char* kReadColour = "#3366cc";
// One pair of colours for all three kinds of drawing, so that reads and writes look the same
// throughout the page.
constexpr const char* kWriteColour = "#dc6b19";

/// Forty bars of one size distribution, each with its count, on a plot of fixed size.
void svg_distribution(std::string& h, const char* label, const SizeDistribution& d, const char* colour) {
  constexpr int width = 640, height = 230, x0 = 60, y0 = 30, plot_w = 560, plot_h = 160;
  // At least 1, so that a distribution without transfers draws flat bars instead of dividing by
  // zero.
  const Count top = std::max<Count>(1, *std::max_element(d.bucket.begin(), d.bucket.end()));
  // The data- attributes give the plot area and the exact counts to a program reading the page,
  // since bar heights are rounded. The label is inserted unescaped and must hold no markup
  // characters.
  h += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"distribution\" width=\"" + std::to_string(width) +
       "\" height=\"" + std::to_string(height) + "\" data-plot=\"" + std::to_string(x0) + " " + std::to_string(y0) +
       " " + std::to_string(plot_w) + " " + std::to_string(plot_h) + "\" data-name=\"" + label + "\" data-count=\"" +
       number(d.count) + "\">\n";
  h += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
       "\" fill=\"#ffffff\"/>\n";
  h += "<text x=\"" + std::to_string(x0) + "\" y=\"18\" font-family=\"sans-serif\" font-size=\"13\">" +
       std::string(label) + ": " + number(d.count) + " transfers, average " +
       number(d.count == 0 ? 0 : d.total / d.count) + " bytes</text>\n";
  h += "<text x=\"" + std::to_string(x0 - 6) + "\" y=\"" + std::to_string(y0 + 10) +
       "\" font-family=\"sans-serif\" font-size=\"10\" text-anchor=\"end\">" + number(top) + "</text>\n";
  h += "<line x1=\"" + std::to_string(x0) + "\" y1=\"" + std::to_string(y0 + plot_h) + "\" x2=\"" +
       std::to_string(x0 + plot_w) + "\" y2=\"" + std::to_string(y0 + plot_h) + "\" stroke=\"#888888\"/>\n";
  // 560 / 40 gives 14 units a bar; each is drawn 12 wide with one unit free on either side.
  // Another number of buckets would need another divisor to fill the plot.
  const int step = plot_w / 40;
  for (std::size_t i = 0; i < d.bucket.size(); ++i) {
    // SVG's y grows downwards, so a bar starts at the base line less its height: 50 transfers
    // against a top of 200 make a bar 40 high, starting at y = 30 + 160 - 40 = 150.
    const double bar = static_cast<double>(d.bucket[i]) / static_cast<double>(top) * plot_h;
    char rect[400];
    std::snprintf(rect, sizeof rect,
                  "<rect class=\"bar\" x=\"%d\" y=\"%.2f\" width=\"%d\" height=\"%.2f\" fill=\"%s\" data-count=\"%" PRIu64
                  "\" data-below=\"%u\"><title>below %u bytes: %" PRIu64 "</title></rect>\n",
                  x0 + static_cast<int>(i) * step + 1, y0 + plot_h - bar, step - 2, bar, colour, d.bucket[i],
                  static_cast<unsigned>(d.bound[i]), static_cast<unsigned>(d.bound[i]), d.bucket[i]);
    h += rect;
    // Bounds are printed under the first bar and every tenth one (i = 0, 9, 19, 29, 39), as forty
    // numbers would run into each other.
    if (i % 10 == 9 || i == 0)
      h += "<text x=\"" + std::to_string(x0 + static_cast<int>(i) * step + step / 2) + "\" y=\"" +
           std::to_string(y0 + plot_h + 14) + "\" font-family=\"sans-serif\" font-size=\"9\" text-anchor=\"middle\">" +
           std::to_string(d.bound[i]) + "</text>\n";
  }
  h += "</svg>\n";
}

/// Reads and writes per second over the capture, stacked, with every record's rate as a line.
void svg_activity(std::string& h, const ReplayState& rs) {
  constexpr int width = 900, height = 260, x0 = 70, y0 = 30, plot_w = 800, plot_h = 180;
  std::vector<ActivityBin> columns;
  // Rounded up, so the column limit holds: 300 bins give 3 a column and 100 columns. The minimum
  // of 1 matters when there are no bins, as seconds_per_column would otherwise be 0 and is divided
  // by below.
  const std::size_t per_column = std::max<std::size_t>(1, (rs.activity.size() + kActivityColumns - 1) / kActivityColumns);
  for (std::size_t i = 0; i < rs.activity.size(); i += per_column) {
    ActivityBin sum;
    // The last column may have fewer bins left than the others; the bound keeps the sum inside the
    // vector.
    for (std::size_t k = i; k < std::min(rs.activity.size(), i + per_column); ++k) {
      sum.records += rs.activity[k].records;
      sum.reads += rs.activity[k].reads;
      sum.writes += rs.activity[k].writes;
    }
    columns.push_back(sum);
  }
  // activity_width is in ticks and may have been doubled by note_activity, so the time a column
  // covers has to be worked out from its current value.
  const double seconds_per_column =
      static_cast<double>(per_column) * static_cast<double>(rs.activity_width) / kTicksPerSecond;
  // Bars and line share this one scale, so their heights can be compared. Starting at 1 keeps the
  // divisions below defined when nothing was counted.
  Count top = 1;
  for (const ActivityBin& c : columns) top = std::max({top, c.records, c.reads + c.writes});
  const double top_rate = static_cast<double>(top) / seconds_per_column;
  h += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"activity\" width=\"" + std::to_string(width) +
       "\" height=\"" + std::to_string(height) + "\">\n<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width) +
       "\" height=\"" + std::to_string(height) + "\" fill=\"#ffffff\"/>\n";
  char text[600];
  std::snprintf(text, sizeof text,
                "<text x=\"%d\" y=\"18\" font-family=\"sans-serif\" font-size=\"13\">Records per second over %.1f s of capture "
                "(reads <tspan fill=\"%s\">&#9632;</tspan>, writes <tspan fill=\"%s\">&#9632;</tspan>, all records: "
                "line)</text>\n<text x=\"%d\" y=\"%d\" font-family=\"sans-serif\" font-size=\"10\" "
                "text-anchor=\"end\">%.0f/s</text>\n",
                x0, seconds_per_column * static_cast<double>(columns.size()), kReadColour, kWriteColour, x0 - 6, y0 + 10,
                top_rate);
  h += text;
  // Leaves before the division by the number of columns, so this branch has to close the svg
  // element itself.
  if (columns.empty()) {
    h += "<text x=\"" + std::to_string(x0 + 10) + "\" y=\"" + std::to_string(y0 + plot_h / 2) +
         "\" font-family=\"sans-serif\" font-size=\"12\">no record with a time</text>\n</svg>\n";
    return;
  }
  const double column_w = static_cast<double>(plot_w) / static_cast<double>(columns.size());
  std::string line;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ActivityBin& c = columns[i];
    const double x = x0 + static_cast<double>(i) * column_w;
    // Writes are stacked on the reads. With a top of 100, 30 reads are 54 high from y = 156 down
    // to the base line at 210, and 20 writes are 36 high, starting at y = 120.
    const double reads = static_cast<double>(c.reads) / static_cast<double>(top) * plot_h;
    const double writes = static_cast<double>(c.writes) / static_cast<double>(top) * plot_h;
    std::snprintf(text, sizeof text,
                  "<rect class=\"reads\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\" "
                  "data-count=\"%" PRIu64 "\"/>\n<rect class=\"writes\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" "
                  "height=\"%.2f\" fill=\"%s\" data-count=\"%" PRIu64 "\"/>\n",
                  x, y0 + plot_h - reads, column_w * 0.9, reads, kReadColour, c.reads, x, y0 + plot_h - reads - writes,
                  column_w * 0.9, writes, kWriteColour, c.writes);
    h += text;
    // A bar takes 0.9 of its column, so 0.45 puts the point of the line over the bar's middle.
    std::snprintf(text, sizeof text, "%s%.2f,%.2f", i == 0 ? "" : " ", x + column_w * 0.45,
                  y0 + plot_h - static_cast<double>(c.records) / static_cast<double>(top) * plot_h);
    line += text;
  }
  // Points are gathered during the loop and drawn after it, because SVG paints in document order
  // and the bars would otherwise cover the line.
  h += "<polyline class=\"records\" fill=\"none\" stroke=\"#222222\" stroke-width=\"1.5\" points=\"" + line + "\"/>\n";
  h += "<line x1=\"" + std::to_string(x0) + "\" y1=\"" + std::to_string(y0 + plot_h) + "\" x2=\"" +
       std::to_string(x0 + plot_w) + "\" y2=\"" + std::to_string(y0 + plot_h) + "\" stroke=\"#888888\"/>\n</svg>\n";
}

/// The most used files as bars, longest first, opens, reads and writes apart.
void svg_hot_files(std::string& h, DbaseState& dbase) {
  const std::vector<const HotFileRow*> all = ranked_hot_rows(dbase);
  const std::size_t n = std::min(all.size(), kHotFilesDrawn);
  constexpr int width = 900, x0 = 360, plot_w = 480, row_h = 18, y0 = 30;
  // Keeps the height of one row even when there are no files: 30 + 18 + 10 = 58.
  const int height = y0 + static_cast<int>(std::max<std::size_t>(n, 1)) * row_h + 10;
  h += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"hotfiles\" width=\"" + std::to_string(width) +
       "\" height=\"" + std::to_string(height) + "\">\n<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width) +
       "\" height=\"" + std::to_string(height) + "\" fill=\"#ffffff\"/>\n";
  h += "<text x=\"10\" y=\"18\" font-family=\"sans-serif\" font-size=\"13\">The " + std::to_string(n) + " of " +
       std::to_string(all.size()) + " files accessed most (opens grey, reads blue, writes orange)</text>\n";
  // The rows come sorted by total, so the first has the largest and its bar fills the plot width.
  // The minimum of 1 guards the division when its total is 0.
  const double top = n == 0 ? 1.0 : static_cast<double>(std::max<std::int64_t>(1, all[0]->total));
  for (std::size_t i = 0; i < n; ++i) {
    const HotFileRow& r = *all[i];
    const int y = y0 + static_cast<int>(i) * row_h;
    // The name is made showable before it is shortened and turned into HTML after, so the cut
    // cannot split an entity. If it falls inside a multi-byte character, html_text shows the bytes
    // left over as \xHH.
    std::string name = shown_utf8(r.key());
    // The end of a long path tells files apart better than its beginning.
    if (name.size() > 52) name = "..." + name.substr(name.size() - 49);
    h += "<text x=\"" + std::to_string(x0 - 6) + "\" y=\"" + std::to_string(y + 13) +
         "\" font-family=\"monospace\" font-size=\"11\" text-anchor=\"end\">" + html_text(name) + "</text>\n";
    // x moves on by the width of each part. As a row's total is the sum of its opens, reads and
    // writes, x ends at the full length of the bar, which the outline and the number below use.
    double x = x0;
    const std::int64_t parts[3] = {r.open, r.read, r.write};
    const char* colours[3] = {"#999999", kReadColour, kWriteColour};
    for (int k = 0; k < 3; ++k) {
      const double w = static_cast<double>(parts[k]) / top * plot_w;
      char rect[300];
      std::snprintf(rect, sizeof rect,
                    "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\"/>\n", x, y + 2, w, row_h - 4,
                    colours[k]);
      h += rect;
      x += w;
    }
    char bar[300];
    std::snprintf(bar, sizeof bar,
                  "<rect class=\"hotfile\" x=\"%d\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"none\" "
                  "data-count=\"%lld\"><title>%lld accesses</title></rect>\n<text x=\"%.2f\" y=\"%d\" "
                  "font-family=\"sans-serif\" font-size=\"10\">%lld</text>\n",
                  x0, y + 2, x - x0, row_h - 4, static_cast<long long>(r.total), static_cast<long long>(r.total), x + 4,
                  y + 13, static_cast<long long>(r.total));
    h += bar;
  }
  h += "</svg>\n";
}

// Builds the whole page in memory, with styles and drawings inline, so it needs no other file to
// be displayed.
void write_picture(AnalysisState& state, std::FILE* out) {
  ReplayState& rs = state.replay;
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>TALLYRO: " +
                  html_text(state.settings.input_name.value_or("")) +
                  "</title>\n<style>body{font-family:sans-serif;margin:1.5em}svg{display:block;margin:0.6em 0}"
                  "h2{font-size:1.1em;margin-top:1.4em}</style>\n</head>\n<body>\n";
  char line[400];
  std::snprintf(line, sizeof line,
                "<h1>Capture %s</h1>\n<p class=\"summary\">%" PRIu64 " records, %s to %s, elapsed %" PRIu64
                " s, %.2f IOs per second</p>\n",
                html_text(state.settings.input_name.value_or("")).c_str(), state.record_count,
                clock_text(state, rs.start_time).c_str(), clock_text(state, rs.end_time).c_str(), elapsed_seconds(rs),
                state.record_count == 0 ? 0.0 : ios_per_second(state));
  h += line;
  h += "<h2>Activity over time</h2>\n";
  svg_activity(h, rs);
  h += "<h2>Size distributions</h2>\n";
  for (const AverageLine& a : average_lines) {
    // Colour follows the stem in average_lines: one that contains "Write", with that capital, gets
    // the write colour and any other the read colour.
    const bool write = std::strstr(a.stem, "Write") != nullptr;
    svg_distribution(h, a.label, rs.*a.distribution, write ? kWriteColour : kReadColour);
  }
  h += "<h2>Hot files</h2>\n";
  svg_hot_files(h, state.dbase);
  h += "</body>\n</html>\n";
  std::fwrite(h.data(), 1, h.size(), out);
}

/// The place a name leads to, for telling two documents of one name apart before either exists.
std::string place_of(const std::string& name) {
  // The error_code forms are used so that an odd name does not throw; each failure falls back to
  // the best form reached so far.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(name, error);
  if (error) return name;
  // Resolves links in the part of the path that exists and tidies the rest, so "out.json" and
  // "./out.json" compare equal even before the file is made.
  const std::filesystem::path place = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.string() : place.string();
}

// Does nothing when the output was not asked for, and does not return when it cannot be opened.
// `taken` identifies files that are already open, while `places` holds names whose files may not
// exist yet, so both checks are needed.
void open_document(AnalysisState& state, std::unique_ptr<DocumentFile>& doc, std::optional<std::string>& name,
                   const std::vector<platform::FileId>& taken, std::vector<std::string>& places) {
  if (!name) return;
  doc = std::make_unique<DocumentFile>();
  std::string reason;
  const std::string place = place_of(*name);
  // Two documents of one name: the second would silently take the first one's place.
  const bool twice = std::find(places.begin(), places.end(), place) != places.end();
  if (twice) reason = "another output of this run has that name";
  places.push_back(place);
  // A repeated name is refused without calling open, which leaves the reason set above in place.
  if (twice || !doc->open(*name, taken, reason)) {
    std::fprintf(state.io.out, "Cannot open output file \"%s\": %s\n", name->c_str(), reason.c_str());
    suite::end_program(1);
  }
}

}  // namespace

void open_exports(AnalysisState& state, const std::vector<platform::FileId>& taken) {
  TallyroSettings& s = state.settings;
  // The tables are made after the documents, which take their names only at the end: a
  // document named like a table would replace it.
  std::vector<std::string> places;
  // The table and its index are two files, and a document could be given the name of either.
  if (s.hot_files != 0) {
    places.push_back(place_of(xbase::DbaseTable::file_name_for(kHotFilesTable)));
    places.push_back(place_of(xbase::DbaseTable::index_file_name_for(kHotFilesTable)));
  }
  if (s.dbase_name) places.push_back(place_of(xbase::DbaseTable::file_name_for(*s.dbase_name)));
  open_document(state, state.json_doc, s.json_name, taken, places);
  open_document(state, state.csv_doc, s.csv_name, taken, places);
  open_document(state, state.picture_doc, s.picture_name, taken, places);
  // Both outputs list the hot files. Without a table, hot_file_row returns row 0 unless this flag
  // is set, and count_hot_row ignores row 0, so the lists would stay empty.
  if ((state.json_doc || state.picture_doc) && !state.dbase.hot_files) state.dbase.hot_in_memory = true;
  // Only the picture draws the activity, so the bins are asked for only when there is one.
  state.replay.activity_on = state.picture_doc != nullptr;
  // The nine columns must stay in the order in which csv_row appends its fields.
  if (state.csv_doc) std::fputs("record,time,code,call,handle,entry,name,size,note\n", state.csv_doc->stream());
}

// Needs an open CSV document, which the caller has to check. The record number is read from
// state.record_count at the moment of the call, so the row belongs to whichever record was counted
// last.
void csv_row(AnalysisState& state, std::string_view time, int code, int handle, int entry,
             std::string_view name, long long size, const char* note) {
  std::string row = std::to_string(state.record_count) + ",";
  // Appended as it stands, without quoting, so the time must not contain a comma or a quote.
  row.append(time);
  row += ",";
  // A record without a function still gets both separators, leaving code and call empty and the
  // later columns in place.
  if (code >= 0) {
    char code_text[12];
    std::snprintf(code_text, sizeof code_text, "%02X", static_cast<unsigned>(code));
    row += code_text;
    row += ",";
    row += call_name(static_cast<std::uint8_t>(code));
  } else {
    row += ",";
  }
  row += ",";
  // Only negative values mean "none": handle 0 is written as 0.
  if (handle >= 0) row += std::to_string(handle);
  row += ",";
  if (entry >= 0) row += std::to_string(entry);
  row += ",";
  csv_field(row, name);
  row += ",";
  if (size >= 0) row += std::to_string(size);
  row += ",";
  csv_field(row, note);
  row += "\n";
  std::fwrite(row.data(), 1, row.size(), state.csv_doc->stream());
}

void note_activity(ReplayState& rs, std::int64_t ticks, std::uint8_t code) {
  // The first record fixes the start of the time axis, so it falls into bin 0.
  if (rs.activity.empty()) rs.activity_start = ticks;
  // A record timed before the first one is counted in bin 0 rather than given a negative index.
  const std::int64_t offset = std::max<std::int64_t>(0, ticks - rs.activity_start);
  std::size_t bin = static_cast<std::size_t>(offset / rs.activity_width);
  // Repeats until the record fits: at 200000 widths after the start, the width is doubled twice,
  // giving bin 100000 and then 50000.
  while (bin >= kActivityBins) {
    // A longer capture than the bins hold: each bin now covers twice the time.
    for (std::size_t i = 0; i < rs.activity.size() / 2; ++i) {
      // The merge works in place because bin i is written only once bins 2i and 2i + 1 have been
      // read, and later pairs lie further on.
      const ActivityBin& a = rs.activity[2 * i];
      const ActivityBin& b = rs.activity[2 * i + 1];
      rs.activity[i] = {a.records + b.records, a.reads + b.reads, a.writes + b.writes};
    }
    // An odd last bin has no partner and moves down unchanged: of 5 bins, two pairs go to 0 and 1
    // and the last to 2, leaving 3.
    if (rs.activity.size() % 2 != 0) rs.activity[rs.activity.size() / 2] = rs.activity.back();
    rs.activity.resize((rs.activity.size() + 1) / 2);
    rs.activity_width *= 2;
    bin = static_cast<std::size_t>(offset / rs.activity_width);
  }
  // Times without records in between become bins of zero, so gaps in the capture stay visible in
  // the drawing.
  if (bin >= rs.activity.size()) rs.activity.resize(bin + 1);
  // Taken only after the resize, which may move the bins and would leave an earlier reference
  // dangling.
  ActivityBin& b = rs.activity[bin];
  ++b.records;
  if (code == fn::read) ++b.reads;
  if (code == fn::write) ++b.writes;
}

// Decodes each entry into a vector of its own, in list order. The walk uses the list's own current
// position, so it must not run in the middle of another walk over the same list.
std::vector<ExecutionInfo> executed_programs(AnalysisState& state) {
  std::vector<ExecutionInfo> programs;
  suite::LLIST* list = state.replay.Exec_lst.get();
  if (list == nullptr) return programs;
  for (void* e = suite::llist_first(list); e != nullptr; e = suite::llist_next(list)) programs.push_back(decode_execution_info(e));
  return programs;
}

// The CSV document has no part here, since its rows were written as the records came in. Has to be
// called before commit_exports, which releases the documents.
void write_exports(AnalysisState& state, const std::vector<ExecutionInfo>& programs) {
  if (state.json_doc) write_json(state, programs, state.json_doc->stream());
  if (state.picture_doc) write_picture(state, state.picture_doc->stream());
}

bool commit_exports(AnalysisState& state) {
  bool written = true;
  for (std::unique_ptr<DocumentFile>* doc : {&state.json_doc, &state.csv_doc, &state.picture_doc}) {
    // commit stands to the left of && so that it runs for each document even after an earlier one
    // has failed.
    if (*doc) written = (*doc)->commit(state.io.err) && written;
    // The pointers are null from here on, so no row may be written afterwards and a second call
    // finds nothing to commit.
    doc->reset();
  }
  return written;
}

}  // namespace tallyro
