// A second user for the tests that play a hostile neighbour: a real account, made for one
// test and removed after it.
#pragma once

#include <sys/types.h>

#include <string>

namespace suite_test {

/// An account made with useradd (its own group, no home folder, no login shell) and
/// removed with userdel when the object goes. Making one needs root; made() says whether
/// it was made, so that a test can skip without it.
/// Held while the account files (/etc/passwd, /etc/group and their shadows) must stay as
/// they are: by a TemporaryUser while it adds or removes its account, and by a test that
/// compares two runs of programs that read those files (a shell naming its user, tar
/// naming owners), which would otherwise differ by the lines another test added between
/// them. A lock on a file in /tmp shared by every build's tests; without it, nothing waits.
class AccountFilesSteady {
 public:
  AccountFilesSteady();
  ~AccountFilesSteady();
  AccountFilesSteady(const AccountFilesSteady&) = delete;
  AccountFilesSteady& operator=(const AccountFilesSteady&) = delete;

 private:
  int fd_ = -1;
};

class TemporaryUser {
 public:
  TemporaryUser();
  ~TemporaryUser();
  TemporaryUser(const TemporaryUser&) = delete;
  TemporaryUser& operator=(const TemporaryUser&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  /// `command` for /bin/sh -c run as this user (setpriv, no supplementary groups).
  std::string as_user(const std::string& command) const;
  /// In a child just forked: becomes this user for good; false when that fails.
  bool become() const;

 private:
  bool made_ = false;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace suite_test
