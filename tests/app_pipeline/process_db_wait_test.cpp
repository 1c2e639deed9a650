// `korvane process` against servers that fail, stall or make it wait: the real binary, the real
// PostgreSQL server (through libpq and through ODBC), a listener that never answers and a real
// SIGINT. No secret of the settings may show anywhere, no wait may outlast Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "email_test_support.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "pipeline_test_support.hpp"
#include "process_support.hpp"

namespace {

using namespace pipeline_test;
using namespace std::chrono_literals;
using korvane_test::eventually;
using korvane_test::FrozenBackend;
using korvane_test::RunningKorvane;

const nlohmann::ordered_json kOdbcQuery = {{"driver", "PostgreSQL Unicode"}};

class DbWaitTest : public PipelineTest {
 protected:
  // Settings for `driver` ("postgresql+libpq" or "postgresql+odbc") aimed at host:port.
  nlohmann::ordered_json aimed_at(const std::string& driver, int port,
                                  nlohmann::ordered_json query) {
    if (driver.ends_with("odbc")) query["driver"] = "PostgreSQL Unicode";
    return settings("data", {{"server_driver", driver},
                             {"server_path", "127.0.0.1"},
                             {"server_port", port},
                             {"server_query", query}});
  }
};

// A connection failure shows the URL, but never a secret that server_query carries: not on the
// console, not in debug.log, not in the mailed report (the session log).
TEST_F(DbWaitTest, SecretOptionsNeverShownAfterAFailedConnection) {
  struct Case {
    std::string driver;
    nlohmann::ordered_json query;
    std::vector<std::string> secrets;
    std::string shown;  // what the URL text holds in their place
    const char* why;
  };
  const std::vector<Case> cases = {
      {"postgresql+libpq",
       {{"password", "Pq-Pass-7431"}, {"sslpassword", "Ssl-Pass-9902"}},
       {"Pq-Pass-7431", "Ssl-Pass-9902"},
       "?password=***&sslpassword=***",
       "libpq password and SSL key password"},
      {"postgresql+odbc",
       {{"driver", "PostgreSQL Unicode"}, {"PWD", "Odbc-Pwd-5120"}},
       {"Odbc-Pwd-5120"},
       "PWD=***&driver=PostgreSQL+Unicode",
       "ODBC PWD, server refuses"},
      {"postgresql+odbc",
       {{"driver", "PostgreSQL Unicode"}, {"pqopt", "sslpassword=Pqopt-Ssl-4410 sslmode=disable"}},
       {"Pqopt-Ssl-4410"},
       "pqopt=sslpassword%3D***+sslmode%3Ddisable",
       "libpq's SSL key password inside psqlODBC's pqopt"},
      {"postgresql+libpq",
       {{"options", "-c app.token=Opt-Tok-3321 -c search_path=public"}},
       {"Opt-Tok-3321"},
       "options=-c+app.token%3D***+-c+search_path%3Dpublic",
       "a server setting named after a token inside libpq's options"},
      {"mssql+odbc",
       {{"driver", "No Such Driver 17"}, {"PWD", "Odbc-Pwd-6634"}, {"AccessToken", "Tok-8812"}},
       {"Odbc-Pwd-6634", "Tok-8812"},
       "?AccessToken=***&PWD=***&driver=No+Such+Driver+17",
       "ODBC PWD, driver missing"},
  };
  email_test::ServerProcess smtp("smtp_server.py", {"--record", (dir_ / "mail.jsonl").string()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(dir_ / "debug.log");
    fs::remove(dir_ / "mail.jsonl");
    write_file(logs() / "10.9.9.1 x.log", simple_mlkii());
    nlohmann::ordered_json s = settings("data", {{"server_driver", c.driver},
                                                 {"server_path", "127.0.0.1"},
                                                 {"server_port", 1},  // nothing listens there
                                                 {"server_query", c.query},
                                                 {"email_backend", "smtp"},
                                                 {"email_from_addr", "korvane@example.com"},
                                                 {"email_to_addrs", {"ops@example.com"}},
                                                 {"smtp_server", "127.0.0.1"},
                                                 {"smtp_port", smtp.port()},
                                                 {"smtp_starttls", false},
                                                 {"smtp_auth", false},
                                                 {"smtp_timeout", 10}});
    write_settings(s);

    const RunResult r = process();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Failed to connect to database '" + c.driver + "://"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    const std::string debug_log = slurp(dir_ / "debug.log");
    const auto mails = email_test::read_json_lines(dir_ / "mail.jsonl");
    ASSERT_EQ(mails.size(), 1u) << r.out;
    const std::string report = body_text(mails[0]["content"].get<std::string>());
    EXPECT_NE(report.find("Failed to connect to database"), std::string::npos) << report;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
      EXPECT_EQ(debug_log.find(secret), std::string::npos) << debug_log;
      EXPECT_EQ(report.find(secret), std::string::npos) << report;
    }
  }
}

class DbWaitTransportTest : public DbWaitTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Creates the table, empty, and a session that holds it locked in an open transaction: a load
  // waits for that session.
  std::unique_ptr<korvane::db::Connection> lock_empty_table() {
    const korvane::db::DatabaseUrl url = libpq_url();
    korvane::db::DataLogWorker(url, table_).close();
    auto holder = korvane::db::Engine(url).connect();
    holder->begin();
    korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
    holder->execute("LOCK TABLE " + pg.quote_identifier(table_) + " IN ACCESS EXCLUSIVE MODE", {},
                    "lock");
    return holder;
  }
};

// A server that accepts and never answers ends the run with a connection error once the
// connect timeout of server_query has passed; the run itself is not a failure (exit 0).
TEST_P(DbWaitTransportTest, SilentServerEndsTheRunAfterTheConnectTimeout) {
  email_test::SilentListener silent;
  write_file(logs() / "10.9.9.2 x.log", simple_mlkii());
  write_settings(aimed_at(GetParam(), silent.port(), {{"connect_timeout", "1"}}));

  RunningKorvane korvane(dir_);
  const RunResult r = korvane.finish();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Failed to connect to database '" + GetParam() + "://", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("timeout expired"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(logs() / "10.9.9.2 x.log"));
}

// Ctrl-C while the server has not answered the connect (no timeout given: 30 s) ends the run at
// once.
TEST_P(DbWaitTransportTest, SigintWhileConnectingAborts) {
  email_test::SilentListener silent;
  write_file(logs() / "10.9.9.3 x.log", simple_mlkii());
  write_settings(aimed_at(GetParam(), silent.port(), nlohmann::ordered_json::object()));

  RunningKorvane korvane(dir_);
  ASSERT_TRUE(silent.wait_for_connection(10000));
  ASSERT_TRUE(korvane.interrupt()) << "korvane never caught SIGINT";
  const RunResult r = korvane.finish(10s);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(logs() / "10.9.9.3 x.log"));
}

// Ctrl-C while a load waits for a lock that another session holds: the statement is cancelled,
// nothing is stored, and the other session goes on and releases its lock as usual.
TEST_P(DbWaitTransportTest, SigintDuringALockWaitAbortsAndStoresNothing) {
  auto holder = lock_empty_table();
  const auto waiting_for_lock = [&] {
    auto rows = admin_->query(
        "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = to_regclass($1)",
        {korvane::db::Value("\"" + table_ + "\"")}, {korvane::db::ColumnKind::kInteger}, "locks");
    return std::get<std::int64_t>(rows.at(0).at(0));
  };
  write_file(logs() / "10.9.9.4 x.log", simple_mlkii());
  nlohmann::ordered_json s = settings("data");
  s["server_driver"] = GetParam();
  if (GetParam().ends_with("odbc")) s["server_query"] = kOdbcQuery;
  write_settings(s);

  RunningKorvane korvane(dir_);
  ASSERT_TRUE(eventually([&] { return waiting_for_lock() > 0; }));
  ASSERT_TRUE(korvane.interrupt()) << "korvane never caught SIGINT";
  const RunResult r = korvane.finish(10s);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << r.err;
  EXPECT_EQ(waiting_for_lock(), 0);
  EXPECT_NO_THROW(holder->commit());
  EXPECT_EQ(row_count(), 0);
  EXPECT_TRUE(fs::exists(logs() / "10.9.9.4 x.log"));
}

// Ctrl-C while the server process running the load's statement is frozen (SIGSTOP): the cancel
// cannot reach the statement, so the run gives the server a short grace, then gives the
// connection up and aborts, the file left in place. Once the server goes on, the next run stores
// the file exactly once.
TEST_P(DbWaitTransportTest, SigintWhileTheServerIsFrozenAbortsAndTheRerunStoresTheFileOnce) {
  auto holder = lock_empty_table();
  // The server process of the session that waits for the holder's lock: korvane's.
  const auto waiting_backend = [&]() -> pid_t {
    auto rows = admin_->query(
        "SELECT pid FROM pg_locks WHERE NOT granted AND relation = to_regclass($1)",
        {korvane::db::Value("\"" + table_ + "\"")}, {korvane::db::ColumnKind::kInteger}, "locks");
    return rows.empty() ? 0 : static_cast<pid_t>(std::get<std::int64_t>(rows.at(0).at(0)));
  };
  const auto backend_alive = [&](pid_t pid) {
    return !admin_
                ->query("SELECT 1 FROM pg_stat_activity WHERE pid = $1",
                        {korvane::db::Value(std::int64_t{pid})},
                        {korvane::db::ColumnKind::kInteger}, "backend")
                .empty();
  };
  const std::string name = "10.9.9.5 x.log";
  write_file(logs() / name, simple_mlkii());
  nlohmann::ordered_json s = settings("data");
  s["server_driver"] = GetParam();
  if (GetParam().ends_with("odbc")) s["server_query"] = kOdbcQuery;
  write_settings(s);

  RunningKorvane korvane(dir_);
  pid_t backend = 0;
  ASSERT_TRUE(eventually([&] { return (backend = waiting_backend()) > 0; }));
  // Whatever the assertions below do, the server process goes on before the holder lets go.
  FrozenBackend frozen(backend, 30s);
  ASSERT_TRUE(frozen.stopped()) << std::strerror(errno);
  ASSERT_TRUE(korvane.interrupt()) << "korvane never caught SIGINT";
  const RunResult r = korvane.finish(5s);  // still running after 5 s: killed, status -1

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(logs() / name));

  frozen.thaw();
  EXPECT_NO_THROW(holder->commit());
  // The abandoned session ends on the server, its transaction rolled back.
  EXPECT_TRUE(eventually([&] { return !backend_alive(backend); }));
  EXPECT_EQ(row_count(), 0);

  const RunResult again = process();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Processed '" + name + "': 4 records added"), std::string::npos)
      << again.out;
  EXPECT_EQ(row_count(), 4);  // every record of the log once
  EXPECT_FALSE(fs::exists(logs() / name));
  EXPECT_TRUE(fs::exists(processed() / name));
}

// Ctrl-C while korvane reads a file, between two calls to the server: no statement of that file's
// load is sent, the run ends at once with "Aborted!", the file stays, and the next run stores it
// exactly once. The fault shim holds korvane as it begins to read the file, after making the
// worker and before the file's transaction, until the interrupt has been sent, so the interrupt
// lands there.
TEST_P(DbWaitTransportTest, SigintWhileAFileIsReadStoresNothingOfIt) {
  korvane::db::DataLogWorker(libpq_url(), table_).close();
  // A log long enough to take a while to read: 3,600 instants of ten names.
  std::vector<MlkBlock> blocks;
  for (int s = 0; s < 3600; ++s) {
    char time[32];
    std::snprintf(time, sizeof time, "03/01/24 08:%02d:%02d.0 AM", s / 60, s % 60);
    MlkBlock b{time, {}};
    for (int n = 0; n < 10; ++n)
      b.states.push_back("SIG_" + std::to_string(n) + " (bit " + std::to_string(n + 1) + ") is " +
                         ((s + n) % 3 ? "SET" : "clear"));
    blocks.push_back(std::move(b));
  }
  const std::string name = "10.9.9.6 x.log";
  write_file(logs() / name, mlkii_log("5e6f", blocks));
  nlohmann::ordered_json s = settings("data");
  s["server_driver"] = GetParam();
  if (GetParam().ends_with("odbc")) s["server_query"] = kOdbcQuery;
  write_settings(s);
  const fs::path held = logs() / (name + ".held");

  RunningKorvane korvane(dir_, {"process", "settings.json"}, fault_env("hold-log-read"));
  ASSERT_TRUE(eventually([&] { return fs::exists(held); })) << "korvane never began the read";
  ASSERT_TRUE(korvane.interrupt()) << "korvane never caught SIGINT";
  const auto interrupted = std::chrono::steady_clock::now();
  fs::remove(held);
  const RunResult r = korvane.finish(10s);
  const auto took = std::chrono::steady_clock::now() - interrupted;

  EXPECT_EQ(r.status, 1) << r.ending() << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << r.err;
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(row_count(), 0);
  EXPECT_TRUE(fs::exists(logs() / name));

  const RunResult again = process();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Processed '" + name + "': 36000 records added"), std::string::npos)
      << again.out;
  EXPECT_EQ(row_count(), 36'000);  // every record of the log once
  EXPECT_FALSE(fs::exists(logs() / name));
  EXPECT_TRUE(fs::exists(processed() / name));
}

INSTANTIATE_TEST_SUITE_P(Transports, DbWaitTransportTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         [](const auto& info) {
                           return info.param.ends_with("odbc") ? "odbc" : "libpq";
                         });

// A rollback that fails leaves the session holding its transaction, and with it the site's
// locks, which the driver cannot end while the connection stays. The run stops after that file
// (its own lines first), so that the program's end drops the connection and the server rolls
// back: no later file is tried, and every log stays for the next run. Without the fault the same
// failing loads go on with the next file, as any failed file does.
TEST_F(DbWaitTest, ASessionThatCannotRollBackEndsTheRun) {
  // The run's table without its end-of-log column: every load fails on its first statements.
  admin_->execute("CREATE TABLE \"" + table_ +
                      "\" (loc_id VARCHAR(8), loc_ip VARCHAR(15), date_time TIMESTAMP, "
                      "var_name VARCHAR(50), var_state BOOLEAN, "
                      "PRIMARY KEY (loc_id, loc_ip, date_time, var_name))",
                  {}, "create");
  write_file(logs() / "10.7.7.4 k.log", simple_mlkii("4a4a"));
  write_file(logs() / "10.7.7.5 k.log", simple_mlkii("5a5a"));
  write_settings(
      settings("data", {{"server_driver", "postgresql+odbc"}, {"server_query", kOdbcQuery}}));
  const auto count = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  const auto logs_left = [&] {
    return fs::exists(logs() / "10.7.7.4 k.log") && fs::exists(logs() / "10.7.7.5 k.log");
  };

  const RunResult r = process_with_faults("odbc-rollback-fails");

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto console = lines_of(r.out);
  EXPECT_EQ(count(console, "Error processing 10.7.7."), 1) << r.out;
  ASSERT_FALSE(console.empty());
  EXPECT_NE(console.back().find("A fatal error occurred during log processing that caused the "
                                "script to stop. See 'debug.log' for details."),
            std::string::npos)
      << r.out;
  const auto run_log = log_records(dir_ / "debug.log");
  EXPECT_EQ(count(run_log, "ERROR | Unhandled exception in 10.7.7."), 1);
  EXPECT_EQ(count(run_log,
                  "ERROR | Unhandled exception in log processing: The database session could not "
                  "be ended cleanly, so the run stopped: the server releases the session's locks "
                  "once the program ends; files not yet loaded stay for the next run"),
            1);
  EXPECT_TRUE(logs_left());

  const RunResult plain = process();
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(count(lines_of(plain.out), "Error processing 10.7.7."), 2) << plain.out;
  EXPECT_TRUE(logs_left());
}

}  // namespace
