// What bounds a wait for the database and what a URL may show: secret driver options hidden in
// the text form, the connect timeout handed to each transport, a connect to a server that never
// answers ending with an operational failure, and Ctrl-C against a server process that is frozen
// (SIGSTOP) and so answers nothing, not even the cancel.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/database_detail.hpp"
#include "email_test_support.hpp"
#include "expect_throw_msg.hpp"
#include "korvane/db/database.hpp"
#include "korvane/interrupt.hpp"
#include "korvane_run.hpp"
#include "pg_test_server.hpp"
#include "process_support.hpp"

namespace korvane::db {
namespace {

TEST(DatabaseUrl, TextFormHidesSecretOptions) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {"password", "password=***"},
      {"sslpassword", "sslpassword=***"},
      {"PWD", "PWD=***"},
      {"Password", "Password=***"},
      {"client_secret", "client_secret=***"},
      {"AccessToken", "AccessToken=***"},
      {"LegacyPwdHint", "LegacyPwdHint=***"},
      {"sslmode", "sslmode=a%26b+%3Dc"},  // not a secret: shown form-encoded as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    DatabaseUrl url{"postgresql", "u", "pw", "h", std::nullopt, "db", {{c.key, "a&b =c"}}};
    EXPECT_EQ(url.render(), "postgresql://u:***@h/db?" + c.shown);
  }
}

// Options that carry other options (psqlODBC's pqopt, libpq's options) keep the secrets inside
// them hidden too, whatever the quoting; the rest of the value shows as before.
TEST(DatabaseUrl, TextFormHidesSecretsInsideOptionValues) {
  struct Case {
    std::string key;
    std::string value;
    std::string shown;
    const char* why;
  };
  const Case cases[] = {
      {"pqopt", "sslpassword=Kp1 sslmode=require", "pqopt=sslpassword%3D***+sslmode%3Drequire",
       "libpq keyword in pqopt"},
      {"pqopt", "sslmode=require SSLPassword='a b\\' c' x=1",
       "pqopt=sslmode%3Drequire+SSLPassword%3D***+x%3D1", "quoted, escaped quote, any case"},
      {"options", "-c app.token=T1 -csearch_path=s", "options=-c+app.token%3D***+-csearch_path%3Ds",
       "server setting in libpq options"},
      {"options", "-c my.secret=a\\ b", "options=-c+my.secret%3D***", "escaped blank"},
      {"Extra", "PWD={x;}}y};Server=h", "Extra=PWD%3D***%3BServer%3Dh", "ODBC braces"},
      {"pqopt", "options='-c app.pwd=Z'", "pqopt=options%3D%27-c+app.pwd%3D***%27",
       "a pair inside a quoted option inside pqopt"},
      {"pqopt", "passfile=/p sslmode=x", "pqopt=passfile%3D%2Fp+sslmode%3Dx", "no secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DatabaseUrl url{"postgresql", std::nullopt, std::nullopt,      "h",
                    std::nullopt, "db",         {{c.key, c.value}}};
    EXPECT_EQ(url.render(), "postgresql://h/db?" + c.shown);
  }
}

std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>>& params,
                                   const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : params)
    if (k == key) out.push_back(v);
  return out;
}

TEST(ConnectTimeout, ThirtySecondsUnlessTheQuerySetsOne) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string libpq;
    long odbc;
    const char* why;
  };
  const Case cases[] = {
      {{}, "30", 30, "none given"},
      {{{"sslmode", "disable"}}, "30", 30, "other options only"},
      {{{"connect_timeout", "5"}}, "5", 5, "given"},
      {{{"connect_timeout", " 7 "}}, " 7 ", 7, "given with blanks"},
      {{{"connect_timeout", "0"}}, "0", 0, "no limit, as asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DatabaseUrl url{"postgresql", "u", "pw", "h", 5432, "db", c.query};
    EXPECT_EQ(values_of(detail::libpq_connection_params(url), "connect_timeout"),
              std::vector<std::string>{c.libpq});
    EXPECT_EQ(detail::odbc_login_timeout(url), c.odbc);
  }
}

TEST(ConnectTimeout, NonIntegerIsRefusedBeforeAnyContact) {
  DatabaseUrl url{"postgresql+libpq", {}, {}, "127.0.0.1", 1, "db", {{"connect_timeout", "5s"}}};
  const std::string msg = "invalid integer value \"5s\" for connection option \"connect_timeout\"";
  EXPECT_THROW_MSG(Engine(url).connect(), DbInterfaceError, msg);
  url.drivername = "postgresql+odbc";
  EXPECT_THROW_MSG(Engine(url).connect(), DbInterfaceError, msg);
}

// A server that takes the connection and says nothing: the connect gives up after the timeout.
class SilentServerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SilentServerTest, ConnectEndsAfterTheTimeout) {
  email_test::SilentListener silent;
  DatabaseUrl url{
      GetParam(), "u", "pw", "127.0.0.1", silent.port(), "db", {{"connect_timeout", "1"}}};
  if (GetParam().ends_with("odbc")) url.query["driver"] = "PostgreSQL Unicode";
  try {
    Engine(url).connect();
    ADD_FAILURE() << "connected to a silent server";
  } catch (const DbOperationalError& e) {
    EXPECT_NE(e.driver_message().find("timeout expired"), std::string::npos) << e.what();
    EXPECT_NE(e.driver_message().find(std::to_string(silent.port())), std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SilentServerTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         [](const auto& info) {
                           return info.param.ends_with("odbc") ? "odbc" : "libpq";
                         });

// ---- against the test server -------------------------------------------------------------

using namespace std::chrono_literals;
using korvane_test::eventually;
using korvane_test::FrozenBackend;

class ServerWaitTest : public testing::ServerTest {
 protected:
  void TearDown() override { install_interrupt_handler(); }  // clears the Ctrl-C flag

  // Ctrl-C, as the terminal sends it.
  static void press_ctrl_c() {
    install_interrupt_handler();
    kill(getpid(), SIGINT);
    ASSERT_TRUE(eventually([] { return interrupt_requested(); }));
  }
  static pid_t backend_of(Connection& conn) {
    auto rows = conn.query("SELECT pg_backend_pid()", {}, {ColumnKind::kInteger}, "pid");
    return static_cast<pid_t>(std::get<std::int64_t>(rows.at(0).at(0)));
  }
  bool backend_alive(pid_t pid) {
    return scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                  {Value(std::int64_t{pid})}) > 0;
  }
  // True when `conn` was given up: it refuses every statement at once.
  static bool given_up(Connection& conn) {
    try {
      conn.execute("SELECT 1", {}, "probe");
      return false;
    } catch (const DbOperationalError&) {
      return true;
    }
  }
};

// Ctrl-C while a statement waits for a lock on a frozen server: the cancel never gets an answer,
// so the connection is given up after a short grace and the statement ends as interrupted. Once
// the server goes on, the abandoned session ends there.
TEST_P(ServerWaitTest, CtrlCGivesUpAStatementAFrozenServerNeverAnswers) {
  const std::string table = fresh_table("wait_frozen");
  const Dialect pg(DialectKind::kPostgreSQL);
  admin_->execute("CREATE TABLE " + pg.quote_identifier(table) + " (id integer)", {}, "create");
  auto holder = testing::admin_connection();
  holder->begin();
  holder->execute("LOCK TABLE " + pg.quote_identifier(table) + " IN ACCESS EXCLUSIVE MODE", {},
                  "lock");
  auto conn = Engine(url_).connect();
  const pid_t backend = backend_of(*conn);

  install_interrupt_handler();
  std::optional<FrozenBackend> frozen;
  std::thread ctrl_c([&] {
    auto admin = testing::admin_connection();
    EXPECT_TRUE(eventually([&] {
      return !admin
                  ->query("SELECT 1 FROM pg_locks WHERE NOT granted AND pid = $1",
                          {Value(std::int64_t{backend})}, {ColumnKind::kInteger}, "locks")
                  .empty();
    })) << "the query never waited for the lock";
    frozen.emplace(backend, 20s);
    kill(getpid(), SIGINT);
  });
  bool interrupted = false;
  try {
    Transaction tx(*conn);
    conn->query("SELECT count(*) FROM " + pg.quote_identifier(table), {}, {ColumnKind::kInteger},
                "count rows");
  } catch (const Interrupted&) {
    interrupted = true;
  }
  ctrl_c.join();

  ASSERT_TRUE(frozen->stopped());
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(given_up(*conn));
  conn.reset();
  frozen.reset();
  holder->commit();
  EXPECT_TRUE(eventually([&] { return !backend_alive(backend); }));
}

// What a program sends after Ctrl-C (the rollback of its transaction) gets only a short grace
// from a frozen server: then the connection is given up, which the server takes as a rollback.
TEST_P(ServerWaitTest, AfterCtrlCARollbackOnAFrozenServerGivesUp) {
  auto conn = Engine(url_).connect();
  conn->begin();
  const pid_t backend = backend_of(*conn);  // the transaction is open on the server
  std::optional<FrozenBackend> frozen(std::in_place, backend, 20s);
  ASSERT_TRUE(frozen->stopped());
  press_ctrl_c();

  conn->rollback();

  EXPECT_FALSE(conn->in_transaction());
  EXPECT_TRUE(given_up(*conn));
  conn.reset();
  frozen.reset();
  EXPECT_TRUE(eventually([&] { return !backend_alive(backend); }));
}

// Ctrl-C that lands between two calls of a run's connection (while the program reads a file or
// makes the rows of an insert) ends the load at its next call: a statement asked for after it is
// not sent, and an insert stops at its next batch. Nothing of the load is committed, the server
// answered all along, so the connection is not given up.
TEST_P(ServerWaitTest, CtrlCBetweenCallsEndsTheLoadAtItsNextCall) {
  const std::string table = fresh_table("wait_between");
  const Dialect pg(DialectKind::kPostgreSQL);
  const std::string t = pg.quote_identifier(table);
  admin_->execute("CREATE TABLE " + t + " (id BIGINT, name VARCHAR(20))", {}, "create");
  const TableDef def{
      table,
      {{"id", ColumnKind::kInteger, 0, true, false}, {"name", ColumnKind::kText, 20, true, false}},
      {}};
  const std::vector<const Column*> columns = {&def.columns[0], &def.columns[1]};
  auto conn = Engine(url_).connect();
  conn->stop_at_interrupt();

  // Far more rows than one batch of either transport's insert; Ctrl-C comes half-way.
  class RowsThenCtrlC final : public RowSource {
   public:
    bool next(Row& row) override {
      if (made_ == 15'000) press_ctrl_c();
      if (made_ == 30'000) return false;
      row = {Value(std::int64_t{made_++}), Value(std::string("row"))};
      return true;
    }
    std::int64_t made_ = 0;
  };
  const auto insert_while_making_rows = [&] {
    Transaction tx(*conn);
    RowsThenCtrlC rows;
    conn->insert_rows_from(def, columns, rows);
    tx.commit();
  };
  const std::string insert = "INSERT INTO " + t + " VALUES (" + conn->placeholder(1) + ", 'x')";
  const struct Case {
    const char* what;
    std::function<void()> load;
  } cases[] = {
      {"a statement after Ctrl-C",
       [&] {
         press_ctrl_c();
         conn->execute(insert, {Value(std::int64_t{1})}, "insert");
       }},
      {"a transaction begun after Ctrl-C",
       [&] {
         press_ctrl_c();
         Transaction tx(*conn);
         conn->execute(insert, {Value(std::int64_t{2})}, "insert");
         tx.commit();
       }},
      {"a commit after Ctrl-C",
       [&] {
         Transaction tx(*conn);
         conn->execute(insert, {Value(std::int64_t{3})}, "insert");
         press_ctrl_c();
         tx.commit();
       }},
      {"Ctrl-C while the rows of an insert are made", insert_while_making_rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(c.load(), Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_FALSE(conn->in_transaction());
    install_interrupt_handler();  // Ctrl-C dealt with: the connection serves again
    EXPECT_EQ(conn->query("SELECT count(*) FROM " + t, {}, {ColumnKind::kInteger}, "count"),
              std::vector<Row>{{Value(std::int64_t{0})}});
  }
}

// Without Ctrl-C nothing limits a statement: one that runs longer than the grace Ctrl-C gives
// still ends as usual.
TEST_P(ServerWaitTest, WithoutCtrlCAStatementRunsAsLongAsItTakes) {
  auto conn = Engine(url_).connect();
  Transaction tx(*conn);
  EXPECT_EQ(conn->query("SELECT 7 FROM pg_sleep(2.5)", {}, {ColumnKind::kInteger}, "sleep"),
            std::vector<Row>{{Value(std::int64_t{7})}});
  EXPECT_NO_THROW(tx.commit());
}

// A load's statements read what was committed while they waited for its lock (READ COMMITTED),
// whatever the session's default level; and nothing of that outlives the transaction, since a
// transaction-pooling PgBouncer may hand the next one to another server connection.
TEST_P(ServerWaitTest, TransactionsReadCommittedAndLeaveTheSessionAsItWas) {
  DatabaseUrl url = url_;
  if (GetParam().ends_with("odbc"))
    url.query["pqopt"] = "options=-cdefault_transaction_isolation=serializable";
  else
    url.query["options"] = "-cdefault_transaction_isolation=serializable";
  auto conn = Engine(url).connect();
  const auto level = [&] {
    auto rows =
        conn->query("SHOW transaction_isolation", {}, {ColumnKind::kText}, "isolation level");
    return std::get<std::string>(rows.at(0).at(0));
  };
  ASSERT_EQ(level(), "serializable");
  for (int i = 0; i < 2; ++i) {
    Transaction tx(*conn);
    EXPECT_EQ(level(), "read committed");
    tx.commit();
    EXPECT_EQ(level(), "serializable");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerWaitTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

}  // namespace
}  // namespace korvane::db
