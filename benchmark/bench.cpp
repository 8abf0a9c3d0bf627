#include "benchmark/bench.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/program_exit.h"
#include "common/shown_name.h"

namespace mimetra {

namespace {

// Any stream other than fh_log gets the spreadsheet's name, so this needs fh_log still set when
// the log is meant.
const std::string& name_of(const Bench& bench, std::FILE* stream) {
  return stream == bench.fh_log ? bench.log_name : bench.spread_name;
}

/// Tells the first failure of an output and marks that output as lost.
void output_failed(Bench& bench, const std::string& name, int error) {
  std::fprintf(bench.err, "Error: could not write output file \"%s\": %s\n", suite::ShownName(name).c_str(),
               std::strerror(error != 0 ? error : EIO));
}

void output_failed(Bench& bench, std::FILE* stream, int error) {
  output_failed(bench, name_of(bench, stream), error);
  bench.failed_output = stream;
}

}  // namespace

void out_printf(Bench& bench, std::FILE* stream, const char* format, ...) {
  if (!stream || stream == bench.failed_output) return;
  std::va_list args;
  va_start(args, format);
  char small[512];
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  std::va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  // n excludes the terminator: 511 characters fit, 512 do not. For n = 600 the string grows to 601
  // for the terminator, then is cut back to 600. A negative n leaves the text empty and nothing is
  // written.
  if (n >= static_cast<int>(sizeof small)) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.assign(small, static_cast<std::size_t>(n));
  }
  va_end(again);
  if (text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::ferror(stream)) {
    output_failed(bench, stream, errno);
    suite::end_program(1);
  }
  if (stream == bench.fh_log) bench.log_line_open = text.back() != '\n';
}

void progress_line(Bench& bench, const char* format, ...) {
  if (!bench.live_progress) return;
  std::va_list args;
  va_start(args, format);
  // The result is not checked here; a failure stays in the console's error flag, which safe_point
  // tests.
  std::vfprintf(bench.con, format, args);
  va_end(args);
}

void flush_outputs(Bench& bench) {
  for (std::FILE* stream : {bench.fh_spreadlog, bench.fh_log}) {
    if (!stream || stream == bench.failed_output) continue;
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
      output_failed(bench, stream, errno);
      suite::end_program(1);
    }
  }
}

void close_outputs(Bench& bench, bool report) {
  bool failed = false;
  for (std::FILE** slot : {&bench.fh_spreadlog, &bench.fh_log}) {
    std::FILE* stream = *slot;
    if (!stream) continue;
    bool lost = stream == bench.failed_output;
    std::string name = name_of(bench, stream);
    errno = 0;
    // The flag must be read before fclose, after which the stream is no longer usable. fclose
    // stands first in the next condition so that it runs even when the flag was set.
    bool bad = std::ferror(stream) != 0;
    bad = std::fclose(stream) != 0 || bad;
    if (bad && !lost) {
      output_failed(bench, name, errno);
      failed = true;
    }
    *slot = nullptr;
  }
  bench.failed_output = nullptr;
  // Ending only after the loop lets both files be closed and both failures be told.
  if (failed && report) suite::end_program(1);
}

std::uint32_t now(Bench& bench) { return read_micro_timer(bench.timer, bench.clock, message_stream(bench)); }

namespace {

/// Where the break question goes: the console, unless it is redirected while the keys are typed
/// on a terminal (`mimetra ... | cat`), which then shows the question.
std::FILE* question_stream(Bench& bench) {
  std::FILE* terminal = bench.console.question_stream();
  return terminal ? terminal : bench.con;
}

[[noreturn]] void end_terminated(Bench& bench) {
  bench.stop_reason = "Benchmark ended by a termination signal";
  std::fprintf(message_stream(bench), "\nTerminated\n");
  std::fflush(bench.con);
  // As a shell reports a program the signal ended: SIGTERM gives TERMINATED_EXIT_STATUS.
  suite::end_program(128 + bench.system.termination_signal());
}

}  // namespace

int break_handler(Bench& bench) {
  std::FILE* ask = question_stream(bench);
  std::fprintf(ask, "\nDo you really want to abort (Y/N) ");
  std::fflush(ask);
  std::optional<char> key = bench.console.read_key();
  std::fprintf(ask, "\n");
  std::fflush(ask);
  // With no input left to answer from, the break itself is taken as the answer.
  if (!key || *key == 'Y' || *key == 'y') return 0;
  // Every key other than Y or y lets the run go on.
  return 1;
}

void console_failed(Bench& bench, int error) {
  // safe_point passes 0, so there only the pending broken pipe can select status 141; a caller
  // with an errno can also select it through EPIPE.
  bool reader_gone = bench.system.take_broken_pipe() || error == EPIPE;
  if (reader_gone) {
    bench.stop_reason = "Benchmark stopped: its standard output's reader went away";
    std::fprintf(bench.err, "Cannot write to standard output: %s (its reader went away)\n", std::strerror(EPIPE));
  } else {
    bench.stop_reason = "Benchmark stopped: standard output could not be written";
    if (error != 0)
      std::fprintf(bench.err, "Cannot write to standard output: %s\n", std::strerror(error));
    else
      std::fprintf(bench.err, "Cannot write to standard output\n");
  }
  suite::end_program(reader_gone ? BROKEN_PIPE_EXIT_STATUS : 1);
}

void safe_point(Bench& bench) {
  // Tested before the break, so when both are pending the run ends with 143 and no question is
  // asked.
  if (bench.system.take_termination()) end_terminated(bench);
  // Nobody reads what the run prints any more: going on would only keep its files longer.
  if (std::ferror(bench.con)) console_failed(bench, 0);
  if (!bench.system.take_break()) return;
  int answer = break_handler(bench);
  // A termination that cut the question short is obeyed as one, not taken for a Y.
  if (bench.system.take_termination()) end_terminated(bench);
  if (answer != 0) return;
  std::FILE* ask = question_stream(bench);
  std::fprintf(ask, "Aborting....\n");
  std::fflush(ask);
  bench.stop_reason = "Benchmark aborted by the user";
  std::fflush(bench.con);
  suite::end_program(BREAK_EXIT_STATUS);
}

void system_error(Bench& bench, const char* text) {
  std::string description = bench.files.last_error();
  std::fprintf(bench.err, "%s: %s\n", text, description.c_str());
}

}  // namespace mimetra
