// Our database access layer: just enough of a client library for the two log workers.
//
// Split in two halves:
//   - transport: how statements reach a server. libpq for PostgreSQL, unixODBC for SQL Server
//     (and for PostgreSQL through its ODBC driver, which is how the ODBC code is exercised without
//     a SQL Server at hand). A transport is a `Connection`.
//   - dialect: what the SQL looks like. PostgreSQL or SQL Server: identifier quoting, column types,
//     boolean literals, counting, "first row" queries and the catalog lookup for a table.
//
// A `DatabaseUrl` names both: its driver name is "<backend>+<driver>", where the backend picks the
// dialect ("postgresql" or "mssql") and the driver the transport:
//   postgresql, postgresql+libpq  PostgreSQL dialect over libpq
//   postgresql+odbc               PostgreSQL dialect over ODBC (query entry "driver" = ODBC driver)
//   mssql, mssql+odbc             SQL Server dialect over ODBC (query entry "driver" = ODBC driver)
// Anything else is refused with UnsupportedDriverError before any contact with a server.
//
// Values travel as marquetel::Value; timestamps must be naive (they are taken as UTC). Every
// value a statement takes is a parameter, never spliced into SQL text, and identifiers pass
// through the dialect's quote_identifier. The one exception is the lock name of SQL Server's
// lock batch (transaction_lock_sql), which korvane computes itself and checks before writing.
//
// Failures of a driver are translated in one place per transport into DbInterfaceError (the driver
// could not be loaded or used), DbOperationalError (connection, login, server unavailable) or
// DbError (any other failure the server reports). Their text is the driver's own message; it never
// holds statement parameters or a password.
//
// Waits: a connect gives up after the query's connect_timeout (30 s when it sets none) with
// DbOperationalError; without Ctrl-C a statement may run as long as it takes. Ctrl-C ends any
// wait for the server (connect, statement, lock) with korvane::Interrupted: the statement is
// cancelled and the transaction rolled back. On a connection told to stop at Ctrl-C
// (Connection::stop_at_interrupt, as a run's worker does) Ctrl-C that lands between two calls
// ends its work as well: nothing but the rollback is sent after it. On both transports a server (or
// ODBC driver) that has not answered 2 s after Ctrl-C is not waited on again, and neither is a call
// made after Ctrl-C (the rollback) after 2 s: the connection is given up, which the server takes as
// a rollback, and refuses every later call with DbOperationalError. libpq closes it at once; an
// ODBC driver's call is left to end on the connection's own thread, which then frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marquetel/errors.hpp"
#include "marquetel/record.hpp"

namespace korvane::db {

using marquetel::Value;

// ---- failures --------------------------------------------------------------------------------

// The base of every failure a driver reports. `what()` is the driver's own message.
class DbApiError : public marquetel::Error {
 public:
  DbApiError(std::string driver_message, std::string sqlstate = {}, std::string statement = {});
  // The driver's message, without trailing line ends.
  const std::string& driver_message() const noexcept { return driver_message_; }
  // The five-character SQLSTATE, or "" when the driver gave none.
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // Which of our statements failed ("count rows", "insert rows", ...), or "" for a connection.
  const std::string& statement() const noexcept { return statement_; }
  const char* type_name() const noexcept override { return "DbApiError"; }

 private:
  std::string driver_message_;
  std::string sqlstate_;
  std::string statement_;
};

// The driver or driver manager itself failed: a missing ODBC driver, an unknown data source, a
// malformed connection attribute.
class DbInterfaceError : public DbApiError {
 public:
  using DbApiError::DbApiError;
  const char* type_name() const noexcept override { return "DbInterfaceError"; }
};

// A failure the database reports (constraint, type, missing table, ...).
class DbError : public DbApiError {
 public:
  using DbApiError::DbApiError;
  const char* type_name() const noexcept override { return "DbError"; }
};

// A database failure outside the statement's control: the connection could not be made or was
// lost, the login was refused, the server is shutting down or out of resources.
class DbOperationalError : public DbError {
 public:
  using DbError::DbError;
  const char* type_name() const noexcept override { return "DbOperationalError"; }
};

// A driver name this layer does not provide. Not a database failure: nothing was contacted.
class UnsupportedDriverError : public marquetel::Error {
 public:
  using marquetel::Error::Error;
  const char* type_name() const noexcept override { return "UnsupportedDriverError"; }
};

// ---- URL -------------------------------------------------------------------------------------

// The parts of a connection. Values are used as given; nothing is trimmed or checked here.
struct DatabaseUrl {
  std::string drivername;               // "<backend>[+<driver>]"
  std::optional<std::string> username;  // absent: no user name
  std::optional<std::string> password;  // absent: no password ("" is a password)
  std::string host;                     // host name, address or SQL Server instance
  std::optional<int> port;              // absent: the driver's default
  std::string database;
  std::map<std::string, std::string> query;  // driver options, ordered by key (code points)

  // The drivername up to its first "+" (all of it when there is none).
  std::string backend_name() const;
  // The drivername after its first "+", or "" when there is none.
  std::string driver() const;
  // The text form shown in messages; no secret is ever shown, only "***" in its place:
  //   driver://[user[:***]@]host[:port]/database[?key=value&...]
  // The user name is percent-encoded (letters, digits, "_.-~", blank and "+" kept); a host with a
  // ":" goes in brackets; query entries are sorted by key and form-encoded. The value of a query
  // entry whose key, in lower case, contains "password", "pwd", "secret" or "token" (libpq's
  // password and sslpassword, ODBC's PWD, ...) is "***" like the password's; inside any other
  // value, so is the value of each "key=value" pair whose key names a secret that way (libpq
  // keywords in psqlODBC's pqopt, server settings in libpq's options).
  std::string render() const;
};

// ---- dialects --------------------------------------------------------------------------------

enum class ColumnKind { kBoolean, kInteger, kFloat, kText, kTimestamp };

struct Column {
  std::string name;
  ColumnKind kind;
  int length = 0;  // for kText: the most characters the column holds
  bool nullable = true;
  bool primary_key = false;
  bool autoincrement = false;  // numbered by the database (kInteger only)
};

// A secondary index of a table: its name (unique in the schema on PostgreSQL) and its columns
// in order.
struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
};

// A table as a worker declares it: its name as configured, its columns in table order and the
// indexes its loads need besides the primary key.
struct TableDef {
  std::string name;
  std::vector<Column> columns;
  std::vector<IndexDef> indexes;
};

enum class DialectKind { kPostgreSQL, kSqlServer };

// The text of a transport's parameter placeholder number n (from 1): "$n" or "?".
using PlaceholderFn = std::string (*)(int);

class Dialect {
 public:
  explicit Dialect(DialectKind kind) : kind_(kind) {}
  DialectKind kind() const noexcept { return kind_; }

  // `name` as a quoted identifier: "..." with " doubled on PostgreSQL, [...] with ] doubled on
  // SQL Server. Always quoted: a quoted lower-case name is the same table as the plain one, and
  // no reserved-word list is needed. Throws marquetel::ValueError when `name` holds a NUL.
  std::string quote_identifier(std::string_view name) const;
  // The SQL type of a column, with its NULL marker ("BOOLEAN", "BIT NULL", "SERIAL NOT NULL").
  // On SQL Server a text column compares by its bytes, as on PostgreSQL, whatever the
  // database's collation: "VARCHAR(8) COLLATE Latin1_General_100_BIN2 NOT NULL". Every text
  // column of korvane's tables is part of a key or of a site, where "Abc" is not "ABC".
  std::string column_sql(const Column& column) const;
  // CREATE TABLE with every column in order and the primary key.
  std::string create_table_sql(const TableDef& table) const;
  // The same CREATE TABLE, made a no-op when the table is already there (IF NOT EXISTS on
  // PostgreSQL; an OBJECT_ID test on SQL Server, whose name goes in as the parameters of
  // create_missing_table_params). Neither form is safe against a creator running at the same
  // moment on its own: run it under transaction_lock_sql.
  std::string create_missing_table_sql(const TableDef& table, std::string_view placeholder) const;
  std::vector<Value> create_missing_table_params(const TableDef& table) const;
  // CREATE INDEX `index` ON the table, a no-op when an index of that name is already there
  // (IF NOT EXISTS on PostgreSQL; a sys.indexes test on SQL Server, whose table and index names
  // go in as the parameters of create_missing_index_params). Like create_missing_table_sql,
  // run it under transaction_lock_sql.
  std::string create_missing_index_sql(const TableDef& table, const IndexDef& index,
                                       std::string_view placeholder) const;
  std::vector<Value> create_missing_index_params(const TableDef& table,
                                                 const IndexDef& index) const;
  // A query with the parameters of index_exists_params that yields a row when `index` exists
  // on the table. `placeholder` gives the transport's placeholder number n.
  std::string index_exists_sql(PlaceholderFn placeholder) const;
  std::vector<Value> index_exists_params(const TableDef& table, const IndexDef& index) const;
  // A statement with the parameters of transaction_lock_params(key) (one on PostgreSQL, none on
  // SQL Server) that waits for as long as it takes to hold the exclusive lock named by `key`. The
  // lock is the server's own (an advisory lock on PostgreSQL, an application lock on SQL Server),
  // scoped to the database, and held until the transaction ends, committed or not. Requires a
  // transaction begun on the connection (Connection::begin) and this as its first statement. On SQL
  // Server the batch opens that transaction itself when the session has none yet, leaving exactly
  // one open for the commit or rollback to end: Microsoft's drivers in manual-commit mode start one
  // only with certain statements, none of which comes before sp_getapplock, and sp_getapplock
  // refuses to take a transaction's lock outside one. It reports no row counts and an error as an
  // error. On SQL Server the lock's name is written into the batch, so that it is sent as a plain
  // batch: a statement with parameters runs inside sp_executesql, a procedure whose end the server
  // checks against the transaction count at its start, which this batch raises from 0 to 1.
  std::string transaction_lock_sql(std::uint64_t key, std::string_view placeholder) const;
  std::vector<Value> transaction_lock_params(std::uint64_t key) const;
  // "true"/"false" on PostgreSQL, "1"/"0" on SQL Server.
  std::string_view bool_literal(bool value) const;
  // The value a timestamp column holds for `ts`, so that what a load compares is what the table
  // stores. On PostgreSQL `ts` itself (microseconds). On SQL Server, whose DATETIME keeps the
  // time of day in steps of 1/300 s, `ts` rounded to the millisecond, then to the nearest step,
  // each with halves going up, as SQL Server rounds a value it stores: .994 becomes .993, .995
  // .997, .999 the next second (across a day, month or year as well). A step is given as the
  // millisecond SQL Server shows it as (.000, .003 or .007 after the tens), which it reads back
  // as the same step. The zone, if any, is kept.
  marquetel::Timestamp stored_timestamp(const marquetel::Timestamp& ts) const;
  // A timestamp parameter as a statement compares it with a stored timestamp column: on SQL
  // Server "CAST(<placeholder> AS DATETIME)", the placeholder itself on PostgreSQL. Microsoft's
  // drivers send every timestamp parameter as a datetime2, and from compatibility level 130 on
  // SQL Server compares a DATETIME with one at the DATETIME's exact value (.127 is stored as
  // .1266667 and so is less than a datetime2 of .127). Cast, the parameter is rounded to
  // DATETIME's steps as the stored value was, and DATETIME is compared with DATETIME.
  std::string timestamp_operand(std::string_view placeholder) const;
  // True when stored_timestamp is the identity.
  bool stores_timestamps_exactly() const noexcept { return kind_ == DialectKind::kPostgreSQL; }
  // False for a floating-point value the dialect's FLOAT cannot hold, which a load stores as
  // NULL: NaN and the infinities on SQL Server (which refuses the whole statement that carries
  // one). PostgreSQL holds every double.
  bool can_store_float(double value) const noexcept;
  // The most rows one bulk INSERT of `columns` bound columns carries (at least 1). On SQL Server
  // an INSERT ... VALUES (...), (...) within its limits on parameters and rows per statement (the
  // drivers send a statement with parameters through sp_executesql, whose own two count among
  // the 2,100 parameters a request may carry); on PostgreSQL an INSERT ... SELECT from unnest()
  // of one array parameter per column, which also ends a batch once its arrays' text reaches
  // insert_batch_bytes().
  std::size_t insert_batch_rows(std::size_t columns) const;
  std::size_t insert_batch_bytes() const;
  // A query giving the whole table's row count as a 64-bit integer.
  std::string count_sql(const TableDef& table) const;
  // A query with one text parameter (the table name) that yields a row when the table exists in
  // the connection's default schema. `placeholder` is the transport's first placeholder.
  std::string table_exists_sql(std::string_view placeholder) const;
  // The parameter for table_exists_sql: the quoted name on PostgreSQL (to_regclass applies the
  // server's own identifier rules), the plain name on SQL Server.
  std::string table_exists_param(const TableDef& table) const;

 private:
  DialectKind kind_;
};

// ---- transports ------------------------------------------------------------------------------

using Row = std::vector<Value>;

// Rows handed to a bulk insert one at a time, so that a load never holds all of them at once.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Overwrites `row` with the next row's values (the columns of the insert, in order) and
  // returns true, or returns false when there are no more. `row` keeps what the previous call
  // left in it, so a source can overwrite values in place.
  virtual bool next(Row& row) = 0;
};

// One statement of a batch (Connection::run_batch): a query when `kinds` names its result
// columns (as query() takes them), otherwise a statement run as execute() runs it.
struct BatchStatement {
  std::string sql;
  std::vector<Value> params;
  std::string_view label;
  std::vector<ColumnKind> kinds;
  // Sent on its own by a transport that cannot tell which statement of a batch failed, so that
  // a failure of this one is named as its own (a load's lock).
  bool apart = false;
};

// What one statement of a batch gave: a query's rows, or a statement's affected rows as
// execute() returns them.
struct BatchResult {
  std::vector<Row> rows;
  std::int64_t affected = -1;
};

// One open connection. Outside a transaction every statement commits on its own.
class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Dialect& dialect() const noexcept { return dialect_; }
  // The transport's parameter placeholders: "$n" on libpq, "?" on ODBC.
  virtual PlaceholderFn placeholders() const noexcept = 0;
  // The text of the parameter placeholder number `n` (from 1): "$1" or "?".
  std::string placeholder(int n) const { return placeholders()(n); }

  // Runs a statement that returns no rows; returns the number of rows it affected (or -1).
  // `label` names the statement in failures. Throws DbApiError.
  virtual std::int64_t execute(const std::string& sql, const std::vector<Value>& params,
                               std::string_view label) = 0;
  // Runs a query; every result value comes back as the kind given for its column (NULL as
  // std::monostate), converted as a driver converts a column read as another type: numbers
  // among themselves, a boolean as 1 or 0 and a number as a boolean, numbers to and from their
  // decimal text; DbError for a value that does not convert. A column past `kinds` comes as the
  // transport reads it by default: by the server's type on libpq, as text on ODBC. Throws
  // DbApiError.
  virtual std::vector<Row> query(const std::string& sql, const std::vector<Value>& params,
                                 const std::vector<ColumnKind>& kinds, std::string_view label) = 0;
  // Inserts `rows` into `table`, each row holding the values of `columns` in that order, and
  // returns how many rows the server stored. Requires an open transaction (a failure then leaves
  // nothing behind once rolled back). Throws DbApiError.
  virtual std::int64_t insert_rows(const TableDef& table, const std::vector<const Column*>& columns,
                                   const std::vector<Row>& rows) = 0;
  // The same for the rows `source` yields; returns how many rows the server stored. This
  // version passes them to insert_rows in batches; a transport that can stream does better.
  virtual std::int64_t insert_rows_from(const TableDef& table,
                                        const std::vector<const Column*>& columns,
                                        RowSource& source);

  // The same as execute() and query() for statements whose text parameters are names of
  // database objects, which the server compares with its catalog's names: on SQL Server these
  // are NVARCHAR, so the ODBC transport sends such parameters as wide text, and no character of
  // a name is lost to the database's code page (other text parameters are VARCHAR, as the
  // tables' columns are). Throws DbApiError.
  virtual std::int64_t execute_catalog(const std::string& sql, const std::vector<Value>& params,
                                       std::string_view label) {
    return execute(sql, params, label);
  }
  virtual std::vector<Row> query_catalog(const std::string& sql, const std::vector<Value>& params,
                                         const std::vector<ColumnKind>& kinds,
                                         std::string_view label) {
    return query(sql, params, kinds, label);
  }

  // Runs `statements` in their order, as the statements of one transaction, and returns what
  // each gave, in the same order. The first that fails is thrown as execute() or query() would
  // throw it, with its own label, and none after it runs. Every transport sends them all before
  // it reads the first answer, so that the batch waits for the server once: a caller may send a
  // statement that a step-by-step caller would skip after reading an earlier answer. Throws
  // DbApiError.
  virtual std::vector<BatchResult> run_batch(const std::vector<BatchStatement>& statements) = 0;

  // True when `table` exists in the connection's default schema (the dialect's catalog lookup,
  // the name bound as a parameter). Throws DbApiError.
  bool table_exists(const TableDef& table);

  // Transaction control. begin() requires no open transaction; a transport may send the
  // transaction's start with its first statement, and then commits or rolls back nothing for a
  // transaction that sent none. A transaction runs at READ COMMITTED whatever the server's
  // default: the per-site load lock relies on each statement seeing what was committed while it
  // waited for that lock. commit() throws DbError when the server did not really commit
  // (it had already aborted the transaction).
  virtual void begin() = 0;
  virtual void commit() = 0;
  // Ends an open transaction without committing; does nothing without one. Never throws.
  virtual void rollback() noexcept = 0;
  bool in_transaction() const noexcept { return in_transaction_; }
  // True once the connection was given up with its transaction possibly still open on the
  // server: a rollback failed, and the driver cannot end the session while it holds a
  // transaction (SQL Server's SQLDisconnect refuses with 25000). The session then keeps its locks
  // until the process ends. False on libpq, whose closing of a connection always ends its
  // session.
  virtual bool session_left_open() const noexcept { return false; }
  // True once the server ended this connection (it closed it, or reported SQLSTATE class 08 or
  // 57P01-57P03): the session and its transaction are gone on the server, and every later call
  // fails. False for a connection that this side gave up or closed, which the server may still
  // hold.
  virtual bool server_ended() const noexcept { return false; }

  // Makes Ctrl-C end this connection's work wherever it lands, as a run's loads need: once it
  // came, begin(), commit() and every statement throw Interrupted without being sent (rollback()
  // still runs, with the grace of a call made after Ctrl-C), an insert stops before its next
  // batch, and a statement that returns after it throws Interrupted too. A commit the server
  // carried out is kept as done. Without this, a statement asked for after Ctrl-C is still sent
  // and given that grace.
  void stop_at_interrupt() noexcept { stop_at_interrupt_ = true; }

 protected:
  explicit Connection(Dialect dialect) : dialect_(dialect) {}
  // True when stop_at_interrupt() holds and Ctrl-C came.
  bool stopped_by_interrupt() const noexcept;
  Dialect dialect_;
  bool in_transaction_ = false;

 private:
  bool stop_at_interrupt_ = false;
};

// Rolls the connection's transaction back unless commit() ran. Begins it on construction.
class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) { conn_.begin(); }
  ~Transaction() {
    if (!done_) conn_.rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    done_ = true;  // a failed commit leaves nothing to roll back on our side
    try {
      conn_.commit();
    } catch (...) {
      conn_.rollback();
      throw;
    }
  }

 private:
  Connection& conn_;
  bool done_ = false;
};

// The source of connections for one URL. Building it checks the driver name only.
class Engine {
 public:
  // Throws UnsupportedDriverError for a backend or driver this layer does not provide.
  explicit Engine(DatabaseUrl url);
  const DatabaseUrl& url() const noexcept { return url_; }
  const Dialect& dialect() const noexcept { return dialect_; }
  // Opens a new connection. Throws DbInterfaceError / DbOperationalError / DbError.
  std::unique_ptr<Connection> connect() const;

 private:
  enum class Transport { kLibpq, kOdbc };
  DatabaseUrl url_;
  Dialect dialect_;
  Transport transport_;
};

// True while an ODBC driver call of a connection that was given up before the driver returned
// (after Ctrl-C, on a server that did not answer in time) still runs on its thread. The driver's
// state is then in use: the libraries' clean-up as the process exits would tear it down under that
// call, so a program ending now leaves without it (std::_Exit once its own output is flushed).
bool driver_calls_left_running() noexcept;

}  // namespace korvane::db
