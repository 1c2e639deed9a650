// Building the run's worker from the settings, and what the user reads when that fails.
#include "korvane/db/log_worker_factory.hpp"

#include <gtest/gtest.h>

#include <string>

#include "expect_throw_msg.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "korvane/exceptions.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

// Compared word for word with the library's message in two tests below, so a change to the
// library's wording has to be made here too.
const std::string kHint4 = "The PostgreSQL server rejected the password for this role.";

// Spreads a DatabaseUrl over the config fields that make_engine_url reads back. `base.drivername`
// is ignored in favour of `driver`, so one test-server URL can be run through either transport.
// The kind is set to data; tests of the other kind overwrite `logs_type`.
ProcessLogsConfig settings(const std::string& driver, const DatabaseUrl& base,
                           const std::string& table) {
  ProcessLogsConfig c;
  c.logs_type = LogType::data;
  c.server_driver = driver;
  c.server_path = base.host;
  c.server_port = base.port;
  c.server_username = base.username;
  c.server_password = base.password;
  c.database_name = base.database;
  c.table_name = table;
  for (const auto& [k, v] : base.query) c.server_query.emplace_back(k, v);
  return c;
}

// The DatabaseConnectionError's message, checking that the driver failure is nested inside.
std::string connection_failure(const ProcessLogsConfig& c) {
  try {
    // The worker is dropped at once, since only the exception matters. One that is not a
    // DatabaseConnectionError passes through this helper and fails the calling test.
    create_log_worker(c);
  } catch (const DatabaseConnectionError& e) {
    try {
      // Returns normally when `e` carries no nested exception, so reaching the next line means the
      // cause was lost.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause kept";
    } catch (const DbApiError&) {
    } catch (...) {
      ADD_FAILURE() << "the cause is not a database failure";
    }
    return e.what();
  }
  ADD_FAILURE() << "no DatabaseConnectionError";
  // The failure above does not stop the test; the empty text lets the caller's own checks run on.
  return {};
}

// Each value is one that a tidy-up would change: an empty password must not become an absent one,
// the spaces around the host stay, and the '=' in the database name is not split. The drivername
// "x" must give way to the one passed to settings().
TEST(MakeEngineUrl, TakesEverySettingUnchanged) {
  DatabaseUrl base{"x", "me", "", " h ", 1, "db=x", {{"b", "2"}, {"a", "1"}}};
  DatabaseUrl url = make_engine_url(settings("mssql+odbc", base, "t"));
  EXPECT_EQ(url.drivername, "mssql+odbc");
  EXPECT_EQ(url.username, "me");
  EXPECT_EQ(url.password, "");
  EXPECT_EQ(url.host, " h ");
  EXPECT_EQ(url.port, 1);
  EXPECT_EQ(url.database, "db=x");
  EXPECT_EQ(url.query, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// Every kind has its own worker, in the order of the kinds.
TEST(LogWorkerClasses, HoldEveryLogTypeInOrder) {
  // Fatal on purpose: the loop indexes LOG_WORKER_CLASSES up to the size of LOG_TYPES, and a
  // shorter table would be read past its end.
  ASSERT_EQ(LOG_WORKER_CLASSES.size(), LOG_TYPES.size());
  for (std::size_t i = 0; i < LOG_TYPES.size(); ++i) {
    const auto& [name, worker] = LOG_WORKER_CLASSES[i];
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(name, to_string(LOG_TYPES[i]));
    EXPECT_NE(worker.make, nullptr);
    EXPECT_FALSE(worker.name.empty());
  }
}

// The lookup is case-sensitive: "data" is found, while "Data" is refused and quoted in the error
// as given.
TEST(GetLogWorkerClass, KnowsTheTwoKinds) {
  EXPECT_EQ(get_log_worker_class("data").name, "DataLogWorker");
  EXPECT_EQ(get_log_worker_class("crossing_system_event").name, "CrossingSystemEventLogWorker");
  EXPECT_THROW_MSG(get_log_worker_class("Data"), marquetel::ValueError, "Unknown log type: Data");
}

TEST(ConnectionErrorMessage, PostgresqlHintsInTableOrder) {
  const DatabaseUrl pg{"postgresql", {}, {}, "h", {}, "d", {}};
  const DatabaseUrl ms{"mssql+odbc", {}, {}, "h", {}, "d", {}};
  // Holds the phrases of two hints. Only the pg_hba.conf hint may come out, so the order of the
  // hints decides, not how many of them match.
  const std::string both = "no pg_hba.conf entry ... password authentication failed";
  EXPECT_EQ(detail::connection_error_message(pg, both),
            "The PostgreSQL server has no pg_hba.conf entry allowing this host, user and "
            "database.\nOriginal error: " +
                both);
  EXPECT_EQ(detail::connection_error_message(pg, "FATAL: password authentication failed"),
            kHint4 + "\nOriginal error: FATAL: password authentication failed");
  // The same text under an SQL Server URL comes back unchanged: the hints belong to PostgreSQL
  // alone.
  EXPECT_EQ(detail::connection_error_message(ms, both), both);
  // A capital P is enough to miss the hint, and without a hint there is no "Original error" label
  // either.
  EXPECT_EQ(detail::connection_error_message(pg, "Password authentication failed"),
            "Password authentication failed");
  EXPECT_EQ(detail::connection_error_message(pg, "SSPI authentication failed for user"),
            "The PostgreSQL server rejected Windows (SSPI) authentication. Check the pg_hba.conf "
            "sspi entry and its user map, and that the Windows account maps to this role.\n"
            "Original error: SSPI authentication failed for user");
}

class CreateLogWorkerTest : public testing::ServerTest {};

TEST_P(CreateLogWorkerTest, BuildsTheWorkerOfTheConfiguredKind) {
  const std::string table = fresh_table("factory");
  ProcessLogsConfig c = settings(GetParam(), url_, table);
  auto data = create_log_worker(c);
  EXPECT_NE(dynamic_cast<DataLogWorker*>(data.get()), nullptr);
  // Both kinds use the same table name, so the first worker is closed and its table dropped before
  // the crossing worker makes its own.
  data->close();
  drop(table);
  c.logs_type = LogType::crossing_system_event;
  auto crossing = create_log_worker(c);
  EXPECT_NE(dynamic_cast<CrossingSystemEventLogWorker*>(crossing.get()), nullptr);
  EXPECT_EQ(crossing->get_db_rows_count(), 0);
}

TEST_P(CreateLogWorkerTest, WrongPasswordGetsTheHint) {
  ProcessLogsConfig c = settings(GetParam(), url_, "t");
  c.server_password = "wrong";
  const std::string msg = connection_failure(c);
  const std::string head = "Failed to connect to database '" + make_engine_url(c).render() +
                           "': " + kHint4 + "\nOriginal error: ";
  EXPECT_TRUE(msg.starts_with(head)) << msg;
  EXPECT_NE(msg.find("password authentication failed for user \"" + *url_.username + "\""),
            std::string::npos)
      << msg;
  // Searches the whole message, including the rendered URL and the server's text. A test server
  // whose host, user or database name contains "wrong" would fail here as well.
  EXPECT_EQ(msg.find("wrong"), std::string::npos) << "no password in the text";
}

TEST_P(CreateLogWorkerTest, RefusedPortGetsNoHint) {
  ProcessLogsConfig c = settings(GetParam(), url_, "t");
  c.server_port = 1;
  const std::string msg = connection_failure(c);
  EXPECT_TRUE(
      msg.starts_with("Failed to connect to database '" + make_engine_url(c).render() + "': "))
      << msg;
  EXPECT_NE(msg.find("Connection refused"), std::string::npos) << msg;
  // With no hint in front, the driver's text follows the URL directly, so the label must be
  // missing.
  EXPECT_EQ(msg.find("Original error"), std::string::npos) << msg;
}

TEST_P(CreateLogWorkerTest, MissingPasswordGetsTheHint) {
  ProcessLogsConfig c = settings(GetParam(), url_, "t");
  // Leaves the password absent, which is not the same as an empty one.
  c.server_password.reset();
  const std::string msg = connection_failure(c);
  EXPECT_TRUE(msg.starts_with("Failed to connect to database '" + make_engine_url(c).render() +
                              "': The PostgreSQL server asked for a password. For Windows (SSPI) "
                              "authentication, the server's pg_hba.conf needs an sspi entry "
                              "matching this host, user and database.\nOriginal error: "))
      << msg;
}

TEST_P(CreateLogWorkerTest, PasswordWithConnectionStringCharactersStaysAValue) {
  // Semicolons, braces and '=' have a meaning in ODBC connection strings, the quote and the
  // backslash in libpq's. Unescaped, they could end the value early or be read as further
  // settings.
  const std::string odd = "p;w}d={x} =UID=other;'q\\";
  // One role per transport, so that the two instances of this test do not drop or recreate each
  // other's.
  const std::string role = GetParam().ends_with("odbc") ? "odd_login_o" : "odd_login_l";
  admin_->execute("DROP ROLE IF EXISTS " + role, {}, "role");
  // CREATE ROLE takes no parameters: the server quotes the literal itself.
  admin_->query("SELECT set_config('korvane.pw', $1, false)", {odd}, {ColumnKind::kText}, "pw");
  // Reads the password back from the session setting, which works because set_config's `false`
  // keeps it beyond its own transaction and both statements run on `admin_`. format's %L then
  // quotes it as a literal.
  admin_->execute("DO $$BEGIN EXECUTE format('CREATE ROLE " + role +
                      " LOGIN PASSWORD %L', current_setting('korvane.pw')); END$$",
                  {}, "role");
  DatabaseUrl url = url_;
  url.username = role;
  url.password = odd;
  auto conn = Engine(url).connect();
  auto who = conn->query("SELECT current_user::text", {}, {ColumnKind::kText}, "who");
  EXPECT_EQ(std::get<std::string>(who.at(0).at(0)), role);
  conn.reset();
  // Shows that the server does check the password. If it let the role in without one, the login
  // above would prove nothing about the escaping.
  url.password = odd + "x";
  EXPECT_THROW(Engine(url).connect(), DbOperationalError);
}

// The server was reached but will not make the table (a type of that name, which is not a
// relation, is in the way): the message says that, not that the database could not be reached.
TEST_P(CreateLogWorkerTest, TableTheServerRefusesIsReportedAsSuch) {
  const std::string table = fresh_table("refused");
  const std::string quoted = Dialect(DialectKind::kPostgreSQL).quote_identifier(table);
  admin_->execute("DROP TYPE IF EXISTS " + quoted, {}, "drop type");
  // PostgreSQL gives every table a row type of the same name, so this enum blocks CREATE TABLE
  // although no relation has the name.
  admin_->execute("CREATE TYPE " + quoted + " AS ENUM ('x')", {}, "type");
  ProcessLogsConfig c = settings(GetParam(), url_, table);
  // The refused table is never made, so the same type stands in the way of both kinds in turn.
  for (LogType kind : {LogType::data, LogType::crossing_system_event}) {
    SCOPED_TRACE(to_string(kind));
    c.logs_type = kind;
    try {
      create_log_worker(c);
      ADD_FAILURE() << "no TableCreationError";
    } catch (const TableCreationError& e) {
      const std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with("Failed to create table '" + table + "' in database '" +
                                  make_engine_url(c).render() + "': "))
          << msg;
      EXPECT_NE(msg.find("type \"" + table + "\" already exists"), std::string::npos) << msg;
      try {
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause kept";
      } catch (const DbError& cause) {
        // 42710 is PostgreSQL's duplicate_object, which shows that the nested cause is the
        // server's own refusal.
        EXPECT_EQ(cause.sqlstate(), "42710");
      }
    }
  }
  admin_->execute("DROP TYPE " + quoted, {}, "drop type");
}

// The values become `server_driver` through settings(), and the password test picks its role by
// their "odbc" ending.
INSTANTIATE_TEST_SUITE_P(Transports, CreateLogWorkerTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

// Needs no server, as the driver manager fails before anything is sent. It does need a machine
// without the named driver and without a default one, or the original texts would differ.
TEST(CreateLogWorker, MissingOdbcDriverSaysWhichOne) {
  struct Case {
    std::string driver, original;
  };
  const std::string no_dsn =
      "[IM002] [unixODBC][Driver Manager]Data source name not found and no default driver "
      "specified";
  const Case cases[] = {
      {"", no_dsn},
      {"ODBC Driver 18 for SQL Server",
       "[01000] [unixODBC][Driver Manager]Can't open lib 'ODBC Driver 18 for SQL Server' : file "
       "not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.driver);
    DatabaseUrl base{"", "sa", "pw", "127.0.0.1", std::nullopt, "logs", {}};
    // Without this entry the driver manager has no driver to look for, and the message names it
    // "Unknown".
    if (!k.driver.empty()) base.query["driver"] = k.driver;
    ProcessLogsConfig c = settings("mssql+odbc", base, "t");
    EXPECT_EQ(connection_failure(c),
              "Failed to connect to database '" + make_engine_url(c).render() + "': ODBC driver '" +
                  (k.driver.empty() ? "Unknown" : k.driver) +
                  "' is not installed on this system.\nPlease install the driver or update your "
                  "config to use an available driver.\nOriginal error: " +
                  k.original);
  }
  // The same failure on a PostgreSQL URL gets neither the ODBC text nor a hint.
  DatabaseUrl base{"", "u", std::nullopt, "127.0.0.1", std::nullopt, "db", {}};
  ProcessLogsConfig c = settings("postgresql+odbc", base, "t");
  EXPECT_EQ(connection_failure(c),
            "Failed to connect to database 'postgresql+odbc://u@127.0.0.1/db': " + no_dsn);
}

// The exception must arrive as its own type; wrapped in a DatabaseConnectionError it would not
// match.
TEST(CreateLogWorker, UnsupportedDriverIsNotAConnectionFailure) {
  DatabaseUrl base{"", "u", "p", "127.0.0.1", std::nullopt, "db", {}};
  EXPECT_THROW(create_log_worker(settings("mysql", base, "t")), UnsupportedDriverError);
}

}  // namespace
}  // namespace korvane::db
