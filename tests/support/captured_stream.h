// A stream whose text a test reads back: what a module printed to a FILE*.
#pragma once

#include <cstdio>
#include <string>

namespace suite_test {

class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* get() const { return file_; }
  /// Everything written so far.
  std::string text() const;
  /// Forgets everything written so far.
  void clear();

 private:
  std::FILE* file_;
};

}  // namespace suite_test
