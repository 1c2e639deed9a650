// Small builders for GCP test texts: fixed-column lines and joined logs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace gcp_test {

// Pads `line` with blanks to `column` characters (ASCII lines only) and appends `text`.
inline void put(std::string& line, std::size_t column, std::string_view text) {
  if (line.size() < column) line.resize(column, ' ');
  line += text;
}

inline std::string join(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An event table line: CRC, the date-time at column 6, card/slot at 66, type at 79, text at 86.
inline std::string event_row(std::string_view date_time, std::string_view card = "Track 1",
                             std::string_view type = "ALARM", std::string_view text = "Island") {
  std::string s = "3F2A  " + std::string(date_time);
  put(s, 31, "GCP4000");
  put(s, 49, "MAIN ST XING");
  put(s, 66, card);
  put(s, 79, type);
  if (!text.empty()) put(s, 86, text);
  return s;
}

// A train history table line: date-time, track at 21, warn 25, det 40, island 52, average 64.
inline std::string history_row(std::string_view date_time, std::string_view track,
                               std::string_view isl = "40", std::string_view warn = "30",
                               std::string_view det = "41", std::string_view avg = "42") {
  std::string s(date_time);
  put(s, 21, track);
  put(s, 25, warn);
  put(s, 40, det);
  put(s, 52, isl);
  put(s, 64, avg);
  return s;
}

// A train move table line: date-time, track 19, warn 23, move 29, det 35, avg 41, island 47,
// route 53 (left out when empty).
inline std::string move_row(std::string_view date_time, std::string_view track = "1",
                            std::string_view move = "THRU", std::string_view route = "EB",
                            std::string_view det = "45", std::string_view warn = "32",
                            std::string_view avg = "44", std::string_view isl = "43") {
  std::string s(date_time);
  put(s, 19, track);
  put(s, 23, warn);
  put(s, 29, move);
  put(s, 35, det);
  put(s, 41, avg);
  put(s, 47, isl);
  if (!route.empty()) put(s, 53, route);
  return s;
}

}  // namespace gcp_test
