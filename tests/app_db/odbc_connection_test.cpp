// The ODBC transport reads every result a statement yields: an error that a batch reports after
// other results (a statement failing after row counts, the RAISERROR of a refused lock) fails the
// statement instead of staying unread. The PostgreSQL server reports a failing statement of a
// batch at once, so the test makes SQLMoreResults, the call that reaches a later result, find
// the server's error of a statement that fails in the batch's place. And a rollback that fails
// never ends in a commit: SQLEndTran is made to fail the same way. A connection whose call
// thread cannot start is not made at all.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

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

// Stands in for the driver manager's SQLMoreResults in this test program (korvane's library is
// linked into it, so its calls come here); passes every call on unless armed.
extern "C" SQLRETURN SQL_API SQLMoreResults(SQLHSTMT stmt) {
  using Fn = SQLRETURN(SQL_API*)(SQLHSTMT);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SQLMoreResults"));
  ++more_results_calls;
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
