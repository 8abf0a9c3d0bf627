#include "common/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/ascii.h"
#include "common/program_exit.h"
#include "common/shown_name.h"

namespace suite {

namespace {

[[noreturn]] void cannot_open(std::FILE* out, const std::string& name,
                              const platform::OutputOpen& result, ValueCase rule = ValueCase::upper) {
  // The suite's own refusals say why: the system would have opened the file. On Linux
  // the system's reason is given too; DOS had none to give.
  if (result.refusal != platform::Refusal::none || (rule == ValueCase::keep && result.error != 0))
    std::fprintf(out, "Cannot open output file \"%s\": %s.\n", ShownName(name).c_str(), result.reason().c_str());
  else
    std::fprintf(out, "Cannot open output file \"%s\".\n", ShownName(name).c_str());
  suite::end_program(1);
}

std::FILE* open_or_end(const std::string& name, platform::OutputMode mode, std::FILE* out,
                       OutputPolicy* policy, ValueCase rule) {
  const std::vector<platform::FileId> none;
  const std::vector<platform::FileId>& taken = policy != nullptr ? policy->taken : none;
  platform::OutputOpen result;
  std::FILE* file = platform::open_output_stream(name, {.mode = mode, .not_these = taken}, result);
  if (file == nullptr) cannot_open(out, name, result, rule);
  if (policy != nullptr)
    if (const auto id = platform::file_id(fileno(file))) policy->taken.push_back(*id);
  return file;
}

/// Whether anything at all is at `name`, a dangling link included.
bool exists(const std::string& name) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(name, error);
  // Asking the file system rather than trying a read open means a file this user may
  // write but not read is still asked about before it is emptied.
  return !error && std::filesystem::exists(status);
}

/// Answering a question about the run's own input would be pointless: say no at once.
void refuse_if_taken(const std::string& name, std::FILE* out, const OutputPolicy* policy) {
  if (policy == nullptr) return;
  const std::optional<platform::FileId> id = platform::file_id(name);
  if (id && std::find(policy->taken.begin(), policy->taken.end(), *id) != policy->taken.end())
    cannot_open(out, name, {.fd = -1, .error = EACCES, .refusal = platform::Refusal::same_file});
}

[[noreturn]] void quit(std::FILE* out, const std::string& name) {
  std::fprintf(out, "Output file \"%s\" left as it was: nothing written.\n", ShownName(name).c_str());
  suite::end_program(1);
}

}  // namespace

std::string normcase(std::string name, ValueCase rule) {
  if (rule == ValueCase::upper) suite::ascii_upper_in_place(name);
  return name;
}

std::string place_of(const std::string& name) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(name, error);
  if (error) return name;
  const std::filesystem::path place = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.string() : place.string();
}

void refuse_outputs_sharing_a_file(const std::vector<std::string>& names, std::FILE* out) {
  std::vector<std::string> places;
  std::vector<std::optional<platform::FileId>> ids;
  for (const std::string& name : names) {
    const std::string place = place_of(name);
    const std::optional<platform::FileId> id = platform::file_id(name);
    const bool shared = std::find(places.begin(), places.end(), place) != places.end() ||
                        (id && std::find(ids.begin(), ids.end(), id) != ids.end());
    if (shared) {
      std::fprintf(out, "Cannot open output file \"%s\": another output of this run has that name\n",
                   ShownName(name).c_str());
      suite::end_program(1);
    }
    places.push_back(place);
    ids.push_back(id);
  }
}

void quit_before_any_output(const std::vector<std::string>& names, const OutputPolicy& policy, std::FILE* out) {
  if (policy.answer != 'Q') return;
  for (const std::string& name : names)
    if (exists(name)) quit(out, name);
}

std::optional<char> existing_answer(const std::optional<std::string>& value, std::FILE* out) {
  if (!value) return std::nullopt;
  static constexpr const char* kAnswers[] = {"NEW", "APPEND", "QUIT"};
  std::string word = normcase(*value, ValueCase::upper);
  for (const char* answer : kAnswers)
    if (!word.empty() && std::string_view(answer).starts_with(word)) return answer[0];
  std::fprintf(out, "Error: /EXISTING takes New, Append or Quit, not \"%s\"\n", ShownName(*value).c_str());
  suite::end_program(2);
}

std::FILE* open_output_file(std::string& name, platform::Console& console, std::FILE* out,
                            ValueCase rule, OutputPolicy* policy) {
  name = normcase(name, rule);
  if (!exists(name)) return open_or_end(name, platform::OutputMode::truncate, out, policy, rule);
  refuse_if_taken(name, out, policy);
  if (rule == ValueCase::keep) {
    switch (platform::existing_kind(name)) {
      case platform::Existing::folder:
        // Asking whether to replace a folder would only lead to a failed open.
        std::fprintf(out, "Cannot open output file \"%s\": %s.\n", ShownName(name).c_str(), std::strerror(EISDIR));
        suite::end_program(2);
      case platform::Existing::stream:
        // A device or a FIFO keeps nothing to lose: it takes what is written (nothing is cut).
        return open_or_end(name, platform::OutputMode::truncate, out, policy, rule);
      case platform::Existing::standard_file:
        // The file this run's own output or messages go to (/dev/stdout under "> file"):
        // written after what is there, as the stream itself would be.
        return open_or_end(name, platform::OutputMode::append, out, policy, rule);
      case platform::Existing::file:
        break;
    }
  }

  std::optional<char> key;
  if (policy != nullptr && policy->answer) {
    key = policy->answer;
  } else {
    std::fprintf(out, "Output file \"%s\" already exists! (N)ew, (A)ppend, (Q)uit", ShownName(name).c_str());
    std::fflush(out);
    key = console.read_key();
    std::fprintf(out, "\n");
    std::fflush(out);
  }
  if (key == 'N' || key == 'n') return open_or_end(name, platform::OutputMode::truncate, out, policy, rule);
  if (key == 'A' || key == 'a') return open_or_end(name, platform::OutputMode::append, out, policy, rule);
  // Any other key, and the end of the input, is Quit; an output asked for and not
  // written is a failure a script must see.
  quit(out, name);
}

std::FILE* open_output_file(std::optional<std::string>& name, platform::Console& console,
                            std::FILE* out, ValueCase rule, OutputPolicy* policy) {
  if (!name.has_value()) return nullptr;
  return open_output_file(*name, console, out, rule, policy);
}

bool finish_output(std::FILE* file, const std::string& name, std::FILE* messages, bool close) {
  bool ok = std::ferror(file) == 0;
  int error = 0;
  errno = 0;
  if (std::fflush(file) != 0) {
    ok = false;
    error = errno;
  }
  if (close && std::fclose(file) != 0) {
    if (ok || error == 0) error = errno;
    ok = false;
  }
  if (!ok)
    std::fprintf(messages, "Error: could not write output file \"%s\": %s\n", ShownName(name).c_str(),
                 error != 0 ? std::strerror(error) : "a write failed");
  return ok;
}

}  // namespace suite
