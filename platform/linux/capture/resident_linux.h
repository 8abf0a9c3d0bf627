// VIGILUX's two command-line platforms on Linux: the client of this user's resident copy
// (install, /D, /E, /U), and the one-command form that captures a single command line
// in a tracer of its own and unloads when it ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/resident.h"

namespace platform::linux_capture {

/// Talks to the resident copy over this user's control channel; going resident starts a
/// background process that traces the shell VIGILUX was started from.
class ResidentClient final : public capture::ResidentControl {
 public:
  capture::CommandLine command_line() const override;
  std::uint16_t control_call(std::uint16_t bx, std::uint16_t cx) override;
  bool private_call(std::uint8_t al) override;
  std::uint16_t own_psp() override;
  bool heap_test() override;
  bool may_go_resident() override;
  int go_resident(std::unique_ptr<capture::Resident> resident) override;
  bool loss_reported() const override { return !loss_report_.empty(); }
  void print_loss_report() override { write_stderr(loss_report_); }
  void write_stdout(std::string_view text) override;
  void write_stderr(std::string_view text) override;

 private:
  /// Prints an answer of the resident copy, its words for the caller, and keeps what it
  /// says was lost for print_loss_report (the latest report counts everything so far).
  void print_answer(std::string_view answer);
  std::string loss_report_;
};

/// `vigilux FILE -- command...`: no resident copy is looked for or touched; going
/// resident runs the command under capture and returns its exit status.
class OneCommandRun final : public capture::ResidentControl {
 public:
  /// Takes SIGTERM and SIGHUP at once: one sent while the capture is still being set up
  /// (loading BPF may take seconds) ends the run with its log finished, not killed.
  explicit OneCommandRun(std::vector<std::string> command);
  capture::CommandLine command_line() const override;
  std::uint16_t control_call(std::uint16_t, std::uint16_t) override { return 0; }
  bool private_call(std::uint8_t) override { return false; }
  std::uint16_t own_psp() override;
  bool heap_test() override;
  bool may_go_resident() override;
  int go_resident(std::unique_ptr<capture::Resident> resident) override;
  void write_stdout(std::string_view text) override;
  void write_stderr(std::string_view text) override;

 private:
  std::vector<std::string> command_;
};

}  // namespace platform::linux_capture
