// Capture logs built record by record in memory, with the capture's own record
// builders, for the tests of the programs that read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_log.h"

namespace suite_test {

class LogBuilder {
 public:
  LogBuilder& stamp(std::uint32_t ticks, std::int32_t seconds);
  LogBuilder& open(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft,
                   const std::string& path);
  LogBuilder& handle(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft);
  LogBuilder& transfer(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft,
                       std::uint16_t size);
  LogBuilder& name(std::uint32_t ticks, std::uint8_t code, const std::string& path);
  /// An FCB call; `size` goes in the byte the capture always writes as 0.
  LogBuilder& fcb(std::uint32_t ticks, std::uint8_t code, char drive, const char (&name)[9],
                  const char (&ext)[4], std::uint8_t size = 0);
  LogBuilder& find_next(std::uint32_t ticks);
  LogBuilder& lock(std::uint32_t ticks, std::uint8_t handle, std::uint8_t sft, std::uint8_t mode);
  /// Any record body the capture builds.
  LogBuilder& body(std::uint32_t ticks, const capture_log::Body& b);
  /// Raw bytes, for records no builder makes (bad lengths, missing zero bytes).
  LogBuilder& raw(const std::vector<std::uint8_t>& bytes);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  /// Writes the log to `path`; returns the path.
  std::string write(const std::string& path) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace suite_test
