#include "analyser/document_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>

namespace tallyro {

DocumentFile::~DocumentFile() { discard(); }

void DocumentFile::discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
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
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  temporary_ = pattern;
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
  return true;
}

}  // namespace tallyro
