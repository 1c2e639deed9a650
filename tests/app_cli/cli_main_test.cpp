// The real `korvane` binary, started in a fresh working directory: start-up, exit statuses,
// help and usage errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korvane_run.hpp"

namespace fs = std::filesystem;

namespace {

using korvane_test::RunResult;
using korvane_test::slurp;

// Trailing newlines go first, so the search finds the newline in front of the last line of text
// rather than the one that ends it: "a\nb\n" gives "b". Text without a newline comes back whole,
// and empty text gives "".
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const std::size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class CliBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs of this test binary apart, and the test name keeps
    // the tests of one run apart.
    dir_ = fs::temp_directory_path() /
           ("korvane_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder from an earlier run may still be here. Its debug.log
    // would break the tests that expect an empty log or a known first line.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunResult run(const std::vector<std::string>& args) {
    // The fixed width keeps the exact page and error texts independent of the terminal the tests
    // run in.
    return korvane_test::run_korvane(dir_, args, "COLUMNS=80");
  }

  fs::path dir_;
};

TEST_F(CliBinaryTest, VersionPrintsReleaseAndLeavesEmptyRunLog) {
  const RunResult r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "korvane, version " KORVANE_RELEASE "\n");
  EXPECT_EQ(r.err, "");
  // A fatal check, because file_size throws when the file is missing.
  ASSERT_TRUE(fs::exists(dir_ / "debug.log"));
  EXPECT_EQ(fs::file_size(dir_ / "debug.log"), 0u);
}

TEST_F(CliBinaryTest, ExistingRunLogIsContinuedNotReplaced) {
  { std::ofstream(dir_ / "debug.log") << "earlier line\n"; }
  // The stream above is a temporary that closes at the end of its statement, so the earlier line
  // is on disk before the program opens the log.
  EXPECT_EQ(run({"--help"}).status, 0);
  EXPECT_EQ(slurp(dir_ / "debug.log"), "earlier line\n");
}

TEST_F(CliBinaryTest, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_last_line;  // "" when standard error must be empty
    const char* why;
  };
  const std::vector<Case> cases = {
      {{"nope"}, 2, "Error: No such command 'nope'.", "unknown command"},
      {{"--bogus", "process"}, 2, "Error: No such option: --bogus", "unknown group option"},
      {{"check-new", "--version"},
       2,
       "Error: No such option: --version",
       "--version after the command belongs to the command"},
      {{"process"}, 2, "Error: Missing argument 'CONFIG_FILE'.", "missing argument"},
      {{"process", "absent.json"},
       2,
       "Error: Invalid value for 'CONFIG_FILE': File 'absent.json' does not exist.",
       "missing settings file"},
      {{"process", "."},
       2,
       "Error: Invalid value for 'CONFIG_FILE': File '.' is a directory.",
       "folder instead of a file"},
      {{"process", "a.json", "b.json"},
       2,
       "Error: Got unexpected extra argument (b.json)",
       "extra argument"},
      {{"--version", "nope"}, 0, "", "--version is read before the command name"},
      {{"--", "nope"}, 2, "Error: No such command 'nope'.", "-- ends the group's options"},
      {{"--"}, 2, "Error: Missing command.", "-- without a command"},
      {{"process", "--help"}, 0, "", "command help"},
  };
  { std::ofstream(dir_ / "a.json") << "{}"; }
  // The cases share one folder and one a.json. That file has to exist, or the extra-argument case
  // could fail on a missing file instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // An empty message marks the cases that succeed. Their standard output is not compared here,
    // while a failing case must print nothing there and end standard error with the given line.
    if (c.err_last_line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(last_line(r.err), c.err_last_line);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(CliBinaryTest, UsageErrorLayout) {
  const RunResult r = run({"check-new", "--version"});
  EXPECT_EQ(r.err,
            "Usage: korvane check-new [OPTIONS]\n"
            "Try 'korvane check-new --help' for help.\n"
            "\n"
            "Error: No such option: --version\n");
}

TEST_F(CliBinaryTest, NoArgumentsShowsHelpOnStandardErrorWithStatus2) {
  const RunResult r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // Both runs print the same page, and the difference lies in the stream and the status.
  EXPECT_EQ(r.err, help.out);
}

TEST_F(CliBinaryTest, HelpPage) {
  const RunResult r = run({"--help"});
  EXPECT_EQ(r.out,
            "Usage: korvane [OPTIONS] COMMAND [ARGS]...\n"
            "\n"
            "  Korvane is a CLI tool used to automatically parse signal equipment logs and\n"
            "  insert them into a database.\n"
            "\n"
            "Options:\n"
            "  --version  Show the version and exit.\n"
            "  --help     Show this message and exit.\n"
            "\n"
            "Commands:\n"
            "  check-new  Check if there is a new version of the script available.\n"
            "  process    Parse signal equipment logs and insert them into a database.\n");
}

TEST_F(CliBinaryTest, CommandRecordsGoToTheRunLogInItsLineFormat) {
  // Without a service address the version check asks nobody and logs its two notes.
  ::unsetenv("KORVANE_VERSION_SERVICE_URL");
  const RunResult r = run({"check-new"});
  EXPECT_EQ(r.status, 0);
  const std::string log = slurp(dir_ / "debug.log");
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| INFO     \| New version check initiated\.)");
  // regex_match has to cover the whole first line, so stray text before or after the record fails
  // too. The cut at the first newline keeps the second note out of the comparison.
  EXPECT_TRUE(std::regex_match(log.substr(0, log.find('\n')), line)) << log;
}

TEST_F(CliBinaryTest, RunLogThatCannotBeOpenedFailsStartUp) {
  // Opening a folder for writing fails for root as well, which removing permissions would not
  // achieve.
  fs::create_directory(dir_ / "debug.log");  // a folder where the run log should be
  const RunResult r = run({"--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("debug.log"), std::string::npos) << r.err;
}

}  // namespace
