// The ODBC transport reads every result a statement yields: an error that a batch reports after
// other results (a statement failing after row counts, the RAISERROR of a refused lock) fails the
// statement instead of staying unread. The PostgreSQL server reports a failing statement of a
// batch at once, so the test makes SQLMoreResults, the call that reaches a later result, find
// the server's error of a statement that fails in the batch's place. And a rollback that fails
// never ends in a commit: SQLEndTran is made to fail the same way. A connection whose call
// thread cannot start is not made at all.
//
// A driver may also report a statement that fails inside a batch as SQL_SUCCESS_WITH_INFO with
// the error in its diagnostics, or hand over a result that is not the statement's own: the
// stand-ins of SQLExecDirectW and SQLMoreResults replace one chosen call's result with such a
// one, so that a data-log load meets it at any statement of its batches.
//
// An ODBC call watches for Ctrl-C from its first instant: a Ctrl-C that lands while the call has
// only just gone to the connection's call thread is one that reached the call, so the driver is
// told to cancel it. The SQLExecDirectW stand-in raises SIGINT as the armed call begins, on the
// call thread, while the caller is still handing the call over.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "db/database_detail.hpp"
#include "db/odbc_statements.hpp"
#include "db/odbc_support.hpp"
#include "expect_throw_msg.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "korvane/interrupt.hpp"
#include "load_test_data.hpp"
#include "pg_test_server.hpp"
#include "process_support.hpp"

namespace {

// How many of the next SQLMoreResults calls find a failed statement, and how many were made.
std::atomic<int> fail_next_more_results{0};
std::atomic<int> more_results_calls{0};
// How many of the next rollbacks (SQLEndTran) fail without reaching the driver.
std::atomic<int> fail_next_rollbacks{0};
// Whether the system refuses to start a thread.
std::atomic<bool> refuse_threads{false};
// Whether the next statement raises SIGINT as it starts.
std::atomic<bool> interrupt_next_statement{false};

// What a replaced call gives instead of its own result: a failing statement's error returned as
// SQL_SUCCESS_WITH_INFO, a server warning (class 01) with an empty result, rows, or a row count.
enum class Replacement { kErrorAsInfo, kWarning, kRows, kCount };
// Which call is replaced, counted from when it was armed (0: none), and with what.
std::atomic<int> replace_more_results_call{0};
std::atomic<int> replace_exec_call{0};
std::atomic<Replacement> replacement{Replacement::kErrorAsInfo};
// What the last replacement's own statement returned.
std::atomic<SQLRETURN> replacement_rc{SQL_SUCCESS};

// Runs the replacement on `stmt` in place of what it holds and returns what the driver would
// report for it.
SQLRETURN replace_result(SQLHSTMT stmt) {
  SQLFreeStmt(stmt, SQL_CLOSE);
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
  const char* sql = "";
  switch (replacement.load()) {
    case Replacement::kErrorAsInfo:
      sql = "SELECT * FROM korvane_no_such_table";  // 42P01
      break;
    case Replacement::kWarning:
      sql = "DO $$BEGIN RAISE WARNING 'korvane test warning'; END$$";
      break;
    case Replacement::kRows:
      sql = "SELECT 1";
      break;
    case Replacement::kCount:
      sql = "DO $$BEGIN END$$";
      break;
  }
  std::string text(sql);
  const SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()),
                                     static_cast<SQLINTEGER>(SQL_NTS));
  replacement_rc = rc;
  return replacement == Replacement::kErrorAsInfo ? SQL_SUCCESS_WITH_INFO : rc;
}

// True when `countdown` was armed and this call is the one it names.
bool is_replaced_call(std::atomic<int>& countdown) {
  int left = countdown.load();
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

}  // namespace

// Stands in for the C library's pthread_create likewise: armed, no thread starts, as when the
// process has run out of them.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads) return EAGAIN;
  return real(thread, attr, start, arg);
}

// Stands in for the driver manager's SQLEndTran likewise: an armed rollback fails as one whose
// connection the driver could not use would, leaving the transaction open.
extern "C" SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle,
                                        SQLSMALLINT completion) {
  using Fn = SQLRETURN(SQL_API*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SQLEndTran"));
  if (completion == SQL_ROLLBACK && fail_next_rollbacks > 0) {
    --fail_next_rollbacks;
    return SQL_ERROR;
  }
  return real(type, handle, completion);
}

// Stands in for the driver manager's SQLExecDirectW likewise: the armed call runs its statement,
// then gives the replacement's result in its place; armed to interrupt, it raises SIGINT first.
extern "C" SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT stmt, SQLWCHAR* text, SQLINTEGER length) {
  using Fn = SQLRETURN(SQL_API*)(SQLHSTMT, SQLWCHAR*, SQLINTEGER);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SQLExecDirectW"));
  if (interrupt_next_statement.exchange(false)) raise(SIGINT);
  const SQLRETURN rc = real(stmt, text, length);
  if (SQL_SUCCEEDED(rc) && is_replaced_call(replace_exec_call)) return replace_result(stmt);
  return rc;
}

// Stands in for the driver manager's SQLMoreResults in this test program (korvane's library is
// linked into it, so its calls come here); passes every call on unless armed.
extern "C" SQLRETURN SQL_API SQLMoreResults(SQLHSTMT stmt) {
  using Fn = SQLRETURN(SQL_API*)(SQLHSTMT);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SQLMoreResults"));
  ++more_results_calls;
  if (is_replaced_call(replace_more_results_call)) return replace_result(stmt);
  if (fail_next_more_results > 0) {
    --fail_next_more_results;
    // The batch's next statement fails on the server: its error is this call's diagnostic.
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLCHAR failing[] = "SELECT 1/0";
    return SQLExecDirect(stmt, failing, SQL_NTS);
  }
  return real(stmt);
}

namespace korvane::db {
namespace {

using testing::admin_connection;
using testing::test_server_url;

class OdbcResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto odbc = test_server_url("postgresql+odbc");
    if (!odbc) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
    admin_ = admin_connection();
    conn_ = Engine(*odbc).connect();
    admin_->execute("DROP TABLE IF EXISTS odbc_results", {}, "drop");
    admin_->execute("CREATE TABLE odbc_results (id BIGINT PRIMARY KEY, name VARCHAR(20))", {},
                    "create");
    table_ = TableDef{"odbc_results",
                      {{"id", ColumnKind::kInteger, 0, false, true},
                       {"name", ColumnKind::kText, 20, true, false}},
                      {}};
  }
  void TearDown() override {
    fail_next_more_results = 0;
    fail_next_rollbacks = 0;
  }

  std::int64_t stored() {
    return std::get<std::int64_t>(
        admin_->query("SELECT count(*) FROM odbc_results", {}, {ColumnKind::kInteger}, "count")
            .at(0)
            .at(0));
  }

  // Runs `statement` in a transaction with the next SQLMoreResults finding a failed statement,
  // and expects that failure, with `label`, to end it: nothing of it stays.
  template <typename Statement>
  void expect_later_error_reported(Statement statement, const std::string& label) {
    try {
      Transaction tx(*conn_);
      // The transaction's start goes out with its first statement: this one, so that the armed
      // call reaches the statement under test.
      conn_->execute("SELECT 1", {}, "start");
      fail_next_more_results = 1;
      statement();
      tx.commit();
      ADD_FAILURE() << label << ": the error after the first result was not reported";
    } catch (const DbError& e) {
      EXPECT_EQ(e.sqlstate(), "22012");
      EXPECT_EQ(e.statement(), label);
      EXPECT_NE(std::string(e.what()).find("division by zero"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fail_next_more_results, 0) << label << ": later results were not asked for";
    EXPECT_EQ(stored(), 0);
  }

  std::unique_ptr<Connection> admin_, conn_;
  TableDef table_;
};

TEST_F(OdbcResultsTest, AnErrorAfterTheFirstResultFailsTheStatement) {
  const std::vector<Row> rows = {{std::int64_t{1}, std::string("a")},
                                 {std::int64_t{2}, std::monostate{}}};
  const std::vector<const Column*> columns = {&table_.columns[0], &table_.columns[1]};
  expect_later_error_reported(
      [&] {
        EXPECT_EQ(conn_->execute("INSERT INTO odbc_results VALUES (7, 'x')", {}, "add row"), 1);
      },
      "add row");
  expect_later_error_reported(
      [&] {
        EXPECT_TRUE(
            conn_->query("SELECT id FROM odbc_results", {}, {ColumnKind::kInteger}, "read rows")
                .empty());
      },
      "read rows");
  expect_later_error_reported([&] { conn_->insert_rows(table_, columns, rows); }, "insert rows");

  // Unarmed, every statement's results are read to their end and nothing changes.
  {
    Transaction tx(*conn_);
    conn_->execute("SELECT 1", {}, "start");  // with the transaction's start, which is not counted
    const int calls = more_results_calls;
    EXPECT_EQ(conn_->insert_rows(table_, columns, rows), 2);
    EXPECT_EQ(conn_->execute("UPDATE odbc_results SET name = 'b' WHERE id = 2", {}, "change"), 1);
    EXPECT_EQ(
        conn_->query("SELECT id FROM odbc_results", {}, {ColumnKind::kInteger}, "read").size(), 2u);
    EXPECT_EQ(more_results_calls - calls, 3);
    tx.commit();
  }
  EXPECT_EQ(stored(), 2);
}

}  // namespace
}  // namespace korvane::db

namespace korvane::db {
namespace {

// A rollback that fails leaves its transaction open: switching the connection back to autocommit
// would commit it. The connection is given up instead, refusing every later call, and its end
// rolls the transaction back on the server: nothing of it is ever committed.
TEST_F(OdbcResultsTest, AFailedRollbackGivesTheConnectionUpAndCommitsNothing) {
  const auto pid = std::get<std::int64_t>(
      conn_->query("SELECT pg_backend_pid()", {}, {ColumnKind::kInteger}, "pid").at(0).at(0));
  {
    Transaction tx(*conn_);
    EXPECT_EQ(conn_->execute("INSERT INTO odbc_results VALUES (1, 'a')", {}, "add row"), 1);
    fail_next_rollbacks = 1;
  }  // not committed: rolled back here
  EXPECT_EQ(fail_next_rollbacks, 0) << "no rollback was asked for";
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_THROW(conn_->execute("SELECT 1", {}, "probe"), DbOperationalError);
  EXPECT_EQ(stored(), 0);

  conn_.reset();
  const auto session_gone = [&] {
    return admin_
        ->query("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {Value(pid)},
                {ColumnKind::kInteger}, "session")
        .empty();
  };
  EXPECT_TRUE(korvane_test::eventually(session_gone));
  EXPECT_EQ(stored(), 0);
}

}  // namespace
}  // namespace korvane::db

namespace korvane::db {
namespace {

// Every call of an ODBC connection runs on its own thread, the connect's too: without that
// thread there is no connection (nothing runs on the caller's instead, out of Ctrl-C's reach).
TEST(OdbcCallThread, AConnectWhoseThreadCannotStartFails) {
  auto odbc = testing::test_server_url("postgresql+odbc");
  if (!odbc) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
  refuse_threads = true;
  try {
    Engine(*odbc).connect();
    ADD_FAILURE() << "connected without a thread";
  } catch (const DbInterfaceError& e) {
    EXPECT_NE(std::string(e.what()).find("thread could not start"), std::string::npos) << e.what();
  } catch (...) {
    ADD_FAILURE() << "not a DbInterfaceError";
  }
  refuse_threads = false;
  auto conn = Engine(*odbc).connect();  // and once threads start again, it connects
  EXPECT_EQ(conn->query("SELECT 1", {}, {ColumnKind::kInteger}, "probe").size(), 1u);
}

}  // namespace
}  // namespace korvane::db

namespace korvane::db {
namespace {

// A data-log load over ODBC sends its statements before the rows as two texts: the transaction's
// isolation level with the site lock, then the check, the end-of-log deletion and update and the
// keys with the names. A result of the wrong kind in their place (rows for the deletion, a row
// count for the keys) fails the load under that statement's label, and nothing is stored.
class OdbcLoadResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto odbc = testing::test_server_url("postgresql+odbc");
    if (!odbc) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
    admin_ = testing::admin_connection();
    admin_->execute("DROP TABLE IF EXISTS odbc_load_results", {}, "drop");
    worker_ = std::make_unique<DataLogWorker>(*odbc, "odbc_load_results");
  }
  void TearDown() override {
    replace_more_results_call = 0;
    replace_exec_call = 0;
    if (worker_) worker_->close();
    if (admin_) admin_->execute("DROP TABLE IF EXISTS odbc_load_results", {}, "drop");
  }

  std::int64_t stored() {
    return std::get<std::int64_t>(
        admin_->query("SELECT count(*) FROM odbc_load_results", {}, {ColumnKind::kInteger}, "count")
            .at(0)
            .at(0));
  }
  std::int64_t load() {
    return worker_->log_entries_to_db(
        "AB12", "CD34",
        testing::records({{"12:00:00", {{"A", true}, {"B", false}}}, {"12:00:05", {{"A", false}}}}),
        testing::kIp);
  }

  std::unique_ptr<Connection> admin_;
  std::unique_ptr<DataLogWorker> worker_;
};

TEST_F(OdbcLoadResultsTest, AResultOfTheWrongKindFailsTheLoad) {
  struct Case {
    int at;  // the SQLMoreResults call replaced, counted from the load's start
    Replacement with;
    std::string label;
    std::string message;
  };
  const Case cases[] = {
      {3, Replacement::kRows, "delete end-of-log rows",
       "the server gave rows where the statement's row count was expected"},
      {5, Replacement::kCount, "fetch keys",
       "the server gave a row count where the statement's rows were expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    replacement = c.with;
    replace_more_results_call = c.at;
    EXPECT_THROW_MSG(load(), DbError, c.message);
    EXPECT_EQ(replace_more_results_call, 0) << "the call was not made";
    EXPECT_EQ(stored(), 0);
  }
  EXPECT_EQ(load(), 4);  // and the worker's session loads as before
}

// SQL Server's drivers may report a statement that fails inside a batch, when it is not the
// batch's last, as SQL_SUCCESS_WITH_INFO with its error among the records; a record of class 01
// is a message that is no error. The statements of a batch read with SQL Server's rules (here
// on PostgreSQL's driver, which reports such a failure as SQL_ERROR itself) fail at an error
// record wherever it comes, under the label of the statement that gave it, and nothing of the
// transaction stays; a warning alone is a success.
class SqlServerInfoRecordsTest : public OdbcResultsTest {
 protected:
  void SetUp() override {
    OdbcResultsTest::SetUp();
    if (IsSkipped()) return;
    SQLHANDLE env = nullptr, dbc = nullptr;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
    env_.reset(env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)));
    dbc_.reset(dbc);
    std::u16string conn =
        detail::to_wide(odbc_connection_string(*testing::test_server_url("postgresql+odbc")));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnectW(dbc, nullptr, detail::wptr(conn), SQL_NTS, nullptr,
                                                0, nullptr, SQL_DRIVER_NOPROMPT)));
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  }
  void TearDown() override {
    replace_more_results_call = 0;
    replace_exec_call = 0;
    OdbcResultsTest::TearDown();
  }

  // Runs `sql` as a job of `parts` with SQL Server's rules, then rolls the transaction back.
  void run(const std::string& sql, std::vector<detail::StatementPart> parts) {
    SQLHANDLE stmt = nullptr;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &stmt)));
    auto job = detail::statement_job(detail::StmtPtr(stmt), DialectKind::kSqlServer, sql, {},
                                     std::move(parts), false);
    struct Rollback {
      SQLHDBC dbc;
      ~Rollback() { SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK); }
    } rollback{dbc_.get()};
    job->run();
  }
  std::vector<detail::StatementPart> two_adds_and_a_read() {
    return {detail::StatementPart("add first"), detail::StatementPart("add second"),
            detail::StatementPart("read", {ColumnKind::kInteger})};
  }

  detail::EnvPtr env_;
  detail::DbcPtr dbc_;
};

TEST_F(SqlServerInfoRecordsTest, AnErrorRecordFailsTheStatementThatGaveIt) {
  const std::string batch =
      "INSERT INTO odbc_results VALUES (1, 'a'); INSERT INTO odbc_results VALUES (2, 'b'); "
      "SELECT id FROM odbc_results";
  struct Case {
    std::atomic<int>* call;
    std::string label;
    const char* why;
  };
  const Case cases[] = {
      {&replace_exec_call, "add first, add second or read", "the execution: the first statement"},
      {&replace_more_results_call, "add second", "a middle statement"},
  };
  replacement = Replacement::kErrorAsInfo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    *c.call = 1;
    try {
      run(batch, two_adds_and_a_read());
      ADD_FAILURE() << "the batch succeeded";
    } catch (const DbError& e) {
      EXPECT_EQ(e.statement(), c.label);
      EXPECT_EQ(e.sqlstate(), "42P01");
      EXPECT_NE(std::string(e.what()).find("korvane_no_such_table"), std::string::npos) << e.what();
    }
    EXPECT_EQ(*c.call, 0) << "the call was not made";
    EXPECT_EQ(stored(), 0);
  }
  // The last statement of the batch, and a lock batch's only one.
  const auto fails_as = [](const std::string& label, auto work) {
    try {
      work();
      ADD_FAILURE() << label << " succeeded";
    } catch (const DbError& e) {
      EXPECT_EQ(e.statement(), label);
      EXPECT_EQ(e.sqlstate(), "42P01");
    }
  };
  replace_more_results_call = 2;
  fails_as("read", [&] { run(batch, two_adds_and_a_read()); });
  replace_exec_call = 1;
  fails_as("lock site", [&] {
    detail::StatementPart lock("lock site");
    lock.rows_ignored = true;
    run("SELECT pg_advisory_xact_lock(1)", {lock});
  });
  EXPECT_EQ(stored(), 0);

  // A warning alone, here at the batch's last statement, is no failure.
  replacement = Replacement::kWarning;
  replace_more_results_call = 1;
  EXPECT_NO_THROW(
      run("INSERT INTO odbc_results VALUES (1, 'a'); INSERT INTO odbc_results "
          "VALUES (2, 'b')",
          {detail::StatementPart("add first"), detail::StatementPart("add second")}));
  EXPECT_EQ(replace_more_results_call, 0);
  EXPECT_EQ(replacement_rc, SQL_SUCCESS_WITH_INFO) << "the driver gave no warning";
}

// A query that waits for a lock another session holds, with Ctrl-C in its first instant: the
// driver cancels it (the server no longer has a session waiting), and the call ends with
// Interrupted, not given up as a server that did not answer once the grace ran out.
TEST(OdbcCallWait, CtrlCInTheFirstInstantOfACallCancelsIt) {
  auto odbc = testing::test_server_url("postgresql+odbc");
  if (!odbc) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
  auto admin = testing::admin_connection();
  admin->execute("DROP TABLE IF EXISTS odbc_call_wait", {}, "drop");
  admin->execute("CREATE TABLE odbc_call_wait (id INTEGER)", {}, "create");
  auto holder = testing::admin_connection();
  holder->begin();
  holder->execute("LOCK TABLE odbc_call_wait IN ACCESS EXCLUSIVE MODE", {}, "lock");
  const auto waiting = [&] {
    return std::get<std::int64_t>(
        admin
            ->query("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                    "'odbc_call_wait'::regclass",
                    {}, {ColumnKind::kInteger}, "waiting")
            .at(0)
            .at(0));
  };
  auto conn = Engine(*odbc).connect();

  install_interrupt_handler();
  interrupt_next_statement = true;
  try {
    conn->query("SELECT count(*) FROM odbc_call_wait", {}, {ColumnKind::kInteger}, "count");
    ADD_FAILURE() << "the query ran to its end";
  } catch (const Interrupted&) {
  } catch (const DbError& e) {
    ADD_FAILURE() << "not Interrupted: " << e.what();
  }
  EXPECT_TRUE(korvane_test::eventually([&] { return waiting() == 0; }))
      << "the query still waits on the server";
  install_interrupt_handler();  // clears the Ctrl-C flag

  holder->commit();
  admin->execute("DROP TABLE odbc_call_wait", {}, "drop");
}

}  // namespace
}  // namespace korvane::db
