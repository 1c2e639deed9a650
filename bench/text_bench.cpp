// Baseline for the parser benchmarks: decoding a log's bytes from cp1252 and cutting the text into
// lines, on a generated 20 MB log. A parser's benchmark compares its throughput with these.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "marquetel/text.hpp"

namespace {

// About 20 MB of data-log-like lines with CR LF ends, an occasional form feed and a few bytes of
// the cp1252 high block, so both the ASCII path and the table path of the decoder run.
const std::string& generated_log() {
  static const std::string bytes = [] {
    std::string out;
    out.reserve(21u << 20);
    char line[128];
    for (unsigned i = 0; out.size() < (20u << 20); ++i) {
      int n = std::snprintf(line, sizeof line,
                            "%02u-%02u-24 %02u:%02u:%02u   DET%04u  %s  state %c caf\xE9 \x85\r\n",
                            i % 12 + 1, i % 28 + 1, i % 24, i % 60, (i * 7) % 60, i % 10000,
                            (i % 3) ? "XR" : "TK", (i & 1) ? '1' : '0');
      out.append(line, static_cast<std::size_t>(n));
      if (i % 5000 == 4999) out += "\x0cPage header\r\n";
    }
    return out;
  }();
  return bytes;
}

void BM_DecodeCp1252(benchmark::State& state) {
  const std::string& bytes = generated_log();
  for (auto _ : state) {
    std::string text = marquetel::text::decode_cp1252(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeCp1252)->Unit(benchmark::kMillisecond);

void BM_SplitLines(benchmark::State& state) {
  const std::string text = marquetel::text::decode_cp1252(generated_log());
  for (auto _ : state) {
    auto lines = marquetel::text::split_lines(text);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(generated_log().size()));
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);

// The baseline proper: what every parser pays before its own work.
void BM_DecodeAndSplit(benchmark::State& state) {
  const std::string& bytes = generated_log();
  for (auto _ : state) {
    std::string text = marquetel::text::decode_cp1252(bytes);
    auto lines = marquetel::text::split_lines(text);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeAndSplit)->Unit(benchmark::kMillisecond);

}  // namespace
