// A whole `korvane process` run over a generated log folder, against the test PostgreSQL server
// (the KORVANE_TEST_PG_* variables; without them every benchmark is skipped). The command runs in
// this process through korvane::cli::cli, in a temporary working folder, console output discarded.
//
//   BM_process_run: FILES Microlok II data logs of INSTANTS instants x 10 names each (one site per
//     file) into an empty table, next to a batched insert of the same rows into the same table in
//     the same run. "ratio_to_copy" is run time / insert time; "ms_per_file" the run's time per
//     file.
//   BM_process_growth: 20 more files into a table already holding range(0) rows of other sites;
//     "ms_per_file" shows what the two whole-table row counts per file cost as the table grows.
//
// Scale with KORVANE_BENCH_FILES (default 200) and KORVANE_BENCH_INSTANTS (default 250).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../tests/common/pg_test_env.hpp"
#include "bench_support.hpp"
#include "korvane/db/database.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "korvane_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::db::Row;
using korvane::db::Value;

using bench::ip_of;
using bench::seconds_of;
using Server = korvane_test::PgServerAddress;

constexpr int kNames = bench::kMlkNames;

int env_int(const char* name, int fallback) {
  return static_cast<int>(bench::env_int(name, fallback));
}

std::optional<Server> server() { return korvane_test::pg_test_server(); }

korvane::db::DatabaseUrl url_of(const Server& s) {
  return {"postgresql+libpq", s.user, s.password, s.host, std::stoi(s.port), s.database, {}};
}

// The rows a first load of mlk_log(file, instants) stores, for the insert baseline.
void append_rows(std::vector<Row>& rows, int file, int instants) {
  const std::string loc_id = bench::mlk_loc_id(file);
  for (int i = 0; i < instants; ++i) {
    const int sec = i * 7;
    const auto ts = marquetel::Timestamp::from_fields(2024, 3, 1 + sec / 86400, sec / 3600 % 24,
                                                      sec / 60 % 60, sec % 60);
    for (int n = 0; n < kNames; ++n) {
      rows.push_back(Row{Value(loc_id), Value(ip_of(file)), Value(ts),
                         Value("VAR_" + std::to_string(n)), Value((i + n + file) % 3 == 0),
                         Value(i + 1 == instants)});
    }
  }
}

using bench::Workspace;

void write_logs(const fs::path& folder, int first, int files, int instants) {
  for (int f = first; f < first + files; ++f) {
    std::ofstream(folder / (ip_of(f) + " bench.log"), std::ios::binary)
        << bench::mlk_log(f, instants);
  }
}

void BM_process_run(benchmark::State& state) {
  const auto s = server();
  if (!s) {
    state.SkipWithError("KORVANE_TEST_PG_* not set: no server");
    return;
  }
  const int files = env_int("KORVANE_BENCH_FILES", 200);
  const int instants = env_int("KORVANE_BENCH_INSTANTS", 250);
  const std::string table = "bench_pipeline_run";
  auto admin = korvane::db::Engine(url_of(*s)).connect();
  admin->execute("DROP TABLE IF EXISTS \"" + table + "\"", {}, "drop");
  korvane::db::DataLogWorker worker(url_of(*s), table);
  std::vector<Row> rows;
  for (int f = 0; f < files; ++f) append_rows(rows, f, instants);
  std::vector<const korvane::db::Column*> cols;
  for (const auto& c : worker.table().columns) cols.push_back(&c);

  Workspace ws(*s, table);
  double run_s = 0, copy_s = 0;
  for (auto _ : state) {
    worker.empty_table();
    copy_s += seconds_of([&] {
      korvane::db::Transaction tx(*admin);
      admin->insert_rows(worker.table(), cols, rows);
      tx.commit();
    });
    worker.empty_table();
    ws.clear_logs();
    write_logs(ws.logs(), 0, files, instants);
    const double t = seconds_of([&] { ws.run(); });
    run_s += t;
    state.SetIterationTime(t);
    if (worker.get_db_rows_count() != static_cast<std::int64_t>(rows.size())) {
      state.SkipWithError("the run did not store every row");
      break;
    }
  }
  worker.close();
  state.counters["files"] = files;
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["ratio_to_copy"] = run_s / copy_s;
  state.counters["ms_per_file"] = 1000.0 * run_s / static_cast<double>(state.iterations()) / files;
  admin->execute("DROP TABLE IF EXISTS \"" + table + "\"", {}, "drop");
}
BENCHMARK(BM_process_run)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_process_growth(benchmark::State& state) {
  const auto s = server();
  if (!s) {
    state.SkipWithError("KORVANE_TEST_PG_* not set: no server");
    return;
  }
  constexpr int kFiles = 20;
  constexpr int kInstants = 100;
  const std::string table = "bench_pipeline_growth";
  auto admin = korvane::db::Engine(url_of(*s)).connect();
  admin->execute("DROP TABLE IF EXISTS \"" + table + "\"", {}, "drop");
  korvane::db::DataLogWorker worker(url_of(*s), table);
  std::vector<const korvane::db::Column*> cols;
  for (const auto& c : worker.table().columns) cols.push_back(&c);
  // Earlier data of other sites (file numbers from 10000 on).
  std::vector<Row> preload;
  const int preload_files = static_cast<int>(state.range(0)) / (kInstants * kNames);
  for (int f = 0; f < preload_files; ++f) append_rows(preload, 10000 + f, kInstants);

  Workspace ws(*s, table);
  double run_s = 0;
  for (auto _ : state) {
    worker.empty_table();
    {
      korvane::db::Transaction tx(*admin);
      if (!preload.empty()) admin->insert_rows(worker.table(), cols, preload);
      tx.commit();
    }
    ws.clear_logs();
    write_logs(ws.logs(), 0, kFiles, kInstants);
    const double t = seconds_of([&] { ws.run(); });
    run_s += t;
    state.SetIterationTime(t);
  }
  worker.close();
  state.counters["table_rows"] = static_cast<double>(preload.size());
  state.counters["ms_per_file"] = 1000.0 * run_s / static_cast<double>(state.iterations()) / kFiles;
  admin->execute("DROP TABLE IF EXISTS \"" + table + "\"", {}, "drop");
}
BENCHMARK(BM_process_growth)
    ->Arg(0)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
