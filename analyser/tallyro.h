// TALLYRO's driver: the analysis state every report section shares, the record loop,
// the console paging of the report and the closing of every output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "analyser/dbase_output.h"
#include "analyser/document_file.h"
#include "analyser/replay.h"
#include "analyser/tallyro_cmd.h"
#include "common/parsecmd.h"
#include "platform/console.h"

namespace tallyro {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

/// Where a log was written, told by the first names it records: DOS logs carry drive
/// letters and FCB calls, Linux logs "/"-rooted paths.
enum class LogKind { unknown, dos, linux_log };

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
  [[nodiscard]] std::FILE* messages() const { return name_case == suite::ValueCase::upper ? out : err; }
};

/// One run's state, shared by the driver, the replay and every report section.
struct AnalysisState {
  TallyroSettings settings;
  tallyro::TallyroIo io;
  std::vector<platform::FileId> response_files;  ///< read by the parser: never an output
  tallyro::LogKind log_kind = tallyro::LogKind::unknown;

  std::FILE* fh_in = nullptr;
  std::FILE* fh_out = nullptr;     ///< the report file, or io.out when no /OUTPUT was given
  std::FILE* fh_spread = nullptr;
  std::FILE* fh_simul = nullptr;
  tallyro::OwnedFile in_file, out_file, spread_file, simul_file;  ///< what this run opened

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
};

/// Runs TALLYRO on its arguments (argv[0] is the program); returns the exit status or
/// ends through suite::ProgramExit.
int run_tallyro(int argc, const char* const* argv, const TallyroIo& io);

/// From here on SIGINT, SIGTERM, SIGHUP and SIGPIPE only note themselves (a signal the
/// caller made the program ignore stays ignored): the run stops at its next record or
/// report line, completes its tables and ends with the signal's status. A second SIGINT,
/// SIGTERM or SIGHUP before it could stop ends the program at once. For main only: the
/// handlers are the process's.
void catch_ending_signals();

/// True once one of the signals caught by catch_ending_signals came.
bool ending_signal_noted();

/// Counts one report line on the console; after 23 asks "[MORE]" (Q ends with 3).
void page_line(AnalysisState& state);

/// Completes every table and closes every output the run opened; false (each failure
/// named on the error stream) when one of them could not be written whole.
bool close_outputs(AnalysisState& state);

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
