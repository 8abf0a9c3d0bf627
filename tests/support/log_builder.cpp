/*
 * Builds a capture log in memory by appending records to one byte vector, in the order of the
 * calls. The typed methods make a body with the capture_log builders and pass it to body(), which
 * adds it as a whole record with its ticks; raw() bypasses that. Calls chain because each returns
 * the builder, and write() puts the bytes on disk.
 */
#include "tests/support/log_builder.h"

#include <array>
#include <cstddef>
#include <stdexcept>

#include "tests/support/files.h"

namespace suite_test {

LogBuilder& LogBuilder::body(std::uint32_t ticks, const capture_log::Body& b) {
  capture_log::append_whole_record(bytes_, ticks, b.view());
  return *this;
}

LogBuilder& LogBuilder::stamp(std::uint32_t ticks, std::int32_t seconds) {
  return body(ticks, capture_log::time_stamp_body(seconds));
}

LogBuilder& LogBuilder::open(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft,
                             const std::string& path) {
  return body(ticks, capture_log::open_body(code, handle, sft, path));
}

LogBuilder& LogBuilder::handle(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft) {
  return body(ticks, capture_log::handle_body(code, handle, sft));
}

LogBuilder& LogBuilder::transfer(std::uint32_t ticks, std::uint8_t code, std::uint8_t handle, std::uint8_t sft,
                                 std::uint16_t size) {
  return body(ticks, capture_log::transfer_body(code, handle, sft, size));
}

LogBuilder& LogBuilder::name(std::uint32_t ticks, std::uint8_t code, const std::string& path) {
  return body(ticks, capture_log::name_body(code, path));
}

LogBuilder& LogBuilder::fcb(std::uint32_t ticks, std::uint8_t code, char drive, const char (&name)[9],
                            const char (&ext)[4], std::uint8_t size) {
  std::array<std::uint8_t, 8> n{};
  std::array<std::uint8_t, 3> e{};
  // The array types make a literal carry exactly 8 and 3 characters before its final zero, so
  // shorter names are padded by the caller, as in "MONDAY  " and "LOG". The zero is not copied.
  for (std::size_t i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(name[i]);
  for (std::size_t i = 0; i < 3; ++i) e[i] = static_cast<std::uint8_t>(ext[i]);
  capture_log::Body b = capture_log::fcb_body(code, static_cast<std::uint8_t>(drive), n, e);
  // Set after the body is built, because fcb_body takes no argument for this byte.
  b.bytes[13] = size;
  return body(ticks, b);
}

LogBuilder& LogBuilder::find_next(std::uint32_t ticks) { return body(ticks, capture_log::find_next_body()); }

LogBuilder& LogBuilder::lock(std::uint32_t ticks, std::uint8_t handle, std::uint8_t sft, std::uint8_t mode) {
  return body(ticks, capture_log::lock_body(handle, sft, mode));
}

// Nothing is added around the bytes, neither ticks nor a length, so the caller supplies the whole
// record.
LogBuilder& LogBuilder::raw(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The builder keeps its bytes, so a test can write the log, add records and write it again; the
// file is replaced each time.
std::string LogBuilder::write(const std::string& path) const {
  const std::string_view view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  if (!write_file(path, view)) throw std::runtime_error("cannot write the log " + path);
  return path;
}

}  // namespace suite_test
