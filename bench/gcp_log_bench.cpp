// GCP parse speed against reading the same bytes: decoding cp1252 is the floor any parser pays.
// The stat log is the large, high-frequency one; the event and train logs are short reports.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "marquetel/gcp_log.hpp"
#include "marquetel/text.hpp"

namespace {

// Row `i` supplies every field by modulo, so the same `rows` gives the same bytes. Row 3661
// becomes "E4D 22MAR24 01:01:01.1  XR5 ON". The day advances with each row while the clock moves
// one second, so the stamps are not in time order.
std::string stat_bytes(int rows) {
  std::string s = "GCP STAT LOG\n";
  char line[96];
  for (int i = 0; i < rows; ++i) {
    // `% 4096` holds the first field to three hex digits, and `1 + i % 28` stays within days 1 to
    // 28.
    std::snprintf(line, sizeof line, "%03X %02dMAR24 %02d:%02d:%02d.%d  XR%d %s\n", i % 4096,
                  1 + i % 28, (i / 3600) % 24, (i / 60) % 60, i % 60, i % 10, i % 8,
                  i % 2 ? "ON" : "OFF");
    s += line;
  }
  return s + "END OF BUFFER\n";
}

std::string event_bytes(int rows) {
  std::string s =
      "Log pulled on 12-Mar-2024 08:15:00\nTime Zone : Central\n"
      "CRC   Date/Time               Equipment         Sitename          Card/Slot    Type   "
      "Entry Text\n====  =======================  ================\n";
  char line[160];
  for (int i = 0; i < rows; ++i) {
    // The closing `%d` prints `i` itself, so entry texts stay distinct even after the CRC field
    // wraps at 65536.
    std::snprintf(line, sizeof line,
                  "%04X  %02d-Mar-2024 %02d:%02d:%02d.%02d  GCP4000           MAIN ST XING      "
                  "Track %d      ALARM  Island occupied %d\n",
                  i % 65536, 1 + i % 28, (i / 3600) % 24, (i / 60) % 60, i % 60, i % 100, i % 4, i);
    s += line;
  }
  return s;
}

// The input is built before the loop, so generating it is not timed.
void BM_DecodeStat(benchmark::State& state) {
  const std::string bytes = stat_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(marquetel::text::decode_cp1252(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ParseStat(benchmark::State& state) {
  const std::string bytes = stat_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Decoding is repeated inside the timed loop, so this time includes the BM_DecodeStat cost;
    // the difference between the two is what parsing adds.
    marquetel::GCPStatLog log(marquetel::text::decode_cp1252(bytes));
    benchmark::DoNotOptimize(log.rows().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeEvent(benchmark::State& state) {
  const std::string bytes = event_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(marquetel::text::decode_cp1252(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ParseEvent(benchmark::State& state) {
  const std::string bytes = event_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    marquetel::GCPEventLog log(marquetel::text::decode_cp1252(bytes));
    benchmark::DoNotOptimize(log.rows().data());
  }
  // Counts the undecoded input bytes, as BM_DecodeEvent does, which makes the two throughputs
  // directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Keep each Decode and Parse pair on the same row count, or their times describe different inputs.
BENCHMARK(BM_DecodeStat)->Arg(100000);
BENCHMARK(BM_ParseStat)->Arg(100000);
BENCHMARK(BM_DecodeEvent)->Arg(10000);
BENCHMARK(BM_ParseEvent)->Arg(10000);

}  // namespace
