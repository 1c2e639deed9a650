// XP4 System Event Log parsing against the floor set by reading and decoding the same file.
//
// BM_ReadDecode is the baseline: read_log_text on a generated log of kRows table rows.
// BM_ParseSystemEvent builds an XP4SystemEventLog from the decoded text and reports
// "x_read_decode", its time per log divided by the baseline's, measured in the same run. Both
// times are the thread's CPU time, so that a busy machine does not skew the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/xp4_log.hpp"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kRows = 50'000;

std::string generate_log_bytes() { return bench::xp4_system_event_log(kRows, "7e21a0c4"); }

struct LogFile {
  std::filesystem::path path;
  LogFile() {
    path = std::filesystem::temp_directory_path() /
           ("xp4_log_bench_" + std::to_string(::getpid()) + ".log");
    std::ofstream(path, std::ios::binary) << generate_log_bytes();
  }
  ~LogFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  std::size_t bytes() const { return static_cast<std::size_t>(std::filesystem::file_size(path)); }
};

const LogFile& log_file() {
  static const LogFile file;
  return file;
}

// The baseline's CPU time per log in seconds: the best of a few runs, so that one slow read
// does not flatter the ratio.
double read_decode_seconds() {
  static const double best = [] {
    double b = 1e30;
    for (int i = 0; i < 5; ++i) {
      const double t0 = thread_cpu_seconds();
      std::string text = marquetel::read_log_text(log_file().path);
      benchmark::DoNotOptimize(text.data());
      b = std::min(b, thread_cpu_seconds() - t0);
    }
    return b;
  }();
  return best;
}

void BM_ReadDecode(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = marquetel::read_log_text(log_file().path);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(log_file().bytes()));
}
BENCHMARK(BM_ReadDecode)->Unit(benchmark::kMillisecond);

void BM_ParseSystemEvent(benchmark::State& state) {
  const std::string text = marquetel::read_log_text(log_file().path);
  const double baseline = read_decode_seconds();
  double spent = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    marquetel::XP4SystemEventLog log(text);
    spent += thread_cpu_seconds() - t0;
    rows = log.rows().size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(log_file().bytes()));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["x_read_decode"] = spent / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_ParseSystemEvent)->Unit(benchmark::kMillisecond);

}  // namespace
