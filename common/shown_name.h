// Names and words as the programs' text outputs and messages show them. A captured name,
// a command-line argument or a word of a response file is whatever bytes someone passed:
// an escape sequence in it would drive the user's terminal. The log and the files keep
// the bytes; every text output and message shows control characters as \xHH instead.
#pragma once

#include <string>
#include <string_view>

namespace suite {

/// True when `name` holds a byte that is shown escaped: C0 controls, DEL, the C1 controls
/// as UTF-8 encodes them (C2 80 to C2 9F), which terminals also obey, and a byte from 80h
/// to 9Fh that is part of no UTF-8 character (a C1 control to a terminal not in UTF-8).
bool has_control_characters(std::string_view name);

/// `name` with each byte that is shown escaped (both of an encoded C1 control) as \xHH.
std::string escaped_name(std::string_view name);

/// A zero-terminated name ready for printing: the name itself when nothing in it needs
/// escaping (no copy, the usual case), else its escaped copy.
class ShownName {
 public:
  explicit ShownName(const char* name) : name_(name) {
    if (has_control_characters(name)) {
      copy_ = escaped_name(name);
      name_ = copy_.c_str();
    }
  }
  explicit ShownName(const std::string& name) : ShownName(name.c_str()) {}
  explicit ShownName(std::string&&) = delete;  // would point into a text about to go
  ShownName(const ShownName&) = delete;
  ShownName& operator=(const ShownName&) = delete;
  const char* c_str() const { return name_; }

 private:
  const char* name_;
  std::string copy_;
};

}  // namespace suite
