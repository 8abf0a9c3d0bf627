// The generated program of file calls that the traced child decodes from an input and runs.
#pragma once

namespace syscall_fuzz {

/// The traced child: the program is the file "program" in `dir`; runs in dir/w.
[[noreturn]] void run_child(const char* dir);

}  // namespace syscall_fuzz
