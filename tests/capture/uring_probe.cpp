// Sets up an io_uring and says how it went: 0 set up, 4 refused or not available.
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

int main() {
  io_uring_params params;
  std::memset(&params, 0, sizeof params);
  long fd = syscall(SYS_io_uring_setup, 4, &params);
  if (fd < 0) return 4;
  close(static_cast<int>(fd));
  return 0;
}
