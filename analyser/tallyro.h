// TALLYRO's driver: the analysis state every report section shares, the record loop,
// the console paging of the report and the closing of every output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "analyser/activity_sink.h"
#include "analyser/dbase_output.h"
#include "analyser/document_file.h"
#include "analyser/record_sink.h"
#include "analyser/replay.h"
#include "analyser/tallyro_cmd.h"
#include "common/parsecmd.h"
#include "common/program_exit.h"
#include "platform/console.h"

namespace tallyro {

/// One stream of the run: a file it opened, which it closes, or a stream it borrows
/// (standard input or output, a test's), which it only completes. Converts to the
/// stream, so that it is written as any other.
class RunFile {
 public:
  RunFile() = default;
  ~RunFile() { release(); }
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;

  /// Takes a file the run opened (nullptr: none).
  void own(std::FILE* opened) {
    release();
    file_ = opened;
    owned_ = true;
  }
  /// Uses a stream the run did not open.
  void borrow(std::FILE* stream) {
    release();
    file_ = stream;
    owned_ = false;
  }
  operator std::FILE*() const { return file_; }  // NOLINT: implicit, written as a stream
  [[nodiscard]] bool is_owned() const { return owned_ && file_ != nullptr; }
  /// Lets the stream go unfinished, closing it when the run opened it.
  void release() {
    if (owned_ && file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  /// Completes the stream (closing it when the run opened it) and lets it go; false,
  /// said on `messages` with `name`, when it could not be written whole.
  bool finish(const std::string& name, std::FILE* messages);

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
};

/// The streams and rules a run works with: the real ones in main, captured ones in tests.
struct TallyroIo {
  platform::Console* console;  ///< keys at the prompts; borrowed
  std::FILE* out = stdout;     ///< standard output; borrowed
  std::FILE* err = stderr;     ///< standard error; borrowed
  suite::ValueCase name_case = suite::ValueCase::keep;  ///< Linux keeps spellings, DOS upper-cases
  std::FILE* in = stdin;       ///< the log named "-" (Linux); borrowed

  /// Where what is not the report goes (errors, warnings, "Done", questions): on Linux
  /// standard error, so that `tallyro log > rep.txt` holds the report alone; the DOS
  /// program had one console for all of it.
  [[nodiscard]] std::FILE* messages() const { return suite::messages_under(name_case, out, err); }
};

/// One run's state, shared by the driver, the replay and every report section.
struct AnalysisState {
  TallyroSettings settings;
  tallyro::TallyroIo io;
  std::vector<platform::FileId> response_files;  ///< read by the parser: never an output
  tallyro::LogKind log_kind = tallyro::LogKind::unknown;

  RunFile fh_in;
  RunFile fh_out;                  ///< the report file, or io.out when no /OUTPUT was given
  RunFile fh_spread;
  RunFile fh_simul;

  bool report_on_console = true;   ///< fh_out is standard output
  bool paging = false;             ///< report on the console and that console is a screen
  bool progress = false;           ///< standard output is a screen: progress lines go there
  std::int16_t page_limit = 23;    ///< lines counted before [MORE]: the screen's rows less 2

  tallyro::Count record_count = 0;
  bool validity_checked = false;   ///< the log was looked through for a valid record before the replay
  bool valid_record_seen = false;  ///< the replay met a valid record (for a log read only once)
  std::int16_t line_count = 0;
  bool non_stop = false;
  bool replay_done = false;        ///< every record of the log was replayed

  tallyro::ReplayState replay;
  DbaseState dbase;

  /// /JSON, /CSV and /PICTURE documents, put in place when complete.
  std::unique_ptr<tallyro::DocumentFile> json_doc, csv_doc, picture_doc;

  /// The outputs each record is handed to, made by start_replay.
  RecordSinks sinks;
  ActivityOverTime activity;  ///< drawn in the picture

  bool outputs_closed = false;   ///< close_outputs ran: a second call does nothing
  bool outputs_written = true;   ///< what close_outputs found
};

/// Runs TALLYRO on its arguments (argv[0] is the program); returns the exit status or
/// ends through suite::ProgramExit.
int run_tallyro(int argc, const char* const* argv, const TallyroIo& io);

/// Counts one report line on the console; after 23 asks "[MORE]" (Q ends with 3).
void page_line(AnalysisState& state);

/// Completes every table and closes every output the run opened; false (each failure
/// named on the error stream) when one of them could not be written whole. Once only:
/// a later call returns what the first found.
bool close_outputs(AnalysisState& state);

/// Runs `part` of a run; when it ends the program, every output is closed first, so
/// that no way of ending needs a clean-up of its own.
template <typename Part>
auto closing_outputs_at_end(AnalysisState& state, Part&& part) {
  try {
    return part();
  } catch (const suite::ProgramExit&) {
    close_outputs(state);
    throw;
  }
}

/// Tells the replay of the run (the rules of names, where warnings go) and hands it the
/// outputs that are on, in the order each record reaches them.
void start_replay(AnalysisState& state);

/// Reads every record of fh_in and replays it, with the progress line.
void run_record_loop(AnalysisState& state);

/// Writes the report sections after the replay, from the summary to the hot files.
void write_report(AnalysisState& state);

/// Looks at the first records of `file` to tell whose log it is, then rewinds it.
/// A stream that cannot be rewound is not looked at (unknown).
LogKind classify_log(std::FILE* file);

/// "Warning: the log ends inside record N ..." with the bytes there, the record's size and
/// whether it is replayed.
void report_cut_record(AnalysisState& state, std::size_t present, unsigned length, bool replayed);

/// The default output name: drive, directory and base name of `input`, then `ext`. The DOS
/// rule cuts it to the 80-character buffer it was built in; a Linux name is a path and is
/// never cut (a cut one names another file, or a folder's prefix).
std::string default_output_name(const std::string& input, const char* ext,
                                suite::ValueCase rule = suite::ValueCase::upper);

}  // namespace tallyro
