// The ODBC transport: SQL Server (or PostgreSQL through its ODBC driver) via the unixODBC driver
// manager. This file holds the connection with its transactions and its connection string; the
// call thread is in odbc_call_thread, the statements and bulk inserts in odbc_statements, text
// and diagnostics in odbc_support.
//
// Every call that may wait for the server (the connect, a statement, an insert batch, the end of
// a transaction) runs as a job on the connection's call thread, while the caller waits for the
// job's future in the ticks of CallWait, as the libpq transport waits for its socket. A connect
// waits at most the login timeout (the query's connect_timeout, else 30 s) and Ctrl-C leaves it
// at once. Ctrl-C during any other call cancels it (SQLCancel at every tick) and gives the driver
// kCancelGrace to return, as the libpq transport gives the server; a call made after Ctrl-C (the
// rollback) gets kCancelGrace in all. A driver still busy after that is left with the job: the
// connection is given up and refuses every later call (the server rolls back the transaction of
// a connection that goes), and the handles go once the driver returns, by the call thread's
// ownership rule. Without Ctrl-C a call runs as long as it takes.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/call_wait.hpp"
#include "db/database_detail.hpp"
#include "db/odbc_call_thread.hpp"
#include "db/odbc_statements.hpp"
#include "db/odbc_support.hpp"
#include "korvane/db/database.hpp"
#include "korvane/interrupt.hpp"

namespace korvane::db {

namespace {

// A value is written bare only when it holds nothing a connection-string parser treats specially.
std::string odbc_value(std::string_view value, bool always_braced = false) {
  bool plain = !always_braced && !value.empty() && value.front() != ' ' && value.back() != ' ';
  for (char c : value)
    if (std::string_view(";{}=").find(c) != std::string_view::npos) plain = false;
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

void append_attr(std::string& out, std::string_view key, std::string_view value,
                 bool always_braced = false) {
  for (char c : key)
    if (std::string_view(";{}=").find(c) != std::string_view::npos || c == '\0')
      throw DbInterfaceError("Invalid ODBC connection attribute name '" + std::string(key) + "'");
  if (key.empty() || key.front() == ' ' || key.back() == ' ')
    throw DbInterfaceError("Invalid ODBC connection attribute name '" + std::string(key) + "'");
  out += key;
  out += '=';
  out += odbc_value(value, always_braced);
  out += ';';
}

}  // namespace

std::string odbc_connection_string(const DatabaseUrl& url) {
  std::string out;
  const bool mssql = url.backend_name() == "mssql";
  if (auto it = url.query.find("driver"); it != url.query.end())
    append_attr(out, "DRIVER", it->second, true);
  if (mssql) {
    append_attr(out, "SERVER", url.port ? url.host + ',' + std::to_string(*url.port) : url.host);
  } else {
    append_attr(out, "SERVER", url.host);
    if (url.port) append_attr(out, "PORT", std::to_string(*url.port));
  }
  append_attr(out, "DATABASE", url.database);
  if (url.username) {
    append_attr(out, "UID", *url.username);
    if (url.password) append_attr(out, "PWD", *url.password);
  } else if (mssql) {
    if (auto it = url.query.find("authentication"); it != url.query.end())
      append_attr(out, "Authentication", it->second);
    else
      append_attr(out, "Trusted_Connection", "Yes");
  }
  // The query's keys in lower case: psqlODBC reads its keywords in any letter case.
  std::vector<std::string> keys;
  for (const auto& [key, value] : url.query) {
    if (key == "driver" || (mssql && key == "authentication" && !url.username)) continue;
    append_attr(out, key, value);
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    keys.push_back(std::move(lower));
  }
  const auto set = [&](std::string_view key) { return std::ranges::find(keys, key) != keys.end(); };
  if (!mssql) {
    // psqlODBC's default rolls back a failed statement alone, which costs a SAVEPOINT in a
    // flight of its own before every statement of a transaction after its first. A load never
    // goes on after a failed statement: the whole transaction rolls back instead, without them.
    if (!set("protocol")) append_attr(out, "Protocol", "7.4-1");
    // Debian's odbcinst.ini turns psqlODBC's communication log on, which leaves a file in /tmp
    // for every process, and its debug log holds the password: both off unless asked for.
    if (!set("commlog")) append_attr(out, "CommLog", "0");
    if (!set("debug")) append_attr(out, "Debug", "0");
  }
  return out;
}

namespace detail {
namespace {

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

// The connect itself; the connection string, which may hold the password, is wiped once the
// driver has read it.
class ConnectJob final : public Job {
 public:
  ConnectJob(SQLHDBC dbc, std::u16string conn_str) : dbc_(dbc), conn_str_(std::move(conn_str)) {}
  ~ConnectJob() override { std::fill(conn_str_.begin(), conn_str_.end(), u'\0'); }
  void run() override {
    rc = SQLDriverConnectW(dbc_, nullptr, wptr(conn_str_), SQL_NTS, nullptr, 0, nullptr,
                           SQL_DRIVER_NOPROMPT);
    std::fill(conn_str_.begin(), conn_str_.end(), u'\0');
  }
  SQLRETURN rc = SQL_ERROR;

 private:
  SQLHDBC dbc_;
  std::u16string conn_str_;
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

bool future_ready(const std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string question_mark(int) { return "?"; }

constexpr std::string_view kBeginLabel = "begin";
// The isolation level of a PostgreSQL transaction (see Connection::begin), its first statement.
constexpr std::string_view kIsolationSql = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";

class OdbcConnection final : public Connection, private OdbcRunner {
 public:
  OdbcConnection(std::shared_ptr<OdbcHandles> handles, CallThread thread, const Dialect& dialect)
      : Connection(dialect),
        handles_(std::move(handles)),
        dbc_(handles_->connection()),
        thread_(std::move(thread)) {}

  ~OdbcConnection() override { rollback(); }

  PlaceholderFn placeholders() const noexcept override { return question_mark; }

  std::int64_t execute(const std::string& sql, const std::vector<Value>& params,
                       std::string_view label) override {
    StatementPart part(label);
    part.rows_ignored = true;
    return run_statements(sql, params, {std::move(part)}).front().count;
  }

  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params,
                         const std::vector<ColumnKind>& kinds, std::string_view label) override {
    return std::move(run_statements(sql, params, {StatementPart(label, kinds)}).front().rows);
  }

  // The statements go as one text, each result read in turn: one wait for the server. A
  // statement sent `apart` goes in a text of its own, so that its failure is named. On SQL
  // Server a statement without parameters is not joined with statements that have some: with
  // parameters the driver sends its text through sp_executesql, and the site's lock must run as
  // a plain batch (see Dialect::transaction_lock_sql).
  std::vector<BatchResult> run_batch(const std::vector<BatchStatement>& statements) override {
    const bool sql_server = dialect_.kind() == DialectKind::kSqlServer;
    auto joins = [&](const BatchStatement& s, const BatchStatement& next) {
      return !s.apart && !next.apart && (!sql_server || s.params.empty() == next.params.empty());
    };
    std::vector<BatchResult> out;
    out.reserve(statements.size());
    for (std::size_t from = 0; from < statements.size();) {
      std::size_t to = from + 1;
      while (to < statements.size() && joins(statements[to - 1], statements[to])) ++to;
      std::string sql;
      std::vector<Value> params;
      std::vector<StatementPart> parts;
      for (std::size_t i = from; i < to; ++i) {
        const BatchStatement& s = statements[i];
        if (i > from) sql += "; ";
        sql += s.sql;
        params.insert(params.end(), s.params.begin(), s.params.end());
        parts.push_back(s.kinds.empty() ? StatementPart(s.label) : StatementPart(s.label, s.kinds));
      }
      if (to == from + 1 && !parts.front().fetch) parts.front().rows_ignored = true;
      for (StatementPart& part : run_statements(sql, params, std::move(parts)))
        out.push_back(BatchResult{std::move(part.rows), part.count});
      from = to;
    }
    return out;
  }

  bool session_left_open() const noexcept override { return given_up_ == kFailedRollback; }
  bool server_ended() const noexcept override { return !lost_.empty() && given_up_ == kNone; }

  std::int64_t insert_rows(const TableDef& table, const std::vector<const Column*>& columns,
                           const std::vector<Row>& rows) override {
    refuse_after_interrupt("insert rows");
    send_isolation_level();
    auto it = rows.begin();
    return detail::insert_rows(*this, dialect_, table, columns,
                               [&]() -> const Row* { return it == rows.end() ? nullptr : &*it++; });
  }

  std::int64_t insert_rows_from(const TableDef& table, const std::vector<const Column*>& columns,
                                RowSource& source) override {
    refuse_after_interrupt("insert rows");
    send_isolation_level();
    Row row;
    return detail::insert_rows(*this, dialect_, table, columns,
                               [&]() -> const Row* { return source.next(row) ? &row : nullptr; });
  }

  std::int64_t execute_catalog(const std::string& sql, const std::vector<Value>& params,
                               std::string_view label) override {
    WideText wide(*this);
    return execute(sql, params, label);
  }

  std::vector<Row> query_catalog(const std::string& sql, const std::vector<Value>& params,
                                 const std::vector<ColumnKind>& kinds,
                                 std::string_view label) override {
    WideText wide(*this);
    return query(sql, params, kinds, label);
  }

  void begin() override {
    refuse_after_interrupt(kBeginLabel);
    if (dialect_.kind() == DialectKind::kSqlServer) {
      // SQL Server keeps an isolation level for the session whichever way it is set.
      auto job = std::make_shared<ConnectionJob>(dbc_, [](SQLHDBC dbc) {
        SQLRETURN rc =
            SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION, (SQLPOINTER)SQL_TXN_READ_COMMITTED, 0);
        if (ok(rc))
          rc = SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
        return rc;
      });
      call(job, kBeginLabel, CallKind::kEnd);
      check(job->rc, SQL_HANDLE_DBC, dbc_, kBeginLabel);
      in_transaction_ = true;
      if (stopped_by_interrupt()) throw Interrupted{};
      return;
    }
    // psqlODBC would set SQL_ATTR_TXN_ISOLATION for the whole session, and a transaction-pooling
    // PgBouncer would leave that SET on whichever server connection ran it: the level is set
    // for the transaction alone, as its first statement, which goes out in front of the
    // transaction's first statements (psqlODBC sends its BEGIN with them too).
    check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0),
          SQL_HANDLE_DBC, dbc_, kBeginLabel);
    in_transaction_ = true;
    isolation_pending_ = true;
  }

  void commit() override {
    constexpr std::string_view kLabel = "commit";
    refuse_after_interrupt(kLabel);
    isolation_pending_ = false;  // a transaction that sent nothing has no level left to set
    // A commit that the driver carried out despite Ctrl-C is reported as done: the rows are in
    // the table, and the next checkpoint ends the run.
    auto job = std::make_shared<ConnectionJob>(dbc_, end_transaction<SQL_COMMIT>);
    call(job, kLabel, CallKind::kEnd);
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
    isolation_pending_ = false;
    if (given_up_) return;  // the server rolls back when the connection goes
    try {
      auto job = std::make_shared<ConnectionJob>(dbc_, end_transaction<SQL_ROLLBACK>);
      call(job, "rollback", CallKind::kCleanUp);
      // The transaction may still be open: the connection is given up, and its end rolls back.
      if (!ok(job->rc)) given_up_ = GiveUp::kFailedRollback;
    } catch (...) {
      // Interrupted or a connection given up: either way the server ends the transaction.
    }
  }

 private:
  // Why the connection was given up; it then refuses every call.
  enum GiveUp { kNone = 0, kNoAnswer, kFailedRollback };

  // How a call stands to a Ctrl-C that stopped the connection. kLoad: a statement, refused once
  // Ctrl-C came and ended with Interrupted when Ctrl-C came while it ran, even if the driver did
  // not see it. kEnd: the start or end of a transaction, refused likewise, but keeping its
  // outcome once sent (a commit the driver carried out is done). kCleanUp: the rollback, which
  // still runs after Ctrl-C, for kCancelGrace at most.
  enum class CallKind { kLoad, kEnd, kCleanUp };

  // Text parameters go as wide text (SQL_WVARCHAR) while one lives: catalog names are NVARCHAR
  // on SQL Server, and no character of a name may be lost to the server's code page.
  struct WideText {
    explicit WideText(OdbcConnection& conn) : conn_(conn) { conn_.wide_text_ = true; }
    ~WideText() { conn_.wide_text_ = false; }
    OdbcConnection& conn_;
  };

  // Throws DbOperationalError once the connection was given up.
  void live(std::string_view label) const {
    if (!lost_.empty())
      throw DbOperationalError("the server closed the connection: " + lost_, lost_state_,
                               std::string(label));
    if (given_up_ == kNoAnswer) throw connection_closed(label);
    if (given_up_ == kFailedRollback)
      throw DbOperationalError("the connection was given up after its rollback failed", "",
                               std::string(label));
  }

  // For a call other than the rollback. Once Ctrl-C stopped the connection (stop_at_interrupt),
  // nothing more is sent: Interrupted is thrown.
  void refuse_after_interrupt(std::string_view label) const {
    live(label);
    if (stopped_by_interrupt()) throw Interrupted{};
  }

  // Runs the statements of `sql` with `params` as one job, after the transaction's isolation
  // level when that is still to be set; returns `parts` with what each statement gave.
  std::vector<StatementPart> run_statements(const std::string& sql,
                                            const std::vector<Value>& params,
                                            std::vector<StatementPart> parts) {
    const std::string label = parts.front().label;
    refuse_after_interrupt(label);
    const bool isolation = std::exchange(isolation_pending_, false);
    if (isolation) {
      parts.insert(parts.begin(), StatementPart(kBeginLabel));
      parts.front().setting = true;
    }
    auto job = statement_job(new_statement(), dialect_.kind(),
                             isolation ? std::string(kIsolationSql) + "; " + sql : sql, params,
                             std::move(parts), wide_text_);
    call(job, label, CallKind::kLoad);
    if (isolation) job->parts.erase(job->parts.begin());
    return std::move(job->parts);
  }

  // Sets the transaction's isolation level on its own when a statement cannot take it in front.
  void send_isolation_level() {
    if (!std::exchange(isolation_pending_, false)) return;
    run_statements(std::string(kIsolationSql), {}, {StatementPart(kBeginLabel)});
  }

  StmtPtr new_statement() override {
    SQLHANDLE h = nullptr;
    check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h), SQL_HANDLE_DBC, dbc_, "statement");
    return StmtPtr(h);
  }

  // An insert batch, refused or ended like any statement.
  void run(const std::shared_ptr<Job>& job, std::string_view label) override {
    call(job, label, CallKind::kLoad);
  }

  // Runs `job` on the call thread and waits for it in CallWait's ticks; what it threw is thrown
  // here. Ctrl-C while it runs cancels its statement; then a statement throws Interrupted, while
  // a call without one keeps its outcome. A driver still busy when the grace ran out keeps the
  // job: the connection is given up and CallWait::given_up thrown.
  void call(const std::shared_ptr<Job>& job, std::string_view label, CallKind kind) {
    if (kind != CallKind::kCleanUp && stopped_by_interrupt()) throw Interrupted{};
    // Built before the job goes: a Ctrl-C from the call's first instant on is one that reached
    // it, and has the driver cancel it.
    CallWait wait;
    std::future<void> done = thread_.start(job);
    spin_until([&] { return future_ready(done); });
    while (!future_ready(done)) {
      const auto limit = wait.next([this] { thread_.cancel(); });
      if (!limit) {
        given_up_ = kNoAnswer;
        in_transaction_ = false;
        wait.given_up(label);
      }
      done.wait_for(*limit);
    }
    if (wait.interrupted() && job->statement() != nullptr) throw Interrupted{};
    if (kind == CallKind::kLoad && stopped_by_interrupt()) throw Interrupted{};
    try {
      done.get();
    } catch (const DbError& e) {
      // A session that the server ended: later calls give its reason, not the driver's.
      const std::string& state = e.sqlstate();
      if (lost_.empty() &&
          (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03")) {
        lost_ = e.driver_message();
        lost_state_ = state;
      }
      throw;
    }
  }

  std::shared_ptr<OdbcHandles> handles_;
  SQLHDBC dbc_;        // the connection handle, which handles_ owns
  CallThread thread_;  // after handles_: ends before the connection's hold on them
  GiveUp given_up_ = kNone;
  std::string lost_;        // the server's reason when it ended the session
  std::string lost_state_;  // and its SQLSTATE
  bool wide_text_ = false;
  bool isolation_pending_ = false;  // begin() ran, and the isolation level is still to be sent
};

}  // namespace

std::unique_ptr<Connection> connect_odbc(const DatabaseUrl& url, const Dialect& dialect) {
  const long login_timeout = odbc_login_timeout(url);
  std::u16string conn_str;
  {
    std::string text = odbc_connection_string(url);
    conn_str = to_wide(text);
    std::fill(text.begin(), text.end(), '\0');  // it may hold the password
  }
  auto handles = std::make_shared<OdbcHandles>();
  SQLHANDLE env = nullptr;
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    throw DbInterfaceError("the ODBC driver manager could not allocate an environment");
  handles->env.reset(env);
  check(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0), SQL_HANDLE_ENV, env,
        "connect");
  SQLHANDLE dbc = nullptr;
  check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, "connect");
  handles->dbc.reset(dbc);
  // psqlODBC hands this to libpq as connect_timeout; SQL Server's drivers take it as it is.
  check(SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout)), 0),
        SQL_HANDLE_DBC, dbc, "");
  CallThread thread(handles);
  auto job = std::make_shared<ConnectJob>(dbc, std::move(conn_str));
  std::future<void> done = thread.start(job);
  // The driver's login timeout bounds the wait; Ctrl-C leaves the connect behind at once.
  while (done.wait_for(kTick) != std::future_status::ready)
    if (interrupt_requested()) throw Interrupted{};
  if (!ok(job->rc)) translate_failure(SQL_HANDLE_DBC, dbc, "");
  return std::make_unique<OdbcConnection>(std::move(handles), std::move(thread), dialect);
}

}  // namespace detail
}  // namespace korvane::db
