#include "platform/linux/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free number is this one.
    int opened = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    // Without /dev/null (a bare chroot) the number is still taken, by a descriptor that
    // neither reads nor writes anything.
    if (opened < 0) opened = ::open("/", O_PATH | O_CLOEXEC);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace platform
