// Tests of what needs no server: stored forms of time stamps and site ids, the rounding of
// readings, the URL's text form, the ODBC connection string, and the SQL Server dialect's
// statements (no SQL Server is at hand, so its SQL is checked as text).
#include "korvane/db/database.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/database_detail.hpp"
#include "db/sql_log_worker_detail.hpp"
#include "expect_throw_msg.hpp"
#include "korvane/db/log_data_processor.hpp"
#include "korvane/db/sql_log_worker.hpp"

namespace korvane::db {
namespace {

using marquetel::Timestamp;
using marquetel::Zone;

TEST(NormalizeDatetime, GivesTheInstantAsNaiveUtc) {
  struct Case {
    Timestamp in;
    Timestamp want;
    const char* why;
  };
  const Timestamp naive = Timestamp::from_fields(2024, 3, 10, 7, 30, 0, 123456);
  const Case cases[] = {
      {naive, naive, "naive is taken as UTC already"},
      {Timestamp::from_fields(2024, 3, 10, 7, 30, 0, 0, Zone::load("Etc/GMT+5")),
       Timestamp::from_fields(2024, 3, 10, 12, 30), "fixed offset -05:00"},
      {Timestamp::from_fields(2024, 3, 10, 7, 30, 0, 5, Zone::utc()),
       Timestamp::from_fields(2024, 3, 10, 7, 30, 0, 5), "UTC only loses its zone"},
      {Timestamp::from_fields(2024, 7, 1, 12, 0, 0, 0, Zone::load("US/Eastern")),
       Timestamp::from_fields(2024, 7, 1, 16, 0), "daylight saving in force"},
      {Timestamp::from_fields(2024, 3, 10, 2, 30, 0, 0, Zone::load("US/Eastern")),
       Timestamp::from_fields(2024, 3, 10, 7, 30), "skipped hour: offset before the change"},
      {Timestamp::from_fields(2024, 11, 3, 1, 30, 0, 0, Zone::load("US/Eastern")),
       Timestamp::from_fields(2024, 11, 3, 5, 30), "repeated hour: offset before the change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Timestamp got = normalize_datetime_to_naive_utc(c.in);
    EXPECT_FALSE(got.is_aware());
    EXPECT_EQ(got.isoformat(), c.want.isoformat());
  }
}

TEST(CreateLocationId, JoinsTheTextsUnchanged) {
  EXPECT_EQ(create_location_id("0123", "4567"), "01234567");
  EXPECT_EQ(create_location_id("NONE", "NONE"), "NONENONE");
  EXPECT_EQ(create_location_id("", ""), "");
  EXPECT_EQ(create_location_id("ab ", "Cd"), "ab Cd");
}

TEST(RoundTo10Places, MatchesCorrectlyRoundedDecimal) {
  struct Case {
    double in;
    double want;
    const char* why;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.00048828125, 0.0004882812, "exact tie goes to the even digit"},
      {13.60769310125, 13.6076931012, "near tie decided by the binary value"},
      {1.00000000001, 1.0, "below the tenth place"},
      {1e300, 1e300, "huge values do not overflow"},
      {inf, inf, "infinity stays"},
      {-inf, -inf, "negative infinity stays"},
      {123.45678901234, 123.4567890123, "plain rounding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(round_to_10_places(c.in), c.want);
  }
  EXPECT_TRUE(std::isnan(round_to_10_places(std::nan(""))));
  const double tiny = round_to_10_places(-1.5e-11);
  EXPECT_EQ(tiny, 0.0);
  EXPECT_TRUE(std::signbit(tiny));
}

// The obviously right route, to check the fast one against: glibc prints the exact binary value
// correctly rounded (ties to even) and strtod reads back the nearest double.
double round_by_text(double x) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.10f", x);
  return std::strtod(buf, nullptr);
}

TEST(RoundTo10Places, AgreesWithTheDecimalTextNearTiesAndOnThem) {
  std::vector<double> xs;
  // Odd multiples of 2^-11 end in 5 at the eleventh place: exact ties, both ways to even.
  for (int j = 1; j < 2'000'000; j += 2) xs.push_back(j / 2048.0);
  // Readings as the logs write them: a few decimals.
  for (int n = 0; n < 200'000; ++n) xs.push_back(n / 100.0);
  // Halfway points at the tenth place in every decade of the fast range and beyond it, and the
  // doubles on each side of them.
  std::mt19937_64 gen(20240101);
  for (int i = 0; i < 300'000; ++i) {
    const double magnitude = std::pow(10.0, static_cast<int>(gen() % 18) - 11);
    const double k =
        std::floor(std::ldexp(static_cast<double>(gen() >> 11), -53) * magnitude * 1e10);
    const double half = (k + 0.5) / 1e10;
    xs.insert(xs.end(), {half, std::nextafter(half, 0.0), std::nextafter(half, 1e300),
                         std::ldexp(static_cast<double>(gen() >> 11), -53) * magnitude});
  }
  xs.insert(xs.end(), {4.0e5, std::nextafter(4.0e5, 0.0), 1e-200, std::nextafter(1e-200, 0.0),
                       5e-11, std::nextafter(5e-11, 1.0), std::nextafter(5e-11, 0.0)});
  int failures = 0;
  for (double x : xs)
    for (double v : {x, -x}) {
      const double got = round_to_10_places(v);
      const double want = round_by_text(v);
      if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want) &&
          ++failures <= 5)
        ADD_FAILURE() << std::hexfloat << v << ": " << got << " != " << want;
    }
  EXPECT_EQ(failures, 0);
}

TEST(Signature, ReadingsFlagsAndTimesMatchTheirStoredForms) {
  using W = CrossingSystemEventLogWorker;
  using R = marquetel::XP4PredictorRow;
  R base;
  base.date_time = Timestamp::from_fields(2024, 3, 10, 12, 0, 0).with_zone(Zone::utc());
  base.ap12 = false;
  base.tk1rx = 0.0;
  base.tk4ph = std::nan("");
  const W::SignatureSet set = {W::signature_of(base)};
  const auto probe = [&](auto member, auto value) {
    R r = base;
    r.*member = value;
    return set.count(W::signature_of(r));
  };
  EXPECT_EQ(probe(&R::tk1rx, -0.0), 1u);
  EXPECT_EQ(probe(&R::tk1rx, 1e-11), 1u) << "rounds to zero";
  EXPECT_EQ(probe(&R::tk4ph, -std::nan("")), 1u) << "any NaN";
  EXPECT_EQ(probe(&R::tk1rx, 1.0), 0u);
  EXPECT_EQ(probe(&R::tk1rx, std::nullopt), 0u) << "an empty reading is not 0";
  EXPECT_EQ(probe(&R::tk4ph, std::nullopt), 0u) << "an empty reading is not NaN";
  EXPECT_EQ(probe(&R::ap12, std::nullopt), 0u) << "an empty flag is not false";
  EXPECT_EQ(probe(&R::ap12, true), 0u);
  EXPECT_EQ(probe(&R::date_time, base.date_time.in_zone(Zone::load("US/Eastern"))), 1u)
      << "the same instant in another zone";
  EXPECT_EQ(probe(&R::date_time, base.date_time.plus_micros(1)), 0u);
}

TEST(DatabaseUrl, TextFormHidesThePassword) {
  struct Case {
    DatabaseUrl url;
    const char* want;
  };
  const Case cases[] = {
      {{"postgresql", "korvane", "s3cret", "db.local", 5432, "datalogdb", {}},
       "postgresql://korvane:***@db.local:5432/datalogdb"},
      {{"postgresql", std::nullopt, std::nullopt, "::1", std::nullopt, "db", {}},
       "postgresql://[::1]/db"},
      {{"postgresql", std::nullopt, "pw", "h", std::nullopt, "db", {}}, "postgresql://h/db"},
      {{"postgresql", "user", "", "h", std::nullopt, "db", {}}, "postgresql://user:***@h/db"},
      {{"postgresql", "a b+c@d/é", std::nullopt, "h", std::nullopt, "db", {}},
       "postgresql://a b+c%40d%2F%C3%A9@h/db"},
      {{"mssql+odbc",
        std::nullopt,
        std::nullopt,
        "COMP-NAME\\SQLEXPRESS01",
        std::nullopt,
        "logs",
        {{"driver", "ODBC Driver 18 for SQL Server"}, {"TrustServerCertificate", "yes"}}},
       "mssql+odbc://COMP-NAME\\SQLEXPRESS01/logs?TrustServerCertificate=yes&driver=ODBC+Driver+"
       "18+for+SQL+Server"},
      {{"postgresql", std::nullopt, std::nullopt, "h", std::nullopt, "db", {{"k", "a+b&c=d"}}},
       "postgresql://h/db?k=a%2Bb%26c%3Dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.url.render(), c.want);
  }
}

TEST(DatabaseUrl, BackendIsTheTextBeforeTheFirstPlus) {
  DatabaseUrl url{"mssql+odbc+x", {}, {}, "h", {}, "d", {}};
  EXPECT_EQ(url.backend_name(), "mssql");
  EXPECT_EQ(url.driver(), "odbc+x");
  url.drivername = "postgresql";
  EXPECT_EQ(url.backend_name(), "postgresql");
  EXPECT_EQ(url.driver(), "");
}

TEST(Engine, RefusesUnknownDriversWithoutContact) {
  for (const char* name : {"mysql", "mssql+pyodbc", "postgresql+odbcx", "sqlite", ""}) {
    SCOPED_TRACE(name);
    DatabaseUrl url{name, {}, {}, "h", {}, "d", {}};
    EXPECT_THROW_MSG(Engine{url}, UnsupportedDriverError,
                     "Unsupported database driver '" + std::string(name) +
                         "': use postgresql, postgresql+libpq, postgresql+odbc, mssql or "
                         "mssql+odbc");
  }
  for (const char* name :
       {"postgresql", "postgresql+libpq", "postgresql+odbc", "mssql", "mssql+odbc"}) {
    DatabaseUrl url{name, {}, {}, "h", {}, "d", {}};
    EXPECT_NO_THROW(Engine{url}) << name;
  }
}

TEST(OdbcConnectionString, ValuesCannotAddAttributes) {
  DatabaseUrl url{"mssql+odbc",
                  "sa",
                  "x;Trusted_Connection=yes}",
                  "srv\\inst",
                  1433,
                  "logs",
                  {{"driver", "ODBC Driver 18 for SQL Server"}, {"Encrypt", "no"}}};
  EXPECT_EQ(odbc_connection_string(url),
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=srv\\inst,1433;DATABASE=logs;UID=sa;"
            "PWD={x;Trusted_Connection=yes}}};Encrypt=no;");
}

TEST(OdbcConnectionString, LoginWithoutUserIsTrustedOrTheNamedMethod) {
  DatabaseUrl url{"mssql", std::nullopt, std::nullopt, "srv", std::nullopt, "logs", {}};
  EXPECT_EQ(odbc_connection_string(url), "SERVER=srv;DATABASE=logs;Trusted_Connection=Yes;");
  url.query = {{"authentication", "ActiveDirectoryIntegrated"}, {"driver", "D"}};
  EXPECT_EQ(odbc_connection_string(url),
            "DRIVER={D};SERVER=srv;DATABASE=logs;Authentication=ActiveDirectoryIntegrated;");
  url.query = {{"bad;key", "v"}};
  EXPECT_THROW_MSG(odbc_connection_string(url), DbInterfaceError,
                   "Invalid ODBC connection attribute name 'bad;key'");
}

// psqlODBC rolls back the whole transaction on an error, without a savepoint before every
// statement, and writes no log file, unless the settings choose otherwise (in any letter case);
// SQL Server's drivers have no such keywords.
TEST(OdbcConnectionString, PostgreSqlDefaultsUnlessTheSettingsSayOtherwise) {
  struct Case {
    const char* backend;
    std::map<std::string, std::string> query;
    const char* expected;
  };
  const Case cases[] = {
      {"postgresql+odbc", {}, "SERVER=h;DATABASE=d;Protocol=7.4-1;CommLog=0;Debug=0;"},
      {"postgresql+odbc",
       {{"Protocol", "7.4-2"}},
       "SERVER=h;DATABASE=d;Protocol=7.4-2;CommLog=0;Debug=0;"},
      {"postgresql+odbc",
       {{"protocol", "7.4-0"}},
       "SERVER=h;DATABASE=d;protocol=7.4-0;CommLog=0;Debug=0;"},
      {"postgresql+odbc",
       {{"COMMLOG", "1"}, {"debug", "1"}},
       "SERVER=h;DATABASE=d;COMMLOG=1;debug=1;Protocol=7.4-1;"},
      {"postgresql+odbc",
       {{"Debug", "1"}},
       "SERVER=h;DATABASE=d;Debug=1;Protocol=7.4-1;CommLog=0;"},
      {"mssql+odbc", {}, "SERVER=h;DATABASE=d;Trusted_Connection=Yes;"},
  };
  for (const Case& c : cases) {
    DatabaseUrl url{c.backend, std::nullopt, std::nullopt, "h", std::nullopt, "d", c.query};
    EXPECT_EQ(odbc_connection_string(url), c.expected) << c.backend;
  }
}

TEST(Dialect, QuotesEveryTableNameAndEscapesTheQuote) {
  const Dialect pg(DialectKind::kPostgreSQL);
  const Dialect ms(DialectKind::kSqlServer);
  struct Case {
    std::string name, pg, ms;
  };
  const Case cases[] = {
      {"data_logs", "\"data_logs\"", "[data_logs]"},
      {"DataLogs", "\"DataLogs\"", "[DataLogs]"},
      {"order", "\"order\"", "[order]"},
      {"evt\"log", "\"evt\"\"log\"", "[evt\"log]"},
      {"a]b", "\"a]b\"", "[a]]b]"},
      {"x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\"", "[x\"; DROP TABLE t; --]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pg.quote_identifier(c.name), c.pg);
    EXPECT_EQ(ms.quote_identifier(c.name), c.ms);
  }
  EXPECT_THROW_MSG(pg.quote_identifier(std::string("a\0b", 3)), marquetel::ValueError,
                   "A table name cannot contain a NUL character");
}

// The text key columns compare by their bytes, as on PostgreSQL, so that names differing only in
// letter case are two keys whatever the database's collation.
TEST(SqlServerDialect, CreatesBothTablesWithItsTypes) {
  const Dialect ms(DialectKind::kSqlServer);
  const std::string data_log = ms.create_table_sql(detail::data_log_table("DataLog"));
  EXPECT_EQ(data_log,
            "CREATE TABLE [DataLog] (loc_id VARCHAR(8) COLLATE Latin1_General_100_BIN2 NOT NULL, "
            "loc_ip VARCHAR(15) COLLATE Latin1_General_100_BIN2 NOT NULL, "
            "date_time DATETIME NOT NULL, "
            "var_name VARCHAR(50) COLLATE Latin1_General_100_BIN2 NOT NULL, var_state BIT NULL, "
            "is_end_of_log BIT NOT NULL, PRIMARY KEY (loc_id, loc_ip, date_time, var_name))");
  std::string crossing = ms.create_table_sql(detail::crossing_system_event_table("evt"));
  EXPECT_TRUE(crossing.starts_with(
      "CREATE TABLE [evt] (pk_id INTEGER NOT NULL IDENTITY, "
      "loc_id VARCHAR(8) COLLATE Latin1_General_100_BIN2 NOT NULL, "
      "loc_ip VARCHAR(15) COLLATE Latin1_General_100_BIN2 NOT NULL, date_time DATETIME NOT NULL, "
      "isl1 BIT NULL, isl2 BIT NULL, "))
      << crossing;
  const auto collations = [](const std::string& sql) {
    std::size_t n = 0;
    for (auto at = sql.find("COLLATE"); at != std::string::npos; at = sql.find("COLLATE", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(collations(data_log), 3u);
  EXPECT_EQ(collations(crossing), 2u);
  EXPECT_EQ(Dialect(DialectKind::kPostgreSQL)
                .create_table_sql(detail::data_log_table("t"))
                .find("COLLATE"),
            std::string::npos);
  EXPECT_TRUE(crossing.ends_with(
      "ap12 BIT NULL, tk1rx FLOAT NULL, tk1ph FLOAT NULL, tk2rx FLOAT NULL, tk2ph FLOAT NULL, "
      "tk3rx FLOAT NULL, tk3ph FLOAT NULL, tk4rx FLOAT NULL, tk4ph FLOAT NULL, "
      "PRIMARY KEY (pk_id))"))
      << crossing;
  EXPECT_EQ(ms.count_sql(detail::data_log_table("t")), "SELECT COUNT_BIG(*) FROM [t]");
  EXPECT_EQ(ms.table_exists_sql("?"),
            "SELECT 1 FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME() AND "
            "TABLE_NAME = ?");
  EXPECT_EQ(ms.table_exists_param(detail::data_log_table("a]b")), "a]b");
}

// The crossing table written out column by column, independently of the predictor row's field
// table it is derived from: a field renamed, dropped, moved or retyped in the library shows here
// (no server needed) instead of as a column that a load never fills.
TEST(CrossingTable, IsTheOneTheLoadsExpect) {
  auto describe = [](const Column& c) {
    const char* kinds[] = {"boolean", "integer", "float", "text", "timestamp"};  // ColumnKind order
    return c.name + " " + kinds[static_cast<int>(c.kind)] + " " + std::to_string(c.length) +
           (c.nullable ? " null" : " not-null") + (c.primary_key ? " key" : "") +
           (c.autoincrement ? " numbered" : "");
  };
  std::vector<std::string> want = {"pk_id integer 0 not-null key numbered",
                                   "loc_id text 8 not-null", "loc_ip text 15 not-null",
                                   "date_time timestamp 0 not-null"};
  for (const auto& [prefix, n] :
       {std::pair{"isl", 4}, {"mdr", 12}, {"aux", 12}, {"cwe", 12}, {"ap", 12}})
    for (int i = 1; i <= n; ++i) want.push_back(prefix + std::to_string(i) + " boolean 0 null");
  for (int i = 1; i <= 4; ++i)
    for (const char* s : {"rx", "ph"})
      want.push_back("tk" + std::to_string(i) + s + " float 0 null");
  const TableDef table = detail::crossing_system_event_table("evt");
  std::vector<std::string> got;
  for (const Column& c : table.columns) got.push_back(describe(c));
  EXPECT_EQ(got, want);
  ASSERT_EQ(table.indexes.size(), 1u);
  EXPECT_EQ(table.indexes[0].name, "evt_site_time_idx");
  EXPECT_EQ(table.indexes[0].columns, (std::vector<std::string>{"loc_id", "loc_ip", "date_time"}));
}

// A field table that no longer fits the table and the signature is refused with what is wrong,
// before any worker exists, rather than storing NULLs in a column nothing fills.
TEST(CrossingTable, FieldTableThatNoLongerFitsIsRefused) {
  using R = marquetel::XP4PredictorRow;
  using Fields = std::vector<marquetel::FieldDef<R>>;
  auto without = [](std::string_view name) {
    Fields f = R::fields();
    std::erase_if(f, [&](const auto& d) { return d.name == name; });
    return f;
  };
  auto changed = [](std::string_view name, auto change) {
    Fields f = R::fields();
    for (auto& d : f)
      if (d.name == name) change(d);
    return f;
  };
  auto renamed = [&](std::string_view name, std::string_view to) {
    return changed(name, [to](auto& d) { d.name = to; });
  };
  struct Case {
    Fields fields;
    std::string message;
    const char* why;
  };
  const Case cases[] = {
      {without("ap12"), "51 flags and 8 readings, not 52 and 8", "a flag dropped"},
      {changed("isl1", [](auto& d) { d.member = &R::tk1rx; }),
       "51 flags and 9 readings, not 52 and 8", "a flag that now reads a double"},
      {renamed("isl2", "isl1"), "two columns named isl1", "two fields of one name"},
      {renamed("mdr1", "loc_ip"), "two columns named loc_ip", "a field named as a site column"},
      {renamed("tk1rx", "pk_id"), "two columns named pk_id", "a field named as the key"},
      {without("date_time"), "no field holds date_time", "date_time missing"},
      {changed("aux3", [](auto& d) { d.member = &R::date_time; }), "two fields hold date_time",
       "date_time twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW_MSG(detail::crossing_columns(c.fields), std::logic_error,
                     "crossing table and XP4PredictorRow disagree: " + c.message);
  }
}

TEST(Dialect, CreatesAMissingTableAndTakesTransactionLocks) {
  const Dialect pg(DialectKind::kPostgreSQL);
  const Dialect ms(DialectKind::kSqlServer);
  const TableDef table = detail::data_log_table("a]b");
  EXPECT_EQ(pg.create_missing_table_sql(table, "$1"),
            "CREATE TABLE IF NOT EXISTS" + pg.create_table_sql(table).substr(12));
  EXPECT_TRUE(pg.create_missing_table_params(table).empty());
  EXPECT_EQ(ms.create_missing_table_sql(table, "?"),
            "IF OBJECT_ID(?, 'U') IS NULL " + ms.create_table_sql(table));
  EXPECT_EQ(ms.create_missing_table_params(table), std::vector<Value>{std::string("[a]]b]")});

  const std::uint64_t key = 0xfedcba9876543210ULL;
  EXPECT_EQ(pg.transaction_lock_sql(key, "$1"), "SELECT pg_advisory_xact_lock(CAST($1 AS BIGINT))");
  // PostgreSQL's bigint is signed: a key with the top bit set wraps around.
  EXPECT_EQ(pg.transaction_lock_params(key), std::vector<Value>{std::int64_t{-0x123456789abcdf0}});
  // SQL Server's lock batch has no parameter: the lock's name is in its text.
  EXPECT_EQ(ms.transaction_lock_sql(key, "?"),
            "SET NOCOUNT ON; IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION; IF @@TRANCOUNT > 1 "
            "COMMIT TRANSACTION; END; "
            "DECLARE @lock_result INT; EXEC @lock_result = sp_getapplock @Resource = "
            "'korvane:fedcba9876543210', "
            "@LockMode = 'Exclusive', @LockOwner = 'Transaction', @LockTimeout = -1; "
            "SET NOCOUNT OFF; "
            "IF @lock_result < 0 RAISERROR('sp_getapplock refused the lock (%d)', 16, 1, "
            "@lock_result)");
  EXPECT_TRUE(ms.transaction_lock_params(key).empty());
}

// Microsoft's drivers in manual-commit mode open a transaction only at certain statements, none of
// which precedes sp_getapplock in the lock batch, and sp_getapplock refuses a transaction's lock
// outside one. The batch a load and a table creation start with must open it first, silence row
// counts before anything can report one, and leave the session's row counts as it found them. A
// refusal is the batch's last statement: a failure before the end of a batch may be reported as
// a success with information, the last one's never.
TEST(SqlServerDialect, LockBatchOpensItsTransactionFirst) {
  const std::string sql = Dialect(DialectKind::kSqlServer).transaction_lock_sql(1, "?");
  const auto at = [&sql](std::string_view text) {
    const std::size_t pos = sql.find(text);
    EXPECT_NE(pos, std::string::npos) << text;
    return pos;
  };
  EXPECT_EQ(at("SET NOCOUNT ON;"), 0u);
  EXPECT_LT(at("BEGIN TRANSACTION"), at("sp_getapplock"));
  // Under IMPLICIT_TRANSACTIONS ON, BEGIN TRANSACTION opens two; the inner one is closed again.
  EXPECT_LT(at("BEGIN TRANSACTION"), at("IF @@TRANCOUNT > 1 COMMIT TRANSACTION"));
  EXPECT_LT(at("IF @@TRANCOUNT > 1 COMMIT TRANSACTION"), at("sp_getapplock"));
  EXPECT_LT(at("SET NOCOUNT OFF"), at("RAISERROR"));
  EXPECT_TRUE(
      sql.ends_with("RAISERROR('sp_getapplock refused the lock (%d)', 16, 1, @lock_result)"))
      << sql;
}

// SQL Server's DATETIME keeps the time of day in steps of 1/300 s and shows them as .000, .003
// and .007 after the tens of milliseconds; a value is rounded to the millisecond and then to the
// nearest step, halves up (Microsoft's documented examples: .990 and .991 to .990, .992 to .994
// to .993, .995 to .998 to .997, .999 to the next second). What a load keys on must be exactly
// what the table ends up holding.
TEST(Dialect, StoredTimestampIsTheDatetimeStepOnSqlServer) {
  const Dialect ms(DialectKind::kSqlServer);
  const Dialect pg(DialectKind::kPostgreSQL);
  struct Case {
    Timestamp in;
    Timestamp want;
    const char* why;
  };
  auto t = [](int y, int mo, int d, int h, int mi, int s, int us) {
    return Timestamp::from_fields(y, mo, d, h, mi, s, us);
  };
  const Case cases[] = {
      {t(2024, 5, 6, 12, 34, 56, 0), t(2024, 5, 6, 12, 34, 56, 0), ".000"},
      {t(2024, 5, 6, 12, 34, 56, 1'000), t(2024, 5, 6, 12, 34, 56, 0), ".001"},
      {t(2024, 5, 6, 12, 34, 56, 2'000), t(2024, 5, 6, 12, 34, 56, 3'000), ".002"},
      {t(2024, 5, 6, 12, 34, 56, 3'000), t(2024, 5, 6, 12, 34, 56, 3'000), ".003"},
      {t(2024, 5, 6, 12, 34, 56, 4'000), t(2024, 5, 6, 12, 34, 56, 3'000), ".004"},
      {t(2024, 5, 6, 12, 34, 56, 5'000), t(2024, 5, 6, 12, 34, 56, 7'000), ".005: half goes up"},
      {t(2024, 5, 6, 12, 34, 56, 6'000), t(2024, 5, 6, 12, 34, 56, 7'000), ".006"},
      {t(2024, 5, 6, 12, 34, 56, 7'000), t(2024, 5, 6, 12, 34, 56, 7'000), ".007"},
      {t(2024, 5, 6, 12, 34, 56, 8'000), t(2024, 5, 6, 12, 34, 56, 7'000), ".008"},
      {t(2024, 5, 6, 12, 34, 56, 9'000), t(2024, 5, 6, 12, 34, 56, 10'000), ".009"},
      {t(2024, 5, 6, 12, 34, 56, 789'000), t(2024, 5, 6, 12, 34, 56, 790'000), ".789"},
      {t(2024, 5, 6, 12, 34, 56, 990'000), t(2024, 5, 6, 12, 34, 56, 990'000), ".990"},
      {t(2024, 5, 6, 12, 34, 56, 991'000), t(2024, 5, 6, 12, 34, 56, 990'000), ".991"},
      {t(2024, 5, 6, 12, 34, 56, 992'000), t(2024, 5, 6, 12, 34, 56, 993'000), ".992"},
      {t(2024, 5, 6, 12, 34, 56, 994'000), t(2024, 5, 6, 12, 34, 56, 993'000), ".994"},
      {t(2024, 5, 6, 12, 34, 56, 995'000), t(2024, 5, 6, 12, 34, 56, 997'000), ".995"},
      {t(2024, 5, 6, 12, 34, 56, 996'000), t(2024, 5, 6, 12, 34, 56, 997'000), ".996"},
      {t(2024, 5, 6, 12, 34, 56, 998'000), t(2024, 5, 6, 12, 34, 56, 997'000), ".998"},
      {t(2024, 5, 6, 12, 34, 56, 999'000), t(2024, 5, 6, 12, 34, 57, 0), ".999: next second"},
      {t(2024, 5, 6, 12, 34, 56, 1'499), t(2024, 5, 6, 12, 34, 56, 0), "to the ms first: .001"},
      {t(2024, 5, 6, 12, 34, 56, 1'500), t(2024, 5, 6, 12, 34, 56, 3'000), "to the ms first: .002"},
      {t(2024, 5, 6, 12, 34, 56, 4'499), t(2024, 5, 6, 12, 34, 56, 3'000), ".004499 is .004"},
      {t(2024, 5, 6, 12, 34, 56, 4'500), t(2024, 5, 6, 12, 34, 56, 7'000), ".0045 is .005"},
      {t(2024, 5, 6, 12, 34, 56, 998'500), t(2024, 5, 6, 12, 34, 57, 0), ".9985 is .999"},
      {t(2024, 5, 6, 23, 59, 59, 999'000), t(2024, 5, 7, 0, 0, 0, 0), "midnight"},
      {t(2024, 12, 31, 23, 59, 59, 999'700), t(2025, 1, 1, 0, 0, 0, 0), "new year"},
      {t(2024, 2, 28, 23, 59, 59, 999'000), t(2024, 2, 29, 0, 0, 0, 0), "into a leap day"},
      {t(2024, 2, 29, 23, 59, 59, 999'000), t(2024, 3, 1, 0, 0, 0, 0), "out of a leap day"},
      {t(2024, 2, 29, 12, 0, 0, 5'000), t(2024, 2, 29, 12, 0, 0, 7'000), "on a leap day"},
      {t(1900, 1, 1, 0, 0, 0, 5'000), t(1900, 1, 1, 0, 0, 0, 7'000), "before 1970"},
      {t(1969, 12, 31, 23, 59, 59, 999'000), t(1970, 1, 1, 0, 0, 0, 0), "into 1970"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Timestamp got = ms.stored_timestamp(c.in);
    EXPECT_EQ(got.isoformat(), c.want.isoformat());
    EXPECT_EQ(ms.stored_timestamp(got).isoformat(), got.isoformat()) << "a step stays put";
    EXPECT_EQ(pg.stored_timestamp(c.in).isoformat(), c.in.isoformat()) << "microseconds kept";
  }
  const Timestamp zoned =
      Timestamp::from_fields(2024, 5, 6, 12, 0, 0, 1'000, marquetel::Zone::load("US/Eastern"));
  EXPECT_EQ(ms.stored_timestamp(zoned).isoformat(), "2024-05-06T12:00:00-04:00") << "zone kept";

  // Every millisecond of a second: steps only, in order, none further from its input than half a
  // step and the third of a millisecond by which a step's shown form differs from it.
  Timestamp previous = ms.stored_timestamp(t(2024, 5, 6, 0, 0, 0, 0));
  for (int milli = 0; milli < 1000; ++milli) {
    const Timestamp in = t(2024, 5, 6, 0, 0, 0, milli * 1000);
    const Timestamp got = ms.stored_timestamp(in);
    const std::int64_t shown = got.wall_micros() / 1000 % 10;
    EXPECT_TRUE(shown == 0 || shown == 3 || shown == 7) << milli;
    EXPECT_GE(got, previous) << milli;
    EXPECT_LE(std::llabs(micros_between(got, in)), 2'000) << milli;
    previous = got;
  }
}

TEST(Dialect, SqlServerFloatHoldsOnlyFiniteValues) {
  const Dialect ms(DialectKind::kSqlServer);
  const Dialect pg(DialectKind::kPostgreSQL);
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {std::nan(""), inf, -inf}) {
    EXPECT_FALSE(ms.can_store_float(x)) << x;
    EXPECT_TRUE(pg.can_store_float(x)) << x;
  }
  for (double x : {0.0, -0.0, 1e308, -4.9406564584124654e-324}) {
    EXPECT_TRUE(ms.can_store_float(x)) << x;
    EXPECT_TRUE(pg.can_store_float(x)) << x;
  }
}

// Every run, build and platform must derive the same key, or two runs would not exclude each
// other; keys of different tables and sites differ.
TEST(LockKeys, AreFixedAndTellTablesAndSitesApart) {
  EXPECT_EQ(detail::site_lock_key("logs", "10.0.0.1", "ABCD"), 0x64c99f7b03814083ULL);
  EXPECT_EQ(detail::create_table_lock_key("logs"), 0x8e09538081949578ULL);
  const std::uint64_t keys[] = {
      detail::site_lock_key("logs", "10.0.0.1", "ABCD"),
      detail::site_lock_key("Logs", "10.0.0.1", "ABCD"),
      detail::site_lock_key("other", "10.0.0.1", "ABCD"),
      detail::site_lock_key("logs", "10.0.0.2", "ABCD"),
      detail::site_lock_key("logs", "10.0.0.1", "ABCE"),
      detail::site_lock_key("logs", "10.0.0.12", "BCD"),  // the same characters, split elsewhere
      detail::create_table_lock_key("logs"),
      detail::create_table_lock_key("other"),
  };
  for (std::size_t i = 0; i < std::size(keys); ++i)
    for (std::size_t j = i + 1; j < std::size(keys); ++j) EXPECT_NE(keys[i], keys[j]) << i << j;
}

std::string question(int) { return "?"; }

TEST(SqlServerDialect, DataLoadStatements) {
  const Dialect ms(DialectKind::kSqlServer);
  auto s = detail::data_log_sql(ms, detail::data_log_table("t"), question);
  const std::string span =
      "loc_ip = ? AND loc_id = ? AND date_time >= CAST(? AS DATETIME) AND "
      "date_time <= CAST(? AS DATETIME)";
  EXPECT_EQ(s.fetch_keys, "SELECT date_time, var_name FROM [t] WHERE " + span);
  const std::string superseding =
      "SELECT TOP 1 1 FROM [t] WHERE loc_ip = ? AND loc_id = ? AND "
      "date_time = CAST(? AS DATETIME) AND is_end_of_log = 0";
  EXPECT_EQ(s.find_superseding_row, superseding);
  // The same three answers as on PostgreSQL, each an EXISTS on a range of the primary key.
  EXPECT_EQ(s.is_superseded,
            "SELECT CASE WHEN EXISTS (" + superseding +
                ") THEN 1 ELSE 0 END, CASE WHEN EXISTS (SELECT 1 FROM [t] WHERE " + span +
                " AND is_end_of_log = 1) THEN 1 ELSE 0 END, CASE WHEN EXISTS (SELECT 1 FROM [t] "
                "WHERE loc_ip = ? AND loc_id = ? AND date_time <= CAST(? AS DATETIME)) THEN 1 "
                "ELSE 0 END");
  EXPECT_EQ(s.delete_end_rows, "DELETE FROM [t] WHERE " + span +
                                   " AND is_end_of_log = 1 AND (var_state IS NULL OR "
                                   "date_time = CAST(? AS DATETIME))");
  EXPECT_EQ(s.delete_stateless_end_rows,
            "DELETE FROM [t] WHERE " + span + " AND is_end_of_log = 1 AND var_state IS NULL");
  EXPECT_EQ(s.clear_end_flag, "UPDATE [t] SET is_end_of_log = 0 WHERE " + span +
                                  " AND is_end_of_log = 1 AND var_state IS NOT NULL");
  // The names as a recursive skip scan of the names index, one step per name: the first name
  // with its earliest row, then each step the first of the rows after the last name found, by
  // ROW_NUMBER() (no TOP can stand in a recursive member), with no limit on the steps.
  const auto names_read = [&](const std::string& first_also) {
    return "WITH known(var_name, first_dt) AS (SELECT var_name, date_time FROM (SELECT TOP (1) "
           "var_name, date_time FROM [t] WHERE loc_ip = ? AND loc_id = ?" +
           first_also +
           " ORDER BY var_name, date_time) AS first_name UNION ALL SELECT step_row.var_name, "
           "step_row.date_time FROM (SELECT later.var_name, later.date_time, ROW_NUMBER() OVER "
           "(ORDER BY later.var_name, later.date_time) AS rn FROM [t] AS later INNER JOIN known "
           "ON later.var_name > known.var_name WHERE loc_ip = ? AND loc_id = ?) AS step_row "
           "WHERE step_row.rn = 1) SELECT date_time, var_name FROM [t] WHERE " +
           span +
           " UNION ALL SELECT CAST(NULL AS DATETIME), var_name FROM known WHERE first_dt <= "
           "CAST(? AS DATETIME) OPTION (MAXRECURSION 0)";
  };
  EXPECT_EQ(s.fetch_keys_and_names, names_read(""));
  EXPECT_EQ(s.fetch_keys_and_names_unless_superseded,
            names_read(" AND (" + superseding + ") IS NULL"));
  std::string sig =
      detail::crossing_signatures_sql(ms, detail::crossing_system_event_table("t"), question).sql;
  EXPECT_TRUE(sig.starts_with("SELECT loc_id, loc_ip, date_time, isl1, ")) << sig;
  EXPECT_TRUE(sig.ends_with(", tk4ph FROM [t] WHERE " + span)) << sig;
  EXPECT_EQ(ms.create_missing_index_sql(detail::data_log_table("t"),
                                        detail::data_log_table("t").indexes.at(0), "?"),
            "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = OBJECT_ID(?, 'U') AND "
            "name = ?) CREATE INDEX [t_names_idx] ON [t] (loc_id, loc_ip, var_name, date_time)");
}

// Microsoft's drivers send timestamp parameters as datetime2, which SQL Server compares with a
// DATETIME at the DATETIME's exact value (.127 stored is .1266667): every timestamp a SQL Server
// statement compares with date_time is cast to DATETIME, whatever the form of the comparison. The
// lock batches carry no parameter at all.
TEST(SqlServerDialect, ComparesStoredTimesAsDatetimeAndLocksWithoutParameters) {
  const Dialect ms(DialectKind::kSqlServer);
  const auto s = detail::data_log_sql(ms, detail::data_log_table("t"), question);
  const std::pair<const char*, std::string> statements[] = {
      {"fetch_keys", s.fetch_keys.sql},
      {"is_superseded", s.is_superseded.sql},
      {"delete_end_rows", s.delete_end_rows.sql},
      {"delete_stateless_end_rows", s.delete_stateless_end_rows.sql},
      {"clear_end_flag", s.clear_end_flag.sql},
      {"find_superseding_row", s.find_superseding_row.sql},
      {"fetch_keys_and_names_unless_superseded", s.fetch_keys_and_names_unless_superseded.sql},
      {"delete_end_rows_unless_superseded", s.delete_end_rows_unless_superseded.sql},
      {"fetch_keys_and_names", s.fetch_keys_and_names.sql},
      {"crossing signatures",
       detail::crossing_signatures_sql(ms, detail::crossing_system_event_table("t"), question).sql},
  };
  const std::string cast = "CAST(? AS DATETIME)";
  for (const auto& [name, sql] : statements) {
    SCOPED_TRACE(name);
    // Every placeholder is a site value or a cast timestamp.
    std::size_t casts = 0;
    for (std::size_t at = sql.find('?'); at != std::string::npos; at = sql.find('?', at + 1)) {
      const std::string before = sql.substr(0, at);
      if (before.ends_with("loc_ip = ") || before.ends_with("loc_id = ")) continue;
      EXPECT_TRUE(at >= 5 && sql.compare(at - 5, cast.size(), cast) == 0)
          << "bare placeholder at " << at << " of " << sql;
      ++casts;
    }
    EXPECT_GT(casts, 0u) << sql;
    // Every comparison of date_time is with a cast timestamp.
    for (std::size_t at = sql.find("date_time "); at != std::string::npos;
         at = sql.find("date_time ", at + 1)) {
      const std::string rest = sql.substr(at + 10);
      for (const std::string_view op : {"= ", "<= ", ">= ", "< ", "> ", "<> "}) {
        if (rest.starts_with(op)) {
          EXPECT_TRUE(rest.substr(op.size()).starts_with(cast)) << rest;
        }
      }
    }
  }
  for (const std::uint64_t key : {std::uint64_t{0}, detail::site_lock_key("t", "10.0.0.1", "A"),
                                  detail::create_table_lock_key("t"), ~std::uint64_t{0}}) {
    const std::string sql = ms.transaction_lock_sql(key, "?");
    EXPECT_EQ(sql.find('?'), std::string::npos) << sql;
    EXPECT_TRUE(ms.transaction_lock_params(key).empty());
    char name[40];
    std::snprintf(name, sizeof name, "@Resource = 'korvane:%016llx',",
                  static_cast<unsigned long long>(key));
    EXPECT_NE(sql.find(name), std::string::npos) << sql;
  }
}

// Index names fit PostgreSQL's 63 bytes; long table names that share a beginning still differ,
// and a cut never splits a UTF-8 character.
TEST(IndexNames, FitAndStayApart) {
  EXPECT_EQ(detail::index_name("logs", "names_idx"), "logs_names_idx");
  const std::string a = std::string(60, 'a') + "_one";
  const std::string b = std::string(60, 'a') + "_two";
  const std::string na = detail::index_name(a, "site_time_idx");
  const std::string nb = detail::index_name(b, "site_time_idx");
  EXPECT_LE(na.size(), 63u);
  EXPECT_TRUE(na.ends_with("_site_time_idx")) << na;
  EXPECT_NE(na, nb);
  EXPECT_EQ(na, detail::index_name(a, "site_time_idx"));
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";  // one 2-byte character
  const std::string n = detail::index_name(accents, "names_idx");
  EXPECT_LE(n.size(), 63u);
  const std::size_t cut = n.find('_');
  EXPECT_EQ(cut % 2, 0u) << n;
}

}  // namespace
}  // namespace korvane::db
