// TALLYRO's one signal policy: the signals that end a run from outside are noted and
// the run stops at its next record or report line; the faults, and a second asking,
// end it at once, removing the temporary files of unfinished documents first.
#pragma once

#include <csignal>
#include <string>

namespace tallyro {

/// From here on SIGINT, SIGTERM, SIGHUP, SIGPIPE and the other signals that end a
/// process from outside only note themselves (a signal the caller made the program
/// ignore stays ignored): the run stops at its next record or report line, completes its
/// tables and ends with the signal's status. A second SIGINT, SIGTERM or SIGHUP before
/// it could stop ends the program at once, as a fault does, without half documents. For
/// main only: the handlers are the process's.
void catch_ending_signals();

namespace signal_note {
// The signal that asked the run to end; all a handler touches, so that neither the
// table's writer thread nor any other is ever met halfway through something. Read
// inline: the record loop looks at it for every record.
extern volatile std::sig_atomic_t noted;
}  // namespace signal_note

/// The signal noted by the handlers of catch_ending_signals; 0 before any.
inline int noted_ending_signal() { return signal_note::noted; }

/// True once one of the signals caught by catch_ending_signals came.
inline bool ending_signal_noted() { return noted_ending_signal() != 0; }

/// "SIGINT", "SIGRTMIN+2" or "signal N".
std::string signal_name(int signal_number);

/// Keeps `path`, a document's temporary file open as `fd`, for removal should the program
/// end at once, as long as the name still leads to that file; returns its slot, or -1 when
/// no slot is free (the file is then not removed).
int remember_unfinished(const std::string& path, int fd);

/// No longer removes the file of `slot` (from remember_unfinished; -1: none).
void forget_unfinished(int slot);

/// Removes the temporary file of every unfinished document: for a handler that ends the
/// program at once (it touches nothing a handler may not).
void remove_unfinished_documents();

/// Holds back the signals of the policy for its lifetime, so that a temporary file is
/// made and kept before anything could want it removed.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace tallyro
