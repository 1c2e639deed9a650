// The application logger, console messages, error boundaries and the session capture, in
// process, on real files in a fresh working directory.
#include "korvane/cli/utils.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect_throw_msg.hpp"
#include "korvane/exceptions.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"

namespace fs = std::filesystem;
using namespace korvane::cli;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message part of each record line (records start with a time stamp).
std::vector<std::string> records(const std::string& text) {
  static const std::regex kRecord(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (.{8}) \| (.*)$)");
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, m, kRecord)) out.push_back(m[1].str() + "|" + m[2].str());
  }
  return out;
}

class UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("korvane_utils_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    install_run_log();
  }
  void TearDown() override {
    remove_all_sinks();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string run_log() const { return slurp(dir_ / "debug.log"); }

  fs::path old_cwd_;
  fs::path dir_;
};

TEST_F(UtilsTest, LineFormatLevelsAndRawMessages) {
  app_log(Level::debug, "d");
  app_log(Level::info, "value {} stays");
  app_log(Level::warning, "first\nsecond");
  app_log(Level::error, std::string("bad \xff byte"));
  app_log("CRITICAL", "c");
  const std::vector<std::string> lines = lines_of(run_log());
  ASSERT_EQ(lines.size(), 6u);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(19), " | DEBUG    | d");
  EXPECT_EQ(lines[1].substr(19), " | INFO     | value {} stays");
  EXPECT_EQ(lines[2].substr(19), " | WARNING  | first");
  EXPECT_EQ(lines[3], "second");  // later lines of a message carry no prefix
  EXPECT_EQ(lines[4].substr(19), " | ERROR    | bad \xEF\xBF\xBD byte");
  EXPECT_EQ(lines[5].substr(19), " | CRITICAL | c");
}

TEST_F(UtilsTest, LevelNamesAreExactUpperCase) {
  EXPECT_THROW_MSG(parse_level("info"), marquetel::ValueError, "Level 'info' does not exist");
  testing::internal::CaptureStdout();
  EXPECT_THROW_MSG(log_and_notify("hello", "info"), marquetel::ValueError,
                   "Level 'info' does not exist");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(run_log(), "");
}

TEST_F(UtilsTest, LogAndNotifyLogsAndEchoesPlainTextWhenNotATerminal) {
  testing::internal::CaptureStdout();
  log_and_notify("it failed");
  log_and_notify("all good", "INFO");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "it failed\nall good\n");
  EXPECT_EQ(records(run_log()),
            (std::vector<std::string>{"ERROR   |it failed", "INFO    |all good"}));
}

TEST_F(UtilsTest, LogVerboseErrorShowsOnlyTheShortMessage) {
  testing::internal::CaptureStdout();
  log_verbose_error("short", "long details");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "short\n");
  EXPECT_EQ(records(run_log()), (std::vector<std::string>{"ERROR   |long details"}));
}

TEST_F(UtilsTest, NonFatalBoundaryLogsTwoRecordsAndGoesOn) {
  testing::internal::CaptureStdout();
  bool after_failure_ran = false;
  const bool finished = cli_error_boundary(
      "file a.log",
      [&] {
        throw korvane::InvalidConfigError("broken");
        after_failure_ran = true;
      },
      false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(finished);
  EXPECT_FALSE(after_failure_ran);
  EXPECT_EQ(out, "\u26A0 Error processing file a.log, continuing with next item.\n");
  const auto recs = records(run_log());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], "ERROR   |Unhandled exception in file a.log: broken");
  EXPECT_EQ(recs[1], "ERROR   |Traceback: Traceback (most recent call last):");
  EXPECT_NE(run_log().find("korvane::InvalidConfigError: broken"), std::string::npos);
  EXPECT_EQ(run_log().find("Error processing"), std::string::npos);  // console line not logged
}

TEST_F(UtilsTest, FatalBoundaryRequestsExitAfterEnclosingCleanUp) {
  testing::internal::CaptureStdout();
  bool cleaned_up = false;
  int status = 0;
  try {
    try {
      cli_error_boundary("log processing setup", [] { throw std::runtime_error(""); });
      ADD_FAILURE() << "the fatal boundary returned";
    } catch (...) {
      cleaned_up = true;  // the command's closing steps
      throw;
    }
  } catch (const ProgramExit& e) {
    status = e.status;
  }
  EXPECT_TRUE(cleaned_up);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\u274C A fatal error occurred during log processing setup that caused the script "
            "to stop. See 'debug.log' for details.\n");
  const auto recs = records(run_log());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], "ERROR   |Unhandled exception in log processing setup: ");
}

TEST_F(UtilsTest, ExitRequestAndInterruptPassBoundariesUntouched) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(cli_error_boundary(
                   "outer", [] { cli_error_boundary("inner", [] { throw std::logic_error("x"); }); },
                   false),
               ProgramExit);
  EXPECT_THROW(cli_error_boundary("outer", [] { throw Interrupted{}; }, false), Interrupted);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("outer"), std::string::npos);
  const auto recs = records(run_log());
  ASSERT_EQ(recs.size(), 2u);  // only the inner boundary's two records
  EXPECT_EQ(recs[0], "ERROR   |Unhandled exception in inner: x");
}

TEST_F(UtilsTest, TracebackListsNestedCausesRootFirst) {
  std::exception_ptr error;
  try {
    try {
      throw std::runtime_error("disk gone");
    } catch (...) {
      std::throw_with_nested(korvane::InvalidConfigError("Config file a.json could not be opened"));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const std::string tb = format_traceback(error);
  const std::size_t root = tb.find("std::runtime_error: disk gone");
  const std::size_t link = tb.find("The above exception was the direct cause of the following exception:");
  const std::size_t outer = tb.find("korvane::InvalidConfigError: Config file a.json could not be opened");
  ASSERT_NE(root, std::string::npos) << tb;
  ASSERT_NE(link, std::string::npos) << tb;
  ASSERT_NE(outer, std::string::npos) << tb;
  EXPECT_LT(root, link);
  EXPECT_LT(link, outer);
  EXPECT_NE(tb.find("utils_test.cpp\", line "), std::string::npos) << tb;  // our throw site
}

TEST_F(UtilsTest, LibraryDiagnosticsStayOutOfTheRunLog) {
  testing::internal::CaptureStderr();
  marquetel::log_diagnostic(marquetel::LogLevel::kWarning, "No DST-observing US timezone mapping");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("No DST-observing"), std::string::npos);
  EXPECT_EQ(run_log(), "");
}

// ---------------------------------------------------------------------------------------------
// Rotation and retention

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(UtilsTest, RunLogRotatesBeforePassingTwoMillionBytes) {
  EXPECT_EQ(rotation_size_bytes(), 2000000u);
  remove_all_sinks();
  const std::string line = " | INFO     | x\n";  // the record of "x" without its time stamp
  { std::ofstream(dir_ / "debug.log") << std::string(2000000 - 19 - line.size(), 'a'); }
  install_run_log();
  app_log(Level::info, "x");  // fills the file exactly: no rotation yet
  EXPECT_EQ(fs::file_size(dir_ / "debug.log"), 2000000u);
  EXPECT_EQ(names_in(dir_).size(), 1u);
  app_log(Level::info, "y");
  EXPECT_EQ(records(run_log()), (std::vector<std::string>{"INFO    |y"}));
  const auto names = names_in(dir_);
  ASSERT_EQ(names.size(), 2u);
  const std::regex rotated(R"(debug\.\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{6}\.log)");
  EXPECT_TRUE(std::regex_match(*names.begin(), rotated)) << *names.begin();
}

TEST_F(UtilsTest, RetentionKeepsThreeRotatedFilesAndNothingElseIsTouched) {
  remove_all_sinks();
  const std::vector<std::string> bystanders = {"debug.old.log", "debug.2020-01-01_00-00-00_000000.txt",
                                               "debug.log.1", "notes.log"};
  for (const auto& b : bystanders) std::ofstream(dir_ / b) << "keep";
  add_file_sink(dir_ / "debug.log", Level::debug, 100, 3);
  for (int i = 0; i < 12; ++i) app_log(Level::info, std::string(60, static_cast<char>('a' + i)));
  const auto names = names_in(dir_);
  for (const auto& b : bystanders) EXPECT_EQ(names.count(b), 1u) << b;
  const std::regex rotated(R"(debug\.\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{6}(\.\d+)?\.log)");
  int rotated_count = 0;
  for (const auto& n : names) rotated_count += std::regex_match(n, rotated) ? 1 : 0;
  EXPECT_EQ(rotated_count, 3);
  // The live file holds only the last record; the newest rotated files the ones before it.
  EXPECT_EQ(records(run_log()), (std::vector<std::string>{"INFO    |" + std::string(60, 'l')}));
}

TEST_F(UtilsTest, OneLongRecordIsNotRotatedAwayFromAnEmptyFile) {
  remove_all_sinks();
  fs::remove(dir_ / "debug.log");
  add_file_sink(dir_ / "debug.log", Level::debug, 50, 3);
  app_log(Level::info, std::string(200, 'z'));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"debug.log"}));
}

TEST_F(UtilsTest, SinksAreRemovedById) {
  const SinkId extra = add_file_sink(dir_ / "extra.log");
  app_log(Level::info, "both");
  remove_sink(extra);
  app_log(Level::info, "run log only");
  EXPECT_EQ(records(slurp(dir_ / "extra.log")), (std::vector<std::string>{"INFO    |both"}));
  EXPECT_EQ(records(run_log()).size(), 2u);
  EXPECT_THROW_MSG(remove_sink(extra), marquetel::ValueError,
                   "There is no existing handler with id " + std::to_string(extra));
}

// ---------------------------------------------------------------------------------------------
// Session capture

TEST_F(UtilsTest, CaptureReturnsTheRunsLinesAndDeletesTheFile) {
  SessionEmailLogger capture;
  EXPECT_EQ(capture.stop_capture(), std::nullopt);  // never started: touches nothing
  capture.start_capture();
  EXPECT_EQ(capture.log_path(), dir_ / "session_email.log");
  app_log(Level::info, "one");
  testing::internal::CaptureStdout();
  cli_error_boundary("x.log", [] { throw std::runtime_error("bad"); }, false);
  testing::internal::GetCapturedStdout();
  const std::optional<std::string> text = capture.stop_capture();
  ASSERT_TRUE(text.has_value());
  const auto recs = records(*text);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], "INFO    |one");
  EXPECT_EQ(recs[1], "ERROR   |Unhandled exception in x.log: bad");
  EXPECT_EQ(text->find("continuing with next item"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
  EXPECT_FALSE(capture.handler_id().has_value());
  EXPECT_EQ(capture.stop_capture(), std::nullopt);  // second stop
  app_log(Level::info, "after");                      // no longer captured
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
}

// A file left by a run killed before its stop holds that run's lines: the next capture starts
// empty instead of carrying them into its own report.
TEST_F(UtilsTest, CaptureStartsEmptyOverALeftoverFile) {
  {
    std::ofstream(dir_ / "session_email.log", std::ios::binary)
        << "2024-05-01 14:03:07 | INFO     | killed run\n";
  }
  SessionEmailLogger capture;
  capture.start_capture();
  app_log(Level::warning, "new");
  const auto text = capture.stop_capture();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(records(*text), (std::vector<std::string>{"WARNING |new"}));
  EXPECT_EQ(text->find("killed run"), std::string::npos);
}

TEST_F(UtilsTest, CaptureReturnsLfText) {
  SessionEmailLogger capture;
  capture.start_capture();
  // Bytes another writer put in the file (CR LF and lone CR line ends) while the capture ran.
  { std::ofstream(dir_ / "session_email.log", std::ios::binary | std::ios::app) << "a\r\nb\rc\n"; }
  EXPECT_EQ(capture.stop_capture(), std::optional<std::string>("a\nb\nc\n"));
}

TEST_F(UtilsTest, EmptyCaptureIsEmptyTextNotAbsent) {
  SessionEmailLogger capture;
  capture.start_capture();
  EXPECT_EQ(capture.stop_capture(), std::optional<std::string>(""));
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
}

TEST_F(UtilsTest, UnreadableCaptureKeepsTheFile) {
  SessionEmailLogger capture;
  capture.start_capture();
  { std::ofstream(dir_ / "session_email.log", std::ios::binary | std::ios::app) << "bad \xff\n"; }
  EXPECT_THROW_MSG(capture.stop_capture(), marquetel::DecodeError,
                   "'utf-8' codec can't decode byte 0xff in position 4");
  EXPECT_FALSE(capture.handler_id().has_value());
  EXPECT_TRUE(fs::exists(dir_ / "session_email.log"));
}

TEST_F(UtilsTest, ConsoleReplacesWhatTheLocaleCannotShow) {
  ::setenv("LC_ALL", "C", 1);
  make_console_output_safe();
  testing::internal::CaptureStdout();
  cli_error_boundary("caf\u00e9.log", [] { throw std::runtime_error("x"); }, false);
  const std::string ascii = testing::internal::GetCapturedStdout();
  ::setenv("LC_ALL", "C.UTF-8", 1);
  make_console_output_safe();
  ::unsetenv("LC_ALL");
  EXPECT_EQ(ascii, "? Error processing caf?.log, continuing with next item.\n");
  // The run log keeps the real characters.
  EXPECT_NE(run_log().find("caf\u00e9.log"), std::string::npos);
}

TEST_F(UtilsTest, PathsInMessagesAreValidUtf8WithControlsEscaped) {
  EXPECT_EQ(path_for_message(fs::path("a\nb\xff.log")), "a\\x0ab\xEF\xBF\xBD.log");
}

}  // namespace
