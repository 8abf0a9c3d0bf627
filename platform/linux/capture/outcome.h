// How VIGILUX's Linux operations fail: each gives its value or the reason it could not,
// in words for the user, and the caller can ignore neither.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform::linux_capture {

/// Why an operation could not be done.
struct Failure {
  std::string why;
};

/// An operation's value, or its Failure.
template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  /// REQUIRES: ok().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  /// REQUIRES: !ok().
  const std::string& why() const { return std::get<1>(state_).why; }

 private:
  std::variant<T, Failure> state_;
};

/// What an operation that has nothing to give but its success gives.
struct Done {};
using Status = Outcome<Done>;

}  // namespace platform::linux_capture
