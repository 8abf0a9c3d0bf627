#include "analyser/document_file.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>

namespace tallyro {

namespace {

// Temporary files of unfinished documents, removed by the signals that end a run from
// outside (Ctrl-C, kill, a reader of standard output that went away), which skip the
// destructors. Fixed slots, as a signal handler may touch nothing else.
constexpr int kSlots = 8;
char unfinished[kSlots][4096];
volatile sig_atomic_t slot_used[kSlots];
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void remove_unfinished(int signal_number) {
  for (int i = 0; i < kSlots; ++i)
    if (slot_used[i] != 0) ::unlink(unfinished[i]);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_handlers_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : kEndingSignals) {
    struct sigaction now {};
    // A signal the program or its caller chose to ignore or handle is left as it is.
    if (::sigaction(signal_number, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_unfinished;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal_number, &handler, nullptr);
  }
}

int remember(const std::string& path) {
  if (path.size() >= sizeof unfinished[0]) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slot_used[i] != 0) continue;
    std::memcpy(unfinished[i], path.c_str(), path.size() + 1);
    slot_used[i] = 1;
    return i;
  }
  return -1;
}

}  // namespace

DocumentFile::~DocumentFile() { discard(); }

void DocumentFile::discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  forget();
}

void DocumentFile::forget() {
  if (slot_ >= 0) slot_used[slot_] = 0;
  slot_ = -1;
}

bool DocumentFile::open(const std::string& name, std::span<const platform::FileId> not_these, std::string& reason) {
  discard();
  name_ = name;
  if (const auto id = platform::file_id(name);
      id && std::find(not_these.begin(), not_these.end(), *id) != not_these.end()) {
    reason = "it is a file this run reads or writes already";
    return false;
  }
  // Made in the folder of the name, so that the rename at the end stays in one file system.
  const std::size_t slash = name.rfind('/');
  std::string pattern = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + ".tallyro-XXXXXX";
  // The signals that would remove it wait until the file is made and its name kept.
  install_handlers_once();
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  ::sigprocmask(SIG_BLOCK, &ending, &before);
  const int fd = ::mkstemp(pattern.data());
  const int error = errno;
  if (fd >= 0) {
    temporary_ = pattern;
    slot_ = remember(temporary_);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    reason = std::strerror(error);
    return false;
  }
  // mkstemp makes the file the user's alone, as every output of the run is.
  stream_ = ::fdopen(fd, "w");
  if (stream_ == nullptr) {
    reason = std::strerror(errno);
    ::close(fd);
    discard();
    return false;
  }
  return true;
}

bool DocumentFile::commit(std::FILE* messages) {
  if (stream_ == nullptr) return true;
  const bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
  const int write_error = errno;
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!written || !closed) {
    std::fprintf(messages, "Error: could not write output file \"%s\": %s\n", name_.c_str(),
                 std::strerror(written ? errno : write_error));
    discard();
    return false;
  }
  if (::rename(temporary_.c_str(), name_.c_str()) != 0) {
    std::fprintf(messages, "Error: could not write output file \"%s\": %s\n", name_.c_str(), std::strerror(errno));
    discard();
    return false;
  }
  temporary_.clear();
  forget();
  return true;
}

}  // namespace tallyro
