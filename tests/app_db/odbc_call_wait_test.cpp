// An ODBC call watches for Ctrl-C from its first instant: a Ctrl-C that lands while the call has
// only just gone to the connection's call thread is one that reached the call, so the driver is
// told to cancel it. The test makes the driver manager's SQLExecDirectW, the call that starts a
// statement, raise SIGINT as it begins, on the call thread, while the caller is still handing
// the call over.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "korvane/db/database.hpp"
#include "korvane/interrupt.hpp"
#include "pg_test_server.hpp"
#include "process_support.hpp"

namespace {

// Whether the next statement raises SIGINT as it starts.
std::atomic<bool> interrupt_next_statement{false};

}  // namespace

// Stands in for the driver manager's SQLExecDirectW in this test program (korvane's library is
// linked into it, so its calls come here); passes every call on, after a SIGINT when armed.
extern "C" SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT stmt, SQLWCHAR* text, SQLINTEGER length) {
  using Fn = SQLRETURN(SQL_API*)(SQLHSTMT, SQLWCHAR*, SQLINTEGER);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SQLExecDirectW"));
  if (interrupt_next_statement.exchange(false)) raise(SIGINT);
  return real(stmt, text, length);
}

namespace korvane::db {
namespace {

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
