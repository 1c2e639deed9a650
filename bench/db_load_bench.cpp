// Loading speed of the database workers against the test PostgreSQL server (the KORVANE_TEST_PG_*
// variables that scripts/test and scripts/bench export; without them every benchmark is skipped).
//
//   BM_db_data_load / BM_db_crossing_load: a large generated log into an empty table, next to a
//     plain COPY of the same rows into the same table in the same run. The counter
//     "ratio_to_copy" is load time / COPY time.
//   BM_db_data_load_growth / BM_db_crossing_load_growth: one more log of the same site, with the
//     per-file pipeline's two row counts, into a table already holding 1x or 10x its rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/common/pg_test_env.hpp"
#include "korvane/db/database.hpp"
#include "korvane/db/log_data_processor.hpp"
#include "korvane/db/sql_log_worker.hpp"

namespace {

using korvane::db::Connection;
using korvane::db::DatabaseUrl;
using korvane::db::Row;
using korvane::db::Value;
using marquetel::Timestamp;

constexpr int kInstants = 20'000;  // data log: 20,000 instants x 10 names = 200,000 rows
constexpr int kNames = 10;
constexpr int kCrossingRows = 50'000;
const std::string kIp = "10.1.2.3";

std::optional<DatabaseUrl> server_url() {
  const auto server = korvane_test::pg_test_server();
  if (!server) return std::nullopt;
  return DatabaseUrl{"postgresql",
                     server->user,
                     server->password,
                     server->host,
                     std::stoi(server->port),
                     server->database,
                     {}};
}

Timestamp second_at(std::int64_t n) {
  return Timestamp::from_unix_micros(1'700'000'000'000'000 + n * 1'000'000,
                                     marquetel::Zone::load("US/Eastern"));
}

// `instants` instants from `first`, each recording every name; states alternate.
marquetel::DataRecords data_log(std::int64_t first, int instants) {
  marquetel::DataRecords recs;
  for (int i = 0; i < instants; ++i)
    for (int n = 0; n < kNames; ++n)
      recs.append(second_at(first + i), {"VAR_" + std::to_string(n), (i + n) % 3 == 0});
  return recs;
}

std::vector<marquetel::XP4PredictorRow> crossing_log(std::int64_t first, int rows) {
  std::vector<marquetel::XP4PredictorRow> out(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    auto& r = out[static_cast<std::size_t>(i)];
    r.date_time = second_at(first + i).to_utc();
    r.isl1 = i % 2 == 0;
    r.mdr5 = false;
    r.ap12 = true;
    r.tk1rx = 12.5 + i * 0.001;
    r.tk4ph = -3.25;
  }
  return out;
}

// The rows the worker would insert for `recs`, for the COPY baseline (end-of-log rows included).
std::vector<Row> data_rows(const marquetel::DataRecords& recs) {
  std::vector<Row> rows;
  const Timestamp* last = nullptr;
  for (const auto& [key, list] : recs) last = &key;
  for (const auto& [key, list] : recs) {
    Timestamp ts = korvane::db::normalize_datetime_to_naive_utc(key);
    for (const auto& s : list)
      rows.push_back(Row{std::string("ABCD1234"), kIp, ts, s.name, Value(*s.state), &key == last});
  }
  return rows;
}

std::vector<Row> crossing_rows(const korvane::db::CrossingSystemEventLogWorker& w,
                               const std::vector<marquetel::XP4PredictorRow>& log) {
  std::vector<Row> rows;
  for (const auto& r : log) {
    Row row{std::string("ABCD1234"), kIp,
            korvane::db::normalize_datetime_to_naive_utc(r.date_time)};
    // The table's columns are pk_id, loc_id, loc_ip and date_time, then the row's own fields.
    for (std::size_t i = 4; i < w.table().columns.size(); ++i)
      row.push_back(r.get(w.table().columns[i].name));
    rows.push_back(std::move(row));
  }
  return rows;
}

double seconds_of(auto&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void copy_rows(korvane::db::detail::SqlLogWorkerBase& worker, Connection& conn,
               const std::vector<Row>& rows) {
  std::vector<const korvane::db::Column*> cols;
  for (const auto& c : worker.table().columns)
    if (!c.autoincrement) cols.push_back(&c);
  korvane::db::Transaction tx(conn);
  conn.insert_rows(worker.table(), cols, rows);
  tx.commit();
}

template <class Worker, class Log>
void run_against_copy(benchmark::State& state, const std::string& table, const Log& log, auto load,
                      auto rows_of) {
  auto url = server_url();
  if (!url) {
    state.SkipWithError("KORVANE_TEST_PG_* not set: no server");
    return;
  }
  auto admin = korvane::db::Engine(*url).connect();
  admin->execute("DROP TABLE IF EXISTS \"" + table + "\"", {}, "drop");
  Worker worker(*url, table);
  const std::vector<Row> rows = rows_of(worker, log);
  double load_s = 0, copy_s = 0;
  for (auto _ : state) {
    worker.empty_table();
    copy_s += seconds_of([&] { copy_rows(worker, *admin, rows); });
    worker.empty_table();
    const double t = seconds_of([&] { load(worker, log); });
    load_s += t;
    state.SetIterationTime(t);
  }
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["ratio_to_copy"] = load_s / copy_s;
}

void BM_db_data_load(benchmark::State& state) {
  const auto log = data_log(0, kInstants);
  run_against_copy<korvane::db::DataLogWorker>(
      state, "bench_data_load", log,
      [](auto& w, const auto& l) { w.log_entries_to_db("ABCD", "1234", l, kIp); },
      [](auto&, const auto& l) { return data_rows(l); });
}
BENCHMARK(BM_db_data_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_db_crossing_load(benchmark::State& state) {
  const auto log = crossing_log(0, kCrossingRows);
  run_against_copy<korvane::db::CrossingSystemEventLogWorker>(
      state, "bench_crossing_load", log,
      [](auto& w, const auto& l) { w.log_entries_to_db("ABCD", "1234", l, kIp); },
      [](auto& w, const auto& l) { return crossing_rows(w, l); });
}
BENCHMARK(BM_db_crossing_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One more file of the same site after `state.range(0)` earlier files of the same size, with the
// per-file pipeline's count before and after.
template <class Worker>
void run_growth(benchmark::State& state, const std::string& table, int size, auto make_log) {
  auto url = server_url();
  if (!url) {
    state.SkipWithError("KORVANE_TEST_PG_* not set: no server");
    return;
  }
  auto admin = korvane::db::Engine(*url).connect();
  admin->execute("DROP TABLE IF EXISTS \"" + table + "\"", {}, "drop");
  Worker worker(*url, table);
  const int earlier = static_cast<int>(state.range(0));
  for (int f = 0; f < earlier; ++f)
    worker.log_entries_to_db("ABCD", "1234", make_log(f * size), kIp);
  admin->execute("VACUUM ANALYZE \"" + table + "\"", {}, "vacuum");
  const auto next = make_log(static_cast<std::int64_t>(earlier) * size);
  for (auto _ : state) {
    const double t = seconds_of([&] {
      benchmark::DoNotOptimize(worker.get_db_rows_count());
      worker.log_entries_to_db("ABCD", "1234", next, kIp);
      benchmark::DoNotOptimize(worker.get_db_rows_count());
    });
    state.SetIterationTime(t);
  }
  state.counters["table_rows"] = static_cast<double>(worker.get_db_rows_count());
}

void BM_db_data_load_growth(benchmark::State& state) {
  run_growth<korvane::db::DataLogWorker>(
      state, "bench_data_growth", kInstants / 10,
      [](std::int64_t first) { return data_log(first, kInstants / 10); });
}
BENCHMARK(BM_db_data_load_growth)
    ->Arg(1)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_db_crossing_load_growth(benchmark::State& state) {
  run_growth<korvane::db::CrossingSystemEventLogWorker>(
      state, "bench_crossing_growth", kCrossingRows / 10,
      [](std::int64_t first) { return crossing_log(first, kCrossingRows / 10); });
}
BENCHMARK(BM_db_crossing_load_growth)
    ->Arg(1)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
