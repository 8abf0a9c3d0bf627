#include "common/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/program_exit.h"
#include "platform/sim/console_sim.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// A scratch directory, with the prompt's output captured in memory.
class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/output_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    out_ = open_memstream(&out_data_, &out_size_);
  }
  void TearDown() override {
    std::fclose(out_);
    std::free(out_data_);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string printed() {
    std::fflush(out_);
    return std::string(out_data_, out_size_);
  }

  struct Result {
    std::FILE* file = nullptr;
    std::optional<int> status;
  };
  /// Opens `name`, writes `text` into the stream it returns, and closes it.
  Result open_and_write(std::string& name, platform::Console& console, const char* text,
                        ValueCase rule = ValueCase::keep) {
    Result r;
    try {
      r.file = open_output_file(name, console, out_, rule);
    } catch (const suite::ProgramExit& exit) {
      r.status = exit.status;
    }
    if (r.file != nullptr) {
      std::fputs(text, r.file);
      std::fclose(r.file);
    }
    return r;
  }

  std::string dir_;
  std::FILE* out_ = nullptr;
  char* out_data_ = nullptr;
  std::size_t out_size_ = 0;
};

TEST_F(OutputFile, ANewFileIsCreatedWithoutAQuestion) {
  std::string name = path("New.Out");
  platform::SimConsole console("n");
  const Result r = open_and_write(name, console, "report\n");
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_NE(r.file, nullptr);
  EXPECT_EQ(read_all(path("New.Out")), "report\n");
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(console.keys_read(), 0);
}

TEST_F(OutputFile, AnExistingFileIsAskedAbout) {
  struct Case {
    const char* keys;
    std::optional<int> status;
    const char* content;  ///< the file afterwards
  };
  const Case cases[] = {
      {"N", std::nullopt, "new\n"},
      {"n", std::nullopt, "new\n"},
      {"A", std::nullopt, "old\nnew\n"},
      {"a", std::nullopt, "old\nnew\n"},
      {"Q", 0, "old\n"},
      {"x", 0, "old\n"},
      {"", 0, "old\n"},  // end of input is Quit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keys '") + c.keys + "'");
    const std::string file = path("Report.Out");
    std::ofstream(file, std::ios::binary) << "old\n";
    std::string name = file;
    platform::SimConsole console(c.keys);
    const std::size_t printed_before = printed().size();
    const Result r = open_and_write(name, console, "new\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_all(file), c.content);
    EXPECT_EQ(console.keys_read(), 1);
    EXPECT_EQ(printed().substr(printed_before),
              "Output file \"" + file + "\" already exists! (N)ew, (A)ppend, (Q)uit\n");
  }
}

TEST_F(OutputFile, AFileThatCannotBeOpenedEndsWithStatusOne) {
  std::string name = path("no/such/dir/x.out");
  platform::SimConsole console;
  const Result r = open_and_write(name, console, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(printed(), "Cannot open output file \"" + name + "\".\n");
}

TEST_F(OutputFile, AnExistingFileThatCannotBeWrittenEndsWithStatusOneAfterTheAnswer) {
  // A directory stands for a file that exists but cannot be opened for writing.
  std::string name = path("sub");
  std::filesystem::create_directory(name);
  platform::SimConsole console("a");
  const Result r = open_and_write(name, console, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(printed(), "Output file \"" + name + "\" already exists! (N)ew, (A)ppend, (Q)uit\n" +
                           "Cannot open output file \"" + name + "\".\n");
}

TEST_F(OutputFile, AnUnreadableFileIsStillAskedAboutBeforeItIsEmptied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string file = path("locked.out");
  std::ofstream(file) << "keep\n";
  ASSERT_EQ(chmod(file.c_str(), 0200), 0);
  std::string name = file;
  platform::SimConsole console("q");
  const Result r = open_and_write(name, console, "lost\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(read_all(file), "keep\n");
}

TEST_F(OutputFile, ADanglingLinkIsAskedAbout) {
  const std::string link = path("link.out");
  std::filesystem::create_symlink(path("target.out"), link);
  std::string name = link;
  platform::SimConsole console("q");
  const Result r = open_and_write(name, console, "x");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(path("target.out")));
}

TEST_F(OutputFile, TheNameRuleDecidesTheSpellingShownAndUsed) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  struct Case {
    ValueCase rule;
    const char* typed;
    const char* used;
  };
  const Case cases[] = {{ValueCase::keep, "Mixed.Out", "Mixed.Out"},
                        {ValueCase::upper, "mixed.prn", "MIXED.PRN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string name = c.typed;
    platform::SimConsole console;
    const Result r = open_and_write(name, console, "x", c.rule);
    EXPECT_EQ(r.status, std::nullopt);
    EXPECT_EQ(name, c.used);
    EXPECT_TRUE(std::filesystem::exists(c.used));
    // Asked again, the prompt shows the name as used.
    std::string again = c.typed;
    platform::SimConsole quit("q");
    const std::size_t printed_before = printed().size();
    EXPECT_EQ(open_and_write(again, quit, "", c.rule).status, 0);
    EXPECT_EQ(printed().substr(printed_before),
              std::string("Output file \"") + c.used + "\" already exists! (N)ew, (A)ppend, (Q)uit\n");
  }
  std::filesystem::current_path(before);
}

TEST_F(OutputFile, NoNameMeansNoStream) {
  std::optional<std::string> none;
  platform::SimConsole console("n");
  EXPECT_EQ(open_output_file(none, console, out_), nullptr);
  EXPECT_EQ(console.keys_read(), 0);
  EXPECT_EQ(printed(), "");

  std::optional<std::string> some = path("given.log");
  std::FILE* file = open_output_file(some, console, out_);
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRUE(std::filesystem::exists(path("given.log")));
}

TEST(Normcase, KeepsOrUpperCasesAsciiLettersOnly) {
  EXPECT_EQ(normcase("Dir/Mon.log", ValueCase::keep), "Dir/Mon.log");
  EXPECT_EQ(normcase("c:\\logs\\mon.log", ValueCase::upper), "C:\\LOGS\\MON.LOG");
  EXPECT_EQ(normcase("\xe9t\xe9.out", ValueCase::upper), "\xe9T\xe9.OUT");
}

}  // namespace
