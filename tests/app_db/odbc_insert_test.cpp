// Bulk inserts through ODBC: rows go in multi-row INSERT statements no larger than the server
// takes, and what they store is exactly what the libpq COPY path stores for the same rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

using testing::admin_connection;
using testing::test_server_url;

TEST(InsertBatchRows, StaysWithinEachServersLimitsAndUsesThemUp) {
  struct Case {
    DialectKind dialect;
    std::size_t columns;
    std::size_t rows;
  };
  // The load tables' shapes (6 columns of a data log, 63 of a crossing event) and the extremes.
  const Case cases[] = {
      {DialectKind::kPostgreSQL, 1, 1'000}, {DialectKind::kPostgreSQL, 6, 166},
      {DialectKind::kPostgreSQL, 63, 15},   {DialectKind::kPostgreSQL, 1'000, 1},
      {DialectKind::kSqlServer, 1, 1'000},   {DialectKind::kSqlServer, 2, 1'000},
      {DialectKind::kSqlServer, 3, 699},     {DialectKind::kSqlServer, 6, 349},
      {DialectKind::kSqlServer, 63, 33},     {DialectKind::kSqlServer, 1'024, 2},
      {DialectKind::kSqlServer, 2'099, 1},
  };
  for (const Case& c : cases) {
    const bool pg = c.dialect == DialectKind::kPostgreSQL;
    SCOPED_TRACE((pg ? "PostgreSQL, " : "SQL Server, ") + std::to_string(c.columns) + " columns");
    const std::size_t rows = Dialect(c.dialect).insert_batch_rows(c.columns);
    EXPECT_EQ(rows, c.rows);
    const std::size_t max_params = pg ? 1'000 : 2'099;
    const std::size_t max_rows = pg ? SIZE_MAX : 1'000;
    EXPECT_LE(rows * c.columns, max_params);
    EXPECT_LE(rows, max_rows);
    // One row more would break a limit: no statement is smaller than it has to be.
    EXPECT_TRUE((rows + 1) * c.columns > max_params || rows + 1 > max_rows);
  }
}

// ---- against the test server -------------------------------------------------------------

// A wide table, so that batches are small: an integer key, then text (with room to spare),
// float, boolean, timestamp and integer columns in turn.
TableDef wide_table(const std::string& name) {
  TableDef t{name, {{"id", ColumnKind::kInteger, 0, false, true}}};
  const ColumnKind kinds[] = {ColumnKind::kText, ColumnKind::kFloat, ColumnKind::kBoolean,
                              ColumnKind::kTimestamp, ColumnKind::kInteger};
  for (int i = 1; i < 64; ++i) {
    const ColumnKind kind = kinds[(i - 1) % 5];
    t.columns.push_back({"c" + std::to_string(i), kind, kind == ColumnKind::kText ? 40 : 0});
  }
  return t;
}

// Row `r` of the wide table: every kind's awkward values, spread over rows and columns, with a
// NULL in a different column of each row.
Row wide_row(const TableDef& table, int r) {
  static const std::string texts[] = {
      "", "plain", "it's", "say \"hi\"", "back\\slash", "?, ?", "$1", "'); DROP TABLE x; --",
      "tab\tand\nline", "é✓ 信号", "{}[];=", std::string(40, 'w'),
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double floats[] = {nan, inf, -inf, -0.0, 0.1, 1.0 / 3, 1e300, 4.9406564584124654e-324,
                           -123456.789012345678, 0.0};
  // INTEGER columns: 32 bits on both servers.
  const std::int64_t ints[] = {0, -1, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(), 42};
  Row row{static_cast<std::int64_t>(r)};
  for (std::size_t c = 1; c < table.columns.size(); ++c) {
    const int k = r + static_cast<int>(c) * 7;
    if (static_cast<int>(c) == 1 + r % 63) {
      row.emplace_back(std::monostate{});
      continue;
    }
    switch (table.columns[c].kind) {
      case ColumnKind::kText:
        row.emplace_back(texts[k % std::size(texts)]);
        break;
      case ColumnKind::kFloat:
        row.emplace_back(floats[k % std::size(floats)]);
        break;
      case ColumnKind::kBoolean:
        row.emplace_back(k % 2 == 0);
        break;
      case ColumnKind::kTimestamp:
        row.emplace_back(marquetel::Timestamp::from_fields(2024, 1 + k % 12, 1 + k % 28, k % 24,
                                                           k % 60, (k * 7) % 60, (k * 7919) % 1000000));
        break;
      case ColumnKind::kInteger:
        row.emplace_back(ints[k % std::size(ints)]);
        break;
    }
  }
  return row;
}

class OdbcInsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto libpq = test_server_url("postgresql+libpq");
    auto odbc = test_server_url("postgresql+odbc");
    if (!libpq || !odbc) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
    admin_ = admin_connection();
    libpq_ = Engine(*libpq).connect();
    odbc_ = Engine(*odbc).connect();
  }

  TableDef fresh(const std::string& name) {
    TableDef t = wide_table(name);
    const Dialect pg(DialectKind::kPostgreSQL);
    admin_->execute("DROP TABLE IF EXISTS " + pg.quote_identifier(name), {}, "drop");
    admin_->execute(pg.create_table_sql(t), {}, "create");
    return t;
  }

  static void load(Connection& conn, const TableDef& table, const std::vector<Row>& rows) {
    std::vector<const Column*> columns;
    for (const Column& c : table.columns) columns.push_back(&c);
    Transaction tx(conn);
    conn.insert_rows(table, columns, rows);
    tx.commit();
  }

  // Every row as the server prints it, in key order: floats print exactly (-0, NaN, Infinity).
  std::vector<std::string> contents(const TableDef& table) {
    const Dialect pg(DialectKind::kPostgreSQL);
    auto rows = admin_->query("SELECT t::text FROM " + pg.quote_identifier(table.name) +
                                  " t ORDER BY id",
                              {}, {ColumnKind::kText}, "contents");
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(std::get<std::string>(r.at(0)));
    return out;
  }

  std::unique_ptr<Connection> admin_, libpq_, odbc_;
};

TEST_F(OdbcInsertTest, StoresWhatLibpqStoresWhateverTheBatchBoundary) {
  const TableDef shape = wide_table("x");
  const int batch = static_cast<int>(
      Dialect(DialectKind::kPostgreSQL).insert_batch_rows(shape.columns.size()));
  ASSERT_EQ(batch, 15);
  for (int n : {1, batch - 1, batch, batch + 1, 3 * batch + 2}) {
    SCOPED_TRACE(std::to_string(n) + " rows");
    std::vector<Row> rows;
    for (int r = 0; r < n; ++r) rows.push_back(wide_row(shape, r));
    const TableDef via_libpq = fresh("odbc_insert_libpq");
    const TableDef via_odbc = fresh("odbc_insert_odbc");
    load(*libpq_, via_libpq, rows);
    load(*odbc_, via_odbc, rows);
    const auto want = contents(via_libpq);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(n));
    const auto got = contents(via_odbc);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
  }
}

TEST_F(OdbcInsertTest, AFailureInALaterBatchLeavesNothingBehind) {
  const TableDef table = fresh("odbc_insert_fail");
  const int batch =
      static_cast<int>(Dialect(DialectKind::kPostgreSQL).insert_batch_rows(table.columns.size()));
  std::vector<Row> rows;
  for (int r = 0; r < 2 * batch + 5; ++r) rows.push_back(wide_row(table, r));
  // The last, partial batch repeats the key of a row two full batches already sent.
  rows.back()[0] = std::int64_t{3};
  std::vector<const Column*> columns;
  for (const Column& c : table.columns) columns.push_back(&c);
  {
    Transaction tx(*odbc_);
    try {
      odbc_->insert_rows(table, columns, rows);
      ADD_FAILURE() << "a duplicate key was stored";
    } catch (const DbError& e) {
      EXPECT_EQ(e.sqlstate(), "23505");
      EXPECT_EQ(e.statement(), "insert rows");
    }
  }
  EXPECT_EQ(contents(table).size(), 0u);
  // The connection goes on: the same rows, mended, load whole.
  rows.back()[0] = std::int64_t{2 * batch + 4};
  load(*odbc_, table, rows);
  EXPECT_EQ(contents(table).size(), rows.size());
}

}  // namespace
}  // namespace korvane::db
