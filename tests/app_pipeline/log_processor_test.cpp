// LogProcessor in process: the file-name rule and the refusals that must happen before the
// database is touched. Loading, moving and counting are covered through the real binary.
#include "korvane/log_processor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "expect_throw_msg.hpp"
#include "korvane/config.hpp"
#include "korvane/db/log_worker.hpp"
#include "marquetel/errors.hpp"
#include "pipeline_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::LogProcessor;
using korvane::ProcessLogsConfig;

// The fixed tail of each refusal message; the test puts "Invalid filename format for '<name>'. "
// before it, so the whole text is compared.
const std::string kExpected =
    "Expected format: filename must start with valid IPv4 address (e.g., '192.168.1.1 "
    "logname.txt')";

// A worker that fails the test when anything reaches the database.
class UntouchableWorker : public korvane::db::LogWorker {
 public:
  // Closing is the one call that passes without a failure, since it neither reads nor writes rows.
  void close() noexcept override {}
  void empty_table() override { ADD_FAILURE() << "empty_table called"; }
  // ADD_FAILURE records the failure and lets the code run on, so a count still has to be returned;
  // 0 is just a filler.
  std::int64_t get_db_rows_count() override {
    ADD_FAILURE() << "get_db_rows_count called";
    return 0;
  }
  std::int64_t log_entries_to_db(const marquetel::Marquetel&, const std::string&) override {
    ADD_FAILURE() << "log_entries_to_db called";
    return 0;
  }
};

TEST(ExtractIp, AddressIsTheFirstWordOfTheStem) {
  struct Case {
    std::string name;
    std::string ip;
  };
  const std::vector<Case> cases = {
      {"192.168.1.1 logname.txt", "192.168.1.1"},
      {"10.0.0.7.log", "10.0.0.7"},
      {"  \t10.0.0.7 north.LOG", "10.0.0.7"},
      {"\u00A010.0.0.7\u3000north.log", "10.0.0.7"},  // Unicode blanks separate words too
      {"0.0.0.0 x.log", "0.0.0.0"},
      {"255.255.255.255 x.log", "255.255.255.255"},
      {"10.0.0.7 (2).log", "10.0.0.7"},  // the name a differing duplicate is moved in under
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogProcessor::extract_ip_from_filename(fs::path("/some/dir") / c.name), c.ip);
  }
}

TEST(ExtractIp, RefusedNamesNameTheFileAndKeepTheReason) {
  const std::vector<std::string> refused = {
      "192.168.1.1_site.txt", "192.168.001.1 x.log",
      "256.1.1.1 x.log",      "10.0.0 x.log",
      "1.2.3.4.5 x.log",      "10.0.0.1a x.log",
      "site 192.168.1.1.txt", "   .log",
      "010.1.1.1 x.log",      "0x0a.1.1.1 x.log",
      "10.1 x.log",           "10.0.0.1:80 x.log",
      "１0.0.0.1 x.log",      "",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW_MSG(LogProcessor::extract_ip_from_filename(fs::path("/logs") / name),
                     korvane::InvalidFilenameFormatError,
                     "Invalid filename format for '" + name + "'. " + kExpected);
    // Called again to get hold of the exception object. rethrow_if_nested throws the cause stored
    // inside it; without one it simply returns, and EXPECT_THROW fails.
    try {
      LogProcessor::extract_ip_from_filename(fs::path("/logs") / name);
    } catch (const korvane::InvalidFilenameFormatError& e) {
      EXPECT_THROW(std::rethrow_if_nested(e), marquetel::ValueError);
    }
  }
}

class ProcessFileRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane::init_log_type_map();
    // Process id and test name keep tests that run at the same time apart; a folder left by an
    // earlier process with the same id is cleared first.
    dir_ = fs::temp_directory_path() /
           ("korvane_log_processor_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_.logs_path = dir_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const std::string& name, const std::string& text) {
    pipeline_test::write_file(dir_ / name, text);
    return dir_ / name;
  }

  fs::path dir_;
  ProcessLogsConfig config_;
  UntouchableWorker worker_;
};

TEST_F(ProcessFileRefusals, RefusedFilesStayAndNeverReachTheDatabase) {
  struct Case {
    korvane::LogType type;
    std::string name;
    std::string text;
    std::string message;
  };
  // The mismatch is tried in both directions. The last case holds a log that the case before it
  // identifies as 'MLKIIDataLog', so there the refusal comes from the .bin name and not from the
  // content.
  const std::vector<Case> cases = {
      {korvane::LogType::data, "10.0.0.1 notes.txt", "nothing known\n",
       "Invalid log type for '10.0.0.1 notes.txt': Log type not identified"},
      {korvane::LogType::data, "10.0.0.2 events.log", pipeline_test::xp4_system_event_log(),
       "Log type mismatch for '10.0.0.2 events.log': expected 'SignalDataLog', but found "
       "'XP4SystemEventLog'"},
      {korvane::LogType::crossing_system_event, "10.0.0.3 data.log", pipeline_test::simple_mlkii(),
       "Log type mismatch for '10.0.0.3 data.log': expected 'XP4SystemEventLog', but found "
       "'MLKIIDataLog'"},
      {korvane::LogType::data, "10.0.0.4 capture.bin", pipeline_test::simple_mlkii(),
       "Invalid log type for '10.0.0.4 capture.bin': Not an allowed log type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.logs_type = c.type;
    // Built anew for each case, after logs_type is set, so the processor sees that case's type
    // whether it copies the config or refers to it.
    LogProcessor processor(config_, worker_);
    const fs::path file = put(c.name, c.text);
    EXPECT_THROW_MSG(processor.process_file(file), korvane::UserInputError, c.message);
    EXPECT_TRUE(fs::exists(file));
  }
  // Checked once after the loop: a refusal in any of the cases that made the processed folder
  // would show here.
  EXPECT_FALSE(fs::exists(config_.processed_folder()));
}

TEST_F(ProcessFileRefusals, MissingFileIsAFileSystemNotFound) {
  LogProcessor processor(config_, worker_);
  try {
    // The name passes the address rule and the file was never written, so the error can only be
    // about the missing file.
    processor.process_file(dir_ / "10.0.0.9 gone.log");
    ADD_FAILURE() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
