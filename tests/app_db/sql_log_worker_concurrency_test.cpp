// Several runs writing into one table at once, against the real test server through both
// transports: loads of one site wait for each other and store every row once, loads of other
// sites do not wait, and workers that all find the table missing all get it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "pg_test_server.hpp"

namespace korvane::db {
namespace {

using marquetel::DataRecords;
using marquetel::Timestamp;
using marquetel::XP4PredictorRow;
using testing::ServerTest;

const std::string kIp = "10.0.0.1";
const std::string kOtherIp = "10.0.0.2";
const std::string kLocId = "ABCD";  // crc "AB" + checksum "CD"

Timestamp second(int n) {
  return marquetel::parse_datetime("2024-01-01 00:00:00", "%Y-%m-%d %H:%M:%S")
      .with_zone(marquetel::Zone::utc())
      .plus_micros(std::int64_t{n} * 1'000'000);
}

// Predictor rows at seconds [from, to), each a little different from its neighbours.
std::vector<XP4PredictorRow> crossing_log(int from, int to) {
  std::vector<XP4PredictorRow> rows;
  for (int i = from; i < to; ++i) {
    XP4PredictorRow r;
    r.date_time = second(i);
    r.isl1 = i % 2 == 0;
    r.mdr3 = i % 3 == 0;
    r.tk1rx = i * 0.5;
    rows.push_back(r);
  }
  return rows;
}

// Five variables at every second of [from, to), with states that depend on the second.
DataRecords data_log(int from, int to) {
  DataRecords out;
  for (int i = from; i < to; ++i)
    for (int v = 0; v < 5; ++v) out.append(second(i), {"V" + std::to_string(v), (i + v) % 3 == 0});
  return out;
}

// Runs every job on a thread of its own, all released at the same moment, and reports each
// job's failure.
void run_together(const std::vector<std::function<void()>>& jobs) {
  std::latch start(static_cast<std::ptrdiff_t>(jobs.size()));
  std::vector<std::future<void>> done;
  for (const auto& job : jobs)
    done.push_back(std::async(std::launch::async, [&start, &job] {
      start.arrive_and_wait();
      job();
    }));
  for (auto& f : done) {
    try {
      f.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a job failed: " << e.what();
    }
  }
}

// "" when `got` equals `want`; else the sizes and the first row that differs, which is easier to
// read than thousands of rows.
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want) {
  if (got == want) return "";
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return std::to_string(got.size()) + " rows instead of " + std::to_string(want.size()) +
         "; first difference: " + (g == got.end() ? "(none)" : *g) + " where expected " +
         (w == want.end() ? "(none)" : *w);
}

class ConcurrencyTest : public ServerTest {
 protected:
  // Every row of `table` as JSON without pk_id, sorted: equal tables give equal lists.
  std::vector<std::string> table_rows(const std::string& table) {
    Dialect pg(DialectKind::kPostgreSQL);
    auto rows = admin_->query(
        "SELECT (to_jsonb(t) - 'pk_id')::text FROM " + pg.quote_identifier(table) + " t", {},
        {ColumnKind::kText}, "rows");
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(std::get<std::string>(r[0]));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t row_count(const std::string& table) {
    Dialect pg(DialectKind::kPostgreSQL);
    return scalar("SELECT count(*) FROM " + pg.quote_identifier(table));
  }

  // The number of sessions waiting for the lock `key` of this transport's lock statement.
  std::int64_t waiting_for(std::uint64_t key) {
    return scalar(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
        "database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND "
        "objsubid = 1 AND classid::bigint = $1 AND objid::bigint = $2",
        {static_cast<std::int64_t>(key >> 32), static_cast<std::int64_t>(key & 0xffffffffU)});
  }
  // Whether some session waits for `key`, polled until it does or 20 seconds have gone by.
  bool someone_waits_for(std::uint64_t key) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waiting_for(key) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Whether a session that waits for `key` holds any lock on `table`, as it would once it read it.
  bool waiter_touched(std::uint64_t key, const std::string& table) {
    Dialect pg(DialectKind::kPostgreSQL);
    return scalar(
               "SELECT count(*) FROM pg_locks l WHERE l.relation = to_regclass($3) AND l.pid IN "
               "(SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
               "objsubid = 1 AND classid::bigint = $1 AND objid::bigint = $2)",
               {static_cast<std::int64_t>(key >> 32), static_cast<std::int64_t>(key & 0xffffffffU),
                pg.quote_identifier(table)}) > 0;
  }
};

// One log kind as the tests drive it.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<detail::SqlLogWorkerBase>(const DatabaseUrl&, const std::string&)>
      make;
  // Loads the log of seconds [from, to) for the site (ip, "ABCD").
  std::function<void(detail::SqlLogWorkerBase&, int from, int to, const std::string& ip)> load;
};

const Kind kKinds[] = {
    {"crossing_system_event",
     [](const DatabaseUrl& url, const std::string& table) {
       return std::make_unique<CrossingSystemEventLogWorker>(url, table);
     },
     [](detail::SqlLogWorkerBase& w, int from, int to, const std::string& ip) {
       static_cast<CrossingSystemEventLogWorker&>(w).log_entries_to_db("AB", "CD",
                                                                       crossing_log(from, to), ip);
     }},
    {"data",
     [](const DatabaseUrl& url, const std::string& table) {
       return std::make_unique<DataLogWorker>(url, table);
     },
     [](detail::SqlLogWorkerBase& w, int from, int to, const std::string& ip) {
       static_cast<DataLogWorker&>(w).log_entries_to_db("AB", "CD", data_log(from, to), ip);
     }},
};

// Two runs loading the same site at once, from the same file or from two overlapping ones, end
// with the table that loading the files one after the other gives.
TEST_P(ConcurrencyTest, LoadsOfOneSiteAtOnceStoreEveryRowOnce) {
  struct Case {
    int a_from, a_to, b_from, b_to;
    const char* why;
  };
  const Case cases[] = {
      {0, 1000, 0, 1000, "the same file loaded twice"},
      {0, 1000, 500, 1500, "two files that overlap by half"},
  };
  for (const Kind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.why);
      // The outcome of loading A, then B, one after the other.
      const std::string reference = fresh_table("conc_ref");
      {
        auto w = kind.make(url_, reference);
        kind.load(*w, c.a_from, c.a_to, kIp);
        kind.load(*w, c.b_from, c.b_to, kIp);
      }
      const std::vector<std::string> want = table_rows(reference);
      ASSERT_FALSE(want.empty());
      // A race needs a few tries to show.
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string table = fresh_table("conc_load");
        auto first = kind.make(url_, table);
        auto second = kind.make(url_, table);
        run_together({[&] { kind.load(*first, c.a_from, c.a_to, kIp); },
                      [&] { kind.load(*second, c.b_from, c.b_to, kIp); }});
        EXPECT_EQ(first_difference(table_rows(table), want), "");
      }
    }
  }
}

TEST_P(ConcurrencyTest, LoadWaitsForTheLockOfItsSiteOnly) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string table = fresh_table("conc_wait");
    auto blocked = kind.make(url_, table);
    auto free = kind.make(url_, table);
    const std::uint64_t key = detail::site_lock_key(table, kIp, kLocId);

    std::future<void> load;  // declared first: on any way out the lock goes before the wait
    std::int64_t other_site = 0;
    auto holder = Engine(url_).connect();
    {
      Transaction hold(*holder);
      const Dialect& d = holder->dialect();
      holder->execute(d.transaction_lock_sql(key, holder->placeholder(1)),
                      d.transaction_lock_params(key), "hold the site's lock");
      load = std::async(std::launch::async, [&] { kind.load(*blocked, 0, 200, kIp); });

      ASSERT_TRUE(someone_waits_for(key)) << "the load does not wait for the site's lock";
      EXPECT_FALSE(waiter_touched(key, table)) << "the lock is not the load's first statement";
      EXPECT_EQ(load.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      EXPECT_EQ(row_count(table), 0);
      // Another site of the same table goes ahead meanwhile.
      kind.load(*free, 0, 200, kOtherIp);
      other_site = row_count(table);
      EXPECT_GT(other_site, 0);
      EXPECT_EQ(load.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      EXPECT_EQ(row_count(table), other_site);
    }            // released
    load.get();  // finishes once the lock is free
    EXPECT_EQ(row_count(table), 2 * other_site);
    blocked->close();
    free->close();
  }
}

TEST_P(ConcurrencyTest, WorkersThatAllFindTheTableMissingAllSucceed) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string table = fresh_table("conc_create");
      std::vector<std::unique_ptr<detail::SqlLogWorkerBase>> workers(4);
      std::vector<std::function<void()>> jobs;
      for (auto& w : workers) jobs.push_back([&] { w = kind.make(url_, table); });
      run_together(jobs);
      for (auto& w : workers) {
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->get_db_rows_count(), 0);
      }
      kind.load(*workers[0], 0, 3, kIp);
      EXPECT_EQ(workers[3]->get_db_rows_count(), row_count(table));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ConcurrencyTest,
                         ::testing::Values("postgresql+libpq", "postgresql+odbc"),
                         testing::transport_name);

}  // namespace
}  // namespace korvane::db
