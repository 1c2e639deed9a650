// The application logger, its run log with rotation, the session capture and message text, in
// process, on real files in a fresh working directory.
#include "korvane/log.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "korvane/message_text.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"
#include "run_log_test_support.hpp"

namespace fs = std::filesystem;
using namespace korvane;
using korvane_test::lines_of;
using korvane_test::records;
using korvane_test::slurp;

namespace {

using LogTest = korvane_test::RunLogTest;

// Leaves a Unix socket file at `path` (its descriptor is closed; the file stays).
void bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

TEST_F(LogTest, LineFormatLevelsAndRawMessages) {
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

TEST_F(LogTest, LibraryDiagnosticsStayOutOfTheRunLog) {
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

TEST_F(LogTest, RunLogRotatesBeforePassingTwoMillionBytes) {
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

TEST_F(LogTest, RetentionKeepsThreeRotatedFilesAndNothingElseIsTouched) {
  remove_all_sinks();
  const std::vector<std::string> bystanders = {
      "debug.old.log", "debug.2020-01-01_00-00-00_000000.txt", "debug.log.1", "notes.log"};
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

TEST_F(LogTest, OneLongRecordIsNotRotatedAwayFromAnEmptyFile) {
  remove_all_sinks();
  fs::remove(dir_ / "debug.log");
  add_file_sink(dir_ / "debug.log", Level::debug, 50, 3);
  app_log(Level::info, std::string(200, 'z'));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"debug.log"}));
}

TEST_F(LogTest, SinksAreRemovedById) {
  const SinkId extra = add_file_sink(dir_ / "extra.log");
  app_log(Level::info, "both");
  remove_sink(extra);
  app_log(Level::info, "run log only");
  EXPECT_EQ(records(slurp(dir_ / "extra.log")), (std::vector<std::string>{"INFO    |both"}));
  EXPECT_EQ(records(run_log()).size(), 2u);
  EXPECT_THROW_MSG(remove_sink(extra), marquetel::ValueError,
                   "There is no existing handler with id " + std::to_string(extra));
}

// A file left by a run killed before its stop holds that run's lines: the next capture starts

// ---------------------------------------------------------------------------------------------
// Session capture

TEST_F(LogTest, CaptureStartsEmptyOverALeftoverFile) {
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

TEST_F(LogTest, CaptureReturnsLfText) {
  SessionEmailLogger capture;
  capture.start_capture();
  // Bytes another writer put in the file (CR LF and lone CR line ends) while the capture ran.
  { std::ofstream(dir_ / "session_email.log", std::ios::binary | std::ios::app) << "a\r\nb\rc\n"; }
  EXPECT_EQ(capture.stop_capture(), std::optional<std::string>("a\nb\nc\n"));
}

TEST_F(LogTest, EmptyCaptureIsEmptyTextNotAbsent) {
  SessionEmailLogger capture;
  capture.start_capture();
  EXPECT_EQ(capture.stop_capture(), std::optional<std::string>(""));
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
}

TEST_F(LogTest, UnreadableCaptureKeepsTheFile) {
  SessionEmailLogger capture;
  capture.start_capture();
  { std::ofstream(dir_ / "session_email.log", std::ios::binary | std::ios::app) << "bad \xff\n"; }
  EXPECT_THROW_MSG(capture.stop_capture(), marquetel::DecodeError,
                   "'utf-8' codec can't decode byte 0xff in position 4");
  EXPECT_FALSE(capture.handler_id().has_value());
  EXPECT_TRUE(fs::exists(dir_ / "session_email.log"));
}

// What stands at the session log's name when the capture starts is written to only when it is a
// file of its own: a link, a hard link or a FIFO is refused, and the file behind it is left as
// it was. A folder or a socket, which cannot even be opened, is refused the same way.
TEST_F(LogTest, CaptureRefusesANameThatIsNoFileOfItsOwn) {
  const fs::path session = dir_ / "session_email.log";
  const fs::path other = dir_ / "other.txt";
  const std::string shown = "The session log '" + session.string() + "' ";
  struct Case {
    const char* why;
    void (*make)(const fs::path& session, const fs::path& other);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to another file",
       [](const fs::path& s, const fs::path& o) { fs::create_symlink(o, s); },
       shown + "is a symbolic link; nothing is written through it"},
      {"a dangling symbolic link",
       [](const fs::path& s, const fs::path&) { fs::create_symlink("nowhere.txt", s); },
       shown + "is a symbolic link; nothing is written through it"},
      {"a hard link to another file",
       [](const fs::path& s, const fs::path& o) { fs::create_hard_link(o, s); },
       shown + "is a hard link (the file has other names); nothing is written through it"},
      {"a FIFO", [](const fs::path& s, const fs::path&) { ::mkfifo(s.c_str(), 0600); },
       shown + "is not a regular file; nothing is written through it"},
      {"a folder", [](const fs::path& s, const fs::path&) { fs::create_directory(s); },
       shown + "is not a regular file; nothing is written through it"},
      {"a socket", [](const fs::path& s, const fs::path&) { bind_socket(s); },
       shown + "is not a regular file; nothing is written through it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(session);
    { std::ofstream(other, std::ios::binary) << "kept\n"; }
    c.make(session, other);

    SessionEmailLogger capture;
    EXPECT_THROW_MSG(capture.start_capture(), SessionLogRefusedError, c.message);
    app_log(Level::info, "a line");

    EXPECT_FALSE(capture.handler_id().has_value());
    EXPECT_EQ(slurp(other), "kept\n");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.txt"));
    EXPECT_EQ(capture.stop_capture(), std::nullopt);
  }
}

// The report is read back from the file the lines were written to: a link swapped in under the
// name during the run is neither read nor removed, and the lines of the run are all there.
TEST_F(LogTest, CaptureReadsBackItsOwnFileWhateverTheNameHoldsLater) {
  { std::ofstream(dir_ / "other.txt", std::ios::binary) << "not the report\n"; }
  SessionEmailLogger capture;
  capture.start_capture();
  app_log(Level::info, "before");
  fs::create_symlink(dir_ / "other.txt", dir_ / "swap");
  fs::rename(dir_ / "swap", dir_ / "session_email.log");
  app_log(Level::info, "after");

  const std::optional<std::string> text = capture.stop_capture();

  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(records(*text), (std::vector<std::string>{"INFO    |before", "INFO    |after"}));
  EXPECT_EQ(slurp(dir_ / "other.txt"), "not the report\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "session_email.log"));
  const std::vector<std::string> logged = records(run_log());
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "WARNING |The session log '" + (dir_ / "session_email.log").string() +
                               "' is no longer the file this run wrote; it is left as it is");
}

// ---------------------------------------------------------------------------------------------
// Text for messages

TEST_F(LogTest, PathsInMessagesAreValidUtf8WithControlsEscaped) {
  EXPECT_EQ(path_for_message(fs::path("a\nb\xff.log")), "a\\x0ab\xEF\xBF\xBD.log");
}

}  // namespace
