#include "db/odbc_statements.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

#include "db/database_detail.hpp"

namespace korvane::db::detail {
namespace {

void timestamp_precision(DialectKind dialect, SQLULEN& size, SQLSMALLINT& digits) {
  if (dialect == DialectKind::kSqlServer)
    size = 23, digits = 3;
  else
    size = 26, digits = 6;
}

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
void read_remaining_results(SQLHSTMT stmt, std::string_view label, InfoRecords info) {
  for (;;) {
    const SQLRETURN rc = SQLMoreResults(stmt);
    if (rc == SQL_NO_DATA) return;
    check_statement(rc, stmt, label, info);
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

// One batch of a bulk insert: its statement, run once, and the rows the server stored from it.
// A batcher derives its own with the storage its parameters are bound to, which the job owns, so
// a batch left behind after Ctrl-C still owns it until the driver returns.
class InsertJob : public Job {
 public:
  void run() override {
    check_statement(SQLExecDirectW(stmt.get(), wptr(sql), SQL_NTS), stmt.get(), "insert rows",
                    info);
    stored = rows_affected(stmt.get(), sent);
    read_remaining_results(stmt.get(), "insert rows", info);
  }
  SQLHSTMT statement() const noexcept override { return stmt.get(); }

  std::u16string sql;
  InfoRecords info = InfoRecords::kNotices;
  std::size_t sent = 0;
  std::int64_t stored = 0;
  // Bound to the derived batch's storage, which goes before the base's members do: each batch
  // frees it first, in its destructor.
  StmtPtr stmt;
};
// Takes rows one at a time and sends them to PostgreSQL in statements of one parameter per
// column, each the array literal of that column's values in row order:
//   INSERT INTO t (c1, ...) SELECT * FROM unnest(CAST(? AS varchar[]), CAST(? AS float8[]))
// psqlODBC runs a parameter array as one INSERT per row, each with a savepoint, and garbles
// statements of many parameters; a handful of parameters per many rows avoids both. The server
// reads each element with its type's input function, as COPY does, so the same values are
// stored.
class ArrayBatcher {
 public:
  ArrayBatcher(OdbcRunner& runner, const Dialect& dialect, const TableDef& table,
               const std::vector<const Column*>& columns)
      : runner_(runner),
        batch_rows_(dialect.insert_batch_rows(columns.size())),
        batch_bytes_(dialect.insert_batch_bytes()),
        arrays_(columns.size()) {
    std::string names;
    std::string casts;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      names += (c ? ", " : "") + columns[c]->name;
      casts += c ? ", CAST(? AS " : "CAST(? AS ";
      casts += element_type(columns[c]->kind);
      casts += "[])";
    }
    sql_ = to_wide("INSERT INTO " + dialect.quote_identifier(table.name) + " (" + names +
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
    const auto batch = std::make_shared<Batch>();
    Batch& b = *batch;
    b.sql = sql_;
    b.info = info_records(DialectKind::kPostgreSQL);
    b.stmt = runner_.new_statement();
    b.params.resize(arrays_.size());
    b.ind.resize(arrays_.size());
    for (std::size_t c = 0; c < arrays_.size(); ++c) {
      arrays_[c] += '}';
      b.params[c] = to_wide(arrays_[c]);
      b.ind[c] = static_cast<SQLLEN>(b.params[c].size() * sizeof(SQLWCHAR));
      check(SQLBindParameter(b.stmt.get(), static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT,
                             SQL_C_WCHAR, SQL_VARCHAR, std::max<SQLULEN>(1, b.params[c].size()), 0,
                             b.params[c].data(), b.ind[c], &b.ind[c]),
            SQL_HANDLE_STMT, b.stmt.get(), "insert rows");
      arrays_[c].clear();
    }
    b.sent = filled_;
    filled_ = 0;
    bytes_ = 0;
    runner_.run(batch, "insert rows");
    stored_ += b.stored;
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

  OdbcRunner& runner_;
  const std::size_t batch_rows_;
  const std::size_t batch_bytes_;
  std::u16string sql_;
  std::vector<std::string> arrays_;  // each column's array literal so far, without its '}'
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
  RowBatcher(OdbcRunner& runner, const Dialect& dialect, const TableDef& table,
             const std::vector<const Column*>& columns)
      : runner_(runner), dialect_(dialect), batch_rows_(dialect.insert_batch_rows(columns.size())) {
    std::vector<ColumnBuf>& bufs = bufs_;
    bufs.resize(columns.size());
    prefix_ = "INSERT INTO " + dialect.quote_identifier(table.name) + " (";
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
    std::vector<ColumnBuf>& bufs = bufs_;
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
          b.stamps[i] = to_odbc_timestamp(std::get<marquetel::Timestamp>(v), dialect_.kind());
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
    const auto batch = std::make_shared<Batch>();
    Batch& b = *batch;
    b.stmt = runner_.new_statement();
    bind(b.stmt.get(), filled_);
    b.sql = to_wide(statement_sql(filled_));
    b.info = info_records(dialect_.kind());
    b.sent = filled_;
    // The batch owns the storage its parameters point into while it may run; moving the
    // columns' vectors keeps every address.
    b.bufs = std::move(bufs_);
    runner_.run(batch, "insert rows");
    bufs_ = std::move(b.bufs);
    stored_ += b.stored;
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
            timestamp_precision(dialect_.kind(), size, digits);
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

  OdbcRunner& runner_;
  const Dialect& dialect_;
  const std::size_t batch_rows_;
  std::vector<ColumnBuf> bufs_;  // lent to each batch while it runs
  std::string prefix_;           // INSERT INTO t (columns) VALUES
  std::size_t filled_ = 0;
  std::size_t capacity_ = 0;
  std::int64_t stored_ = 0;
};

}  // namespace

InfoRecords info_records(DialectKind dialect) {
  return dialect == DialectKind::kSqlServer ? InfoRecords::kMayHoldErrors : InfoRecords::kNotices;
}

void StatementJob::run() {
  SQLHSTMT stmt = stmt_.get();
  // A searched DELETE or UPDATE that changed nothing executes as SQL_NO_DATA.
  const SQLRETURN rc = SQLExecDirectW(stmt, wptr(sql), SQL_NTS);
  if (rc != SQL_NO_DATA) check_statement(rc, stmt, execution_label(), info);
  for (std::size_t i = 0;;) {
    read_result(parts[i]);
    if (++i == parts.size()) break;
    const SQLRETURN more = SQLMoreResults(stmt);
    if (more == SQL_NO_DATA)
      throw DbError("the server gave fewer results than the statements sent", "", parts[i].label);
    check_statement(more, stmt, parts[i].label, info);
  }
  read_remaining_results(stmt, parts.back().label, info);
}

std::string StatementJob::execution_label() const {
  std::vector<const std::string*> named;
  for (const StatementPart& part : parts)
    if (!part.setting) named.push_back(&part.label);
  if (named.empty()) return parts.front().label;
  std::string out = *named.front();
  for (std::size_t i = 1; i < named.size(); ++i)
    out += (i + 1 == named.size() ? " or " : ", ") + *named[i];
  return out;
}

void StatementJob::read_result(StatementPart& part) {
  SQLHSTMT stmt = stmt_.get();
  // A result of the wrong kind belongs to another statement (one that the driver skipped, or
  // an extra result): read as this one's, it would pass for its answer.
  SQLSMALLINT cols = 0;
  check(SQLNumResultCols(stmt, &cols), SQL_HANDLE_STMT, stmt, part.label);
  if (part.fetch && cols == 0)
    throw DbError("the server gave a row count where the statement's rows were expected", "",
                  part.label);
  if (!part.fetch && cols > 0 && !part.rows_ignored)
    throw DbError("the server gave rows where the statement's row count was expected", "",
                  part.label);
  if (!part.fetch) {
    SQLRowCount(stmt, &part.count);
    return;
  }
  for (;;) {
    const SQLRETURN fetched = SQLFetch(stmt);
    if (fetched == SQL_NO_DATA) break;
    check_statement(fetched, stmt, part.label, info);
    Row row;
    row.reserve(static_cast<std::size_t>(cols));
    for (SQLSMALLINT c = 1; c <= cols; ++c) {
      const ColumnKind kind =
          c <= static_cast<int>(part.kinds.size()) ? part.kinds[c - 1] : ColumnKind::kText;
      row.push_back(read_value(stmt, c, kind, part.label));
    }
    part.rows.push_back(std::move(row));
  }
}

std::shared_ptr<StatementJob> statement_job(StmtPtr handle, DialectKind dialect,
                                            const std::string& sql,
                                            const std::vector<Value>& params,
                                            std::vector<StatementPart> parts, bool wide_text) {
  auto job = std::make_shared<StatementJob>(std::move(handle), params.size(), std::move(parts));
  job->info = info_records(dialect);
  const std::string_view label = job->parts.front().label;
  SQLHSTMT stmt = job->statement();
  for (std::size_t i = 0; i < params.size(); ++i) {
    ParamSlot& s = job->slots[i];
    const Value& v = params[i];
    SQLSMALLINT ctype = SQL_C_WCHAR;
    SQLSMALLINT stype = wide_text ? SQL_WVARCHAR : SQL_VARCHAR;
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
      s.ts = to_odbc_timestamp(std::get<marquetel::Timestamp>(v), dialect);
      ctype = SQL_C_TYPE_TIMESTAMP, stype = SQL_TYPE_TIMESTAMP, data = &s.ts;
      timestamp_precision(dialect, size, digits);
    }
    check(SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, ctype, stype,
                           size, digits, data, buflen, &s.ind),
          SQL_HANDLE_STMT, stmt, label);
  }
  job->sql = to_wide(sql);
  return job;
}
std::int64_t insert_rows(OdbcRunner& runner, const Dialect& dialect, const TableDef& table,
                         const std::vector<const Column*>& columns,
                         const std::function<const Row*()>& next_row) {
  auto send_all = [&](auto& batcher) {
    while (const Row* row = next_row()) batcher.add(*row);
    batcher.finish();
    return batcher.stored();
  };
  if (dialect.kind() == DialectKind::kPostgreSQL) {
    ArrayBatcher batcher(runner, dialect, table, columns);
    return send_all(batcher);
  }
  RowBatcher batcher(runner, dialect, table, columns);
  return send_all(batcher);
}

}  // namespace korvane::db::detail
