// The data-log worker against the real test server, once through libpq and once through ODBC:
// the rows a load stores, its end-of-log rows and the sites it keeps apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "expect_throw_msg.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "load_test_data.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

using marquetel::DataRecords;
using marquetel::Timestamp;
using testing::at;
using testing::kIp;
using testing::records;
using testing::ServerTest;

constexpr std::optional<bool> kNull = std::nullopt;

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

// A load sends its statements after the check either all at once, the server deciding what the
// check decides, or only those the check asks for: which one, the worker guesses from the load
// before (a site found new suggests another). Each of these loads stores the same rows and
// reports the same count both ways: one site's loads each follow a load of a site with rows, the
// other's each follow the first load of a new site.
TEST_P(DataLoadTest, EveryLoadStoresTheSameWhicheverWayItsStatementsGo) {
  const std::vector<DataRecords> loads = {
      first_log(),
      records({{"00:00:02", {{"B", true}}}, {"00:00:03", {{"A", false}}}}),   // moves the end
      records({{"00:00:05", {{"D", true}}}, {"00:00:06", {{"A", false}}}}),   // after a gap
      records({{"00:00:00", {{"A", false}}}, {"00:00:01", {{"C", false}}}}),  // superseded
      records({{"00:00:00", {{"A", true}}}, {"00:00:01.5", {{"E", true}}}}),  // ends in between
      records({{"00:00:01", {{"A", true}}}, {"00:00:03", {{"C", false}}}}),   // superseded again
      records({{"00:00:06", {{"A", false}}}, {"00:00:07", {{"B", true}}}}),   // at the end
  };
  load(first_log(), kIp, "PP");  // a site with rows
  int new_sites = 0;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE(i);
    load(first_log(), kIp, "PP");
    const std::int64_t after_known = worker_->log_entries_to_db("AB", "CD", loads[i], kIp);
    load(first_log(), "10.9.9." + std::to_string(++new_sites), "NN");
    const std::int64_t after_new = worker_->log_entries_to_db("XY", "CD", loads[i], kIp);
    EXPECT_EQ(after_known, after_new);
    EXPECT_EQ(site_rows(kIp, "ABCD"), site_rows(kIp, "XYCD"));
  }
  EXPECT_FALSE(site_rows(kIp, "ABCD").empty());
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

// A load's statements before its rows (the site's lock, the check, the end-of-log changes, the
// reads) go to the server together where the transport can send them so: a failure in any of
// them still fails the load under that statement's own label, and leaves nothing of it behind.
TEST_P(DataLoadTest, AFailingStatementBeforeTheRowsFailsTheLoadUnderItsOwnLabel) {
  load(first_log());  // end-of-log rows at :02: A with its state, B and C without one
  const auto before = site_rows();
  Dialect pg(DialectKind::kPostgreSQL);
  const std::string t = pg.quote_identifier(table_);
  const DataRecords later = records({{"00:00:02", {{"B", true}}}, {"00:00:03", {{"A", false}}}});
  admin_->execute(
      "CREATE OR REPLACE FUNCTION korvane_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$",
      {}, "create function");
  const bool odbc = GetParam().ends_with("odbc");
  struct Case {
    std::string_view event;  // the change the table refuses
    std::string_view label;
  };
  for (const Case c : {Case{"DELETE", "delete end-of-log rows"},     // the stateless B and C at :02
                       Case{"UPDATE", "clear end-of-log flags"}}) {  // A at :02
    SCOPED_TRACE(c.event);
    admin_->execute("CREATE TRIGGER refuse BEFORE " + std::string(c.event) + " ON " + t +
                        " FOR EACH ROW EXECUTE FUNCTION korvane_test_refuse()",
                    {}, "create trigger");
    try {
      worker_->log_entries_to_db("AB", "CD", later, kIp);
      ADD_FAILURE() << "the refused change must fail the load";
    } catch (const DbError& e) {
      // psqlODBC reports a batch's failure without telling which statement it was: the label
      // then names every statement of the batch that may have failed.
      if (odbc)
        EXPECT_NE(e.statement().find(c.label), std::string::npos) << e.statement();
      else
        EXPECT_EQ(e.statement(), c.label);
      EXPECT_EQ(e.sqlstate(), "P0001");
      EXPECT_NE(std::string(e.what()).find("refused by the test"), std::string::npos) << e.what();
    }
    admin_->execute("DROP TRIGGER refuse ON " + t, {}, "drop trigger");
    EXPECT_EQ(site_rows(), before);
  }

  {
    // The lock, the first statement, refused: another transaction holds it longer than this
    // connection waits for a lock. It is named as itself on either transport.
    DatabaseUrl impatient = url_;
    if (odbc)
      impatient.query["ConnSettings"] = "SET lock_timeout = 200";
    else
      impatient.query["options"] = "-c lock_timeout=200";
    DataLogWorker worker(impatient, table_);
    auto holder = Engine(url_).connect();
    Transaction held(*holder);
    const std::uint64_t key = detail::site_lock_key(table_, kIp, "ABCD");
    holder->execute(pg.transaction_lock_sql(key, holder->placeholder(1)),
                    pg.transaction_lock_params(key), "hold");
    try {
      worker.log_entries_to_db("AB", "CD", later, kIp);
      ADD_FAILURE() << "the refused lock must fail the load";
    } catch (const DbError& e) {
      EXPECT_EQ(e.statement(), "lock site");
      EXPECT_EQ(e.sqlstate(), "55P03");
    }
    EXPECT_EQ(site_rows(), before);
  }

  load(later);
  EXPECT_NE(site_rows(), before) << "the next load works";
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

}  // namespace
}  // namespace korvane::db
