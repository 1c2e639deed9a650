// Console messages and error boundaries, with the records they leave in the run log and the session
// capture, in process, in a fresh working directory.
#include "korvane/cli/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "korvane/exceptions.hpp"
#include "marquetel/errors.hpp"
#include "run_log_test_support.hpp"

namespace fs = std::filesystem;
using namespace korvane::cli;

namespace {

using korvane_test::records;

using UtilsTest = korvane_test::RunLogTest;

TEST_F(UtilsTest, LevelNamesAreExactUpperCase) {
  EXPECT_THROW_MSG(parse_level("info"), marquetel::ValueError, "Level 'info' does not exist");
  testing::internal::CaptureStdout();
  // The level is checked before anything is written, so a bad name leaves both the console and the
  // run log empty.
  EXPECT_THROW_MSG(log_and_notify("hello", "info"), marquetel::ValueError,
                   "Level 'info' does not exist");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(run_log(), "");
}

TEST_F(UtilsTest, LogAndNotifyLogsAndEchoesPlainTextWhenNotATerminal) {
  testing::internal::CaptureStdout();
  // Without a level the message is logged as ERROR, as the first record below shows.
  log_and_notify("it failed");
  log_and_notify("all good", "INFO");
  // Captured output goes to a file instead of a terminal, so the text must come out without colour
  // codes.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "it failed\nall good\n");
  // Each expected record is the level padded to eight characters, a bar and the message, with no
  // time in it, so the comparison can be exact.
  EXPECT_EQ(records(run_log()),
            (std::vector<std::string>{"ERROR   |it failed", "INFO    |all good"}));
}

TEST_F(UtilsTest, LogVerboseErrorShowsOnlyTheShortMessage) {
  testing::internal::CaptureStdout();
  // The first text is for the console and the second for the run log, and neither may turn up in
  // the other place.
  log_verbose_error("short", "long details");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "short\n");
  EXPECT_EQ(records(run_log()), (std::vector<std::string>{"ERROR   |long details"}));
}

TEST_F(UtilsTest, NonFatalBoundaryLogsTwoRecordsAndGoesOn) {
  testing::internal::CaptureStdout();
  bool after_failure_ran = false;
  // The last argument, false, makes the boundary non-fatal: it reports the exception and returns
  // false instead of passing it on.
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
  // A fatal check, because the lines below index into the list.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], "ERROR   |Unhandled exception in file a.log: broken");
  // The traceback is one record of several lines, and records gives the first of them. The
  // exception's type and text stand further down, so the next check searches the whole log.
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
      // Without the last argument the boundary is fatal. The exception has an empty message on
      // purpose, and its record must still be written, ending after the colon and space.
      cli_error_boundary("log processing setup", [] { throw std::runtime_error(""); });
      ADD_FAILURE() << "the fatal boundary returned";
    } catch (...) {
      cleaned_up = true;  // the command's closing steps
      // The exit request travels as an exception, so enclosing handlers get to run their closing
      // steps. They have to rethrow it, or the program would carry on after a fatal error.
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
  // The inner boundary is fatal and turns the logic_error into ProgramExit. The outer one is
  // non-fatal and would normally swallow an exception and go on, but it has to let exit requests
  // and interrupts through without printing or logging.
  EXPECT_THROW(
      cli_error_boundary(
          "outer", [] { cli_error_boundary("inner", [] { throw std::logic_error("x"); }); }, false),
      ProgramExit);
  EXPECT_THROW(cli_error_boundary(
                   "outer", [] { throw Interrupted{}; }, false),
               Interrupted);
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
      // Called inside the handler because throw_with_nested attaches the exception being handled
      // at that moment as the cause.
      std::throw_with_nested(korvane::InvalidConfigError("Config file a.json could not be opened"));
    }
  } catch (...) {
    // The pointer keeps the exception and its nested cause alive after the handler ends.
    error = std::current_exception();
  }
  const std::string tb = format_traceback(error);
  const std::size_t root = tb.find("std::runtime_error: disk gone");
  const std::size_t link =
      tb.find("The above exception was the direct cause of the following exception:");
  const std::size_t outer =
      tb.find("korvane::InvalidConfigError: Config file a.json could not be opened");
  ASSERT_NE(root, std::string::npos) << tb;
  ASSERT_NE(link, std::string::npos) << tb;
  ASSERT_NE(outer, std::string::npos) << tb;
  // The positions must rise from the cause to the linking sentence to the outer error, so a
  // traceback that starts with the outer error fails here.
  EXPECT_LT(root, link);
  EXPECT_LT(link, outer);
  EXPECT_NE(tb.find("utils_test.cpp\", line "), std::string::npos) << tb;  // our throw site
}

// ---------------------------------------------------------------------------------------------
// Session capture

TEST_F(UtilsTest, CaptureReturnsTheRunsLinesAndDeletesTheFile) {
  SessionEmailLogger capture;
  EXPECT_EQ(capture.stop_capture(), std::nullopt);  // never started: touches nothing
  capture.start_capture();
  // The capture file lies in the working directory, next to the run log.
  EXPECT_EQ(capture.log_path(), dir_ / "session_email.log");
  app_log(Level::info, "one");
  testing::internal::CaptureStdout();
  cli_error_boundary(
      "x.log", [] { throw std::runtime_error("bad"); }, false);
  testing::internal::GetCapturedStdout();
  const std::optional<std::string> text = capture.stop_capture();
  ASSERT_TRUE(text.has_value());
  const auto recs = records(*text);
  // One record comes from app_log and two from the boundary, its message and its traceback.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], "INFO    |one");
  EXPECT_EQ(recs[1], "ERROR   |Unhandled exception in x.log: bad");
  EXPECT_EQ(text->find("continuing with next item"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
  EXPECT_FALSE(capture.handler_id().has_value());
  EXPECT_EQ(capture.stop_capture(), std::nullopt);  // second stop
  app_log(Level::info, "after");                    // no longer captured
  // A record logged after the stop must not bring the file back.
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
}

// ---------------------------------------------------------------------------------------------
// Console

TEST_F(UtilsTest, ConsoleReplacesWhatTheLocaleCannotShow) {
  ::setenv("LC_ALL", "C", 1);
  // The call has to follow the change of LC_ALL for the new locale to count.
  make_console_output_safe();
  testing::internal::CaptureStdout();
  cli_error_boundary(
      "caf\u00e9.log", [] { throw std::runtime_error("x"); }, false);
  const std::string ascii = testing::internal::GetCapturedStdout();
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // Puts UTF-8 output back for the tests that follow. The variable is removed after this call, so
  // that the call still sees it.
  make_console_output_safe();
  ::unsetenv("LC_ALL");
  // Each character becomes one question mark, not each byte: the accented letter takes two bytes
  // in UTF-8 and the warning sign three, yet both shrink to a single "?".
  EXPECT_EQ(ascii, "? Error processing caf?.log, continuing with next item.\n");
  // The run log keeps the real characters.
  EXPECT_NE(run_log().find("caf\u00e9.log"), std::string::npos);
}

}  // namespace
