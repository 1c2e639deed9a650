// The HXP-3 section parsers on a generated dump of about 8 MB (a system event section, two train
// data tracks and a train record section), against the baseline of decoding the same bytes and
// cutting them into lines. Each parser reads the whole dump but keeps only its own section.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "marquetel/hxp3_log.hpp"
#include "marquetel/text.hpp"

namespace {

// Row layouts match the dump: flags from character 20, rx 60-63, phase 64-69, then the remark or
// speed from 70. Days fall by one every 2000 rows, so the date tracker steps back through months.
void append_event_rows(std::string& out, int rows, const char* last_column) {
  char line[160];
  for (int i = 0; i < rows; ++i) {
    int day = 28 - (i / 2000) % 28;
    int n =
        std::snprintf(line, sizeof line,
                      "%5d %2d  %02d:%02d:%02d  %3d %3d %4d %4d %4d %4d %3d %3d %3d %3d %5d %s\r\n",
                      rows - i, day, 23 - (i / 120) % 24, 59 - (i / 2) % 60, 59 - i % 60, i & 1, 0,
                      (i >> 1) & 1, (i >> 2) & 1, (i >> 3) & 1, (i >> 4) & 1, 0, 0, 0, i % 100,
                      i % 1000, last_column[0] ? last_column : (i & 1 ? "TK1" : "TK2"));
    out.append(line, static_cast<std::size_t>(n));
  }
}

const std::string& generated_dump() {
  static const std::string bytes = [] {
    std::string out =
        "Harmon Crossing Processor, HXP-3R2\r\nSoftware Version 2.31\r\n"
        "February 24, 2026  15:05\r\nSystem = HXP-3R2, Dual Track\r\n\r\n"
        "Current Status of System:\r\nPower Supply    : 12.6 V\r\n"
        "                          TRACK 1     TRACK 2\r\n"
        "Opt 1  Warning Time       : 25      30\r\n"
        "Opt 47 Last Option        : Yes     No\r\n\r\nMain Menu:\r\n";
    out += "System Event Log\r\nRec. Day  Time     MDR AUX ISL1 CWE1 ISL2 CWE2\r\n";
    append_event_rows(out, 40000, "");
    out += "Main Menu:\r\nTrack #1 - Train Data Log\r\n";
    append_event_rows(out, 20000, "45");
    out += "   1---End---\r\nTrack #2 - Train Data Log\r\n";
    append_event_rows(out, 20000, "38");
    out += "HXP-3R2 Recorder\r\nTrain Record Log\r\n";
    char line[160];
    for (int i = 0; i < 40000; ++i) {
      int n;
      if (i % 500 == 499) {
        n = std::snprintf(line, sizeof line, "%4d^JAN %2d, 00:00:00, 2026\r\n", i, 1 + i % 28);
      } else {
        n = std::snprintf(line, sizeof line,
                          "%4d  %02d:%02d:%02d%4d  %4d  %4d  %4d  %3d %3d %4d %4d %4d %4d %3d "
                          "%3d %3d\r\n",
                          i % 10000, 23 - (i / 60) % 24, 59 - i % 60, i % 60, i % 80, i % 70,
                          i % 60, i % 50, i % 40, i % 30, i % 20, i % 10, i % 9, i % 8, i % 7,
                          i % 6, i % 5);
      }
      out.append(line, static_cast<std::size_t>(n));
    }
    return out;
  }();
  return bytes;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(generated_dump().size()));
}

void BM_Hxp3Baseline_DecodeAndSplit(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = marquetel::text::decode_cp1252(generated_dump());
    auto lines = marquetel::text::split_lines(text);
    benchmark::DoNotOptimize(lines.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_Hxp3Baseline_DecodeAndSplit)->Unit(benchmark::kMillisecond);

template <class Log>
void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = marquetel::text::decode_cp1252(generated_dump());
    Log log(text);
    benchmark::DoNotOptimize(&log);
  }
  set_bytes(state);
}
BENCHMARK(BM_Parse<marquetel::HXP3SystemEventLog>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse<marquetel::HXP3TrainDataLog>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse<marquetel::HXP3TrainRecordLog>)->Unit(benchmark::kMillisecond);

}  // namespace
