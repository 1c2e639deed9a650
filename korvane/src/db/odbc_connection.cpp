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
// a thread of its own, which Ctrl-C leaves behind. While a statement runs, a watcher thread
// cancels it (SQLCancel) when Ctrl-C arrives; once the driver gives the statement back, the
// caller throws Interrupted and the transaction is rolled back.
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
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
  if (first_state.starts_with("08") || first_state.starts_with("28") || first_state == "HYT00" ||
      first_state == "HYT01")
    throw DbOperationalError(message, first_state, std::string(label));
  throw DbError(message, first_state, std::string(label));
}

void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, std::string_view label) {
  if (!ok(rc)) translate_failure(type, handle, label);
}

// How often the waits below look at the Ctrl-C flag.
constexpr auto kTick = std::chrono::milliseconds(100);

class CancelWatch;

// One thread for the whole process watches the Ctrl-C flag on behalf of every statement that is
// waiting for a server, and cancels those statements when it is set. One thread rather than one
// per wait: a query's rows are fetched one wait at a time. It sleeps while nothing is armed and
// lives as long as the process (never destroyed, so no exit-time ordering can reach it).
class CancelWatcher {
 public:
  // The watcher, or nullptr when its thread could not be started (then nothing is cancelled and
  // the next checkpoint stops the run).
  static CancelWatcher* get() {
    static CancelWatcher* const watcher = [] {
      auto* w = new CancelWatcher;
      try {
        std::thread([w] { w->loop(); }).detach();
      } catch (const std::system_error&) {
        delete w;
        return static_cast<CancelWatcher*>(nullptr);
      }
      return w;
    }();
    return watcher;
  }

  void arm(CancelWatch* watch) {
    {
      std::lock_guard lock(mutex_);
      armed_.push_back(watch);
    }
    wake_.notify_one();
  }
  // After this returns the watcher no longer touches `watch` or its statement.
  void disarm(CancelWatch* watch) {
    std::lock_guard lock(mutex_);
    armed_.erase(std::find(armed_.begin(), armed_.end(), watch));
  }

 private:
  CancelWatcher() = default;
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<CancelWatch*> armed_;
};

// While alive, cancels the statement `stmt` when Ctrl-C arrives. A watch made after Ctrl-C (the
// clean-up that follows it) does nothing.
class CancelWatch {
 public:
  explicit CancelWatch(SQLHSTMT stmt) : stmt_(stmt) {
    if (interrupt_requested()) return;
    watcher_ = CancelWatcher::get();
    if (watcher_ != nullptr) watcher_->arm(this);
  }
  ~CancelWatch() {
    if (watcher_ != nullptr) watcher_->disarm(this);
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // Throws Interrupted when this watch cancelled the statement.
  void check() const {
    if (fired_.load()) throw Interrupted{};
  }

 private:
  friend class CancelWatcher;
  SQLHSTMT stmt_;
  CancelWatcher* watcher_ = nullptr;
  std::atomic<bool> fired_ = false;
};

void CancelWatcher::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !armed_.empty(); });
    if (interrupt_requested()) {
      // Under the lock: a statement handle is not freed before its watch is disarmed.
      for (CancelWatch* watch : armed_)
        if (!watch->fired_.exchange(true)) SQLCancel(watch->stmt_);
    }
    wake_.wait_for(lock, kTick);
  }
}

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

// Reads the results that a statement's batch has after the current one, until there are no
// more: an error in any of them (a statement failing after others reported row counts, a
// RAISERROR after the lock) fails the statement as an error in the first would. The driver
// gives a later result only when asked, and a batch left unread can hide an error for good.
void read_remaining_results(SQLHSTMT stmt, std::string_view label) {
  for (;;) {
    SQLRETURN rc;
    {
      CancelWatch watch(stmt);
      rc = SQLMoreResults(stmt);
      watch.check();
    }
    if (rc == SQL_NO_DATA) return;
    check(rc, SQL_HANDLE_STMT, stmt, label);
  }
}

// The rows the statement just executed on `stmt` affected, as the driver reports them; `sent`
// when the driver cannot tell (an insert stores all of its rows or fails).
std::int64_t rows_affected(SQLHSTMT stmt, std::size_t sent) {
  SQLLEN count = -1;
  if (!SQL_SUCCEEDED(SQLRowCount(stmt, &count)) || count < 0)
    return static_cast<std::int64_t>(sent);
  return static_cast<std::int64_t>(count);
}

class OdbcConnection final : public Connection {
 public:
  OdbcConnection(EnvPtr env, DbcPtr dbc, const Dialect& dialect)
      : Connection(dialect), env_(std::move(env)), dbc_(std::move(dbc)) {}
  ~OdbcConnection() override { rollback(); }

  std::string placeholder(int) const override { return "?"; }

  std::int64_t execute(const std::string& sql, const std::vector<Value>& params,
                       std::string_view label) override {
    StmtPtr stmt = run(sql, params, label);
    SQLLEN count = -1;
    SQLRowCount(stmt.get(), &count);
    read_remaining_results(stmt.get(), label);
    return count;
  }

  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params,
                         const std::vector<ColumnKind>& kinds, std::string_view label) override {
    StmtPtr stmt = run(sql, params, label);
    SQLSMALLINT cols = 0;
    check(SQLNumResultCols(stmt.get(), &cols), SQL_HANDLE_STMT, stmt.get(), label);
    std::vector<Row> out;
    for (;;) {
      SQLRETURN rc;
      {
        CancelWatch watch(stmt.get());
        rc = SQLFetch(stmt.get());
        watch.check();
      }
      if (rc == SQL_NO_DATA) break;
      check(rc, SQL_HANDLE_STMT, stmt.get(), label);
      Row row;
      row.reserve(static_cast<std::size_t>(cols));
      for (SQLSMALLINT c = 1; c <= cols; ++c) {
        ColumnKind kind = c <= static_cast<int>(kinds.size()) ? kinds[c - 1] : ColumnKind::kText;
        row.push_back(get_value(stmt.get(), c, kind, label));
      }
      out.push_back(std::move(row));
    }
    read_remaining_results(stmt.get(), label);
    return out;
  }

  std::int64_t insert_rows(const TableDef& table, const std::vector<const Column*>& columns,
                           const std::vector<Row>& rows) override {
    auto it = rows.begin();
    return insert_each(table, columns,
                       [&]() -> const Row* { return it == rows.end() ? nullptr : &*it++; });
  }

  std::int64_t insert_rows_from(const TableDef& table, const std::vector<const Column*>& columns,
                                RowSource& source) override {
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
    check(SQLSetConnectAttr(dbc_.get(), SQL_ATTR_TXN_ISOLATION, (SQLPOINTER)SQL_TXN_READ_COMMITTED,
                            0),
          SQL_HANDLE_DBC, dbc_.get(), "begin");
    check(SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0),
          SQL_HANDLE_DBC, dbc_.get(), "begin");
    in_transaction_ = true;
  }

  void commit() override {
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), SQL_COMMIT);
    if (!ok(rc)) {
      // The rollback's own call clears the handle's diagnostics: read the commit's first.
      try {
        translate_failure(SQL_HANDLE_DBC, dbc_.get(), "commit");
      } catch (...) {
        rollback();
        throw;
      }
    }
    in_transaction_ = false;
    SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
  }

  void rollback() noexcept override {
    if (!in_transaction_) return;
    in_transaction_ = false;
    SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), SQL_ROLLBACK);
    SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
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
          arrays_(columns.size()) {
      std::string names;
      std::string casts;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        names += (c ? ", " : "") + columns[c]->name;
        casts += c ? ", CAST(? AS " : "CAST(? AS ";
        casts += element_type(columns[c]->kind);
        casts += "[])";
      }
      sql_ = to_wide("INSERT INTO " + conn.dialect_.quote_identifier(table.name) + " (" + names +
                     ") SELECT * FROM unnest(" + casts + ")");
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
      std::vector<std::u16string> params(arrays_.size());
      std::vector<SQLLEN> ind(arrays_.size());
      StmtPtr stmt = conn_.new_statement();
      for (std::size_t c = 0; c < arrays_.size(); ++c) {
        arrays_[c] += '}';
        params[c] = to_wide(arrays_[c]);
        ind[c] = static_cast<SQLLEN>(params[c].size() * sizeof(SQLWCHAR));
        check(SQLBindParameter(stmt.get(), static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT,
                               SQL_C_WCHAR, SQL_VARCHAR, std::max<SQLULEN>(1, params[c].size()), 0,
                               params[c].data(), ind[c], &ind[c]),
              SQL_HANDLE_STMT, stmt.get(), "insert rows");
        arrays_[c].clear();
      }
      const std::size_t sent = filled_;
      filled_ = 0;
      bytes_ = 0;
      CancelWatch watch(stmt.get());
      const SQLRETURN rc = SQLExecDirectW(stmt.get(), wptr(sql_), SQL_NTS);
      watch.check();
      if (!ok(rc)) translate_failure(SQL_HANDLE_STMT, stmt.get(), "insert rows");
      stored_ += rows_affected(stmt.get(), sent);
      read_remaining_results(stmt.get(), "insert rows");
    }

    // The rows the server stored from the batches sent so far.
    std::int64_t stored() const noexcept { return stored_; }

   private:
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
    std::u16string sql_;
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
          bufs_(columns.size()) {
      prefix_ = "INSERT INTO " + conn.dialect_.quote_identifier(table.name) + " (";
      for (std::size_t c = 0; c < columns.size(); ++c) {
        prefix_ += (c ? ", " : "") + columns[c]->name;
        bufs_[c].column = columns[c];
        // Room for any value the column can hold; a longer one widens the column's slots.
        bufs_[c].width = static_cast<std::size_t>(std::max(columns[c]->length, 1)) + 1;
      }
      prefix_ += ") VALUES ";
    }

    void add(const Row& row) {
      if (filled_ == capacity_) grow();
      const std::size_t i = filled_;
      for (std::size_t c = 0; c < bufs_.size(); ++c) {
        ColumnBuf& b = bufs_[c];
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
      StmtPtr stmt = conn_.new_statement();
      bind(stmt.get(), filled_);
      std::u16string wsql = to_wide(statement_sql(filled_));
      execute(stmt.get(), [&] { return SQLExecDirectW(stmt.get(), wptr(wsql), SQL_NTS); });
      stored_ += rows_affected(stmt.get(), filled_);
      read_remaining_results(stmt.get(), "insert rows");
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

    // Grows every column's storage by doubling up to a full batch, so that a few rows do not
    // pay for the largest statement. Parameters are bound only when a batch is sent.
    void grow() {
      capacity_ = std::min(batch_rows_, std::max<std::size_t>(capacity_ * 2, 64));
      for (ColumnBuf& b : bufs_) {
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
      for (std::size_t c = 0; c < bufs_.size(); ++c) group += c ? ", ?" : "?";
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
        for (ColumnBuf& b : bufs_) {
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

    template <typename Run>
    void execute(SQLHSTMT stmt, Run run) {
      CancelWatch watch(stmt);
      const SQLRETURN rc = run();
      watch.check();
      if (!ok(rc)) translate_failure(SQL_HANDLE_STMT, stmt, "insert rows");
    }

    OdbcConnection& conn_;
    const std::size_t batch_rows_;
    std::vector<ColumnBuf> bufs_;
    std::string prefix_;  // INSERT INTO t (columns) VALUES
    std::size_t filled_ = 0;
    std::size_t capacity_ = 0;
    std::int64_t stored_ = 0;
  };

  StmtPtr new_statement() {
    SQLHANDLE h = nullptr;
    check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &h), SQL_HANDLE_DBC, dbc_.get(), "statement");
    return StmtPtr(h);
  }

  void timestamp_precision(SQLULEN& size, SQLSMALLINT& digits) const {
    if (dialect_.kind() == DialectKind::kSqlServer)
      size = 23, digits = 3;
    else
      size = 26, digits = 6;
  }

  StmtPtr run(const std::string& sql, const std::vector<Value>& params, std::string_view label) {
    StmtPtr stmt = new_statement();
    std::vector<ParamSlot> slots(params.size());  // sized once: addresses stay put
    for (std::size_t i = 0; i < params.size(); ++i) {
      ParamSlot& s = slots[i];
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
      check(SQLBindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, ctype,
                             stype, size, digits, data, buflen, &s.ind),
            SQL_HANDLE_STMT, stmt.get(), label);
    }
    std::u16string wsql = to_wide(sql);
    CancelWatch watch(stmt.get());
    SQLRETURN rc = SQLExecDirectW(stmt.get(), wptr(wsql), SQL_NTS);
    watch.check();
    if (rc != SQL_NO_DATA) check(rc, SQL_HANDLE_STMT, stmt.get(), label);
    return stmt;
  }

  Value get_value(SQLHSTMT stmt, SQLSMALLINT col, ColumnKind kind, std::string_view label) {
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
        check(SQLGetData(stmt, col, SQL_C_SBIGINT, &n, sizeof n, &ind), SQL_HANDLE_STMT, stmt,
              label);
        if (ind == SQL_NULL_DATA) return std::monostate{};
        return static_cast<std::int64_t>(n);
      }
      case ColumnKind::kFloat: {
        double d = 0;
        check(SQLGetData(stmt, col, SQL_C_DOUBLE, &d, sizeof d, &ind), SQL_HANDLE_STMT, stmt,
              label);
        if (ind == SQL_NULL_DATA) return std::monostate{};
        return d;
      }
      case ColumnKind::kTimestamp: {
        SQL_TIMESTAMP_STRUCT t{};
        check(SQLGetData(stmt, col, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind), SQL_HANDLE_STMT,
              stmt, label);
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

  EnvPtr env_;
  DbcPtr dbc_;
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

long odbc_login_timeout(const DatabaseUrl& url) {
  auto it = url.query.find("connect_timeout");
  if (it == url.query.end()) return kDefaultConnectTimeoutSeconds;
  std::size_t pos = 0;
  long value = 0;
  try {
    value = std::stol(it->second, &pos);
  } catch (const std::exception&) {
    pos = 0;
  }
  if (pos == 0 || it->second.find_first_not_of(" \t\n\r\f\v", pos) != std::string::npos)
    throw DbInterfaceError("invalid integer value \"" + it->second +
                           "\" for connection option \"connect_timeout\"");
  return std::max(value, 0L);  // zero or less: no limit, as libpq reads it
}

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
