// A file-heavy workload for timing capture tools: PROCS processes, each ROUNDS rounds of
// create, sixteen 4 KB writes, a seek, sixteen reads, a positioned read, a close, a
// directory listing and a delete, in a directory of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int work(const std::string& dir, int rounds) {
  std::array<char, 4096> block{};
  mkdir(dir.c_str(), 0755);
  std::string name = dir + "/work.dat";
  for (int r = 0; r < rounds; ++r) {
    int fd = open(name.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0) return 1;
    for (int i = 0; i < 16; ++i) {
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    lseek(fd, 0, SEEK_SET);
    for (int i = 0; i < 16; ++i) {
      if (read(fd, block.data(), block.size()) < 0) return 1;
    }
    if (pread(fd, block.data(), 512, 8192) < 0) return 1;
    close(fd);
    if (DIR* d = opendir(dir.c_str())) {
      while (readdir(d) != nullptr) {
      }
      closedir(d);
    }
    unlink(name.c_str());
  }
  rmdir(dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: capture_workload DIR PROCS ROUNDS\n");
    return 2;
  }
  mkdir(argv[1], 0755);
  int procs = std::atoi(argv[2]);
  int rounds = std::atoi(argv[3]);
  for (int p = 0; p < procs; ++p) {
    if (fork() == 0) _exit(work(std::string(argv[1]) + "/p" + std::to_string(p), rounds));
  }
  int failed = 0;
  for (int p = 0; p < procs; ++p) {
    int status = 0;
    wait(&status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
