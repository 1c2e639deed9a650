// Shared pieces of the pipeline suites: a temporary working folder with a log folder and a settings
// file pointing at the test PostgreSQL server, the real `korvane` binary run inside it, and small
// log texts of the kinds the application loads.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base64.hpp"
#include "korvane/db/database.hpp"
#include "korvane_run.hpp"
#include "pg_test_env.hpp"

namespace pipeline_test {

namespace fs = std::filesystem;

using korvane_test::RunResult;
using korvane_test::slurp;

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines in sorted order: files are handled in the order the folder lists them, which is
// not fixed, so a run's console lines are compared as a set.
inline std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> v = lines_of(text);
  std::sort(v.begin(), v.end());
  return v;
}

// The messages of a run log, without the time and level columns: "LEVEL | message".
inline std::vector<std::string> log_records(const fs::path& log) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(slurp(log))) {
    const std::size_t bar = line.find(" | ");
    if (bar == std::string::npos) continue;  // a continuation line of a multi-line message
    std::string rest = line.substr(bar + 3);
    const std::size_t bar2 = rest.find(" | ");
    std::string level = rest.substr(0, rest.find(' '));
    out.push_back(level + " | " + (bar2 == std::string::npos ? "" : rest.substr(bar2 + 3)));
  }
  return out;
}

// The text of a received single-part message whose body is base64 encoded.
inline std::string body_text(const std::string& message) {
  std::size_t start = message.find("\r\n\r\n");
  start = start == std::string::npos ? message.find("\n\n") + 2 : start + 4;
  return korvane_test::base64_decode(std::string_view(message).substr(start));
}

// Whether the run ended by SIGKILL: the shell that starts it reports that as 128 + 9, or, when it
// hands over to the program itself, the program's end by the signal.
inline bool was_killed(const RunResult& r) {
  return r.status == 128 + SIGKILL || r.signal == SIGKILL;
}

using ServerAddress = korvane_test::PgServerAddress;

inline std::optional<ServerAddress> test_server() { return korvane_test::pg_test_server(); }

// A working folder "work" with a log folder "work/logs" and a table of the test's own.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test_server();
    if (!server_) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
    // A parameterised test's name holds a "/".
    std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test_name.begin(), test_name.end(), '/', '_');
    dir_ = fs::temp_directory_path() /
           ("korvane_pipeline_" + std::to_string(::getpid()) + "_" + test_name);
    fs::remove_all(dir_);
    fs::create_directories(logs());
    table_ = "pipe_" + std::to_string(::getpid()) + "_" + test_name;
    std::transform(table_.begin(), table_.end(), table_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const korvane::db::DatabaseUrl url = libpq_url();
    admin_ = korvane::db::Engine(url).connect();
    drop_table();
  }

  void TearDown() override {
    if (admin_) drop_table();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path logs() const { return dir_ / "logs"; }
  fs::path processed() const { return dir_ / "logs" / "processed"; }

  // The settings of a run against the test server; `changes` are merged over them.
  nlohmann::ordered_json settings(
      const std::string& logs_type,
      const nlohmann::ordered_json& changes = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json s = {{"logs_path", "logs"},
                                {"logs_type", logs_type},
                                {"database_name", server_->database},
                                {"table_name", table_},
                                {"server_driver", "postgresql+libpq"},
                                {"server_path", server_->host},
                                {"server_port", std::stoi(server_->port)},
                                {"server_username", server_->user},
                                {"server_password", server_->password},
                                {"server_query", nlohmann::ordered_json::object()}};
    for (const auto& [k, v] : changes.items()) s[k] = v;
    return s;
  }
  void write_settings(const nlohmann::ordered_json& s, const std::string& name = "settings.json") {
    write_file(dir_ / name, s.dump(2));
  }

  RunResult run(const std::vector<std::string>& args) {
    return korvane_test::run_korvane(dir_, args);
  }
  RunResult process(const std::string& settings_file = "settings.json") {
    return run({"process", settings_file});
  }
  // `process` with the fault shim preloaded and KORVANE_FAULT set to `faults` (see
  // fault_shim/fault_shim.cpp). A sanitized binary is told to accept the shim ahead of its runtime.
  RunResult process_with_faults(const std::string& faults) {
    return korvane_test::run_korvane(
        dir_, {"process", "settings.json"},
        "LD_PRELOAD='" KORVANE_FAULT_SHIM "' KORVANE_FAULT='" + faults +
            "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"");
  }

  // The environment that preloads the fault shim with KORVANE_FAULT set to `faults`, for a
  // RunningKorvane; a sanitized binary is told to accept the shim ahead of its runtime.
  static std::map<std::string, std::string> fault_env(const std::string& faults) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", KORVANE_FAULT_SHIM},
            {"KORVANE_FAULT", faults},
            {"ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                 "verify_asan_link_order=0"}};
  }

  std::int64_t row_count() {
    korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
    auto rows = admin_->query("SELECT COUNT(*) FROM " + pg.quote_identifier(table_), {},
                              {korvane::db::ColumnKind::kInteger}, "count");
    return std::get<std::int64_t>(rows.at(0).at(0));
  }
  bool table_exists() {
    auto rows = admin_->query("SELECT to_regclass($1) IS NOT NULL",
                              {korvane::db::Value(std::string("\"") + table_ + "\"")},
                              {korvane::db::ColumnKind::kBoolean}, "exists");
    return std::get<bool>(rows.at(0).at(0));
  }
  void drop_table() {
    korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
    admin_->execute("DROP TABLE IF EXISTS " + pg.quote_identifier(table_), {}, "drop");
  }

  std::optional<ServerAddress> server_;

  // The test server's address for a libpq connection of the test's own.
  korvane::db::DatabaseUrl libpq_url() const {
    return {"postgresql+libpq",
            server_->user,
            server_->password,
            server_->host,
            std::stoi(server_->port),
            server_->database,
            {}};
  }
  fs::path dir_;
  std::string table_;
  std::unique_ptr<korvane::db::Connection> admin_;
};

// ---- log texts --------------------------------------------------------------------------------

// A Microlok II user data log (times UTC, oldest first: each instant's states stand before the
// line that dates them). `blocks` are (time "MM/DD/YY HH:MM:SS.f AM", state lines).
struct MlkBlock {
  std::string time;
  std::vector<std::string> states;  // e.g. "SIG_A (bit 1) is SET"
};
inline std::string mlkii_log(const std::string& crc, const std::vector<MlkBlock>& blocks) {
  std::string text = "Microlok II User Data Log\nApplication CRC: 0x" + crc + "\n\n";
  for (const MlkBlock& b : blocks) {
    for (const std::string& s : b.states) text += s + "\n";
    text += b.time + "\n";
  }
  return text;
}

// Records at 08:00 (A set, B clear) and 09:00 (A clear): 2 ordinary rows, then the end-of-log
// rows at 09:00 for A (its state) and B (no state) - 4 rows on a first load.
inline std::string simple_mlkii(const std::string& crc = "1a2b") {
  return mlkii_log(crc,
                   {{"03/01/24 08:00:00.0 AM", {"SIG_A (bit 1) is SET", "SIG_B (bit 2) is clear"}},
                    {"03/01/24 09:00:00.0 AM", {"SIG_A (bit 1) is clear"}}});
}

// The lines of an XP4 system event log from its time zone to the table's head.
inline constexpr const char* kXp4TableHead =
    "TIME ZONE  -6 hours from GMT\n"
    "DAYLIGHT SAVINGS   Enabled\n"
    "\n"
    "  Date     Time   1234 123456789012 123456789012 123456789012 123456789012 RX  PH RX  PH "
    "RX  PH RX  PH\n"
    "  -------- -------- ---- ------------ ------------ ------------ ------------ ---- -- "
    "---- -- ---- -- ---- --\n";

// An XP4 system event log with three table lines, all kept by the parser.
inline std::string xp4_system_event_log() {
  return "Crossing System Event Log                03-12-24    06:30:00\n"
         "XP4 Crossing Predictor   S/N 4471-0211   Site: MP 1.0 Test\n"
         "EPT CRC       2b90\n"
         "EPT Checksum  7a03\n" +
         std::string(kXp4TableHead) +
         "03-12-24 06:20:14 1100 110000000000 000000000000 000000000000 000000000000  251 88 249 "
         "86  -- --  -- --\n"
         "03-12-24 06:19:40 1100 100000000000 000000000000 000000000000 000000000000  180 76 247 "
         "86  -- --  -- --\n"
         "03-12-24 06:19:02 1000 100000000000 000000000000 000000000000 000000000000  250 87 248 "
         "86  -- --  -- --\n";
}

// ---- generated logs ----------------------------------------------------------------------------

// The address that file `f` of a folder is named by: each file is a site of its own.
inline std::string site_ip(int f) {
  return "10.61." + std::to_string(f / 200) + "." + std::to_string(f % 200 + 1);
}

// A Microlok II data log of `instants` instants 7 s apart from 2024-03-05 00:00:00, each recording
// ten variables; the CRC and the states differ from file to file.
inline std::string data_log(int f, int instants) {
  char line[64];
  std::snprintf(line, sizeof line, "Microlok II User Data Log\nApplication CRC: 0x%04x\n\n",
                0x1000 + f);
  std::string text = line;
  for (int i = 0; i < instants; ++i) {
    for (int n = 0; n < 10; ++n) {
      text += "VAR_" + std::to_string(n) + " (bit " + std::to_string(n) + ") is " +
              ((i + n * f + n) % 3 == 0 ? "SET" : "clear") + "\n";
    }
    const int s = i * 7, h = s / 3600 % 24;
    std::snprintf(line, sizeof line, "03/05/24 %02d:%02d:%02d.0 %s\n", h % 12 == 0 ? 12 : h % 12,
                  s / 60 % 60, s % 60, h < 12 ? "AM" : "PM");
    text += line;
  }
  return text;
}

// An XP4 crossing system event log of `lines` table lines 7 s apart, newest first from
// 2024-06-20 23:59:59 local time; the EPT CRC and the readings differ from file to file.
inline std::string crossing_log(int f, int lines) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "Crossing System Event Log                06-21-24    06:30:00\n"
                "XP4 Crossing Predictor   S/N 4471-0211   Site: MP %d\n"
                "EPT CRC       %04x\n"
                "EPT Checksum  7a03\n",
                f, 0x2000 + f);
  std::string text = buf;
  text += kXp4TableHead;
  for (int i = 0; i < lines; ++i) {
    const int s = 86'399 - i * 7;
    std::snprintf(buf, sizeof buf,
                  "06-20-24 %02d:%02d:%02d %s 1%d0000000000 000000000000 00000000000%d "
                  "000000000000  %3d %2d %3d %2d  -- --  -- --\n",
                  s / 3600, s / 60 % 60, s % 60, i % 3 == 0 ? "1100" : "1000", i % 2, (i / 7) % 2,
                  150 + (i * 13 + f) % 100, 70 + (i + f) % 20, 200 + (i * 7 + f) % 50, 80 + i % 9);
    text += buf;
  }
  return text;
}

}  // namespace pipeline_test
