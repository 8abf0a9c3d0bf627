// The real console: the terminal in raw mode, or one byte of a redirected standard input.
#pragma once

#include <cstdio>
#include <functional>

#include "platform/console.h"

namespace platform {

class LinuxConsole final : public Console {
 public:
  LinuxConsole() = default;
  ~LinuxConsole() override;
  LinuxConsole(const LinuxConsole&) = delete;
  LinuxConsole& operator=(const LinuxConsole&) = delete;

  std::optional<char> read_key() override;
  bool output_is_terminal() override;
  int screen_rows() override;
  /// The controlling terminal (/dev/tty) when standard output is not a terminal and standard
  /// input is one; standard error when /dev/tty cannot be opened but standard error is a terminal.
  std::FILE* question_stream() override;

  /// A program whose signal handlers only note a signal sets this: when a signal interrupts
  /// the wait for a key and `stop` is true, read_key returns nullopt at once so the note is
  /// acted on. Without it (or while `stop` is false) the wait goes on, as the analyser's
  /// prompts need.
  void stop_waiting_when(std::function<bool()> stop) { stop_ = std::move(stop); }

 private:
  std::optional<char> read_one_byte();

  std::function<bool()> stop_;
  std::FILE* terminal_ = nullptr;
  bool terminal_tried_ = false;
};

}  // namespace platform
