// The private control channel of the resident VIGILUX on Linux: a local socket in a
// directory only its user can enter, each request checked against the peer's user id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/linux/capture/outcome.h"

namespace platform::linux_capture {

/// The user's channel directory: $VIGILUX_RUNTIME_DIR when set (tests give each run its
/// own), else $XDG_RUNTIME_DIR/vigilux, else /tmp/vigilux-<uid> unless something other
/// than this user's closed folder holds that name, and then ~/.vigilux.
std::string control_directory();

/// Creates `dir` with mode 0700 when missing and checks that it is a real directory (no
/// link) of this user that nobody else can enter.
Status prepare_private_directory(const std::string& dir);

/// Requests, one byte each.
inline constexpr char kAskPresence = 'P';
inline constexpr char kAskFlush = 'F';
inline constexpr char kAskDisable = 'D';
inline constexpr char kAskEnable = 'E';
inline constexpr char kAskRemove = 'U';

/// The answer to a presence request and to a removal.
inline constexpr std::string_view kPresenceAnswer = "VIGILUX resident";
inline constexpr std::string_view kRemovedAnswer = "removed";
/// Separates an answer from the resident copy's report of records that did not reach the
/// log, which the control program prints on standard error.
inline constexpr char kReportMark = '\0';

/// Sends `request` to the resident copy of this user and returns its whole answer;
/// nullopt when no copy of this user answers (none running, or the channel is not
/// private to this user).
std::optional<std::string> ask_resident(const std::string& dir, char request);

/// The listening socket of a resident copy in `dir`, owned by the caller (a copy that still
/// answers there makes it fail: the channel is taken).
Outcome<int> listen_for_control(const std::string& dir);

/// Accepts one connection: a non-blocking socket, or -1 when none is waiting or the peer
/// is not this user (that connection is closed at once). The resident copy is the
/// tracer of its clients, so it never waits on one: requests are read when they come.
int accept_client(int listener);

/// The request byte sent on `client`: the byte, kNoRequestYet while none has come, or
/// kClientGone when the peer closed or failed.
inline constexpr int kNoRequestYet = -2;
inline constexpr int kClientGone = -1;
int take_request(int client);

/// Sends `answer` (short: it fits the socket's buffer) and closes the connection.
void answer_request(int client, std::string_view answer);

/// The socket's path inside the channel directory.
std::string control_socket_path(const std::string& dir);

}  // namespace platform::linux_capture
