// After a failure, a libpq connection is read back to a known state and serves the next
// statement: a bulk insert whose rows stop coming half-way (the COPY is ended as failed), a
// batch refused in its middle inside a transaction and outside one (no pipeline is left behind).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane/db/database.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

class PgRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::test_server_url("postgresql+libpq");
    if (!url) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
    conn_ = Engine(*url).connect();
    conn_->execute("DROP TABLE IF EXISTS pg_recovery", {}, "drop");
    conn_->execute("CREATE TABLE pg_recovery (id BIGINT PRIMARY KEY, name VARCHAR(40))", {},
                   "create");
  }
  void TearDown() override {
    if (conn_) conn_->execute("DROP TABLE IF EXISTS pg_recovery", {}, "drop");
  }

  // The connection answers a query, and the table holds `rows` rows.
  void expect_serving_with(std::int64_t rows) {
    EXPECT_EQ(
        std::get<std::int64_t>(
            conn_->query("SELECT count(*) FROM pg_recovery", {}, {ColumnKind::kInteger}, "count")
                .at(0)
                .at(0)),
        rows);
  }

  std::unique_ptr<Connection> conn_;
};

// Rows that stop half-way with a failure of their own, after several pieces went to the server.
class FailingRows final : public RowSource {
 public:
  bool next(Row& row) override {
    if (++n_ > 20'000) throw std::runtime_error("no more rows to be made");
    row = {Value(std::int64_t{n_}), Value(std::string(30, 'x'))};
    return true;
  }

 private:
  std::int64_t n_ = 0;
};

TEST_F(PgRecoveryTest, ABulkInsertWhoseRowsFailLeavesTheConnectionServing) {
  const Column id{"id", ColumnKind::kInteger, 0, false, true};
  const Column name{"name", ColumnKind::kText, 40};
  const TableDef table{"pg_recovery", {id, name}, {}};
  FailingRows rows;
  conn_->begin();
  EXPECT_THROW(conn_->insert_rows_from(table, {&id, &name}, rows), std::runtime_error);
  conn_->rollback();
  expect_serving_with(0);
}

TEST_F(PgRecoveryTest, ABatchRefusedInItsMiddleLeavesTheConnectionServing) {
  const std::vector<BatchStatement> batch = {
      {"INSERT INTO pg_recovery VALUES (1, 'a')", {}, "first", {}},
      {"INSERT INTO pg_recovery VALUES (1, 'b')", {}, "second", {}},  // a duplicate key
      {"SELECT count(*) FROM pg_recovery", {}, "third", {ColumnKind::kInteger}},
  };
  for (const bool in_transaction : {true, false}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "outside one");
    if (in_transaction) conn_->begin();
    try {
      conn_->run_batch(batch);
      ADD_FAILURE() << "the duplicate key was taken";
    } catch (const DbError& e) {
      EXPECT_EQ(e.statement(), "second");
      EXPECT_EQ(e.sqlstate(), "23505");
    }
    if (in_transaction) conn_->rollback();
    expect_serving_with(0);
  }
}

}  // namespace
}  // namespace korvane::db
