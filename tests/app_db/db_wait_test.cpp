// What bounds a wait for the database and what a URL may show: secret driver options hidden in
// the text form, the connect timeout handed to each transport, and a connect to a server that
// never answers ending with an operational failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "email_test_support.hpp"
#include "expect_throw_msg.hpp"
#include "korvane/db/database.hpp"

namespace korvane::db {
namespace {

TEST(DatabaseUrl, TextFormHidesSecretOptions) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {"password", "password=***"},
      {"sslpassword", "sslpassword=***"},
      {"PWD", "PWD=***"},
      {"Password", "Password=***"},
      {"client_secret", "client_secret=***"},
      {"AccessToken", "AccessToken=***"},
      {"LegacyPwdHint", "LegacyPwdHint=***"},
      {"sslmode", "sslmode=a%26b+%3Dc"},  // not a secret: shown form-encoded as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    DatabaseUrl url{"postgresql", "u", "pw", "h", std::nullopt, "db", {{c.key, "a&b =c"}}};
    EXPECT_EQ(url.render(), "postgresql://u:***@h/db?" + c.shown);
  }
}

std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>>& params,
                                   const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : params)
    if (k == key) out.push_back(v);
  return out;
}

TEST(ConnectTimeout, ThirtySecondsUnlessTheQuerySetsOne) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string libpq;
    long odbc;
    const char* why;
  };
  const Case cases[] = {
      {{}, "30", 30, "none given"},
      {{{"sslmode", "disable"}}, "30", 30, "other options only"},
      {{{"connect_timeout", "5"}}, "5", 5, "given"},
      {{{"connect_timeout", " 7 "}}, " 7 ", 7, "given with blanks"},
      {{{"connect_timeout", "0"}}, "0", 0, "no limit, as asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DatabaseUrl url{"postgresql", "u", "pw", "h", 5432, "db", c.query};
    EXPECT_EQ(values_of(detail::libpq_connection_params(url), "connect_timeout"),
              std::vector<std::string>{c.libpq});
    EXPECT_EQ(detail::odbc_login_timeout(url), c.odbc);
  }
}

TEST(ConnectTimeout, NonIntegerIsRefusedBeforeAnyContact) {
  DatabaseUrl url{"postgresql+libpq", {}, {}, "127.0.0.1", 1, "db", {{"connect_timeout", "5s"}}};
  const std::string msg = "invalid integer value \"5s\" for connection option \"connect_timeout\"";
  EXPECT_THROW_MSG(Engine(url).connect(), DbInterfaceError, msg);
  url.drivername = "postgresql+odbc";
  EXPECT_THROW_MSG(Engine(url).connect(), DbInterfaceError, msg);
}

// A server that takes the connection and says nothing: the connect gives up after the timeout.
class SilentServerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SilentServerTest, ConnectEndsAfterTheTimeout) {
  email_test::SilentListener silent;
  DatabaseUrl url{
      GetParam(), "u", "pw", "127.0.0.1", silent.port(), "db", {{"connect_timeout", "1"}}};
  if (GetParam().ends_with("odbc")) url.query["driver"] = "PostgreSQL Unicode";
  try {
    Engine(url).connect();
    ADD_FAILURE() << "connected to a silent server";
  } catch (const DbOperationalError& e) {
    EXPECT_NE(e.driver_message().find("timeout expired"), std::string::npos) << e.what();
    EXPECT_NE(e.driver_message().find(std::to_string(silent.port())), std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SilentServerTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         [](const auto& info) {
                           return info.param.ends_with("odbc") ? "odbc" : "libpq";
                         });

}  // namespace
}  // namespace korvane::db
