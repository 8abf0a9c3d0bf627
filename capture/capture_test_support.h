// A simulated PC with VIGILUX resident, for the capture tests: a program makes its DOS
// calls with its buffers in its own data segment, and the records are read back from the
// resident buffer or the capture log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_log.h"
#include "capture/resident.h"
#include "platform/sim/dos/sim_capture.h"
#include "platform/sim/dos/sim_dos.h"

namespace capture::testing {

using platform::sim::Cpu;
using platform::sim::SimDos;
using platform::sim::SimVigilux;

/// A record as it stands in the buffer or the file.
struct Rec {
  std::uint32_t ticks;
  std::vector<std::uint8_t> body;  // from the function code on
};

/// Splits whole records (length byte, ticks, body).
inline std::vector<Rec> split_records(const std::vector<std::uint8_t>& bytes) {
  std::vector<Rec> out;
  std::size_t at = 0;
  while (at < bytes.size() && bytes[at] != 0) {
    std::size_t length = bytes[at];
    Rec r{capture_log::decode_fixed32(&bytes[at + 1]),
          std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 1 + length))};
    out.push_back(r);
    at += length + 1;
  }
  return out;
}

/// Body bytes from a function code and a text, with its terminating 0.
inline std::vector<std::uint8_t> text_body(std::vector<std::uint8_t> head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  head.push_back(0);
  return head;
}

class Machine {
 public:
  static constexpr std::uint16_t kData = 0x7000;  ///< the program's data segment
  static constexpr std::uint16_t kName = 0x0000;  ///< where the program keeps names
  static constexpr std::uint16_t kBuffer = 0x1000;  ///< its transfer buffer
  static constexpr const char* kLog = "C:\\LOG\\CAP.LOG";

  /// VIGILUX installed with C:\LOG\CAP.LOG from C:\, then C:\APP\APP.EXE started in C:\APP.
  explicit Machine(bool install = true) {
    dos.make_directory("C:\\LOG");
    dos.make_directory("C:\\APP");
    dos.set_ticks(1000);
    if (install) {
      install_status = vigilux.run({kLog});
    }
    dos.set_current('C', "APP");
    app = dos.start_program("C:\\APP\\APP.EXE");
  }

  Resident& resident() { return *vigilux.resident(); }
  LogBuffer& log() { return resident().log; }

  /// The records in the resident buffer.
  std::vector<Rec> buffered() {
    return split_records(std::vector<std::uint8_t>(log().log_buffer.begin(), log().log_buffer.begin() + log().log_count));
  }
  /// The buffered records after the install's time stamp.
  std::vector<Rec> logged() {
    std::vector<Rec> all = buffered();
    if (!all.empty() && all.front().body[0] == capture_log::fn::time_stamp) all.erase(all.begin());
    return all;
  }
  std::vector<std::uint8_t> log_file() { return dos.file(kLog).value_or(std::vector<std::uint8_t>{}); }

  /// INT 21h from the current program.
  Cpu call(std::uint8_t ah, std::uint8_t al = 0, std::uint16_t bx = 0, std::uint16_t cx = 0,
           std::uint16_t dx = 0) {
    return platform::sim::int21_from(dos, kData, ah, al, bx, cx, dx);
  }
  /// A call naming a file at DS:DX.
  Cpu call_name(std::uint8_t ah, std::string_view name, std::uint8_t al = 0, std::uint16_t cx = 0) {
    dos.poke_string(kData, kName, name);
    return call(ah, al, 0, cx, kName);
  }
  /// Opens `name` for reading and writing; the handle.
  std::uint16_t open(std::string_view name, std::uint8_t mode = 0x02) {
    Cpu c = call_name(0x3D, name, mode);
    return c.carry ? 0xFFFF : c.regs.AX;
  }
  /// The system file table entry DOS gave the open file `name`.
  std::optional<std::uint8_t> entry_of(const std::string& name) {
    for (const auto& [entry, file] : dos.open_entries())
      if (file == name) return entry;
    return std::nullopt;
  }

  /// Runs `body` as VIGILUX's own code runs: inside the INT 21h entry, so that its DOS
  /// calls are nested and go straight to DOS.
  template <typename Body>
  auto inside_entry(Body&& body) {
    struct Depth {
      std::uint8_t& depth;
      ~Depth() { --depth; }
    } depth{++resident().filter.entry_depth};
    return body(services);
  }

  SimDos dos;
  SimVigilux vigilux{dos};
  platform::sim::SimDosServices services{dos};
  int install_status = -1;
  std::uint16_t app = 0;
};

}  // namespace capture::testing
