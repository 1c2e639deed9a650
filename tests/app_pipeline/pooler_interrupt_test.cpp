// Ctrl-C through the test PgBouncer (transaction pooling mode), at seeded random moments of a
// run: while it connects, checks the table, sends a pipeline, streams rows or commits. korvane
// waits for its cancel request before it ends, so the pooler never sees a client go while that
// request is open (a pooler that does may die of it). After every run the pooler still serves a
// new connection, and every run ended within 2.5 s of its Ctrl-C.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "pipeline_test_support.hpp"
#include "process_support.hpp"

namespace {

using namespace pipeline_test;
using namespace std::chrono_literals;
using korvane_test::RunningKorvane;

class PoolerInterruptTest : public PipelineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // A new connection through the pooler answers a query.
  bool pooler_serves() const {
    const korvane::db::DatabaseUrl url{
        "postgresql+libpq",       pooler_->user,     pooler_->password,         pooler_->host,
        std::stoi(pooler_->port), pooler_->database, {{"connect_timeout", "5"}}};
    try {
      return korvane::db::Engine(url)
                 .connect()
                 ->query("SELECT 1", {}, {korvane::db::ColumnKind::kInteger}, "probe")
                 .size() == 1;
    } catch (const korvane::db::DbError& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
  }

  std::optional<ServerAddress> pooler_ = korvane_test::pg_pooler_server();
};

TEST_P(PoolerInterruptTest, CtrlCAtAnyMomentLeavesThePoolerServing) {
  if (!pooler_) GTEST_SKIP() << "KORVANE_TEST_PGBOUNCER_PORT not set: no connection pooler";
  constexpr int kRuns = 30, kFilesPerRun = 4;
  constexpr unsigned kSeed = 35;
  nlohmann::ordered_json query = nlohmann::ordered_json::object();
  if (GetParam().ends_with("odbc")) query["driver"] = "PostgreSQL Unicode";
  const std::string data_table = table_, crossing_table = table_ + "_x";
  // Run `run`'s settings and logs: both kinds of log, each into a table of its own; every run
  // loads sites new to its table.
  const auto prepare = [&](int run) {
    const bool data = run % 2 == 0;
    write_settings(settings(data ? "data" : "crossing_system_event",
                            {{"server_driver", GetParam()},
                             {"server_port", std::stoi(pooler_->port)},
                             {"table_name", data ? data_table : crossing_table},
                             {"server_query", query}}));
    for (int f = 0; f < kFilesPerRun; ++f) {
      const int site = run * kFilesPerRun + f;
      write_file(logs() / (site_ip(site) + " ctrl-c.log"),
                 data ? data_log(site, 300) : crossing_log(site, 1500));
    }
  };
  // The moments are spread over the time that a whole run of the same size takes here.
  prepare(kRuns);
  const auto started = std::chrono::steady_clock::now();
  const RunResult whole = RunningKorvane(dir_).finish(60s);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> moment_ms(0, static_cast<int>(span.count()));
  int interrupted = 0;
  for (int run = 0; run < kRuns; ++run) {
    const int moment = moment_ms(random);
    SCOPED_TRACE("run " + std::to_string(run) + " (seed " + std::to_string(kSeed) + "), Ctrl-C " +
                 std::to_string(moment) + " ms after korvane began to handle it");
    prepare(run);

    RunningKorvane korvane(dir_);
    ASSERT_TRUE(korvane_test::eventually([&] { return korvane.handles_ctrl_c(); }));
    // The moment of the Ctrl-C is what varies from run to run; any moment is a valid one.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment));  // the seeded random moment
    korvane.interrupt_now();
    const RunResult r = korvane.finish(2500ms);  // still running then: killed, status -1

    // Aborted, or done before the Ctrl-C came.
    EXPECT_TRUE(r.status == 1 || r.status == 0) << r.ending() << "\n" << r.out << r.err;
    if (r.status == 1) {
      ++interrupted;
      EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << r.err;
    }
    ASSERT_TRUE(pooler_serves());
  }
  // The moments reach into the runs, not only past their ends.
  EXPECT_GE(interrupted, kRuns / 3) << interrupted << " of " << kRuns << " runs interrupted";
  const korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
  admin_->execute("DROP TABLE IF EXISTS " + pg.quote_identifier(crossing_table), {}, "drop");
}

INSTANTIATE_TEST_SUITE_P(Transports, PoolerInterruptTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         [](const auto& info) {
                           return info.param.ends_with("odbc") ? "odbc" : "libpq";
                         });

}  // namespace
