// The ODBC transport: SQL Server (or PostgreSQL through its ODBC driver) via the unixODBC driver
// manager.
//
// Everything crosses the ODBC boundary in wide characters (UTF-16): the connection string, the
// SQL text, text parameters and text results, so no setting of the process locale can mangle a
// name. Parameters are bound with the C type of their value; text parameters are declared as
// VARCHAR, which SQL Server compares with VARCHAR columns without converting the column; names
// of database objects go as NVARCHAR, as the catalog holds them. Timestamps are bound as
// SQL_TYPE_TIMESTAMP with the precision the dialect's column keeps (milliseconds for DATETIME,
// already rounded to its 1/300 s steps; microseconds on PostgreSQL). Every result a statement
// yields is read, so no error hides behind another result. Bulk inserts send many rows per
// statement: on SQL Server a multi-row INSERT ... VALUES within its limits on parameters and
// rows, on PostgreSQL an INSERT ... SELECT from unnest() of one array parameter per column.
//
// A connect waits at most the login timeout (the query's connect_timeout, else 30 s) and runs on
// a thread of its own, which Ctrl-C leaves behind. Every other call that may wait for the server
// (a statement, a query with the fetching of its rows, an insert batch, the end of a transaction)
// runs as one job on the connection's own thread, while the caller waits in ticks and watches for
// Ctrl-C. Ctrl-C cancels the job's statement (SQLCancel) and gives the driver kCancelGrace to
// return, as the libpq transport gives the server; a call made after Ctrl-C (the rollback) gets
// kCancelGrace in all. A driver still busy after that is left with the job: the connection is
// given up, the caller never touches its handles again, and the connection's thread frees them
// once the driver returns (the server rolls back the transaction of a connection that goes).
// Without Ctrl-C a call runs as long as it takes.
//
// ODBC diagnostics are translated in translate_failure() alone.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db/database_detail.hpp"
#include "korvane/db/database.hpp"
#include "korvane/interrupt.hpp"

namespace korvane::db::detail {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(UChar), "unixODBC's SQLWCHAR must be UTF-16");

std::u16string to_wide(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  out.resize(static_cast<std::size_t>(U_SUCCESS(err) ? len : 0));
  return out;
}

std::string from_wide(const char16_t* text, std::size_t length) {
  std::string out(length * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text,
                     static_cast<int32_t>(length), 0xFFFD, nullptr, &err);
  out.resize(static_cast<std::size_t>(U_SUCCESS(err) ? len : 0));
  return out;
}

SQLWCHAR* wptr(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

template <SQLSMALLINT Type>
struct HandleDeleter {
  void operator()(void* h) const noexcept {
    if constexpr (Type == SQL_HANDLE_DBC) SQLDisconnect(h);
    SQLFreeHandle(Type, h);
  }
};
using EnvPtr = std::unique_ptr<void, HandleDeleter<SQL_HANDLE_ENV>>;
// A connection handle; its deleter disconnects first (harmless when never connected).
using DbcPtr = std::unique_ptr<void, HandleDeleter<SQL_HANDLE_DBC>>;
using StmtPtr = std::unique_ptr<void, HandleDeleter<SQL_HANDLE_STMT>>;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The one place where ODBC diagnostics become our failure kinds. The message is every diagnostic
// record as "[SQLSTATE] text", one per line; the kind follows the first record's SQLSTATE, except
// that unixODBC reports a driver library it cannot load as "Can't open lib" under 01000.
[[noreturn]] void translate_failure(SQLSMALLINT type, SQLHANDLE handle, std::string_view label) {
  std::string message;
  std::string first_state;
  bool interface = false;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[1024];
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text,
                                  static_cast<SQLSMALLINT>(std::size(text)), &len);
    if (!ok(rc)) break;
    const std::string st = from_wide(reinterpret_cast<const char16_t*>(state), 5);
    const std::string msg = from_wide(reinterpret_cast<const char16_t*>(text),
                                      std::min<std::size_t>(len, std::size(text) - 1));
    if (first_state.empty()) first_state = st;
    if (st.starts_with("IM") || msg.find("Can't open lib") != std::string::npos) interface = true;
    if (!message.empty()) message += '\n';
    message += "[" + st + "] " + msg;
  }
  if (message.empty()) message = "ODBC call failed without a diagnostic record";
  if (interface) throw DbInterfaceError(message, first_state, std::string(label));
  if (is_operational_state(first_state) || first_state == "HYT00" || first_state == "HYT01")
    throw DbOperationalError(message, first_state, std::string(label));
  throw DbError(message, first_state, std::string(label));
}

void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, std::string_view label) {
  if (!ok(rc)) translate_failure(type, handle, label);
}

using Clock = std::chrono::steady_clock;
// How often the waits below look at the Ctrl-C flag.
constexpr auto kTick = std::chrono::milliseconds(100);
// How long the driver gets to return once Ctrl-C asked it to cancel, and how long a call made
// after Ctrl-C (the rollback) may wait, before the connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// Handing a call to a sleeping thread and being woken by it costs two wake-ups, tens of
// microseconds: as much as a small statement's whole round trip to a near server. So each side
// first waits a little without sleeping, giving the processor to anyone else who wants it, which
// catches the next call of a load and the quick answer of a small statement.
constexpr auto kSpin = std::chrono::microseconds(100);

template <typename Ready>
void spin_until(Ready ready) {
  const auto until = Clock::now() + kSpin;
  while (!ready() && Clock::now() < until) std::this_thread::yield();
}

// One call into the driver that may wait for the server, together with everything the driver may
// touch while it runs (the statement handle, the bound parameters, the SQL text), so that a call
// left behind after Ctrl-C still owns them until the driver returns.
class Job {
 public:
  virtual ~Job() = default;
  // Runs on the connection's thread. What it throws is thrown to the caller.
  virtual void run() = 0;
  // The statement SQLCancel stops on Ctrl-C, or nullptr for a call on the connection itself.
  virtual SQLHSTMT statement() const noexcept { return nullptr; }
};

// What a connection shares with its thread and with a cancel in progress. The connection frees
// the handles when it closes; once it has given them up, whichever of the two others ends last
// frees them.
struct Link {
  std::mutex mutex;
  std::condition_variable wake;  // for the thread: a job came, or the connection closes
  std::condition_variable done;  // for the caller: the job, and any cancel of it, ended
  std::unique_ptr<Job> job;      // the job handed over, until it is given back
  std::exception_ptr failure;    // what the job threw
  // Both written under the mutex; read without it while spinning.
  std::atomic<bool> queued = false;   // handed over, not yet taken up by the thread
  std::atomic<bool> running = false;  // handed over, not yet ended
  bool cancelling = false;            // SQLCancel of the job's statement in progress
  bool abandoned = false;             // the connection gave up waiting: the handles are not its own
  bool quit = false;
  EnvPtr env;
  DbcPtr dbc;

  // Frees the job's statement, then the connection, once they were given up and nothing uses
  // them any more. Called with `lock` held; releases it.
  void release_if_last(std::unique_lock<std::mutex>& lock) {
    if (!abandoned || running || cancelling) return;
    std::unique_ptr<Job> j = std::move(job);
    DbcPtr d = std::move(dbc);
    EnvPtr e = std::move(env);
    lock.unlock();
    j.reset();
    d.reset();
    e.reset();
  }
};

// The connection's thread: runs each job handed over, until the connection closes or gives up.
void serve(std::shared_ptr<Link> link) {
  std::unique_lock lock(link->mutex, std::defer_lock);
  for (;;) {
    spin_until([&] { return link->queued.load(); });
    lock.lock();
    link->wake.wait(lock, [&] { return link->queued.load() || link->quit; });
    if (!link->queued) return;
    link->queued = false;
    Job* job = link->job.get();
    lock.unlock();
    std::exception_ptr failure;
    try {
      job->run();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    link->failure = std::move(failure);
    link->running = false;
    if (link->abandoned) {
      link->release_if_last(lock);
      return;
    }
    lock.unlock();
    link->done.notify_one();
  }
}

// Asks the driver to stop `stmt`, which the job in progress runs. SQLCancel may itself wait for
// the server (psqlODBC sends the cancel over a connection of its own), so it runs on a thread
// that the caller waits for no longer than the grace. Called with the link's mutex held.
void request_cancel(const std::shared_ptr<Link>& link, SQLHSTMT stmt) {
  try {
    std::thread([link, stmt] {
      SQLCancel(stmt);
      std::unique_lock lock(link->mutex);
      link->cancelling = false;
      if (link->abandoned) {
        link->release_if_last(lock);
        return;
      }
      lock.unlock();
      link->done.notify_one();
    }).detach();
    link->cancelling = true;  // the thread waits for the mutex before it reads this
  } catch (const std::system_error&) {
    // No thread: the grace period alone decides.
  }
}

// A call on the connection handle itself: the end of a transaction, a connection attribute.
class ConnectionJob final : public Job {
 public:
  using Call = SQLRETURN (*)(SQLHDBC);
  ConnectionJob(SQLHDBC dbc, Call call) : dbc_(dbc), call_(call) {}
  void run() override { rc = call_(dbc_); }
  SQLRETURN rc = SQL_ERROR;

 private:
  SQLHDBC dbc_;
  Call call_;
};

// A bound parameter's storage; its address must not move between binding and execution.
struct ParamSlot {
  unsigned char bit = 0;
  SQLBIGINT integer = 0;
  double real = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  std::u16string text;
  SQLLEN ind = 0;
};

SQL_TIMESTAMP_STRUCT to_odbc_timestamp(marquetel::Timestamp ts, DialectKind dialect) {
  // DATETIME rejects a finer fraction than its declared scale, and stores its own steps: sent as
  // the step it is stored as, a value is stored and compared as the worker keyed it.
  ts = Dialect(dialect).stored_timestamp(ts);
  SQL_TIMESTAMP_STRUCT out{};
  out.year = static_cast<SQLSMALLINT>(ts.year());
  out.month = static_cast<SQLUSMALLINT>(ts.month());
  out.day = static_cast<SQLUSMALLINT>(ts.day());
  out.hour = static_cast<SQLUSMALLINT>(ts.hour());
  out.minute = static_cast<SQLUSMALLINT>(ts.minute());
  out.second = static_cast<SQLUSMALLINT>(ts.second());
  out.fraction = static_cast<SQLUINTEGER>(ts.microsecond()) * 1000;
  return out;
}

marquetel::Timestamp from_odbc_timestamp(const SQL_TIMESTAMP_STRUCT& t) {
  return marquetel::Timestamp::from_fields(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                           static_cast<int>(t.fraction / 1000));
}

// The rows the statement just executed on `stmt` affected, as the driver reports them; `sent`
// when the driver cannot tell (an insert stores all of its rows or fails).
std::int64_t rows_affected(SQLHSTMT stmt, std::size_t sent) {
  SQLLEN count = -1;
  if (!SQL_SUCCEEDED(SQLRowCount(stmt, &count)) || count < 0)
    return static_cast<std::int64_t>(sent);
  return static_cast<std::int64_t>(count);
}

// Reads the results that a statement's batch has after the current one, until there are no
// more: an error in any of them (a statement failing after others reported row counts, a
// RAISERROR after the lock) fails the statement as an error in the first would. The driver
// gives a later result only when asked, and a batch left unread can hide an error for good.
void read_remaining_results(SQLHSTMT stmt, std::string_view label) {
  for (;;) {
    const SQLRETURN rc = SQLMoreResults(stmt);
    if (rc == SQL_NO_DATA) return;
    check(rc, SQL_HANDLE_STMT, stmt, label);
  }
}

// One column of the row just fetched on `stmt`, as `kind`.
Value read_value(SQLHSTMT stmt, SQLSMALLINT col, ColumnKind kind, std::string_view label) {
  SQLLEN ind = 0;
  switch (kind) {
    case ColumnKind::kBoolean: {
      unsigned char b = 0;
      check(SQLGetData(stmt, col, SQL_C_BIT, &b, sizeof b, &ind), SQL_HANDLE_STMT, stmt, label);
      if (ind == SQL_NULL_DATA) return std::monostate{};
      return b != 0;
    }
    case ColumnKind::kInteger: {
      SQLBIGINT n = 0;
      check(SQLGetData(stmt, col, SQL_C_SBIGINT, &n, sizeof n, &ind), SQL_HANDLE_STMT, stmt, label);
      if (ind == SQL_NULL_DATA) return std::monostate{};
      return static_cast<std::int64_t>(n);
    }
    case ColumnKind::kFloat: {
      double d = 0;
      check(SQLGetData(stmt, col, SQL_C_DOUBLE, &d, sizeof d, &ind), SQL_HANDLE_STMT, stmt, label);
      if (ind == SQL_NULL_DATA) return std::monostate{};
      return d;
    }
    case ColumnKind::kTimestamp: {
      SQL_TIMESTAMP_STRUCT t{};
      check(SQLGetData(stmt, col, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind), SQL_HANDLE_STMT, stmt,
            label);
      if (ind == SQL_NULL_DATA) return std::monostate{};
      return from_odbc_timestamp(t);
    }
    case ColumnKind::kText: {
      std::u16string text;
      char16_t chunk[256];
      for (;;) {
        SQLRETURN rc = SQLGetData(stmt, col, SQL_C_WCHAR, chunk, sizeof chunk, &ind);
        if (rc == SQL_NO_DATA) break;
        check(rc, SQL_HANDLE_STMT, stmt, label);
        if (ind == SQL_NULL_DATA) return std::monostate{};
        const std::size_t cap = std::size(chunk) - 1;
        std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / 2 > cap)
                              ? cap
                              : static_cast<std::size_t>(ind) / 2;
        text.append(chunk, got);
        if (rc == SQL_SUCCESS) break;
      }
      return from_wide(text.data(), text.size());
    }
  }
  return std::monostate{};
}

// A statement with its bound parameters, run once; for a query also the fetching of every row it
// returns, each column read as the kind given for it.
class StatementJob final : public Job {
 public:
  StatementJob(StmtPtr stmt, std::size_t params, std::string_view label)
      : slots(params), label_(label), stmt_(std::move(stmt)) {}

  void run() override {
    const SQLRETURN rc = SQLExecDirectW(stmt_.get(), wptr(sql), SQL_NTS);
    if (rc != SQL_NO_DATA) check(rc, SQL_HANDLE_STMT, stmt_.get(), label_);
    if (!fetch) {
      SQLRowCount(stmt_.get(), &count);
      read_remaining_results(stmt_.get(), label_);
      return;
    }
    SQLSMALLINT cols = 0;
    check(SQLNumResultCols(stmt_.get(), &cols), SQL_HANDLE_STMT, stmt_.get(), label_);
    for (;;) {
      const SQLRETURN fetched = SQLFetch(stmt_.get());
      if (fetched == SQL_NO_DATA) break;
      check(fetched, SQL_HANDLE_STMT, stmt_.get(), label_);
      Row row;
      row.reserve(static_cast<std::size_t>(cols));
      for (SQLSMALLINT c = 1; c <= cols; ++c) {
        ColumnKind kind = c <= static_cast<int>(kinds.size()) ? kinds[c - 1] : ColumnKind::kText;
        row.push_back(read_value(stmt_.get(), c, kind, label_));
      }
      rows.push_back(std::move(row));
    }
    read_remaining_results(stmt_.get(), label_);
  }
  SQLHSTMT statement() const noexcept override { return stmt_.get(); }

  std::vector<ParamSlot> slots;  // sized once: the bound addresses stay put
  std::u16string sql;
  bool fetch = false;  // a query: read its rows
  std::vector<ColumnKind> kinds;
  SQLLEN count = -1;      // rows affected, when not fetching
  std::vector<Row> rows;  // the rows, when fetching

 private:
  std::string label_;
  StmtPtr stmt_;  // last: freed before what it is bound to
};

// One batch of a bulk insert: its statement, run once, and the rows the server stored from it.
// A batcher derives its own with the storage its parameters are bound to, which the job owns, so
// a batch left behind after Ctrl-C still owns it until the driver returns.
class InsertJob : public Job {
 public:
  void run() override {
    const SQLRETURN rc = SQLExecDirectW(stmt.get(), wptr(sql), SQL_NTS);
    if (!ok(rc)) translate_failure(SQL_HANDLE_STMT, stmt.get(), "insert rows");
    stored = rows_affected(stmt.get(), sent);
    read_remaining_results(stmt.get(), "insert rows");
  }
  SQLHSTMT statement() const noexcept override { return stmt.get(); }

  std::u16string sql;
  std::size_t sent = 0;
  std::int64_t stored = 0;
  // Bound to the derived batch's storage, which goes before the base's members do: each batch
  // frees it first, in its destructor.
  StmtPtr stmt;
};

// Ends the transaction and, once it ended, goes back to autocommit. A commit that failed leaves
// the transaction open for the rollback that follows it; a rollback that failed leaves it to the
// connection's end, since switching to autocommit would commit whatever is still open.
template <SQLSMALLINT Completion>
SQLRETURN end_transaction(SQLHDBC dbc) {
  const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc, Completion);
  if (ok(rc)) SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
  return rc;
}

std::string question_mark(int) { return "?"; }

class OdbcConnection final : public Connection {
 public:
  OdbcConnection(EnvPtr env, DbcPtr dbc, const Dialect& dialect)
      : Connection(dialect), link_(std::make_shared<Link>()), dbc_(dbc.get()) {
    link_->env = std::move(env);
    link_->dbc = std::move(dbc);
    try {
      thread_ = std::thread(serve, link_);
    } catch (const std::system_error&) {
      // No thread: every call runs on the caller's and waits as long as the driver does.
    }
  }

  ~OdbcConnection() override {
    rollback();
    if (thread_.joinable()) {
      {
        std::lock_guard lock(link_->mutex);
        link_->quit = true;
      }
      link_->wake.notify_one();
      if (abandoned_) {
        // The thread, or the cancel still in progress, frees the handles once the driver
        // returns.
        thread_.detach();
        return;
      }
      thread_.join();
    }
    link_->dbc.reset();
    link_->env.reset();
  }

  PlaceholderFn placeholders() const noexcept override { return question_mark; }

  std::int64_t execute(const std::string& sql, const std::vector<Value>& params,
                       std::string_view label) override {
    refuse_after_interrupt(label);
    return call(statement_job(sql, params, label), label)->count;
  }

  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params,
                         const std::vector<ColumnKind>& kinds, std::string_view label) override {
    refuse_after_interrupt(label);
    std::unique_ptr<StatementJob> job = statement_job(sql, params, label);
    job->fetch = true;
    job->kinds = kinds;
    return std::move(call(std::move(job), label)->rows);
  }

  std::int64_t insert_rows(const TableDef& table, const std::vector<const Column*>& columns,
                           const std::vector<Row>& rows) override {
    refuse_after_interrupt("insert rows");
    auto it = rows.begin();
    return insert_each(table, columns,
                       [&]() -> const Row* { return it == rows.end() ? nullptr : &*it++; });
  }

  std::int64_t insert_rows_from(const TableDef& table, const std::vector<const Column*>& columns,
                                RowSource& source) override {
    refuse_after_interrupt("insert rows");
    Row row;
    return insert_each(table, columns,
                       [&]() -> const Row* { return source.next(row) ? &row : nullptr; });
  }

  std::int64_t execute_catalog(const std::string& sql, const std::vector<Value>& params,
                               std::string_view label) override {
    return with_wide_text_params([&] { return execute(sql, params, label); });
  }

  std::vector<Row> query_catalog(const std::string& sql, const std::vector<Value>& params,
                                 const std::vector<ColumnKind>& kinds,
                                 std::string_view label) override {
    return with_wide_text_params([&] { return query(sql, params, kinds, label); });
  }

  void begin() override {
    // As on libpq: the per-site load lock needs each statement to see what was committed while
    // it waited for that lock.
    constexpr std::string_view kLabel = "begin";
    refuse_after_interrupt(kLabel);
    if (dialect_.kind() == DialectKind::kSqlServer) {
      // SQL Server keeps an isolation level for the session whichever way it is set.
      auto job = call(std::make_unique<ConnectionJob>(
                          dbc_,
                          [](SQLHDBC dbc) {
                            SQLRETURN rc = SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION,
                                                             (SQLPOINTER)SQL_TXN_READ_COMMITTED, 0);
                            if (ok(rc))
                              rc = SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                                                     (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
                            return rc;
                          }),
                      kLabel, CallKind::kEnd);
      check(job->rc, SQL_HANDLE_DBC, dbc_, kLabel);
      in_transaction_ = true;
      if (stopped_by_interrupt()) throw Interrupted{};
      return;
    }
    // psqlODBC would set SQL_ATTR_TXN_ISOLATION for the whole session, and a transaction-pooling
    // PgBouncer would leave that SET on whichever server connection ran it: the level is set
    // for the transaction alone, as its first statement.
    check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0),
          SQL_HANDLE_DBC, dbc_, kLabel);
    in_transaction_ = true;
    try {
      execute("SET TRANSACTION ISOLATION LEVEL READ COMMITTED", {}, kLabel);
    } catch (...) {
      rollback();
      throw;
    }
  }

  void commit() override {
    constexpr std::string_view kLabel = "commit";
    refuse_after_interrupt(kLabel);
    // A commit that the driver carried out despite Ctrl-C is reported as done: the rows are in
    // the table, and the next checkpoint ends the run.
    auto job = call(std::make_unique<ConnectionJob>(dbc_, end_transaction<SQL_COMMIT>), kLabel,
                    CallKind::kEnd);
    if (!ok(job->rc)) {
      // The rollback's own call clears the handle's diagnostics: read the commit's first.
      try {
        translate_failure(SQL_HANDLE_DBC, dbc_, kLabel);
      } catch (...) {
        rollback();
        throw;
      }
    }
    in_transaction_ = false;
  }

  void rollback() noexcept override {
    if (!in_transaction_) return;
    in_transaction_ = false;
    if (abandoned_ || failed_rollback_) return;  // the server rolls back when the connection goes
    try {
      auto job = call(std::make_unique<ConnectionJob>(dbc_, end_transaction<SQL_ROLLBACK>),
                      "rollback", CallKind::kCleanUp);
      // The transaction may still be open: the connection is given up, and its end rolls back.
      if (!ok(job->rc)) failed_rollback_ = true;
    } catch (...) {
      // Interrupted or a connection given up: either way the server ends the transaction.
    }
  }

 private:
  // Runs `run` with its text parameters bound as wide text (SQL_WVARCHAR): catalog names are
  // NVARCHAR on SQL Server, and no character of a name may be lost to the server's code page.
  template <typename Run>
  auto with_wide_text_params(Run run) -> decltype(run()) {
    wide_text_params_ = true;
    try {
      auto result = run();
      wide_text_params_ = false;
      return result;
    } catch (...) {
      wide_text_params_ = false;
      throw;
    }
  }

  // Throws DbOperationalError once the connection was given up.
  void live(std::string_view label) const {
    if (abandoned_)
      throw DbOperationalError("the connection was closed after the server stopped answering", "",
                               std::string(label));
    if (failed_rollback_)
      throw DbOperationalError("the connection was given up after its rollback failed", "",
                               std::string(label));
  }

  // For a call other than the rollback. Once Ctrl-C stopped the connection (stop_at_interrupt),
  // nothing more is sent: Interrupted is thrown.
  void refuse_after_interrupt(std::string_view label) const {
    live(label);
    if (stopped_by_interrupt()) throw Interrupted{};
  }

  // How a call stands to a Ctrl-C that stopped the connection. kLoad: a statement, refused once
  // Ctrl-C came and ended with Interrupted when Ctrl-C came while it ran, even if the driver did
  // not see it. kEnd: the start or end of a transaction, refused likewise, but keeping its
  // outcome once sent (a commit the driver carried out is done). kCleanUp: the rollback, which
  // still runs after Ctrl-C, for kCancelGrace at most.
  enum class CallKind { kLoad, kEnd, kCleanUp };

  // Runs `job` on the connection's thread and gives it back once it ended; what it threw is
  // thrown here. Ctrl-C while it runs cancels its statement and gives the driver kCancelGrace to
  // return; then a statement throws Interrupted, while a call without one (the end of a
  // transaction) keeps its outcome. A call made after Ctrl-C gets kCancelGrace in all. A driver
  // still busy after its grace keeps the job: the connection is given up and Interrupted (after
  // Ctrl-C in the call) or DbOperationalError (for a call made after Ctrl-C) is thrown.
  template <typename J>
  std::unique_ptr<J> call(std::unique_ptr<J> job, std::string_view label,
                          CallKind kind = CallKind::kLoad) {
    return std::unique_ptr<J>(static_cast<J*>(call_job(std::move(job), label, kind).release()));
  }

  std::unique_ptr<Job> call_job(std::unique_ptr<Job> job, std::string_view label, CallKind kind) {
    if (kind != CallKind::kCleanUp && stopped_by_interrupt()) throw Interrupted{};
    if (!thread_.joinable()) {
      job->run();
      return job;
    }
    const bool armed = !interrupt_requested();
    std::optional<Clock::time_point> give_up_at;
    if (!armed) give_up_at = Clock::now() + kCancelGrace;
    bool interrupted = false;
    {
      std::lock_guard lock(link_->mutex);
      link_->job = std::move(job);
      link_->running = true;
      link_->queued = true;
    }
    link_->wake.notify_one();
    spin_until([&] { return !link_->running.load(); });
    std::unique_lock lock(link_->mutex);
    while (link_->running || link_->cancelling) {
      if (armed && !interrupted && interrupt_requested()) {
        interrupted = true;
        give_up_at = Clock::now() + kCancelGrace;
        if (link_->running)
          if (SQLHSTMT stmt = link_->job->statement()) request_cancel(link_, stmt);
      }
      Clock::duration limit = kTick;
      if (give_up_at) {
        const auto left = *give_up_at - Clock::now();
        if (left <= Clock::duration::zero()) {
          link_->abandoned = true;
          lock.unlock();
          abandoned_ = true;
          in_transaction_ = false;
          if (interrupted) throw Interrupted{};
          throw DbOperationalError("the server did not answer; the connection was closed", "",
                                   std::string(label));
        }
        limit = std::min(limit, left);
      }
      link_->done.wait_for(lock, limit);
    }
    job = std::move(link_->job);
    const std::exception_ptr failure = std::exchange(link_->failure, nullptr);
    lock.unlock();
    if (interrupted && job->statement() != nullptr) throw Interrupted{};
    if (kind == CallKind::kLoad && stopped_by_interrupt()) throw Interrupted{};
    if (failure) std::rethrow_exception(failure);
    return job;
  }

  // Sends the rows `next_row` yields (nullptr after the last) in the dialect's batches; returns
  // the rows the server says it stored.
  template <typename NextRow>
  std::int64_t insert_each(const TableDef& table, const std::vector<const Column*>& columns,
                           NextRow next_row) {
    auto send_all = [&](auto& batcher) {
      while (const Row* row = next_row()) batcher.add(*row);
      batcher.finish();
      return batcher.stored();
    };
    if (dialect_.kind() == DialectKind::kPostgreSQL) {
      ArrayBatcher batcher(*this, table, columns);
      return send_all(batcher);
    }
    RowBatcher batcher(*this, table, columns);
    return send_all(batcher);
  }

  // Takes rows one at a time and sends them to PostgreSQL in statements of one parameter per
  // column, each the array literal of that column's values in row order:
  //   INSERT INTO t (c1, ...) SELECT * FROM unnest(CAST(? AS varchar[]), CAST(? AS float8[]))
  // psqlODBC runs a parameter array as one INSERT per row, each with a savepoint, and garbles
  // statements of many parameters; a handful of parameters per many rows avoids both. The server
  // reads each element with its type's input function, as COPY does, so the same values are
  // stored.
  class ArrayBatcher {
   public:
    ArrayBatcher(OdbcConnection& conn, const TableDef& table,
                 const std::vector<const Column*>& columns)
        : conn_(conn),
          batch_rows_(conn.dialect_.insert_batch_rows(columns.size())),
          batch_bytes_(conn.dialect_.insert_batch_bytes()),
          arrays_(columns.size()),
          batch_(std::make_unique<Batch>()) {
      std::string names;
      std::string casts;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        names += (c ? ", " : "") + columns[c]->name;
        casts += c ? ", CAST(? AS " : "CAST(? AS ";
        casts += element_type(columns[c]->kind);
        casts += "[])";
      }
      batch_->sql = to_wide("INSERT INTO " + conn.dialect_.quote_identifier(table.name) + " (" +
                            names + ") SELECT * FROM unnest(" + casts + ")");
    }

    void add(const Row& row) {
      for (std::size_t c = 0; c < arrays_.size(); ++c) {
        std::string& a = arrays_[c];
        bytes_ -= a.size();
        a += filled_ ? ',' : '{';
        append_element(a, row[c]);
        bytes_ += a.size();
      }
      if (++filled_ == batch_rows_ || bytes_ >= batch_bytes_) finish();
    }

    // Sends the rows added since the last batch went.
    void finish() {
      if (filled_ == 0) return;
      Batch& b = *batch_;
      b.stmt = conn_.new_statement();
      b.params.resize(arrays_.size());
      b.ind.resize(arrays_.size());
      for (std::size_t c = 0; c < arrays_.size(); ++c) {
        arrays_[c] += '}';
        b.params[c] = to_wide(arrays_[c]);
        b.ind[c] = static_cast<SQLLEN>(b.params[c].size() * sizeof(SQLWCHAR));
        check(SQLBindParameter(b.stmt.get(), static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT,
                               SQL_C_WCHAR, SQL_VARCHAR, std::max<SQLULEN>(1, b.params[c].size()),
                               0, b.params[c].data(), b.ind[c], &b.ind[c]),
              SQL_HANDLE_STMT, b.stmt.get(), "insert rows");
        arrays_[c].clear();
      }
      b.sent = filled_;
      filled_ = 0;
      bytes_ = 0;
      batch_ = conn_.call(std::move(batch_), "insert rows");
      stored_ += batch_->stored;
      batch_->stmt.reset();
      batch_->params.clear();  // a batch's text is not kept until the next one
    }

    // The rows the server stored from the batches sent so far.
    std::int64_t stored() const noexcept { return stored_; }

   private:
    // One batch's statement with its parameters, each column's array as wide text.
    struct Batch final : InsertJob {
      ~Batch() override { stmt.reset(); }
      std::vector<std::u16string> params;
      std::vector<SQLLEN> ind;
    };

    static std::string_view element_type(ColumnKind kind) {
      switch (kind) {
        case ColumnKind::kBoolean:
          return "boolean";
        case ColumnKind::kInteger:
          return "bigint";
        case ColumnKind::kFloat:
          return "float8";
        case ColumnKind::kTimestamp:
          return "timestamp";
        case ColumnKind::kText:
          break;
      }
      return "varchar";
    }

    // One array element: NULL bare, anything else double-quoted with its backslashes and double
    // quotes escaped, which leaves every other character (braces, commas, spaces) as it is.
    static void append_element(std::string& out, const Value& v) {
      if (std::holds_alternative<std::monostate>(v)) {
        out += "NULL";
        return;
      }
      out += '"';
      if (auto s = std::get_if<std::string>(&v)) {
        for (char ch : *s) {
          if (ch == '"' || ch == '\\') out += '\\';
          out += ch;
        }
      } else if (auto b = std::get_if<bool>(&v)) {
        out += *b ? 't' : 'f';
      } else if (auto n = std::get_if<std::int64_t>(&v)) {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, *n).ptr);
      } else if (auto d = std::get_if<double>(&v)) {
        out += format_double(*d);
      } else {
        out += format_timestamp(std::get<marquetel::Timestamp>(v));
      }
      out += '"';
    }

    OdbcConnection& conn_;
    const std::size_t batch_rows_;
    const std::size_t batch_bytes_;
    std::vector<std::string> arrays_;  // each column's array literal so far, without its '}'
    std::unique_ptr<Batch> batch_;     // handed to the connection's thread while it runs
    std::size_t filled_ = 0;
    std::size_t bytes_ = 0;  // the arrays' text so far
    std::int64_t stored_ = 0;
  };

  // Takes rows one at a time and sends them to SQL Server in INSERT ... VALUES (?, ...), (?, ...)
  // statements of as many rows as its limits allow, which costs far less than a parameter array
  // run as one statement per row. Each batch is executed directly, not prepared once and run
  // again: a driver may rebuild a statement this large wrongly on the second run (psqlODBC 13.02
  // does).
  class RowBatcher {
   public:
    RowBatcher(OdbcConnection& conn, const TableDef& table,
               const std::vector<const Column*>& columns)
        : conn_(conn),
          batch_rows_(conn.dialect_.insert_batch_rows(columns.size())),
          batch_(std::make_unique<Batch>()) {
      std::vector<ColumnBuf>& bufs = batch_->bufs;
      bufs.resize(columns.size());
      prefix_ = "INSERT INTO " + conn.dialect_.quote_identifier(table.name) + " (";
      for (std::size_t c = 0; c < columns.size(); ++c) {
        prefix_ += (c ? ", " : "") + columns[c]->name;
        bufs[c].column = columns[c];
        // Room for any value the column can hold; a longer one widens the column's slots.
        bufs[c].width = static_cast<std::size_t>(std::max(columns[c]->length, 1)) + 1;
      }
      prefix_ += ") VALUES ";
    }

    void add(const Row& row) {
      if (filled_ == capacity_) grow();
      const std::size_t i = filled_;
      std::vector<ColumnBuf>& bufs = batch_->bufs;
      for (std::size_t c = 0; c < bufs.size(); ++c) {
        ColumnBuf& b = bufs[c];
        const Value& v = row[c];
        if (std::holds_alternative<std::monostate>(v)) {
          b.ind[i] = SQL_NULL_DATA;
          continue;
        }
        b.ind[i] = 0;
        switch (b.column->kind) {
          case ColumnKind::kBoolean:
            b.bits[i] = std::get<bool>(v) ? 1 : 0;
            break;
          case ColumnKind::kInteger:
            b.ints[i] = std::get<std::int64_t>(v);
            break;
          case ColumnKind::kFloat:
            b.reals[i] = std::get<double>(v);
            break;
          case ColumnKind::kTimestamp:
            b.stamps[i] =
                to_odbc_timestamp(std::get<marquetel::Timestamp>(v), conn_.dialect_.kind());
            break;
          case ColumnKind::kText:
            b.ind[i] = put_text(b, i, std::get<std::string>(v));
            break;
        }
      }
      if (++filled_ == batch_rows_) finish();
    }

    // Sends the rows added since the last batch went.
    void finish() {
      if (filled_ == 0) return;
      Batch& b = *batch_;
      b.stmt = conn_.new_statement();
      bind(b.stmt.get(), filled_);
      b.sql = to_wide(statement_sql(filled_));
      b.sent = filled_;
      batch_ = conn_.call(std::move(batch_), "insert rows");
      stored_ += batch_->stored;
      batch_->stmt.reset();
      filled_ = 0;
    }

    // The rows the server stored from the batches sent so far.
    std::int64_t stored() const noexcept { return stored_; }

   private:
    // One column's values for every row of a batch, where the bound parameters point.
    struct ColumnBuf {
      const Column* column = nullptr;
      std::vector<unsigned char> bits;
      std::vector<SQLBIGINT> ints;
      std::vector<double> reals;
      std::vector<SQL_TIMESTAMP_STRUCT> stamps;
      std::vector<SQLWCHAR> text;  // `width` per row
      std::size_t width = 0;       // in SQLWCHAR, with the terminator
      std::vector<SQLLEN> ind;
    };

    // One batch's statement and the columns' values it is bound to.
    struct Batch final : InsertJob {
      ~Batch() override { stmt.reset(); }
      std::vector<ColumnBuf> bufs;
    };

    // Grows every column's storage by doubling up to a full batch, so that a few rows do not
    // pay for the largest statement. Parameters are bound only when a batch is sent.
    void grow() {
      capacity_ = std::min(batch_rows_, std::max<std::size_t>(capacity_ * 2, 64));
      for (ColumnBuf& b : batch_->bufs) {
        b.ind.resize(capacity_);
        switch (b.column->kind) {
          case ColumnKind::kBoolean:
            b.bits.resize(capacity_);
            break;
          case ColumnKind::kInteger:
            b.ints.resize(capacity_);
            break;
          case ColumnKind::kFloat:
            b.reals.resize(capacity_);
            break;
          case ColumnKind::kTimestamp:
            b.stamps.resize(capacity_);
            break;
          case ColumnKind::kText:
            b.text.resize(capacity_ * b.width);
            break;
        }
      }
    }

    // Writes `text` wide into row `i`'s slot and returns its length in bytes.
    SQLLEN put_text(ColumnBuf& b, std::size_t i, const std::string& text) {
      // UTF-8 never needs fewer bytes than UTF-16 code units.
      if (text.size() + 1 > b.width) widen(b, text.size() + 1);
      SQLWCHAR* slot = &b.text[i * b.width];
      int32_t len = 0;
      UErrorCode err = U_ZERO_ERROR;
      u_strFromUTF8WithSub(reinterpret_cast<UChar*>(slot), static_cast<int32_t>(b.width), &len,
                           text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
      if (U_FAILURE(err)) len = 0;
      slot[len] = 0;
      return static_cast<SQLLEN>(static_cast<std::size_t>(len) * sizeof(SQLWCHAR));
    }

    void widen(ColumnBuf& b, std::size_t width) {
      std::vector<SQLWCHAR> wider(capacity_ * width);
      for (std::size_t r = 0; r < filled_; ++r)
        std::memcpy(&wider[r * width], &b.text[r * b.width], b.width * sizeof(SQLWCHAR));
      b.text = std::move(wider);
      b.width = width;
    }

    std::string statement_sql(std::size_t rows) const {
      std::string group = "(";
      for (std::size_t c = 0; c < batch_->bufs.size(); ++c) group += c ? ", ?" : "?";
      group += ")";
      std::string sql = prefix_;
      sql.reserve(prefix_.size() + rows * (group.size() + 2));
      for (std::size_t r = 0; r < rows; ++r) {
        if (r) sql += ", ";
        sql += group;
      }
      return sql;
    }

    // Binds the parameters of a statement of `rows` rows to the first `rows` slots.
    void bind(SQLHSTMT stmt, std::size_t rows) {
      SQLUSMALLINT number = 0;
      for (std::size_t r = 0; r < rows; ++r) {
        for (ColumnBuf& b : batch_->bufs) {
          SQLSMALLINT ctype = 0;
          SQLSMALLINT stype = 0;
          SQLULEN size = 0;
          SQLSMALLINT digits = 0;
          SQLPOINTER data = nullptr;
          SQLLEN buflen = 0;
          switch (b.column->kind) {
            case ColumnKind::kBoolean:
              ctype = SQL_C_BIT, stype = SQL_BIT, size = 1, data = &b.bits[r];
              break;
            case ColumnKind::kInteger:
              ctype = SQL_C_SBIGINT, stype = SQL_BIGINT, size = 19, data = &b.ints[r];
              break;
            case ColumnKind::kFloat:
              ctype = SQL_C_DOUBLE, stype = SQL_DOUBLE, size = 15, data = &b.reals[r];
              break;
            case ColumnKind::kTimestamp:
              ctype = SQL_C_TYPE_TIMESTAMP, stype = SQL_TYPE_TIMESTAMP, data = &b.stamps[r];
              conn_.timestamp_precision(size, digits);
              break;
            case ColumnKind::kText:
              ctype = SQL_C_WCHAR, stype = SQL_VARCHAR, data = &b.text[r * b.width];
              size = std::max<SQLULEN>(static_cast<SQLULEN>(b.column->length), b.width - 1);
              buflen = static_cast<SQLLEN>(b.width * sizeof(SQLWCHAR));
              break;
          }
          check(SQLBindParameter(stmt, ++number, SQL_PARAM_INPUT, ctype, stype, size, digits, data,
                                 buflen, &b.ind[r]),
                SQL_HANDLE_STMT, stmt, "insert rows");
        }
      }
    }

    OdbcConnection& conn_;
    const std::size_t batch_rows_;
    std::unique_ptr<Batch> batch_;  // handed to the connection's thread while it runs
    std::string prefix_;            // INSERT INTO t (columns) VALUES
    std::size_t filled_ = 0;
    std::size_t capacity_ = 0;
    std::int64_t stored_ = 0;
  };

  StmtPtr new_statement() {
    SQLHANDLE h = nullptr;
    check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h), SQL_HANDLE_DBC, dbc_, "statement");
    return StmtPtr(h);
  }

  void timestamp_precision(SQLULEN& size, SQLSMALLINT& digits) const {
    if (dialect_.kind() == DialectKind::kSqlServer)
      size = 23, digits = 3;
    else
      size = 26, digits = 6;
  }

  // A statement job for `sql` with `params` bound.
  std::unique_ptr<StatementJob> statement_job(const std::string& sql,
                                              const std::vector<Value>& params,
                                              std::string_view label) {
    auto job = std::make_unique<StatementJob>(new_statement(), params.size(), label);
    SQLHSTMT stmt = job->statement();
    for (std::size_t i = 0; i < params.size(); ++i) {
      ParamSlot& s = job->slots[i];
      const Value& v = params[i];
      SQLSMALLINT ctype = SQL_C_WCHAR;
      SQLSMALLINT stype = wide_text_params_ ? SQL_WVARCHAR : SQL_VARCHAR;
      SQLULEN size = 1;
      SQLSMALLINT digits = 0;
      SQLPOINTER data = nullptr;
      SQLLEN buflen = 0;
      if (std::holds_alternative<std::monostate>(v)) {
        s.ind = SQL_NULL_DATA;
      } else if (auto b = std::get_if<bool>(&v)) {
        s.bit = *b ? 1 : 0;
        ctype = SQL_C_BIT, stype = SQL_BIT, data = &s.bit;
      } else if (auto n = std::get_if<std::int64_t>(&v)) {
        s.integer = *n;
        ctype = SQL_C_SBIGINT, stype = SQL_BIGINT, size = 19, data = &s.integer;
      } else if (auto d = std::get_if<double>(&v)) {
        s.real = *d;
        ctype = SQL_C_DOUBLE, stype = SQL_DOUBLE, size = 15, data = &s.real;
      } else if (auto t = std::get_if<std::string>(&v)) {
        s.text = to_wide(*t);
        s.ind = static_cast<SQLLEN>(s.text.size() * sizeof(SQLWCHAR));
        size = std::max<SQLULEN>(1, s.text.size());
        data = s.text.data();
        buflen = s.ind;
      } else {
        s.ts = to_odbc_timestamp(std::get<marquetel::Timestamp>(v), dialect_.kind());
        ctype = SQL_C_TYPE_TIMESTAMP, stype = SQL_TYPE_TIMESTAMP, data = &s.ts;
        timestamp_precision(size, digits);
      }
      check(SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, ctype, stype,
                             size, digits, data, buflen, &s.ind),
            SQL_HANDLE_STMT, stmt, label);
    }
    job->sql = to_wide(sql);
    return job;
  }
  std::shared_ptr<Link> link_;
  SQLHDBC dbc_;                   // the connection handle, which link_ owns
  std::thread thread_;            // runs the calls that may wait for the server
  bool abandoned_ = false;        // given up after the server stopped answering
  bool failed_rollback_ = false;  // given up after a rollback failed: closed, never committed
  bool wide_text_params_ = false;
};

// A connect running on a thread of its own. Whoever finishes last frees the handles: the
// caller when it takes the outcome, the thread when the caller left it behind.
struct PendingConnect {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  SQLRETURN rc = SQL_ERROR;
  EnvPtr env;
  SQLHANDLE dbc = nullptr;
  std::u16string conn_str;  // holds the password until the driver has read it

  void run() noexcept {
    const SQLRETURN result = SQLDriverConnectW(dbc, nullptr, wptr(conn_str), SQL_NTS, nullptr, 0,
                                               nullptr, SQL_DRIVER_NOPROMPT);
    std::fill(conn_str.begin(), conn_str.end(), u'\0');
    std::lock_guard lock(mutex);
    rc = result;
    done = true;
    if (abandoned) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      dbc = nullptr;
    }
    done_cv.notify_one();
  }
};

// Connects `pending->dbc`, waiting until the driver answers or Ctrl-C arrives (Interrupted).
SQLRETURN driver_connect(const std::shared_ptr<PendingConnect>& pending) {
  try {
    std::thread([pending] { pending->run(); }).detach();
  } catch (const std::system_error&) {
    pending->run();  // no thread: the connect cannot be left behind, but it still ends
  }
  std::unique_lock lock(pending->mutex);
  while (!pending->done) {
    if (interrupt_requested()) {
      pending->abandoned = true;
      throw Interrupted{};
    }
    pending->done_cv.wait_for(lock, kTick);
  }
  return pending->rc;
}

}  // namespace

std::unique_ptr<Connection> connect_odbc(const DatabaseUrl& url, const Dialect& dialect) {
  const long login_timeout = odbc_login_timeout(url);
  auto pending = std::make_shared<PendingConnect>();
  {
    std::string conn_str = odbc_connection_string(url);
    pending->conn_str = to_wide(conn_str);
    std::fill(conn_str.begin(), conn_str.end(), '\0');  // it may hold the password
  }
  SQLHANDLE env = nullptr;
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    throw DbInterfaceError("the ODBC driver manager could not allocate an environment");
  pending->env.reset(env);
  check(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0), SQL_HANDLE_ENV, env,
        "connect");
  SQLHANDLE dbc = nullptr;
  check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, "connect");
  pending->dbc = dbc;
  // psqlODBC hands this to libpq as connect_timeout; SQL Server's drivers take it as it is.
  SQLRETURN rc =
      SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout)), 0);
  if (ok(rc)) rc = driver_connect(pending);
  if (!ok(rc)) {
    try {
      translate_failure(SQL_HANDLE_DBC, dbc, "");
    } catch (...) {
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      throw;
    }
  }
  return std::make_unique<OdbcConnection>(std::move(pending->env), DbcPtr(dbc), dialect);
}

}  // namespace korvane::db::detail
