// Real workloads captured by VIGILUX and traced by strace on identical inputs: after the
// mapping rules (tests/capture/strace_rules.h), the opens by kind and name, the bytes and
// write records per file, the closes, deletes, executions and listings must agree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/capture/capture_run.h"
#include "tests/support/process.h"
#include "tests/support/users.h"
#include "tests/capture/strace_rules.h"

namespace capture_test {
namespace {

struct Workload {
  const char* what;
  const char* setup;    ///< makes the inputs in the (empty) workload directory
  const char* command;  ///< run there by /bin/sh, under each tracer
};

const Workload kWorkloads[] = {
    {"an archive made and unpacked",
     "mkdir -p tree/sub && seq 1 20000 > tree/numbers.txt && echo one > tree/sub/one.txt && "
     "echo two > 'tree/sub/with space.txt'",
     // Made the same to the byte in both runs: no time stamps, owners or names in it.
     "tar --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - tree | gzip -n > a.tgz && mkdir out && "
     "tar xzf a.tgz -C out"},
    {"a shell script with redirections, a pipeline and a descriptor above 255",
     "seq 1 500 > in.txt && printf '%s\\n' 'exec 300<in.txt' 'read -u 300 first' "
     "'cat in.txt | sort | uniq > sorted.txt' 'echo \"$first\" >> log.txt' 'wc -l < in.txt > count.txt' "
     "'exec 300<&-' > s.sh",
     "/bin/bash s.sh"},
    {"rm -r of a tree",
     "mkdir -p t/a/b t/c && for i in 1 2 3 4 5; do echo $i > t/a/f$i; echo $i > t/a/b/g$i; done && touch t/c/h",
     "rm -r t"},
    {"a build with a PATH search",
     "mkdir e1 e2 && printf 'int main(void) { return 0; }\\n' > hello.c && "
     "printf 'hello: hello.o\\n\\tcc -o hello hello.o\\nhello.o: hello.c\\n\\tcc -c hello.c\\n' > Makefile",
     "PATH=$PWD/e1:$PWD/e2:/usr/bin:/bin make -s"},
    // cp copies with copy_file_range until it moves nothing: once more per file.
    {"cp -r of a small tree",
     "mkdir -p src/sub && seq 1 30000 > src/numbers.txt && echo one > src/sub/one.txt && : > src/sub/empty.txt",
     "cp -r src dst"},
    {"a python program using dup2", "",
     "/usr/bin/python3 -c 'import os; fd=os.open(\"o.txt\",os.O_WRONLY|os.O_CREAT|os.O_TRUNC); "
     "os.dup2(fd,257); os.write(257,b\"hello\"); os.close(fd); os.write(257,b\"more\"); os.close(257)'"},
    // Files closed by a close_range, and files left for the process's end to close.
    {"a python program leaving files to close_range and to its end", "echo x > i.txt",
     "/usr/bin/python3 -c 'import os; a=os.open(\"i.txt\",os.O_RDONLY); b=os.dup(a); "
     "c=os.open(\"i.txt\",os.O_RDONLY); os.read(c,1); os.closerange(a,b+1); os.open(\"i.txt\",os.O_RDONLY)'"},
    // Writes of 1 MiB that move part of it or nothing (an event loop's full pipe and
    // socket), that fail (a descriptor not open), and that move it all (a file).
    {"big writes that fall short, fail or go whole", "",
     "/usr/bin/python3 -c '\n"
     "import os, socket\n"
     "b = bytes(1 << 20)\n"
     "def put(fd):\n"
     "  try: os.write(fd, b)\n"
     "  except OSError: pass\n"
     "r, w = os.pipe(); os.set_blocking(w, False)\n"
     "s, t = socket.socketpair(); s.setblocking(False)\n"
     "for fd in (w, s.fileno(), 77): put(fd); put(fd)\n"
     "f = os.open(\"big.bin\", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
     "os.write(f, b); os.pwrite(f, b, 10); os.writev(f, [b, b[:1000]]); os.close(f)'"},
    // Pipes, an eventfd and the pipes subprocess makes are no files: only the files'
    // side of a splice through a pipe counts.
    {"a megabyte piped into wc, an eventfd and a splice through a pipe", "seq 1 20000 > in.txt",
     "/usr/bin/python3 -c '\n"
     "import os, subprocess\n"
     "p = subprocess.Popen([\"wc\", \"-c\"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)\n"
     "p.stdin.write(bytes(1 << 20)); p.stdin.close(); p.wait()\n"
     "e = os.eventfd(0); os.eventfd_write(e, 1); os.eventfd_read(e); os.close(e)\n"
     "f = os.open(\"in.txt\", os.O_RDONLY); g = os.open(\"out.bin\", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
     "r, w = os.pipe(); os.splice(f, w, 5000); os.splice(r, g, 5000)\n"
     "for fd in (f, g, r, w): os.close(fd)'"},
    // Each recipe's shell saves its standard output above 9, close-on-exec, for the
    // redirection: the copy's end at the exec closes no file the capture saw opened.
    {"shell pipelines with redirections under make -j",
     "printf 'all: u1 u2 u3 u4 u5 u6 u7 u8\\nu%%:\\n\\tcat /etc/hostname | tr a-z A-Z > $@.txt\\n' > Makefile",
     "make -s -j4"},
    // The shells' copies end while the cats' files are open: they must not end those.
    {"cat beside pipelines into /dev/null", "",
     "for i in $(seq 100); do cat /etc/hostname > /dev/null & : | /bin/true > /dev/null; done; wait"},
    {"a memfd written, sought, read and closed", "",
     "/usr/bin/python3 -c 'import os; f = os.memfd_create(\"m\"); os.write(f, b\"hello\"); os.lseek(f, 0, 0); "
     "os.read(f, 5); os.close(f)'"},
    // rmtree seeks each directory back to its start as it lists it. The rules tell a
    // directory by looking at it after the run: the tree's directories are made again.
    {"shutil.rmtree of a tree", "mkdir -p t/a/b t/c && echo x > t/a/f && echo y > t/a/b/g",
     "/usr/bin/python3 -c 'import shutil; shutil.rmtree(\"t\")' && mkdir -p t/a/b t/c"},
    // $PROBE is the capture probe: a listing by the legacy getdents, and calls that fail
    // before they reach a file (an exec with unreadable arguments, a delete through a
    // descriptor that is not open).
    {"the legacy getdents and calls that reach no file", "", "$PROBE old-listing . && $PROBE no-file ."},
};

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return files;
}

TEST(StraceDifferential, WorkloadsAgreeCallByCallKind) {
  for (const Workload& w : kWorkloads) {
    SCOPED_TRACE(w.what);
    // bash names its user from /etc/passwd: its bytes read must be the same in both runs.
    const suite_test::AccountFilesSteady steady;
    // Two runs in directories of the same length, each with the same inputs; what the
    // tracers write lies outside them, so neither listing sees it.
    TempDir captured, traced;
    const std::string command = "PROBE=" + probe_path() + "; cd w && " + (*w.setup != '\0' ? w.setup : "true") + " && " + w.command;
    ASSERT_EQ(0, shell_status("mkdir " + captured / "w" + " " + traced / "w" + " " + traced / "trace"));
    const std::string quiet = " </dev/null >out.txt 2>err.txt";
    // The setup runs inside the traced shell too, so both tracers see it alike.
    ASSERT_EQ(0, shell_status("cd " + captured.path() + " && " + vigilux_path() + " cap.log -- /bin/sh -c " +
                           suite_test::shell_quoted(command) + quiet))
        << read_file(captured / "err.txt");
    ASSERT_EQ(0, shell_status("cd " + traced.path() + " && strace -ff -q -ttt -y -X raw -e trace=" + strace_calls() +
                           " -o trace/t -- /bin/sh -c " + suite_test::shell_quoted(command) + quiet))
        << read_file(traced / "err.txt");
    Activity by_capture = capture_activity(read_log(captured / "cap.log"), captured / "w");
    Activity by_strace = strace_activity(files_in(traced / "trace"), traced / "w");
    ASSERT_FALSE(by_strace.empty());
    std::vector<std::string> differ = differences(by_capture, by_strace);
    std::string listed;
    for (const std::string& d : differ) listed += "  " + d + "\n";
    EXPECT_TRUE(differ.empty()) << "differences, by rule:\n" << listed;
  }
}

}  // namespace
}  // namespace capture_test
