// Whole `korvane process` runs at scale against the test PostgreSQL server (the KORVANE_TEST_PG_*
// variables that scripts/bench exports; without them every case is skipped). Each figure is a
// ratio to a baseline measured in the same run, so machine speed cancels out. Runs are in this
// process through korvane::cli::cli, in a temporary working folder, console output discarded,
// except the memory case, which runs the built binary as a child process. Every timed step starts
// after a CHECKPOINT, and scripts/bench keeps the server's files in memory (/dev/shm): what is
// left to write from one step is not paid by the next.
//
//   BM_memory (registered first, so that this process is still small when it forks): peak resident
//     memory (wait4 ru_maxrss) of the korvane binary loading one Microlok data log of MEM_RECORDS
//     records, per MiB of the file: "rss_mb_per_input_mb"; and the same after subtracting the peak
//     of a run over an empty log folder (start-up, settings, no database):
//     "rss_over_empty_mb_per_input_mb".
//   BM_run_vs_copy/data_big, /xp4_big, /data_small: a run over BIG_FILES Microlok data logs of
//     BIG_RECORDS records, over BIG_FILES XP4 System Event Logs of BIG_RECORDS table lines, and
//     over SMALL_FILES data logs of SMALL_RECORDS records, each into an empty table, against `COPY
//     ... FROM STDIN` (libpq, text format) of exactly the rows that run stored (read back from its
//     table) into a fresh table made LIKE it INCLUDING ALL (the same shape: the key and korvane's
//     index). "ratio_to_copy" is run time / that COPY's time; "ratio_to_bare_copy" the same
//     against COPY into a copy of the table with its primary key alone ("copy_bare_ms").
//     "index_slowdown" is what the indexes korvane adds beside the primary key cost such a load:
//     the run's time / (the run's time - (copy_ms - copy_bare_ms)).
//   BM_backlog: a new installation's first run: BACKLOG_FILES data logs of SMALL_RECORDS records
//     (4 sites, 20 variables, each site's logs overlapping the one before by a fifth) in one run
//     into a new table, each file timed by when it left the log folder. "late_over_early" is the
//     median time of the last 200 files over that of files 20 to 220; "worst_tenth_over_last"
//     the slowest of the run's ten consecutive tenths over the last one; the COPY ratios as above.
//   BM_growth/data, /xp4: the BIG_FILES x BIG_RECORDS load into an empty table, then into a table
//     already holding ROWS rows of 1000 other sites (in the logs' month), then into one holding
//     ROWS rows of the same sites' earlier history (the loc_ip and loc_id pairs the empty-table
//     load stored, timestamps ending a day before the logs'). "ratio_other_sites" and
//     "ratio_same_sites" are time(ROWS) / time(empty). All three timed runs find the table in
//     place (an untimed first run creates it). The big tables are filled by COPY, in the text
//     korvane stores, and analysed before the timed run; "fill_s" is the time that took and
//     "table_rows" the rows present (ROWS rounded down to whole sites).
//   BM_odbc_vs_libpq: the BIG_FILES x BIG_RECORDS data-log load into an empty table through
//     "postgresql+odbc" (unixODBC, PostgreSQL Unicode driver) and through "postgresql+libpq";
//     "ratio_odbc_to_libpq" is the ODBC run's time / the libpq run's time.
//
// A Microlok record is one variable's state at one instant; the generated logs record 10
// variables per instant, so record counts are rounded down to a multiple of 10. In the XP4 logs
// one table line in a thousand is a processor reset and a few are recording starts, so a little
// fewer rows than lines are stored. Every case runs once, and within it each timed step is tried
// TRIES times and its fastest time counts: on a shared virtual machine one step can take half as
// long again as the same step a moment later, and the fastest of a few is what the code costs.
// The figures of one run are what the team compares.
//
// Scale, each an environment variable (defaults are the full figures):
//   KORVANE_BENCH_ROWS          rows already in the table for BM_growth      (5,000,000)
//   KORVANE_BENCH_BIG_FILES     files of the big loads                       (16)
//   KORVANE_BENCH_BIG_RECORDS   records / table lines per big-load file      (10,000)
//   KORVANE_BENCH_SMALL_FILES   files of the many-small-files load           (500)
//   KORVANE_BENCH_SMALL_RECORDS records per small file (and backlog file)    (200)
//   KORVANE_BENCH_BACKLOG_FILES files of the backlog run                      (2,000)
//   KORVANE_BENCH_MEM_RECORDS   records of the memory case's one log, ~4 MB  (200,000)
//   KORVANE_BENCH_TRIES         tries of each timed step                     (3)
// scripts/bench sets KORVANE_BENCH_ROWS to 200,000 when it is unset, to stay quick.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/common/pg_test_env.hpp"
#include "bench_support.hpp"
#include "korvane_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using bench::ip_of;
using bench::seconds_of;
using bench::Workspace;
using Server = korvane_test::PgServerAddress;

enum class Kind { kData, kXp4 };

struct Scale {
  long long rows = bench::env_int("KORVANE_BENCH_ROWS", 5'000'000);
  int big_files = static_cast<int>(bench::env_int("KORVANE_BENCH_BIG_FILES", 16));
  int big_records = static_cast<int>(bench::env_int("KORVANE_BENCH_BIG_RECORDS", 10'000));
  int small_files = static_cast<int>(bench::env_int("KORVANE_BENCH_SMALL_FILES", 500));
  int small_records = static_cast<int>(bench::env_int("KORVANE_BENCH_SMALL_RECORDS", 200));
  int backlog_files = static_cast<int>(bench::env_int("KORVANE_BENCH_BACKLOG_FILES", 2'000));
  int mem_records = static_cast<int>(bench::env_int("KORVANE_BENCH_MEM_RECORDS", 200'000));
  int tries = std::max(1, static_cast<int>(bench::env_int("KORVANE_BENCH_TRIES", 3)));
};

const Scale& scale() {
  static const Scale s;
  return s;
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A libpq connection to the test server: the baseline's and the set-up's own path to the tables.
class Pg {
 public:
  explicit Pg(const Server& s) {
    conn_.reset(bench::connect_quietly(s));
    if (PQstatus(conn_.get()) != CONNECTION_OK) fail("connect");
  }

  void exec(const std::string& sql) { result(sql); }

  // `text` as an SQL string literal.
  std::string literal(const std::string& text) {
    char* quoted = PQescapeLiteral(conn_.get(), text.data(), text.size());
    if (quoted == nullptr) fail("quote a literal");
    std::string out(quoted);
    PQfreemem(quoted);
    return out;
  }

  // Writes out what earlier steps left dirty, so that a timed step does not pay for it. Needs a
  // superuser (or pg_checkpoint); without one the step is timed as it comes.
  void settle() {
    const Result r(PQexec(conn_.get(), "CHECKPOINT"));
    (void)r;
  }

  // The first column of the first row, as text ("" when there is no row).
  std::string value(const std::string& sql, const std::vector<std::string>& params = {}) {
    const Result r = result(sql, params);
    return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }

  long long count(const std::string& table) {
    return std::stoll(value("SELECT count(*) FROM " + quoted(table)));
  }

  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    const Result r = result(sql);
    std::vector<std::vector<std::string>> out(static_cast<std::size_t>(PQntuples(r.get())));
    for (int i = 0; i < PQntuples(r.get()); ++i)
      for (int j = 0; j < PQnfields(r.get()); ++j) out[i].emplace_back(PQgetvalue(r.get(), i, j));
    return out;
  }

  // The columns of `table` that korvane writes (all but the serial key), in table order, quoted
  // and joined by commas.
  std::string written_columns(const std::string& table) {
    return value(
        "SELECT string_agg(quote_ident(column_name), ',' ORDER BY ordinal_position) "
        "FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = $1 AND column_name <> 'pk_id'",
        {table});
  }

  // `COPY ... FROM STDIN` fed by `next`, which appends the next chunk of text-format rows to its
  // argument and returns false when there are no more.
  void copy_in(const std::string& sql, const std::function<bool(std::string&)>& next) {
    const Result start(PQexec(conn_.get(), sql.c_str()));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) fail(sql);
    std::string chunk;
    bool more = true;
    while (more) {
      chunk.clear();
      more = next(chunk);
      if (!chunk.empty() &&
          PQputCopyData(conn_.get(), chunk.data(), static_cast<int>(chunk.size())) != 1)
        fail(sql);
    }
    if (PQputCopyEnd(conn_.get(), nullptr) != 1) fail(sql);
    const Result end(PQgetResult(conn_.get()));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) fail(sql);
    while (PGresult* rest = PQgetResult(conn_.get())) PQclear(rest);
  }

  // Everything `COPY ... TO STDOUT` sends, in text format.
  std::string copy_out(const std::string& sql) {
    const Result start(PQexec(conn_.get(), sql.c_str()));
    if (PQresultStatus(start.get()) != PGRES_COPY_OUT) fail(sql);
    std::string out;
    char* buf = nullptr;
    int n = 0;
    while ((n = PQgetCopyData(conn_.get(), &buf, 0)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      PQfreemem(buf);
    }
    if (n != -1) fail(sql);
    const Result end(PQgetResult(conn_.get()));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) fail(sql);
    while (PGresult* rest = PQgetResult(conn_.get())) PQclear(rest);
    return out;
  }

 private:
  struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  struct ConnFree {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  using Result = std::unique_ptr<PGresult, ResultFree>;

  Result result(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> p;
    for (const auto& s : params) p.push_back(s.c_str());
    Result r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(p.size()), nullptr, p.data(),
                          nullptr, nullptr, 0));
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(sql);
    return r;
  }

  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what.substr(0, 100) + ": " + PQerrorMessage(conn_.get()));
  }

  std::unique_ptr<PGconn, ConnFree> conn_;
};

// The file of site `site`: its address, then free text.
fs::path log_path(const fs::path& folder, int site) {
  return folder / (ip_of(site) + " bench.log");
}

std::string xp4_crc(int site) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", site % 65536);
  return crc;
}

// `files` logs of sites 0 to files - 1, each of `records` records (data) or table lines (XP4).
void write_logs(const fs::path& folder, Kind kind, int files, int records) {
  for (int f = 0; f < files; ++f) {
    std::ofstream(log_path(folder, f), std::ios::binary)
        << (kind == Kind::kData ? bench::mlk_log(f, records / bench::kMlkNames)
                                : bench::xp4_system_event_log(records, xp4_crc(f)));
  }
}

bench::RunSettings settings_for(Kind kind) {
  bench::RunSettings r;
  r.logs_type = kind == Kind::kData ? "data" : "crossing_system_event";
  return r;
}

// When each file of a run left the log folder (korvane moves a file once its load committed), in
// seconds from construction: a thread reads the folder's inotify events while the run lasts.
class MoveClock {
 public:
  explicit MoveClock(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_DELETE) < 0)
      throw std::runtime_error("inotify: cannot watch " + folder.string());
    thread_ = std::thread([this] { watch(); });
  }
  ~MoveClock() {
    if (thread_.joinable()) stop();
  }
  MoveClock(const MoveClock&) = delete;
  MoveClock& operator=(const MoveClock&) = delete;

  // The times, in the order the files left; ends the watch.
  std::vector<double> stop() {
    done_ = true;
    thread_.join();
    ::close(fd_);
    return std::move(ends_);
  }

 private:
  void watch() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const bool last = done_;  // read once more after the run ended
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
      const double now = seconds_since(start_);
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
        for (char* at = buf; at < buf + n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(at);
          if (!(ev->mask & IN_ISDIR)) ends_.push_back(now);
          at += sizeof(inotify_event) + ev->len;
        }
      if (last) return;
    }
  }
  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  int fd_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> done_ = false;
  std::vector<double> ends_;
  std::thread thread_;
};

// One timed run of the logs `write` puts into the workspace, started on a settled server;
// nullopt (and the benchmark marked as failed) when the run did not end well or left a file
// unprocessed.
std::optional<double> timed_run(benchmark::State& state, Pg& admin, Workspace& ws,
                                const std::function<void(const fs::path&)>& write,
                                std::vector<double>* file_ends = nullptr) {
  ws.clear_logs();
  write(ws.logs());
  admin.settle();
  int status = -1;
  std::optional<MoveClock> clock;
  if (file_ends) clock.emplace(ws.logs());
  const double t = seconds_of([&] { status = ws.run(); });
  if (clock) *file_ends = clock->stop();
  if (status != 0 || ws.unprocessed() != 0) {
    state.SkipWithError("korvane process failed or left files unprocessed");
    return std::nullopt;
  }
  return t;
}

using Step = std::function<std::optional<double>()>;

// The fastest of scale().tries timings of each step, the steps taken in turn (the first of each,
// then the second of each, ...) so that a slow spell of the machine falls on all of them alike;
// nullopt as soon as one timing is missing.
std::optional<std::vector<double>> fastest_each(const std::vector<Step>& steps) {
  std::vector<double> best(steps.size(), 0.0);
  for (int i = 0; i < scale().tries; ++i) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const std::optional<double> t = steps[k]();
      if (!t) return std::nullopt;
      if (i == 0 || *t < best[k]) best[k] = *t;
    }
  }
  return best;
}

std::optional<double> fastest(const Step& step) {
  const auto best = fastest_each({step});
  return best ? std::optional<double>(best->front()) : std::nullopt;
}

// Appends "YYYY-MM-DD HH:MM:SS" (UTC) of `unix_seconds`; the date is formatted once per day.
class UtcText {
 public:
  void append_to(std::string& out, long long unix_seconds) {
    const long long day = unix_seconds / 86'400;
    if (day != day_) {
      const std::time_t t = static_cast<std::time_t>(day * 86'400);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[16];
      std::strftime(buf, sizeof buf, "%Y-%m-%d ", &tm);
      date_ = buf;
      day_ = day;
    }
    const int s = static_cast<int>(unix_seconds % 86'400);
    const char time[] = {
        static_cast<char>('0' + s / 36'000),  static_cast<char>('0' + s / 3600 % 10), ':',
        static_cast<char>('0' + s / 600 % 6), static_cast<char>('0' + s / 60 % 10),   ':',
        static_cast<char>('0' + s % 60 / 10), static_cast<char>('0' + s % 10)};
    out += date_;
    out.append(time, sizeof time);
  }

 private:
  long long day_ = -1;
  std::string date_;
};

constexpr long long k2024_03_01 = 1'709'251'200;  // the first instant of the data logs, UTC
constexpr long long k2024_06_01 = 1'717'200'000;  // before the XP4 logs' span (June 2024 local)

struct Site {
  std::string loc_ip, loc_id;
};

// Text-format rows for the table of `kind`, in its written-column order: `per_site` rows for each
// site, instants 7 s apart from `first` (UTC seconds). A data site's last instant holds its
// end-of-log rows, as a finished load leaves them.
class Filler {
 public:
  Filler(Kind kind, std::vector<Site> sites, long long per_site, long long first)
      : kind_(kind), sites_(std::move(sites)), per_site_(per_site), first_(first) {
    // The 52 flag columns of an XP4 row: one in five set, the pattern moving with the row.
    for (int r = 0; r < 5; ++r)
      for (int b = 0; b < 52; ++b) flags_[r] += (r + b) % 5 == 0 ? "\tt" : "\tf";
  }

  bool next(std::string& chunk) {
    if (per_site_ <= 0) return false;
    while (site_ < sites_.size() && chunk.size() < (8u << 20)) {
      const Site& s = sites_[site_];
      chunk += s.loc_id;
      chunk += '\t';
      chunk += s.loc_ip;
      chunk += '\t';
      if (kind_ == Kind::kData) {
        const long long instants = per_site_ / bench::kMlkNames;
        const long long i = row_ / bench::kMlkNames;
        const long long n = row_ % bench::kMlkNames;
        time_.append_to(chunk, first_ + i * 7);
        chunk += "\tVAR_";
        chunk += static_cast<char>('0' + n);
        chunk += (i + n + static_cast<long long>(site_)) % 3 == 0 ? "\tt" : "\tf";
        chunk += i + 1 == instants ? "\tt\n" : "\tf\n";
      } else {
        time_.append_to(chunk, first_ + row_ * 7);
        chunk += flags_[row_ % 5];
        for (int m = 0; m < 8; ++m) {
          chunk += '\t';
          chunk += m % 2 == 0 ? std::to_string(200 + (row_ + m) % 97) : std::to_string(80 + m);
        }
        chunk += '\n';
      }
      if (++row_ == per_site_) {
        row_ = 0;
        ++site_;
      }
    }
    return site_ < sites_.size();
  }

 private:
  Kind kind_;
  std::vector<Site> sites_;
  long long per_site_;
  long long first_;
  std::size_t site_ = 0;
  long long row_ = 0;
  UtcText time_;
  std::string flags_[5];
};

std::optional<Server> server_or_skip(benchmark::State& state) {
  auto s = korvane_test::pg_test_server();
  if (!s) state.SkipWithError("KORVANE_TEST_PG_* not set: no server");
  return s;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// The anonymous memory this process holds now, in KiB (0 when unknown).
long anon_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "RssAnon:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

void BM_memory(benchmark::State& state) {
  const auto s = server_or_skip(state);
  if (!s) return;
  const std::string table = "bench_scale_memory";
  Pg admin(*s);
  const int records = scale().mem_records;
  Workspace ws(*s, table);
  double file_mb = 0, peak_mb = 0, empty_mb = 0;
  for (auto _ : state) {
    admin.exec("DROP TABLE IF EXISTS " + quoted(table));
    ws.clear_logs();
    const auto empty = ws.run_child(KORVANE_BINARY);
    write_logs(ws.logs(), Kind::kData, 1, records);
    file_mb = mib(static_cast<double>(fs::file_size(log_path(ws.logs(), 0))));
    const long parent_kib = anon_rss_kib();
    Workspace::ChildRun loaded;
    const double t = seconds_of([&] { loaded = ws.run_child(KORVANE_BINARY); });
    if (empty.status != 0 || loaded.status != 0 || ws.unprocessed() != 0) {
      state.SkipWithError("korvane process failed or left the file unprocessed");
      break;
    }
    // A forked child starts with this process's anonymous pages counted as its own.
    if (parent_kib * 2 > loaded.max_rss_kib) {
      state.SkipWithError("this process was too large at fork: run BM_memory alone");
      break;
    }
    peak_mb = static_cast<double>(loaded.max_rss_kib) / 1024.0;
    empty_mb = static_cast<double>(empty.max_rss_kib) / 1024.0;
    state.SetIterationTime(t);
  }
  state.counters["input_mb"] = file_mb;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["empty_folder_rss_mb"] = empty_mb;
  state.counters["rss_mb_per_input_mb"] = peak_mb / file_mb;
  state.counters["rss_over_empty_mb_per_input_mb"] = (peak_mb - empty_mb) / file_mb;
  admin.exec("DROP TABLE IF EXISTS " + quoted(table));
}
BENCHMARK(BM_memory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A run into an empty table against COPY of the rows it stored, each the fastest of
// scale().tries tries, taken in turn.
struct VersusCopy {
  double run_s = 0;   // the run
  double copy_s = 0;  // COPY into a table of the same shape: the key and korvane's indexes
  double bare_s = 0;  // COPY into the table alone: its primary key and nothing else
  long long rows = 0;
  std::vector<double> file_ends;  // of the fastest run, when asked for
};

std::optional<VersusCopy> run_versus_copy(benchmark::State& state, Pg& admin, Workspace& ws,
                                          const std::string& table,
                                          const std::function<void(const fs::path&)>& write,
                                          bool time_files = false) {
  const std::string copy_table = table + "_copy";
  const std::string bare_table = table + "_bare";
  VersusCopy out;
  // Every run stores the same rows: the first one's, read back, are what COPY sends.
  std::string cols, stored;
  double fastest_run = -1;
  const Step run = [&]() -> std::optional<double> {
    // The copies' key defaults draw on the run table's sequence: they go first.
    for (const std::string& t : {copy_table, bare_table, table})
      admin.exec("DROP TABLE IF EXISTS " + quoted(t));
    std::vector<double> ends;
    const auto t = timed_run(state, admin, ws, write, time_files ? &ends : nullptr);
    if (t && stored.empty()) {
      out.rows = admin.count(table);
      cols = admin.written_columns(table);
      stored = admin.copy_out("COPY " + quoted(table) + " (" + cols + ") TO STDOUT");
    } else if (t && admin.count(table) != out.rows) {
      state.SkipWithError("two runs stored different numbers of rows");
      return std::nullopt;
    }
    if (t && (fastest_run < 0 || *t < fastest_run)) {
      fastest_run = *t;
      out.file_ends = std::move(ends);
    }
    return t;
  };
  // Into a fresh copy of the table; with `bare`, one with its primary key alone.
  const auto copy_into = [&](const std::string& into, bool bare) -> Step {
    return [&, into, bare]() -> std::optional<double> {
      admin.exec("DROP TABLE IF EXISTS " + quoted(into));
      admin.exec("CREATE TABLE " + quoted(into) + " (LIKE " + quoted(table) + " INCLUDING ALL)");
      if (bare)
        for (const auto& index : admin.rows("SELECT quote_ident(c.relname) FROM pg_index i JOIN "
                                            "pg_class c ON c.oid = i.indexrelid "
                                            "WHERE i.indrelid = '" +
                                            into + "'::regclass AND NOT i.indisprimary"))
          admin.exec("DROP INDEX " + index[0]);
      admin.settle();
      const double t = seconds_of([&] {
        std::size_t at = 0;
        admin.copy_in("COPY " + quoted(into) + " (" + cols + ") FROM STDIN",
                      [&](std::string& chunk) {
                        const std::size_t n = std::min<std::size_t>(1 << 20, stored.size() - at);
                        chunk.assign(stored, at, n);
                        at += n;
                        return at < stored.size();
                      });
      });
      if (admin.count(into) != out.rows) {
        state.SkipWithError("COPY did not store the run's rows");
        return std::nullopt;
      }
      return t;
    };
  };
  const auto best = fastest_each({run, copy_into(copy_table, false), copy_into(bare_table, true)});
  for (const std::string& t : {copy_table, bare_table, table})
    admin.exec("DROP TABLE IF EXISTS " + quoted(t));
  if (!best) return std::nullopt;
  out.run_s = (*best)[0];
  out.copy_s = (*best)[1];
  out.bare_s = (*best)[2];
  return out;
}

// The ratios every run-against-COPY case prints.
void report_versus_copy(benchmark::State& state, const VersusCopy& v) {
  state.counters["rows"] = static_cast<double>(v.rows);
  state.counters["copy_ms"] = 1000.0 * v.copy_s;
  state.counters["copy_bare_ms"] = 1000.0 * v.bare_s;
  state.counters["ratio_to_copy"] = v.run_s / v.copy_s;
  state.counters["ratio_to_bare_copy"] = v.run_s / v.bare_s;
  // The run's time against the same run without the indexes' upkeep, estimated as the run less
  // what they added to COPY: 1.10 means they slowed the load by 10%.
  state.counters["index_slowdown"] = v.run_s / (v.run_s - (v.copy_s - v.bare_s));
}

struct Load {
  Kind kind;
  int files, records;
};

void BM_run_vs_copy(benchmark::State& state, Kind kind, bool small) {
  const auto s = server_or_skip(state);
  if (!s) return;
  const Load load{kind, small ? scale().small_files : scale().big_files,
                  small ? scale().small_records : scale().big_records};
  const std::string table = "bench_scale_run";
  Pg admin(*s);
  Workspace ws(*s, table, settings_for(kind));
  for (auto _ : state) {
    const auto v = run_versus_copy(state, admin, ws, table, [&](const fs::path& logs) {
      write_logs(logs, load.kind, load.files, load.records);
    });
    if (!v) break;
    state.SetIterationTime(v->run_s);
    state.counters["files"] = load.files;
    report_versus_copy(state, *v);
  }
}
BENCHMARK_CAPTURE(BM_run_vs_copy, data_big, Kind::kData, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_run_vs_copy, xp4_big, Kind::kXp4, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_run_vs_copy, data_small, Kind::kData, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A new installation's first run: months of downloads of a few devices, loaded in one run into a
// new table. Each site's logs overlap the one before by a fifth, as successive downloads of a
// device's memory do.
void BM_backlog(benchmark::State& state) {
  const auto s = server_or_skip(state);
  if (!s) return;
  const int files = scale().backlog_files;
  const int names = 20;
  const int instants = std::max(2, scale().small_records / names);
  const int step = std::max(1, instants * 4 / 5);
  constexpr int kSites = 4;
  const std::string table = "bench_scale_backlog";
  Pg admin(*s);
  Workspace ws(*s, table, settings_for(Kind::kData));
  const auto write = [&](const fs::path& logs) {
    for (int f = 0; f < files; ++f) {
      const int site = f % kSites;
      const int nth = f / kSites;
      char name[32];
      std::snprintf(name, sizeof name, " %05d.log", nth);
      std::ofstream(logs / (ip_of(site) + name), std::ios::binary)
          << bench::mlk_log_span(site, nth * step, instants, names);
    }
  };
  for (auto _ : state) {
    const auto v = run_versus_copy(state, admin, ws, table, write, /*time_files=*/true);
    if (!v) break;
    if (v->file_ends.size() != static_cast<std::size_t>(files)) {
      state.SkipWithError("the run did not move every file out of the log folder once");
      break;
    }
    std::vector<double> each(v->file_ends.size());
    for (std::size_t i = 0; i < each.size(); ++i)
      each[i] = v->file_ends[i] - (i ? v->file_ends[i - 1] : 0.0);
    const auto slice = [&](std::size_t from, std::size_t to) {
      to = std::min(to, each.size());
      from = std::min(from, to);
      return std::vector<double>(each.begin() + static_cast<std::ptrdiff_t>(from),
                                 each.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // Files 20-220 (past the start-up) against the last 200; the ten consecutive tenths of the
    // run, the slowest against the last.
    const std::size_t n = each.size();
    const double early = median(slice(20, 220));
    const double late = median(slice(n > 200 ? n - 200 : 0, n));
    double worst_tenth = 0, last_tenth = 0;
    for (std::size_t k = 0; k < 10; ++k) {
      double sum = 0;
      for (double d : slice(n * k / 10, n * (k + 1) / 10)) sum += d;
      worst_tenth = std::max(worst_tenth, sum);
      if (k == 9) last_tenth = sum;
    }
    state.SetIterationTime(v->run_s);
    state.counters["files"] = files;
    state.counters["early_file_ms"] = 1000.0 * early;
    state.counters["late_file_ms"] = 1000.0 * late;
    state.counters["late_over_early"] = late / early;
    state.counters["worst_tenth_over_last"] = worst_tenth / last_tenth;
    report_versus_copy(state, *v);
  }
}
BENCHMARK(BM_backlog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_growth(benchmark::State& state, Kind kind) {
  const auto s = server_or_skip(state);
  if (!s) return;
  const Scale& sc = scale();
  const std::string table = "bench_scale_growth";
  Pg admin(*s);
  Workspace ws(*s, table, settings_for(kind));
  const auto write = [&](const fs::path& logs) {
    write_logs(logs, kind, sc.big_files, sc.big_records);
  };
  double empty_s = 0, other_s = 0, same_s = 0, fill_s = 0, table_rows = 0;
  for (auto _ : state) {
    // A first run creates the table and shows what a load adds; the timed empty-table run then
    // finds the table in place, as the runs into filled tables do.
    admin.exec("DROP TABLE IF EXISTS " + quoted(table));
    if (!timed_run(state, admin, ws, write)) break;
    const long long added = admin.count(table);
    std::vector<Site> own;
    for (auto& r : admin.rows("SELECT DISTINCT loc_ip, loc_id FROM " + quoted(table)))
      own.push_back({r[0], r[1]});
    const std::string cols = admin.written_columns(table);

    // Other sites' rows lie in the logs' month; the same sites' history ends a day before them.
    constexpr int kOtherSites = 1000;
    std::vector<Site> others;
    for (int k = 0; k < kOtherSites; ++k) {
      const int site = 1000 + k;
      others.push_back({ip_of(site), kind == Kind::kData
                                         ? bench::mlk_loc_id(site)
                                         : xp4_crc(site) + own.front().loc_id.substr(4)});
    }
    const long long data_first = kind == Kind::kData ? k2024_03_01 : k2024_06_01;
    // Whole instants per site: a data log's instant holds all its variables.
    const long long rows_per_instant = kind == Kind::kData ? bench::kMlkNames : 1;
    const long long per_other = sc.rows / kOtherSites / rows_per_instant * rows_per_instant;
    const long long per_own =
        sc.rows / static_cast<long long>(own.size()) / rows_per_instant * rows_per_instant;
    const long long history_first = (kind == Kind::kData ? k2024_03_01 : k2024_06_01) -
                                    7 * (per_own / rows_per_instant) - 86'400;

    std::pair<Filler, double*> cases[] = {
        {Filler(kind, others, per_other, data_first), &other_s},
        {Filler(kind, own, per_own, history_first), &same_s},
    };
    const auto t_empty = fastest([&]() -> std::optional<double> {
      admin.exec("TRUNCATE " + quoted(table));
      admin.exec("VACUUM ANALYZE " + quoted(table));
      const auto t = timed_run(state, admin, ws, write);
      if (t && admin.count(table) != added) {
        state.SkipWithError("a second empty-table load stored a different number of rows");
        return std::nullopt;
      }
      return t;
    });
    if (!t_empty) break;
    // What a timed load added: the logs' sites' rows from a day before the logs on (the history
    // ends earlier), so that the next try finds the filled table as the first did.
    std::string own_sites;
    for (const Site& site : own)
      own_sites += (own_sites.empty() ? "(" : ", (") + admin.literal(site.loc_ip) + ", " +
                   admin.literal(site.loc_id) + ")";
    const std::string remove_added = "DELETE FROM " + quoted(table) +
                                     " WHERE (loc_ip, loc_id) IN (" + own_sites +
                                     ") AND date_time >= to_timestamp(" +
                                     std::to_string(data_first - 43'200) + ") AT TIME ZONE 'UTC'";
    empty_s += *t_empty;
    for (auto& [filler, into] : cases) {
      fill_s += seconds_of([&] {
        admin.exec("TRUNCATE " + quoted(table));
        admin.copy_in("COPY " + quoted(table) + " (" + cols + ") FROM STDIN",
                      [&](std::string& chunk) { return filler.next(chunk); });
        admin.exec("VACUUM ANALYZE " + quoted(table));
      });
      const long long before = admin.count(table);
      table_rows = static_cast<double>(before);
      bool first = true;
      const auto t = fastest([&]() -> std::optional<double> {
        if (!first) {
          admin.exec(remove_added);
          admin.exec("VACUUM ANALYZE " + quoted(table));
          if (admin.count(table) != before) {
            state.SkipWithError("removing a load's rows left a different table");
            return std::nullopt;
          }
        }
        first = false;
        const auto t = timed_run(state, admin, ws, write);
        if (t && admin.count(table) - before != added) {
          state.SkipWithError("the load into the filled table stored a different number of rows");
          return std::nullopt;
        }
        return t;
      });
      if (!t) return;
      *into += *t;
    }
    state.SetIterationTime(*t_empty);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["table_rows"] = table_rows;
  state.counters["fill_s"] = fill_s / n;
  state.counters["ms_empty"] = 1000.0 * empty_s / n;
  state.counters["ms_other_sites"] = 1000.0 * other_s / n;
  state.counters["ms_same_sites"] = 1000.0 * same_s / n;
  state.counters["ratio_other_sites"] = other_s / empty_s;
  state.counters["ratio_same_sites"] = same_s / empty_s;
  admin.exec("DROP TABLE IF EXISTS " + quoted(table));
}
BENCHMARK_CAPTURE(BM_growth, data, Kind::kData)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_growth, xp4, Kind::kXp4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_odbc_vs_libpq(benchmark::State& state) {
  const auto s = server_or_skip(state);
  if (!s) return;
  const std::string table = "bench_scale_odbc";
  Pg admin(*s);
  bench::RunSettings odbc;
  odbc.driver = "postgresql+odbc";
  odbc.query_json = "{\"driver\": \"PostgreSQL Unicode\"}";
  Workspace via_libpq(*s, table);
  Workspace via_odbc(*s, table, odbc);
  const auto write = [&](const fs::path& logs) {
    write_logs(logs, Kind::kData, scale().big_files, scale().big_records);
  };
  double libpq_s = 0, odbc_s = 0;
  long long rows = 0;
  for (auto _ : state) {
    const auto run_into_empty_table = [&](Workspace& ws) -> Step {
      return [&, run_in = &ws]() -> std::optional<double> {
        admin.exec("DROP TABLE IF EXISTS " + quoted(table));
        const auto t = timed_run(state, admin, *run_in, write);
        if (t && rows < 0) {
          rows = admin.count(table);
        } else if (t && admin.count(table) != rows) {
          state.SkipWithError("the ODBC run stored a different number of rows");
          return std::nullopt;
        }
        return t;
      };
    };
    rows = -1;
    const auto best =
        fastest_each({run_into_empty_table(via_libpq), run_into_empty_table(via_odbc)});
    if (!best) break;
    const double t_libpq = (*best)[0], t_odbc = (*best)[1];
    libpq_s += t_libpq;
    odbc_s += t_odbc;
    state.SetIterationTime(t_odbc);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["libpq_ms"] = 1000.0 * libpq_s / static_cast<double>(state.iterations());
  state.counters["ratio_odbc_to_libpq"] = odbc_s / libpq_s;
  admin.exec("DROP TABLE IF EXISTS " + quoted(table));
}
BENCHMARK(BM_odbc_vs_libpq)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
