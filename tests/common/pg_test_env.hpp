// The address of the throwaway PostgreSQL server that scripts/test (and scripts/bench) start,
// as exported in KORVANE_TEST_PG_*, and of the PgBouncer in front of it
// (KORVANE_TEST_PGBOUNCER_PORT).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace korvane_test {

struct PgServerAddress {
  std::string host, port, user, password, database;
};

// Nothing when any of the variables is unset: the caller skips.
inline std::optional<PgServerAddress> pg_test_server() {
  const char* host = std::getenv("KORVANE_TEST_PG_HOST");
  const char* port = std::getenv("KORVANE_TEST_PG_PORT");
  const char* user = std::getenv("KORVANE_TEST_PG_USER");
  const char* password = std::getenv("KORVANE_TEST_PG_PASSWORD");
  const char* database = std::getenv("KORVANE_TEST_PG_DATABASE");
  if (!host || !port || !user || !password || !database) return std::nullopt;
  return PgServerAddress{host, port, user, password, database};
}

// The same server through PgBouncer in transaction pooling mode: same host, user, password and
// database, the pooler's port. Nothing when it or the server's address is unset.
inline std::optional<PgServerAddress> pg_pooler_server() {
  std::optional<PgServerAddress> server = pg_test_server();
  const char* port = std::getenv("KORVANE_TEST_PGBOUNCER_PORT");
  if (!server || !port || !*port) return std::nullopt;
  server->port = port;
  return server;
}

}  // namespace korvane_test
