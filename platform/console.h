// The console as the programs use it: one key without echo, and whether output is a screen.
#pragma once

#include <cstdio>
#include <optional>

namespace platform {

/// Abstract so that tests can type the keys and choose whether there is a screen.
class Console {
 public:
  virtual ~Console() = default;

  /// One key, read without echo; nullopt when the input has ended. Each prompt
  /// maps the end of input to the answer that ends it safely.
  virtual std::optional<char> read_key() = 0;

  /// True when standard output is a terminal; paging applies only then.
  virtual bool output_is_terminal() = 0;

  /// Rows of the screen standard output shows; 25, a DOS screen, when it cannot be told.
  virtual int screen_rows() { return 25; }

  /// Where a question goes when standard output is redirected but the keys are typed on a
  /// terminal, so that the person answering sees it; nullptr when questions go with the rest of
  /// the output (it is the screen, or the answers come from a file or a script).
  virtual std::FILE* question_stream() { return nullptr; }
};

}  // namespace platform
