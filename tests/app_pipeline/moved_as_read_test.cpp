// A log is moved into the processed folder only as it was read: the real binary against the real
// PostgreSQL server (through libpq and through ODBC), with another session holding the table so
// that the load waits after the read while the log changes under its name. And an entry of the
// processed folder that is the log itself never has the log removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvane/db/sql_log_worker.hpp"
#include "pipeline_test_support.hpp"
#include "process_support.hpp"

namespace {

using namespace pipeline_test;
using namespace std::chrono_literals;
using korvane_test::eventually;
using korvane_test::RunningKorvane;

// A Microlok II log of `count` instants, one per minute from 08:00, each setting or clearing two
// signals: a longer log of the same site holds every record of a shorter one, and its text starts
// with the shorter one's text.
std::string minutes_log(int count) {
  std::vector<MlkBlock> blocks;
  for (int i = 0; i < count; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "03/01/24 %02d:%02d:00.0 AM", 8 + i / 60, i % 60);
    const std::string a = i % 2 == 0 ? "SET" : "clear";
    const std::string b = i % 3 == 0 ? "SET" : "clear";
    blocks.push_back({time, {"SIG_A (bit 1) is " + a, "SIG_B (bit 2) is " + b}});
  }
  return mlkii_log("7c7c", blocks);
}

class MovedAsReadTest : public PipelineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void write_transport_settings() {
    nlohmann::ordered_json s = settings("data");
    s["server_driver"] = GetParam();
    if (GetParam().ends_with("odbc")) s["server_query"] = {{"driver", "PostgreSQL Unicode"}};
    write_settings(s);
  }

  std::int64_t waiting_for_lock() {
    auto rows = admin_->query(
        "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = to_regclass($1)",
        {korvane::db::Value("\"" + table_ + "\"")}, {korvane::db::ColumnKind::kInteger}, "locks");
    return std::get<std::int64_t>(rows.at(0).at(0));
  }

  // Every row of the table as text, in one order.
  std::string table_rows() {
    korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
    auto rows = admin_->query(
        "SELECT COALESCE(string_agg(t::text, E'\\n' ORDER BY t::text), '') "
        "FROM " +
            pg.quote_identifier(table_) + " t",
        {}, {korvane::db::ColumnKind::kText}, "rows");
    return std::get<std::string>(rows.at(0).at(0));
  }
};

// While the load waits for the other session (after korvane read the log), the log grows or a
// newer download is renamed over its name. The run stores what it read, but does not move the
// file: the file fails with the reason and stays; the rerun stores the rest. The table then holds
// what a clean load of the final file gives, nothing twice.
TEST_P(MovedAsReadTest, ALogThatChangesWhileItLoadsStaysForTheNextRun) {
  const std::string name = "10.8.8.1 site.log";
  const std::string first = minutes_log(40);
  const std::string last = minutes_log(90);
  ASSERT_EQ(last.rfind(first, 0), 0u);
  struct Case {
    const char* why;
    void (*change)(const fs::path& log, const fs::path& spare, const std::string& first,
                   const std::string& last);
  };
  const std::vector<Case> cases = {
      {"the download goes on: the rest is appended",
       [](const fs::path& log, const fs::path&, const std::string& first, const std::string& last) {
         std::ofstream(log, std::ios::binary | std::ios::app) << last.substr(first.size());
       }},
      {"a newer download is renamed over the name",
       [](const fs::path& log, const fs::path& spare, const std::string&, const std::string& last) {
         write_file(spare, last);
         fs::rename(spare, log);
       }},
  };
  write_transport_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    drop_table();
    fs::remove_all(processed());
    fs::remove(dir_ / "debug.log");
    korvane::db::DataLogWorker(libpq_url(), table_).close();
    auto holder = korvane::db::Engine(libpq_url()).connect();
    holder->begin();
    korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
    holder->execute("LOCK TABLE " + pg.quote_identifier(table_) + " IN SHARE MODE", {}, "lock");
    write_file(logs() / name, first);

    RunningKorvane korvane(dir_);
    ASSERT_TRUE(eventually([&] { return waiting_for_lock() > 0; }));
    c.change(logs() / name, dir_ / "download.tmp", first, last);
    holder->commit();
    const RunResult r = korvane.finish(30s);

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{"\u26A0 Error processing " + name +
                                                        ", continuing with next item."});
    const std::vector<std::string> records = log_records(dir_ / "debug.log");
    EXPECT_NE(std::find(records.begin(), records.end(),
                        "ERROR | Unhandled exception in " + name + ": '" + name +
                            "' changed while it was loaded; it stays for the next run"),
              records.end())
        << slurp(dir_ / "debug.log");
    EXPECT_EQ(slurp(logs() / name), last);
    EXPECT_FALSE(fs::exists(processed() / name));
    const std::int64_t stored_first = row_count();
    EXPECT_GT(stored_first, 0);

    const RunResult again = process();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(lines_of(again.out).size(), 1u) << again.out;
    EXPECT_TRUE(again.out.starts_with("Processed '" + name + "': ")) << again.out;
    EXPECT_FALSE(fs::exists(logs() / name));
    EXPECT_EQ(slurp(processed() / name), last);
    const std::string loaded_in_two = table_rows();
    const std::int64_t rows_in_two = row_count();

    // A clean load of the final file alone.
    drop_table();
    fs::rename(processed() / name, logs() / name);
    const RunResult clean = process();
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_GT(row_count(), stored_first);
    EXPECT_TRUE(loaded_in_two == table_rows())
        << rows_in_two << " rows after the two runs, " << row_count() << " after a clean load";
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, MovedAsReadTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         [](const auto& info) {
                           return info.param.ends_with("odbc") ? "odbc" : "libpq";
                         });

// A symbolic link of the log's name in the processed folder, pointing at the log: the log is
// loaded, but stays, and the run says why.
TEST_F(PipelineTest, AProcessedEntryThatIsTheLogItselfNeverRemovesTheLog) {
  const std::string name = "10.8.8.2 site.log";
  write_file(logs() / name, simple_mlkii());
  fs::create_directories(processed());
  fs::create_symlink(logs() / name, processed() / name);
  write_settings(settings("data"));

  const RunResult r = process();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), std::vector<std::string>{"\u26A0 Error processing " + name +
                                                      ", continuing with next item."});
  EXPECT_EQ(slurp(logs() / name), simple_mlkii());
  EXPECT_TRUE(fs::is_symlink(processed() / name));
  EXPECT_EQ(slurp(processed() / name), simple_mlkii());
  const std::string run_log = slurp(dir_ / "debug.log");
  EXPECT_NE(run_log.find("Could not move '" + name +
                         "' to processed folder 'logs/processed': the entry of that name there is "
                         "the log itself; nothing was removed"),
            std::string::npos)
      << run_log;
  EXPECT_EQ(row_count(), 4);
}

}  // namespace
