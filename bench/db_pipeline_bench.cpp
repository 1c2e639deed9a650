// A whole `korvane process` run over a generated log folder, against the test PostgreSQL server
// (the KORVANE_TEST_PG_* variables; without them every benchmark is skipped). The command runs in
// this process through korvane::cli::cli, in a temporary working folder, console output discarded.
//
//   BM_process_run: FILES Microlok II data logs of INSTANTS instants x 10 names each (one site per
//     file) into an empty table, next to a batched insert of the same rows into the same table in
//     the same run. "ratio_to_copy" is run time / insert time; "ms_per_file" the run's time per file.
//   BM_process_growth: 20 more files into a table already holding range(0) rows of other sites;
//     "ms_per_file" shows what the two whole-table row counts per file cost as the table grows.
//
// Scale with KORVANE_BENCH_FILES (default 200) and KORVANE_BENCH_INSTANTS (default 250).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "korvane/cli/main.hpp"
#include "korvane/db/database.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "../tests/common/pg_test_env.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::db::Row;
using korvane::db::Value;

constexpr int kNames = 10;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

using Server = korvane_test::PgServerAddress;

std::optional<Server> server() { return korvane_test::pg_test_server(); }

korvane::db::DatabaseUrl url_of(const Server& s) {
  return {"postgresql+libpq", s.user, s.password, s.host, std::stoi(s.port), s.database, {}};
}

std::string ip_of(int n) {
  return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(n % 256);
}

// "MM/DD/YY HH:MM:SS.f AM" of second `s` after 2024-03-01 00:00:00 (within that day and the next).
std::string mlk_time(int s) {
  const int day = 1 + s / 86400;
  const int h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "03/%02d/24 %02d:%02d:%02d.0 %s", day, h % 12 == 0 ? 12 : h % 12,
                m, sec, h < 12 ? "AM" : "PM");
  return buf;
}

std::string mlk_log(int file, int instants) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04x", file % 65536);
  std::string text = std::string("Microlok II User Data Log\nApplication CRC: 0x") + crc + "\n\n";
  for (int i = 0; i < instants; ++i) {
    for (int n = 0; n < kNames; ++n) {
      text += "VAR_" + std::to_string(n) + " (bit " + std::to_string(n) + ") is " +
              ((i + n + file) % 3 == 0 ? "SET" : "clear") + "\n";
    }
    text += mlk_time(i * 7) + "\n";
  }
  return text;
}

// The rows a first load of mlk_log(file, instants) stores, for the insert baseline.
void append_rows(std::vector<Row>& rows, int file, int instants) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", file % 65536);
  const std::string loc_id = std::string(crc) + "NONE";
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

double seconds_of(auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A working folder with settings for `table`; logs are put into work/logs by the caller.
class Workspace {
 public:
  Workspace(const Server& s, const std::string& table) {
    dir_ = fs::temp_directory_path() / ("korvane_pipeline_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "settings.json")
        << "{\"logs_path\": \"logs\", \"logs_type\": \"data\", \"database_name\": \"" << s.database
        << "\", \"table_name\": \"" << table << "\", \"server_driver\": \"postgresql+libpq\", "
        << "\"server_path\": \"" << s.host << "\", \"server_port\": " << s.port
        << ", \"server_username\": \"" << s.user << "\", \"server_password\": \"" << s.password
        << "\", \"server_query\": {}}";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path logs() const { return dir_ / "logs"; }

  // One `korvane process settings.json` in the folder, standard output discarded.
  int run() {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    const char* argv[] = {"korvane", "process", "settings.json"};
    const int status = korvane::cli::cli(3, argv);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    fs::current_path(cwd);
    return status;
  }

 private:
  fs::path dir_;
};

void write_logs(const fs::path& folder, int first, int files, int instants) {
  for (int f = first; f < first + files; ++f) {
    std::ofstream(folder / (ip_of(f) + " bench.log"), std::ios::binary) << mlk_log(f, instants);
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
    fs::remove_all(ws.logs());
    fs::create_directories(ws.logs());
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
    fs::remove_all(ws.logs());
    fs::create_directories(ws.logs());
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
