#include "platform/linux/capture/bpf/bpf_plan.h"

#include <array>
#include <string_view>

#include "capture/capture_log.h"

namespace platform::linux_capture {
namespace {

/// Memory a call's handler reads besides its path name.
struct MemoryNeeds {
  std::string_view call;
  int word_arg;  ///< 8 bytes behind a pointer: open_how's flags, a lock's type
  int buf_arg;
  std::uint8_t buf_kind;
  bool resolve_dirfd;  ///< the handler may ask for the path of descriptor args[0]
  std::uint8_t fd_args;  ///< descriptors among args 0..2 (bit i), when not only args[0]
};

constexpr std::array kNeeds{
    MemoryNeeds{"openat2", 2, kNoArg, VX_BUF_NONE, false, 1},
    MemoryNeeds{"fcntl", 2, kNoArg, VX_BUF_NONE, false, 1},
    MemoryNeeds{"fcntl64", 2, kNoArg, VX_BUF_NONE, false, 1},
    MemoryNeeds{"writev", kNoArg, 1, VX_BUF_IOVEC, false, 1},
    MemoryNeeds{"pwritev", kNoArg, 1, VX_BUF_IOVEC, false, 1},
    MemoryNeeds{"pwritev2", kNoArg, 1, VX_BUF_IOVEC, false, 1},
    MemoryNeeds{"getdents64", kNoArg, 1, VX_BUF_RESULT, true, 1},
    MemoryNeeds{"getdents", kNoArg, 1, VX_BUF_RESULT, true, 1},
    MemoryNeeds{"sendfile", kNoArg, kNoArg, VX_BUF_NONE, false, 0b011},
    MemoryNeeds{"sendfile64", kNoArg, kNoArg, VX_BUF_NONE, false, 0b011},
    MemoryNeeds{"copy_file_range", kNoArg, kNoArg, VX_BUF_NONE, false, 0b101},
    MemoryNeeds{"splice", kNoArg, kNoArg, VX_BUF_NONE, false, 0b101},
    MemoryNeeds{"dup2", kNoArg, kNoArg, VX_BUF_NONE, false, 0b011},
    MemoryNeeds{"dup3", kNoArg, kNoArg, VX_BUF_NONE, false, 0b011},
};

const MemoryNeeds* needs_of(const SyscallRow& row) {
  for (const MemoryNeeds& n : kNeeds) {
    if (n.call == row.name) return &n;
  }
  return nullptr;
}

}  // namespace

vx_plan plan_for(const SyscallRow& row) {
  namespace fn = capture_log::fn;
  vx_plan plan{};
  plan.traced = 1;
  // A call that names a file is taken at its exit, once the kernel has copied the name
  // (faulting in its page, which a BPF program cannot do), even when its result is not
  // needed. An exec's name must also be copied before the call replaces the program
  // that holds it.
  plan.at_exit = row.result == Result::needed || row.path_arg != kNoArg ? 1 : 0;
  plan.at_enter = (!plan.at_exit || row.dos_function == fn::exec) ? 1 : 0;
  plan.name_arg = static_cast<std::int8_t>(row.path_arg);
  // The *at calls take their directory descriptor just before the name.
  plan.dirfd_arg = static_cast<std::int8_t>(row.path_arg == 1 ? 0 : kNoArg);
  plan.word_arg = kNoArg;
  plan.buf_arg = kNoArg;
  plan.buf_kind = VX_BUF_NONE;
  plan.result_fd = (row.dos_function == fn::open || row.dos_function == fn::create) && plan.at_exit ? 1 : 0;
  plan.selector_arg = static_cast<std::int8_t>(row.selector_arg);
  plan.selector_count = 0;
  // A call whose first argument is a name has no descriptor there; every other followed
  // call starts with one (a handle, or the directory of an *at call).
  plan.fd_args = row.path_arg == 0 ? 0 : 1;
  for (std::int64_t value : row.selector_values) {
    if (plan.selector_count == VX_SELECTORS) break;
    plan.selectors[plan.selector_count++] = value;
  }
  if (const MemoryNeeds* n = needs_of(row)) {
    plan.word_arg = static_cast<std::int8_t>(n->word_arg);
    plan.buf_arg = static_cast<std::int8_t>(n->buf_arg);
    plan.buf_kind = n->buf_kind;
    plan.fd_args = n->fd_args;
    if (n->resolve_dirfd) {
      plan.dirfd_arg = 0;
      plan.resolve_dirfd = 1;
    }
  }
  return plan;
}

bool plan_fits(const SyscallRow& row) {
  return row.selector_values.size() <= VX_SELECTORS && row.path_arg < 6 && row.nr >= 0 &&
         row.nr < VX_CALL_NUMBERS;
}

namespace {

/// Every ABI's plans by call number; `traced` is 0 where no row is.
using PlanTable = std::array<std::array<vx_plan, VX_CALL_NUMBERS>, 2>;

PlanTable make_plan_table() {
  PlanTable table{};
  for (Abi abi : {Abi::x86_64, Abi::i386})
    for (const SyscallRow& row : syscall_table(abi))
      if (plan_fits(row)) table[static_cast<std::size_t>(abi)][static_cast<std::size_t>(row.nr)] = plan_for(row);
  return table;
}

}  // namespace

const vx_plan* planned_call(Abi abi, long nr) {
  static const PlanTable table = make_plan_table();
  if (nr < 0 || nr >= VX_CALL_NUMBERS) return nullptr;
  const vx_plan& plan = table[static_cast<std::size_t>(abi)][static_cast<std::size_t>(nr)];
  return plan.traced != 0 ? &plan : nullptr;
}

}  // namespace platform::linux_capture
