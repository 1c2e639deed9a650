// The XP4 logs in marquetel_dump: rows, used_columns, unused_columns, removed_rows (predictor
// logs) and processor_reset_timestamps.
#include <string>
#include <vector>

#include "dump_common.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/xp4_log.hpp"

namespace {

using marquetel_dump::Json;

// Prints an XP4 log by testing for the predictor type and then the train record type; each branch
// fills `out` completely and returns. A log of neither type gets false with `out` unchanged, which
// hands it on to the next family.
Json timestamps_json(const std::vector<marquetel::Timestamp>& stamps) {
  Json list = Json::array();
  for (const auto& t : stamps) list.push_back(marquetel_dump::timestamp_json(t));
  return list;
}

bool dump_xp4(const marquetel::Marquetel& log, Json& out) {
  using namespace marquetel_dump;
  if (const auto* p = dynamic_cast<const marquetel::XP4PredictorLog*>(&log)) {
    out["rows"] = records_json(p->rows());
    out["used_columns"] = set_json(p->used_columns());
    out["unused_columns"] = set_json(p->unused_columns());
    // Starting from an array, not a default Json, makes a log with no removed rows print []
    // instead of null.
    Json removed = Json::array();
    for (const auto& r : p->removed_rows()) {
      Json entry = Json::object();
      // The removed row is nested under its own key, so its field names cannot collide with
      // "reason".
      entry["row"] = record_json(r.row);
      entry["reason"] = r.reason;
      removed.push_back(std::move(entry));
    }
    out["removed_rows"] = std::move(removed);
    out["processor_reset_timestamps"] = timestamps_json(p->processor_reset_timestamps());
    return true;
  }
  if (const auto* t = dynamic_cast<const marquetel::XP4TrainRecordLog*>(&log)) {
    out["rows"] = records_json(t->rows());
    out["used_columns"] = set_json(t->used_columns());
    out["unused_columns"] = set_json(t->unused_columns());
    out["processor_reset_timestamps"] = timestamps_json(t->processor_reset_timestamps());
    return true;
  }
  return false;
}

const bool registered = marquetel_dump::register_family("xp4_log", &dump_xp4);

}  // namespace
