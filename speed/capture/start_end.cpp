// What a capture adds before its command starts and after it ends, beside ptrace and no
// capture: `start_end [--runs N] VIGILUX...` runs a small program (itself, in another mode)
// that notes when its main begins and when it is about to return, for 0, 10 and 300 ms
// of sleep between the two, under each path in turn, N times (10 unless told; interleaved,
// so that a change of load on the machine falls on every path alike). Given several
// builds of VIGILUX (one before a change, one after), it runs each one's two paths side
// by side. Start is from the moment
// the run is launched to the program's first line, end from its last to the moment the
// launcher sees the run's status. Prints the median (and the least) of each in ms.
// Runs are 0.6 s apart: a BPF capture that begins within a fraction of a second of
// another's end can wait in the kernel for the tracepoints to settle, a cost of captures
// that follow each other closely, not of one (speed/capture/bpf_cost.sh says more).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int program(int ms, const char* stamps) {
  const long long start = now_ns();
  if (ms > 0) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  std::FILE* f = std::fopen(stamps, "w");
  if (f == nullptr) return 1;
  const long long end = now_ns();
  const bool written = std::fprintf(f, "%lld %lld\n", start, end) > 0;
  return std::fclose(f) == 0 && written ? 0 : 1;
}

struct Times {
  std::vector<double> start, end;
};

/// One run: false when it could not be made or its program said nothing.
bool run(const std::vector<std::string>& argv, const char* path, Times& into, const std::string& stamps) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VIGILUX_CAPTURE=", 16) != 0) env_text.emplace_back(*e);
  }
  if (path != nullptr) env_text.push_back(std::string("VIGILUX_CAPTURE=") + path);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::remove(stamps.c_str());
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const long long launched = now_ns();
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (failed != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  const long long ended = now_ns();
  std::FILE* f = std::fopen(stamps.c_str(), "r");
  if (f == nullptr) return false;
  long long start = 0, end = 0;
  const bool read = std::fscanf(f, "%lld %lld", &start, &end) == 2;
  std::fclose(f);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  into.start.push_back(static_cast<double>(start - launched) / 1e6);
  into.end.push_back(static_cast<double>(ended - end) / 1e6);
  return true;
}

std::string figure(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.1f (%.1f)", v[v.size() / 2], v.front());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--program") == 0) return program(std::atoi(argv[2]), argv[3]);
  int runs = 10;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
    runs = std::atoi(argv[2]);
    first = 3;
  }
  if (first >= argc || runs < 1) {
    std::fprintf(stderr, "usage: start_end [--runs N] VIGILUX...\n");
    return 2;
  }
  char folder[] = "/tmp/start_end.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string dir = folder, stamps = dir + "/stamps", log = dir + "/x.log";
  char me[4096];
  const ssize_t n = readlink("/proc/self/exe", me, sizeof me - 1);
  if (n <= 0) return 1;
  me[n] = '\0';
  struct Column {
    const char* vigilux;  ///< null: no capture
    const char* path;
    std::string label;
  };
  std::vector<Column> columns = {{nullptr, nullptr, "uncaptured"}};
  for (int i = first; i < argc; ++i) {
    std::string ptrace_label = "ptrace", bpf_label = "bpf";
    if (argc - first > 1) {
      const std::string which = std::to_string(i - first + 1);
      ptrace_label.append(" ").append(which);
      bpf_label.append(" ").append(which);
    }
    columns.push_back({argv[i], "ptrace", ptrace_label});
    columns.push_back({argv[i], "bpf", bpf_label});
  }
  std::printf("ms, median (least) of %d runs: start / end\n", runs);
  std::printf("%-16s", "program");
  for (const Column& c : columns) std::printf(" %-24s", c.label.c_str());
  std::printf("\n");
  int status = 0;
  for (int ms : {0, 10, 300}) {
    std::vector<Times> times(columns.size());
    for (int r = 0; r < runs; ++r) {
      for (std::size_t c = 0; c < columns.size(); ++c) {
        std::vector<std::string> command;
        if (columns[c].vigilux != nullptr) command = {columns[c].vigilux, log, "--"};
        command.insert(command.end(), {me, "--program", std::to_string(ms), stamps});
        usleep(600000);
        std::remove(log.c_str());
        if (!run(command, columns[c].path, times[c], stamps)) {
          std::fprintf(stderr, "start_end: a run (%s) did not finish\n", columns[c].label.c_str());
          status = 1;
        }
      }
    }
    char label[32];
    std::snprintf(label, sizeof label, "%d ms program", ms);
    std::printf("%-16s", label);
    for (const Times& t : times) {
      const std::string cell = t.start.empty() ? "-" : figure(t.start) + " / " + figure(t.end);
      std::printf(" %-24s", cell.c_str());
    }
    std::printf("\n");
  }
  std::remove(stamps.c_str());
  std::remove(log.c_str());
  rmdir(dir.c_str());
  return status;
}
