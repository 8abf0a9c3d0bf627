// What the translation gets from a BPF event: only what the kernel copied, each copy at
// the address the program had it at, and the paths the kernel walk gave.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/capture/bpf/bpf_capture.h"
#include "tests/support/files.h"

namespace platform::linux_capture {
namespace {

struct Event {
  std::unique_ptr<vx_event> e = std::make_unique<vx_event>();
  std::size_t size = VX_EVENT_HEADER;
  Event() { std::memset(e.get(), 0, sizeof(vx_event)); }
  /// Appends bytes to the data and returns their length.
  std::uint32_t add(std::string_view bytes) {
    std::memcpy(e->data + (size - VX_EVENT_HEADER), bytes.data(), bytes.size());
    size += bytes.size();
    return static_cast<std::uint32_t>(bytes.size());
  }
};

vx_plan openat_plan() {
  vx_plan p{};
  p.traced = p.at_exit = 1;
  p.name_arg = 1;
  p.dirfd_arg = 0;
  p.word_arg = p.buf_arg = p.selector_arg = -1;
  p.result_fd = 1;
  return p;
}

TEST(EventView, AnswersFromTheCopiesAtTheirAddresses) {
  Event ev;
  ev.e->kind = VX_EV_EXIT;
  ev.e->args[0] = 7;           // dirfd
  ev.e->args[1] = 0x5000;      // the name's address
  ev.e->result = 9;
  ev.e->flags = VX_F_NAME | VX_F_DIR | VX_F_RESULT_PATH | VX_F_RESULT_DIR | (VX_F_FD_EXISTS << 0);
  ev.e->name_len = ev.add(std::string_view("sub/f.txt\0", 10));
  ev.e->dir_len = ev.add(std::string_view("b\0a\0", 4));          // /a/b
  ev.e->buf_len = ev.add(std::string_view("f.txt\0sub\0b\0a\0", 14));  // /a/b/sub/f.txt
  EventView view(*ev.e, ev.size, openat_plan(), nullptr, 0);

  EXPECT_EQ("sub/f.txt", view.read_string(0x5000, 4096).value_or("?"));
  EXPECT_EQ("f.txt", view.read_string(0x5004, 4096).value_or("?"));
  EXPECT_EQ("sub", view.read_string(0x5000, 3).value_or("?"));
  EXPECT_FALSE(view.read_string(0x4FFF, 4096)) << "before the copy";
  EXPECT_FALSE(view.read_string(0x500A, 4096)) << "past the copy";
  std::uint8_t two[2];
  EXPECT_TRUE(view.read(0x5008, two));
  EXPECT_FALSE(view.read(0x5009, two)) << "a read running past the copy";

  EXPECT_EQ("/a/b", view.link("fd/7").value_or("?"));
  EXPECT_FALSE(view.link("cwd")) << "the walk was of the dirfd, not the working directory";
  EXPECT_EQ("/a/b/sub/f.txt", view.link("fd/9").value_or("?"));
  EXPECT_FALSE(view.link("fd/8"));

  EXPECT_TRUE(view.fd_exists(7));
  EXPECT_FALSE(view.fd_exists(3)) << "a descriptor the event says nothing of";
  EXPECT_TRUE(view.fd_is_directory(9));
  EXPECT_FALSE(view.fd_is_directory(7));
}

TEST(EventView, AnEventShorterThanItsLengthsSayGivesNothing) {
  Event ev;
  ev.e->kind = VX_EV_EXIT;
  ev.e->args[1] = 0x5000;
  ev.e->flags = VX_F_NAME;
  ev.e->name_len = ev.add(std::string_view("name\0", 5));
  EventView view(*ev.e, ev.size - 1, openat_plan(), nullptr, 0);
  EXPECT_FALSE(view.read_string(0x5000, 4096));
}

TEST(EventView, TheEntrysCopiesServeTheExit) {
  Event entry;
  entry.e->kind = VX_EV_ENTER;
  entry.e->args[1] = 0x6000;
  entry.e->flags = VX_F_NAME;
  entry.e->name_len = entry.add(std::string_view("/bin/true\0", 10));
  Event exit;
  exit.e->kind = VX_EV_EXIT;
  vx_plan plan = openat_plan();
  EventView view(*exit.e, exit.size, plan, entry.e.get(), entry.size);
  EXPECT_EQ("/bin/true", view.read_string(0x6000, 4096).value_or("?"));
}

TEST(EventView, DotDotAfterALinkIsResolvedAgainstTheWalkedDirectory) {
  const suite_test::TempDir scratch("bpf-view");
  const std::string dir = scratch.path();
  ASSERT_EQ(0, mkdir((dir + "/real").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir + "/real/deep").c_str(), 0700));
  ASSERT_EQ(0, symlink((dir + "/real/deep").c_str(), (dir + "/link").c_str()));
  // The walk of the working directory gave `dir`, components leaf first.
  std::string components;
  for (std::size_t end = dir.size(); end > 0;) {
    std::size_t slash = dir.rfind('/', end - 1);
    components += dir.substr(slash + 1, end - slash - 1);
    components.push_back('\0');
    end = slash;
  }
  Event ev;
  ev.e->kind = VX_EV_ENTER;
  ev.e->flags = VX_F_DIR;
  ev.e->dir_len = ev.add(components);
  vx_plan plan = openat_plan();
  plan.dirfd_arg = -1;  // relative to the working directory
  EventView view(*ev.e, ev.size, plan, nullptr, 0);
  EXPECT_EQ(dir + "/real", view.directory_path(-100, "link/..").value_or("?"))
      << "the link's target's parent, not the folder the text names";
  EXPECT_FALSE(view.directory_path(-100, "missing/.."));
  EXPECT_FALSE(view.directory_path(5, "link/..")) << "no walk of descriptor 5 was made";
}

TEST(PathFromComponents, LeafFirstComponentsMakeAnAbsolutePath) {
  auto path = [](std::string_view bytes) {
    return path_from_components({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  EXPECT_EQ("/", path(""));
  EXPECT_EQ("/tmp", path(std::string_view("tmp\0", 4)));
  EXPECT_EQ("/usr/lib/x86_64-linux-gnu", path(std::string_view("x86_64-linux-gnu\0lib\0usr\0", 25)));
}

}  // namespace
}  // namespace platform::linux_capture
