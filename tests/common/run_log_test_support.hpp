// A fresh working folder with the run log installed in it, and readers for the log's records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/log.hpp"
#include "korvane_run.hpp"

namespace korvane_test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "<level padded to 8>|<message>" of each record line (records start with a time stamp).
inline std::vector<std::string> records(const std::string& text) {
  static const std::regex kRecord(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (.{8}) \| (.*)$)");
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, m, kRecord)) out.push_back(m[1].str() + "|" + m[2].str());
  }
  return out;
}

// Each test runs in its own empty folder, made the working directory, with "debug.log" installed
// there; every sink is removed and the old working directory restored afterwards.
class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane_utils_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    korvane::install_run_log();
  }
  void TearDown() override {
    korvane::remove_all_sinks();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  std::string run_log() const { return slurp(dir_ / "debug.log"); }

  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
};

}  // namespace korvane_test
