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

#include "marquetel/log_abc.hpp"
#include "marquetel/xp4_log.hpp"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kRows = 50'000;

// A System Event Log in US/Central, newest first, a row every 7 seconds, with a reset every
// 1000 rows, a recording start now and then and a few placeholder readings; cp1252 bytes with
// CR LF line ends as the predictor writes them.
std::string generate_log_bytes() {
  std::string out;
  out.reserve(static_cast<std::size_t>(kRows) * 110 + 1024);
  out += "Crossing System Event Log                11-04-24    08:15:32\r\n";
  out += "EPT CRC       7e21a0c4\r\nEPT Checksum  0b1c\r\n";
  out += "TIME ZONE  -6 hours from GMT\r\nDAYLIGHT SAVINGS   Enabled\r\n\r\n";
  out +=
      "  Date     Time   1234 123456789012 123456789012 123456789012 123456789012 RX  PH RX  "
      "PH RX  PH RX  PH\r\n";
  out +=
      "  -------- -------- ---- ------------ ------------ ------------ ------------ ---- -- "
      "---- -- ---- -- ---- --\r\n";
  // 2024-06-30 23:59:59 local, counting down.
  long long t = 0;
  char line[160];
  for (int i = 0; i < kRows; ++i) {
    const long long secs = 86'400LL * 30 - 1 - t;
    const int day = static_cast<int>(secs / 86'400) + 1;
    const int h = static_cast<int>(secs / 3600 % 24);
    const int m = static_cast<int>(secs / 60 % 60);
    const int s = static_cast<int>(secs % 60);
    t += 7 + (i % 5 == 0 ? 60 : 0);
    if (i % 1000 == 999) {
      std::snprintf(line, sizeof line, "06-%02d-24 %02d:%02d:%02d Processor Reset\r\n", day, h, m,
                    s);
      out += line;
      continue;
    }
    if (i % 2500 == 1250) {
      std::snprintf(line, sizeof line, "06-%02d-24 %02d:%02d:%02d Recording Start\r\n", day, h, m,
                    s);
      out += line;
      continue;
    }
    const char* flags = (i % 3 == 0) ? "1000" : "0100";
    const int rx = 200 + i % 97;
    std::snprintf(line, sizeof line,
                  "06-%02d-24 %02d:%02d:%02d %s 1000000000%d0 000000000000 00000000000%d "
                  "000000000000 %4d%3d %4d%3d %s  --\r\n",
                  day, h, m, s, flags, i % 2, (i / 7) % 2, rx, 80 + i % 11, rx - 3, 85,
                  (i % 50 == 0) ? "  -- --" : " 251 88");
    out += line;
  }
  return out;
}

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
