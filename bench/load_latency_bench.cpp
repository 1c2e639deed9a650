// What a distant server costs a `korvane process` run: the same small data logs loaded straight
// into the test PostgreSQL server (the KORVANE_TEST_PG_* variables that scripts/bench exports;
// without them every case is skipped) and through a LatencyProxy of this program that delays
// every chunk by DELAY_MS each way, counting the client's flights (latency_proxy.hpp says exactly
// what a flight is; each is a round trip the run waits for). Runs are in this process through
// korvane::cli::cli, in temporary working folders, console output discarded.
//
//   BM_latency/libpq, /odbc: through "postgresql+libpq" and "postgresql+odbc" (unixODBC, the
//     PostgreSQL Unicode driver, which connects to the proxy's port). The logs are Microlok data
//     logs of SMALL_RECORDS records (20 variables) of 4 sites, each site's successive downloads
//     overlapping the one before by a fifth. Through the proxy, in this order:
//       - a run over one file that is no log, into no table: it connects, creates the table
//         and loads nothing (the file is skipped); "table_creation_round_trips" is its flights less
//         the next run's;
//       - the same run again: the flights every run pays whatever it loads (connecting, the
//         table's check, closing), "fixed_round_trips";
//       - 60 logs (15 downloads of each site) into the empty table, straight and through the
//         proxy, each the fastest of TRIES runs: "direct_s" and "proxy_s" are their times,
//         "round_trips_per_file" the proxied run's flights less the fixed ones, per file (four
//         of the loads are their site's first); "waited_round_trips_per_file" is the same figure
//         from the time the run lost to the delay: (proxy_s - direct_s) / round trip, less the
//         fixed flights, per file;
//       - a run over the first download of 4 new sites: "first_load_round_trips" per file;
//       - a run over the 16th download of each of the 4 sites, a later load overlapping the
//         last one, which ended the site's log there: "later_load_round_trips" per file, the
//         common path.
//     The fixed part is measured, not guessed: each per-file figure is a run's flights less
//     those of the run that loads nothing.
//
// Scale, each an environment variable:
//   KORVANE_BENCH_SMALL_RECORDS records per file   (200)
//   KORVANE_BENCH_DELAY_MS      delay each way     (5, a 10 ms round trip)
//   KORVANE_BENCH_TRIES         tries of each timed 60-file run (3)
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "../tests/common/pg_test_env.hpp"
#include "bench_support.hpp"
#include "korvane_workspace.hpp"
#include "latency_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Workspace;

constexpr int kSites = 4;
constexpr int kDownloads = 15;  // per site in the 60-file run
constexpr int kNames = 20;

struct Scale {
  int records = static_cast<int>(bench::env_int("KORVANE_BENCH_SMALL_RECORDS", 200));
  int delay_ms = static_cast<int>(bench::env_int("KORVANE_BENCH_DELAY_MS", 5));
  int tries = static_cast<int>(bench::env_int("KORVANE_BENCH_TRIES", 3));
};

// The `nth` download of site `site`: its instants overlap the download before by a fifth.
void write_download(const fs::path& logs, int site, int nth) {
  const int instants = std::max(2, Scale().records / kNames);
  const int step = std::max(1, instants * 4 / 5);
  char name[32];
  std::snprintf(name, sizeof name, " %05d.log", nth);
  std::ofstream(logs / (bench::ip_of(site) + name), std::ios::binary)
      << bench::mlk_log_span(site, nth * step, instants, kNames);
}

// One statement on the test server, outside any run.
void admin_exec(const korvane_test::PgServerAddress& s, const std::string& sql) {
  PGconn* conn = bench::connect_quietly(s);
  PGresult* r = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const std::string error = PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
  if (!ok) throw std::runtime_error(sql + ": " + error);
}

struct Counted {
  double seconds = 0;
  long long flights = 0;
};

void BM_latency(benchmark::State& state, const char* driver, const char* query_json) {
  const auto server = korvane_test::pg_test_server();
  if (!server) {
    state.SkipWithError("KORVANE_TEST_PG_* not set: no server");
    return;
  }
  const Scale scale;
  const std::string table = "bench_latency";
  bench::LatencyProxy proxy(std::stoi(server->port), std::chrono::milliseconds(scale.delay_ms));
  korvane_test::PgServerAddress far = *server;
  far.port = std::to_string(proxy.port());
  bench::RunSettings settings;
  settings.driver = driver;
  settings.query_json = query_json;
  Workspace straight(*server, table, settings);
  Workspace through_proxy(far, table, settings);

  // One run of the files `write` puts into `ws`; nullopt (and the case marked as failed) when it
  // did not end well or did not leave exactly `left` files behind.
  const auto counted = [&](Workspace& ws, const std::function<void(const fs::path&)>& write,
                           int left = 0) -> std::optional<Counted> {
    ws.clear_logs();
    write(ws.logs());
    const long long before = proxy.flights();
    int status = -1;
    const double t = bench::seconds_of([&] { status = ws.run(); });
    if (status != 0 || ws.unprocessed() != left) {
      state.SkipWithError("korvane process failed or left files unprocessed");
      return std::nullopt;
    }
    if (!proxy.wait_closed()) {
      state.SkipWithError("a connection through the proxy outlived its run");
      return std::nullopt;
    }
    return Counted{t, proxy.flights() - before};
  };
  // A run connects and checks its table before it reads a file: one file that is no log makes
  // a run that does all that and loads nothing (the file is skipped and stays).
  const auto nothing_to_load = [](const fs::path& logs) {
    std::ofstream(logs / (bench::ip_of(0) + " not a log.log")) << "nothing to load\n";
  };
  const auto sixty = [](const fs::path& logs) {
    for (int nth = 0; nth < kDownloads; ++nth)
      for (int site = 0; site < kSites; ++site) write_download(logs, site, nth);
  };
  const int files = kSites * kDownloads;
  const double round_trip_s = 2 * scale.delay_ms / 1000.0;

  for (auto _ : state) {
    admin_exec(*server, "DROP TABLE IF EXISTS " + table);
    const auto creating = counted(through_proxy, nothing_to_load, 1);
    const auto fixed = creating ? counted(through_proxy, nothing_to_load, 1) : std::nullopt;
    if (!fixed) break;
    std::optional<Counted> direct, proxied;
    for (int i = 0; i < std::max(1, scale.tries); ++i) {
      admin_exec(*server, "TRUNCATE " + table);
      const auto d = counted(straight, sixty);
      admin_exec(*server, "TRUNCATE " + table);
      const auto p = d ? counted(through_proxy, sixty) : std::nullopt;
      if (!p) return;
      if (!direct || d->seconds < direct->seconds) direct = d;
      if (!proxied || p->seconds < proxied->seconds) proxied = p;
    }
    const auto first = counted(through_proxy, [](const fs::path& logs) {
      for (int site = kSites; site < 2 * kSites; ++site) write_download(logs, site, 0);
    });
    const auto later = first ? counted(through_proxy,
                                       [](const fs::path& logs) {
                                         for (int site = 0; site < kSites; ++site)
                                           write_download(logs, site, kDownloads);
                                       })
                             : std::nullopt;
    if (!later) break;
    const auto f = static_cast<double>(fixed->flights);
    state.SetIterationTime(proxied->seconds);
    state.counters["files"] = files;
    state.counters["rtt_ms"] = 1000.0 * round_trip_s;
    state.counters["direct_s"] = direct->seconds;
    state.counters["proxy_s"] = proxied->seconds;
    state.counters["fixed_round_trips"] = f;
    state.counters["table_creation_round_trips"] = static_cast<double>(creating->flights) - f;
    state.counters["round_trips_per_file"] = (static_cast<double>(proxied->flights) - f) / files;
    state.counters["waited_round_trips_per_file"] =
        ((proxied->seconds - direct->seconds) / round_trip_s - f) / files;
    state.counters["first_load_round_trips"] = (static_cast<double>(first->flights) - f) / kSites;
    state.counters["later_load_round_trips"] = (static_cast<double>(later->flights) - f) / kSites;
  }
  admin_exec(*server, "DROP TABLE IF EXISTS " + table);
}
BENCHMARK_CAPTURE(BM_latency, libpq, "postgresql+libpq", "{}")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_latency, odbc, "postgresql+odbc", "{\"driver\": \"PostgreSQL Unicode\"}")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
