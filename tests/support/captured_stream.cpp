/*
 * Keeps what is printed to a FILE* in an unnamed temporary file, which text() reads back from the
 * start and clear() empties; both count on the position being at the end between calls.
 */
#include "tests/support/captured_stream.h"

#include <unistd.h>

#include <stdexcept>

namespace suite_test {

CapturedStream::CapturedStream() : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("no temporary file for a captured stream");
}

CapturedStream::~CapturedStream() { std::fclose(file_); }

std::string CapturedStream::text() const {
  std::fflush(file_);
  const long end = std::ftell(file_);
  std::string text(static_cast<std::size_t>(end < 0 ? 0 : end), '\0');
  std::rewind(file_);
  text.resize(std::fread(text.data(), 1, text.size(), file_));
  // Later prints then append, and the next ftell gives the full length again.
  std::fseek(file_, 0, SEEK_END);
  return text;
}

void CapturedStream::clear() {
  std::fflush(file_);
  std::rewind(file_);
  // The rewind above matters: without it the next print would follow a gap of zero bytes.
  if (ftruncate(fileno(file_), 0) != 0) throw std::runtime_error("cannot empty a captured stream");
}

}  // namespace suite_test
