// Names as TALLYRO's text outputs show them. A captured name is whatever bytes a program
// passed: an escape sequence in it would drive the user's terminal. The log keeps the
// bytes; every text output shows control characters as \xHH instead.
#pragma once

#include <string>
#include <string_view>

namespace tallyro {

/// True when `name` holds a byte that is shown escaped: C0 controls, DEL, and the C1
/// controls as UTF-8 encodes them (C2 80 to C2 9F), which terminals also obey.
bool has_control_characters(std::string_view name);

/// `name` with each control character (and each byte of an encoded C1 control) as \xHH.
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

}  // namespace tallyro
