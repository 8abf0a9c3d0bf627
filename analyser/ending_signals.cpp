#include "analyser/ending_signals.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <vector>

namespace tallyro {

volatile std::sig_atomic_t signal_note::noted = 0;

namespace {

volatile std::sig_atomic_t& ending_signal = signal_note::noted;

/// Every signal whose default action ends the process and that may come from outside;
/// the real-time ones are added where they are caught.
constexpr int kNotedSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                 SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,  SIGPWR, SIGSTKFLT};
/// The faults are the program's own: the documents' temporary files are removed on them,
/// with nothing more.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Temporary files of unfinished documents, removed by the endings that skip the
// destructors. Fixed slots, as a signal handler may touch nothing else. Each keeps the
// file it names: in a folder others may write, the name may lead to another's file by
// the time the program ends.
constexpr int kSlots = 8;
char unfinished[kSlots][4096];
dev_t unfinished_device[kSlots];
ino_t unfinished_inode[kSlots];
volatile sig_atomic_t slot_used[kSlots];

/// Ends the program at once as `signal_number` would, without half documents.
void end_at_once(int signal_number) {
  remove_unfinished_documents();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

extern "C" void note_ending_signal(int signal_number) {
  // A reader gone raises SIGPIPE at every later write: only the first note counts, and
  // the failed writes are reported as any other.
  if (signal_number == SIGPIPE) {
    if (ending_signal == 0) ending_signal = SIGPIPE;
    return;
  }
  // Asked twice: the run may be stuck (a log read from a pipe that gives nothing).
  if (ending_signal != 0 && ending_signal != SIGPIPE) {
    end_at_once(signal_number);
    return;
  }
  ending_signal = signal_number;
}

extern "C" void end_on_fault(int signal_number) { end_at_once(signal_number); }

/// Installs `handler` for `signal_number` unless the caller made the program ignore it
/// (nohup, a background job), or for a fault, unless something else handles it already.
void install(int signal_number, void (*handler)(int), bool fault) {
  struct sigaction now {};
  if (::sigaction(signal_number, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) return;
  if (fault && now.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Not restarted: the signal must also end a wait for more of a log read from a pipe
  // or a FIFO. The run looks at the note before it takes what such a read gave for the
  // end of the log. (The tables' writes go on after an interruption on their own.)
  action.sa_flags = 0;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void catch_ending_signals() {
  std::vector<int> noted(std::begin(kNotedSignals), std::end(kNotedSignals));
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) noted.push_back(signal_number);
  for (int signal_number : noted) install(signal_number, note_ending_signal, false);
  for (int signal_number : kFaults) install(signal_number, end_on_fault, true);
}

std::string signal_name(int signal_number) {
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX)
    return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal_number);
}

int remember_unfinished(const std::string& path, int fd) {
  struct stat made {};
  if (path.size() >= sizeof unfinished[0] || ::fstat(fd, &made) != 0) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slot_used[i] != 0) continue;
    std::memcpy(unfinished[i], path.c_str(), path.size() + 1);
    unfinished_device[i] = made.st_dev;
    unfinished_inode[i] = made.st_ino;
    slot_used[i] = 1;
    return i;
  }
  return -1;
}

void forget_unfinished(int slot) {
  if (slot >= 0) slot_used[slot] = 0;
}

void remove_unfinished_documents() {
  for (int i = 0; i < kSlots; ++i) {
    if (slot_used[i] == 0) continue;
    // lstat and unlink are safe in a signal handler; a name that leads elsewhere now is
    // not ours to remove.
    struct stat now {};
    if (::lstat(unfinished[i], &now) == 0 && now.st_dev == unfinished_device[i] && now.st_ino == unfinished_inode[i])
      ::unlink(unfinished[i]);
  }
}

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : kNotedSignals) sigaddset(&held, signal_number);
  for (int signal_number : kFaults) sigaddset(&held, signal_number);
  ::sigprocmask(SIG_BLOCK, &held, &before_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace tallyro
