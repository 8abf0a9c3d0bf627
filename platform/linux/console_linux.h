// The real console: the terminal in raw mode, or one byte of a redirected standard input.
#pragma once

#include "platform/console.h"

namespace platform {

class LinuxConsole final : public Console {
 public:
  std::optional<char> read_key() override;
  bool output_is_terminal() override;
  int screen_rows() override;
};

}  // namespace platform
