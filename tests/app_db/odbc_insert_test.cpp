// Bulk inserts through ODBC: rows go in batches no larger than the server takes (multi-row
// INSERT ... VALUES on SQL Server, one array per column on PostgreSQL), and what they store is
// exactly what the libpq COPY path stores for the same rows.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expect_throw_msg.hpp"
#include "korvane/interrupt.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

using testing::admin_connection;
using testing::test_server_url;

TEST(InsertBatchRows, StaysWithinEachServersLimitsAndUsesThemUp) {
  struct Case {
    std::size_t columns;
    std::size_t rows;
  };
  // SQL Server: 2,100 parameters per request, of which sp_executesql, which carries a statement
  // with parameters, takes two; and 1,000 rows at most. The load tables' shapes (6 columns of a
  // data log: 2,094 parameters; 63 of a crossing event: 2,079) and the extremes.
  const Case cases[] = {{1, 1'000}, {2, 1'000}, {3, 699},   {6, 349},   {63, 33},  {1'024, 2},
                        {1'049, 2}, {1'050, 1}, {2'098, 1}, {2'099, 1}, {5'000, 1}};
  const Dialect mssql(DialectKind::kSqlServer);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    const std::size_t rows = mssql.insert_batch_rows(c.columns);
    EXPECT_EQ(rows, c.rows);
    if (c.columns > 2'098) continue;
    EXPECT_LE(rows * c.columns + 2, 2'100u);
    EXPECT_LE(rows, 1'000u);
    // One row more would break a limit: no statement is smaller than it has to be.
    EXPECT_TRUE((rows + 1) * c.columns + 2 > 2'100 || rows + 1 > 1'000);
  }
  // PostgreSQL: one parameter per column whatever the rows, so only the rows and their text
  // bound a batch.
  const Dialect pg(DialectKind::kPostgreSQL);
  for (std::size_t columns : {1, 6, 63, 2'000}) EXPECT_EQ(pg.insert_batch_rows(columns), 10'000u);
  EXPECT_GE(pg.insert_batch_bytes(), 1u << 20);
}

// ---- against the test server -------------------------------------------------------------

// An integer key, then text (of `text_length`), float, boolean, timestamp and integer columns in
// turn: `columns` in all.
TableDef make_table(const std::string& name, int columns, int text_length = 40) {
  TableDef t{name, {{"id", ColumnKind::kInteger, 0, false, true}}, {}};
  const ColumnKind kinds[] = {ColumnKind::kText, ColumnKind::kFloat, ColumnKind::kBoolean,
                              ColumnKind::kTimestamp, ColumnKind::kInteger};
  for (int i = 1; i < columns; ++i) {
    const ColumnKind kind = kinds[(i - 1) % 5];
    t.columns.push_back(
        {"c" + std::to_string(i), kind, kind == ColumnKind::kText ? text_length : 0});
  }
  return t;
}

// Row `r` of `table`: every kind's awkward values, spread over rows and columns, with a NULL in a
// different column of each row. Texts are `long_text` times as long as the plain ones.
Row make_row(const TableDef& table, int r, int long_text = 1) {
  static const std::string texts[] = {
      "",
      "plain",
      "it's",
      "say \"hi\"",
      "back\\slash",
      "?, ?",
      "$1",
      "'); DROP TABLE x; --",
      "tab\tand\nline",
      "é✓ 信号",
      "{}[];=",
      std::string(40, 'w'),
      "NULL",
      "null",
      " padded ",
      "{\"a\",NULL}",
      "\\\"",
      ",",
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double floats[] = {
      nan, inf, -inf, -0.0, 0.1, 1.0 / 3, 1e300, 4.9406564584124654e-324, -123456.789012345678,
      0.0};
  // INTEGER columns: 32 bits on both servers.
  const std::int64_t ints[] = {0, -1, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(), 42};
  Row row{static_cast<std::int64_t>(r)};
  for (std::size_t c = 1; c < table.columns.size(); ++c) {
    const int k = r + static_cast<int>(c) * 7;
    if (static_cast<int>(c) == 1 + r % static_cast<int>(table.columns.size() - 1)) {
      row.emplace_back(std::monostate{});
      continue;
    }
    switch (table.columns[c].kind) {
      case ColumnKind::kText: {
        std::string text;
        for (int i = 0; i < long_text; ++i) text += texts[(k + i) % std::size(texts)];
        row.emplace_back(std::move(text));
        break;
      }
      case ColumnKind::kFloat:
        row.emplace_back(floats[k % std::size(floats)]);
        break;
      case ColumnKind::kBoolean:
        row.emplace_back(k % 2 == 0);
        break;
      case ColumnKind::kTimestamp:
        row.emplace_back(marquetel::Timestamp::from_fields(
            2024, 1 + k % 12, 1 + k % 28, k % 24, k % 60, (k * 7) % 60, (k * 7919) % 1000000));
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

  // A new, empty table of `shape`'s columns named `name`.
  TableDef fresh(const TableDef& shape, const std::string& name) {
    TableDef t = shape;
    t.name = name;
    const Dialect pg(DialectKind::kPostgreSQL);
    admin_->execute("DROP TABLE IF EXISTS " + pg.quote_identifier(name), {}, "drop");
    admin_->execute(pg.create_table_sql(t), {}, "create");
    return t;
  }

  static void load(Connection& conn, const TableDef& table, const std::vector<Row>& rows) {
    std::vector<const Column*> columns;
    for (const Column& c : table.columns) columns.push_back(&c);
    Transaction tx(conn);
    // Each transport reports the rows the server stored, over every batch it sent.
    EXPECT_EQ(conn.insert_rows(table, columns, rows), static_cast<std::int64_t>(rows.size()));
    tx.commit();
  }

  // Every row as the server prints it, in key order: floats print exactly (-0, NaN, Infinity).
  std::vector<std::string> contents(const TableDef& table) {
    const Dialect pg(DialectKind::kPostgreSQL);
    auto rows =
        admin_->query("SELECT t::text FROM " + pg.quote_identifier(table.name) + " t ORDER BY id",
                      {}, {ColumnKind::kText}, "contents");
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(std::get<std::string>(r.at(0)));
    return out;
  }

  // Loads `rows` into tables of `shape` through both transports and expects the same contents.
  void expect_stored_as_libpq_stores(const TableDef& shape, const std::vector<Row>& rows) {
    const TableDef via_libpq = fresh(shape, "odbc_insert_libpq");
    const TableDef via_odbc = fresh(shape, "odbc_insert_odbc");
    load(*libpq_, via_libpq, rows);
    load(*odbc_, via_odbc, rows);
    const auto want = contents(via_libpq);
    ASSERT_EQ(want.size(), rows.size());
    const auto got = contents(via_odbc);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
  }

  std::unique_ptr<Connection> admin_, libpq_, odbc_;
};

TEST_F(OdbcInsertTest, StoresWhatLibpqStoresWhateverTheBatchBoundary) {
  struct Case {
    int columns;
    int rows;
  };
  const int batch = static_cast<int>(Dialect(DialectKind::kPostgreSQL).insert_batch_rows(6));
  // A data log's width around the batch's row bound; every column kind many times over, with
  // a NULL in each column somewhere.
  const Case cases[] = {{6, 1},         {6, batch - 1},     {6, batch},
                        {6, batch + 1}, {6, 2 * batch + 3}, {64, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.rows) + " rows");
    const TableDef shape = make_table("x", c.columns);
    std::vector<Row> rows;
    for (int r = 0; r < c.rows; ++r) rows.push_back(make_row(shape, r));
    expect_stored_as_libpq_stores(shape, rows);
  }
}

TEST_F(OdbcInsertTest, LongTextsSplitBatchesByTheirSizeAndStayWhole) {
  // Each row carries ~36 KB of text full of quotes, backslashes, braces and commas: the rows
  // fill several batches by their text alone.
  const TableDef shape = make_table("x", 11, 20'000);
  const std::size_t bound = Dialect(DialectKind::kPostgreSQL).insert_batch_bytes();
  std::vector<Row> rows;
  std::size_t text = 0;
  for (int r = 0; text < 2 * bound + bound / 2; ++r) {
    rows.push_back(make_row(shape, r, 1'000));
    for (const Value& v : rows.back())
      if (auto s = std::get_if<std::string>(&v)) text += s->size();
  }
  ASSERT_LT(rows.size(), Dialect(DialectKind::kPostgreSQL).insert_batch_rows(11));
  expect_stored_as_libpq_stores(shape, rows);
}

TEST_F(OdbcInsertTest, AFailureInALaterBatchLeavesNothingBehind) {
  const TableDef table = fresh(make_table("x", 6), "odbc_insert_fail");
  const int batch =
      static_cast<int>(Dialect(DialectKind::kPostgreSQL).insert_batch_rows(table.columns.size()));
  std::vector<Row> rows;
  for (int r = 0; r < 2 * batch + 5; ++r) rows.push_back(make_row(table, r));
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

// Ctrl-C while a batch waits for a lock that another session holds: the statement is cancelled,
// the load ends as interrupted and nothing of it stays.
TEST_F(OdbcInsertTest, CtrlCCancelsABatchThatWaits) {
  const TableDef table = fresh(make_table("x", 6), "odbc_insert_interrupt");
  std::vector<Row> rows;
  for (int r = 0; r < 100; ++r) rows.push_back(make_row(table, r));
  std::vector<const Column*> columns;
  for (const Column& c : table.columns) columns.push_back(&c);
  const Dialect pg(DialectKind::kPostgreSQL);
  auto holder = admin_connection();
  holder->begin();
  holder->execute("LOCK TABLE " + pg.quote_identifier(table.name) + " IN ACCESS EXCLUSIVE MODE", {},
                  "lock");

  install_interrupt_handler();
  std::atomic<bool> done = false;
  std::thread ctrl_c([&] {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 10s;
    const std::vector<Value> name{Value(pg.quote_identifier(table.name))};
    while (std::chrono::steady_clock::now() < until &&
           std::get<std::int64_t>(admin_
                                      ->query("SELECT count(*) FROM pg_locks WHERE NOT granted AND "
                                              "relation = to_regclass($1)",
                                              name, {ColumnKind::kInteger}, "locks")
                                      .at(0)
                                      .at(0)) == 0)
      std::this_thread::sleep_for(20ms);
    kill(getpid(), SIGINT);
    // Should the cancel not work, the lock goes after a while, so the test fails, not hangs.
    while (!done && std::chrono::steady_clock::now() < until + 10s)
      std::this_thread::sleep_for(20ms);
    holder->commit();
  });
  bool interrupted = false;
  try {
    Transaction tx(*odbc_);
    odbc_->insert_rows(table, columns, rows);
    tx.commit();
  } catch (const Interrupted&) {
    interrupted = true;
  }
  done = true;
  ctrl_c.join();
  install_interrupt_handler();  // clears the flag for the tests that follow
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(contents(table).size(), 0u);
}

}  // namespace
}  // namespace korvane::db
