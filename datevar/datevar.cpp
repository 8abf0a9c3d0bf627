#include "datevar/datevar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/shown_name.h"

namespace datevar {
namespace {

// exact text, kept as users know it
constexpr const char* kProblemFormat = "Problem to set the environment variable '%s'\n\n";
constexpr std::size_t kEntryBuffer = 132;
constexpr std::size_t kWorkImageSpare = 16;
constexpr std::uint16_t kPspParent = 0x16;
constexpr std::uint16_t kPspEnvironment = 0x2C;
constexpr std::uint16_t kMcbSize = 3;
constexpr int kFailureStatus = 3;

/// True when `text` starts with `name` (in any letter case) followed directly by "=".
bool names_variable(std::string_view text, std::string_view name) {
  if (text.size() <= name.size() || text[name.size()] != '=') return false;
  return std::equal(name.begin(), name.end(), text.begin(),
                    [](char a, char b) { return suite::ascii_upper(a) == suite::ascii_upper(b); });
}

std::string format_entry(std::string_view value) {
  std::array<char, kEntryBuffer> entry{};
  std::snprintf(entry.data(), entry.size(), "%s=%s", std::string(kVariableName).c_str(),
                std::string(value).c_str());
  return entry.data();
}

}  // namespace

std::string date_value(const DosDate& date) {
  std::array<char, 16> value{};
  // The DOS date is not checked: out-of-range fields are written as they are.
  std::snprintf(value.data(), value.size(), "%02d%02d%02d", ((date.year % 100) + 100) % 100,
                date.month, date.day);
  return value.data();
}

std::string entry_text(const DosDate& date) { return format_entry(date_value(date)); }

SetResult set_in_block(std::span<std::uint8_t> block, std::string_view entry, WorkHeap& heap) {
  const std::size_t size = block.size();
  const std::string_view name = entry.substr(0, entry.find('='));
  std::unique_ptr<std::uint8_t[]> image = heap.obtain_zeroed(size + kWorkImageSpare);
  if (!image) return SetResult::no_work_image;

  std::size_t in = 0;
  std::size_t out = 0;
  bool left_out = false;
  while (in < size && block[in] != 0) {
    const std::uint8_t* begin = block.data() + in;
    const void* zero = std::memchr(begin, 0, size - in);
    // A last string without its zero inside the block is not an entry: it is dropped.
    if (zero == nullptr) break;
    const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - begin);
    in += length + 1;
    const std::string_view text(reinterpret_cast<const char*>(begin), length);
    if (!left_out && names_variable(text, name)) {
      left_out = true;
      continue;
    }
    // Only a block that lacks its closing zero gets here: the image keeps room for it.
    if (out + length + 2 > size) break;
    std::memcpy(image.get() + out, begin, length + 1);
    out += length + 1;
  }

  // Without room for the entry, its zero and the closing zero, the entry is not written
  // (a cut date would be taken for a real one) and the old one stays left out, so no
  // stale date survives; the block still ends with its two zeros and the run reports it.
  const bool room = entry.size() + 2 <= size - out;
  if (room) std::copy_n(entry.data(), entry.size(), image.get() + out);
  std::copy(image.get(), image.get() + size, block.begin());
  return room ? SetResult::set : SetResult::no_room;
}

int datevar_dos_main(DosMemory& dos, WorkHeap& heap, std::FILE* err) {
  const std::string entry = entry_text(dos.today());
  bool problem = false;
  // A chain looping back without naming itself would never end: each PSP is handled once.
  std::vector<bool> visited(0x10000, false);
  std::uint16_t psp = dos.own_psp();
  // Segment 0 is no PSP (a chain that never names itself ends there): never written.
  while (psp != 0 && !visited[psp]) {
    visited[psp] = true;
    const std::uint16_t environment = dos.peek_word(psp, kPspEnvironment);
    // A process that gave its environment back has no variables to set.
    if (environment != 0) {
      const std::uint16_t mcb = static_cast<std::uint16_t>(environment - 1);
      const std::size_t size = 16 * static_cast<std::size_t>(dos.peek_word(mcb, kMcbSize));
      if (set_in_block(dos.block(environment, size), entry, heap) != SetResult::set) problem = true;
    }
    const std::uint16_t parent = dos.peek_word(psp, kPspParent);
    if (parent == psp) break;
    psp = parent;
  }
  if (!problem) return 0;
  std::fprintf(err, kProblemFormat, entry.c_str());
  return kFailureStatus;
}

int datevar_linux_main(std::time_t now, std::FILE* out, std::FILE* err, std::span<const char* const> args) {
  // "--" ends the switches, and no name follows it here.
  if (args.size() == 1 && std::string_view(args[0]) == "--") args = {};
  if (!args.empty()) {
    const std::string_view word = args[0];
    if (word == "--help" || word == "-?" || word == "/?") {
      std::fputs("Usage: DATEVAR\n\n"
                 "Prints today's date as _STRDATE=YYMMDD; export _STRDATE; for a shell to evaluate:\n"
                 "    eval \"$(datevar)\"\n\n"
                 "--help, -? or /? shows this text, --version the version.\n",
                 out);
    } else if (word == "--version") {
      std::fputs("DATEVAR 1.0\n", out);
    } else {
      // Whatever was meant, a word here would change nothing: saying so beats a silent date.
      std::fprintf(err, "Error: DATEVAR takes no arguments (\"%s\"); datevar --help shows the usage\n",
                   suite::ShownName(args[0]).c_str());
      return 2;
    }
    if (args.size() > 1) {
      std::fprintf(err, "Error: DATEVAR takes no arguments after %s (\"%s\")\n", suite::ShownName(args[0]).c_str(),
                   suite::ShownName(args[1]).c_str());
      return 2;
    }
    return std::fflush(out) == 0 && std::ferror(out) == 0 ? 0 : 1;
  }
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    std::fprintf(err, kProblemFormat, format_entry("YYMMDD").c_str());
    return kFailureStatus;
  }
  const std::string entry = entry_text({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday});
  std::fprintf(out, "%s; export %s;\n", entry.c_str(), std::string(kVariableName).c_str());
  // A shell evaluating a cut or lost line would go on without the variable: say so.
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    std::fprintf(err, kProblemFormat, entry.c_str());
    return kFailureStatus;
  }
  return 0;
}

}  // namespace datevar
