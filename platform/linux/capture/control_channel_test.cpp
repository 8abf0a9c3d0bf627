/*
 * Runs the control channel against real directories and sockets: which directories it accepts, and
 * how a listener and its clients exchange requests. Each test gets its own temporary base, in
 * which the channel directory is named but not yet made.
 */
#include "platform/linux/capture/control_channel.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace platform::linux_capture {
namespace {

class ChannelDir : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialised in
  // declaration order.
  suite_test::TempDir scratch_{"vigilux-channel"};
  std::string base_ = scratch_.path();
  std::string dir_ = base_ + "/run";
};

TEST_F(ChannelDir, PrivateDirectoryIsMadeOrRefused) {
  const Status made = prepare_private_directory(dir_);
  ASSERT_TRUE(made.ok()) << made.why();
  struct stat st{};
  ASSERT_EQ(0, stat(dir_.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_TRUE(prepare_private_directory(dir_).ok());  // already there and private

  struct Case {
    const char* what;
    std::string path;
  };
  std::string open_dir = base_ + "/open";
  mkdir(open_dir.c_str(), 0755);
  // The umask can strip bits from mkdir's mode: under 077 the directory would come out 0700 and be
  // accepted.
  chmod(open_dir.c_str(), 0755);
  std::string link = base_ + "/link";
  // The target is private, so only being a link can get this path refused.
  symlink(dir_.c_str(), link.c_str());
  std::string file = base_ + "/file";
  close(creat(file.c_str(), 0600));
  const Case refused[] = {
      {"others may enter", open_dir},
      {"a link to a private directory", link},
      {"a plain file", file},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const Status refusal = prepare_private_directory(c.path);
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.why().rfind(c.path + ": ", 0), 0u) << refusal.why();
    EXPECT_FALSE(ask_resident(c.path, kAskPresence).has_value());
  }
}

TEST_F(ChannelDir, RequestsAreAnsweredAndTheChannelCannotBeTakenTwice) {
  ASSERT_TRUE(prepare_private_directory(dir_).ok());
  EXPECT_FALSE(ask_resident(dir_, kAskPresence).has_value());  // nobody there yet
  const Outcome<int> listening = listen_for_control(dir_);
  ASSERT_TRUE(listening.ok()) << listening.why();
  const int listener = listening.value();

  // A server that never waits on its client, as the resident copy serves.
  std::thread server([listener] {
    int served = 0;
    // The third client is the presence probe inside the second listen_for_control, which must be
    // answered for that call to fail.
    while (served < 3) {
      pollfd watch{listener, POLLIN, 0};
      poll(&watch, 1, 5000);
      int client = accept_client(listener);
      if (client < 0) continue;
      int request = kNoRequestYet;
      // The accepted socket does not block, and its byte may arrive after the connection does.
      suite_test::wait_until([&] { return (request = take_request(client)) != kNoRequestYet; });
      // Other requests are echoed, so the "D" expected below shows which byte arrived.
      answer_request(client, request == kAskPresence ? std::string(kPresenceAnswer) : std::string(1, static_cast<char>(request)));
      ++served;
    }
  });
  EXPECT_EQ(std::string(kPresenceAnswer), ask_resident(dir_, kAskPresence));
  EXPECT_EQ("D", ask_resident(dir_, kAskDisable));
  // A second copy finds the channel answering and does not take it over.
  const Outcome<int> second = listen_for_control(dir_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ("the control channel is in use", second.why());
  server.join();
  close(listener);
}

}  // namespace
}  // namespace platform::linux_capture
