#include "analyser/tallyro.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "analyser/csv_sink.h"
#include "analyser/detail_sink.h"
#include "analyser/ending_signals.h"
#include "analyser/exports.h"
#include "analyser/hot_file_sink.h"
#include "analyser/hotfiles.h"
#include "analyser/listing_sink.h"
#include "analyser/replay_record.h"
#include "analyser/simulator_template.h"
#include "analyser/summary.h"
#include "common/output_file.h"
#include "common/program_exit.h"
#include "common/shown_name.h"
#include "platform/output_files.h"

namespace tallyro {

namespace {

/// Records looked at to tell whose log it is: the first names come early in every capture.
constexpr int kClassifyRecords = 4096;
/// A derived output name is built in an 80-character buffer.
constexpr std::size_t kMaxDerivedName = 79;

struct DefaultName {
  std::optional<std::string> TallyroSettings::*value;
  const char* dos_extension;
  const char* linux_extension;
  const char* message;
  const char* switch_name;
};

// Linux names are usually lower case, so the derived extensions are too there; the DOS
// rule keeps them upper case as every DOS name is.
constexpr std::array<DefaultName, 7> default_names{{
    {&TallyroSettings::output_name, "OUT", "out",
     "No output file name specified, defaulting to \"%s\"\n", "/OUTPUT"},
    {&TallyroSettings::spreadsheet_name, "PRN", "prn",
     "No spreadsheet summary file name specified, defaulting to \"%s\"\n", "/SPREADSHEET"},
    {&TallyroSettings::dbase_name, "DBF", "dbf",
     "No DBASE output file name specified, defaulting to \"%s\"\n", "/DBASE_OUTPUT"},
    {&TallyroSettings::simulator_name, "SIM", "sim",
     "No MIMETRA input file name specified, defaulting to \"%s\"\n", "/SIMULATOR"},
    {&TallyroSettings::json_name, "JSN", "json", "No JSON output file name specified, defaulting to \"%s\"\n", "/JSON"},
    {&TallyroSettings::csv_name, "CSV", "csv", "No CSV output file name specified, defaulting to \"%s\"\n", "/CSV"},
    {&TallyroSettings::picture_name, "HTM", "html",
     "No picture output file name specified, defaulting to \"%s\"\n", "/PICTURE"},
}};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

/// Ends a run that a signal asked to end: its tables are completed with what was
/// replayed, the documents are left out, one line says so, and the status is the
/// shell's for that signal.
[[noreturn]] void end_interrupted(AnalysisState& state) {
  const int signal_number = noted_ending_signal();
  std::vector<std::string> tables;
  if (state.dbase.detail) tables.push_back(suite::escaped_name(state.dbase.detail->file_name()));
  if (state.dbase.hot_files)
    tables.push_back(suite::escaped_name(state.dbase.hot_files->file_name() + " (index " +
                                         state.dbase.hot_files->index_file_name() + ")"));
  std::vector<std::string> cut;
  for (const auto& [file, name] : {std::pair{&state.fh_out, &state.settings.output_name},
                                   std::pair{&state.fh_spread, &state.settings.spreadsheet_name},
                                   std::pair{&state.fh_simul, &state.settings.simulator_name}})
    if (file->is_owned() && *name) cut.push_back(suite::escaped_name(**name));
  std::vector<std::string> dropped;
  for (const auto& [doc, what] : {std::pair{state.json_doc.get(), "JSON"}, std::pair{state.csv_doc.get(), "CSV"},
                                  std::pair{state.picture_doc.get(), "picture"}})
    if (doc != nullptr) dropped.push_back(what);
  const unsigned long long records = state.record_count;
  // Completed first, so that what is said of them is theirs alone (and any failure of
  // theirs said before).
  const bool tables_written = close_all_tables(state.dbase);
  close_outputs(state);
  std::string left;
  const std::string when = state.replay_done ? "after the whole log" : "after record " + std::to_string(records);
  if (!tables.empty())
    left += (tables_written ? "the tables " : "the tables (see above) ") + joined(tables) + " hold what was replayed";
  if (!cut.empty()) left += (left.empty() ? "" : "; ") + joined(cut) + (cut.size() == 1 ? " is" : " are") + " cut short";
  if (!dropped.empty())
    left += (left.empty() ? "the " : "; the ") + joined(dropped) + (dropped.size() == 1 ? " is" : " are") + " not written";
  if (left.empty()) left = "no output was made";
  std::fprintf(state.io.err, "TALLYRO interrupted by %s %s: %s\n", signal_name(signal_number).c_str(), when.c_str(),
               left.c_str());
  std::fflush(state.io.err);
  suite::end_program(128 + signal_number);
}

void stop_if_asked(AnalysisState& state) {
  if (ending_signal_noted()) end_interrupted(state);
}

}  // namespace

namespace {

/// The path a record names, if its kind carries one.
std::string record_path(const capture_log::RecordView& r) {
  const capture_log::RecordKind* kind = capture_log::kind_of(r.function());
  if (kind == nullptr || kind->text_at == capture_log::kNone) return {};
  std::string text;
  for (std::size_t i = kind->text_at; i < r.held() && r.body[i] != 0; ++i) text += static_cast<char>(r.body[i]);
  return text;
}

/// Logs written under DOS without a TZ setting show the default zone of DOS; a Linux
/// log, or one whose origin is not known, is shown in the platform's own zone.
void use_log_time_zone(LogKind kind) {
  if (kind == LogKind::dos && std::getenv("TZ") == nullptr) setenv("TZ", "EST5EDT", 1);
  tzset();
}

/// "Handling record Nbr %ld\r", formatted by hand: it is printed for every 26th record.
void print_progress(std::FILE* out, Count record_count) {
  char line[40] = "Handling record Nbr ";
  constexpr std::size_t prefix = sizeof "Handling record Nbr " - 1;
  char* end = std::to_chars(line + prefix, line + sizeof line - 2, record_count).ptr;
  *end++ = '\r';
  std::fwrite(line, 1, static_cast<std::size_t>(end - line), out);
}

[[noreturn]] void not_a_capture_log(AnalysisState& state) {
  std::fprintf(state.io.messages(), "Error: \"%s\" is not a VIGILUX capture log: none of its records is valid\n",
               suite::ShownName(*state.settings.input_name).c_str());
  suite::end_program(2);
}

void derive_default_names(AnalysisState& state) {
  const std::string& input = *state.settings.input_name;
  for (const DefaultName& d : default_names) {
    std::optional<std::string>& value = state.settings.*d.value;
    if (!value || *value != "DEFAULT") continue;
    // Standard input has no name to build one on: "-.out" would be a file nobody asked for.
    if (state.io.name_case == suite::ValueCase::keep && input == "-") {
      std::fprintf(state.io.messages(), "Error: %s needs a file name when the log is read from standard input\n",
                   d.switch_name);
      suite::end_program(2);
    }
    const char* ext = state.io.name_case == suite::ValueCase::upper ? d.dos_extension : d.linux_extension;
    value = suite::normcase(default_output_name(input, ext, state.io.name_case), state.io.name_case);
    std::fprintf(state.io.messages(), d.message, suite::ShownName(*value).c_str());
  }
}

/// Every file the run would write, in the order it makes them: the text outputs, the
/// documents and the tables.
std::vector<std::string> output_names(const AnalysisState& state) {
  const TallyroSettings& s = state.settings;
  std::vector<std::string> names;
  for (const std::optional<std::string>* name : {&s.output_name, &s.spreadsheet_name, &s.simulator_name,
                                                 &s.json_name, &s.csv_name, &s.picture_name})
    if (*name) names.push_back(suite::normcase(**name, state.io.name_case));
  if (s.hot_files != 0) {
    names.push_back(xbase::DbaseTable::file_name_for(kHotFilesTable));
    names.push_back(xbase::DbaseTable::index_file_name_for(kHotFilesTable));
  }
  if (s.dbase_name) names.push_back(xbase::DbaseTable::file_name_for(*s.dbase_name));
  return names;
}

void open_files(AnalysisState& state) {
  TallyroSettings& s = state.settings;
  suite::OutputPolicy policy{.answer = suite::existing_answer(s.existing, state.io.messages()),
                             .taken = state.response_files};
  const bool linux_rules = state.io.name_case == suite::ValueCase::keep;
  int open_error = 0;
  if (linux_rules && *s.input_name == "-") {
    state.fh_in.borrow(state.io.in);
  } else {
    errno = 0;
    state.fh_in.own(std::fopen(s.input_name->c_str(), "rb"));
    open_error = errno;
    // A folder opens here, unlike on DOS, and then fails every read: refused as unopenable
    // rather than replayed as an empty log.
    if (state.fh_in && platform::is_folder(fileno(state.fh_in))) {
      state.fh_in.release();
      open_error = EISDIR;
    }
  }
  // A FIFO opens only once something writes into it: a signal may end that wait.
  if (state.fh_in == nullptr) stop_if_asked(state);
  if (state.fh_in == nullptr) {
    if (linux_rules)
      std::fprintf(state.io.messages(), "Error: Could not open input file \"%s\": %s\n",
                   suite::ShownName(*s.input_name).c_str(), std::strerror(open_error != 0 ? open_error : EIO));
    else
      std::fprintf(state.io.messages(), "Error: Could not open input file \"%s\"\n", suite::ShownName(*s.input_name).c_str());
    suite::end_program(2);
  }
  // No output may be the log itself, under whatever name.
  if (const auto id = platform::file_id(fileno(state.fh_in))) policy.taken.push_back(*id);
  // A file in which no record is valid is not a capture log: said before any output is
  // made. (A stream that cannot be read twice is checked as the records go by.)
  const std::optional<bool> valid = capture_log::log_has_valid_record(state.fh_in);
  state.validity_checked = valid.has_value();
  if (valid == false) not_a_capture_log(state);
  state.log_kind = classify_log(state.fh_in);
  use_log_time_zone(state.log_kind);

  // Both asked of every output before any is made, so that neither refusal leaves one
  // behind. Two outputs on one file would spoil each other; and a Quit given in advance
  // is the user's answer for the tables and documents as well, which are otherwise
  // replaced without a question (an Append is a New for them: neither can be added to).
  const std::vector<std::string> names = output_names(state);
  suite::refuse_outputs_sharing_a_file(names, state.io.messages());
  suite::quit_before_any_output(names, policy, state.io.messages());

  platform::Console& console = *state.io.console;
  if (s.output_name) {
    state.fh_out.own(suite::open_output_file(s.output_name, console, state.io.messages(), state.io.name_case, &policy));
    state.report_on_console = false;
  } else {
    state.fh_out.borrow(state.io.out);
    state.report_on_console = true;
  }
  state.paging = state.report_on_console && console.output_is_terminal();
  // Lines rewritten with a carriage return would bury the text a pipe or a file gets.
  state.progress = console.output_is_terminal();
  // A page fills the screen but its last row, which the prompt takes: 23 on 25 rows.
  state.page_limit = static_cast<std::int16_t>(std::clamp(console.screen_rows(), 3, 1000) - 2);
  state.fh_spread.own(suite::open_output_file(s.spreadsheet_name, console, state.io.messages(), state.io.name_case, &policy));
  state.fh_simul.own(suite::open_output_file(s.simulator_name, console, state.io.messages(), state.io.name_case, &policy));

  open_exports(state, policy.taken);

  init_dbase_library(state.dbase);
  if (s.hot_files != 0) create_hot_files(state.dbase);
  // The documents show the hot files whether the table is made or not: without it they
  // are counted in memory only.
  state.dbase.hot_in_memory = !state.dbase.hot_files && (state.json_doc || state.picture_doc);
  if (s.dbase_name) create_detail_table(state.dbase, *s.dbase_name);
}

}  // namespace

std::string default_output_name(const std::string& input, const char* ext, suite::ValueCase rule) {
  const std::size_t last_separator = input.find_last_of("\\/:");
  const std::size_t base_start = last_separator == std::string::npos ? 0 : last_separator + 1;
  std::size_t base_end = input.rfind('.');
  if (base_end == std::string::npos || base_end < base_start) base_end = input.size();
  std::string name = input.substr(0, base_end) + "." + ext;
  // Longer names do not fit the 80-character buffer DOS builds them in.
  if (rule == suite::ValueCase::upper && name.size() > kMaxDerivedName) name.resize(kMaxDerivedName);
  return name;
}


LogKind classify_log(std::FILE* file) {
  const long start = std::ftell(file);
  if (start < 0 || std::fseek(file, start, SEEK_SET) != 0) return LogKind::unknown;
  LogKind kind = LogKind::unknown;
  {
    capture_log::RecordReader source(file);
    capture_log::RecordView record;
    for (int i = 0; i < kClassifyRecords && kind == LogKind::unknown; ++i) {
      if (source.next(record) != capture_log::ReadStatus::record) break;
      if (const auto* row = capture_log::kind_of(record.function()); row && row->layout == capture_log::Layout::fcb) {
        kind = LogKind::dos;
        break;
      }
      const std::string path = record_path(record);
      if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        kind = LogKind::dos;
      else if (!path.empty() && path[0] == '/')
        kind = LogKind::linux_log;
    }
  }
  std::clearerr(file);
  if (std::fseek(file, start, SEEK_SET) != 0) return LogKind::unknown;
  return kind;
}


void page_line(AnalysisState& state) {
  stop_if_asked(state);
  if (!state.paging || state.non_stop) return;
  state.line_count = static_cast<std::int16_t>(state.line_count + 1);
  if (state.line_count <= state.page_limit) return;
  std::fputs("[MORE]  Press <enter> to continue, <Q> to quit or <C> for non-stop display",
             state.io.out);
  std::fflush(state.io.out);
  const std::optional<char> key = state.io.console->read_key();
  if (key == 'Q' || key == 'q') {
    // The shell's prompt then starts on a line of its own.
    std::fputs("\n", state.io.out);
    suite::end_program(3);
  }
  // The end of input leaves nobody to press a key: the rest goes by without stopping.
  if (!key || key == 'C' || key == 'c') state.non_stop = true;
  std::fputs("\n", state.io.out);
  state.line_count = 0;
}

bool RunFile::finish(const std::string& name, std::FILE* messages) {
  std::FILE* file = file_;
  file_ = nullptr;
  if (file == nullptr) return true;
  return suite::finish_output(file, name, messages, owned_);
}

bool close_outputs(AnalysisState& state) {
  if (state.outputs_closed) return state.outputs_written;
  state.outputs_closed = true;
  // The records go nowhere from here on. (The sinks stay: one of them may be what
  // ended the run, still on the stack.)
  state.replay.context.sinks = nullptr;
  state.replay.context.sinks_take_records = false;
  bool written = close_all_tables(state.dbase);
  state.fh_in.release();
  // Every output is completed whatever became of the others; each failure is named on
  // the error stream, as standard output may be the stream that failed. Standard output
  // as the report is completed below, once.
  for (const auto& [file, name] : {std::pair{&state.fh_out, &state.settings.output_name},
                                   std::pair{&state.fh_spread, &state.settings.spreadsheet_name},
                                   std::pair{&state.fh_simul, &state.settings.simulator_name}}) {
    if (file->is_owned())
      written = file->finish(name->value_or(""), state.io.err) && written;
    else
      file->release();
  }
  // The console is the process's own stream: completed here, closed by the process end.
  written = suite::finish_output(state.io.out, "standard output", state.io.err, false) && written;
  state.settings = TallyroSettings{};
  for (SftName& name : state.replay.sft_names) name.reset();
  state.outputs_written = written;
  return written;
}

void start_replay(AnalysisState& state) {
  ReplayContext& context = state.replay.context;
  context.messages = state.io.messages();
  context.dos_program = state.io.name_case == suite::ValueCase::upper;
  context.log_kind = state.log_kind;
  // Each output that is on takes every record, in this order: the hot-file count first,
  // as it may give a DOS name the case every later output shows, and the listing last,
  // as its paging may end the run, when the record is in every other output already.
  RecordSinks& sinks = state.sinks;
  sinks.clear();
  if (state.dbase.hot_files || state.dbase.hot_in_memory) sinks.add(make_hot_file_sink(state.dbase));
  if (state.dbase.detail) sinks.add(make_detail_sink(state.dbase));
  if (state.csv_doc) sinks.add(make_csv_sink(state.csv_doc->stream()));
  if (state.picture_doc) sinks.add(make_activity_sink(state.activity));
  const bool full = state.settings.full_detail != 0;
  std::function<void()> after_line;
  if (state.report_on_console) after_line = [&state] { page_line(state); };
  sinks.add(make_listing_sink(state.fh_out, state.replay, full, std::move(after_line)),
            full ? RecordSinks::Takes::every_record : RecordSinks::Takes::run_starts_only);
  context.sinks = &sinks;
  context.sinks_take_records = sinks.want_records();
}

void report_cut_record(AnalysisState& state, std::size_t present, unsigned length, bool replayed) {
  std::fprintf(state.io.messages(), "Warning: the log ends inside record %llu (%zu of its %u bytes are there); %s\n",
               static_cast<unsigned long long>(state.record_count + 1), present + 1, length + 1,
               replayed ? "its missing bytes are taken as 0" : "it is not replayed");
}

namespace {

/// A zero length byte ends the reading as the end of the file would; what lies after it
/// (zeroed blocks of a log after a crash, a sparse file) would otherwise go unseen.
void report_unread_after_zero(AnalysisState& state, std::uint64_t offset, capture_log::RecordReader& source) {
  std::uint64_t unread = 0;
  for (std::size_t skipped; (skipped = source.skip(std::size_t{1} << 20)) != 0;) unread += skipped;
  if (unread == 0) return;
  std::fprintf(state.io.messages(), "Warning: a zero length byte at byte %llu ends the log: the %llu bytes after it are not read\n",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(unread));
}

/// A record too short to hold its time and function code: replaying it would invent a
/// function 0 at a time made of zeros.
void skip_short_record(AnalysisState& state, const capture_log::RecordView& record) {
  const unsigned length = record.length;
  std::fprintf(state.io.messages(),
               "Warning: record %llu is %u bytes long, too short for its time and function code; it is not "
               "replayed\n",
               static_cast<unsigned long long>(state.record_count), length);
  pass_over_short_record(state.replay, record, state.record_count);
}

/// A record that needs none of the record loop's checks in a report-only run: whole,
/// holding its time and code, and no time stamp, while no signal came.
bool plain_record(const capture_log::RecordView& record) {
  return record.length >= 5 && record.bytes_read == record.length &&
         record.function() != capture_log::fn::time_stamp && !ending_signal_noted();
}

/// Replays records in a loop of their own as long as they are plain, in a run whose
/// outputs take no records and that shows no progress; the first other record, or the
/// end of the log, is left unread for the record loop and its checks. The view is its
/// own and never leaves this loop: the record loop's goes to calls out of it, which keep
/// it in memory, written and read back at every record.
[[gnu::always_inline]] inline void replay_plain_records(AnalysisState& state, capture_log::RecordReader& source) {
  capture_log::RecordView plain;
  capture_log::ReadStatus status;
  while ((status = source.next(plain)) == capture_log::ReadStatus::record && plain_record(plain)) {
    ++state.record_count;
    replay_detail::replay_call<false>(state.replay, plain, state.record_count);
  }
  if (status != capture_log::ReadStatus::end) source.unread(plain);
}

}  // namespace

void run_record_loop(AnalysisState& state) {
  capture_log::RecordReader source(state.fh_in);
  capture_log::RecordView record;
  const bool show_progress = state.progress && !(state.report_on_console && state.settings.full_detail != 0);
  int progress = 0;
  // A length byte above 130 (no capture writes one): its first 130 bytes are replayed
  // and the rest stepped over, so the records after it are read in step. The rare paths
  // are marked so: laid out of the way, the usual record runs straight through (jumps
  // out to its path and back were a twentieth of a run).

  // Once a valid record was seen, a report-only run without a progress line takes most
  // records the short way.
  const bool plain_run = !show_progress && !state.replay.context.sinks_take_records;
  capture_log::ReadStatus status;
  while (true) {
    if (plain_run && state.valid_record_seen) replay_plain_records(state, source);
    if ((status = source.next(record)) != capture_log::ReadStatus::record) break;
    // Looked at first: a read the signal cut short is no end of the log.
    stop_if_asked(state);
    // Nearly every record is whole, holds its time and function code and fits the 130
    // bytes a reader keeps: one test lets it past the checks of the others.
    const bool usual = record.length >= 5 && record.bytes_read == record.length;
    // A record the file ends inside is said. Without its function code it would be an
    // invented "Unknown function 0" and is not replayed; with it, it is replayed with its
    // missing bytes as 0, as readers always did.
    if (!usual && record.bytes_read < std::min<std::size_t>(record.length, capture_log::kBodyBuffer)) [[unlikely]] {
      if (!state.validity_checked && !state.valid_record_seen) not_a_capture_log(state);
      const bool replayed = record.bytes_read >= 5;
      report_cut_record(state, record.bytes_read, record.length, replayed);
      if (!replayed) break;
    }
    if (!state.valid_record_seen) [[unlikely]]
      state.valid_record_seen = capture_log::record_is_valid(record);
    ++state.record_count;
    if (show_progress && ++progress > 25) [[unlikely]] {
      print_progress(state.io.out, state.record_count);
      // Shown at once, so that a warning on the other stream comes after it, not inside it.
      std::fflush(state.io.out);
      progress = 0;
    }
    if (!usual && record.length < 5) [[unlikely]] {
      skip_short_record(state, record);
      continue;
    }
    replay_record(state.replay, record, state.record_count);
  }
  stop_if_asked(state);
  const bool cut = status == capture_log::ReadStatus::end_after_length && record.length != 0;
  if (!state.validity_checked && (state.record_count != 0 || cut) && !state.valid_record_seen)
    not_a_capture_log(state);
  if (cut) report_cut_record(state, 0, record.length, false);
  if (status == capture_log::ReadStatus::end_after_length && record.length == 0)
    report_unread_after_zero(state, source.offset() - 1, source);
  state.replay_done = true;
}

void write_report(AnalysisState& state) {
  if (state.settings.full_detail != 0) std::fputc(12, state.fh_out);
  state.non_stop = false;
  state.line_count = static_cast<std::int16_t>(state.line_count + 11);
  print_summary(state);
  if (state.record_count != 0 && state.fh_simul != nullptr) write_simulator_template(state);
  const std::vector<ExecutionInfo> programs = state.json_doc || state.picture_doc ? executed_programs(state) : std::vector<ExecutionInfo>{};
  print_exec_list(state);
  print_distributions(state);
  if (state.settings.hot_files != 0) {
    state.line_count = static_cast<std::int16_t>(state.line_count + 2);
    std::FILE* progress = state.progress && !state.report_on_console ? state.io.out : nullptr;
    print_hot_files(state.dbase, state.fh_out, progress, state.log_kind == LogKind::linux_log,
                    [&state] { page_line(state); });
  }
  write_exports(state, programs);
}

int run_tallyro(int argc, const char* const* argv, const TallyroIo& io) {
  auto owned = std::make_unique<AnalysisState>();
  AnalysisState& state = *owned;
  state.io = io;

  std::vector<suite::CMD_ENTRY> table = tallyro_cmd_array(state.settings);
  suite::ParserState parser{.cmd_array = table.data(), .texts = tallyro_texts, .console = io.console};
  parser.out = io.out;
  parser.err = io.err;
  suite::use_platform_rules(parser, io.name_case);
  suite::parse_command_line(parser, argc, argv);
  state.response_files = parser.files_read;
  suite::show_banner(parser, io.err);

  if (!state.settings.input_name) {
    std::fputs("\tERROR: Missing input file name !\n\n\n", io.messages());
    suite::show_usage(parser);
  }
  return closing_outputs_at_end(state, [&] {
    derive_default_names(state);
    state.line_count = 5;
    reset_replay(state.replay);
    open_files(state);
    stop_if_asked(state);

    state.replay.Exec_lst.reset(suite::llist_create(kExecutionInfoSize));
    if (!state.replay.Exec_lst) {
      std::fputs("Unable to allocate memory for ExecutionInfo list", io.messages());
      suite::end_program(2);
    }

    start_replay(state);
    run_record_loop(state);
    std::fflush(io.out);
    std::fputs("\nDone\n", io.messages());
    write_report(state);
    stop_if_asked(state);
    // An output that could not be written whole is a failed run. The documents are put in
    // place only here: a run ended early leaves none of them half written.
    const bool documents = commit_exports(state);
    const bool written = close_outputs(state) && documents;
    // The last writes can still find the reader gone, or a signal come while the tables
    // were completed: everything is written by now, and said so.
    if (const int signal_number = noted_ending_signal(); signal_number != 0) {
      std::fprintf(io.err, "TALLYRO interrupted by %s at its end: the outputs it could write are complete\n",
                   signal_name(signal_number).c_str());
      return 128 + signal_number;
    }
    return written ? 0 : 1;
  });
}

}  // namespace tallyro
