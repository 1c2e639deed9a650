// Pieces the loading and parsing benchmarks share: scale knobs read from the environment,
// wall-clock timing and generated logs.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

// The positive integer in variable `name`, or `fallback` when it is unset, empty or not one.
inline long long env_int(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  return *end == '\0' && n > 0 ? n : fallback;
}

inline double seconds_of(auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A distinct dotted-decimal address per site number (the first word of a log's file name).
inline std::string ip_of(int n) {
  return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(n % 256);
}

// "MM/DD/YY HH:MM:SS.f AM" of second `s` after 2024-03-01 00:00:00 (within March 2024).
inline std::string mlk_time(int s) {
  const int day = 1 + s / 86400;
  const int h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "03/%02d/24 %02d:%02d:%02d.0 %s", day, h % 12 == 0 ? 12 : h % 12,
                m, sec, h < 12 ? "AM" : "PM");
  return buf;
}

constexpr int kMlkNames = 10;  // variables recorded at every instant of mlk_log

// A Microlok II data log of site `file` (its CRC is the file number): `instants` instants 7 s
// apart from 2024-03-01 00:00:00, oldest first, each recording kMlkNames variables.
// The same log of site `file` covering its instants `first` to `first + instants - 1`, each
// recording `names` variables: two spans that overlap record the same states where they overlap.
inline std::string mlk_log_span(int file, int first, int instants, int names) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04x", file % 65536);
  std::string text = std::string("Microlok II User Data Log\nApplication CRC: 0x") + crc + "\n\n";
  for (int i = first; i < first + instants; ++i) {
    for (int n = 0; n < names; ++n) {
      text += "VAR_" + std::to_string(n) + " (bit " + std::to_string(n) + ") is " +
              ((i + n + file) % 3 == 0 ? "SET" : "clear") + "\n";
    }
    text += mlk_time(i * 7) + "\n";
  }
  return text;
}

inline std::string mlk_log(int file, int instants) {
  return mlk_log_span(file, 0, instants, kMlkNames);
}

// The location id that korvane stores for mlk_log(file, ...): the CRC, then "NONE" for the
// checksum that a Microlok log does not carry.
inline std::string mlk_loc_id(int file) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", file % 65536);
  return std::string(crc) + "NONE";
}

// An XP4 Crossing System Event Log with EPT CRC `crc`, in US/Central, newest first, `lines` table
// lines from 2024-06-30 23:59:59 local counting down 7 s (67 s every fifth line); every 1000th line
// is a processor reset, every 2500th from the 1250th a recording start, and every 50th row has
// placeholder readings. cp1252 bytes with CR LF line ends, as the predictor writes them.
inline std::string xp4_system_event_log(int lines, std::string_view crc) {
  std::string out;
  out.reserve(static_cast<std::size_t>(lines) * 110 + 1024);
  out += "Crossing System Event Log                11-04-24    08:15:32\r\n";
  out += "EPT CRC       ";
  out += crc;
  out += "\r\nEPT Checksum  0b1c\r\n";
  out += "TIME ZONE  -6 hours from GMT\r\nDAYLIGHT SAVINGS   Enabled\r\n\r\n";
  out +=
      "  Date     Time   1234 123456789012 123456789012 123456789012 123456789012 RX  PH RX  "
      "PH RX  PH RX  PH\r\n";
  out +=
      "  -------- -------- ---- ------------ ------------ ------------ ------------ ---- -- "
      "---- -- ---- -- ---- --\r\n";
  long long t = 0;
  char line[160];
  for (int i = 0; i < lines; ++i) {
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

}  // namespace bench
