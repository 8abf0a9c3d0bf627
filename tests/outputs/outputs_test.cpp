// What the programs write, and refuse to write: planted links and files in shared folders,
// an output that is the run's own input, full disks, answers given in advance, and
// command-line words that must stop a run before anything is created.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/users.h"

namespace {

namespace fs = std::filesystem;

const std::string kTestdata = std::string(SUITE_SOURCE_DIR) + "/analyser/testdata";

/// The owner of what "another user" plants: any uid but ours leaves the same files on disk.
constexpr uid_t kOtherUser = 65534;

using suite_test::ProcessResult;
using suite_test::read_file;
using suite_test::write_file;

/// A scratch folder, sticky and writable by everyone like /tmp, where the programs run.
class Outputs : public ::testing::Test {
 protected:
  // The log is a copy, so a program that does write on it spoils only the scratch folder, and log_
  // keeps its bytes to compare with at the end of a test.
  void SetUp() override {
    dir_ = root_ / "shared";
    fs::create_directory(dir_);
    // The mode is set by a separate chmod because create_directory leaves it to the umask, which
    // would usually take away the write access of others.
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    fs::create_directory(root_ / "victim");
    fs::copy_file(kTestdata + "/monday.log", dir_ / "mon.log");
    log_ = read_file(dir_ / "mon.log");
  }
  void TearDown() override {
    // This has to come before scratch_ is destroyed, because a folder that is still a mount point
    // cannot be removed. gtest calls TearDown before it destroys the fixture, so the order holds.
    if (!mounted_.empty()) ::umount(mounted_.c_str());
  }

  /// Runs `program` in the shared folder with `input` as its standard input; its standard
  /// output goes to `stdout_to` when given. A run that would hang is ended after 60 s.
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input = "", const std::string& stdout_to = "") const {
    std::vector<std::string> argv{suite_test::program_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Relative names such as "mon.out" land in the shared folder because it is the child's working
    // directory. An empty input means that a program that asks a question meets the end of its
    // input at once.
    return suite_test::run_process(argv, {.input = input,
                                          .cwd = dir_,
                                          .env = {{"TZ", "EST5EDT"}},
                                          .stdout_to = stdout_to,
                                          .timeout_seconds = 60});
  }

  /// A quick MIMETRA workload on a folder of its own.
  std::vector<std::string> quick_benchmark(std::vector<std::string> extra) const {
    // No error arises when the folder is already there, so a test may call this once for each of
    // its cases. The words in `extra` come last, after the folder and the workload.
    fs::create_directories(root_ / "bench");
    std::vector<std::string> args{(root_ / "bench").string(), "FILESIZE=4096", "SMALLREADCNT=1",
                                  "SMALLREADSIZE=10"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  /// A tmpfs of 64 KiB, filled to the last byte; false where none can be mounted.
  bool full_disk(const fs::path& at) {
    fs::create_directory(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    // Set only after the mount has succeeded, so TearDown never tries to unmount a plain folder.
    mounted_ = at;
    std::ofstream filler(at / "filler", std::ios::binary);
    // Blocks of 4096 bytes go out until one fails: 64 KiB has room for at most 16. The flush after
    // each write makes a full disk show in the stream's state, which ends the loop at the next
    // write.
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) filler.flush();
    return true;
  }

  // Declared first because root_ is initialised from its path. It is also destroyed last, taking
  // everything the test made with it.
  suite_test::TempDir scratch_{"outputs_test"};
  fs::path root_ = scratch_.path();
  fs::path dir_, mounted_;
  std::string log_;
};

// ------------------------------------------------------------------ planted in a shared folder

TEST_F(Outputs, LinksAndFilesPlantedByAnotherUserAreNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root (lchown)";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> planted;  ///< names in the shared folder
    bool as_link;                      ///< a link to the victim's file, else a file of 0666
  };
  // /HOTFILES writes two tables, and the second case plants only the .CDX, so checking the .DBF
  // alone would not pass. The cases with /EXISTING show that an answer given in advance does not
  // overrule the refusal.
  const Case cases[] = {
      {"tallyro", {"mon.log", "/HOTFILES"}, {"HOTFILES.DBF", "HOTFILES.CDX"}, true},
      {"tallyro", {"mon.log", "/HOTFILES"}, {"HOTFILES.CDX"}, true},
      {"tallyro", {"mon.log", "/DBASE_OUTPUT=detail.dbf"}, {"detail.dbf"}, true},
      {"tallyro", {"mon.log", "/O", "/EXISTING=N"}, {"mon.out"}, true},
      {"tallyro", {"mon.log", "/SPREADSHEET=s.prn", "/EXISTING=A"}, {"s.prn"}, false},
      {"tallyro", {"mon.log", "/SIMULATOR=t.sim", "/EXISTING=N"}, {"t.sim"}, false},
      {"mimetra", {"/LOGFILE=cap.log", "/EXISTING=A"}, {"cap.log"}, true},
      {"mimetra", {"/SPREADLOG=b.prn", "/EXISTING=N"}, {"b.prn"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
    // Holds the files whose bytes must survive: the target in the victim folder for a link, or the
    // planted file itself.
    std::vector<fs::path> victims;
    for (const std::string& name : c.planted) {
      const fs::path planted = dir_ / name;
      // Cases reuse names, HOTFILES.CDX for one, and a symlink cannot be created over an existing
      // name. Removing a link leaves its target alone.
      fs::remove(planted);
      if (c.as_link) {
        victims.push_back(root_ / "victim" / name);
        write_file(victims.back(), "precious " + name);
        fs::create_symlink(victims.back(), planted);
      } else {
        victims.push_back(planted);
        write_file(planted, "precious " + name);
        ::chmod(planted.c_str(), 0666);
      }
      // lchown changes the link itself and not its target, so in the link cases the link is the
      // only thing the other user owns.
      ASSERT_EQ(::lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
    }
    const std::vector<std::string> args =
        std::string(c.program) == "mimetra" ? quick_benchmark(c.args) : c.args;
    const ProcessResult r = run(c.program, args);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    // The words may be on either stream, so the two are searched together.
    EXPECT_NE((r.out + r.err).find("another user"), std::string::npos) << r.out << r.err;
    // victims was filled in the order of c.planted, so one index serves both.
    for (std::size_t i = 0; i < victims.size(); ++i)
      EXPECT_EQ(read_file(victims[i]), "precious " + c.planted[i]);
  }
}

TEST_F(Outputs, AFolderOthersMayWriteWithoutTheStickyBitIsSharedToo) {
  // Real accounts: the neighbour who plants the link, and a user whose file it leads to
  // (beside root, whose file it leads to as well).
  const suite_test::TemporaryUser neighbour, unlucky;
  if (!neighbour.made() || !unlucky.made()) GTEST_SKIP() << "no user can be made here (useradd, root)";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // the neighbour may reach the folders below
  // Mode 777 and no sticky bit: whoever may write the folder (its owner among them) can
  // rename a link over any name in it.
  struct Case {
    const char* what;
    bool neighbours_folder;
    const suite_test::TemporaryUser* runs;  ///< null: root runs TALLYRO
  } cases[] = {
      {"a folder open to everyone, root's run", false, nullptr},
      {"the neighbour's own folder, root's run", true, nullptr},
      {"a folder open to everyone, a user's run", false, &unlucky},
      {"the neighbour's own folder, a user's run", true, &unlucky},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = root_ / "x";
    const fs::path home = root_ / "home";
    fs::remove_all(folder);
    fs::remove_all(home);
    fs::create_directory(home);
    const fs::path victim = home / "target";
    write_file(victim, "precious");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    if (c.runs != nullptr) {
      ASSERT_EQ(::chown(home.c_str(), c.runs->uid(), c.runs->gid()), 0);
      ASSERT_EQ(::chown(victim.c_str(), c.runs->uid(), c.runs->gid()), 0);
      fs::copy_file(dir_ / "mon.log", home / "mon.log");
      ASSERT_EQ(::chown((home / "mon.log").c_str(), c.runs->uid(), c.runs->gid()), 0);
    }
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    if (c.neighbours_folder) {
      ASSERT_EQ(::chown(folder.c_str(), neighbour.uid(), neighbour.gid()), 0);
    }
    ASSERT_EQ(suite_test::run_shell(neighbour.as_user("ln -s " + victim.string() + " " + (folder / "r.out").string()))
                  .status,
              0);
    const std::string tallyro = suite_test::program_path("tallyro") + " " + (home / "mon.log").string() +
                                " /OUTPUT=" + (folder / "r.out").string() + " /EXISTING=N </dev/null";
    if (c.runs == nullptr) fs::copy_file(dir_ / "mon.log", home / "mon.log");
    const ProcessResult r = suite_test::run_shell(c.runs != nullptr ? c.runs->as_user(tallyro) : tallyro,
                                                  {.env = {{"TZ", "EST5EDT"}}, .timeout_seconds = 60});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("a link in a shared folder made by another user is not followed"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(read_file(victim), "precious");
  }
}

// Runs each program once with several outputs, most of them under names derived from the log:
// mon.log gives mon.prn for a bare /SPREADSHEET. The folder starts without these names, so each
// file is newly created by the run.
TEST_F(Outputs, NewOutputsAreTheOwnersAlone) {
  const ProcessResult t = run("tallyro", {"mon.log", "/O", "/SPREADSHEET", "/SIMULATOR", "/DBASE_OUTPUT",
                                "/HOTFILES"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  const ProcessResult m = run("mimetra", quick_benchmark({"/LOGFILE=m.log", "/SPREADLOG=m.prn"}));
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  for (const char* name : {"mon.out", "mon.prn", "mon.sim", "mon.dbf", "HOTFILES.DBF",
                           "HOTFILES.CDX", "m.log", "m.prn"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(dir_ / name));
    // The permission bits must be exactly 0600. A plain create under a umask of 022 would give
    // 0644 and fail here.
    EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// ------------------------------------------------------------------ closed standard descriptors

TEST_F(Outputs, AClosedStandardDescriptorIsNeverGivenToAFileOfTheRun) {
  // Started as `prog ... N>&-`: the first file a program opens would otherwise take the
  // number, and the program's messages would be written into it (or fail to be).
  const std::string hexora_log = read_file(dir_ / "mon.log");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int closed;
    const char* file;      ///< a file of the run, relative to the shared folder
    const char* foreign;   ///< text that has no business in it
  } cases[] = {
      {"vigilux", {"cap.log", "--", "cat", "/etc/hostname"}, 2, "cap.log", "VIGILUX"},
      {"mimetra", quick_benchmark({"/LOGFILE=m.log"}), 1, "m.log", "Creating the test file"},
      {"tallyro", {"mon.log", "/OUTPUT=r.out"}, 1, "r.out", "Done"},
      {"hexora", {"mon.log"}, 1, "mon.log", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " with descriptor " + std::to_string(c.closed) + " closed");
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "exec \"$0\" \"$@\" " + std::to_string(c.closed) + (c.closed == 0 ? "<&-" : ">&-"),
                                  suite_test::program_path(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r =
        suite_test::run_process(argv, {.cwd = dir_, .env = {{"TZ", "EST5EDT"}}, .timeout_seconds = 60});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string text = read_file(dir_ / c.file);
    if (std::string(c.file) == "mon.log") {
      EXPECT_TRUE(text == hexora_log) << "the input log was written into";
    } else {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find(c.foreign), std::string::npos) << text.substr(0, 400);
    }
  }
}

// ------------------------------------------------------------------ the run's own files

TEST_F(Outputs, AnOutputThatIsTheInputIsRefusedUnderAnyName) {
  fs::create_symlink(dir_ / "mon.log", dir_ / "alias.log");
  write_file(dir_ / "work.rsp", "FILESIZE=4096\n");
  write_file(dir_ / "opts.rsp", "/FULL\n");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* keys;
    const char* guarded;  ///< the file that must stay as it was
  };
  const std::string absolute = (dir_ / "mon.log").string();
  const Case cases[] = {
      {"tallyro", {"mon.log", "/O=mon.log"}, "N", "mon.log"},
      {"tallyro", {"mon.log", "/O=./mon.log"}, "N", "mon.log"},
      {"tallyro", {"mon.log", "/O=" + absolute}, "N", "mon.log"},
      {"tallyro", {"mon.log", "/O=alias.log"}, "N", "mon.log"},
      {"tallyro", {"mon.log", "/O=mon.log"}, "A", "mon.log"},
      {"tallyro", {"mon.log", "/O=mon.log", "/EXISTING=A"}, "", "mon.log"},
      {"tallyro", {"mon.log", "/SPREADSHEET=mon.log"}, "N", "mon.log"},
      {"tallyro", {"mon.log", "/SIMULATOR=mon.log"}, "A", "mon.log"},
      {"tallyro", {"alias.log", "/O=mon.log", "/EXISTING=N"}, "", "mon.log"},
      {"tallyro", {"mon.log", "@opts.rsp", "/O=opts.rsp"}, "N", "opts.rsp"},
      {"mimetra", {"@work.rsp", "/LOGFILE=work.rsp"}, "A", "work.rsp"},
      {"mimetra", {"@work.rsp", "/SPREADLOG=./work.rsp", "/EXISTING=N"}, "", "work.rsp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[1] + " " + c.keys);
    const std::string before = read_file(dir_ / c.guarded);
    const std::vector<std::string> args =
        std::string(c.program) == "mimetra" ? quick_benchmark(c.args) : c.args;
    const ProcessResult r = run(c.program, args, c.keys);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("it is a file this run reads or writes already"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir_ / c.guarded), before);
  }
  EXPECT_EQ(read_file(dir_ / "mon.log"), log_);
}

TEST_F(Outputs, TwoOutputsOnOneFileAreRefusedBeforeEitherIsMade) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* file;  ///< the one both name: still not there afterwards
  };
  const std::string absolute = (dir_ / "x").string();
  const std::vector<Case> cases = {
      {"tallyro", {"mon.log", "/OUTPUT=x", "/SPREADSHEET=x"}, "x"},
      {"tallyro", {"mon.log", "/SIMULATOR=x", "/OUTPUT=./x"}, "x"},
      {"tallyro", {"mon.log", "/OUTPUT=x", "/JSON=" + absolute}, "x"},
      {"tallyro", {"mon.log", "/OUTPUT=t.dbf", "/DBASE_OUTPUT=t.dbf"}, "t.dbf"},
      {"tallyro", {"mon.log", "/CSV=HOTFILES.DBF", "/HOTFILES"}, "HOTFILES.DBF"},
      {"mimetra", quick_benchmark({"/LOGFILE=x", "/SPREADLOG=x"}), "x"},
      {"mimetra", quick_benchmark({"/SPREADLOG=x", "/JSON=./x"}), "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[1] + " " + c.args[2]);
    const ProcessResult r = run(c.program, c.args, "N");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("another output of this run has that name"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / c.file)) << "nothing is made";
  }
}

// ------------------------------------------------------------------ writes that fail

TEST_F(Outputs, AFullDiskOrDevFullIsAFailureNamingTheFile) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string stdout_to;
    std::string named;  ///< in the message
  };
  const std::string listing = kTestdata + "/listing.log";
  std::vector<Case> cases = {
      {"tallyro", {"mon.log"}, "/dev/full", "standard output"},
      {"tallyro", {"mon.log", "/FULL"}, "/dev/full", "standard output"},
      {"tallyro", {"mon.log", "/O=/dev/full", "/EXISTING=N"}, "", "/dev/full"},
      {"tallyro", {"mon.log", "/SPREADSHEET=/dev/full", "/EXISTING=N"}, "", "/dev/full"},
      {"tallyro", {"mon.log", "/SIMULATOR=/dev/full", "/EXISTING=A"}, "", "/dev/full"},
      {"hexora", {"mon.log"}, "/dev/full", "standard output"},
  };
  const fs::path full = root_ / "full";
  const bool have_full_disk = full_disk(full);
  if (have_full_disk) {
    for (const char* output : {"/O=r.out", "/SPREADSHEET=r.prn", "/SIMULATOR=r.sim"}) {
      const std::string switch_word(output);
      const std::string name = (full / switch_word.substr(switch_word.find('=') + 1)).string();
      cases.push_back({"tallyro", {"mon.log", "/FULL", switch_word.substr(0, switch_word.find('=') + 1) + name}, "", name});
    }
    cases.push_back({"hexora", {"mon.log"}, (full / "h.txt").string(), "standard output"});
    cases.push_back({"tallyro", {"mon.log", "/DBASE_OUTPUT=" + (full / "d.dbf").string()}, "",
                     (full / "d.dbf").string()});
    cases.push_back({"mimetra", quick_benchmark({"/JSON=" + (full / "r.json").string()}), "",
                     (full / "r.json").string()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args.back() + " >" + c.stdout_to);
    const ProcessResult r = run(c.program, c.args, "", c.stdout_to);
    EXPECT_NE(r.status, 0);
    // Text outputs say "could not write output file", tables "dBASE error: cannot write table".
    EXPECT_NE(r.err.find("\"" + c.named + "\": No space left on device\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rror: "), std::string::npos) << r.err;
  }
  // A result document that could not be written whole is not left as an empty one.
  if (have_full_disk) {
    EXPECT_FALSE(fs::exists(full / "r.json"));
  }
  if (!have_full_disk) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): /dev/full only";
}

// ------------------------------------------------------------------ answers given in advance

TEST_F(Outputs, TheExistingAnswerIsGivenInAdvanceAndQuitIsAFailure) {
  struct Case {
    const char* program;
    const char* answer;  ///< the /EXISTING switch, or "" for none (the input then ends)
    int status;
    const char* old_text_kept;  ///< "yes" / "no"
    bool new_text;
  };
  // New drops the old text and writes the report, Append keeps the old text in front of it, and
  // Quit keeps the old text and adds nothing. With no answer the question meets the end of the
  // input, which must come out as Quit does. Spellings vary in case, length and switch character.
  const Case cases[] = {
      {"tallyro", "/EXISTING=N", 0, "no", true},
      {"tallyro", "/existing=append", 0, "yes", true},
      {"tallyro", "-e=q", 1, "yes", false},
      {"tallyro", "", 1, "yes", false},
      {"mimetra", "/E=New", 0, "no", true},
      {"mimetra", "/EXISTING=A", 0, "yes", true},
      {"mimetra", "/EXISTING=Quit", 1, "yes", false},
      {"mimetra", "", 1, "yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.answer);
    const bool tallyro = std::string(c.program) == "tallyro";
    const fs::path output = dir_ / (tallyro ? "mon.out" : "b.log");
    // Nine bytes long, which the size check below relies on.
    write_file(output, "OLD TEXT\n");
    std::vector<std::string> args = tallyro ? std::vector<std::string>{"mon.log", "/O"}
                                            : quick_benchmark({"/LOGFILE=b.log"});
    // An empty string is left out instead of being passed on as an empty argument.
    if (*c.answer != '\0') args.push_back(c.answer);
    const ProcessResult r = run(c.program, args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The question must be printed exactly when no answer was given.
    EXPECT_EQ(r.out.find("already exists!") != std::string::npos, *c.answer == '\0') << r.out;
    const std::string text = read_file(output);
    // rfind from position 0 can only match at the start, so this asks whether the file still
    // begins with the old text.
    EXPECT_EQ(text.rfind("OLD TEXT\n", 0) == 0, std::string(c.old_text_kept) == "yes") << text;
    // The old text alone is 9 bytes, so a longer file holds something new. After Append the size
    // grows past 9; after Quit it stays there.
    EXPECT_EQ(text.size() > 9, c.new_text) << text;
  }
}

// Tables and documents are replaced without a question, but an answer given in advance
// is the user's for them too: Quit leaves them as they were, and Append, which they
// cannot take, is New.
TEST_F(Outputs, TheExistingAnswerHoldsForTablesAndDocumentsToo) {
  struct Case {
    std::vector<std::string> args;
    const char* existing;  ///< the file there before the run
    const char* answer;    ///< the /EXISTING switch, or "" for none
    bool replaced;
  };
  const Case cases[] = {
      {{"/HOTFILES"}, "HOTFILES.DBF", "/EXISTING=Q", false},
      {{"/HOTFILES"}, "HOTFILES.CDX", "/EXISTING=Q", false},
      {{"/DBASE_OUTPUT=t.dbf"}, "t.dbf", "/EXISTING=Q", false},
      {{"/JSON=r.json"}, "r.json", "/EXISTING=Q", false},
      {{"/DBASE_OUTPUT=t.dbf"}, "t.dbf", "/EXISTING=A", true},
      {{"/HOTFILES"}, "HOTFILES.DBF", "/EXISTING=N", true},
      {{"/HOTFILES"}, "HOTFILES.DBF", "", true},
      {{"/CSV=r.csv"}, "r.csv", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.existing + " " + c.answer);
    for (const char* made : {"HOTFILES.DBF", "HOTFILES.CDX", "t.dbf", "r.json", "r.csv", "new.out"})
      fs::remove(dir_ / made);
    write_file(dir_ / c.existing, "OLD TEXT\n");
    // A report to a new file first: a Quit must not leave it made and empty.
    std::vector<std::string> args{"mon.log", "/OUTPUT=new.out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (*c.answer != '\0') args.push_back(c.answer);
    const ProcessResult r = run("tallyro", args);
    EXPECT_EQ(r.status, c.replaced ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(read_file(dir_ / c.existing) == "OLD TEXT\n", !c.replaced);
    if (!c.replaced) {
      EXPECT_NE(r.out.find(std::string("Output file \"") + c.existing + "\" left as it was: nothing written."),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(fs::exists(dir_ / "new.out"));
    }
  }
}

TEST(ExistingSwitch, MakesNoAbbreviationInUseAmbiguous) {
  // Every keyword but /EXISTING keeps each abbreviation it had as long as none of them
  // starts with "/E": check the programs' usage screens, which list every keyword.
  for (const char* program : {"tallyro", "mimetra"}) {
    SCOPED_TRACE(program);
    const std::string usage = suite_test::run_process({suite_test::program_path(program), "/?"}).out;
    ASSERT_NE(usage.find("    /Existing=N|A|Q"), std::string::npos) << usage;
    std::istringstream lines(usage);
    // Counts usage lines with four spaces, then "/" or "-", then an E in either case, as in "
    // /Existing=N|A|Q". That line was required just above, so a count of 1 means no other switch
    // starts with E.
    int switches_with_e = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.size() > 6 && line.compare(0, 4, "    ") == 0 && (line[4] == '/' || line[4] == '-') &&
          (line[5] == 'E' || line[5] == 'e'))
        ++switches_with_e;
    EXPECT_EQ(switches_with_e, 1);
  }
}

// ------------------------------------------------------------------ names of every kind

TEST_F(Outputs, PathsLongerThanDosBuffersAreNamesLikeAnyOther) {
  // Each folder name stays below the usual limit of 255 bytes for one name, while the whole path
  // passes 400.
  const fs::path deep = root_ / std::string(200, 'p') / std::string(200, 'q');
  fs::create_directories(deep);
  fs::copy_file(dir_ / "mon.log", deep / "mon.log");
  // /SPREADSHEET and /JSON are given no names, so theirs are derived from the long path of the
  // log, while /O is given its long path outright.
  const ProcessResult t = run("tallyro", {(deep / "mon.log").string(), "/O=" + (deep / "r.out").string(),
                                          "/SPREADSHEET", "/JSON"});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  for (const char* made : {"r.out", "mon.prn", "mon.json"}) EXPECT_TRUE(fs::exists(deep / made)) << made;
  // The outer folder may hold nothing but the inner one. A path cut short within the inner
  // folder's name would appear as a second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / std::string(200, 'p')), fs::directory_iterator()), 1)
      << "a derived name was cut into a name beside the folder";

  const ProcessResult m = run("mimetra", {deep.string(), "FILESIZE=4096", "SMALLREADCNT=1", "SMALLREADSIZE=10",
                                          "/LOGFILE=" + (deep / "m.log").string()});
  EXPECT_EQ(m.status, 0) << m.out << m.err;
  // The log must repeat the folder's path in full, quotes included.
  EXPECT_NE(read_file(deep / "m.log").find("Benchmarking drive \"" + deep.string() + "\""), std::string::npos);
}

TEST_F(Outputs, StandardOutputAndErrorAreOutputsWhenTheyArePipes) {
  // This run to a plain file gives the reference text. The runs below must print the same report,
  // so it may not differ from one run to the next.
  ASSERT_EQ(run("tallyro", {"mon.log", "/O=mon.out"}).status, 0);
  const std::string report = read_file(dir_ / "mon.out");
  // An empty report would be found in any output, and the checks below would then prove nothing.
  ASSERT_FALSE(report.empty());
  for (const char* name : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
    SCOPED_TRACE(name);
    // The name exists before the run, so the answer is given in advance to keep the question from
    // being asked.
    const ProcessResult r = run("tallyro", {"mon.log", std::string("/O=") + name, "/EXISTING=N"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
  }
  const ProcessResult e = run("tallyro", {"mon.log", "/O=/dev/stderr", "/EXISTING=N"});
  EXPECT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_NE(e.err.find(report), std::string::npos);
  // No reference text is made for this program, so only a heading of its report is looked for.
  const ProcessResult m = run("mimetra", quick_benchmark({"/LOGFILE=/dev/stdout", "/EXISTING=A"}));
  EXPECT_EQ(m.status, 0) << m.out << m.err;
  EXPECT_NE(m.out.find("Benchmark for PC"), std::string::npos) << m.out;
}

// ------------------------------------------------------------------ words that stop a run

TEST_F(Outputs, BadValuesAndUnknownWordsStopTheRunBeforeAnythingIsCreated) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string message;
  };
  // In the second case a valid /O comes before the bad word, so mon.out would appear if outputs
  // were opened while the words were still being read. The other program's cases do the same with
  // /LOGFILE=made.log, placed before or after the bad word.
  const Case cases[] = {
      {"tallyro", {"mon.log", "/OUTPT"}, "Unknown switch (/OUTPT)"},
      {"tallyro", {"mon.log", "/O", "-spreadshet"}, "Unknown switch (-spreadshet)"},
      {"mimetra", {"FileSize=-5", "/LOGFILE=made.log"}, "\"-5\" is not a number from 0 to 4294967295 for FILESIZE"},
      {"mimetra", {"BigReadCnt=abc", "/LOGFILE=made.log"}, "\"abc\" is not a number from 0 to 32767 for BIGREADCNT"},
      {"mimetra", {"/LOGFILE=made.log", "/INTERVAL=abc"}, "\"abc\" is not a number from 0 to 1092 for /INTERVAL"},
      {"mimetra", {"/LOGFILE=made.log", "/COUNTT=1"}, "Unknown switch (/COUNTT)"},
      {"mimetra", {"/LOGFILE=made.log", "BIGREADCOUNT=1"}, "Unknown keyword (BIGREADCOUNT)"},
      {"mimetra", {"/LOGFILE=made.log", "/EXISTING=maybe"}, "/EXISTING takes New, Append or Quit, not \"maybe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const bool mimetra = std::string(c.program) == "mimetra";
    // Emptied for each case, so that a file left by one case cannot fail the next. It is made
    // again below because the benchmark is given it as its folder.
    fs::remove_all(root_ / "bench");
    const std::vector<std::string> args =
        mimetra ? std::vector<std::string>{(root_ / "bench").string()} : std::vector<std::string>{};
    std::vector<std::string> all = args;
    fs::create_directories(root_ / "bench");
    all.insert(all.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run(c.program, all);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "mon.out"));
    EXPECT_FALSE(fs::exists(dir_ / "made.log"));
    // The benchmark must not have started on its work files either.
    EXPECT_TRUE(fs::is_empty(root_ / "bench"));
  }
}

// Words from the command line and from response files are whatever bytes someone typed or
// wrote: echoed into a message, an escape sequence would drive the user's terminal.
TEST_F(Outputs, WordsInMessagesShowTheirControlCharactersEscaped) {
  write_file(dir_ / "csi.rsp", "mon.log /Z\x9B" "1m\n");
  write_file(dir_ / "esc.rsp", "\x1B[2J.log\n");
  const fs::path odd_folder = root_ / "b\x1B[7m";
  fs::create_directories(odd_folder);
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string message;  ///< as it must be shown
  };
  const std::vector<Case> cases = {
      {"tallyro", {"mon.log", "/\x1B[31mX"}, "Unknown switch (/\\x1B[31mX)"},
      {"tallyro", {"@csi.rsp"}, "Unknown switch (/Z\\x9B1m)"},
      {"tallyro", {"@esc.rsp"}, "Could not open input file \"\\x1B[2J.log\""},
      {"tallyro", {"no\x1B]0;t\x07.log"}, "Could not open input file \"no\\x1B]0;t\\x07.log\""},
      {"tallyro", {"@no\x9Bsuch.rsp"}, "Could not open response file \"no\\x9Bsuch.rsp\""},
      {"tallyro", {"mon.log", "/EXISTING=\x1B[5m"}, "not \"\\x1B[5m\""},
      {"mimetra", {"/LOGFILE=made.log", "FileSize=\x9B" "5"}, "\"\\x9B5\" is not a number"},
      {"mimetra", {odd_folder.string(), "FILESIZE=4096", "SMALLREADCNT=1", "SMALLREADSIZE=10"},
       "Benchmarking drive \"" + (root_ / "b").string() + "\\x1B[7m\""},
      {"hexora", {"x\x9By.log"}, "Could not open input file \"x\\x9By.log\""},
      {"vigilux", {(root_ / "none" / "c\x1B[8m.log").string()}, (root_ / "none").string() + "/c\\x1B[8m.log: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult r = run(c.program, c.args);
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    for (const char control : {'\x1B', '\x07', '\x9B'})
      EXPECT_EQ(said.find(control), std::string::npos) << "a raw control byte " << int{static_cast<unsigned char>(control)};
  }
}

// /dev/zero reports a size of 0 yet gives bytes without end, so a size check before reading would
// let it through. The limit has to act while the file is being read.
TEST_F(Outputs, AResponseFileThatNeverEndsIsRefused) {
  for (const char* program : {"tallyro", "mimetra"}) {
    SCOPED_TRACE(program);
    const std::vector<std::string> args =
        std::string(program) == "tallyro" ? std::vector<std::string>{"mon.log", "@/dev/zero"}
                                          : quick_benchmark({"@/dev/zero"});
    const ProcessResult r = run(program, args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;  // 124 would be the timeout's
    EXPECT_NE(r.out.find("Error: Response file \"/dev/zero\" is longer than"), std::string::npos) << r.out;
  }
}

}  // namespace
