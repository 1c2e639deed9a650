// Parsing a large generated log of each data-recorder kind, against the baseline of reading and
// decoding the same bytes from a file. Each parse benchmark reports `x_read_decode`: its time per
// log divided by the baseline's time for the same log. The adversarial shapes below check that
// parsing stays linear where records pile up at one instant or the clock keeps stepping back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "marquetel/equip_data_log.hpp"
#include "marquetel/log_abc.hpp"

namespace {

using marquetel::LogKind;

constexpr int kBlocks = 40'000;  // timestamp blocks (packets for the VPM-2) per generated log

// Joins pieces (GCC 12 warns falsely on chains of `"text" + std::string`).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out.append(p);
  return out;
}

std::string two(int v) {
  const char digits[2] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  return std::string(digits, 2);
}

std::string num(int v) { return std::to_string(v); }

// Block i is 7 s after block i-1, from 2021-01-01; as calendar fields.
struct When {
  int month, day, hour, minute, second;
};
When when(int i) {
  const int s = i * 7;
  const int day = s / 86400;
  return When{1 + day / 28, 1 + day % 28, s / 3600 % 24, s / 60 % 60, s % 60};
}

std::string pad(std::string_view s, std::size_t n) {
  std::string out(s);
  out.resize(std::max(n, out.size()), ' ');
  return out;
}

// Newest first for the kinds that usually write so; each block holds a few state lines.
std::string make_log(const LogKind& kind) {
  std::string out;
  auto line = [&out](std::initializer_list<std::string_view> pieces) {
    for (std::string_view p : pieces) out.append(p);
    out.append("\r\n");
  };
  const char* names[] = {"TK_1", "TK_2", "SIG_2G", "SW_1N", "SW_1R", "1WAZ_TPR", "XR_4", "LMP-9"};
  if (&kind == &marquetel::IXSVPM2GDALog::log_kind()) {
    line({"Application CRC= 1A2B   Checksum= 3C4D"});
    for (int d = 0; d < 8; ++d) {
      std::string field;
      for (int b = 0; b < 8; ++b) field += pad(cat({names[b], "_", num(d)}), 12);
      line({"D", two(d), field, "7F"});
    }
    static const char* kBytes[] = {"81", "01"};
    for (int i = 0; i < kBlocks; ++i) {
      const When w = when(i);
      std::string data;
      for (int d = 0; d < 8; ++d) data += kBytes[(i * (d + 3)) % 7 == 0 ? 0 : 1];
      line({"0021", two(w.month), two(w.day), two(w.hour), two(w.minute), two(w.second), data,
            "0000"});
    }
    return out;
  }
  if (&kind == &marquetel::IXSVPM3DataLog::log_kind()) {
    line({"Data Log                05-02-21    08:00:00"});
    line({"EPT CRC      3f2a"});
    line({"EPT Checksum 0b1c"});
    line({"TIME ZONE   -5 hours from GMT"});
    line({"DAYLIGHT SAVINGS   Enabled"});
  }
  if (&kind == &marquetel::MLKIIDataLog::log_kind()) line({"Application CRC: 0x1a2b"});
  if (&kind == &marquetel::VHLCDataLog::log_kind())
    line({"Equation Eprom 1  CRC:  7e4d  Checksum:  1a2b"});
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (int i = kBlocks - 1; i >= 0; --i) {
    const When w = when(i);
    const std::string_view a = names[i % 8];
    const std::string_view b = names[(i + 3) % 8];
    const bool s = i % 3 == 0;
    const std::string hms = cat({two(w.hour), ":", two(w.minute), ":", two(w.second)});
    if (&kind == &marquetel::IXSVPM3DataLog::log_kind()) {
      line({two(w.month), "-", two(w.day), "-21 ", hms});
      line({"    ", a, "=", s ? "T" : "F", "   ", b, "=", s ? "F" : "T"});
      line({"    ", b, "=T"});
    } else if (&kind == &marquetel::MicroAideCWR72B::log_kind()) {
      const std::string t = cat({hms, ".", two(i % 100)});
      const std::string date = cat({two(w.month), "/", two(w.day), "/21"});
      line({t, "  ", date, "  ", pad("Track occupancy", 20), "  ", pad(a, 8), "  ",
            pad(s ? "On" : "Off", 8), "  A01"});
      line({t, "  ", date, "  ", pad("Signal", 20), "  ", pad(b, 8), "  ",
            pad(s ? "Down" : "Up", 8), "  D03"});
    } else if (&kind == &marquetel::MLKIIDataLog::log_kind()) {
      // Oldest first: states above their timestamp.
      const When o = when(kBlocks - 1 - i);
      const int h12 = o.hour % 12 == 0 ? 12 : o.hour % 12;
      line({"Sig_", num(i % 8), " (bit ", num(i % 16), ") is ", s ? "SET" : "clear"});
      line({"Tk_", num(i % 5), " (bit 3) is SET"});
      line({two(o.month), "/", two(o.day), "/21 ", two(h12), ":", two(o.minute), ":", two(o.second),
            ".", num(i % 10), o.hour < 12 ? " AM" : " PM"});
    } else if (&kind == &marquetel::VHLCDataLog::log_kind()) {
      line({hms, " ", two(w.day), kMonths[(w.month - 1) % 12], "21"});
      line({a, "   ", s ? "T" : "F", "    ", b, "  T"});
      if (i % 1000 == 0) line({"VLPA Reset Occurred"});
    } else if (&kind == &marquetel::XVPIMMSLog::log_kind()) {
      line({num(w.month), "/", num(w.day), "/21 ", hms, ".", num(100 + i % 900)});
      line({a, " ", s ? "TRUE" : "FALSE", "   ", b, "  TRUE"});
    } else {  // XVPI
      line({" ", num(w.month), "/", two(w.day), "/2021  ", hms});
      line({a, "  ", s ? "T" : "F", "   ", b, "  T"});
    }
  }
  return out;
}

// A generated log on disk (removed when the program ends) and its decoded text.
struct Fixture {
  explicit Fixture(const LogKind& kind)
      : path(std::filesystem::temp_directory_path() /
             ("equip_data_log_bench_" + std::to_string(getpid()) + "_" + std::string(kind.name) +
              ".log")) {
    std::ofstream(path, std::ios::binary) << make_log(kind);
    text = marquetel::read_log_text(path);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  std::filesystem::path path;
  std::string text;
};

const Fixture& fixture(const LogKind& kind) {
  static std::map<const LogKind*, Fixture> fixtures;
  return fixtures.try_emplace(&kind, kind).first->second;
}

double seconds_of(const std::function<void()>& fn, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_ReadDecode(benchmark::State& state, const LogKind* kind) {
  const Fixture& f = fixture(*kind);
  for (auto _ : state) benchmark::DoNotOptimize(marquetel::read_log_text(f.path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.text.size()));
}

void BM_Parse(benchmark::State& state, const LogKind* kind) {
  const Fixture& f = fixture(*kind);
  // The baseline once warm (file in the page cache), as BM_ReadDecode measures it.
  auto read_decode = [&] { benchmark::DoNotOptimize(marquetel::read_log_text(f.path)); };
  read_decode();
  const double baseline = seconds_of(read_decode, 20);
  std::size_t records = 0;
  double parse_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto log = kind->build(f.text);
    parse_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    records = static_cast<const marquetel::SignalDataLog&>(*log).data_records().size();
    benchmark::DoNotOptimize(log);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.text.size()));
  state.counters["keys"] = static_cast<double>(records);
  state.counters["x_read_decode"] =
      parse_total / static_cast<double>(state.iterations()) / baseline;
}

// ---- Adversarial shapes ----------------------------------------------------------------------
//
// Logs whose cost must stay proportional to their size however the records pile up. Each runs at
// n, 2n, 4n and 8n and fits the growth (BigO line of the output); the time per byte should not
// grow with n.

// "HH:MM:SS DDMMMYY" for `s` seconds after 2021-01-01 00:00:00 (28-day months keep every date
// real).
std::string vhlc_time(int s) {
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const int day = s / 86400;
  return cat({two(s / 3600 % 24), ":", two(s / 60 % 60), ":", two(s % 60), " ", two(1 + day % 28),
              kMonths[day / 28 % 12], "21"});
}

// One timestamp line, then one name repeated on `n` lines: every repeat moves a tenth of a second
// further, so the records span n/10 seconds.
std::string repeated_instant_and_name(int n) {
  std::string out = "VHLC Data Log\n" + vhlc_time(36000) + "\n";
  for (int i = 0; i < n; ++i) out += i % 2 ? "SIG_A  F\n" : "SIG_A  T\n";
  return out;
}

// One timestamp line, then one line of `n` different names.
std::string long_line_of_distinct_names(int n) {
  std::string out = "05-01-21 13:45:00\n";
  for (int i = 0; i < n; ++i) {
    out += cat({"N", std::to_string(1'000'000 + i), i % 3 ? "=T " : "=F "});
  }
  out += "\n";
  return out;
}

// `n` blocks 10 s apart; in each the clock steps forward 3 s and then back 5 s, so every block
// opens a clock-change window over its own two keys.
std::string clock_steps_back(int n) {
  std::string out = "VHLC Data Log\n";
  for (int i = 0; i < n; ++i) {
    const int t = 36000 + 10 * i;
    out += cat({vhlc_time(t), "\nSIG_A  T   TK_1  F\n", vhlc_time(t + 3), "\nSIG_A  F\n",
                vhlc_time(t - 2), "\nSW_", std::to_string(i % 50), "  T\n"});
  }
  return out;
}

void BM_Adversarial(benchmark::State& state, const LogKind* kind, std::string (*make)(int)) {
  const std::string text = make(static_cast<int>(state.range(0)));
  std::size_t keys = 0;
  for (auto _ : state) {
    auto log = kind->build(text);
    keys = static_cast<const marquetel::SignalDataLog&>(*log).data_records().size();
    benchmark::DoNotOptimize(log);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["keys"] = static_cast<double>(keys);
}

BENCHMARK_CAPTURE(BM_Adversarial, RepeatedInstantAndName, &marquetel::VHLCDataLog::log_kind(),
                  &repeated_instant_and_name)
    ->Args({25'000})
    ->Args({50'000})
    ->Args({100'000})
    ->Args({200'000})
    ->Complexity(benchmark::oAuto)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, LongLineOfDistinctNames, &marquetel::IXSVPM3DataLog::log_kind(),
                  &long_line_of_distinct_names)
    ->Args({20'000})
    ->Args({40'000})
    ->Args({80'000})
    ->Args({160'000})
    ->Complexity(benchmark::oAuto)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, ClockStepsBack, &marquetel::VHLCDataLog::log_kind(),
                  &clock_steps_back)
    ->Args({5'000})
    ->Args({10'000})
    ->Args({20'000})
    ->Args({40'000})
    ->Complexity(benchmark::oAuto)
    ->Unit(benchmark::kMillisecond);

#define DATA_LOG_BENCH(Kind)                                           \
  BENCHMARK_CAPTURE(BM_ReadDecode, Kind, &marquetel::Kind::log_kind()) \
      ->Unit(benchmark::kMillisecond);                                 \
  BENCHMARK_CAPTURE(BM_Parse, Kind, &marquetel::Kind::log_kind())->Unit(benchmark::kMillisecond)

DATA_LOG_BENCH(IXSVPM3DataLog);
DATA_LOG_BENCH(MicroAideCWR72B);
DATA_LOG_BENCH(MLKIIDataLog);
DATA_LOG_BENCH(VHLCDataLog);
DATA_LOG_BENCH(XVPIDataLog);
DATA_LOG_BENCH(XVPIMMSLog);
DATA_LOG_BENCH(IXSVPM2GDALog);

}  // namespace
