// What a connection promises on both transports, against the real test server: a query gives
// each value as the kind asked for, whatever type the server's column has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/db/database.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

using QueryKindsTest = testing::ServerTest;

TEST_P(QueryKindsTest, ValuesComeAsTheKindAskedFor) {
  auto conn = Engine(url_).connect();
  const struct Case {
    const char* column;
    ColumnKind kind;
    Value expected;
  } cases[] = {
      {"CAST(7 AS INTEGER)", ColumnKind::kFloat, Value(7.0)},
      {"CAST(7 AS BIGINT)", ColumnKind::kText, Value(std::string("7"))},
      {"CAST(1 AS INTEGER)", ColumnKind::kBoolean, Value(true)},
      {"CAST(2 AS FLOAT8)", ColumnKind::kInteger, Value(std::int64_t{2})},
      {"CAST(1.5 AS FLOAT8)", ColumnKind::kText, Value(std::string("1.5"))},
      {"CAST('42' AS VARCHAR(5))", ColumnKind::kInteger, Value(std::int64_t{42})},
      {"CAST('0.25' AS TEXT)", ColumnKind::kFloat, Value(0.25)},
      {"CAST(NULL AS INTEGER)", ColumnKind::kText, Value(std::monostate{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(conn->query(std::string("SELECT ") + c.column, {}, {c.kind}, "read"),
              std::vector<Row>{{c.expected}});
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, QueryKindsTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

}  // namespace
}  // namespace korvane::db
