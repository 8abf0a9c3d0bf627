// A console for tests: the keys are typed in advance, the screen is switched on or off.
#pragma once

#include <deque>
#include <string>

#include "platform/console.h"

namespace platform::sim {

class SimConsole final : public Console {
 public:
  explicit SimConsole(std::string keys = "", bool terminal = false)
      : keys_(keys.begin(), keys.end()), terminal_(terminal) {}

  std::optional<char> read_key() override {
    ++keys_read_;
    if (keys_.empty()) return std::nullopt;
    char c = keys_.front();
    keys_.pop_front();
    return c;
  }
  bool output_is_terminal() override { return terminal_; }
  int screen_rows() override { return rows_; }
  void set_screen_rows(int rows) { rows_ = rows; }

  /// How many times a key was asked for: the number of prompts that waited.
  int keys_read() const { return keys_read_; }

 private:
  std::deque<char> keys_;
  bool terminal_;
  int rows_ = 25;
  int keys_read_ = 0;
};

}  // namespace platform::sim
