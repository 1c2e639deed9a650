// The crossing-system-event worker against the real test server, once through libpq and once
// through ODBC: each row stored once, compared column by column, and values that travel exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/db/sql_log_worker.hpp"
#include "load_test_data.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

using marquetel::Timestamp;
using marquetel::XP4PredictorRow;
using testing::at;
using testing::kIp;
using testing::ServerTest;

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
