// What the BPF programs do for each traced call, made from the row of the table of traced
// calls: whether it is seen at its entry or its exit, and what it points at that must be
// copied in the kernel while the process still has it.
#pragma once

#include "platform/linux/capture/bpf/capture_events.h"
#include "platform/linux/capture/syscall_table.h"

namespace platform::linux_capture {

/// The plan for `row`. The row's number and its need of the result come from the table;
/// the memory a handler reads beyond the path name is known here by the call's name.
vx_plan plan_for(const SyscallRow& row);

/// True when the kernel's per-number plan can hold `row` (its number, its selector values).
bool plan_fits(const SyscallRow& row);

/// The plan of call `nr` of `abi`, made once for every row of the table that fits, so that
/// reading an event costs an index; null for a call that is not followed.
const vx_plan* planned_call(Abi abi, long nr);

}  // namespace platform::linux_capture
