// marquetel_dump without --class: the detector's candidates for one fixture of every kind, the
// first of them built, and the detector's errors as the tool reports them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "golden.hpp"

namespace {

namespace fs = std::filesystem;

// One expectation: the fixture path is relative to TEST_DATA_DIR, and the names stand in the order
// the tool must print them. An empty list still means a successful run that recognises nothing.
struct Case {
  std::string fixture;
  std::vector<std::string> candidates;
};

TEST(DumpWithoutClass, NamesTheCandidatesAndBuildsTheFirst) {
  const std::vector<Case> cases = {
      {"data_log/vpm2_gda.log", {"IXSVPM2GDALog"}},
      {"data_log/vpm3_newest_first.log", {"IXSVPM3DataLog"}},
      {"data_log/cwr72b_newest_first.txt", {"MicroAideCWR72B"}},
      {"data_log/mlkii_oldest_first.log", {"MLKIIDataLog"}},
      {"data_log/vhlc_clock_set_back.log", {"VHLCDataLog"}},
      {"data_log/xvpi_newest_first.log", {"XVPIDataLog"}},
      {"data_log/xvpi_mms_oldest_first.txt", {"XVPIMMSLog"}},
      {"xp4/system_event_us_central.log", {"XP4SystemEventLog"}},
      {"xp4/train_data_us_eastern.log", {"XP4TrainDataLog"}},
      {"xp4/train_record_us_pacific.log", {"XP4TrainRecordLog"}},
      {"gcp/event_basic.log", {"GCPEventLog"}},
      {"gcp/train_history_basic.log", {"GCPTrainHistoryLog"}},
      {"gcp/train_move_basic.log", {"GCPTrainMoveLog"}},
      {"gcp/stat_detected.log", {"GCPStatLog"}},
      {"hxp3/dump_full.txt", {"HXP3TrainRecordLog", "HXP3SystemEventLog", "HXP3TrainDataLog"}},
      // A stat log with a title line before its first row is not recognised.
      {"gcp/stat_basic.log", {}},
      {"framework/values.log", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    golden::DumpRun run = golden::run_dump(fs::path(TEST_DATA_DIR) / c.fixture);
    // ASSERT leaves the whole test at the first failed run, since the checks below need the output
    // of a successful one. The tool's output is added to the message.
    ASSERT_EQ(run.exit_code, 0) << run.output;
    golden::Json out = golden::Json::parse(run.output);
    // Whole vectors are compared, so order counts: for hxp3/dump_full.txt the train record kind
    // must come first, because the check on "class" below expects the front entry.
    EXPECT_EQ(out.at("candidates").get<std::vector<std::string>>(), c.candidates);
    if (c.candidates.empty()) {
      // The single member left is "candidates" itself, so a "class" or any other key fails here.
      EXPECT_EQ(out.size(), 1u) << "an unrecognised file has nothing to build";
    } else {
      EXPECT_EQ(out.at("class"), c.candidates.front());
    }
  }
}

TEST(DumpWithoutClass, ReportsTheDetectorsErrors) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir =
      fs::temp_directory_path() / ("detector_golden_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "log.csv") << "VHLC\n13:45:07 05MAR24\n"; }
  struct ErrorCase {
    fs::path file;
    std::string type;
    std::string message;
  };
  // log.csv exists and absent.csv is never created, yet both expect the same refusal, so the
  // extension alone decides. bad_byte.log has an accepted extension and therefore gets as far as
  // decoding.
  const std::vector<ErrorCase> cases = {
      {dir / "log.csv", "InvalidFileTypeError", ""},
      {dir / "absent.csv", "InvalidFileTypeError", ""},
      {fs::path(TEST_DATA_DIR) / "framework/bad_byte.log", "DecodeError",
       "'charmap' codec can't decode byte 0x90 in position 15: character maps to <undefined>"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.file.string());
    golden::DumpRun run = golden::run_dump(c.file);
    // EXPECT lets the loop go on after a mismatch, to the remaining cases and to the removal of
    // the directory.
    EXPECT_EQ(run.exit_code, 1);
    golden::Json out = golden::Json::parse(run.output);
    EXPECT_EQ(out.at("error").at("type"), c.type);
    EXPECT_EQ(out.at("error").at("message"), c.message);
  }
  fs::remove_all(dir);
}

}  // namespace
