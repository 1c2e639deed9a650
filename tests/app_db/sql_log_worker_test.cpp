// The workers against the real test server, once through libpq and once through ODBC.
#include "korvane/db/sql_log_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "email_test_support.hpp"
#include "expect_throw_msg.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

using marquetel::DataRecords;
using marquetel::LogBitState;
using marquetel::Timestamp;
using marquetel::XP4PredictorRow;
using testing::ServerTest;

// "HH:MM:SS[.ffffff]" on 2024-01-01, in `zone`.
Timestamp at(const std::string& time, const marquetel::Zone& zone = marquetel::Zone::utc()) {
  const std::string fmt = time.size() > 8 ? "%Y-%m-%d %H:%M:%S.%f" : "%Y-%m-%d %H:%M:%S";
  return marquetel::parse_datetime("2024-01-01 " + time, fmt).with_zone(zone);
}

struct Instant {
  std::string time;
  std::vector<LogBitState> states;
};

DataRecords records(const std::vector<Instant>& instants) {
  DataRecords out;
  for (const Instant& i : instants)
    for (const LogBitState& s : i.states) out.append(at(i.time), s);
  return out;
}

constexpr std::optional<bool> kNull = std::nullopt;
const std::string kIp = "10.0.0.1";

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
// (at least 10,000), so the planner does not go on taking it for empty; a user who may not
// analyse it gets a line in the run log and loads just the same.
TEST_P(StatisticsTest, AGrowingTableIsAnalysedByItsOwnerOnly) {
  const std::string table = fresh_table("statistics");
  {
    DataLogWorker worker(url_, table);
    worker.log_entries_to_db("AB", "", many(0, 300), kIp);  // 6,000 rows
    EXPECT_EQ(manual_analyses(table), 0);
    worker.log_entries_to_db("AB", "", many(300, 300), kIp);  // 12,000
    EXPECT_EQ(manual_analyses(table), 1);
    worker.log_entries_to_db("AB", "", many(600, 300), kIp);  // 6,000 since: fewer than 12,000
    EXPECT_EQ(manual_analyses(table), 1);
  }

  // Another role, with the rights to load but not to analyse the table.
  const std::string role =
      "korvane_loader_" + std::string(GetParam().ends_with("odbc") ? "o" : "l");
  const std::string password = "Loader-Pass-5521";
  Dialect pg(DialectKind::kPostgreSQL);
  const std::string quoted_role = pg.quote_identifier(role);
  admin_->execute("DROP ROLE IF EXISTS " + quoted_role, {}, "drop role");
  admin_->execute("CREATE ROLE " + quoted_role + " LOGIN PASSWORD '" + password + "'", {},
                  "create role");
  admin_->execute("GRANT SELECT, INSERT, UPDATE, DELETE ON " + pg.quote_identifier(table) + " TO " +
                      quoted_role,
                  {}, "grant");
  DatabaseUrl as_loader = url_;
  as_loader.username = role;
  as_loader.password = password;
  const std::int64_t before = scalar("SELECT count(*) FROM " + pg.quote_identifier(table));
  std::int64_t added = 0;
  std::vector<std::string> lines;
  {
    email_test::LogCapture log;
    DataLogWorker worker(as_loader, table);
    for (int first = 900; first < 900 + 4 * 300; first += 300)  // 24,000 rows: past the 18,000
      added += worker.log_entries_to_db("AB", "", many(first, 300), kIp);
    worker.close();
    lines = log.lines();
  }
  admin_->execute("REVOKE ALL ON " + pg.quote_identifier(table) + " FROM " + quoted_role, {},
                  "revoke");
  admin_->execute("DROP ROLE " + quoted_role, {}, "drop role");
  EXPECT_EQ(manual_analyses(table), 1);
  EXPECT_EQ(added, 24'000);
  EXPECT_EQ(scalar("SELECT count(*) FROM " + pg.quote_identifier(table)), before + added);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG | The statistics of table '" + table +
                          "' are not refreshed during the run: only the table's owner may "
                          "analyse it");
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
      {sql.fetch_keys, {key}},      {sql.is_superseded, {key}},
      {sql.delete_end_rows, {key}}, {sql.delete_stateless_end_rows, {key}},
      {sql.clear_end_flag, {key}},  {sql.fetch_keys_and_names, {key, names}},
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

// ---- data-log loading ------------------------------------------------------------------------

class DataLoadTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    table_ = fresh_table("data_load");
    worker_ = std::make_unique<DataLogWorker>(url_, table_);
  }

  // The site's rows as "HH:MM:SS[.ffffff] name state[ EOL]", sorted; state is t, f or -.
  std::vector<std::string> site_rows(const std::string& loc_ip = kIp,
                                     const std::string& loc_id = "ABCD") {
    Dialect pg(DialectKind::kPostgreSQL);
    auto rows = admin_->query(
        "SELECT to_char(date_time, 'HH24:MI:SS') || CASE WHEN extract(microseconds FROM "
        "date_time)::int % 1000000 <> 0 THEN to_char(date_time, '.US') ELSE '' END || ' ' || "
        "var_name || ' ' || coalesce(var_state::text, '-') || CASE WHEN is_end_of_log THEN ' EOL' "
        "ELSE '' END FROM " +
            pg.quote_identifier(table_) + " WHERE loc_ip = $1 AND loc_id = $2",
        {loc_ip, loc_id}, {ColumnKind::kText}, "rows");
    std::vector<std::string> out;
    for (auto& r : rows) {
      std::string s = std::get<std::string>(r[0]);
      for (auto [from, to] : {std::pair{" true", " t"}, {" false", " f"}}) {
        auto p = s.find(from);
        if (p != std::string::npos) s.replace(p, std::strlen(from), to);
      }
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every load also checks that what it reports as added is what the table gained.
  void load(const DataRecords& recs, const std::string& loc_ip = kIp,
            const std::string& crc = "AB") {
    const std::int64_t before = worker_->get_db_rows_count();
    const std::int64_t added = worker_->log_entries_to_db(crc, "CD", recs, loc_ip);
    EXPECT_EQ(added, worker_->get_db_rows_count() - before);
  }

  std::string table_;
  std::unique_ptr<DataLogWorker> worker_;
};

// A, B at :00; C at :01; A at :02.
DataRecords first_log() {
  return records({{"00:00:00", {{"A", true}, {"B", false}}},
                  {"00:00:01", {{"C", true}}},
                  {"00:00:02", {{"A", true}}}});
}

TEST_P(DataLoadTest, FirstLoadMakesEndOfLogRowsAndReloadStoresNothingTwice) {
  load(first_log());
  const std::vector<std::string> want = {"00:00:00 A t",     "00:00:00 B f",
                                         "00:00:01 C t",     "00:00:02 A t EOL",
                                         "00:00:02 B - EOL", "00:00:02 C - EOL"};
  EXPECT_EQ(site_rows(), want);
  load(first_log());
  EXPECT_EQ(site_rows(), want);
  EXPECT_EQ(worker_->get_db_rows_count(), 6);
}

TEST_P(DataLoadTest, NoRecordsSendsNothing) {
  load(records({}));
  EXPECT_EQ(worker_->get_db_rows_count(), 0);
}

TEST_P(DataLoadTest, LaterLogMovesTheEndOfLogRows) {
  load(first_log());
  // Starts at the earlier end instant and ends after it.
  load(records({{"00:00:02", {{"B", true}}}, {"00:00:03", {{"A", false}}}}));
  EXPECT_EQ(site_rows(),
            (std::vector<std::string>{"00:00:00 A t", "00:00:00 B f", "00:00:01 C t",
                                      "00:00:02 A t", "00:00:02 B t", "00:00:03 A f EOL",
                                      "00:00:03 B - EOL", "00:00:03 C - EOL"}));
}

TEST_P(DataLoadTest, LogAfterAGapLeavesTheEarlierEndRows) {
  load(first_log());
  load(records({{"00:00:05", {{"A", false}}}, {"00:00:06", {{"D", true}}}}));
  EXPECT_EQ(site_rows(),
            (std::vector<std::string>{"00:00:00 A t", "00:00:00 B f", "00:00:01 C t",
                                      "00:00:02 A t EOL", "00:00:02 B - EOL", "00:00:02 C - EOL",
                                      "00:00:05 A f", "00:00:06 A - EOL", "00:00:06 B - EOL",
                                      "00:00:06 C - EOL", "00:00:06 D t EOL"}));
}

TEST_P(DataLoadTest, OlderLogEndingOnAnOrdinaryRowIsSuperseded) {
  load(first_log());
  const std::int64_t before = worker_->get_db_rows_count();
  // Ends at :01, where C is stored as an ordinary row: no end-of-log rows; D goes in as ordinary.
  load(records({{"00:00:00", {{"A", false}}}, {"00:00:01", {{"C", false}, {"D", true}}}}));
  EXPECT_EQ(worker_->get_db_rows_count(), before + 1);
  auto rows = site_rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "00:00:01 D t"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "00:00:00 A t"), rows.end()) << "stored true kept";
}

TEST_P(DataLoadTest, OlderLogEndingBetweenStoredRowsGetsItsOwnEndRows) {
  load(first_log());
  load(records({{"00:00:05", {{"D", true}}}}));
  // Ends at :01.5, where nothing of the site is stored: not superseded although later data is.
  // D is known only after that instant, so it gets no end-of-log row there.
  load(records({{"00:00:00", {{"A", true}}}, {"00:00:01.5", {{"E", true}}}}));
  auto rows = site_rows();
  std::vector<std::string> at_end;
  for (const auto& r : rows)
    if (r.starts_with("00:00:01.500000")) at_end.push_back(r);
  EXPECT_EQ(at_end,
            (std::vector<std::string>{"00:00:01.500000 A - EOL", "00:00:01.500000 B - EOL",
                                      "00:00:01.500000 C - EOL", "00:00:01.500000 E t EOL"}));
}

TEST_P(DataLoadTest, SupersededLogWithNothingNewStillCommitsItsEndRowChanges) {
  load(records({{"00:00:00", {{"A", true}}}, {"00:00:01", {{"A", false}}}}));
  load(records({{"00:00:05", {{"A", true}}}, {"00:00:06", {{"A", false}}}}));  // after a gap
  // Every record is stored and :05 holds an ordinary row: only the end row at :01 changes, and
  // that change must be committed by the load itself (close() commits nothing).
  load(records({{"00:00:01", {{"A", false}}}, {"00:00:05", {{"A", true}}}}));
  worker_->close();
  EXPECT_EQ(site_rows(), (std::vector<std::string>{"00:00:00 A t", "00:00:01 A f", "00:00:05 A t",
                                                   "00:00:06 A f EOL"}));
}

TEST_P(DataLoadTest, SpanAcrossASkippedHourIsTakenInUtc) {
  // 02:30 does not exist on that day in US/Eastern and is read with the offset before the
  // change, so the latest local key (03:00, 07:00Z) is not the latest instant (07:30Z). A span
  // taken from the local keys would miss the stored 07:30Z row and the reload would clash.
  const marquetel::Zone eastern = marquetel::Zone::load("US/Eastern");
  DataRecords recs;
  recs.append(Timestamp::from_fields(2024, 3, 10, 1, 59, 0, 0, eastern), {"A", true});
  recs.append(Timestamp::from_fields(2024, 3, 10, 2, 30, 0, 0, eastern), {"A", false});
  recs.append(Timestamp::from_fields(2024, 3, 10, 3, 0, 0, 0, eastern), {"B", true});
  load(recs);
  const auto first = site_rows();
  EXPECT_EQ(first, (std::vector<std::string>{"06:59:00 A t", "07:00:00 B t", "07:30:00 A f EOL",
                                             "07:30:00 B - EOL"}));
  load(recs);
  EXPECT_EQ(site_rows(), first);
}

TEST_P(DataLoadTest, RecordAtADeletedPlaceholderIsNotLost) {
  load(first_log());  // B and C stand at :02 as end-of-log rows without a state
  load(records(
      {{"00:00:01", {{"A", true}}}, {"00:00:02", {{"C", false}}}, {"00:00:04", {{"A", true}}}}));
  auto rows = site_rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "00:00:02 C f"), rows.end());
  EXPECT_EQ(std::find(rows.begin(), rows.end(), "00:00:02 B - EOL"), rows.end());
}

TEST_P(DataLoadTest, OtherSitesAreNeverTouched) {
  load(first_log(), kIp, "ZZ");         // same address, other loc_id
  load(first_log(), "10.0.0.9", "AB");  // other address, same loc_id
  load(records({{"00:00:01", {{"X", true}}}}), "10.0.0.9");
  const auto same_ip = site_rows(kIp, "ZZCD");
  const auto other_ip = site_rows("10.0.0.9", "ABCD");
  load(first_log());
  load(records({{"00:00:02", {{"B", true}}}, {"00:00:03", {{"E", false}}}}));
  EXPECT_EQ(site_rows(kIp, "ZZCD"), same_ip);
  EXPECT_EQ(site_rows("10.0.0.9", "ABCD"), other_ip);
  // A name only another site knows gets no end-of-log row here.
  for (const auto& r : site_rows()) EXPECT_EQ(r.find(" X "), std::string::npos) << r;
}

TEST_P(DataLoadTest, FailedLoadLeavesTheTableAsItWasAndTheNextOneWorks) {
  load(first_log());
  const auto before = site_rows();
  const std::string too_long(51, 'V');
  // Its end-of-log work (delete, flag change) runs before the insert that fails.
  try {
    load(records({{"00:00:02", {{"B", true}}}, {"00:00:03", {{too_long, true}}}}));
    FAIL() << "an over-long name must be refused";
  } catch (const DbError& e) {
    EXPECT_EQ(e.sqlstate(), "22001");
    EXPECT_EQ(e.statement(), "insert rows");
    if (GetParam() == "postgresql+libpq") {
      EXPECT_STREQ(e.what(), "ERROR:  value too long for type character varying(50)");
    }
  }
  EXPECT_EQ(site_rows(), before);
  load(records({{"00:00:02", {{"B", true}}}, {"00:00:03", {{"A", false}}}}));
  EXPECT_EQ(worker_->get_db_rows_count(), 8);
  worker_->close();
  EXPECT_EQ(site_rows().size(), 8u) << "the successful load was committed";
}

TEST_P(DataLoadTest, TimestampsAreStoredAsUtcToTheMicrosecond) {
  DataRecords recs;
  recs.append(at("05:00:00.000001", marquetel::Zone::load("Etc/GMT+5")), {"A", true});
  recs.append(at("05:00:00.5", marquetel::Zone::load("Etc/GMT+5")), {"A", false});
  load(recs);
  EXPECT_EQ(site_rows(),
            (std::vector<std::string>{"10:00:00.000001 A t", "10:00:00.500000 A f EOL"}));
  load(recs);
  EXPECT_EQ(worker_->get_db_rows_count(), 2);
}

TEST_P(DataLoadTest, UndeterminedStatesAreStoredAsNull) {
  load(records({{"00:00:00", {{"A", kNull}}}, {"00:00:01", {{"B", kNull}}}}));
  EXPECT_EQ(site_rows(),
            (std::vector<std::string>{"00:00:00 A -", "00:00:01 A - EOL", "00:00:01 B - EOL"}));
  // A later spanning load deletes the end-of-log NULLs but never the interior one; B, known
  // only from a deleted placeholder, is no longer a known name.
  load(records({{"00:00:01", {{"C", true}}}, {"00:00:02", {{"C", true}}}}));
  EXPECT_EQ(site_rows(), (std::vector<std::string>{"00:00:00 A -", "00:00:01 C t",
                                                   "00:00:02 A - EOL", "00:00:02 C t EOL"}));
}

TEST_P(DataLoadTest, LargeLogWithNonAsciiNamesIsStoredOnce) {
  // More rows than one insert batch, and names outside ASCII (logs are decoded from cp1252).
  DataRecords recs;
  const Timestamp start = at("00:00:00");
  for (int i = 0; i < 700; ++i)
    for (const char* name : {"TEMP\u00B0C", "Z\u00E9RO"})
      recs.append(start.plus_micros(i * 100'000LL), {name, i % 2 == 0});
  load(recs);
  EXPECT_EQ(worker_->get_db_rows_count(), 1400);
  load(recs);
  EXPECT_EQ(worker_->get_db_rows_count(), 1400);
  auto rows = site_rows();
  EXPECT_EQ(rows.front(), "00:00:00 TEMP\u00B0C t");
  EXPECT_EQ(rows.back(), "00:01:09.900000 Z\u00E9RO f EOL");
}

TEST_P(DataLoadTest, WrongLogClassIsRefused) {
  struct NotData : marquetel::Marquetel {
    NotData()
        : Marquetel("", {[](const marquetel::Lines&) {
                      return std::pair<std::string, std::string>("NONE", "NONE");
                    }}) {}
    const marquetel::LogKind& kind() const override { return marquetel::Marquetel::log_kind(); }
  };
  EXPECT_THROW_MSG(worker_->log_entries_to_db(NotData{}, kIp), marquetel::TypeError,
                   "DataLogWorker stores SignalDataLog logs, not Marquetel");
}

INSTANTIATE_TEST_SUITE_P(Transports, DataLoadTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

// ---- crossing-system-event loading -----------------------------------------------------------

class CrossingLoadTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    table_ = fresh_table("crossing_load");
    worker_ = std::make_unique<CrossingSystemEventLogWorker>(url_, table_);
  }
  std::int64_t count() { return worker_->get_db_rows_count(); }
  void load(const std::vector<XP4PredictorRow>& rows, const std::string& loc_ip = kIp,
            const std::string& crc = "AB") {
    const std::int64_t before = count();
    const std::int64_t added = worker_->log_entries_to_db(crc, "CD", rows, loc_ip);
    EXPECT_EQ(added, count() - before);
  }

  std::string table_;
  std::unique_ptr<CrossingSystemEventLogWorker> worker_;
};

XP4PredictorRow xrow(const std::string& time, std::optional<bool> isl1 = true,
                     std::optional<double> tk1rx = 1.5) {
  XP4PredictorRow r;
  r.date_time = at(time);
  r.isl1 = isl1;
  r.ap12 = false;
  r.tk1rx = tk1rx;
  r.tk4ph = -0.25;
  return r;
}

TEST_P(CrossingLoadTest, StoresEachRowOnceAcrossLoads) {
  // Two equal rows of one log both go in; a later load holding them adds none.
  load({xrow("00:00:00"), xrow("00:00:00"), xrow("00:00:01")});
  EXPECT_EQ(count(), 3);
  load({xrow("00:00:00"), xrow("00:00:01")});
  load({xrow("00:00:01"), xrow("00:00:01")});
  EXPECT_EQ(count(), 3);
  load({xrow("00:00:01"), xrow("00:00:02")});  // overlapping: only the new row
  EXPECT_EQ(count(), 4);
  load({});
  EXPECT_EQ(count(), 4);
}

TEST_P(CrossingLoadTest, ComparesEveryColumnWithReadingsRounded) {
  load({xrow("00:00:00", true, 1.00000000002)});
  struct Case {
    XP4PredictorRow row;
    int added;
    const char* why;
  };
  const Case cases[] = {
      {xrow("00:00:00", true, 1.00000000001), 0, "equal at 10 decimal places"},
      {xrow("00:00:00", true, 1.0000000002), 1, "differs at the tenth place"},
      {xrow("00:00:00", false, 1.00000000002), 1, "one flag differs"},
      {xrow("00:00:00", std::nullopt, 1.00000000002), 1, "empty flag is not false"},
      {xrow("00:00:00", true, std::nullopt), 1, "empty reading is not a number"},
      {xrow("00:00:00", std::nullopt, 1.00000000002), 0, "the empty flag is now stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::int64_t before = count();
    load({c.row});
    EXPECT_EQ(count() - before, c.added);
  }
}

TEST_P(CrossingLoadTest, NanReadingIsStoredOnce) {
  load({xrow("00:00:00", true, std::nan(""))});
  load({xrow("00:00:00", true, std::nan(""))});
  EXPECT_EQ(count(), 1);
}

TEST_P(CrossingLoadTest, OtherSitesNeverSuppressARow) {
  load({xrow("00:00:00")});
  load({xrow("00:00:00")}, kIp, "ZZ");
  load({xrow("00:00:00")}, "10.0.0.2");
  EXPECT_EQ(count(), 3);
}

TEST_P(CrossingLoadTest, ValuesTravelExactly) {
  XP4PredictorRow r = xrow("00:00:00", true, 0.1 + 0.2);
  r.tk2rx = 1e-300;
  r.tk3ph = -std::numeric_limits<double>::infinity();
  r.date_time = at("12:34:56", marquetel::Zone::load("US/Eastern"));
  load({r});
  Dialect pg(DialectKind::kPostgreSQL);
  auto rows = admin_->query(
      "SELECT date_time, tk1rx, tk2rx, tk3ph, isl1, isl2, ap12 FROM " + pg.quote_identifier(table_),
      {}, {}, "read");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<Timestamp>(rows[0][0]).isoformat(), "2024-01-01T17:34:56");
  EXPECT_EQ(std::get<double>(rows[0][1]), 0.1 + 0.2);
  EXPECT_EQ(std::get<double>(rows[0][2]), 1e-300);
  EXPECT_EQ(std::get<double>(rows[0][3]), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(rows[0][4], Value(true));
  EXPECT_EQ(rows[0][5], Value(std::monostate{}));
  EXPECT_EQ(rows[0][6], Value(false));
  load({r});
  EXPECT_EQ(count(), 1) << "and read back equal";
}

TEST_P(CrossingLoadTest, SecondLoadStoresExactlyTheRowsThatDiffer) {
  // Each case has a second of its own: the first load stores `before`, the second load brings
  // `after` for every case at once, and only the cases that differ gain a row.
  using R = XP4PredictorRow;
  struct Case {
    const char* why;
    R before, after;
    bool added;
  };
  std::vector<Case> cases;
  auto add = [&](const char* why, auto member, auto before, auto after, bool added) {
    R r = xrow("00:00:" + std::string(cases.size() < 10 ? "0" : "") + std::to_string(cases.size()));
    r.*member = before;
    R s = r;
    s.*member = after;
    cases.push_back({why, r, s, added});
  };
  const std::optional<bool> no_flag;
  const std::optional<double> no_reading;
  add("equal after rounding", &R::tk2ph, 0.12345678904, 0.12345678896, false);
  add("apart at the tenth place", &R::tk2ph, 0.12345678904, 0.12345678906, true);
  add("an exact tie rounds to even", &R::tk3rx, 0.00048828125, 0.0004882812, false);
  add("the other side of the tie", &R::tk3rx, 0.00048828125, 0.0004882813, true);
  add("NaN and NaN", &R::tk4ph, std::nan(""), -std::nan(""), false);
  add("NaN and a number", &R::tk4ph, std::nan(""), 0.0, true);
  add("-0.0 and 0.0", &R::tk1ph, -0.0, 0.0, false);
  add("NULL and 0.0", &R::tk1ph, no_reading, 0.0, true);
  add("0.0 and NULL", &R::tk1ph, 0.0, no_reading, true);
  add("NULL flag and false", &R::mdr9, no_flag, false, true);
  add("the last flag", &R::ap12, false, true, true);
  add("a flag beyond the 32nd", &R::cwe12, true, false, true);
  add("the same flags", &R::ap11, false, false, false);
  std::vector<R> first, second;
  for (const Case& c : cases) {
    first.push_back(c.before);
    second.push_back(c.after);
  }
  load(first);
  load(second);

  Dialect pg(DialectKind::kPostgreSQL);
  auto rows = admin_->query("SELECT extract(second FROM date_time)::bigint, count(*) FROM " +
                                pg.quote_identifier(table_) + " GROUP BY 1",
                            {}, {ColumnKind::kInteger, ColumnKind::kInteger}, "per second");
  std::vector<std::int64_t> stored(cases.size());
  for (const Row& r : rows) stored.at(std::get<std::int64_t>(r[0])) = std::get<std::int64_t>(r[1]);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(stored[i], cases[i].added ? 2 : 1) << cases[i].why;
  load(second);
  const auto added =
      std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.added; });
  EXPECT_EQ(count(), static_cast<std::int64_t>(cases.size() + added)) << "reloading adds nothing";
}

INSTANTIATE_TEST_SUITE_P(Transports, CrossingLoadTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

}  // namespace
}  // namespace korvane::db
