/*
 * Makes a throwaway account with useradd and removes it with userdel, each time under an exclusive
 * file lock shared between processes. The made flag is set last, so after a failed attempt the
 * destructor does nothing. The stored ids then serve a setpriv command line or a switch of the
 * current process.
 */
#include "tests/support/users.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/process.h"

namespace suite_test {

namespace {

// Closes the quotes around each single quote, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// Runs an account tool, again while another process holds the account files' lock.
bool account_tool(const std::string& command) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const ProcessResult r = run_shell(command + " >/dev/null 2>&1");
    if (r.status == 0) return true;
    // 1: cannot update the password file (its lock is taken); 10 for userdel.
    if (r.status != 1 && r.status != 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

AccountFilesSteady::AccountFilesSteady() {
  constexpr const char* kLock = "/tmp/suite-test-account-files.lock";
  fd_ = ::open(kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A lock file owned by another user may refuse writing; flock works on a read-only descriptor
  // too.
  if (fd_ < 0) fd_ = ::open(kLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
    }
  }
}

AccountFilesSteady::~AccountFilesSteady() {
  if (fd_ >= 0) ::close(fd_);
}

TemporaryUser::TemporaryUser() {
  if (::geteuid() != 0) return;
  static std::atomic<int> count{0};
  name_ = "suitet" + std::to_string(::getpid()) + "x" + std::to_string(count++);
  const AccountFilesSteady steady;
  if (!account_tool("useradd --no-create-home --user-group --shell /usr/sbin/nologin " + quoted(name_))) return;
  passwd* entry = ::getpwnam(name_.c_str());
  // An account with uid 0 would run the commands as root, so it is removed here, since the
  // destructor skips it while made_ is false.
  if (entry == nullptr || entry->pw_uid == 0) {
    (void)account_tool("userdel " + quoted(name_));
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  made_ = true;
}

TemporaryUser::~TemporaryUser() {
  if (!made_) return;
  const AccountFilesSteady steady;
  (void)account_tool("userdel " + quoted(name_));
}

std::string TemporaryUser::as_user(const std::string& command) const {
  return "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
         " --clear-groups /bin/sh -c " + quoted(command);
}

bool TemporaryUser::become() const {
  // The order matters: once setuid has given up root, the groups could no longer be changed.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0;
}

}  // namespace suite_test
