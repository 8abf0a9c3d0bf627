#include "analyser/document_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "analyser/ending_signals.h"

namespace tallyro {

DocumentFile::~DocumentFile() { discard(); }

void DocumentFile::discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  forget();
}

void DocumentFile::forget() {
  forget_unfinished(slot_);
  slot_ = -1;
}

bool DocumentFile::open(const std::string& name, std::span<const platform::FileId> not_these, std::string& reason) {
  discard();
  name_ = name;
  struct stat node {};
  if (::lstat(name.c_str(), &node) != 0) {
    if (errno != ENOENT) {
      reason = std::strerror(errno);
      return false;
    }
  } else if (!S_ISREG(node.st_mode)) {
    // Renaming over a device, a FIFO or a link would put a plain file in its place (and
    // a reader of the FIFO would wait for ever): what it leads to is written into.
    return open_in_place(not_these, reason);
  } else {
    // The file to be replaced passes the rules every output of the run passes.
    const platform::OutputOpen vetted =
        platform::open_output(name, {.mode = platform::OutputMode::append, .not_these = not_these});
    if (!vetted.ok()) {
      reason = vetted.reason();
      return false;
    }
    ::close(vetted.fd);
  }
  return make_temporary(reason);
}

bool DocumentFile::open_in_place(std::span<const platform::FileId> not_these, std::string& reason) {
  constexpr const char* kDisk = "it is a disk: no document is written over one";
  struct stat target {};
  if (::stat(name_.c_str(), &target) == 0 && (S_ISSOCK(target.st_mode) || S_ISBLK(target.st_mode))) {
    reason = S_ISSOCK(target.st_mode) ? "it is a socket" : kDisk;
    return false;
  }
  // Nothing is cut yet: the file may be the one this run's own messages go to.
  platform::OutputOpen opened;
  stream_ = platform::open_output_stream(name_, {.mode = platform::OutputMode::append, .not_these = not_these},
                                         opened);
  if (stream_ == nullptr) {
    reason = opened.reason();
    return false;
  }
  // Checked on what was opened, as the name may have changed since it was looked at.
  const bool known = ::fstat(fileno(stream_), &target) == 0;
  if (!known || S_ISBLK(target.st_mode)) {
    reason = known ? kDisk : std::strerror(errno);
    discard();
    return false;
  }
  if (!S_ISREG(target.st_mode)) return true;
  // Standard output or error named as a file (/dev/stdout with "> file"): written through
  // that descriptor, whose place in the file the messages share, so neither overwrites
  // the other; any other file starts empty.
  if (const std::optional<int> standard = platform::standard_descriptor_of({target.st_dev, target.st_ino})) {
    const int shared = ::fcntl(*standard, F_DUPFD_CLOEXEC, 3);
    std::FILE* through = shared < 0 ? nullptr : ::fdopen(shared, "w");
    if (through == nullptr) {
      reason = std::strerror(errno);
      if (shared >= 0) ::close(shared);
      discard();
      return false;
    }
    std::fclose(stream_);
    stream_ = through;
    return true;
  }
  if (::ftruncate(fileno(stream_), 0) != 0) {
    reason = std::strerror(errno);
    discard();
    return false;
  }
  return true;
}

bool DocumentFile::make_temporary(std::string& reason) {
  // Made in the folder of the name, so that the rename at the end stays in one file system,
  // and opened by the suite's own rules, so that no planted link on the way leads it elsewhere.
  const std::size_t slash = name_.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : name_.substr(0, slash + 1);
  platform::OutputOpen made;
  std::string candidate;
  {
    // The signals that would remove it wait until the file is made and its name kept.
    const EndingSignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
      static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      unsigned char random[6] = {};
      if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        made.error = errno;
        break;
      }
      candidate = folder + ".tallyro-";
      for (unsigned char r : random) candidate += kLetters[r % (sizeof kLetters - 1)];
      made = platform::open_output(candidate, {.mode = platform::OutputMode::create_new});
      if (made.ok() || made.error != EEXIST) break;
    }
    if (made.ok()) {
      temporary_ = candidate;
      slot_ = remember_unfinished(temporary_, made.fd);
    }
  }
  if (!made.ok()) {
    reason = made.reason();
    return false;
  }
  // Created for the user alone, as every output of the run is.
  stream_ = ::fdopen(made.fd, "w");
  if (stream_ == nullptr) {
    reason = std::strerror(errno);
    ::close(made.fd);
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
  if (temporary_.empty()) return true;  // written into its name directly
  // What took the name while the run went on is not replaced unless it is a plain file.
  if (struct stat node {}; ::lstat(name_.c_str(), &node) == 0 && !S_ISREG(node.st_mode)) {
    std::fprintf(messages, "Error: could not write output file \"%s\": it is no longer a plain file\n", name_.c_str());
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
