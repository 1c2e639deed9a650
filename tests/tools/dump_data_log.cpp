// The data-recorder logs in marquetel_dump: data_records as a list of
// [timestamp, [[name, state], ...]] in the mapping's own order (state null when undetermined).
#include "dump_common.hpp"
#include "marquetel/equip_data_log.hpp"

namespace {

using marquetel_dump::Json;

bool dump_data_log(const marquetel::Marquetel& log, Json& out) {
  const auto* data_log = dynamic_cast<const marquetel::SignalDataLog*>(&log);
  if (data_log == nullptr) return false;
  Json records = Json::array();
  for (const auto& [timestamp, states] : data_log->data_records()) {
    Json list = Json::array();
    for (const auto& s : states)
      list.push_back(Json::array({s.name, marquetel_dump::optional_json(s.state)}));
    records.push_back(Json::array({marquetel_dump::timestamp_json(timestamp), std::move(list)}));
  }
  out["data_records"] = std::move(records);
  return true;
}

const bool registered = marquetel_dump::register_family("equip_data_log", &dump_data_log);

}  // namespace
