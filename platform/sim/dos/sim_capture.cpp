/*
 * Turns the capture's operations into INT 21h calls: each loads registers, passes buffers through
 * the shared scratch segment and reads the carry flag as failure. A run of VIGILUX starts a
 * program, hands control to the command code and ends the program afterwards, unless that code
 * went resident. Going resident saves the old vectors, registers handlers bound to the new copy
 * and then installs them. From then on INT 21h reaches the capture's entry, which can pass calls
 * on to the saved handler.
 */
#include "platform/sim/dos/sim_capture.h"

#include <ctime>
#include <utility>

#include "capture/capture_log.h"

namespace platform::sim {

namespace fn = capture_log::fn;

namespace {

using capture::CallerRegs;

constexpr std::uint16_t kNameArea = 0x0000;   // names and directories, 128 bytes
// The 2 KB work area leaves 0x800 - 0x100 = 1792 bytes from here. Each call overwrites the last
// one's bytes.
constexpr std::uint16_t kDataArea = 0x0100;   // bytes written, up to 1024 + messages

CallerRegs function(std::uint8_t ah, std::uint8_t al = 0) {
  CallerRegs r;
  r.AX = CallerRegs::ax(ah, al);
  return r;
}

}  // namespace

// --- SimDosServices -------------------------------------------------------------------

Cpu SimDosServices::call(CallerRegs regs) { return dos_.int21(regs); }

// Calls the saved handler directly, because INT 21h would arrive at the installed entry again. The
// handler's registers and carry go back unchanged.
capture::CallResult SimDosServices::pass_on(const CallerRegs& regs) {
  Cpu cpu{regs, false};
  dos_.call(previous_int21, cpu);
  return capture::CallResult{cpu.regs, cpu.carry};
}

std::uint16_t SimDosServices::current_psp() { return call(function(dos_fn::get_psp_address)).regs.BX; }

std::string SimDosServices::read_string(std::uint16_t segment, std::uint16_t offset, std::size_t max_chars) {
  return dos_.peek_string(segment, offset, max_chars);
}

void SimDosServices::read_memory(std::uint16_t segment, std::uint16_t offset, std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> bytes = dos_.peek_bytes(segment, offset, out.size());
  std::copy(bytes.begin(), bytes.end(), out.begin());
}

std::uint8_t SimDosServices::job_file_entry(std::uint16_t psp, std::uint16_t handle) {
  // The table's size is the word at PSP:32h; a handle beyond it refers to nothing.
  if (handle >= dos_.peek_word(psp, 0x32)) return 0xFF;
  // The PSP holds a far pointer to the handle table, offset at 34h and segment at 36h, so a table
  // moved out of the PSP is found too.
  const std::uint16_t offset = dos_.peek_word(psp, 0x34);
  const std::uint16_t segment = dos_.peek_word(psp, 0x36);
  return dos_.peek(segment, static_cast<std::uint16_t>(offset + handle));
}

std::uint8_t SimDosServices::current_drive() { return call(function(dos_fn::current_disk)).regs.AL(); }

std::optional<std::string> SimDosServices::current_directory(std::uint8_t drive) {
  CallerRegs r = function(dos_fn::current_directory);
  // This DOS call counts drives from 1 and takes 0 as the default drive, while `current_drive`
  // counts from 0: C: is 2 there and 3 here.
  r.DX = static_cast<std::uint16_t>(drive + 1);
  r.DS = kScratchSegment;
  r.SI = kNameArea;
  if (call(r).carry) return std::nullopt;
  return dos_.peek_string(kScratchSegment, kNameArea, 64);
}

std::uint32_t SimDosServices::bios_ticks() {
  // Interrupts are off so that a timer tick cannot change the count while it is read. They are on
  // afterwards, whatever their state before.
  dos_.cli();
  std::uint32_t ticks = dos_.ticks();
  dos_.sti();
  return ticks;
}

std::int32_t SimDosServices::seconds_since_1970() {
  Cpu date = call(function(dos_fn::get_date));
  Cpu time = call(function(dos_fn::get_time));
  std::tm local{};
  // `tm` counts years from 1900 and months from 0, so July 1994 becomes 94 and 6. `mktime` reads
  // the fields as local time.
  local.tm_year = date.regs.CX - 1900;
  local.tm_mon = date.regs.DH() - 1;
  local.tm_mday = date.regs.DL();
  local.tm_hour = time.regs.CH();
  local.tm_min = time.regs.CL();
  local.tm_sec = time.regs.DH();
  local.tm_isdst = -1;  // the zone's own rules decide whether daylight time applies
  return static_cast<std::int32_t>(std::mktime(&local));
}

void SimDosServices::write_caller_stdout(std::string_view text) {
  dos_.poke_bytes(kScratchSegment, kDataArea,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  CallerRegs r = function(fn::write);
  // Handle 1 is looked up in the current program's table, so the text follows that program's
  // redirection. A failed write is not reported.
  r.BX = 1;
  r.CX = static_cast<std::uint16_t>(text.size());
  r.DS = kScratchSegment;
  r.DX = kDataArea;
  (void)call(r);
}

capture::LogOpenResult SimDosServices::log_open(std::string_view name) {
  dos_.poke_string(kScratchSegment, kNameArea, name);
  // Mode 21h is write access (1) with deny-write sharing (20h).
  CallerRegs open = function(fn::open, 0x21);
  open.DS = kScratchSegment;
  open.DX = kNameArea;
  Cpu opened = call(open);
  // Only a missing file leads to a create, which would empty an existing log. Other errors are
  // returned as they are.
  if (opened.carry && opened.regs.AX == dos_error::file_not_found) {
    // Created with normal attributes, then opened again so it is shared deny-write.
    CallerRegs create = function(fn::create);
    create.CX = 0;
    create.DS = kScratchSegment;
    create.DX = kNameArea;
    Cpu created = call(create);
    if (created.carry) return capture::LogOpenResult{std::nullopt, created.regs.AX};
    (void)log_close(created.regs.AX);
    opened = call(open);
  }
  if (opened.carry) return capture::LogOpenResult{std::nullopt, opened.regs.AX};
  return capture::LogOpenResult{opened.regs.AX, 0};
}

std::optional<std::uint64_t> SimDosServices::log_seek_end(std::uint16_t handle) {
  CallerRegs r = function(fn::lseek, 2);
  r.BX = handle;
  Cpu moved = call(r);
  if (moved.carry) return std::nullopt;
  // DOS returns the new position in DX:AX, which here is the file's size: DX 1 and AX 10h make
  // 65552.
  return (static_cast<std::uint64_t>(moved.regs.DX) << 16) | moved.regs.AX;
}

capture::LogWriteResult SimDosServices::log_write(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  dos_.poke_bytes(kScratchSegment, kDataArea, bytes);
  CallerRegs r = function(fn::write);
  r.BX = handle;
  r.CX = static_cast<std::uint16_t>(bytes.size());
  r.DS = kScratchSegment;
  r.DX = kDataArea;
  Cpu written = call(r);
  // DOS says "disk full" by writing fewer bytes than asked, with no error.
  if (written.carry) return {0, written.regs.AX};
  // The count may be below `bytes.size()`, so the caller must compare the two to notice a full
  // disk.
  return {written.regs.AX, 0};
}

bool SimDosServices::log_truncate(std::uint16_t handle, std::uint64_t size) {
  CallerRegs seek = function(fn::lseek, 0);
  seek.BX = handle;
  // The offset is split over CX:DX, so 12345h gives CX 1 and DX 2345h. If the seek fails nothing
  // is written, since the cut would fall at the old position.
  seek.CX = static_cast<std::uint16_t>(size >> 16);
  seek.DX = static_cast<std::uint16_t>(size);
  if (call(seek).carry) return false;
  // A write of 0 bytes sets the file's size to the pointer.
  CallerRegs cut = function(fn::write);
  cut.BX = handle;
  cut.CX = 0;
  cut.DS = kScratchSegment;
  cut.DX = kDataArea;
  return !call(cut).carry;
}

bool SimDosServices::log_close(std::uint16_t handle) {
  CallerRegs r = function(fn::close);
  r.BX = handle;
  return !call(r).carry;
}

bool SimDosServices::free_block(std::uint16_t segment) {
  CallerRegs r = function(dos_fn::free);
  r.ES = segment;
  return !call(r).carry;
}

// --- SimVigilux -----------------------------------------------------------------------

int SimVigilux::run(const std::vector<std::string>& args) {
  // Cleared for each run, because one object can run VIGILUX many times and only `go_resident`
  // sets it.
  went_resident_ = false;
  dos_.start_program("C:\\VIGILUX.EXE", kImageParagraphs);
  int status = capture::vigilux_command(args, services_, *this);
  // A resident run has already left through the keep-process call; terminating here as well would
  // end whichever program is current now.
  if (!went_resident_) (void)dos_.int21(function(dos_fn::terminate, static_cast<std::uint8_t>(status)));
  return status;
}

std::uint16_t SimVigilux::control_call(std::uint16_t bx, std::uint16_t cx) {
  Cpu cpu{};
  cpu.regs.AX = capture::resident_id;
  cpu.regs.BX = bx;
  cpu.regs.CX = cx;
  // Goes through the vector, so the copy installed last sees the request first. Without a copy, AX
  // is whatever the INT 16h handler there leaves.
  dos_.interrupt(0x16, cpu);
  return cpu.regs.AX;
}

bool SimVigilux::private_call(std::uint8_t al) {
  (void)dos_.int21(function(capture::kPrivateFunction, al));
  return true;
}

std::uint16_t SimVigilux::own_psp() { return dos_.int21(function(dos_fn::get_psp_address)).regs.BX; }

bool SimVigilux::heap_test() { return !heap_fails; }

int SimVigilux::go_resident(std::unique_ptr<capture::Resident> resident) {
  // The handlers below hold references to the resident and its services, so both live on the heap,
  // where a growing `bindings_` cannot move them. Each copy has its own services because each has
  // its own previous INT 21h handler.
  auto binding = std::make_unique<Binding>(Binding{std::move(resident), SimDosServices(dos_)});
  capture::Resident& r = *binding->resident;
  SimDosServices& services = binding->services;

  const std::uint8_t major = dos_.int21(function(dos_fn::get_version)).regs.AL();
  // The "fail" answer exists from DOS 3 on; older versions get "ignore".
  r.filter.critical_error_answer = major >= 3 ? capture::kCriticalFail : capture::kCriticalIgnore;
  r.data.own_psp = own_psp();
  // The memory control block is the paragraph before the PSP, and its word at offset 3 is the
  // block's size, so the whole block is kept.
  r.data.paragraphs_kept = dos_.peek_word(static_cast<std::uint16_t>(r.data.own_psp - 1), 3);
  // The stack starts at the last word of the image, 180h * 16 - 2 = 17FEh, and grows down.
  r.filter.resident_stack = FarPtr{r.data.own_psp, static_cast<std::uint16_t>(kImageParagraphs * 16 - 2)};

  auto get_vector = [this](std::uint8_t number) {
    Cpu v = dos_.int21(function(dos_fn::get_vector, number));
    return FarPtr{v.regs.ES, v.regs.BX};
  };
  auto set_vector = [this](std::uint8_t number, FarPtr handler) {
    CallerRegs regs = function(dos_fn::set_vector, number);
    regs.DS = handler.segment;
    regs.DX = handler.offset;
    (void)dos_.int21(regs);
  };
  // Both vectors must be read before they are replaced; otherwise the copy would pass calls on to
  // itself.
  r.data.saved_int16 = get_vector(0x16);
  r.data.saved_int21 = get_vector(0x21);
  services.previous_int21 = r.data.saved_int21;

  r.filter.do_nothing_handler = dos_.register_handler([](Cpu&) {});
  r.filter.critical_error_handler =
      dos_.register_handler([&r](Cpu& cpu) { cpu.regs.set_AL(r.filter.critical_error_answer); });
  FarPtr entry = dos_.register_handler([&r, &services](Cpu& cpu) {
    cpu.carry = capture::int21_entry(r.filter, r.log, services, services, cpu.regs);
  });
  FarPtr control = dos_.register_handler([this, &r, &services](Cpu& cpu) {
    // Requests the capture does not claim go on to the earlier INT 16h handler, so the keyboard
    // and older copies still answer.
    if (!capture::control_call(r, services, services, cpu.regs)) dos_.call(r.data.saved_int16, cpu);
  });
  set_vector(0x23, r.filter.do_nothing_handler);
  set_vector(0x16, control);
  // INT 21h comes last, when the handlers and saved vectors its entry relies on are in place.
  set_vector(0x21, entry);

  dos_.cli();
  // Read straight from the vector table, since a DOS call would now go through the new entry.
  for (std::size_t i = 0; i < capture::kEmulatorVectors; ++i)
    r.filter.emulator_vectors[i] = dos_.vector(static_cast<std::uint8_t>(capture::kFirstEmulatorVector + i));
  dos_.sti();

  const std::uint16_t keep = r.data.paragraphs_kept;
  // The installed handlers already refer to this binding, so it must outlive this function.
  bindings_.push_back(std::move(binding));
  went_resident_ = true;
  CallerRegs stay = function(dos_fn::keep_process, 0);
  // DOS keeps this many paragraphs of the block, with the PSP at its start, after the program
  // ends.
  stay.DX = keep;
  (void)dos_.int21(stay);
  return 0;
}

void SimVigilux::write_handle(std::uint16_t handle, std::string_view text) {
  dos_.poke_bytes(SimDosServices::kScratchSegment, kDataArea,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  CallerRegs r = function(fn::write);
  r.BX = handle;
  r.CX = static_cast<std::uint16_t>(text.size());
  r.DS = SimDosServices::kScratchSegment;
  r.DX = kDataArea;
  (void)dos_.int21(r);
}

void SimVigilux::write_stdout(std::string_view text) { write_handle(1, text); }
void SimVigilux::write_stderr(std::string_view text) { write_handle(2, text); }

}  // namespace platform::sim
