// Descriptors 0, 1 and 2 made sure of before a program opens anything of its own.
#pragma once

namespace platform {

/// Opens /dev/null on each of descriptors 0 to 2 that is closed (`prog 2>&-`), so that no
/// file the program opens later takes the number of a standard stream and receives its
/// messages. Nothing is inherited from this: programs the caller starts see the standard
/// descriptors as they were given. Call it first in main.
void open_standard_descriptors();

}  // namespace platform
