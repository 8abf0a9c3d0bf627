/*
 * Simulates a DOS machine inside one megabyte of byte memory, with services reached the way a real
 * program reaches them. A request enters through int21 or interrupt, takes its handler's address
 * from the vector table in simulated memory, and lands in dos_function, which picks the service by
 * AH and lets it change the caller's registers. Failures come back as carry set with the error
 * code in AX. Vectors, memory blocks, PSPs and handle tables live in simulated memory, where a
 * program can patch them, while file contents, open-file entries, locks and searches live in C++
 * containers. A handle is a slot in the current PSP's table holding an index into sft_, and
 * processes and duplicated handles share those entries by reference count. The constructor has to
 * lay out vectors, memory chain and drives before it starts the first program, because
 * start_program builds on them.
 */
#include "platform/sim/dos/sim_dos.h"

#include <algorithm>
#include <cstdio>

#include "capture/capture_log.h"
#include "common/ascii.h"

namespace platform::sim {

namespace fn = capture_log::fn;

namespace {

// The tick count is a double word at 0040:006C, which is linear address 46Ch.
constexpr std::uint16_t kBiosData = 0x0040;
constexpr std::uint16_t kTickOffset = 0x006C;
// Marks a free slot in a process's handle table; other values are indexes into sft_.
constexpr std::uint8_t kNoHandle = 0xFF;
// 16 paragraphs are 256 bytes, which must hold the COMSPEC string, a count word and the program's
// full path.
constexpr std::uint16_t kEnvironmentParagraphs = 0x10;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '\\' || c == '/'; }

/// The last component of a canonical name.
std::string base_name(const std::string& name) { return name.substr(name.rfind('\\') + 1); }

/// One field of an 8.3 name against the same field of a pattern ('?' any, '*' the rest).
bool field_matches(std::string_view name, std::string_view pattern, std::size_t width) {
  // Text beyond the field width is cut, so a nine-letter name is compared by its first eight
  // letters.
  std::string n(name.substr(0, width)), p(pattern.substr(0, width));
  std::size_t star = p.find('*');
  if (star != std::string::npos) p = p.substr(0, star) + std::string(width - star, '?');
  // Blank padding makes fields of different length differ, while '?' also accepts a blank, so "A?"
  // matches the name "A".
  n.resize(width, ' ');
  p.resize(width, ' ');
  for (std::size_t i = 0; i < width; ++i)
    if (p[i] != '?' && p[i] != n[i]) return false;
  return true;
}

// Splits both at the first dot and compares the fields separately. A pattern without a dot has a
// blank extension, so "*" does not match "A.TXT" but "*.*" does.
bool name_matches(const std::string& name, const std::string& pattern) {
  auto split = [](const std::string& s) {
    std::size_t dot = s.find('.');
    return dot == std::string::npos ? std::pair{s, std::string{}}
                                    : std::pair{s.substr(0, dot), s.substr(dot + 1)};
  };
  auto [n, ne] = split(name);
  auto [p, pe] = split(pattern);
  return field_matches(n, p, 8) && field_matches(ne, pe, 3);
}

/// 0 for Sunday, as DOS reports the weekday.
int weekday(int y, int m, int d) {
  static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. For 1 March 2000 the sum is 2000 + 500 - 20 + 5 + 2 + 1 = 2488, and 2488 % 7
  // = 3, a Wednesday.
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

/// Name and extension of an FCB as "NAME.EXT".
std::string fcb_file_name(const std::vector<std::uint8_t>& fcb) {
  // Cuts a blank-padded field out of the FCB: the name is bytes 1 to 8 and the extension bytes 9
  // to 11, so the vector needs at least 12 bytes.
  auto field = [&](std::size_t from, std::size_t n) {
    std::string s(fcb.begin() + static_cast<std::ptrdiff_t>(from),
                  fcb.begin() + static_cast<std::ptrdiff_t>(from + n));
    // For a field of blanks the search gives npos, and npos + 1 wraps to 0, so the whole string is
    // erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return suite::ascii_upper(s);
  };
  std::string ext = field(9, 3);
  return ext.empty() ? field(1, 8) : field(1, 8) + "." + ext;
}

}  // namespace

// Sharing violations read the same as denied access; codes without a case fall to the general
// text.
std::string dos_error_text(std::uint16_t error) {
  switch (error) {
    case dos_error::file_not_found: return "No such file or directory";
    case dos_error::path_not_found: return "Path not found";
    case dos_error::too_many_open_files: return "Too many open files";
    case dos_error::access_denied:
    case dos_error::sharing_violation: return "Permission denied";
    case dos_error::invalid_handle: return "Bad file number";
    case dos_error::insufficient_memory: return "Not enough memory";
    case dos_error::invalid_drive: return "Invalid drive specified";
    default: return "Unknown error";
  }
}

SimDos::SimDos() : memory_(1u << 20, 0) {
  dos_handler_ = register_handler([this](Cpu& cpu) { dos_function(cpu); });
  set_vector(0x21, dos_handler_);
  // The BIOS keyboard service: the functions a keyboard has, others change nothing.
  set_vector(0x16, register_handler([](Cpu& cpu) {
               if (cpu.regs.AH() <= 0x02 || (cpu.regs.AH() >= 0x10 && cpu.regs.AH() <= 0x12)) cpu.regs.AX = 0;
             }));
  // DOS's own critical-error handler asks the user; here the user always answers Fail.
  set_vector(0x24, register_handler([this](Cpu& cpu) {
               ++critical_prompts;
               cpu.regs.set_AL(3);
             }));
  // Empty handlers give these vectors a registered target, so raising them does nothing and is not
  // counted in stray_interrupts_.
  set_vector(0x1B, register_handler([](Cpu&) {}));
  set_vector(0x22, register_handler([](Cpu&) {}));
  set_vector(0x23, register_handler([](Cpu&) {}));
  // Each vector gets a handler of its own, and so a far address different from its neighbours'.
  for (std::uint8_t v = 0x34; v <= 0x3E; ++v) set_vector(v, register_handler([](Cpu&) {}));

  // The chain begins as a single free block. Its size leaves out the header paragraph, hence the
  // extra 1, and start_program below allocates from it.
  write_mcb(kFirstMcb, 'Z', 0, static_cast<std::uint16_t>(kMemoryTop - kFirstMcb - 1));
  add_drive('A');
  add_drive('C');

  // The reference counts match the handle table filled in below: three handles share CON, one has
  // AUX and one PRN. The indexes 0, 1 and 2 are the values stored in that table.
  sft_[0] = SftEntry{1, 'A', "AUX", 0, 2, 0};
  sft_[1] = SftEntry{3, 'C', "CON", 0, 2, 0};
  sft_[2] = SftEntry{1, 'P', "PRN", 0, 1, 0};
  std::uint16_t shell = start_program("C:\\COMMAND.COM", 0x100);
  poke_word(shell, 0x16, shell);  // the first command interpreter is its own parent
  FarPtr table = jft(shell);
  constexpr std::uint8_t standard[5] = {1, 1, 1, 0, 2};  // CON, CON, CON, AUX, PRN
  // Writes the slots directly without raising the counts, since the entries above were created
  // with these five references included.
  for (std::uint16_t h = 0; h < 5; ++h) poke(table.segment, static_cast<std::uint16_t>(table.offset + h), standard[h]);
  unguarded_vector_writes_ = 0;  // setting up the machine is not a handler swap
}

// --- memory ---------------------------------------------------------------------------

std::uint32_t SimDos::linear(std::uint16_t segment, std::uint16_t offset) const {
  // Addresses wrap at one megabyte, as with 20 address lines: FFFF:0010 gives 100000h, which
  // becomes 0. The mask also keeps each index inside memory_.
  return ((static_cast<std::uint32_t>(segment) << 4) + offset) & 0xFFFFF;
}
std::uint8_t SimDos::peek(std::uint16_t segment, std::uint16_t offset) const {
  return memory_[linear(segment, offset)];
}
void SimDos::poke(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
  memory_[linear(segment, offset)] = value;
}
// Low byte first. The second offset wraps within the segment, so a word at offset FFFFh takes its
// high byte from offset 0.
std::uint16_t SimDos::peek_word(std::uint16_t segment, std::uint16_t offset) const {
  return static_cast<std::uint16_t>(peek(segment, offset) |
                                    (peek(segment, static_cast<std::uint16_t>(offset + 1)) << 8));
}
void SimDos::poke_word(std::uint16_t segment, std::uint16_t offset, std::uint16_t value) {
  poke(segment, offset, static_cast<std::uint8_t>(value));
  poke(segment, static_cast<std::uint16_t>(offset + 1), static_cast<std::uint8_t>(value >> 8));
}
// Offsets wrap at 64 KB and stay in the given segment instead of running on into the next.
void SimDos::poke_bytes(std::uint16_t segment, std::uint16_t offset, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    poke(segment, static_cast<std::uint16_t>(offset + i), bytes[i]);
}
std::vector<std::uint8_t> SimDos::peek_bytes(std::uint16_t segment, std::uint16_t offset, std::size_t n) const {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = peek(segment, static_cast<std::uint16_t>(offset + i));
  return out;
}
// Writes one byte more than the text is long, for the closing zero, so the target needs that room.
void SimDos::poke_string(std::uint16_t segment, std::uint16_t offset, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    poke(segment, static_cast<std::uint16_t>(offset + i), static_cast<std::uint8_t>(text[i]));
  poke(segment, static_cast<std::uint16_t>(offset + text.size()), 0);
}
// Stops at the first zero byte or after max characters, so text without a terminator is cut rather
// than reported.
std::string SimDos::peek_string(std::uint16_t segment, std::uint16_t offset, std::size_t max) const {
  std::string out;
  for (std::size_t i = 0; i < max; ++i) {
    char c = static_cast<char>(peek(segment, static_cast<std::uint16_t>(offset + i)));
    if (c == '\0') break;
    out += c;
  }
  return out;
}

// --- interrupts -----------------------------------------------------------------------

FarPtr SimDos::register_handler(InterruptHandler handler) {
  // The handler's index becomes the offset of its far address, which is how call finds it again.
  // Simulated code can save and restore this address like one of a real routine.
  handlers_.push_back(std::move(handler));
  return FarPtr{kHandlerSegment, static_cast<std::uint16_t>(handlers_.size() - 1)};
}

void SimDos::call(FarPtr handler, Cpu& cpu) {
  // An address that belongs to no registered handler is counted and otherwise ignored; the
  // registers stay as they were.
  if (handler.segment != kHandlerSegment || handler.offset >= handlers_.size()) {
    ++stray_interrupts_;
    return;
  }
  // A copy: a handler may register further handlers while it runs.
  InterruptHandler run = handlers_[handler.offset];
  run(cpu);
}

// The vector is read at the moment of the call, so a handler that a program has installed or put
// back takes effect at once.
void SimDos::interrupt(std::uint8_t number, Cpu& cpu) { call(vector(number), cpu); }

// Works on a copy of the given registers and returns that copy; the caller reads results and the
// carry flag from it.
Cpu SimDos::int21(const CallerRegs& regs) {
  Cpu cpu{regs, false};
  interrupt(0x21, cpu);
  return cpu;
}

// A vector takes four bytes in segment 0, offset first and then segment: vector 21h is at 0084h.
FarPtr SimDos::vector(std::uint8_t number) const {
  return FarPtr{peek_word(0, static_cast<std::uint16_t>(number * 4 + 2)),
                peek_word(0, static_cast<std::uint16_t>(number * 4))};
}

// The address is stored as two words, so a real interrupt between them would jump through a
// half-written vector. Writes made with interrupts on are therefore counted; cli must come before
// the call to avoid that. DOS's own set-vector function writes the table directly and is not
// counted.
void SimDos::set_vector(std::uint8_t number, FarPtr handler) {
  if (interrupts_enabled_) ++unguarded_vector_writes_;
  poke_word(0, static_cast<std::uint16_t>(number * 4), handler.offset);
  poke_word(0, static_cast<std::uint16_t>(number * 4 + 2), handler.segment);
}

void SimDos::cli() { interrupts_enabled_ = false; }
void SimDos::sti() { interrupts_enabled_ = true; }

// Only the address is recorded. The old top is returned so that the caller can switch back with a
// second call.
FarPtr SimDos::switch_stack(FarPtr top) {
  FarPtr previous = stack_;
  stack_ = top;
  return previous;
}

// --- clock ----------------------------------------------------------------------------

void SimDos::set_ticks(std::uint32_t ticks) {
  // Low word first, the order in which ticks() puts the two halves together.
  poke_word(kBiosData, kTickOffset, static_cast<std::uint16_t>(ticks));
  poke_word(kBiosData, kTickOffset + 2, static_cast<std::uint16_t>(ticks >> 16));
}
std::uint32_t SimDos::ticks() const {
  return peek_word(kBiosData, kTickOffset) | (static_cast<std::uint32_t>(peek_word(kBiosData, kTickOffset + 2)) << 16);
}

// --- memory control blocks -----------------------------------------------------------

void SimDos::write_mcb(std::uint16_t mcb, char type, std::uint16_t owner, std::uint16_t size) {
  poke(mcb, 0, static_cast<std::uint8_t>(type));
  poke_word(mcb, 1, owner);
  poke_word(mcb, 3, size);
}

// Returns a snapshot of the chain; changing a header afterwards does not change the list. A
// damaged type byte ends the walk, so the list may stop before a 'Z' block.
std::vector<SimDos::Block> SimDos::memory_chain() const {
  std::vector<Block> chain;
  // Wider than a segment so that adding a large size runs past kMemoryTop and ends the loop
  // instead of wrapping round to low memory.
  std::uint32_t mcb = kFirstMcb;
  while (mcb < kMemoryTop) {
    char type = static_cast<char>(peek(static_cast<std::uint16_t>(mcb), 0));
    if (type != 'M' && type != 'Z') break;
    Block b{static_cast<std::uint16_t>(mcb), type, peek_word(static_cast<std::uint16_t>(mcb), 1),
            peek_word(static_cast<std::uint16_t>(mcb), 3)};
    chain.push_back(b);
    if (type == 'Z') break;
    // The next header follows one header paragraph and the block itself: from 0100h with size 10h
    // the walk goes to 0111h.
    mcb += b.size + 1u;
  }
  return chain;
}

// Joins neighbouring free blocks. After a join it looks at the same block again, so a run of three
// or more free blocks collapses into one.
void SimDos::merge_free() {
  std::uint16_t mcb = kFirstMcb;
  for (;;) {
    char type = static_cast<char>(peek(mcb, 0));
    if (type != 'M') return;
    std::uint16_t size = peek_word(mcb, 3);
    std::uint16_t next = static_cast<std::uint16_t>(mcb + size + 1);
    if (peek_word(mcb, 1) == 0 && peek_word(next, 1) == 0) {
      char next_type = static_cast<char>(peek(next, 0));
      // An owner word of 0 does not prove that a header is there; without a valid type byte the
      // walk ends and nothing is joined.
      if (next_type != 'M' && next_type != 'Z') return;
      // The absorbed header becomes usable space, so free blocks of 4 and 5 paragraphs make one of
      // 10. Taking over the neighbour's type moves the 'Z' mark along when the neighbour was last.
      write_mcb(mcb, next_type, 0, static_cast<std::uint16_t>(size + peek_word(next, 3) + 1));
      continue;
    }
    mcb = next;
  }
}

// First fit: the lowest free block that is large enough wins. On success the result is the segment
// just after the header and largest is left alone; on failure largest gets the size of the biggest
// free block.
std::optional<std::uint16_t> SimDos::allocate(std::uint16_t paragraphs, std::uint16_t owner, std::uint16_t* largest) {
  // free_memory leaves neighbouring free blocks separate, so without this step a request could
  // fail although enough adjoining space exists.
  merge_free();
  std::uint16_t best = 0;
  for (const Block& b : memory_chain()) {
    if (b.owner != 0) continue;
    if (b.size >= paragraphs) {
      if (b.size > paragraphs) {
        // The rest of the block gets a header of its own, which costs a paragraph: 20h split for a
        // request of 10h leaves Fh. A surplus of one paragraph leaves a free block of size 0. The
        // rest inherits the old type, so it stays last if the block was last.
        write_mcb(static_cast<std::uint16_t>(b.mcb + paragraphs + 1), b.type, 0,
                  static_cast<std::uint16_t>(b.size - paragraphs - 1));
        write_mcb(b.mcb, 'M', owner, paragraphs);
      } else {
        write_mcb(b.mcb, b.type, owner, paragraphs);
      }
      return static_cast<std::uint16_t>(b.mcb + 1);
    }
    best = std::max(best, b.size);
  }
  if (largest) *largest = best;
  return std::nullopt;
}

// Clears only the owner word; joining with neighbours waits for the next allocate or resize. The
// segment must be one that allocate returned, with its header in the paragraph before it.
bool SimDos::free_memory(std::uint16_t segment) {
  std::uint16_t mcb = static_cast<std::uint16_t>(segment - 1);
  char type = static_cast<char>(peek(mcb, 0));
  if (type != 'M' && type != 'Z') return false;
  poke_word(mcb, 1, 0);
  return true;
}

// The block stays where it is and can grow only into a free block directly behind it. On failure
// largest gets the greatest size it can have at this place.
bool SimDos::resize(std::uint16_t segment, std::uint16_t paragraphs, std::uint16_t* largest) {
  std::uint16_t mcb = static_cast<std::uint16_t>(segment - 1);
  char type = static_cast<char>(peek(mcb, 0));
  if (type != 'M' && type != 'Z') return false;
  // Turns a run of free blocks behind this one into a single follower, since only one follower is
  // looked at below.
  merge_free();
  std::uint16_t size = peek_word(mcb, 3);
  std::uint16_t owner = peek_word(mcb, 1);
  // A 'Z' block has nothing behind it, so only an 'M' block can grow.
  if (paragraphs > size && type == 'M') {
    std::uint16_t next = static_cast<std::uint16_t>(mcb + size + 1);
    if (peek_word(next, 1) == 0) {
      type = static_cast<char>(peek(next, 0));
      // The whole follower is absorbed, and what is not needed is split off again below. If the
      // sum is still too small the block keeps this enlarged size, which is the value reported in
      // largest.
      size = static_cast<std::uint16_t>(size + peek_word(next, 3) + 1);
      write_mcb(mcb, type, owner, size);
    }
  }
  if (paragraphs > size) {
    if (largest) *largest = size;
    return false;
  }
  if (paragraphs < size) {
    // The released tail becomes a free block. It takes the type the block had, or the follower's
    // if that was absorbed, so the end of the chain stays marked.
    write_mcb(static_cast<std::uint16_t>(mcb + paragraphs + 1), type, 0, static_cast<std::uint16_t>(size - paragraphs - 1));
    write_mcb(mcb, 'M', owner, paragraphs);
  }
  return true;
}

// --- processes -----------------------------------------------------------------------

FarPtr SimDos::jft(std::uint16_t psp) const { return FarPtr{peek_word(psp, 0x36), peek_word(psp, 0x34)}; }

std::uint16_t SimDos::make_psp(std::uint16_t segment, std::uint16_t parent, std::uint16_t environment) {
  for (std::uint16_t i = 0; i < 0x100; ++i) poke(segment, i, 0);
  // CD 20 is the instruction INT 20h, placed at the very start of the PSP.
  poke(segment, 0, 0xCD);
  poke(segment, 1, 0x20);
  // DOS puts back the program's termination, Ctrl-C and critical-error vectors when it ends.
  for (std::uint8_t i = 0; i < 3; ++i) {
    // Vector 22h + i is saved at offset 0Ah + 4i, so the critical-error vector 24h is at 12h.
    // terminate reads the same places.
    FarPtr v = vector(static_cast<std::uint8_t>(0x22 + i));
    poke_word(segment, static_cast<std::uint16_t>(0x0A + 4 * i), v.offset);
    poke_word(segment, static_cast<std::uint16_t>(0x0C + 4 * i), v.segment);
  }
  poke_word(segment, 0x16, parent);
  for (std::uint16_t h = 0; h < kJftSize; ++h) poke(segment, static_cast<std::uint16_t>(0x18 + h), kNoHandle);
  poke_word(segment, 0x2C, environment);
  // The table's size and far address are stored as data, and free_handle and entry_of go by them,
  // so a program can point its PSP at a larger table elsewhere.
  poke_word(segment, 0x32, kJftSize);
  poke_word(segment, 0x34, 0x18);
  poke_word(segment, 0x36, segment);
  return segment;
}

// Builds environment and PSP, inherits the parent's handles and makes the new program current.
// Returns the PSP's segment, or 0 when memory does not suffice.
std::uint16_t SimDos::start_program(std::string_view name, std::uint16_t paragraphs) {
  // The owner is to be the new PSP, which is not known yet; a provisional nonzero owner keeps the
  // second allocation from taking this same block.
  std::uint16_t environment = allocate(kEnvironmentParagraphs, 0xFFFF, nullptr).value_or(0);
  std::uint16_t psp = allocate(paragraphs, 0xFFFF, nullptr).value_or(0);
  if (environment == 0 || psp == 0) return 0;
  // Both headers now name the new PSP as owner, which is how terminate finds the environment as
  // well as the program's block.
  poke_word(static_cast<std::uint16_t>(environment - 1), 1, psp);
  poke_word(static_cast<std::uint16_t>(psp - 1), 1, psp);
  constexpr std::string_view comspec = "COMSPEC=C:\\COMMAND.COM";
  poke_string(environment, 0, comspec);
  // A second zero ends the list of variables. With the 22 characters of comspec the zeros are at
  // 22 and 23, the count word at 24 and the program's path at 26.
  poke(environment, static_cast<std::uint16_t>(comspec.size() + 1), 0);
  poke_word(environment, static_cast<std::uint16_t>(comspec.size() + 2), 1);
  poke_string(environment, static_cast<std::uint16_t>(comspec.size() + 4), suite::ascii_upper(name));

  std::uint16_t parent = current_psp_;
  make_psp(psp, parent, environment);
  if (parent != 0) {
    FarPtr from = jft(parent), to = jft(psp);
    for (std::uint16_t h = 0; h < kJftSize; ++h) {
      std::uint8_t entry = peek(from.segment, static_cast<std::uint16_t>(from.offset + h));
      if (entry == kNoHandle) continue;
      poke(to.segment, static_cast<std::uint16_t>(to.offset + h), entry);
      // The child shares the parent's open-file entry, position included. The extra reference
      // keeps the file open for the parent when the child closes its handle.
      ++sft_[entry].references;
    }
  }
  current_psp_ = psp;
  // A new program's transfer area begins at offset 80h of its own PSP.
  dta_ = FarPtr{psp, 0x80};
  return psp;
}

// Ends the current process, whichever it is, and makes the parent named in its PSP current again.
// The vectors go back even for a program that stays resident.
void SimDos::terminate(std::uint8_t code, bool stay_resident, std::uint16_t paragraphs) {
  std::uint16_t psp = current_psp_;
  std::uint16_t parent = peek_word(psp, 0x16);
  for (std::uint8_t i = 0; i < 3; ++i) {
    // Writes the table directly, so restoring these vectors does not count as an unguarded write.
    poke_word(0, static_cast<std::uint16_t>((0x22 + i) * 4), peek_word(psp, static_cast<std::uint16_t>(0x0A + 4 * i)));
    poke_word(0, static_cast<std::uint16_t>((0x22 + i) * 4 + 2), peek_word(psp, static_cast<std::uint16_t>(0x0C + 4 * i)));
  }
  // A resident program keeps its open handles, its environment and at least 6 paragraphs of its
  // own block.
  if (stay_resident) {
    (void)resize(psp, std::max<std::uint16_t>(paragraphs, 6), nullptr);
  } else {
    for (std::uint16_t h = 0; h < kJftSize; ++h) close_handle(psp, h);
    // Ownership decides, not position: the environment, the program's block and further blocks it
    // allocated carry its PSP as owner and become free together.
    for (const Block& b : memory_chain())
      if (b.owner == psp) poke_word(b.mcb, 1, 0);
  }
  last_exit_code_ = code;
  current_psp_ = parent;
  dta_ = FarPtr{parent, 0x80};
}

// --- drives, directories, files ------------------------------------------------------

void SimDos::add_drive(char letter) {
  letter = suite::ascii_upper(letter);
  // A current directory is kept without drive letter and leading backslash, so the empty string is
  // the root.
  drives_[letter] = "";
  // A root is stored with its trailing backslash ("C:\") and other directories without one;
  // resolve and parent_of produce the same forms, which the lookups depend on.
  directories_.insert(std::string{letter, ':', '\\'});
}

// Files and directories of the drive stay in their tables, but resolve refuses the letter from now
// on.
void SimDos::remove_drive(char letter) {
  letter = suite::ascii_upper(letter);
  drives_.erase(letter);
  if (current_drive_ == letter && !drives_.empty()) current_drive_ = drives_.begin()->first;
}

// Takes a full path and creates each level of it. The scan starts behind "C:\", so "C:\A\B" enters
// "C:\A" and then "C:\A\B".
void SimDos::make_directory(std::string_view path) {
  std::string name = suite::ascii_upper(path);
  for (std::size_t at = 3; at <= name.size(); ++at)
    if (at == name.size() || name[at] == '\\') directories_.insert(name.substr(0, at));
}

// Stores the file from outside the simulated machine: missing parent directories are created and a
// file of the same name is replaced. The path must be a full one, as it becomes the key after
// upper-casing.
void SimDos::put_file(std::string_view path, std::span<const std::uint8_t> bytes, std::uint8_t attributes) {
  std::string name = suite::ascii_upper(path);
  make_directory(parent_of(name));
  files_[name] = File{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), attributes};
}

void SimDos::put_file(std::string_view path, std::string_view text, std::uint8_t attributes) {
  put_file(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
           attributes);
}

// Returns a copy of the contents. The path is looked up without resolve, so a relative name is not
// found.
std::optional<std::vector<std::uint8_t>> SimDos::file(std::string_view path) const {
  auto it = files_.find(suite::ascii_upper(path));
  if (it == files_.end()) return std::nullopt;
  return it->second.data;
}

// The directory is given as it is stored, without drive letter or leading backslash, and is not
// checked for existence.
void SimDos::set_current(char letter, std::string_view directory) {
  letter = suite::ascii_upper(letter);
  current_drive_ = letter;
  drives_[letter] = suite::ascii_upper(directory);
}

std::string SimDos::parent_of(const std::string& name) const {
  std::size_t slash = name.rfind('\\');
  // A root keeps its backslash: "C:\A.TXT" gives "C:\", while "C:\D\A.TXT" gives "C:\D". The
  // parent of a root is the root itself.
  if (slash == std::string::npos || slash <= 2) return name.substr(0, 3);
  return name.substr(0, slash);
}

// Turns a name as a program gives it into the upper-case full form used as key in files_ and
// directories_. It does not check that the target exists. With current directory WORK\SRC,
// "..\A.TXT" on drive C becomes "C:\WORK\A.TXT".
std::optional<std::string> SimDos::resolve(std::string_view given, std::uint16_t* error) const {
  std::string name = suite::ascii_upper(given);
  char drive = current_drive_;
  std::string rest = name;
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') {
    drive = name[0];
    rest = name.substr(2);
  }
  auto d = drives_.find(drive);
  if (d == drives_.end()) {
    if (error) *error = dos_error::path_not_found;
    return std::nullopt;
  }
  // A name without a leading separator is put behind that drive's current directory. Doubled
  // separators, as at the root, do no harm because empty parts are skipped below.
  std::string joined = (!rest.empty() && is_separator(rest[0])) ? rest : "\\" + d->second + "\\" + rest;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= joined.size()) {
    std::size_t end = i;
    while (end < joined.size() && !is_separator(joined[end])) ++end;
    std::string part = joined.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Going up from the root is an error, not a no-op.
      if (parts.empty()) {
        if (error) *error = dos_error::path_not_found;
        return std::nullopt;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out{drive, ':'};
  for (const std::string& p : parts) out += "\\" + p;
  if (parts.empty()) out += "\\";
  return out;
}

// Keyed by index in sft_, not by handle; open devices such as CON are listed along with files.
std::map<std::uint8_t, std::string> SimDos::open_entries() const {
  std::map<std::uint8_t, std::string> out;
  for (std::size_t i = 0; i < sft_.size(); ++i)
    if (sft_[i].references > 0) out[static_cast<std::uint8_t>(i)] = sft_[i].name;
  return out;
}

// --- faults ---------------------------------------------------------------------------

void SimDos::fail_call(int nth, std::uint16_t error, std::optional<std::uint8_t> function) {
  // Counting starts now: 1 fails the next matching call, 2 the one after it. Without a function
  // number each DOS call counts.
  call_faults_.push_back(CallFault{nth, error, function});
}
// The path is compared with a resolved name, so it has to be a full path with its drive letter.
void SimDos::fail_opens_of(std::string_view path, std::uint16_t error) { open_faults_[suite::ascii_upper(path)] = error; }
void SimDos::clear_faults() {
  call_faults_.clear();
  open_faults_.clear();
  critical_drive_ = 0;
}

// Returns true so that a check which ends the call can report and return in one statement.
bool SimDos::fail(Cpu& cpu, std::uint16_t error) {
  cpu.regs.AX = error;
  cpu.carry = true;
  return true;
}

// Returns true when the call is to fail, and dos_function then skips the service, leaving its
// state untouched. A fault fires once and is removed; those behind it in the list do not count
// that call.
bool SimDos::injected_fault(Cpu& cpu, std::uint8_t function) {
  for (auto it = call_faults_.begin(); it != call_faults_.end(); ++it) {
    if (it->function && *it->function != function) continue;
    if (--it->remaining == 0) {
      std::uint16_t error = it->error;
      call_faults_.erase(it);
      return fail(cpu, error);
    }
  }
  return false;
}

// Returns true when the name is on the failing drive; the caller must then stop, as carry and AX
// are already set.
bool SimDos::critical_error(Cpu& cpu, const std::string& name) {
  if (critical_drive_ == 0 || name.empty() || name[0] != critical_drive_) return false;
  Cpu handler{};
  // The handler gets the drive in AL, 0 for A, and is reached through vector 24h, so a handler
  // installed by the program is the one asked.
  handler.regs.AX = static_cast<std::uint16_t>(critical_drive_ - 'A');
  interrupt(0x24, handler);
  critical_answers.push_back(handler.regs.AL());
  // Fail and the other answers alike end the call here: the drive does not come back.
  return fail(cpu, dos_error::fail_on_int24);
}

// --- handles --------------------------------------------------------------------------

int SimDos::free_handle(std::uint16_t psp) const {
  FarPtr table = jft(psp);
  std::uint16_t count = peek_word(psp, 0x32);
  for (std::uint16_t h = 0; h < count; ++h)
    if (peek(table.segment, static_cast<std::uint16_t>(table.offset + h)) == kNoHandle) return h;
  // No free slot is left; the callers turn this into "too many open files".
  return -1;
}

int SimDos::free_sft() const {
  for (std::size_t i = 0; i < sft_.size(); ++i)
    if (sft_[i].references == 0) return static_cast<int>(i);
  return -1;
}

// Translates a handle of the current process into an index into sft_. On failure carry and AX are
// already set, so callers simply return.
std::optional<std::uint8_t> SimDos::entry_of(std::uint16_t handle, Cpu& cpu) {
  if (handle < peek_word(current_psp_, 0x32)) {
    FarPtr table = jft(current_psp_);
    std::uint8_t entry = peek(table.segment, static_cast<std::uint16_t>(table.offset + handle));
    // The table is in simulated memory and may hold whatever a program wrote there, so the index
    // is checked before use.
    if (entry < sft_.size() && sft_[entry].references > 0) return entry;
  }
  fail(cpu, dos_error::invalid_handle);
  return std::nullopt;
}

bool SimDos::sharing_allows(const std::string& name, std::uint8_t access, std::uint8_t sharing) const {
  // Access 0 reads, 1 writes and 2 does both, so "not 0" means writing and "not 1" means reading.
  auto writes = [](std::uint8_t a) { return a != 0; };
  auto reads = [](std::uint8_t a) { return a != 1; };
  for (const SftEntry& e : sft_) {
    if (e.references == 0 || e.device != 0 || e.name != name) continue;
    // Sharing 10h denies others everything, 20h denies writing and 30h denies reading. Each rule
    // is applied both ways, for instance an open with 20h is refused while another entry has the
    // file open for writing. Other modes refuse nothing themselves.
    if (e.sharing == 0x10 || sharing == 0x10) return false;
    if (e.sharing == 0x20 && writes(access)) return false;
    if (sharing == 0x20 && writes(e.access)) return false;
    if (e.sharing == 0x30 && reads(access)) return false;
    if (sharing == 0x30 && reads(e.access)) return false;
  }
  return true;
}

// The checks come before the first change, so a failed open leaves files and handle tables as they
// were. On success AX is the lowest free handle.
void SimDos::open_file(Cpu& cpu, const std::string& given, std::uint8_t mode, bool create, bool truncate) {
  std::uint16_t error = 0;
  std::optional<std::string> resolved = resolve(given, &error);
  if (!resolved) {
    fail(cpu, error);
    return;
  }
  const std::string& name = *resolved;
  if (critical_error(cpu, name)) return;
  if (auto f = open_faults_.find(name); f != open_faults_.end()) {
    fail(cpu, f->second);
    return;
  }
  if (!directories_.count(parent_of(name))) {
    fail(cpu, dos_error::path_not_found);
    return;
  }
  if (directories_.count(name)) {
    fail(cpu, dos_error::access_denied);
    return;
  }
  // The low three bits are the access and bits 4 to 6 the sharing mode: 42h gives access 2 and
  // sharing 40h.
  const std::uint8_t access = mode & 0x07;
  const std::uint8_t sharing = mode & 0x70;
  if (access > 2) {
    fail(cpu, dos_error::invalid_access);
    return;
  }
  auto it = files_.find(name);
  if (it == files_.end() && !create) {
    fail(cpu, dos_error::file_not_found);
    return;
  }
  // Truncating counts as writing, so a read-only file can be opened only for reading.
  if (it != files_.end() && (it->second.attributes & kReadOnly) && (truncate || access != 0)) {
    fail(cpu, dos_error::access_denied);
    return;
  }
  if (!sharing_allows(name, access, sharing)) {
    fail(cpu, dos_error::sharing_violation);
    return;
  }
  // Both slots are found before a file is created or emptied; otherwise running out of handles
  // could cost the program its data.
  int handle = free_handle(current_psp_);
  int entry = free_sft();
  if (handle < 0 || entry < 0) {
    fail(cpu, dos_error::too_many_open_files);
    return;
  }
  if (it == files_.end())
    files_[name] = File{{}, static_cast<std::uint8_t>(cpu.regs.CL() & ~kDirectory)};
  else if (truncate)
    it->second.data.clear();
  sft_[static_cast<std::size_t>(entry)] = SftEntry{1, 0, name, 0, access, sharing};
  FarPtr table = jft(current_psp_);
  // The slot makes the entry reachable; its single reference stands for this handle.
  poke(table.segment, static_cast<std::uint16_t>(table.offset + handle), static_cast<std::uint8_t>(entry));
  cpu.regs.AX = static_cast<std::uint16_t>(handle);
}

void SimDos::release_entry(std::uint8_t entry) {
  SftEntry& e = sft_[entry];
  if (e.references > 0 && --e.references == 0) {
    // Locks go with the last reference. A lock left behind would apply to whatever file takes this
    // index next.
    std::erase_if(locks_, [entry](const Lock& l) { return l.entry == entry; });
    e = SftEntry{};
  }
}

// Closing a free or out-of-range slot does nothing, which lets terminate run over the table
// without looking first. A caller that must report a bad handle asks entry_of beforehand.
void SimDos::close_handle(std::uint16_t psp, std::uint16_t handle) {
  if (handle >= peek_word(psp, 0x32)) return;
  FarPtr table = jft(psp);
  std::uint16_t at = static_cast<std::uint16_t>(table.offset + handle);
  std::uint8_t entry = peek(table.segment, at);
  if (entry == kNoHandle) return;
  if (entry < sft_.size()) release_entry(entry);
  poke(table.segment, at, kNoHandle);
}

void SimDos::read_handle(Cpu& cpu) {
  std::optional<std::uint8_t> entry = entry_of(cpu.regs.BX, cpu);
  if (!entry) return;
  SftEntry& e = sft_[*entry];
  if (e.device == 'C') {
    // Hands over at most CX characters and removes them from the pending input; with none left AX
    // is 0, the sign for end of input.
    std::size_t n = std::min<std::size_t>(cpu.regs.CX, console_input.size());
    poke_bytes(cpu.regs.DS, cpu.regs.DX,
               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(console_input.data()), n));
    console_input.erase(0, n);
    cpu.regs.AX = static_cast<std::uint16_t>(n);
    return;
  }
  // Devices other than the console have nothing to read and answer end of file.
  if (e.device != 0) {
    cpu.regs.AX = 0;
    return;
  }
  if (critical_error(cpu, e.name)) return;
  if (e.access == 1) {
    fail(cpu, dos_error::access_denied);
    return;
  }
  const std::vector<std::uint8_t>& data = files_[e.name].data;
  // A seek may have put the position past the end, so that is tested before the subtraction, which
  // would wrap. With 100 bytes, position 90 and CX = 50 the read returns 10.
  std::size_t n = e.position >= data.size() ? 0 : std::min<std::size_t>(cpu.regs.CX, data.size() - e.position);
  poke_bytes(cpu.regs.DS, cpu.regs.DX, std::span<const std::uint8_t>(data.data() + e.position, n));
  e.position += static_cast<std::uint32_t>(n);
  cpu.regs.AX = static_cast<std::uint16_t>(n);
}

void SimDos::write_handle(Cpu& cpu) {
  std::optional<std::uint8_t> entry = entry_of(cpu.regs.BX, cpu);
  if (!entry) return;
  SftEntry& e = sft_[*entry];
  std::vector<std::uint8_t> bytes = peek_bytes(cpu.regs.DS, cpu.regs.DX, cpu.regs.CX);
  if (e.device != 0) {
    // The handle number decides between the two texts, because handles 0 to 2 share one CON entry
    // at startup. A handle that duplicates 2 under another number goes to stdout_text.
    if (e.device == 'C') (cpu.regs.BX == 2 ? stderr_text : stdout_text).append(bytes.begin(), bytes.end());
    cpu.regs.AX = cpu.regs.CX;
    return;
  }
  if (critical_error(cpu, e.name)) return;
  if (e.access == 0) {
    fail(cpu, dos_error::access_denied);
    return;
  }
  std::vector<std::uint8_t>& data = files_[e.name].data;
  if (bytes.empty()) {  // a write of 0 bytes sets the file's size to the position
    data.resize(e.position);
    cpu.regs.AX = 0;
    return;
  }
  std::size_t end = e.position + bytes.size();
  if (end > data.size() && disk_space) {
    // Only growth uses up disk space; overwriting is free. With size 10, position 8, 6 bytes to
    // write and 2 bytes of space, the end moves from 14 to 12 and 4 bytes are written. A full disk
    // shows as AX below CX with carry clear.
    std::size_t growth = std::min(end - data.size(), *disk_space);
    end = data.size() + growth;
    *disk_space -= growth;
  }
  // If the position lies past the end and space runs out before reaching it, nothing is written.
  std::size_t n = end > e.position ? end - e.position : 0;
  // Growing the vector fills a gap between the old end and the position with zeros.
  if (end > data.size()) data.resize(end);
  std::copy_n(bytes.begin(), n, data.begin() + static_cast<std::ptrdiff_t>(e.position));
  e.position += static_cast<std::uint32_t>(n);
  cpu.regs.AX = static_cast<std::uint16_t>(n);
}

void SimDos::seek_handle(Cpu& cpu) {
  std::optional<std::uint8_t> entry = entry_of(cpu.regs.BX, cpu);
  if (!entry) return;
  SftEntry& e = sft_[*entry];
  // CX:DX is a signed 32-bit distance, so FFFF:FFFC means 4 bytes back. The 64-bit sum below
  // cannot overflow.
  const std::int64_t offset = static_cast<std::int32_t>((static_cast<std::uint32_t>(cpu.regs.CX) << 16) | cpu.regs.DX);
  std::int64_t base = 0;
  switch (cpu.regs.AL()) {
    case 0: base = 0; break;
    case 1: base = e.position; break;
    case 2: base = e.device != 0 ? 0 : static_cast<std::int64_t>(files_[e.name].data.size()); break;
    default: fail(cpu, 1); return;
  }
  // A move before the start stops at 0, while one past the end is allowed and leaves the file's
  // size alone.
  std::int64_t position = std::max<std::int64_t>(0, base + offset);
  e.position = static_cast<std::uint32_t>(position);
  cpu.regs.AX = static_cast<std::uint16_t>(e.position);
  cpu.regs.DX = static_cast<std::uint16_t>(e.position >> 16);
}

void SimDos::lock_handle(Cpu& cpu) {
  std::optional<std::uint8_t> entry = entry_of(cpu.regs.BX, cpu);
  if (!entry) return;
  const std::uint32_t offset = (static_cast<std::uint32_t>(cpu.regs.CX) << 16) | cpu.regs.DX;
  const std::uint32_t length = (static_cast<std::uint32_t>(cpu.regs.SI) << 16) | cpu.regs.DI;
  const std::string& name = sft_[*entry].name;
  if (cpu.regs.AL() == 0) {
    // Two ranges collide when each begins before the other ends, so 0 to 9 and 10 to 19 can both
    // be locked. Names are compared instead of entries, so locks taken through another open of the
    // same file count too.
    for (const Lock& l : locks_)
      if (sft_[l.entry].name == name && offset < l.offset + l.length && l.offset < offset + length) {
        fail(cpu, dos_error::lock_violation);
        return;
      }
    locks_.push_back(Lock{*entry, offset, length});
  } else if (cpu.regs.AL() == 1) {
    // Unlocking needs the very range that was locked, through the same entry; a part of it is
    // refused.
    auto it = std::find_if(locks_.begin(), locks_.end(), [&](const Lock& l) {
      return l.entry == *entry && l.offset == offset && l.length == length;
    });
    if (it == locks_.end()) {
      fail(cpu, dos_error::lock_violation);
      return;
    }
    locks_.erase(it);
  } else {
    fail(cpu, 1);
    return;
  }
  cpu.regs.AX = 0;
}

void SimDos::duplicate(Cpu& cpu, bool to_given) {
  std::optional<std::uint8_t> entry = entry_of(cpu.regs.BX, cpu);
  if (!entry) return;
  int handle = cpu.regs.CX;
  if (to_given) {
    if (handle >= peek_word(current_psp_, 0x32)) {
      fail(cpu, dos_error::invalid_handle);
      return;
    }
    // Whatever the target handle had open is closed first; a free slot is simply left free.
    close_handle(current_psp_, static_cast<std::uint16_t>(handle));
  } else {
    handle = free_handle(current_psp_);
    if (handle < 0) {
      fail(cpu, dos_error::too_many_open_files);
      return;
    }
  }
  FarPtr table = jft(current_psp_);
  poke(table.segment, static_cast<std::uint16_t>(table.offset + handle), *entry);
  // Both handles now refer to one entry and so share its position, and the file stays open until
  // the last of them is closed.
  ++sft_[*entry].references;
  cpu.regs.AX = static_cast<std::uint16_t>(handle);
}

void SimDos::find(Cpu& cpu, bool first) {
  // A search belongs to the address of the transfer area, so find-next must run with the same area
  // set, and searches with different areas can be nested.
  const std::uint32_t key = linear(dta_.segment, dta_.offset);
  if (first) {
    std::string pattern = suite::ascii_upper(peek_string(cpu.regs.DS, cpu.regs.DX, 128));
    // The separator stays with the directory part: "C:\*.TXT" gives the root "C:\" and "C:*.TXT"
    // gives "C:", the drive's current directory.
    std::size_t cut = pattern.find_last_of("\\/:");
    std::string directory_part = cut == std::string::npos ? std::string{} : pattern.substr(0, cut + 1);
    std::string file_pattern = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
    std::uint16_t error = 0;
    std::optional<std::string> directory = resolve(directory_part.empty() ? "." : directory_part, &error);
    if (!directory || !directories_.count(*directory)) {
      fail(cpu, dos_error::path_not_found);
      return;
    }
    if (critical_error(cpu, *directory)) return;
    Search search{{}, *directory};
    // The matching names are gathered once, so files created later do not turn up in a running
    // search. Only files are matched, not subdirectories.
    for (const auto& [name, file] : files_)
      if (parent_of(name) == *directory && name != *directory && name_matches(base_name(name), file_pattern))
        search.names.push_back(base_name(name));
    searches_[key] = search;
  }
  auto it = searches_.find(key);
  if (it == searches_.end() || it->second.names.empty()) {
    fail(cpu, dos_error::no_more_files);
    return;
  }
  std::string name = it->second.names.front();
  it->second.names.erase(it->second.names.begin());
  const File& f = files_[it->second.directory + (it->second.directory.size() == 3 ? "" : "\\") + name];
  // Fills in the attribute at 15h, the size at 1Ah and the name at 1Eh; the bytes 16h to 19h
  // between them are not written.
  poke(dta_.segment, static_cast<std::uint16_t>(dta_.offset + 0x15), f.attributes);
  poke_word(dta_.segment, static_cast<std::uint16_t>(dta_.offset + 0x1A), static_cast<std::uint16_t>(f.data.size()));
  poke_word(dta_.segment, static_cast<std::uint16_t>(dta_.offset + 0x1C), static_cast<std::uint16_t>(f.data.size() >> 16));
  poke_string(dta_.segment, static_cast<std::uint16_t>(dta_.offset + 0x1E), name);
  cpu.regs.AX = 0;
}

// The FCB calls find, create and delete files; their record transfers move no data
// (a read answers "end of file", a write "done"), which is all a capture needs of them.
void SimDos::fcb_call(Cpu& cpu) {
  std::uint16_t at = cpu.regs.DX;
  // FFh in front marks an extended FCB, whose ordinary part begins 7 bytes further on.
  if (peek(cpu.regs.DS, at) == 0xFF) at = static_cast<std::uint16_t>(at + 7);
  std::vector<std::uint8_t> fcb = peek_bytes(cpu.regs.DS, at, 12);
  // Drive 0 is the current one and 1 is A, so 3 gives C.
  char drive = fcb[0] == 0 ? current_drive_ : static_cast<char>('A' + fcb[0] - 1);
  std::string file_name = fcb_file_name(fcb);
  std::uint16_t error = 0;
  // A drive letter with nothing behind it resolves to that drive's current directory, the only
  // place an FCB name is looked for.
  std::optional<std::string> directory = resolve(std::string{drive, ':'}, &error);
  auto matches = [&]() {
    std::vector<std::string> names;
    if (!directory) return names;
    for (const auto& [name, file] : files_)
      if (parent_of(name) == *directory && name_matches(base_name(name), file_name)) names.push_back(name);
    return names;
  };
  std::uint8_t result = 0;
  switch (cpu.regs.AH()) {
    case fn::fcb_open: result = matches().empty() ? 0xFF : 0; break;
    case fn::fcb_search_first: result = matches().empty() ? 0xFF : 0; break;
    // Search-next reports no further file, so an FCB search yields one hit at most.
    case fn::fcb_search_next: result = 0xFF; break;
    case fn::fcb_delete: {
      // The names are collected first, so that files_ is not changed while it is being walked.
      std::vector<std::string> names = matches();
      for (const std::string& n : names) files_.erase(n);
      result = names.empty() ? 0xFF : 0;
      break;
    }
    case fn::fcb_create:
      if (!directory) {
        result = 0xFF;
        break;
      }
      files_[*directory + (directory->size() == 3 ? "" : "\\") + file_name] = File{};
      break;
    case fn::fcb_read: case fn::fcb_random_read: case fn::fcb_block_read: result = 1; break;
    default: result = 0; break;
  }
  // FCB calls report through AL, with FFh for failure, and leave the carry flag alone.
  cpu.regs.set_AL(result);
}

void SimDos::create_unique(Cpu& cpu) {
  std::string directory = peek_string(cpu.regs.DS, cpu.regs.DX, 128);
  char name[9];
  // Eight hexadecimal digits without an extension: counter 1 and tick count 10h give "00000011".
  // The counter makes names differ within the same tick.
  std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>(unique_counter_++ ^ ticks()));
  std::string full = directory;
  if (!full.empty() && !is_separator(full.back()) && full.back() != ':') full += '\\';
  full += name;
  std::uint16_t error = 0;
  std::optional<std::string> resolved = resolve(full, &error);
  if (!resolved || !directories_.count(parent_of(*resolved))) {
    fail(cpu, dos_error::path_not_found);
    return;
  }
  // The full name replaces the directory in the caller's buffer, which needs up to 10 more bytes:
  // a backslash, 8 digits and the zero.
  poke_string(cpu.regs.DS, cpu.regs.DX, full);
  open_file(cpu, full, 0x02, true, true);
}

void SimDos::extended_open(Cpu& cpu) {
  std::string name = peek_string(cpu.regs.DS, cpu.regs.SI, 128);
  std::uint16_t error = 0;
  std::optional<std::string> resolved = resolve(name, &error);
  // A name that does not resolve counts as missing; if creation is asked for, open_file reports
  // the proper error.
  const bool exists = resolved && files_.count(*resolved);
  // The low half of DL says what to do with an existing file, the high half with a missing one,
  // and 0 means fail. DL = 12h empties an existing file (action 3) and creates a missing one
  // (action 2).
  const std::uint8_t if_exists = cpu.regs.DL() & 0x0F;
  const std::uint8_t if_missing = cpu.regs.DL() >> 4;
  const std::uint8_t mode = cpu.regs.BL();
  std::uint16_t action = 0;
  if (exists) {
    if (if_exists == 0) {
      fail(cpu, dos_error::file_exists);
      return;
    }
    action = if_exists == 2 ? 3 : 1;
    open_file(cpu, name, mode, false, if_exists == 2);
  } else {
    if (if_missing == 0) {
      fail(cpu, dos_error::file_not_found);
      return;
    }
    action = 2;
    open_file(cpu, name, mode, true, true);
  }
  // Stored last, because open_file still needs the caller's CX for the attributes of a new file.
  if (!cpu.carry) cpu.regs.CX = action;
}

void SimDos::execute(Cpu& cpu) {
  std::string name = peek_string(cpu.regs.DS, cpu.regs.DX, 128);
  std::uint16_t error = 0;
  std::optional<std::string> resolved = resolve(name, &error);
  if (!resolved || !files_.count(*resolved)) {
    fail(cpu, dos_error::file_not_found);
    return;
  }
  // For this subfunction it is enough that the file exists: no process is started and nothing is
  // loaded.
  if (cpu.regs.AL() == 3) return;
  if (cpu.regs.AL() != 0) {
    fail(cpu, 1);
    return;
  }
  std::uint16_t child = start_program(*resolved);
  if (child == 0) {
    fail(cpu, dos_error::insufficient_memory);
    return;
  }
  // The hook plays the part of the child's code and runs with the child as current process.
  if (on_exec) on_exec(*this, child);
  // A child that has ended itself in the hook is no longer current and must not be ended twice;
  // one still running is ended with exit code 0.
  if (current_psp_ == child) terminate(0, false, 0);
}

// --- the DOS function dispatcher -----------------------------------------------------

void SimDos::dos_function(Cpu& cpu) {
  const std::uint8_t function = cpu.regs.AH();
  // Recorded before faults are applied, so calls that are made to fail appear in the list too.
  calls.push_back(function);
  if (on_call) on_call(cpu);
  // Services start with carry clear and set it only through fail, which is why none of them
  // reports success itself.
  cpu.carry = false;
  if (injected_fault(cpu, function)) return;
  CallerRegs& r = cpu.regs;
  switch (function) {
    case dos_fn::select_disk: {
      char letter = static_cast<char>('A' + r.DL());
      if (drives_.count(letter)) current_drive_ = letter;
      // The answer comes from the highest drive letter, not from a count: with drives A and C it
      // is 3. Selecting an unknown drive changes nothing.
      r.set_AL(static_cast<std::uint8_t>(drives_.rbegin()->first - 'A' + 1));
      break;
    }
    case fn::fcb_open: case fn::fcb_close: case fn::fcb_search_first: case fn::fcb_search_next: case fn::fcb_delete: case fn::fcb_read: case fn::fcb_write: case fn::fcb_create:
    case fn::fcb_random_read: case fn::fcb_random_write: case fn::fcb_block_read: case fn::fcb_block_write:
      fcb_call(cpu);
      break;
    case dos_fn::current_disk: r.set_AL(static_cast<std::uint8_t>(current_drive_ - 'A')); break;
    case dos_fn::set_dta: dta_ = FarPtr{r.DS, r.DX}; break;
    case dos_fn::set_vector:
      poke_word(0, static_cast<std::uint16_t>(r.AL() * 4), r.DX);
      poke_word(0, static_cast<std::uint16_t>(r.AL() * 4 + 2), r.DS);
      break;
    case dos_fn::get_date:
      r.CX = static_cast<std::uint16_t>(date_time.year);
      r.DX = static_cast<std::uint16_t>((date_time.month << 8) | date_time.day);
      r.set_AL(static_cast<std::uint8_t>(weekday(date_time.year, date_time.month, date_time.day)));
      break;
    case dos_fn::get_time:
      r.CX = static_cast<std::uint16_t>((date_time.hour << 8) | date_time.minute);
      r.DX = static_cast<std::uint16_t>((date_time.second << 8) | date_time.hundredths);
      break;
    case dos_fn::get_dta: r.ES = dta_.segment; r.BX = dta_.offset; break;
    // The major version goes in AL and the minor in AH, so version 3.30 is 1E03h.
    case dos_fn::get_version: r.AX = static_cast<std::uint16_t>((dos_minor << 8) | dos_major); r.BX = 0; r.CX = 0; break;
    case dos_fn::keep_process: terminate(r.AL(), true, r.DX); break;
    case dos_fn::get_vector: {
      FarPtr v = vector(r.AL());
      r.ES = v.segment;
      r.BX = v.offset;
      break;
    }
    case dos_fn::make_directory: {
      std::uint16_t error = 0;
      std::optional<std::string> name = resolve(peek_string(r.DS, r.DX), &error);
      // The parent must exist already, unlike in the member make_directory, which creates missing
      // levels.
      if (!name || !directories_.count(parent_of(*name))) fail(cpu, dos_error::path_not_found);
      else if (directories_.count(*name) || files_.count(*name)) fail(cpu, dos_error::access_denied);
      else directories_.insert(*name);
      break;
    }
    case dos_fn::change_directory: {
      std::uint16_t error = 0;
      std::optional<std::string> name = resolve(peek_string(r.DS, r.DX), &error);
      // Changes the directory of the drive named in the path, not the current drive. "C:\WORK" is
      // stored as "WORK".
      if (!name || !directories_.count(*name)) fail(cpu, dos_error::path_not_found);
      else drives_[(*name)[0]] = name->size() == 3 ? "" : name->substr(3);
      break;
    }
    case fn::create: open_file(cpu, peek_string(r.DS, r.DX), 0x02, true, true); break;
    case fn::open: open_file(cpu, peek_string(r.DS, r.DX), r.AL(), false, false); break;
    case fn::close:
      // entry_of comes first because close_handle is silent about a bad handle, while the program
      // must get an error.
      if (entry_of(r.BX, cpu)) close_handle(current_psp_, r.BX);
      break;
    case fn::read: read_handle(cpu); break;
    case fn::write: write_handle(cpu); break;
    case fn::remove: {
      std::uint16_t error = 0;
      std::optional<std::string> name = resolve(peek_string(r.DS, r.DX), &error);
      if (!name) fail(cpu, error);
      else if (critical_error(cpu, *name)) break;
      else if (!files_.count(*name)) fail(cpu, dos_error::file_not_found);
      else if (files_[*name].attributes & kReadOnly) fail(cpu, dos_error::access_denied);
      else files_.erase(*name);
      break;
    }
    case fn::lseek: seek_handle(cpu); break;
    case dos_fn::duplicate: duplicate(cpu, false); break;
    case dos_fn::force_duplicate: duplicate(cpu, true); break;
    case dos_fn::current_directory: {
      // Here 0 is the current drive and 1 is A, whereas select_disk and current_disk count A as 0.
      char letter = r.DL() == 0 ? current_drive_ : static_cast<char>('A' + r.DL() - 1);
      auto d = drives_.find(letter);
      if (d == drives_.end()) fail(cpu, dos_error::invalid_drive);
      else poke_string(r.DS, r.SI, d->second);
      break;
    }
    case dos_fn::allocate: {
      // On failure BX tells the program the largest block it could have, so it can ask again with
      // that size.
      std::uint16_t largest = 0;
      std::optional<std::uint16_t> segment = allocate(r.BX, current_psp_, &largest);
      if (segment) r.AX = *segment;
      else fail(cpu, dos_error::insufficient_memory), r.BX = largest;
      break;
    }
    case dos_fn::free:
      if (!free_memory(r.ES)) fail(cpu, dos_error::invalid_block);
      break;
    case dos_fn::resize: {
      std::uint16_t largest = 0;
      if (!resize(r.ES, r.BX, &largest)) fail(cpu, dos_error::insufficient_memory), r.BX = largest;
      break;
    }
    case fn::exec: execute(cpu); break;
    case dos_fn::terminate: terminate(r.AL(), false, 0); break;
    case fn::find_first: find(cpu, true); break;
    case fn::find_next: find(cpu, false); break;
    // Later calls use this process's handle table and own the memory they allocate in its name;
    // the transfer area does not change with it.
    case dos_fn::set_psp: current_psp_ = r.BX; break;
    case dos_fn::get_current_psp:
    case dos_fn::get_psp_address: r.BX = current_psp_; break;
    case fn::create_unique: create_unique(cpu); break;
    case fn::lock: lock_handle(cpu); break;
    case fn::extended_open: extended_open(cpu); break;
    default:
      r.set_AL(0);  // DOS answers a function it does not know with AL = 0
      break;
  }
}

}  // namespace platform::sim
