// The GCP logs in marquetel_dump: rows and, per kind, site_info, software_info, report_period,
// log_pulled_on, creation_datetime, used_columns and unused_columns. Key-value maps are objects
// in the order of first appearance; the report period is a [start, end] list.
#include <string>

#include "dump_common.hpp"
#include "marquetel/gcp_log.hpp"
#include "marquetel/log_abc.hpp"

namespace {

using marquetel_dump::Json;

// Turns a GCP log into JSON by trying one concrete log type after another; the first cast that
// succeeds writes that type's fields and returns true. Until a cast succeeds `out` stays
// untouched, so a false return lets the tool try the next family without leftovers. `Json` keeps
// insertion order, so the order of the assignments is the order of the printed fields.
Json info_json(const marquetel::GCPInfoMap& map) {
  Json obj = Json::object();
  // Assigning by key means a repeated key would keep its first position and take the last value.
  for (const auto& [key, value] : map) obj[key] = value;
  return obj;
}

bool dump_gcp(const marquetel::Marquetel& log, Json& out) {
  using namespace marquetel_dump;
  if (const auto* e = dynamic_cast<const marquetel::GCPEventLog*>(&log)) {
    out["rows"] = records_json(e->rows());
    out["site_info"] = info_json(e->site_info());
    out["software_info"] = info_json(e->software_info());
    // Two calls to timestamp_json give a fixed two-element list, start first, each end formatted
    // on its own.
    out["report_period"] = Json::array(
        {timestamp_json(e->report_period().first), timestamp_json(e->report_period().second)});
    out["log_pulled_on"] = timestamp_json(e->log_pulled_on());
    return true;
  }
  if (const auto* s = dynamic_cast<const marquetel::GCPStatLog*>(&log)) {
    out["rows"] = records_json(s->rows());
    return true;
  }
  if (const auto* h = dynamic_cast<const marquetel::GCPTrainHistoryLog*>(&log)) {
    out["rows"] = records_json(h->rows());
    out["site_info"] = info_json(h->site_info());
    out["creation_datetime"] = timestamp_json(h->creation_datetime());
    out["used_columns"] = set_json(h->used_columns());
    out["unused_columns"] = set_json(h->unused_columns());
    return true;
  }
  if (const auto* m = dynamic_cast<const marquetel::GCPTrainMoveLog*>(&log)) {
    out["rows"] = records_json(m->rows());
    out["site_info"] = info_json(m->site_info());
    out["used_columns"] = set_json(m->used_columns());
    out["unused_columns"] = set_json(m->unused_columns());
    return true;
  }
  return false;
}

// The call matters, not the value: it runs during static initialization, so dump_gcp is registered
// without the tool naming it.
const bool registered = marquetel_dump::register_family("gcp_log", &dump_gcp);

}  // namespace
