#include "platform/linux/capture/control_channel.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::linux_capture {
namespace {

bool fill_address(const std::string& dir, sockaddr_un& address) {
  std::string path = control_socket_path(dir);
  if (path.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool peer_is_this_user(int socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == geteuid();
}

bool directory_is_private(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

/// This user's home: $HOME when it is an absolute path, else the password database's.
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

void set_timeout(int socket, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

std::string control_directory() {
  if (const char* dir = std::getenv("VIGILUX_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    return std::string(run) + "/vigilux";
  }
  std::string shared = "/tmp/vigilux-" + std::to_string(geteuid());
  // Anybody can make that name first in /tmp. Taken by someone else (or by anything but
  // our own closed folder), it is left alone for a folder in the home directory, which
  // others cannot take; installer and control runs all come to the same answer.
  struct stat st{};
  if (lstat(shared.c_str(), &st) != 0 || directory_is_private(shared)) return shared;
  return home_directory() + "/.vigilux";
}

std::string control_socket_path(const std::string& dir) { return dir + "/control"; }

Status prepare_private_directory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failure{dir + ": " + std::strerror(errno)};
  if (!directory_is_private(dir)) return Failure{dir + ": not a directory of this user closed to others"};
  return Done{};
}

std::optional<std::string> ask_resident(const std::string& dir, char request) {
  // A directory others can enter could hold anybody's socket: no copy of ours is there.
  if (!directory_is_private(dir)) return std::nullopt;
  sockaddr_un address{};
  if (!fill_address(dir, address)) return std::nullopt;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  set_timeout(s, 10);
  std::optional<std::string> answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && peer_is_this_user(s) &&
      send(s, &request, 1, MSG_NOSIGNAL) == 1) {
    std::string text;
    char buffer[256];
    for (;;) {
      ssize_t n = read(s, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An answer always ends with the resident closing the socket; a timeout is none.
        if (n == 0) answer = text;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(s);
  return answer;
}

Outcome<int> listen_for_control(const std::string& dir) {
  sockaddr_un address{};
  if (!fill_address(dir, address)) return Failure{control_socket_path(dir) + ": name too long"};
  if (ask_resident(dir, kAskPresence)) return Failure{"the control channel is in use"};
  // Nobody answers: a socket left there belongs to a copy that ended without cleaning up.
  unlink(address.sun_path);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
    Failure failed{control_socket_path(dir) + ": " + std::strerror(errno)};
    if (s >= 0) close(s);
    return failed;
  }
  chmod(address.sun_path, 0600);
  return s;
}

int accept_client(int listener) {
  int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s < 0) return -1;
  if (!peer_is_this_user(s)) {
    close(s);
    return -1;
  }
  return s;
}

int take_request(int client) {
  char request = 0;
  ssize_t n;
  do {
    n = read(client, &request, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return static_cast<unsigned char>(request);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNoRequestYet;
  return kClientGone;
}

void answer_request(int client, std::string_view answer) {
  std::size_t done = 0;
  while (done < answer.size()) {
    ssize_t n = send(client, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(client);
}

}  // namespace platform::linux_capture
