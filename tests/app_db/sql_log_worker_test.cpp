// What both workers share, against the real test server, once through libpq and once through
// ODBC: the tables they create and find again, and the statistics they keep up to date.
#include "korvane/db/sql_log_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "email_test_support.hpp"
#include "expect_throw_msg.hpp"
#include "load_test_data.hpp"
#include "pg_test_server.hpp"
#include "process_support.hpp"

namespace korvane::db {
namespace {

using marquetel::DataRecords;
using marquetel::Timestamp;
using marquetel::XP4PredictorRow;
using testing::at;
using testing::kIp;
using testing::records;
using testing::ServerTest;
using namespace std::chrono_literals;

constexpr const char* kReconnected =
    "INFO | Reconnected to the database after the server closed the connection";

// ---- tables ----------------------------------------------------------------------------------

class TableTest : public ServerTest {
 protected:
  // (name, type, nullable, max length) of every column in order, and the key's columns.
  std::vector<std::string> columns_of(const std::string& table) {
    auto rows = admin_->query(
        "SELECT column_name::text || ' ' || data_type::text || ' ' || is_nullable::text || "
        "coalesce(' ' || character_maximum_length, '') FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = $1 ORDER BY ordinal_position",
        {table}, {ColumnKind::kText}, "columns");
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(std::get<std::string>(r[0]));
    return out;
  }
  std::string key_of(const std::string& table) {
    Dialect pg(DialectKind::kPostgreSQL);
    auto rows = admin_->query(
        "SELECT string_agg(a.attname::text, ',' ORDER BY array_position(i.indkey, a.attnum)) "
        "FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
        "ANY(i.indkey) "
        "WHERE i.indrelid = to_regclass($1) AND i.indisprimary",
        {pg.quote_identifier(table)}, {ColumnKind::kText}, "key");
    return std::get<std::string>(rows.at(0).at(0));
  }
  std::int64_t indexes_and_constraints(const std::string& table) {
    Dialect pg(DialectKind::kPostgreSQL);
    const std::string q = pg.quote_identifier(table);
    return scalar(
        "SELECT (SELECT count(*) FROM pg_index WHERE indrelid = to_regclass($1)) + "
        "(SELECT count(*) FROM pg_constraint WHERE conrelid = to_regclass($1))",
        {q});
  }
};

TEST_P(TableTest, DataLogTableIsCreatedExactly) {
  const std::string table = fresh_table("ddl_data");
  DataLogWorker worker(url_, table);
  EXPECT_EQ(columns_of(table), (std::vector<std::string>{
                                   "loc_id character varying NO 8",
                                   "loc_ip character varying NO 15",
                                   "date_time timestamp without time zone NO",
                                   "var_name character varying NO 50",
                                   "var_state boolean YES",
                                   "is_end_of_log boolean NO",
                               }));
  EXPECT_EQ(key_of(table), "loc_id,loc_ip,date_time,var_name");
  // the key's index, the key itself and the names index
  EXPECT_EQ(indexes_and_constraints(table), 3);
  EXPECT_EQ(worker.get_db_rows_count(), 0);
  worker.close();
}

TEST_P(TableTest, CrossingTableIsCreatedExactly) {
  const std::string table = fresh_table("ddl_crossing");
  CrossingSystemEventLogWorker worker(url_, table);
  std::vector<std::string> want = {"pk_id integer NO", "loc_id character varying NO 8",
                                   "loc_ip character varying NO 15",
                                   "date_time timestamp without time zone NO"};
  for (const auto& [prefix, n] :
       {std::pair{"isl", 4}, {"mdr", 12}, {"aux", 12}, {"cwe", 12}, {"ap", 12}})
    for (int i = 1; i <= n; ++i) want.push_back(prefix + std::to_string(i) + " boolean YES");
  for (int i = 1; i <= 4; ++i)
    for (const char* s : {"rx", "ph"})
      want.push_back("tk" + std::to_string(i) + s + " double precision YES");
  EXPECT_EQ(columns_of(table), want);
  EXPECT_EQ(key_of(table), "pk_id");
  EXPECT_EQ(indexes_and_constraints(table), 3);  // with the site-and-time index
}

TEST_P(TableTest, AnyTableNameWorksAndIsFoundAgain) {
  const std::string long_name(70, 'n');
  for (std::string base :
       {"data_logs", "DataLogs", "order", "Data Logs", "evt\"log", "1abc", "a$b", "se]ct", "a?b",
        "x{fn now()}", "c--d /*e", "t'q", "信号_ΔT", long_name.c_str()}) {
    SCOPED_TRACE(base);
    const std::string table = fresh_table(base);
    {
      DataLogWorker first(url_, table);
      first.log_entries_to_db("AB", "CD", records({{"00:00:00", {{"A", true}}}}), kIp);
    }
    DataLogWorker again(url_, table);  // finds the table: no second CREATE
    EXPECT_EQ(again.get_db_rows_count(), 1);
    Dialect pg(DialectKind::kPostgreSQL);
    auto found = admin_->query("SELECT relname::text FROM pg_class WHERE oid = to_regclass($1)",
                               {pg.quote_identifier(table)}, {ColumnKind::kText}, "name");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::get<std::string>(found[0][0]), table.substr(0, 63)) << "case kept";
  }
}

TEST_P(TableTest, ExistingTableIsUsedAsItIs) {
  const std::string table = fresh_table("existing");
  Dialect pg(DialectKind::kPostgreSQL);
  admin_->execute("CREATE TABLE " + pg.quote_identifier(table) + " (a INTEGER)", {}, "create");
  admin_->execute("INSERT INTO " + pg.quote_identifier(table) + " VALUES (1), (2)", {}, "insert");
  DataLogWorker worker(url_, table);
  EXPECT_EQ(worker.get_db_rows_count(), 2);
  EXPECT_EQ(columns_of(table), (std::vector<std::string>{"a integer YES"}));
  // The difference shows when rows are written.
  EXPECT_THROW(worker.log_entries_to_db("AB", "CD", records({{"00:00:00", {{"A", true}}}}), kIp),
               DbError);
  EXPECT_EQ(worker.get_db_rows_count(), 2);
}

TEST_P(TableTest, EmptyTableDeletesEverySiteAndNumberingGoesOn) {
  const std::string table = fresh_table("empty");
  CrossingSystemEventLogWorker worker(url_, table);
  XP4PredictorRow row;
  row.date_time = at("00:00:00");
  worker.log_entries_to_db("AB", "CD", {row, row}, kIp);
  worker.log_entries_to_db("AB", "CD", {row}, "10.0.0.2");
  EXPECT_EQ(worker.get_db_rows_count(), 3);
  Dialect pg(DialectKind::kPostgreSQL);
  const std::int64_t highest =
      scalar("SELECT max(pk_id)::bigint FROM " + pg.quote_identifier(table));
  worker.empty_table();
  EXPECT_EQ(worker.get_db_rows_count(), 0);
  worker.empty_table();  // on an empty table too
  worker.log_entries_to_db("AB", "CD", {row}, kIp);
  EXPECT_GT(scalar("SELECT min(pk_id)::bigint FROM " + pg.quote_identifier(table)), highest);
}

TEST_P(TableTest, CommitOfAFailedTransactionIsReportedNotSilentlyRolledBack) {
  if (GetParam() != "postgresql+libpq") GTEST_SKIP() << "libpq answers such a COMMIT with ROLLBACK";
  const std::string table = fresh_table("commit_check");
  auto conn = Engine(url_).connect();
  Dialect pg(DialectKind::kPostgreSQL);
  conn->execute("CREATE TABLE " + pg.quote_identifier(table) + " (a INTEGER)", {}, "create");
  conn->begin();
  conn->execute("INSERT INTO " + pg.quote_identifier(table) + " VALUES (1)", {}, "insert");
  EXPECT_THROW(conn->execute("SELECT 1/0", {}, "divide"), DbError);
  EXPECT_THROW_MSG(conn->commit(), DbError, "the transaction was rolled back instead of committed");
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(scalar("SELECT count(*) FROM " + pg.quote_identifier(table)), 0);
  conn->execute("INSERT INTO " + pg.quote_identifier(table) + " VALUES (2)", {}, "insert");
  EXPECT_EQ(scalar("SELECT count(*) FROM " + pg.quote_identifier(table)), 1) << "usable again";
}

TEST_P(TableTest, FailedCommitKeepsTheServersErrorAndRollsBack) {
  // A deferred constraint is checked only at COMMIT, so the commit itself is what fails.
  const std::string table = fresh_table("deferred");
  Dialect pg(DialectKind::kPostgreSQL);
  const std::string t = pg.quote_identifier(table);
  admin_->execute("CREATE TABLE " + t + " (a INTEGER UNIQUE DEFERRABLE INITIALLY DEFERRED)", {},
                  "create");
  auto conn = Engine(url_).connect();
  conn->begin();
  conn->execute("INSERT INTO " + t + " VALUES (1), (1)", {}, "insert");
  try {
    conn->commit();
    FAIL() << "the duplicate must be refused at commit";
  } catch (const DbError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_EQ(e.statement(), "commit");
    EXPECT_NE(std::string(e.what()).find("duplicate key value violates unique constraint"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(conn->in_transaction());
  conn->execute("INSERT INTO " + t + " VALUES (2)", {}, "insert");
  EXPECT_EQ(scalar("SELECT count(*) FROM " + t), 1) << "nothing of the failed transaction stays";
}

// A batch gives each statement's own answer in order, and a failure anywhere in it is that
// statement's, under its label: the rest of the batch does not run, nothing of the transaction
// stays, and the connection goes on.
TEST_P(TableTest, BatchAnswersInOrderAndFailsAtItsFailingStatement) {
  const std::string table = fresh_table("batch");
  Dialect pg(DialectKind::kPostgreSQL);
  const std::string t = pg.quote_identifier(table);
  admin_->execute("CREATE TABLE " + t + " (a BIGINT PRIMARY KEY)", {}, "create");
  auto conn = Engine(url_).connect();
  const std::string p1 = conn->placeholder(1);
  auto insert = [&](std::int64_t a, std::string_view label) {
    return BatchStatement{"INSERT INTO " + t + " (a) VALUES (" + p1 + ")", {a}, label, {}};
  };
  const BatchStatement count{"SELECT count(*) FROM " + t, {}, "count", {ColumnKind::kInteger}};
  {
    Transaction tx(*conn);
    const auto r = conn->run_batch({insert(1, "first"), count, insert(2, "second"), count});
    tx.commit();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].affected, 1);
    EXPECT_EQ(r[1].rows, (std::vector<Row>{{std::int64_t{1}}}));
    EXPECT_EQ(r[3].rows, (std::vector<Row>{{std::int64_t{2}}}));
  }
  // The key refuses a 1 again: first, in the middle, last. psqlODBC reports a batch's failure
  // without the results before it: the label then names each statement that may have failed,
  // unless the failing one was sent apart.
  const bool odbc = GetParam().ends_with("odbc");
  const std::string_view unknown[] = {"the duplicate, eleven or twelve",
                                      "ten, the duplicate or twelve",
                                      "ten, eleven or the duplicate"};
  for (const bool apart : {false, true}) {
    for (std::size_t failing = 0; failing < 3; ++failing) {
      SCOPED_TRACE(::testing::Message() << "failing " << failing << ", apart " << apart);
      std::vector<BatchStatement> batch{insert(10, "ten"), insert(11, "eleven"),
                                        insert(12, "twelve")};
      batch[failing] = insert(1, "the duplicate");
      batch[failing].apart = apart;
      try {
        Transaction tx(*conn);
        conn->run_batch(batch);
        ADD_FAILURE() << "the duplicate must be refused";
      } catch (const DbError& e) {
        EXPECT_EQ(e.statement(), odbc && !apart ? unknown[failing] : "the duplicate");
        EXPECT_EQ(e.sqlstate(), "23505");
      }
      EXPECT_FALSE(conn->in_transaction());
      EXPECT_EQ(scalar("SELECT count(*) FROM " + t), 2) << "nothing of the failed batch stays";
    }
  }
  EXPECT_EQ(conn->execute("INSERT INTO " + t + " (a) VALUES (3)", {}, "insert"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM " + t), 3);
}

// A connection runs a load's statements again for every file: each run must follow the table as
// it is now, keep nothing on the server, and fail as it would the first time.
TEST_P(TableTest, RepeatedStatementsFollowATableReplacedMeanwhile) {
  const std::string table = fresh_table("repeated");
  Dialect pg(DialectKind::kPostgreSQL);
  const std::string t = pg.quote_identifier(table);
  admin_->execute("CREATE TABLE " + t + " (a BIGINT)", {}, "create");
  auto conn = Engine(url_).connect();
  const std::string insert = "INSERT INTO " + t + " (a) VALUES (" + conn->placeholder(1) + ")";
  const std::string count = "SELECT count(*) FROM " + t + " WHERE a >= " + conn->placeholder(1);
  const std::string divide = "SELECT 10 / CAST(" + conn->placeholder(1) + " AS BIGINT)";
  const auto counted = [&](std::int64_t from) {
    auto rows = conn->query(count, {from}, {ColumnKind::kInteger}, "count");
    return std::get<std::int64_t>(rows.at(0).at(0));
  };
  for (std::int64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(conn->execute(insert, {i}, "insert"), 1);
    EXPECT_EQ(counted(1), i);
    auto q = conn->query(divide, {i}, {ColumnKind::kInteger}, "divide");
    EXPECT_EQ(std::get<std::int64_t>(q.at(0).at(0)), 10 / i);
  }
  if (GetParam() == "postgresql+libpq") {
    auto kept = conn->query("SELECT count(*) FROM pg_prepared_statements", {},
                            {ColumnKind::kInteger}, "prepared");
    // A transaction-pooling pooler may run the next statement on another server connection.
    EXPECT_EQ(std::get<std::int64_t>(kept.at(0).at(0)), 0) << "no statement outlives its run";
  }

  try {
    conn->query(divide, {std::int64_t{0}}, {ColumnKind::kInteger}, "divide");
    FAIL() << "dividing by zero must fail";
  } catch (const DbError& e) {
    EXPECT_EQ(e.sqlstate(), "22012");
    EXPECT_EQ(e.statement(), "divide");
  }

  admin_->execute("DROP TABLE " + t, {}, "drop");
  admin_->execute("CREATE TABLE " + t + " (b TEXT, a BIGINT)", {}, "create again");
  EXPECT_EQ(counted(1), 0) << "the new table is read, not the old one";
  EXPECT_EQ(conn->execute(insert, {std::int64_t{7}}, "insert"), 1);
  EXPECT_EQ(counted(5), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM " + t + " WHERE a = 7 AND b IS NULL"), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, TableTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

// A login role with the rights a load uses on `table` (not its owner), dropped with the object.
struct LoaderRole {
  LoaderRole(Connection& admin, const std::string& role, std::string password,
             const std::string& table)
      : admin_(admin),
        name(role),
        password(std::move(password)),
        quoted(Dialect(DialectKind::kPostgreSQL).quote_identifier(role)),
        table_(Dialect(DialectKind::kPostgreSQL).quote_identifier(table)) {
    admin_.execute("DROP ROLE IF EXISTS " + quoted, {}, "drop role");
    admin_.execute("CREATE ROLE " + quoted + " LOGIN PASSWORD '" + this->password + "'", {},
                   "create role");
    admin_.execute("GRANT SELECT, INSERT, UPDATE, DELETE ON " + table_ + " TO " + quoted, {},
                   "grant");
  }
  ~LoaderRole() {
    admin_.execute("REVOKE ALL ON " + table_ + " FROM " + quoted, {}, "revoke");
    admin_.execute("DROP ROLE " + quoted, {}, "drop role");
  }
  Connection& admin_;
  const std::string name, password, quoted;
  const std::string table_;
};

// ---- statistics during a long run --------------------------------------------------------------

class StatisticsTest : public ServerTest {
 protected:
  // `instants` instants of 20 names each, one second apart from `first`.
  static DataRecords many(int first, int instants) {
    DataRecords out;
    for (int i = first; i < first + instants; ++i)
      for (int n = 0; n < 20; ++n)
        out.append(at("00:00:00").plus_micros(std::int64_t{i} * 1'000'000),
                   {"VAR_" + std::to_string(n), (i + n) % 2 == 0});
    return out;
  }
  std::int64_t manual_analyses(const std::string& table) {
    Dialect pg(DialectKind::kPostgreSQL);
    return scalar(
        "SELECT coalesce((SELECT analyze_count FROM pg_stat_user_tables WHERE relid = "
        "to_regclass($1)), 0)",
        {pg.quote_identifier(table)});
  }
};

// A table that a run grows is analysed once the rows stored reach its size at the last analysis
// (at least 100,000), so the planner does not go on taking it for empty; a user who may not
// analyse it gets a line in the run log and loads just the same.
TEST_P(StatisticsTest, AGrowingTableIsAnalysedByItsOwnerOnly) {
  const std::string table = fresh_table("statistics");
  {
    DataLogWorker worker(url_, table);
    worker.log_entries_to_db("AB", "", many(0, 2750), kIp);  // 55,000 rows
    EXPECT_EQ(manual_analyses(table), 0);
    worker.log_entries_to_db("AB", "", many(2750, 2750), kIp);  // 110,000
    EXPECT_EQ(manual_analyses(table), 1);
    worker.log_entries_to_db("AB", "", many(5500, 2750), kIp);  // 55,000 since: fewer than 110,000
    EXPECT_EQ(manual_analyses(table), 1);
  }

  // Another role, with the rights to load but not to analyse the table.
  Dialect pg(DialectKind::kPostgreSQL);
  std::optional<LoaderRole> role;
  role.emplace(*admin_, "korvane_loader_" + std::string(GetParam().ends_with("odbc") ? "o" : "l"),
               "Loader-Pass-5521", table);
  DatabaseUrl as_loader = url_;
  as_loader.username = role->name;
  as_loader.password = role->password;
  const std::int64_t before = scalar("SELECT count(*) FROM " + pg.quote_identifier(table));
  std::int64_t added = 0;
  std::vector<std::string> lines;
  {
    email_test::LogCapture log;
    DataLogWorker worker(as_loader, table);
    for (int first = 8250; first < 8250 + 2 * 2750; first += 2750)  // 110,000 rows: enough again
      added += worker.log_entries_to_db("AB", "", many(first, 2750), kIp);
    worker.close();
    lines = log.lines();
  }
  role.reset();
  EXPECT_EQ(manual_analyses(table), 1);
  EXPECT_EQ(added, 110'000);
  EXPECT_EQ(scalar("SELECT count(*) FROM " + pg.quote_identifier(table)), before + added);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG | The statistics of table '" + table +
                          "' are not refreshed during the run: only the table's owner may "
                          "analyse it");
}

// The refresh never waits for the table: beside a session that holds the lock ANALYZE needs (as
// VACUUM or CREATE INDEX CONCURRENTLY do, for as long as they run) the loads go on at once, the
// table is skipped with one line in the run log and analysed at the next threshold.
TEST_P(StatisticsTest, TheRefreshSkipsATableHeldByAnotherSession) {
  const std::string table = fresh_table("statistics_busy");
  const std::string t = Dialect(DialectKind::kPostgreSQL).quote_identifier(table);
  DataLogWorker worker(url_, table);
  auto holder = testing::admin_connection();
  holder->begin();
  holder->execute("LOCK TABLE " + t + " IN SHARE UPDATE EXCLUSIVE MODE", {}, "hold");
  std::vector<std::string> lines;
  {
    email_test::LogCapture log;
    auto loads = std::async(std::launch::async, [&] {
      worker.log_entries_to_db("AB", "", many(0, 2750), kIp);
      worker.log_entries_to_db("AB", "", many(2750, 2750), kIp);  // 110,000 rows: time to refresh
    });
    const bool waited = loads.wait_for(30s) != std::future_status::ready;
    holder->commit();  // held for longer than the loads may take
    loads.get();
    EXPECT_FALSE(waited) << "the refresh waited for the table's lock";
    lines = log.lines();
  }
  EXPECT_EQ(manual_analyses(table), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"DEBUG | The statistics of table '" + table +
                                            "' are refreshed later: another session's "
                                            "maintenance holds the table"});

  worker.log_entries_to_db("AB", "", many(5500, 2750), kIp);
  worker.log_entries_to_db("AB", "", many(8250, 2750), kIp);  // the next threshold, table free
  EXPECT_EQ(manual_analyses(table), 1);
}

// A connection that ends during the refresh is a failure of the connection, not a refused
// refresh: the load before it stays committed and counted, the run log warns with the server's
// reason, and the next load goes on a new connection. The refresh is held where it writes the
// statistics (the catalog locked by another session) while its server process is ended.
TEST_P(StatisticsTest, AConnectionEndedDuringTheRefreshIsAWarningAndTheNextLoadReconnects) {
  const std::string table = fresh_table("statistics_ended");
  DataLogWorker worker(url_, table);
  auto holder = testing::admin_connection();
  holder->begin();
  holder->execute("LOCK TABLE pg_catalog.pg_statistic IN SHARE MODE", {}, "hold statistics");
  std::thread ender([&] {
    auto admin = testing::admin_connection();
    std::int64_t pid = 0;
    EXPECT_TRUE(korvane_test::eventually([&] {
      const auto rows = admin->query(
          "SELECT a.pid FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid WHERE NOT "
          "l.granted AND l.relation = 'pg_catalog.pg_statistic'::regclass AND a.query LIKE "
          "'%ANALYZE (SKIP_LOCKED)%'",
          {}, {ColumnKind::kInteger}, "waiting refresh");
      if (!rows.empty()) pid = std::get<std::int64_t>(rows[0][0]);
      return pid != 0;
    })) << "the refresh never waited for the statistics";
    if (pid != 0)
      admin->query("SELECT pg_terminate_backend(CAST($1 AS INTEGER))", {Value(pid)},
                   {ColumnKind::kBoolean}, "end");
    holder->commit();
  });
  std::int64_t added = 0;
  std::vector<std::string> lines;
  {
    email_test::LogCapture log;
    added += worker.log_entries_to_db("AB", "", many(0, 2750), kIp);
    added += worker.log_entries_to_db("AB", "", many(2750, 2750), kIp);  // refreshes
    ender.join();
    added += worker.log_entries_to_db("AB", "", many(5500, 10), kIp);
    lines = log.lines();
  }
  EXPECT_EQ(added, 110'200);
  EXPECT_EQ(
      scalar("SELECT count(*) FROM " + Dialect(DialectKind::kPostgreSQL).quote_identifier(table)),
      110'200);
  // The driver's text may run over several lines (psqlODBC adds one).
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines.front().starts_with("WARNING | The statistics of table '" + table +
                                        "' were not refreshed: the connection was lost: "))
      << lines.front();
  EXPECT_NE(lines.front().find("terminating connection due to administrator command"),
            std::string::npos)
      << lines.front();
  EXPECT_EQ(lines.back(), kReconnected);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].find(" | "), std::string::npos) << "another record: " << lines[i];
}

// The per-file statements keep to the site's own rows when the statistics say the site hardly
// exists: here a new site loaded since the last ANALYZE, 100,000 rows of it, and a span in their
// midst. The span statements read the primary key's range (the names index cannot bound
// date_time, so through it they would read every entry of the site) and the known names, read
// with the keys, are probes of the names index that stop at their first row.
TEST_P(StatisticsTest, PlansKeepToTheSpanWhateverTheStatisticsSay) {
  if (GetParam() != "postgresql+libpq") GTEST_SKIP() << "the plans are the server's: one transport";
  const std::string table = fresh_table("plans");
  DataLogWorker(url_, table).close();
  Dialect pg(DialectKind::kPostgreSQL);
  const std::string t = pg.quote_identifier(table);
  const std::string fill =
      "INSERT INTO " + t +
      " SELECT $1 || (g % $2), '10.0.0.' || (g % $2), timestamp '2024-03-01' + (g / $3) * "
      "interval '7 s', 'VAR_' || (g / $2 % 20), true, g % 997 = 0 FROM generate_series(1, $4) g";
  admin_->execute("ALTER TABLE " + t + " SET (autovacuum_enabled = false)", {}, "no autovacuum");
  admin_->execute(fill, {"OLD", std::int64_t{4}, std::int64_t{80}, std::int64_t{300'000}}, "old");
  admin_->execute("ANALYZE " + t, {}, "analyze");
  admin_->execute(fill, {"NEW", std::int64_t{1}, std::int64_t{20}, std::int64_t{100'000}}, "new");

  const detail::DataLogSql sql = detail::data_log_sql(
      pg, detail::data_log_table(table), [](int n) { return "$" + std::to_string(n); });
  const Timestamp from = marquetel::parse_datetime("2024-03-01 03:00:00", "%Y-%m-%d %H:%M:%S");
  const Timestamp to = from.plus_micros(60'000'000);
  struct Case {
    const detail::SpanStatement& statement;
    // The indexes the scans of the table go through: each of them, and no other.
    std::vector<std::string> uses;
  };
  const std::string key = table + "_pkey";
  const std::string names = table + "_names_idx";
  const Case cases[] = {
      {sql.fetch_keys, {key}},
      {sql.is_superseded, {key}},
      {sql.delete_end_rows, {key}},
      {sql.delete_stateless_end_rows, {key}},
      {sql.clear_end_flag, {key}},
      {sql.fetch_keys_and_names, {key, names}},
      {sql.find_superseding_row, {key}},
      {sql.delete_end_rows_unless_superseded, {key}},
      {sql.fetch_keys_and_names_unless_superseded, {key, names}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement.sql);
    std::vector<Value> params;
    for (const detail::SpanParam p : c.statement.params)
      params.push_back(p == detail::SpanParam::kLocIp   ? Value("10.0.0.0")
                       : p == detail::SpanParam::kLocId ? Value("NEW0")
                       : p == detail::SpanParam::kMinDt ? Value(from)
                                                        : Value(to));
    std::string plan;
    for (const Row& r :
         admin_->query("EXPLAIN " + c.statement.sql, params, {ColumnKind::kText}, "explain"))
      plan += std::get<std::string>(r[0]) + "\n";
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    std::set<std::string> used;
    for (std::size_t at = plan.find(" using "); at != std::string::npos;
         at = plan.find(" using ", at + 1)) {
      const std::size_t from = at + 7;
      used.insert(plan.substr(from, plan.find_first_of(" \n", from) - from));
    }
    EXPECT_EQ(used, std::set<std::string>(c.uses.begin(), c.uses.end())) << plan;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, StatisticsTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

// ---- a connection the server ends --------------------------------------------------------------

class ReconnectTest : public ServerTest {
 protected:
  // The worker's URL as `role` (the test's login when empty), its session named `app_name_`.
  DatabaseUrl named_url(const std::string& role = "", const std::string& password = "") {
    DatabaseUrl url = url_;
    if (!role.empty()) {
      url.username = role;
      url.password = password;
    }
    if (GetParam().ends_with("odbc"))
      url.query["pqopt"] = "application_name=" + app_name_;
    else
      url.query["application_name"] = app_name_;
    return url;
  }
  // Ends the worker's session, found by its name, and waits until it is gone.
  void end_session() {
    const std::vector<Value> name{Value(app_name_)};
    ASSERT_EQ(scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", name), 1);
    admin_->query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1", name,
        {ColumnKind::kBoolean}, "end");
    ASSERT_TRUE(korvane_test::eventually([&] {
      return scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", name) == 0;
    }));
  }
  std::int64_t rows_of(const std::string& table) {
    return scalar("SELECT count(*) FROM " +
                  Dialect(DialectKind::kPostgreSQL).quote_identifier(table));
  }
  const std::string app_name_ = "korvane-reopen-" + std::to_string(::getpid()) + "-" +
                                (GetParam().ends_with("odbc") ? "odbc" : "libpq");
};

// The server ends the worker's idle session between two loads: the load that finds it ended fails
// with the server's reason, the next opens a new session (one INFO record) and loads, and so does
// every load after it, for both kinds of table.
TEST_P(ReconnectTest, ASessionEndedBetweenLoadsIsReplacedForTheNextLoad) {
  const std::string data_table = fresh_table("reopen_data");
  const std::string xp4_table = fresh_table("reopen_xp4");
  std::vector<std::string> lines;
  {
    email_test::LogCapture log;
    DataLogWorker data(named_url(), data_table);
    EXPECT_EQ(data.log_entries_to_db("AB", "", records({{"00:00:01", {{"A", true}}}}), kIp), 1);
    end_session();
    EXPECT_THROW(data.log_entries_to_db("AB", "", records({{"00:00:02", {{"A", false}}}}), kIp),
                 DbOperationalError);
    EXPECT_EQ(data.log_entries_to_db("AB", "", records({{"00:00:03", {{"A", false}}}}), kIp), 1);
    EXPECT_EQ(data.log_entries_to_db("AB", "", records({{"00:00:04", {{"A", true}}}}), kIp), 1);
    data.close();

    CrossingSystemEventLogWorker xp4(named_url(), xp4_table);
    XP4PredictorRow row;
    row.date_time = at("00:00:01");
    row.isl1 = true;
    EXPECT_EQ(xp4.log_entries_to_db("AB", "", {row}, kIp), 1);
    end_session();
    row.date_time = at("00:00:02");
    EXPECT_THROW(xp4.log_entries_to_db("AB", "", {row}, kIp), DbOperationalError);
    row.date_time = at("00:00:03");
    EXPECT_EQ(xp4.log_entries_to_db("AB", "", {row}, kIp), 1);
    lines = log.lines();
  }
  EXPECT_EQ(rows_of(data_table), 3);  // 01, 03 and 04, none of 02
  EXPECT_EQ(rows_of(xp4_table), 2);
  EXPECT_EQ(lines, (std::vector<std::string>{kReconnected, kReconnected}));
}

// A server that refuses the new session: the load that tried fails with the connect's error,
// and the loads after it fail on the ended session without another attempt, even once the
// server would accept one: a server that stays down costs one connect.
TEST_P(ReconnectTest, AFailedReconnectIsNotTriedAgain) {
  const std::string table = fresh_table("reopen_refused");
  DataLogWorker(url_, table).close();
  const LoaderRole role(*admin_,
                        "korvane_reopen_" + std::string(GetParam().ends_with("odbc") ? "o" : "l"),
                        "Reopen-Pass-7731", table);
  std::vector<std::string> failures;
  std::vector<std::string> lines;
  {
    email_test::LogCapture log;
    DataLogWorker worker(named_url(role.name, role.password), table);
    EXPECT_EQ(worker.log_entries_to_db("AB", "", records({{"00:00:01", {{"A", true}}}}), kIp), 1);
    admin_->execute("ALTER ROLE " + role.quoted + " NOLOGIN", {}, "refuse");
    end_session();
    for (int second = 2; second <= 5; ++second) {
      if (second == 5) admin_->execute("ALTER ROLE " + role.quoted + " LOGIN", {}, "accept");
      try {
        worker.log_entries_to_db(
            "AB", "", records({{"00:00:0" + std::to_string(second), {{"A", false}}}}), kIp);
        failures.push_back("");
      } catch (const DbOperationalError& e) {
        failures.push_back(e.what());
      }
    }
    worker.close();
    lines = log.lines();
  }
  ASSERT_EQ(failures.size(), 4u);
  const auto refused_login = [](const std::string& what) {
    return what.find("not permitted to log in") != std::string::npos;
  };
  EXPECT_FALSE(refused_login(failures[0])) << failures[0];  // the ended session
  EXPECT_TRUE(refused_login(failures[1])) << failures[1];   // the one reconnect
  for (int i : {0, 2, 3}) {
    EXPECT_FALSE(failures[i].empty()) << i;
    EXPECT_FALSE(refused_login(failures[i])) << failures[i];
  }
  EXPECT_EQ(rows_of(table), 1);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Transports, ReconnectTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

}  // namespace
}  // namespace korvane::db
