// The transport-independent half of the database access layer: failure classes, the URL and its
// text form, the two SQL dialects, the engine that picks a transport and the connect timeout both
// transports read. The transports live in pg_connection.cpp and the odbc_*.cpp files.
#include "korvane/db/database.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "db/database_detail.hpp"
#include "korvane/interrupt.hpp"
#include "marquetel/text.hpp"

namespace korvane::db {

namespace {

std::string trim_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

void append_percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The user name of the text form: blanks and "+" are kept as they are.
std::string encode_user(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c) || c == ' ' || c == '+')
      out += static_cast<char>(c);
    else
      append_percent(out, c);
  }
  return out;
}

// Form encoding of query keys and values: blank as "+", everything else outside the unreserved
// set as %XX.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      append_percent(out, c);
  }
  return out;
}

// Driver options whose values must never be shown: libpq's password and sslpassword, ODBC's PWD,
// and whatever else a driver names after a password, a secret or a token.
bool is_secret_option(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = marquetel::text::ascii_lower(c);
  for (std::string_view marker : {"password", "pwd", "secret", "token"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

bool is_pair_separator(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == ';' || c == '&' || c == ',';
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Where the value of an embedded pair that starts at `i` ends (one past its last character): a
// quoted value at its closing quote (a backslash escapes the next character), a value in braces at
// its closing brace ("}}" stays inside), any other value at the next separator, quote or closing
// brace (a backslash keeps the next character in).
std::size_t embedded_value_end(std::string_view s, std::size_t i) {
  if (i < s.size() && (is_quote(s[i]) || s[i] == '{')) {
    const bool braces = s[i] == '{';
    const char close = braces ? '}' : s[i];
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (!braces && s[j] == '\\') {
        ++j;
      } else if (s[j] == close) {
        if (braces && j + 1 < s.size() && s[j + 1] == '}') {
          ++j;
        } else {
          return j + 1;
        }
      }
    }
    return s.size();
  }
  std::size_t j = i;
  while (j < s.size() && !is_pair_separator(s[j]) && !is_quote(s[j]) && s[j] != '}')
    j += s[j] == '\\' ? 2 : 1;
  return std::min(j, s.size());
}

// A driver option's value in the text form. Some options carry further options inside them
// (psqlODBC's pqopt holds libpq keywords, libpq's options holds the server's "-c name=value"), so
// inside any value each key=value pair whose key names a secret shows "***" as its value; the rest
// is form-encoded:
//   "sslpassword=k1 sslmode=require"  ->  "sslpassword%3D***+sslmode%3Drequire"
//   "-c app.token='a b' -c x=1"       ->  "-c+app.token%3D***+-c+x%3D1"
// An embedded key is what stands before a "=" back to a blank, ";", "&", ",", a quote, a brace or
// the start; its value ends as embedded_value_end says.
std::string form_encode_masked(std::string_view value) {
  std::string out;
  std::size_t shown = 0;      // value[shown, ...) is not written yet
  std::size_t key_start = 0;  // where the key of a "=" at the current position would start
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '=') {
      if (is_pair_separator(c) || is_quote(c) || c == '{' || c == '}') key_start = i + 1;
      continue;
    }
    const std::string_view key = value.substr(key_start, i - key_start);
    key_start = i + 1;
    if (key.empty() || !is_secret_option(key)) continue;
    const std::size_t end = embedded_value_end(value, i + 1);
    out += form_encode(value.substr(shown, i + 1 - shown));
    out += "***";
    shown = end;
    key_start = end;
    i = end - 1;
  }
  out += form_encode(value.substr(shown));
  return out;
}

}  // namespace

DbApiError::DbApiError(std::string driver_message, std::string sqlstate, std::string statement)
    : marquetel::Error(trim_line_ends(driver_message)),
      driver_message_(trim_line_ends(std::move(driver_message))),
      sqlstate_(std::move(sqlstate)),
      statement_(std::move(statement)) {}

// ---- URL -------------------------------------------------------------------------------------

std::string DatabaseUrl::backend_name() const { return drivername.substr(0, drivername.find('+')); }

std::string DatabaseUrl::driver() const {
  auto plus = drivername.find('+');
  return plus == std::string::npos ? std::string() : drivername.substr(plus + 1);
}

std::string DatabaseUrl::render() const {
  std::string out = drivername + "://";
  if (username) {
    out += encode_user(*username);
    if (password) out += ":***";
    out += '@';
  }
  if (host.find(':') != std::string::npos)
    out += '[' + host + ']';
  else
    out += host;
  if (port) out += ':' + std::to_string(*port);
  out += '/';
  out += database;
  if (!query.empty()) {
    char sep = '?';
    for (const auto& [key, value] : query) {  // std::map: sorted by key, byte = code point order
      out += sep;
      out += form_encode(key) + '=' + (is_secret_option(key) ? "***" : form_encode_masked(value));
      sep = '&';
    }
  }
  return out;
}

// ---- dialects --------------------------------------------------------------------------------

std::string Dialect::quote_identifier(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos)
    throw marquetel::ValueError("A table name cannot contain a NUL character");
  const char open = kind_ == DialectKind::kPostgreSQL ? '"' : '[';
  const char close = kind_ == DialectKind::kPostgreSQL ? '"' : ']';
  std::string out;
  out.reserve(name.size() + 2);
  out += open;
  for (char c : name) {
    out += c;
    if (c == close) out += close;
  }
  out += close;
  return out;
}

std::string Dialect::column_sql(const Column& column) const {
  const bool pg = kind_ == DialectKind::kPostgreSQL;
  std::string type;
  switch (column.kind) {
    case ColumnKind::kBoolean:
      type = pg ? "BOOLEAN" : "BIT";
      break;
    case ColumnKind::kFloat:
      type = "FLOAT";
      break;
    case ColumnKind::kText:
      type = "VARCHAR(" + std::to_string(column.length) + ")";
      // SQL Server databases usually compare text ignoring case: two names of one site that
      // differ only in case would meet on the key.
      if (!pg) type += " COLLATE Latin1_General_100_BIN2";
      break;
    case ColumnKind::kTimestamp:
      type = pg ? "TIMESTAMP WITHOUT TIME ZONE" : "DATETIME";
      break;
    case ColumnKind::kInteger:
      type = column.autoincrement && pg ? "SERIAL" : "INTEGER";
      break;
  }
  const bool nullable = column.nullable && !column.primary_key;
  if (!nullable)
    type += " NOT NULL";
  else if (!pg)
    type += " NULL";
  if (column.autoincrement && !pg) type += " IDENTITY";
  return type;
}

std::string Dialect::create_table_sql(const TableDef& table) const {
  std::string sql = "CREATE TABLE " + quote_identifier(table.name) + " (";
  std::string key;
  for (const Column& c : table.columns) {
    sql += c.name + ' ' + column_sql(c) + ", ";
    if (c.primary_key) key += (key.empty() ? "" : ", ") + c.name;
  }
  sql += "PRIMARY KEY (" + key + "))";
  return sql;
}

std::string Dialect::create_missing_table_sql(const TableDef& table,
                                              std::string_view placeholder) const {
  std::string create = create_table_sql(table);
  if (kind_ == DialectKind::kPostgreSQL)
    return "CREATE TABLE IF NOT EXISTS" + create.substr(std::string_view("CREATE TABLE").size());
  return "IF OBJECT_ID(" + std::string(placeholder) + ", 'U') IS NULL " + create;
}

std::vector<Value> Dialect::create_missing_table_params(const TableDef& table) const {
  if (kind_ == DialectKind::kPostgreSQL) return {};
  // OBJECT_ID parses its argument as a name: the bracketed form keeps any character of it.
  return {quote_identifier(table.name)};
}

std::string Dialect::create_missing_index_sql(const TableDef& table, const IndexDef& index,
                                              std::string_view placeholder) const {
  std::string cols;
  for (const std::string& c : index.columns) cols += (cols.empty() ? "" : ", ") + c;
  const std::string target =
      quote_identifier(index.name) + " ON " + quote_identifier(table.name) + " (" + cols + ")";
  if (kind_ == DialectKind::kPostgreSQL) return "CREATE INDEX IF NOT EXISTS " + target;
  return "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = OBJECT_ID(" +
         std::string(placeholder) + ", 'U') AND name = " + std::string(placeholder) +
         ") CREATE INDEX " + target;
}

std::vector<Value> Dialect::create_missing_index_params(const TableDef& table,
                                                        const IndexDef& index) const {
  if (kind_ == DialectKind::kPostgreSQL) return {};
  return {quote_identifier(table.name), index.name};
}

std::string Dialect::index_exists_sql(PlaceholderFn placeholder) const {
  if (kind_ == DialectKind::kPostgreSQL)
    return "SELECT 1 FROM pg_catalog.pg_index i WHERE i.indexrelid = pg_catalog.to_regclass(" +
           placeholder(1) + ") AND i.indrelid = pg_catalog.to_regclass(" + placeholder(2) + ")";
  return "SELECT 1 FROM sys.indexes WHERE object_id = OBJECT_ID(" + placeholder(1) +
         ", 'U') AND name = " + placeholder(2);
}

std::vector<Value> Dialect::index_exists_params(const TableDef& table,
                                                const IndexDef& index) const {
  if (kind_ == DialectKind::kPostgreSQL)
    return {quote_identifier(index.name), quote_identifier(table.name)};
  return {quote_identifier(table.name), index.name};
}

namespace {

// An application lock is named by text (at most 255 characters): the key in hex, behind a prefix
// that keeps it apart from other applications' locks.
std::string app_lock_name(std::uint64_t key) {
  char name[32];
  std::snprintf(name, sizeof name, "korvane:%016llx", static_cast<unsigned long long>(key));
  return name;
}

// The name as an SQL string literal. It is written into the batch, so its shape is checked
// here, where it meets the SQL, rather than trusted to the formatting above.
std::string app_lock_literal(const std::string& name) {
  constexpr std::string_view kPrefix = "korvane:";
  bool ok = name.size() == kPrefix.size() + 16 && name.starts_with(kPrefix);
  for (std::size_t i = kPrefix.size(); ok && i < name.size(); ++i)
    ok = (name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f');
  if (!ok) throw std::logic_error("not a lock name: " + name);
  return "'" + name + "'";
}

}  // namespace

std::string Dialect::transaction_lock_sql(std::uint64_t key, std::string_view placeholder) const {
  if (kind_ == DialectKind::kPostgreSQL)
    return "SELECT pg_advisory_xact_lock(CAST(" + std::string(placeholder) + " AS BIGINT))";
  // Sent without parameters, the batch reaches the server as a plain batch, not inside
  // sp_executesql: no procedure's end compares the transaction count with its start, which the
  // batch leaves one higher than it found it.
  // In manual-commit mode Microsoft's drivers set IMPLICIT_TRANSACTIONS ON, under which no
  // statement of this batch but BEGIN TRANSACTION opens a transaction, and that one first opens
  // the implicit transaction it would otherwise start, then its own inside it (@@TRANCOUNT 2,
  // which a commit through the driver would only bring down to 1). Committing the inner one
  // leaves exactly the one that SQLEndTran commits or rolls back, in either mode.
  // NOCOUNT keeps row counts out of the batch's results (an error behind them could be missed)
  // and is restored at its end: a SET in a plain batch outlives it, and the loads' deletes
  // report their counts.
  // sp_getapplock reports a refusal (deadlock victim, cancelled) only by its return value. The
  // check comes last: a statement that fails before the end of a batch may be reported as
  // SQL_SUCCESS_WITH_INFO, the last one's failure always as an error.
  return "SET NOCOUNT ON; "
         "IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION; IF @@TRANCOUNT > 1 COMMIT TRANSACTION; END; "
         "DECLARE @lock_result INT; EXEC @lock_result = sp_getapplock @Resource = " +
         app_lock_literal(app_lock_name(key)) +
         ", @LockMode = 'Exclusive', @LockOwner = 'Transaction', @LockTimeout = -1; "
         "SET NOCOUNT OFF; "
         "IF @lock_result < 0 RAISERROR('sp_getapplock refused the lock (%d)', 16, 1, "
         "@lock_result)";
}

std::vector<Value> Dialect::transaction_lock_params(std::uint64_t key) const {
  if (kind_ == DialectKind::kPostgreSQL) return {static_cast<std::int64_t>(key)};
  return {};
}

std::string_view Dialect::bool_literal(bool value) const {
  if (kind_ == DialectKind::kPostgreSQL) return value ? "true" : "false";
  return value ? "1" : "0";
}

marquetel::Timestamp Dialect::stored_timestamp(const marquetel::Timestamp& ts) const {
  if (kind_ == DialectKind::kPostgreSQL) return ts;
  // Floor division throughout: a time before 1970 counts back from a negative number.
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
  const std::int64_t micros = ts.wall_micros();
  const std::int64_t millis = floor_div(micros + 500, 1000);
  // Three steps of 1/300 s make 10 ms, and a day is a whole number of 10 ms: rounding within
  // each 10 ms rounds as SQL Server does from midnight. Of 0 to 9 ms into them, 0-1 go to the
  // step at 0, 2-4 to the one at 3.33 (shown as 3), 5-8 to 6.67 (shown as 7), 9 to the next 10.
  const std::int64_t tens = floor_div(millis, 10) * 10;
  const std::int64_t step = (6 * (millis - tens) + 10) / 20;  // round(0.3 * ms), halves up
  const std::int64_t shown = tens + (10 * step + 1) / 3;      // 0, 3, 7 or 10
  return ts.plus_micros(shown * 1000 - micros);
}

std::string Dialect::timestamp_operand(std::string_view placeholder) const {
  if (kind_ == DialectKind::kPostgreSQL) return std::string(placeholder);
  return "CAST(" + std::string(placeholder) + " AS DATETIME)";
}

bool Dialect::can_store_float(double value) const noexcept {
  return kind_ == DialectKind::kPostgreSQL || std::isfinite(value);
}

std::size_t Dialect::insert_batch_rows(std::size_t columns) const {
  // PostgreSQL: a statement per 10,000 rows already costs little next to the rows themselves.
  // SQL Server refuses a request of more than 2,100 parameters, two of which sp_executesql
  // takes for the statement and its parameter list, and more than 1,000 rows in one VALUES list.
  if (kind_ == DialectKind::kPostgreSQL) return 10'000;
  const std::size_t rows = std::min<std::size_t>(2'098 / std::max<std::size_t>(columns, 1), 1'000);
  return std::max<std::size_t>(rows, 1);
}

std::size_t Dialect::insert_batch_bytes() const {
  // Keeps a batch of long texts from holding many copies of a huge statement in memory at once
  // (ours, the driver's, the server's).
  return 4u << 20;
}

std::string Dialect::count_sql(const TableDef& table) const {
  // COUNT(*) is an INT on SQL Server and overflows past 2^31-1 rows.
  if (kind_ == DialectKind::kPostgreSQL)
    return "SELECT count(*) FROM " + quote_identifier(table.name);
  return "SELECT COUNT_BIG(*) FROM " + quote_identifier(table.name);
}

std::string Dialect::table_exists_sql(std::string_view placeholder) const {
  if (kind_ == DialectKind::kPostgreSQL)
    return "SELECT 1 FROM pg_catalog.pg_class c WHERE c.oid = pg_catalog.to_regclass(" +
           std::string(placeholder) + ")";
  return "SELECT 1 FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME() AND "
         "TABLE_NAME = " +
         std::string(placeholder);
}

std::string Dialect::table_exists_param(const TableDef& table) const {
  if (kind_ == DialectKind::kPostgreSQL) return quote_identifier(table.name);
  quote_identifier(table.name);  // the same refusal of a NUL on both
  return table.name;
}

// ---- connection ------------------------------------------------------------------------------

std::int64_t Connection::insert_rows_from(const TableDef& table,
                                          const std::vector<const Column*>& columns,
                                          RowSource& source) {
  // Batches bound the memory; each insert_rows either stores all of its rows or throws.
  constexpr std::size_t kBatch = 2000;
  std::vector<Row> batch;
  std::int64_t stored = 0;
  Row row;
  for (bool more = true; more;) {
    batch.clear();
    while (batch.size() < kBatch && (more = source.next(row))) batch.push_back(row);
    if (batch.empty()) break;
    stored += insert_rows(table, columns, batch);
  }
  return stored;
}

bool Connection::stopped_by_interrupt() const noexcept {
  return stop_at_interrupt_ && interrupt_requested();
}

bool Connection::table_exists(const TableDef& table) {
  return !query_catalog(dialect_.table_exists_sql(placeholder(1)),
                        {dialect_.table_exists_param(table)}, {ColumnKind::kInteger}, "find table")
              .empty();
}

// ---- engine ----------------------------------------------------------------------------------

Engine::Engine(DatabaseUrl url)
    : url_(std::move(url)), dialect_(DialectKind::kPostgreSQL), transport_(Transport::kLibpq) {
  const std::string backend = url_.backend_name();
  const std::string driver = url_.driver();
  const bool has_driver = url_.drivername.find('+') != std::string::npos;
  if (backend == "postgresql" && (!has_driver || driver == "libpq")) {
    dialect_ = Dialect(DialectKind::kPostgreSQL);
    transport_ = Transport::kLibpq;
  } else if (backend == "postgresql" && driver == "odbc") {
    dialect_ = Dialect(DialectKind::kPostgreSQL);
    transport_ = Transport::kOdbc;
  } else if (backend == "mssql" && (!has_driver || driver == "odbc")) {
    dialect_ = Dialect(DialectKind::kSqlServer);
    transport_ = Transport::kOdbc;
  } else {
    throw UnsupportedDriverError(
        "Unsupported database driver '" + url_.drivername +
        "': use postgresql, postgresql+libpq, postgresql+odbc, mssql or mssql+odbc");
  }
}

std::unique_ptr<Connection> Engine::connect() const {
  if (transport_ == Transport::kLibpq) return detail::connect_libpq(url_, dialect_);
  return detail::connect_odbc(url_, dialect_);
}

// ---- connect timeout -------------------------------------------------------------------------

namespace {

// The query's connect_timeout as an integer of [lowest, highest], libpq's way (blanks allowed
// around it), or the default when it sets none. Both transports read it here, so that they
// refuse the same texts with the same message.
long connect_timeout(const DatabaseUrl& url, long lowest, long highest) {
  auto it = url.query.find("connect_timeout");
  if (it == url.query.end()) return detail::kDefaultConnectTimeoutSeconds;
  const std::string& text = it->second;
  std::size_t pos = 0;
  long value = 0;
  try {
    value = std::stol(text, &pos);
  } catch (const std::exception&) {
    pos = 0;
  }
  const bool ok = pos > 0 && value >= lowest && value <= highest &&
                  text.find_first_not_of(" \t\n\r\f\v", pos) == std::string::npos;
  if (!ok)
    throw DbInterfaceError("invalid integer value \"" + text +
                           "\" for connection option \"connect_timeout\"");
  return value;
}

}  // namespace

namespace detail {

int libpq_connect_timeout(const DatabaseUrl& url) {
  return static_cast<int>(connect_timeout(url, INT_MIN, INT_MAX));
}

long odbc_login_timeout(const DatabaseUrl& url) {
  return std::max(connect_timeout(url, LONG_MIN, LONG_MAX), 0L);  // no limit, as libpq reads it
}

}  // namespace detail

// ---- value texts -----------------------------------------------------------------------------

namespace detail {

bool is_operational_state(std::string_view state) noexcept {
  return state.starts_with("08") || state.starts_with("53") || state.starts_with("57") ||
         state.starts_with("58") || state.starts_with("28");
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  std::array<char, 64> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return std::string(buf.data(), res.ptr);
}

void append_timestamp(std::string& out, const marquetel::Timestamp& ts) {
  // Bulk loads write one of these per row: one civil conversion, digits written by hand.
  const cctz::civil_second cs = ts.civil();
  const int us = ts.microsecond();
  if (cs.year() < 0 || cs.year() > 9999) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d",
                  static_cast<int>(cs.year()), cs.month(), cs.day(), cs.hour(), cs.minute(),
                  cs.second(), us);
    out += buf;
    return;
  }
  char buf[26];
  auto put = [&buf](int pos, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      buf[pos + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<int>(cs.year()), 4);
  buf[4] = '-';
  put(5, cs.month(), 2);
  buf[7] = '-';
  put(8, cs.day(), 2);
  buf[10] = ' ';
  put(11, cs.hour(), 2);
  buf[13] = ':';
  put(14, cs.minute(), 2);
  buf[16] = ':';
  put(17, cs.second(), 2);
  buf[19] = '.';
  put(20, us, 6);
  out.append(buf, sizeof buf);
}

std::string format_timestamp(const marquetel::Timestamp& ts) {
  std::string out;
  append_timestamp(out, ts);
  return out;
}

}  // namespace detail
}  // namespace korvane::db
