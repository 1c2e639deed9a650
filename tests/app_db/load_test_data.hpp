// The small logs the worker suites load: instants of one day and the data records made of them.
#pragma once

#include <string>
#include <vector>

#include "marquetel/equip_data_log.hpp"
#include "marquetel/time.hpp"

namespace korvane::db::testing {

// "HH:MM:SS[.ffffff]" on 2024-01-01, in `zone`.
inline marquetel::Timestamp at(const std::string& time,
                               const marquetel::Zone& zone = marquetel::Zone::utc()) {
  const std::string fmt = time.size() > 8 ? "%Y-%m-%d %H:%M:%S.%f" : "%Y-%m-%d %H:%M:%S";
  return marquetel::parse_datetime("2024-01-01 " + time, fmt).with_zone(zone);
}

struct Instant {
  std::string time;
  std::vector<marquetel::LogBitState> states;
};

inline marquetel::DataRecords records(const std::vector<Instant>& instants) {
  marquetel::DataRecords out;
  for (const Instant& i : instants)
    for (const marquetel::LogBitState& s : i.states) out.append(at(i.time), s);
  return out;
}

inline const std::string kIp = "10.0.0.1";

}  // namespace korvane::db::testing
