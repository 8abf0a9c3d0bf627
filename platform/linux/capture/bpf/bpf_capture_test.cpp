// What the translation gets from a BPF event: only what the kernel copied, each copy at
// the address the program had it at, and the paths the kernel walk gave.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "capture/io_filter.h"
#include "capture/log_buffer.h"
#include "platform/linux/capture/bpf/bpf_capture.h"

#include <bpf/btf.h>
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
  EXPECT_FALSE(view.fd_is_regular(9));

  // What the open made is a regular file: told of that descriptor alone.
  ev.e->flags = (ev.e->flags & ~VX_F_RESULT_DIR) | VX_F_RESULT_REGULAR;
  EventView file_view(*ev.e, ev.size, openat_plan(), nullptr, 0);
  EXPECT_TRUE(file_view.fd_is_regular(9));
  EXPECT_FALSE(file_view.fd_is_directory(9));
  EXPECT_FALSE(file_view.fd_is_regular(7));
}

// What the kernel found each descriptor argument to be, when the call was made: the
// flags of argument i answer for the descriptor in args[i].
TEST(EventView, DescriptorArgumentsAreAsTheKernelFoundThem) {
  Event ev;
  ev.e->kind = VX_EV_ENTER;
  ev.e->args[0] = 5;  // open, a file
  ev.e->args[1] = 6;  // open, a pipe
  ev.e->args[2] = 7;  // not open
  ev.e->flags = VX_F_FD_EXISTS | (VX_F_FD_EXISTS << 1) | (VX_F_FD_CHANNEL << 1);
  EventView view(*ev.e, ev.size, vx_plan{}, nullptr, 0);
  EXPECT_TRUE(view.fd_exists(5));
  EXPECT_FALSE(view.fd_is_channel(5));
  EXPECT_TRUE(view.fd_exists(6));
  EXPECT_TRUE(view.fd_is_channel(6));
  EXPECT_FALSE(view.fd_exists(7));
  EXPECT_FALSE(view.fd_is_channel(8)) << "a descriptor the event says nothing of";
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

// What the child in a PID namespace of its own found, as its exit status.
enum NamespaceRun { kRunAsExpected = 0, kNoNamespace = 10, kNotLoaded, kNotRefused, kNotSpawned, kNotSaid, kHung };

int capture_in_own_namespace() {
  if (unshare(CLONE_NEWPID) != 0) return kNoNamespace;
  pid_t first = fork();
  if (first < 0) return kNoNamespace;
  if (first > 0) {
    int status = 0;
    waitpid(first, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The first process of the new namespace, under the outer /proc. A capture that waits
  // for ever is ended here: the test fails instead of hanging. (The first process of a
  // namespace is not ended by a signal it has no handler for.)
  signal(SIGALRM, [](int) { _exit(kHung); });
  alarm(60);
  if (bpf_follows_these_processes().ok()) _exit(kNotRefused);
  // Loaded regardless, as a check that let it through would: the command, which the
  // kernel knows by another number, is never seen, and the capture must still end.
  capture::FilterState filter;
  capture::LogBuffer log;
  LinuxDos dos;
  Outcome<std::unique_ptr<CapturePath>> opened = open_bpf_capture({filter, log, dos}, TraceMode::seccomp);
  if (!opened.ok()) _exit(kNotLoaded);
  CapturePath* path = opened.value().get();
  if (!path->spawn({"/bin/true"}).ok()) _exit(kNotSpawned);
  while (path->step(true)) {
  }
  std::optional<int> status = path->spawned_status();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) _exit(kNotSpawned);
  for (const std::string& line : path->unrecorded()) {
    if (line.find("the BPF programs never saw the command run") != std::string::npos) _exit(kRunAsExpected);
  }
  _exit(kNotSaid);
}

TEST(BpfCapture, ACommandTheKernelKnowsByAnotherNumberIsToldAndEndsTheCapture) {
  if (const Status usable = bpf_capture_usable(); !usable.ok())
    GTEST_SKIP() << "the BPF path cannot run here: " << usable.why();
  if (std::string lacks = bpf_kernel_lacks(); !lacks.empty()) GTEST_SKIP() << "the BPF " << lacks;
  const Status follows = bpf_follows_these_processes();
  EXPECT_TRUE(follows.ok()) << follows.why();
  pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) _exit(capture_in_own_namespace());
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "a PID namespace cannot be made here";
  EXPECT_NE(kNotRefused, WEXITSTATUS(status)) << "the check let BPF follow another namespace's processes";
  EXPECT_NE(kNotLoaded, WEXITSTATUS(status)) << "the programs could not be loaded in the namespace";
  EXPECT_NE(kNotSpawned, WEXITSTATUS(status)) << "the command did not run, or its status was lost";
  EXPECT_NE(kNotSaid, WEXITSTATUS(status)) << "the unseen command was not told";
  EXPECT_NE(kHung, WEXITSTATUS(status)) << "the capture did not end";
  EXPECT_EQ(kRunAsExpected, WEXITSTATUS(status));
}

/// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

/// What the descriptors of process `pid` refer to.
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return targets;
}

TEST(BpfCapture, WhatIsLeftToUndoAfterTheRunHoldsOnlyTheKernelObjectsAndEndsAfterIt) {
  if (const Status usable = bpf_capture_usable(); !usable.ok())
    GTEST_SKIP() << "the BPF path cannot run here: " << usable.why();
  if (std::string lacks = bpf_kernel_lacks(); !lacks.empty()) GTEST_SKIP() << "the BPF " << lacks;
  int report[2];
  ASSERT_EQ(0, pipe(report));
  pid_t run = fork();
  ASSERT_LE(0, run);
  if (run == 0) {
    // A run that captures one command and ends, as the one-command form does; it
    // tells what the process left behind holds, one descriptor target a line.
    close(report[0]);
    capture::FilterState filter;
    capture::LogBuffer log;
    LinuxDos dos;
    Outcome<std::unique_ptr<CapturePath>> opened = open_bpf_capture({filter, log, dos}, TraceMode::seccomp);
    if (!opened.ok() || !opened.value()->spawn({"/bin/true"}).ok()) _exit(2);
    CapturePath* path = opened.value().get();
    while (path->step(true)) {
    }
    path->drain();
    path->end_with_process();
    std::vector<pid_t> left = children_of(getpid());
    std::string said;
    for (pid_t pid : left) {
      said += "process " + std::to_string(pid) + "\n";
      for (const std::string& target : descriptor_targets(pid)) said += target + "\n";
    }
    if (write(report[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(3);
    _exit(0);
  }
  close(report[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(run, waitpid(run, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run failed: " << status;
  // The run's read end reached its end: nothing left behind holds the pipe's write end.
  std::istringstream lines(said);
  std::string line;
  std::vector<pid_t> left;
  std::vector<std::string> held;
  while (std::getline(lines, line)) {
    if (line.rfind("process ", 0) == 0) {
      left.push_back(std::stoi(line.substr(8)));
    } else {
      held.push_back(line);
    }
  }
  ASSERT_EQ(1u, left.size()) << said;
  int links = 0;
  for (const std::string& target : held) {
    EXPECT_TRUE(target.rfind("anon_inode:bpf", 0) == 0 || target.find("pidfd") != std::string::npos)
        << "left holding " << target;
    if (target == "anon_inode:bpf_link") ++links;
  }
  EXPECT_EQ(5, links) << "the programs' links are held until the run has ended";
  // Once the run has ended, what it left behind ends too (bounded: a hang fails).
  int left_behind = static_cast<int>(syscall(SYS_pidfd_open, left[0], 0));
  if (left_behind >= 0) {
    pollfd ended{left_behind, POLLIN, 0};
    EXPECT_EQ(1, poll(&ended, 1, 30000)) << "process " << left[0] << " is still there";
    close(left_behind);
  }
}

/// A BTF file describing a kernel that has the tracepoints, enum values and typedefs
/// named, and nothing else.
std::string write_btf(const std::string& where, const std::vector<std::string>& typedefs,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& enums) {
  btf* types = btf__new_empty();
  int integer = btf__add_int(types, "int", 4, BTF_INT_SIGNED);
  for (const std::string& name : typedefs) btf__add_typedef(types, name.c_str(), integer);
  for (const auto& [name, values] : enums) {
    btf__add_enum(types, name.c_str(), 4);
    int value = 0;
    for (const std::string& v : values) btf__add_enum_value(types, v.c_str(), value++);
  }
  std::uint32_t size = 0;
  const void* raw = btf__raw_data(types, &size);
  std::string path = where + "/vmlinux";
  suite_test::write_file(path, std::string(static_cast<const char*>(raw), size));
  btf__free(types);
  return path;
}

TEST(BpfKernelCheck, NamesWhatTheKernelLacks) {
  suite_test::TempDir dir("bpf-btf");
  const std::vector<std::string> tracepoints = {"btf_trace_sys_enter", "btf_trace_sys_exit",
                                                "btf_trace_sched_process_fork", "btf_trace_sched_process_exec",
                                                "btf_trace_sched_process_exit"};
  const std::vector<std::string> helpers = {"BPF_FUNC_unspec", "BPF_FUNC_get_current_task_btf",
                                            "BPF_FUNC_task_pt_regs", "BPF_FUNC_loop"};
  struct Case {
    const char* what;
    std::vector<std::string> typedefs;
    std::vector<std::pair<std::string, std::vector<std::string>>> enums;
    std::string said;  ///< "" for a kernel that has it all
  };
  std::vector<std::string> no_exit_tracepoint(tracepoints.begin(), tracepoints.end() - 1);
  const Case cases[] = {
      {"everything", tracepoints, {{"bpf_map_type", {"BPF_MAP_TYPE_RINGBUF"}}, {"bpf_func_id", helpers}}, ""},
      {"a 5.15 kernel: no bpf_loop, one tracepoint missing",
       no_exit_tracepoint,
       {{"bpf_map_type", {"BPF_MAP_TYPE_HASH", "BPF_MAP_TYPE_RINGBUF"}},
        {"bpf_func_id", {"BPF_FUNC_get_current_task_btf", "BPF_FUNC_task_pt_regs"}}},
       "programs need what this kernel lacks: the sched_process_exit tracepoint, bpf_loop (Linux 5.17)"},
      {"no ring buffer and no helper lists",
       tracepoints,
       {{"bpf_map_type", {"BPF_MAP_TYPE_HASH"}}},
       "programs need what this kernel lacks: the BPF ring buffer (Linux 5.8), bpf_get_current_task_btf (Linux 5.11), "
       "bpf_task_pt_regs (Linux 5.15), bpf_loop (Linux 5.17)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = dir / std::to_string(n++);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    EXPECT_EQ(c.said, bpf_kernel_lacks(write_btf(folder, c.typedefs, c.enums).c_str()));
  }
  EXPECT_EQ("programs need a kernel with BTF (" + dir / "none" + " is missing)",
            bpf_kernel_lacks((dir / "none").c_str()));
  suite_test::write_file(dir / "garbage", "not BTF at all, nor an ELF file");
  std::string garbage = bpf_kernel_lacks((dir / "garbage").c_str());
  EXPECT_EQ(0u, garbage.rfind("programs cannot read the kernel's BTF (" + dir / "garbage" + ": ", 0)) << garbage;
  // The kernel these tests run on, on a machine where the BPF path is expected to run.
  struct stat st{};
  if (stat(kKernelBtfPath, &st) == 0) {
    EXPECT_EQ("", bpf_kernel_lacks()) << "this kernel";
  }
}

}  // namespace
}  // namespace platform::linux_capture
