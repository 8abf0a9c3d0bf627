// File-heavy workloads for timing capture tools.
//   capture_workload DIR PROCS ROUNDS  PROCS processes, each ROUNDS rounds of create,
//       sixteen 4 KB writes, a seek, sixteen reads, a positioned read, a close, a
//       directory listing and a delete, in a directory of its own;
//   capture_workload --reads DIR ROUNDS  one process, ROUNDS rounds of: open a 64 KiB
//       file, read it in 512-byte reads to its end, three seeks each with a read, close,
//       list a folder of five files. Many small calls on a file opened once: what costs
//       a capture most per call. Prints the rounds' own time (the files made beforehand
//       not counted), so that a capture's cost to the program is told from its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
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

int small_reads(const std::string& dir, int rounds) {
  mkdir(dir.c_str(), 0755);
  std::array<char, 65536> content{};
  for (int f = 0; f < 5; ++f) {
    std::string name = dir + "/f" + std::to_string(f) + ".dat";
    int fd = open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 1;
    close(fd);
  }
  const std::string name = dir + "/f0.dat";
  std::array<char, 512> block{};
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    while (read(fd, block.data(), block.size()) > 0) {
    }
    for (off_t at : {off_t{1024}, off_t{30000}, off_t{60000}}) {
      lseek(fd, at, SEEK_SET);
      if (read(fd, block.data(), block.size()) < 0) return 1;
    }
    close(fd);
    if (DIR* d = opendir(dir.c_str())) {
      while (readdir(d) != nullptr) {
      }
      closedir(d);
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("own time %.3f s\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--reads") return small_reads(argv[2], std::atoi(argv[3]));
  if (argc != 4) {
    std::fprintf(stderr, "usage: capture_workload DIR PROCS ROUNDS | --reads DIR ROUNDS\n");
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
