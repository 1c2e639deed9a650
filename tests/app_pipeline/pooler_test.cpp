// `korvane process` through PgBouncer in transaction pooling mode, where each transaction may run
// on another server connection and clients share a small pool of them. The real binary, a real
// pooler and server, through libpq and through ODBC, for both kinds of table. What a load leaves
// in the table must be exactly what the same logs leave when loaded straight into the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "korvane/config.hpp"
#include "pipeline_test_support.hpp"
#include "process_support.hpp"

namespace {

using namespace pipeline_test;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using korvane_test::RunningKorvane;

// ---- running korvane ---------------------------------------------------------------------------

// ---- the fixture -------------------------------------------------------------------------------

using Param = std::tuple<std::string, std::string>;  // server_driver, logs_type

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto& [driver, logs_type] = info.param;
  return (driver.ends_with("odbc") ? "odbc_" : "libpq_") + logs_type;
}

// A libpq connection of the test's own to `at` (the server, or the pooler in front of it), in
// `database`.
korvane::db::DatabaseUrl libpq_url(const korvane_test::PgServerAddress& at,
                                   const std::string& database) {
  return {"postgresql+libpq", at.user, at.password, at.host, std::stoi(at.port), database, {}};
}

// Each test works in a folder of its own, holding a working folder (logs, settings, processed
// files) for each korvane run, and gives each working folder a table of its own; the tables are
// dropped afterwards.
class PoolerTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    server_ = korvane_test::pg_test_server();
    if (!server_) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
    pooler_ = korvane_test::pg_pooler_server();
    if (!pooler_) GTEST_SKIP() << "KORVANE_TEST_PGBOUNCER_PORT not set: no connection pooler";
    admin_ = korvane::db::Engine(libpq_url(*server_, server_->database)).connect();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    base_ =
        fs::temp_directory_path() / ("korvane_pooler_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(base_);
    prefix_ = "pool_" + std::to_string(::getpid()) + "_" + param_name({GetParam(), 0}) + "_";
  }

  void TearDown() override {
    for (const std::string& t : tables_) drop(t);
    if (!base_.empty()) fs::remove_all(base_);
  }

  const std::string& driver() const { return std::get<0>(GetParam()); }
  const std::string& logs_type() const { return std::get<1>(GetParam()); }

  // The test's log `f`: about `records` records of the parameter's kind.
  std::string log_text(int f, int records) const {
    return logs_type() == "data" ? data_log(f, records / 10) : crossing_log(f, records);
  }
  // The name of log `f` in working folder `dir`. Each folder names the same logs differently,
  // so that runs list them, and load the sites, in different orders.
  static std::string log_name(const fs::path& dir, int f) {
    return site_ip(f) + " " + dir.filename().string() + " " + std::to_string(f) + ".log";
  }

  // A working folder `name` whose settings load its "logs" folder into a new table of its own,
  // through the pooler or straight into the server.
  fs::path workspace(const std::string& name, bool through_pooler) {
    const fs::path dir = base_ / name;
    fs::create_directories(dir / "logs");
    const std::string table = prefix_ + name;
    drop(table);
    tables_.push_back(table);
    const korvane_test::PgServerAddress& to = through_pooler ? *pooler_ : *server_;
    nlohmann::ordered_json query = nlohmann::ordered_json::object();
    if (driver().ends_with("odbc")) query["driver"] = "PostgreSQL Unicode";
    const nlohmann::ordered_json s = {{"logs_path", "logs"},
                                      {"logs_type", logs_type()},
                                      {"database_name", to.database},
                                      {"table_name", table},
                                      {"server_driver", driver()},
                                      {"server_path", to.host},
                                      {"server_port", std::stoi(to.port)},
                                      {"server_username", to.user},
                                      {"server_password", to.password},
                                      {"server_query", query}};
    write_file(dir / "settings.json", s.dump(2));
    return dir;
  }

  // Writes logs 0 .. files-1 into the working folder's log folder, the last first.
  void write_logs(const fs::path& dir, int files, int records) const {
    for (int f = files - 1; f >= 0; --f)
      write_file(dir / "logs" / log_name(dir, f), log_text(f, records));
  }

  // Every row of the working folder's table as text, the database's own numbering left out,
  // sorted, so that two loads of the same logs give the same list; empty when there is no table.
  Lines rows(const fs::path& dir) {
    const korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
    const std::string table = prefix_ + dir.filename().string();
    const auto exists =
        admin_->query("SELECT to_regclass($1) IS NOT NULL", {pg.quote_identifier(table)},
                      {korvane::db::ColumnKind::kBoolean}, "exists");
    if (!std::get<bool>(exists.at(0).at(0))) return {};
    const auto result =
        admin_->query("SELECT (to_jsonb(t) - '" + std::string(korvane::CONFIG.database.COL_PK_ID) +
                          "')::text FROM " + pg.quote_identifier(table) + " t ORDER BY 1",
                      {}, {korvane::db::ColumnKind::kText}, "rows");
    Lines out;
    out.reserve(result.size());
    for (const auto& row : result) out.push_back(std::get<std::string>(row.at(0)));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Checks that the folder's run moved each of logs 0 .. files-1 into its processed folder
  // exactly once, unchanged, and left no log behind.
  void expect_all_moved_once(const fs::path& dir, int files, int records) const {
    Lines left, processed;
    for (const auto& e : fs::directory_iterator(dir / "logs"))
      if (e.is_regular_file()) left.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(dir / "logs" / "processed"))
      processed.push_back(e.path().filename().string());
    std::sort(processed.begin(), processed.end());
    Lines want;
    for (int f = 0; f < files; ++f) want.push_back(log_name(dir, f));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, Lines{}) << dir;
    EXPECT_EQ(processed, want) << dir;
    for (int f = 0; f < files; ++f) {
      const fs::path moved = dir / "logs" / "processed" / log_name(dir, f);
      EXPECT_TRUE(!fs::exists(moved) || slurp(moved) == log_text(f, records)) << moved;
    }
  }

  std::optional<korvane_test::PgServerAddress> server_, pooler_;
  std::unique_ptr<korvane::db::Connection> admin_;

 private:
  void drop(const std::string& table) {
    const korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
    admin_->execute("DROP TABLE IF EXISTS " + pg.quote_identifier(table), {}, "drop");
  }

  fs::path base_;
  std::string prefix_;
  std::vector<std::string> tables_;
};

// Where two row lists differ: their sizes and the first rows that only one of them holds.
std::string row_difference(const Lines& want, const Lines& got) {
  Lines missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::string out = std::to_string(want.size()) + " rows expected, " + std::to_string(got.size()) +
                    " stored; " + std::to_string(missing.size()) + " missing, " +
                    std::to_string(extra.size()) + " not expected";
  for (std::size_t i = 0; i < std::min<std::size_t>(3, missing.size()); ++i)
    out += "\n  missing: " + missing[i];
  for (std::size_t i = 0; i < std::min<std::size_t>(3, extra.size()); ++i)
    out += "\n  not expected: " + extra[i];
  return out;
}

// `lines` with the names of working folder `from`'s logs changed to those of folder `to`.
Lines renamed(Lines lines, const fs::path& from, const fs::path& to) {
  const std::string a = " " + from.filename().string() + " ",
                    b = " " + to.filename().string() + " ";
  for (std::string& line : lines)
    if (const std::size_t at = line.find(a); at != std::string::npos) line.replace(at, a.size(), b);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The console lines of a run that loaded each file and failed on none.
void expect_only_processed_lines(const RunResult& r, int files) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const Lines lines = lines_of(r.out);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(files)) << r.out;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("Processed '", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(" records added")) << line;
  }
}

// The same logs loaded again through the pooler add nothing, and leave the table as the first
// load left it. A server connection that a previous run used still holds whatever that run left
// on it.
TEST_P(PoolerTest, ReloadThroughThePoolerAddsNothing) {
  constexpr int kFiles = 6, kRecords = 600;
  const fs::path dir = workspace("reload", /*through_pooler=*/true);
  write_logs(dir, kFiles, kRecords);

  const RunResult first = RunningKorvane(dir).finish(180s);
  expect_only_processed_lines(first, kFiles);
  const Lines loaded = rows(dir);
  ASSERT_FALSE(loaded.empty());

  fs::remove_all(dir / "logs" / "processed");  // so the logs are moved again, not deduplicated
  write_logs(dir, kFiles, kRecords);
  const RunResult again = RunningKorvane(dir).finish(180s);

  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.err, "");
  Lines want;
  for (int f = 0; f < kFiles; ++f)
    want.push_back("Processed '" + log_name(dir, f) + "': 0 records added");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_lines(again.out), want);
  const Lines reloaded = rows(dir);
  EXPECT_TRUE(reloaded == loaded) << row_difference(loaded, reloaded);
  expect_all_moved_once(dir, kFiles, kRecords);
}

// Two runs at once through the pooler, each loading the same logs into its own new table: their
// transactions take turns on the same few server connections. Each table must hold exactly the
// rows that the same logs give when loaded straight into the server, and each run must report
// what that load reported.
TEST_P(PoolerTest, TwoRunsAtOnceLoadExactlyWhatADirectLoadDoes) {
  constexpr int kFiles = 12;
  // A crossing row takes about twice as long to load as a data row.
  const int records = logs_type() == "data" ? 2000 : 1000;
  const fs::path direct = workspace("direct", /*through_pooler=*/false);
  const fs::path one = workspace("one", /*through_pooler=*/true);
  const fs::path two = workspace("two", /*through_pooler=*/true);
  for (const fs::path& dir : {direct, one, two}) write_logs(dir, kFiles, records);

  const RunResult reference = RunningKorvane(direct).finish(180s);
  expect_only_processed_lines(reference, kFiles);
  const Lines want = rows(direct);
  ASSERT_FALSE(want.empty());

  RunResult r1, r2;
  {
    RunningKorvane run1(one), run2(two);
    r1 = run1.finish(180s);
    r2 = run2.finish(180s);
  }

  for (const auto& [dir, r] : {std::pair{one, r1}, std::pair{two, r2}}) {
    SCOPED_TRACE(dir.filename().string());
    expect_only_processed_lines(r, kFiles);
    EXPECT_EQ(sorted_lines(r.out), renamed(sorted_lines(reference.out), direct, dir));
    const Lines got = rows(dir);
    EXPECT_TRUE(got == want) << row_difference(want, got);
    expect_all_moved_once(dir, kFiles, records);
  }
}

// What the tests above stand on: through the pooler, one client's transactions run on more than
// one server connection. Through a pooler in session mode, or with a single server connection,
// they would pass whatever korvane kept on its connection.
TEST(PoolerSetUp, OneClientsTransactionsRunOnSeveralServerConnections) {
  const auto server = korvane_test::pg_test_server();
  const auto pooler = korvane_test::pg_pooler_server();
  if (!pooler) GTEST_SKIP() << "KORVANE_TEST_PGBOUNCER_PORT not set: no connection pooler";
  // A database of its own, so that its pool's two server connections serve this client alone:
  // another suite's client holding one of the shared pool's in a long transaction would leave
  // this one a single server connection to see.
  constexpr const char* kProbeDatabase = "korvane_pooler_probe";
  auto admin = korvane::db::Engine(libpq_url(*server, server->database)).connect();
  if (admin
          ->query("SELECT 1 FROM pg_database WHERE datname = $1", {std::string(kProbeDatabase)},
                  {korvane::db::ColumnKind::kInteger}, "find database")
          .empty())
    admin->execute(std::string("CREATE DATABASE ") + kProbeDatabase, {}, "create database");
  auto conn = korvane::db::Engine(libpq_url(*pooler, kProbeDatabase)).connect();
  std::set<std::int64_t> backends;
  for (int i = 0; i < 200 && backends.size() < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);  // the pooler opens its second connection itself
    const auto rows = conn->query("SELECT pg_backend_pid()::bigint", {},
                                  {korvane::db::ColumnKind::kInteger}, "backend");
    backends.insert(std::get<std::int64_t>(rows.at(0).at(0)));
  }
  EXPECT_GE(backends.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, PoolerTest,
                         ::testing::Combine(::testing::Values("postgresql+libpq",
                                                              "postgresql+odbc"),
                                            ::testing::Values("data", "crossing_system_event")),
                         param_name);

}  // namespace
