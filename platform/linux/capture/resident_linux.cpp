#include "platform/linux/capture/resident_linux.h"
#include "platform/linux/capture/tracer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/linux/capture/capture_path.h"
#include "platform/linux/capture/control_channel.h"
#include "platform/linux/capture/linux_dos.h"

namespace platform::linux_capture {
namespace {

void write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// Messages between the installing run and the new resident copy, one line each.
constexpr std::string_view kReady = "ready";
constexpr std::string_view kPathLine = "path";  // followed by the name of the capture path
constexpr std::string_view kNeedShell = "shell";
constexpr std::string_view kGo = "go\n";
// Seconds a connected client may take to send its request.
constexpr std::time_t kClientPatience = 5;

/// `answer` followed by what the log lost, when it lost anything.
std::string with_report(std::string answer, const capture::LogBuffer& log, LinuxDos& dos) {
  std::string report = capture::loss_report(log, dos);
  if (!report.empty()) answer += kReportMark + report;
  return answer;
}

std::string private_request(capture::LogBuffer& log, LinuxDos& dos, std::uint8_t al) {
  std::string said;
  dos.collect_stdout(&said);
  capture::CallerRegs regs;
  regs.AX = capture::CallerRegs::ax(capture::kPrivateFunction, al);
  static_cast<void>(capture::private_function(log, dos, regs));
  dos.collect_stdout(nullptr);
  // Disabling ends a stretch of logging: the user hears then what did not reach the log.
  return al == capture::kDisableLogging ? with_report(said, log, dos) : said;
}

void close_all_but(int keep, int also_keep, int log_fd) {
  std::vector<int> open_fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') open_fds.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
  for (int fd : open_fds) {
    if (fd > 2 && fd != keep && fd != also_keep && fd != log_fd) close(fd);
  }
}

/// Cuts the resident copy loose from the run that installed it: the root as working
/// directory, the standard handles on /dev/null, and nothing else of the run's open.
void detach_from_installer(const capture::Resident& resident, int ready_fd, int go_fd) {
  if (chdir("/") != 0) {
    // The root is always there; the log name is absolute anyway.
  }
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(null_fd);
  }
  // Nothing the installing run had open may stay open here for as long as the copy is
  // resident: a pipe read to its end (a script's `$(vigilux log)`) would never end.
  close_all_but(ready_fd, go_fd, resident.log.held_handle ? *resident.log.held_handle : -1);
}

/// Opens the capture path and attaches it to `shell`, or, where that is refused, to the
/// installing process once it allows it (it then becomes a new shell). Tells the
/// installing run each step on `ready_fd`; null (the reason told) when tracing fails.
std::unique_ptr<CapturePath> start_tracing(capture::Resident& resident, LinuxDos& dos, pid_t shell,
                                           pid_t installer, int ready_fd, int go_fd) {
  Outcome<std::unique_ptr<CapturePath>> opened =
      open_capture_path({resident.filter, resident.log, dos}, TraceMode::syscall_stops);
  if (!opened.ok()) {
    write_all(ready_fd, opened.why() + "\n");
    return nullptr;
  }
  std::unique_ptr<CapturePath> tracer = std::move(opened.value());
  write_all(ready_fd, std::string(kPathLine) + " " + std::string(tracer->name()) + "\n");
  Status attached = tracer->attach(shell);
  if (!attached.ok()) {
    write_all(ready_fd, std::string(kNeedShell) + " " + std::to_string(getpid()) + "\n");
    // Without the go-ahead the shell's refusal is the reason told.
    if (read_line(go_fd) + "\n" == kGo) attached = tracer->attach(installer);
    if (!attached.ok()) {
      write_all(ready_fd, attached.why() + "\n");
      return nullptr;
    }
  }
  return tracer;
}

/// Answers one request of the control channel; `ending` is set by a removal.
void serve_request(int socket, int request, capture::Resident& resident, LinuxDos& dos, CapturePath& tracer,
                   bool& ending) {
  switch (request) {
    case kAskPresence:
      answer_request(socket, kPresenceAnswer);
      break;
    case kAskFlush:
      answer_request(socket, private_request(resident.log, dos, capture::kFlushLog));
      break;
    case kAskDisable:
      answer_request(socket, private_request(resident.log, dos, capture::kDisableLogging));
      break;
    case kAskEnable:
      answer_request(socket, private_request(resident.log, dos, capture::kEnableLogging));
      break;
    case kAskRemove: {
      // The last records reach the log before the answer, so that it can say what was lost.
      tracer.drain();
      capture::finish_log(resident.log, dos);
      // The calls the capture path could not record are told with the log's losses.
      std::string answer = with_report(std::string(kRemovedAnswer), resident.log, dos);
      for (const std::string& line : tracer.unrecorded()) {
        if (answer.find(kReportMark) == std::string::npos) answer += kReportMark;
        answer += line + "\n";
      }
      answer_request(socket, answer);
      ending = true;
      break;
    }
    default:
      answer_request(socket, "");
      break;
  }
}

/// Lets the traced processes run and serves the control channel, until removal, SIGTERM
/// or SIGINT (on `signals`), or the end of every traced process.
void serve_until_removed(capture::Resident& resident, LinuxDos& dos, CapturePath& tracer, int listener,
                         int signals) {
  struct Client {
    int socket;
    std::time_t since;
  };
  std::vector<Client> clients;
  bool ending = false;
  while (!ending) {
    // Once every traced process has ended nothing more can be captured: the copy ends
    // as at removal, records flushed, instead of lingering unreachable by any shell.
    if (!tracer.step(false)) break;
    std::vector<pollfd> watch{{listener, POLLIN, 0}, {signals, POLLIN, 0}};
    for (const Client& c : clients) watch.push_back({c.socket, POLLIN, 0});
    if (tracer.wake_fd() >= 0) watch.push_back({tracer.wake_fd(), POLLIN, 0});
    // Every tracee stop signals us; BPF events wake us only when urgent or when the ring
    // fills: the timeout bounds how long a batch of calls waits to be logged.
    int ready = poll(watch.data(), watch.size(), 200);
    if (ready < 0 && errno != EINTR) break;
    if (watch[1].revents & POLLIN) {
      signalfd_siginfo info{};
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) ending = true;
      }
    }
    std::time_t now = std::time(nullptr);
    for (std::size_t i = 0; i < clients.size();) {
      int request = take_request(clients[i].socket);
      // A client that says nothing for long is dropped, so none can pile up.
      if (request == kNoRequestYet && now - clients[i].since < kClientPatience) {
        ++i;
        continue;
      }
      if (request >= 0) {
        serve_request(clients[i].socket, request, resident, dos, tracer, ending);
      } else {
        close(clients[i].socket);
      }
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (watch[0].revents & POLLIN) {
      for (int c = accept_client(listener); c >= 0; c = accept_client(listener)) {
        clients.push_back({c, now});
      }
    }
  }
  for (const Client& c : clients) close(c.socket);
}

/// The resident copy: traces `shell` (or the installing process) and serves the control
/// channel until removed or ended by SIGTERM. Never returns to the caller's code: the
/// result is the exit status.
int resident_main(std::unique_ptr<capture::Resident> resident, pid_t shell, pid_t installer,
                  int ready_fd, int go_fd, const std::string& dir) {
  detach_from_installer(*resident, ready_fd, go_fd);
  const Outcome<int> listening = listen_for_control(dir);
  if (!listening.ok()) {
    write_all(ready_fd, (ask_resident(dir, kAskPresence) ? std::string("loaded") : listening.why()) + "\n");
    return 1;
  }
  const int listener = listening.value();
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);

  LinuxDos dos;
  std::unique_ptr<CapturePath> tracer = start_tracing(*resident, dos, shell, installer, ready_fd, go_fd);
  if (!tracer) {
    unlink(control_socket_path(dir).c_str());
    return 1;
  }
  write_all(ready_fd, std::string(kReady) + "\n");
  close(ready_fd);
  close(go_fd);

  serve_until_removed(*resident, dos, *tracer, listener, signals);
  // Whatever ends the copy, the records it holds and those still on their way to it
  // reach the log first.
  tracer->drain();
  capture::finish_log(resident->log, dos);
  close(listener);
  unlink(control_socket_path(dir).c_str());
  tracer->detach_all();
  return 0;
}

bool allocate_and_free() {
  void* block = std::malloc(1024);
  if (block == nullptr) return false;
  std::free(block);
  return true;
}

// The one-command form's SIGTERM and SIGHUP handler leaves the signal here: a handler
// has no other place to put it.
volatile std::sig_atomic_t g_terminate = 0;
void on_terminate(int signal_number) { g_terminate = signal_number; }

// After the DOS usage: the one-command form (scripts and tests capture one command line
// and need to find how; what a redirection carries is logged only on request), then the
// Linux words beside the DOS switches.
constexpr std::string_view kMoreUsage =
    "VIGILUX Filename -- command [arguments] : log one command, then unload.\n"
    "VIGILUX_STDIO=files : log standard input, output and error that are files as those files.\n"
    "\n-u, -d, -e serve as /U, /D, /E; --help, -? or /? shows this text, --version the version;\n"
    "\"--\" before the filename takes it as a name even when it starts with \"/\" or \"-\".\n";

// One command line for both Linux forms: words and refusals as Linux programs have them.
constexpr capture::CommandLine kLinuxCommandLine{
    .refusals_on_stderr = true, .linux_words = true, .more_usage = kMoreUsage};

}  // namespace

capture::CommandLine ResidentClient::command_line() const { return kLinuxCommandLine; }
capture::CommandLine OneCommandRun::command_line() const { return kLinuxCommandLine; }

std::uint16_t ResidentClient::control_call(std::uint16_t, std::uint16_t cx) {
  std::string dir = control_directory();
  if (cx == capture::kRemove) {
    std::optional<std::string> answer = ask_resident(dir, kAskRemove);
    if (!answer || answer->substr(0, answer->find(kReportMark)) != kRemovedAnswer) return capture::kRefusedOwner;
    print_answer(answer->substr(kRemovedAnswer.size()));
    return capture::kRemoved;
  }
  std::optional<std::string> answer = ask_resident(dir, kAskPresence);
  return answer && *answer == kPresenceAnswer ? capture::resident_signature : 0;
}

bool ResidentClient::private_call(std::uint8_t al) {
  char request = al == capture::kDisableLogging  ? kAskDisable
                 : al == capture::kEnableLogging ? kAskEnable
                 : al == capture::kFlushLog      ? kAskFlush
                                                 : 0;
  if (request == 0) return false;
  std::optional<std::string> said = ask_resident(control_directory(), request);
  if (!said) return false;
  // The resident copy's words to "handle 1 of the caller" are printed here.
  print_answer(*said);
  return true;
}

void ResidentClient::print_answer(std::string_view answer) {
  std::size_t mark = answer.find(kReportMark);
  write_stdout(answer.substr(0, mark));
  if (mark == std::string_view::npos) return;
  loss_report_ = answer.substr(mark + 1);
}

std::uint16_t ResidentClient::own_psp() { return static_cast<std::uint16_t>(getpid()); }
bool ResidentClient::heap_test() { return allocate_and_free(); }

void ResidentClient::write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void ResidentClient::write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool ResidentClient::may_go_resident() {
  const Status possible = capture_path_possible();
  if (possible.ok()) return true;
  write_stderr("Could not load VIGILUX.\n" + possible.why() + "\n");
  return false;
}

int ResidentClient::go_resident(std::unique_ptr<capture::Resident> resident) {
  // Every way of not going resident leaves no new log behind.
  auto refused = [&resident] {
    if (resident->log.held_handle) remove_unused_new_log(resident->log.log_file_name, *resident->log.held_handle);
    return 1;
  };
  std::string dir = control_directory();
  if (const Status prepared = prepare_private_directory(dir); !prepared.ok()) {
    write_stderr(prepared.why() + "\n");
    return refused();
  }
  int ready[2], go[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return refused();
  if (pipe2(go, O_CLOEXEC) != 0) return refused();
  pid_t installer = getpid();
  pid_t shell = getppid();
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    write_stderr(std::string(std::strerror(errno)) + "\n");
    return refused();
  }
  if (child == 0) {
    close(ready[0]);
    close(go[1]);
    setsid();
    // Twice forked: the resident copy is nobody's child, and no terminal's.
    if (fork() != 0) _exit(0);
    _exit(resident_main(std::move(resident), shell, installer, ready[1], go[0], dir));
  }
  close(ready[1]);
  close(go[0]);
  waitpid(child, nullptr, 0);
  std::string answer = read_line(ready[0]);
  if (answer.rfind(std::string(kPathLine) + " ", 0) == 0) {
    write_stderr("VIGILUX: capturing with " + answer.substr(kPathLine.size() + 1) + "\n");
    answer = read_line(ready[0]);
  }
  if (answer.rfind(std::string(kNeedShell) + " ", 0) == 0) {
    // Where the system lets only ancestors trace, this run allows the resident copy, and
    // only it, to trace the shell it is about to become.
    long resident_pid = std::atol(answer.c_str() + kNeedShell.size() + 1);
    prctl(PR_SET_PTRACER, resident_pid, 0, 0, 0);
    write_all(go[1], kGo);
    answer = read_line(ready[0]);
    if (answer == kReady) {
      close(ready[0]);
      close(go[1]);
      const char* user_shell = std::getenv("SHELL");
      std::string program = user_shell != nullptr && *user_shell != '\0' ? user_shell : "/bin/sh";
      write_stdout("VIGILUX: a captured shell starts; leave it with exit.\n");
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      write_stderr(program + ": " + std::strerror(errno) + "\n");
      return 1;
    }
  }
  close(ready[0]);
  close(go[1]);
  if (answer == kReady) return 0;
  if (answer == "loaded") {
    // Another install won the race for the channel.
    write_stderr("VIGILUX already loaded.\n");
    return refused();
  }
  write_stderr("Could not load VIGILUX.\n");
  if (!answer.empty()) write_stderr(answer + "\n");
  return refused();
}

OneCommandRun::OneCommandRun(std::vector<std::string> command) : command_(std::move(command)) {
  struct sigaction term{};
  term.sa_handler = on_terminate;
  sigaction(SIGTERM, &term, nullptr);
  sigaction(SIGHUP, &term, nullptr);
}

std::uint16_t OneCommandRun::own_psp() { return static_cast<std::uint16_t>(getpid()); }
bool OneCommandRun::heap_test() { return allocate_and_free(); }

void OneCommandRun::write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void OneCommandRun::write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool OneCommandRun::may_go_resident() {
  const Status possible = capture_path_possible();
  if (possible.ok()) return true;
  write_stderr("VIGILUX: " + possible.why() + "\n");
  return false;
}

int OneCommandRun::go_resident(std::unique_ptr<capture::Resident> resident) {
  LinuxDos dos;
  Outcome<std::unique_ptr<CapturePath>> opened = open_capture_path({resident->filter, resident->log, dos}, TraceMode::seccomp);
  if (!opened.ok()) {
    write_stderr("VIGILUX: " + opened.why() + "\n");
    if (resident->log.held_handle) remove_unused_new_log(resident->log.log_file_name, *resident->log.held_handle);
    return 1;
  }
  std::unique_ptr<CapturePath> tracer = std::move(opened.value());
  write_stderr("VIGILUX: capturing with " + std::string(tracer->name()) + "\n");
  std::fflush(nullptr);
  if (g_terminate != 0) {
    // Ended while the capture was set up: the command is not started at all.
    capture::finish_log(resident->log, dos);
    write_stderr(capture::loss_report(resident->log, dos));
    return 128 + g_terminate;
  }
  if (const Status spawned = tracer->spawn(command_); !spawned.ok()) {
    const std::string program = find_program(command_[0]);
    const int status = access(program.c_str(), X_OK) == 0 ? 126 : not_started_status(errno);
    write_stderr(command_[0] + ": " + spawned.why() + "\n");
    capture::finish_log(resident->log, dos);
    write_stderr(capture::loss_report(resident->log, dos));
    return status;
  }
  // Keyboard signals are the command's; SIGTERM, or the terminal going away, ends the
  // capture after a last flush.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  while (g_terminate == 0 && tracer->step(true)) {
  }
  // The signal that ends the capture is the command's too (`timeout 60 vigilux LOG --
  // make`): under ptrace it could not run on untraced anyway, and under BPF it would run
  // on uncaptured, unseen.
  if (g_terminate != 0) tracer->signal_spawned(g_terminate);
  // What the command did just before the signal may still be on its way to us.
  tracer->drain();
  capture::finish_log(resident->log, dos);
  std::string report = capture::loss_report(resident->log, dos);
  write_stderr(report);
  // Calls the capture path saw but could not record are said as well.
  std::vector<std::string> unrecorded = tracer->unrecorded();
  for (const std::string& line : unrecorded) write_stderr(line + "\n");
  tracer->end_with_process();
  if (g_terminate != 0) return 128 + g_terminate;
  std::optional<int> status = tracer->spawned_status();
  if (!status) return 127;
  int command_status = 1;
  if (WIFEXITED(*status)) command_status = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) command_status = 128 + WTERMSIG(*status);
  // A command that did well under a capture that lost records is no success of the run.
  return command_status == 0 && (!report.empty() || !unrecorded.empty()) ? 1 : command_status;
}

}  // namespace platform::linux_capture
