// The HXP-3 logs in marquetel_dump: system_setup (an object in key order; a pair of track values
// as a two-element list), file_datetime, then rows and processor_reset_timestamps (train record),
// with used_columns and unused_columns (system event), or track_data (train data).
#include <string>
#include <variant>
#include <vector>

#include "dump_common.hpp"
#include "marquetel/hxp3_log.hpp"
#include "marquetel/log_abc.hpp"

namespace {

using marquetel_dump::Json;

// Dumps an HXP-3 log in two stages: a cast to the shared base decides whether the log belongs here
// and supplies the setup and file time, then a cast to the concrete type adds the rest. The fields
// land in `out` in the order they are assigned, so moving a statement changes the printed dump.
Json timestamps_json(const std::vector<marquetel::Timestamp>& stamps) {
  Json list = Json::array();
  for (const auto& t : stamps) list.push_back(marquetel_dump::timestamp_json(t));
  return list;
}

Json setup_json(const marquetel::HXP3Base::SystemSetup& setup) {
  Json obj = Json::object();
  for (const auto& [key, value] : setup.items()) {
    // A value holding a string is printed as it is; otherwise it must hold the pair, since
    // std::get throws std::bad_variant_access for anything else. A pair of "10" and "20" becomes
    // ["10", "20"].
    if (const auto* text = std::get_if<std::string>(&value))
      obj[key] = *text;
    else {
      const auto& pair = std::get<std::pair<std::string, std::string>>(value);
      obj[key] = Json::array({pair.first, pair.second});
    }
  }
  return obj;
}

bool dump_hxp3(const marquetel::Marquetel& log, Json& out) {
  using namespace marquetel_dump;
  const auto* base = dynamic_cast<const marquetel::HXP3Base*>(&log);
  // This has to come before the first write to `out`, because false promises the caller that
  // nothing was added.
  if (base == nullptr) return false;
  out["system_setup"] = setup_json(base->system_setup());
  out["file_datetime"] = timestamp_json(base->file_datetime());
  if (const auto* tr = dynamic_cast<const marquetel::HXP3TrainRecordLog*>(&log)) {
    out["rows"] = records_json(tr->rows());
    out["processor_reset_timestamps"] = timestamps_json(tr->processor_reset_timestamps());
  } else if (const auto* se = dynamic_cast<const marquetel::HXP3SystemEventLog*>(&log)) {
    out["rows"] = records_json(se->rows());
    out["processor_reset_timestamps"] = timestamps_json(se->processor_reset_timestamps());
    out["used_columns"] = set_json(se->used_columns());
    out["unused_columns"] = set_json(se->unused_columns());
  } else if (const auto* td = dynamic_cast<const marquetel::HXP3TrainDataLog*>(&log)) {
    // One entry per track, in the order of track_data(). A list, unlike an object keyed by number,
    // would keep two entries with the same track_number apart.
    Json tracks = Json::array();
    for (const auto& track : td->track_data()) {
      Json entry = Json::object();
      entry["track_number"] = track.track_number;
      entry["rows"] = records_json(track.rows);
      entry["used_columns"] = set_json(track.used_columns);
      entry["unused_columns"] = set_json(track.unused_columns);
      tracks.push_back(std::move(entry));
    }
    out["track_data"] = std::move(tracks);
  }
  // Reached for every HXP3Base, so a kind matching none of the three casts still counts as
  // handled, with just the two shared fields.
  return true;
}

const bool registered = marquetel_dump::register_family("hxp3_log", &dump_hxp3);

}  // namespace
