// Real programs whose records once named the wrong file or the wrong handle: each case
// runs a command under capture in a fresh directory and holds the log against the
// records it must give, in order, and those it must never give.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "tests/capture/capture_run.h"
#include "tests/support/process.h"

namespace capture_test {
namespace {

struct Case {
  const char* what;
  const char* setup;    ///< run in the directory before the capture
  const char* command;  ///< run under capture there, by /bin/sh
  /// Glob patterns ("*" for any text) each matching a record line, in this order. "D"
  /// as a word of its own, or before "/", stands for the directory; "e=" for the entry
  /// of the last open matched.
  std::vector<std::string> gives;
  std::vector<std::string> never;  ///< patterns no record line may match
};

const Case kCases[] = {
    {"a descriptor above 255 gets a handle of its own, never its number modulo 256", "",
     "/usr/bin/python3 -c 'import os; fd=os.open(\"o.txt\",os.O_WRONLY|os.O_CREAT|os.O_TRUNC); "
     "os.dup2(fd,257); os.write(257,b\"hello\")'",
     {"3C h3 e* D/o.txt", "40 h254 e= 5"},
     {"40 h1 * 5"}},
    {"a shell's descriptor 300 likewise", "printf 'word\\n' > in.txt",
     "/bin/bash -c 'exec 300<in.txt; read -u 300 a'",
     {"3D h3 e* D/in.txt", "3E h3 e255", "3F h254 e= *"},
     {"3F h44 *"}},
    {"bash reads its script through descriptor 255", "printf 'true\\ntrue\\n' > s.sh",
     "/bin/bash s.sh",
     {"3D h3 e* D/s.sh", "3F h254 e= *"},
     {"* h255 *"}},
    {"more than 99 descriptions open at once keep their entries",
     "for i in $(seq 1 120); do echo $i > f$i.txt; done",
     "/usr/bin/paste $(for i in $(seq 1 120); do printf 'f%d.txt ' $i; done) > out.txt",
     {"3D h122 e* D/f120.txt", "3F h122 e= 4"},
     {"3D * e255 *", "3F * e255 *"}},
    {"an open through a link and \"..\" names the file the kernel opened",
     "mkdir -p 'dir with space/sub' 'dir with space/x' work && echo hi > 'dir with space/sub/a b.txt' && "
     "ln -s '../dir with space/x' work/lnk",
     "cd work && /bin/cat 'lnk/../sub/a b.txt' > /dev/null",
     {"3D h3 e* D/dir with space/sub/a b.txt"},
     {"* D/work/sub/a b.txt"}},
    {"deletes relative to a directory descriptor name the whole path",
     "mkdir -p moved/deeper && touch moved/file042.txt moved/deeper/x.txt",
     "/bin/rm -r moved",
     {"41 D/moved/file042.txt", "41 D/moved/deeper/x.txt"},
     {"41 file042.txt", "41 x.txt"}},
    {"a path search is not an execution", "mkdir empty1 empty2",
     "PATH=D/empty1:D/empty2:/usr/bin:/bin; export PATH; /bin/sh -c 'cat /dev/null; /nonexistent-prog || true'",
     {"4B /usr/bin/cat"},
     {"4B D/empty1/cat", "4B D/empty2/cat", "4B /nonexistent-prog"}},
    {"an exclusive create is a create", "echo data > a.txt",
     "/bin/cp a.txt b.txt",
     {"3C h4 e* D/b.txt"},
     {"6C * D/b.txt"}},
    {"a close that leaves the file open elsewhere closes nothing", "printf 'line\\n' > in.txt",
     "/bin/sh -c '/bin/cat < in.txt > /dev/null'",
     {"3D h3 e* D/in.txt", "3E h3 e255", "3F h0 e= 5"},
     {}},
};

// `pattern` with the directory put in for "D" and the last open's entry for "e=".
std::string expand(std::string pattern, const std::string& dir, const std::string& entry) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    bool word_start = i == 0 || pattern[i - 1] == ' ' || pattern[i - 1] == '=' || pattern[i - 1] == ':';
    if (pattern[i] == 'D' && word_start && (i + 1 == pattern.size() || pattern[i + 1] == '/' || pattern[i + 1] == ' ')) {
      out += dir;
    } else if (pattern.compare(i, 2, "e=") == 0 && word_start) {
      out += "e" + entry;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string open_entry(const std::string& line) {
  static const std::string kOpens[] = {"3C ", "3D ", "5A ", "6C "};
  for (const std::string& code : kOpens) {
    if (line.rfind(code, 0) != 0) continue;
    std::size_t e = line.find(" e");
    std::size_t end = e + 2;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    return line.substr(e + 2, end - e - 2);
  }
  return {};
}

TEST(NamesAndHandles, EachRecordNamesTheFileAndHandleTheKernelUsed) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string d = dir.path();
    std::string setup = c.setup;
    ASSERT_EQ(0, shell_status("cd " + d + " && " + (setup.empty() ? "true" : setup)));
    std::string command = expand(c.command, d, "");
    std::string log = dir / "cap.log";
    ASSERT_EQ(0, shell_status("cd " + d + " && " + vigilux_path() + " " + log + " -- /bin/sh -c " +
                           suite_test::shell_quoted(command) + " </dev/null >/dev/null 2>" + dir / "err.txt"))
        << read_file(dir / "err.txt");
    std::vector<std::string> lines = describe_log(log);
    std::string entry;
    std::size_t at = 0;
    for (const std::string& want : c.gives) {
      bool found = false;
      for (; at < lines.size() && !found; ++at) {
        std::string pattern = expand(want, d, entry);
        if (fnmatch(pattern.c_str(), lines[at].c_str(), 0) == 0) {
          found = true;
          std::string opened = open_entry(lines[at]);
          if (!opened.empty()) entry = opened;
        }
      }
      EXPECT_TRUE(found) << "missing, in order: " << expand(want, d, entry);
      if (!found) break;
    }
    for (const std::string& bad : c.never) {
      std::string pattern = expand(bad, d, entry);
      for (const std::string& line : lines) EXPECT_NE(0, fnmatch(pattern.c_str(), line.c_str(), 0)) << line;
    }
  }
}

// A program that reads its input through a descriptor the shell (or its parent) made
// and closed again: TALLYRO must count every byte of it under the input's name.
TEST(NamesAndHandles, TallyroCountsEveryReadOfAnInheritedInputUnderItsName) {
  struct Run {
    const char* what;
    const char* setup;
    const char* command;
    const char* input;
  };
  const Run runs[] = {
      {"sqlite3 reading its standard input",
       "for i in $(seq 1 300); do echo \"insert into t values($i, 'row number $i');\"; done > body.sql && "
       "{ echo 'create table t(a, b);'; cat body.sql; } > ins.sql",
       "sqlite3 t.db < ins.sql", "ins.sql"},
      {"gzip reading the archive tar opened for it",
       "mkdir tree && seq 1 100000 > tree/numbers.txt && tar czf a.tgz tree && rm -r tree",
       "tar xzf a.tgz", "a.tgz"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    TempDir dir;
    ASSERT_EQ(0, shell_status("cd " + dir.path() + " && " + run.setup));
    ASSERT_EQ(0, shell_status("cd " + dir.path() + " && " + vigilux_path() + " cap.log -- /bin/sh -c " +
                           suite_test::shell_quoted(run.command) + " </dev/null >/dev/null 2>err.txt"))
        << read_file(dir / "err.txt");
    ASSERT_EQ(0, shell_status(tallyro_path() + " " + dir / "cap.log" + " /FULL /O=" + dir / "report.txt" +
                           " </dev/null >/dev/null 2>&1"));
    const std::string input = dir / run.input;
    std::uint64_t named = 0;
    std::istringstream report(read_file(dir / "report.txt"));
    for (std::string line; std::getline(report, line);) {
      std::size_t at = line.find("ReadFile");
      if (at == std::string::npos) continue;
      if (line.find(") " + input + " ") != std::string::npos) {
        named += std::stoull(line.substr(line.find_last_of(')') + input.size() + 2));
      }
    }
    struct stat st{};
    ASSERT_EQ(0, stat(input.c_str(), &st));
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), named);
  }
}

// An archive made through a pipe: gzip's reads of its standard input are reads of no
// named file, which TALLYRO counts without a warning; with VIGILUX_STDIO=files the
// archive gzip writes to its standard output is in the report under its name, all of it.
TEST(NamesAndHandles, TallyroReportsAnArchiveMadeThroughAPipeWithoutWarnings) {
  for (const char* settings : {"", "VIGILUX_STDIO=files"}) {
    SCOPED_TRACE(*settings == '\0' ? "standard handles" : settings);
    TempDir dir;
    ASSERT_EQ(0, shell_status("cd " + dir.path() + " && mkdir tree && seq 1 20000 > tree/numbers.txt"));
    ASSERT_EQ(0, shell_status("cd " + dir.path() + " && " + settings + " " + vigilux_path() +
                              " cap.log -- /bin/sh -c 'tar cf - tree | gzip > a.tgz' </dev/null >/dev/null 2>err.txt"))
        << read_file(dir / "err.txt");
    ASSERT_EQ(0, shell_status(tallyro_path() + " " + dir / "cap.log" + " /FULL /O=" + dir / "report.txt" +
                              " </dev/null >" + dir / "said.txt" + " 2>&1"));
    const std::string report = read_file(dir / "report.txt"), said = read_file(dir / "said.txt");
    EXPECT_EQ(std::string::npos, said.find("Invalid System File Table")) << said;
    EXPECT_EQ(std::string::npos, report.find("Invalid System File Table"));
    const std::string archive = dir / "a.tgz";
    std::uint64_t written = 0;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      std::size_t at = line.find(") " + archive + " ");
      if (line.find("WriteFile") != std::string::npos && at != std::string::npos) {
        written += std::stoull(line.substr(at + archive.size() + 2));
      }
    }
    struct stat st{};
    ASSERT_EQ(0, stat(archive.c_str(), &st));
    EXPECT_EQ(*settings == '\0' ? 0u : static_cast<std::uint64_t>(st.st_size), written);
  }
}

}  // namespace
}  // namespace capture_test
