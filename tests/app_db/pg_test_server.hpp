// The test PostgreSQL server that scripts/test starts, reached through both transports.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "korvane/db/database.hpp"
#include "pg_test_env.hpp"

namespace korvane::db::testing {

// The server's URL for `drivername` ("postgresql+libpq" or "postgresql+odbc"), or nothing when
// the KORVANE_TEST_PG_* variables are unset.
inline std::optional<DatabaseUrl> test_server_url(const std::string& drivername) {
  const auto server = korvane_test::pg_test_server();
  if (!server) return std::nullopt;
  DatabaseUrl url{drivername,
                  server->user,
                  server->password,
                  server->host,
                  std::stoi(server->port),
                  server->database,
                  {}};
  if (drivername.ends_with("+odbc")) url.query["driver"] = "PostgreSQL Unicode";
  return url;
}

// A libpq connection for looking at tables behind a worker's back.
inline std::unique_ptr<Connection> admin_connection() {
  auto url = test_server_url("postgresql+libpq");
  return url ? Engine(*url).connect() : nullptr;
}

inline std::string transport_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param.ends_with("odbc") ? "odbc" : "libpq";
}

// Base of the suites that run once per transport. Skips without a server.
class ServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto url = test_server_url(GetParam());
    if (!url) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: no test server";
    url_ = *url;
    admin_ = admin_connection();
  }

  // A table name of this test and transport, dropped if an earlier run left it.
  std::string fresh_table(const std::string& base) {
    std::string name = base + (GetParam().ends_with("odbc") ? "_odbc" : "_libpq");
    drop(name);
    return name;
  }
  void drop(const std::string& name) {
    Dialect pg(DialectKind::kPostgreSQL);
    admin_->execute("DROP TABLE IF EXISTS " + pg.quote_identifier(name), {}, "drop");
  }
  std::int64_t scalar(const std::string& sql, const std::vector<Value>& params = {}) {
    auto rows = admin_->query(sql, params, {ColumnKind::kInteger}, "scalar");
    return std::get<std::int64_t>(rows.at(0).at(0));
  }

  DatabaseUrl url_;
  std::unique_ptr<Connection> admin_;
};

}  // namespace korvane::db::testing
