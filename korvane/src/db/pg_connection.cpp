// The libpq transport: PostgreSQL over its native protocol.
//
// Parameters go as text with their type OIDs (strings as "unknown", so the server takes the
// column's type); results come back in binary, which keeps timestamps and floats exact and makes
// them independent of the server's DateStyle and extra_float_digits. Bulk inserts use
// COPY ... FROM STDIN in text format inside the caller's transaction.
//
// libpq failures are translated in translate_failure() alone.
#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvane/db/database.hpp"

namespace korvane::db::detail {
namespace {

constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kNameOid = 19;
constexpr Oid kTimestampOid = 1114;

// Microseconds from 1970-01-01 to 2000-01-01, PostgreSQL's timestamp epoch.
constexpr std::int64_t kPgEpochUnixMicros = 946'684'800'000'000;

struct PgConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using ResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

void ignore_notice(void*, const char*) {}

bool is_operational_state(std::string_view state) {
  // connection exception, insufficient resources, operator intervention, system error,
  // invalid authorization
  return state.starts_with("08") || state.starts_with("53") || state.starts_with("57") ||
         state.starts_with("58") || state.starts_with("28");
}

// The one place where libpq failures become our failure kinds. Only the primary message is kept:
// libpq's DETAIL lines can quote row values.
[[noreturn]] void translate_failure(PGconn* conn, const PGresult* res, std::string_view label) {
  std::string state;
  std::string message;
  if (res != nullptr) {
    if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) state = s;
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr) message = std::string(severity ? severity : "ERROR") + ":  " + primary;
  }
  if (message.empty()) message = PQerrorMessage(conn);
  if (message.empty()) message = "unknown libpq failure";
  if (PQstatus(conn) == CONNECTION_BAD || is_operational_state(state))
    throw DbOperationalError(message, state, std::string(label));
  throw DbError(message, state, std::string(label));
}

std::uint64_t read_be(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

Value decode_binary(const PGresult* res, int row, int col, ColumnKind want) {
  if (PQgetisnull(res, row, col)) return std::monostate{};
  const char* p = PQgetvalue(res, row, col);
  const int len = PQgetlength(res, row, col);
  const Oid type = PQftype(res, col);
  switch (type) {
    case kBoolOid:
      return len == 1 && p[0] != 0;
    case kInt2Oid:
      return static_cast<std::int64_t>(static_cast<std::int16_t>(read_be(p, 2)));
    case kInt4Oid:
      return static_cast<std::int64_t>(static_cast<std::int32_t>(read_be(p, 4)));
    case kInt8Oid:
      return static_cast<std::int64_t>(read_be(p, 8));
    case kFloat4Oid: {
      std::uint32_t bits = static_cast<std::uint32_t>(read_be(p, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<double>(f);
    }
    case kFloat8Oid: {
      std::uint64_t bits = read_be(p, 8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
      return std::string(p, static_cast<std::size_t>(len));
    case kTimestampOid: {
      auto micros = static_cast<std::int64_t>(read_be(p, 8));
      if (micros == INT64_MAX || micros == INT64_MIN)
        throw DbError("timestamp 'infinity' cannot be read");
      return marquetel::Timestamp::from_unix_micros(micros + kPgEpochUnixMicros,
                                                    marquetel::Zone::utc())
          .with_zone(std::nullopt);
    }
    default:
      (void)want;
      throw DbError("unsupported column type (oid " + std::to_string(type) + ") in a result");
  }
}

// Text of one value for COPY's text format.
void append_copy_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "\\N";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? 't' : 'f';
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += format_double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          for (char c : x) {
            switch (c) {
              case '\\':
                out += "\\\\";
                break;
              case '\n':
                out += "\\n";
                break;
              case '\r':
                out += "\\r";
                break;
              case '\t':
                out += "\\t";
                break;
              default:
                out += c;
            }
          }
        } else {
          out += format_timestamp(x);
        }
      },
      v);
}

class PgConnection final : public Connection {
 public:
  PgConnection(ConnPtr conn, const Dialect& dialect)
      : Connection(dialect), conn_(std::move(conn)) {}
  ~PgConnection() override { rollback(); }

  std::string placeholder(int n) const override { return "$" + std::to_string(n); }

  std::int64_t execute(const std::string& sql, const std::vector<Value>& params,
                       std::string_view label) override {
    ResultPtr res = run(sql, params, label);
    const char* tuples = PQcmdTuples(res.get());
    return tuples && *tuples ? std::stoll(tuples) : -1;
  }

  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params,
                         const std::vector<ColumnKind>& kinds, std::string_view label) override {
    ResultPtr res = run(sql, params, label);
    const int rows = PQntuples(res.get());
    const int cols = PQnfields(res.get());
    std::vector<Row> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      Row row;
      row.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        ColumnKind want = c < static_cast<int>(kinds.size()) ? kinds[c] : ColumnKind::kText;
        row.push_back(decode_binary(res.get(), r, c, want));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  void insert_rows(const TableDef& table, const std::vector<const Column*>& columns,
                   const std::vector<Row>& rows) override {
    if (rows.empty()) return;
    std::string sql = "COPY " + dialect_.quote_identifier(table.name) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i]->name;
    sql += ") FROM STDIN";
    ResultPtr start(PQexec(conn_.get(), sql.c_str()));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN)
      translate_failure(conn_.get(), start.get(), "insert rows");

    std::string buf;
    buf.reserve(1 << 20);
    for (const Row& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) buf += '\t';
        append_copy_value(buf, row[i]);
      }
      buf += '\n';
      if (buf.size() >= (1 << 20) - 4096) {
        if (PQputCopyData(conn_.get(), buf.data(), static_cast<int>(buf.size())) != 1) break;
        buf.clear();
      }
    }
    if (!buf.empty()) PQputCopyData(conn_.get(), buf.data(), static_cast<int>(buf.size()));
    PQputCopyEnd(conn_.get(), nullptr);
    // The COPY's outcome is the first result after the data; drain the rest.
    ResultPtr end(PQgetResult(conn_.get()));
    for (ResultPtr more(PQgetResult(conn_.get())); more; more.reset(PQgetResult(conn_.get()))) {
    }
    if (!end || PQresultStatus(end.get()) != PGRES_COMMAND_OK)
      translate_failure(conn_.get(), end.get(), "insert rows");
  }

  void begin() override {
    run("BEGIN", {}, "begin");
    in_transaction_ = true;
  }

  void commit() override {
    ResultPtr res(PQexec(conn_.get(), "COMMIT"));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      rollback();
      translate_failure(conn_.get(), res.get(), "commit");
    }
    in_transaction_ = false;
    // A COMMIT of a transaction that had failed ends it as a ROLLBACK, and libpq calls that a
    // success.
    if (std::strcmp(PQcmdStatus(res.get()), "COMMIT") != 0)
      throw DbError("the transaction was rolled back instead of committed", "", "commit");
  }

  void rollback() noexcept override {
    if (!in_transaction_) return;
    in_transaction_ = false;
    if (PQstatus(conn_.get()) == CONNECTION_OK) ResultPtr(PQexec(conn_.get(), "ROLLBACK"));
  }

 private:
  ResultPtr run(const std::string& sql, const std::vector<Value>& params, std::string_view label) {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<Oid> types(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) continue;
      if (auto b = std::get_if<bool>(&v)) {
        texts[i] = *b ? "t" : "f";
        types[i] = kBoolOid;
      } else if (auto n = std::get_if<std::int64_t>(&v)) {
        texts[i] = std::to_string(*n);
        types[i] = kInt8Oid;
      } else if (auto d = std::get_if<double>(&v)) {
        texts[i] = format_double(*d);
        types[i] = kFloat8Oid;
      } else if (auto s = std::get_if<std::string>(&v)) {
        texts[i] = *s;
      } else {
        texts[i] = format_timestamp(std::get<marquetel::Timestamp>(v));
        types[i] = kTimestampOid;
      }
      values[i] = texts[i].c_str();
    }
    ResultPtr res(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()),
                               types.data(), values.data(), nullptr, nullptr, 1));
    const ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      translate_failure(conn_.get(), res.get(), label);
    return res;
  }

  ConnPtr conn_;
};

}  // namespace

std::unique_ptr<Connection> connect_libpq(const DatabaseUrl& url, const Dialect& dialect) {
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  auto add = [&](std::string k, std::string v) {
    keys.push_back(std::move(k));
    vals.push_back(std::move(v));
  };
  if (!url.host.empty()) add("host", url.host);
  if (url.port) add("port", std::to_string(*url.port));
  add("dbname", url.database);
  if (url.username) add("user", *url.username);
  if (url.password) add("password", *url.password);
  if (!url.query.count("client_encoding")) add("client_encoding", "UTF8");
  for (const auto& [k, v] : url.query) add(k, v);
  for (const auto& k : keys)
    if (k.find('\0') != std::string::npos)
      throw DbInterfaceError("Invalid connection parameter name");
  std::vector<const char*> kp;
  std::vector<const char*> vp;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    kp.push_back(keys[i].c_str());
    vp.push_back(vals[i].c_str());
  }
  kp.push_back(nullptr);
  vp.push_back(nullptr);
  // expand_dbname = 0: a database name holding "=" stays a name, never a connection string.
  ConnPtr conn(PQconnectdbParams(kp.data(), vp.data(), 0));
  if (!conn) throw DbOperationalError("out of memory while connecting");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn.get());
    // An unknown connection option is a usage fault of the driver, not of the server.
    if (msg.starts_with("invalid connection option")) throw DbInterfaceError(msg);
    throw DbOperationalError(msg);
  }
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return std::make_unique<PgConnection>(std::move(conn), dialect);
}

}  // namespace korvane::db::detail
