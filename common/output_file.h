// The New/Append/Quit prompt for an output file, shared by TALLYRO and MIMETRA, and the
// checked completion of every output.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/parsecmd.h"
#include "platform/console.h"
#include "platform/output_files.h"

namespace suite {

/// The platform's name rule: ValueCase::keep leaves a name as typed, ValueCase::upper upper-cases.
std::string normcase(std::string name, ValueCase rule);

/// What a run knows about its outputs beyond their names.
struct OutputPolicy {
  /// 'N', 'A' or 'Q': the answer to "already exists" given in advance; none = ask.
  std::optional<char> answer;
  /// Files the run reads or writes already: never opened as another output. Each output
  /// opened is added.
  std::vector<platform::FileId> taken;
};

/// The answer an /EXISTING value gives (New, Append or Quit, any abbreviation, any case).
/// Any other word: a message naming it on `out` and the end of the program with status 2.
std::optional<char> existing_answer(const std::optional<std::string>& value, std::FILE* out);

/// Where `name` leads: its absolute form with every link of the part that exists resolved.
std::string place_of(const std::string& name);

/// Ends the program with status 1 ("Cannot open output file \"%s\": another output of
/// this run has that name\n" on `out`) when two of `names` lead to one file, by their
/// places or, for files that exist, by their identity. Asked before any output is made,
/// so that the refusal leaves nothing behind.
void refuse_outputs_sharing_a_file(const std::vector<std::string>& names, std::FILE* out);

/// With Quit given in advance (`policy.answer`), the first of `names` that exists ends the
/// program as Quit at the prompt does ("Output file \"%s\" left as it was: nothing
/// written.\n", status 1), before any output is made: the run would stop there anyway, and
/// the outputs before it would be left made and empty. Nothing happens for other answers.
void quit_before_any_output(const std::vector<std::string>& names, const OutputPolicy& policy, std::FILE* out);

/// Opens `name` for writing, asking "Output file \"%s\" already exists! (N)ew, (A)ppend, (Q)uit"
/// when it exists (unless `policy` holds the answer). `name` is normalised in place by `rule`
/// (Linux keeps the user's spelling; DOS upper-cases) and shown that way in every message,
/// which go to `out`. Planted links and files in shared folders, and the files in
/// `policy->taken`, are refused. Ends the program with status 1 ("Cannot open output file
/// \"%s\".\n", or Quit: an output asked for is not written). The caller owns the stream.
std::FILE* open_output_file(std::string& name, platform::Console& console, std::FILE* out = stdout,
                            ValueCase rule = ValueCase::keep, OutputPolicy* policy = nullptr);

/// The same for an optional name: nullptr, and nothing asked, when there is no name.
std::FILE* open_output_file(std::optional<std::string>& name, platform::Console& console,
                            std::FILE* out = stdout, ValueCase rule = ValueCase::keep,
                            OutputPolicy* policy = nullptr);

/// Completes an output: flushes it, and closes it unless `close` is false (a borrowed
/// stream such as standard output). A failure of that or of any earlier write (the stream's
/// error mark) prints "Error: could not write output file \"%s\": <reason>\n" on `messages`
/// and returns false.
[[nodiscard]] bool finish_output(std::FILE* file, const std::string& name, std::FILE* messages,
                                 bool close = true);

}  // namespace suite
