// The pieces of the two workers that the public header leaves out: the lock keys, index names,
// table declarations and statement texts the workers are built from, and the pure parts of a
// load that decide which rows it sends. Kept apart from the workers so that each can be checked
// without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/span_sql.hpp"
#include "korvane/db/database.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "marquetel/equip_data_log.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/time.hpp"
#include "marquetel/xp4_log.hpp"

namespace korvane::db::detail {

// The keys of the locks of a site's loads and of a table's creation (see sql_log_worker.hpp).
// They depend on the texts alone (the same in every run, build and platform), so runs of
// different builds still exclude each other. Two different inputs may share a key; they then only
// wait for each other.
std::uint64_t site_lock_key(std::string_view table_name, std::string_view loc_ip,
                            std::string_view loc_id);
std::uint64_t create_table_lock_key(std::string_view table_name);

// The name of the index `suffix` (e.g. "names_idx") of `table_name`: "<table_name>_<suffix>",
// or, when that exceeds 63 bytes, the table name cut at a character boundary, "_", 8 hex digits
// of a hash of the whole table name, "_" and the suffix.
std::string index_name(std::string_view table_name, std::string_view suffix);

// The two table declarations under `table_name`, with the widths of CONFIG.database.
TableDef data_log_table(const std::string& table_name);
TableDef crossing_system_event_table(const std::string& table_name);

// The crossing table's columns but pk_id as a predictor-row field table makes them (the table
// itself uses XP4PredictorRow::fields()): loc_id, loc_ip and date_time, then one nullable column
// per field in field order, BOOLEAN for an optional bool and FLOAT for an optional double. The
// field holding the row's date_time has no column of its own. Throws std::logic_error naming the
// disagreement when a field is of another type, two columns share a name (pk_id included), no
// field holds date_time, or there are not 52 flags and 8 readings (the signature's layout); so
// does crossing_system_event_table when the row's own field table no longer fits.
std::vector<Column> crossing_columns(
    const std::vector<marquetel::FieldDef<marquetel::XP4PredictorRow>>& fields);

// "loc_ip = $1 AND loc_id = $2": the site condition every statement of a load starts with.
SpanSql site_where();
// "date_time <op> $n", the time `p` compared with the stored date_time.
SpanSql date_time_is(std::string_view op, SpanParam p);
// The site's rows from the time `from` to the time `to`, both included: site_where(), then
// date_time >= from and date_time <= to.
SpanSql site_span(SpanParam from = SpanParam::kMinDt, SpanParam to = SpanParam::kMaxDt);

// Refuses, with marquetel::TypeError, a log of another class than the `worker` stores.
[[noreturn]] void wrong_log_class(std::string_view worker, std::string_view wanted,
                                  const marquetel::Marquetel& got);

// `seed` with the hash `h` mixed into it, for the hashes of keys and signatures.
std::size_t mix(std::size_t seed, std::size_t h);

// The statements of the loads, built once per worker for its dialect and its transport's
// placeholders. Kept apart from the workers so each dialect's text can be checked on its own.
// Their parameter lists differ between the dialects.
struct DataLogSql {
  SpanStatement fetch_keys;  // -> date_time, var_name in [min_dt, max_dt]
  // -> one row of three answers, 1/0 or true/false: an ordinary row stands at max_dt; an
  // end-of-log row lies in [min_dt, max_dt]; the site has a row at or before max_dt
  SpanStatement is_superseded;
  // the end-of-log rows in [min_dt, max_dt] without a state, and every one at max_dt
  SpanStatement delete_end_rows;
  // the end-of-log rows in [min_dt, max_dt] without a state
  SpanStatement delete_stateless_end_rows;
  // delete_end_rows without a superseding row at max_dt, else delete_stateless_end_rows, in
  // one statement
  SpanStatement delete_end_rows_unless_superseded;
  // a row when an ordinary row stands at max_dt (is_superseded's first answer alone)
  SpanStatement find_superseding_row;
  // the end-of-log rows in [min_dt, max_dt] with a state become ordinary
  SpanStatement clear_end_flag;
  // fetch_keys, then (NULL, var_name) per name of the site's rows at or before max_dt, in one
  // query
  SpanStatement fetch_keys_and_names;
  // the same, the names only without a superseding row at max_dt
  SpanStatement fetch_keys_and_names_unless_superseded;
};
DataLogSql data_log_sql(const Dialect& dialect, const TableDef& table, PlaceholderFn ph);
// -> the signature columns of the site's rows in [min_dt, max_dt]
SpanStatement crossing_signatures_sql(const Dialect& dialect, const TableDef& table,
                                      PlaceholderFn ph);

// ---- what a load writes, decided without a server ----------------------------------------------
//
// Every timestamp a load stores or compares is in the form the table's column holds it
// (normalize_datetime_to_naive_utc, then Dialect::stored_timestamp): its span, the stored keys it
// looks for, the rows it sends and the end-of-log instant. On SQL Server, whose DATETIME keeps
// steps of 1/300 s, two instants in one step are one instant, and the statements have the server
// compare their timestamp parameters as DATETIME too (Dialect::timestamp_operand).

// A stored (date_time, var_name) key of the data-log table.
using DataLogKey = std::pair<marquetel::Timestamp, std::string>;
struct DataLogKeyHash {
  std::size_t operator()(const DataLogKey& k) const noexcept;
};
using DataLogKeySet = std::unordered_set<DataLogKey, DataLogKeyHash>;

// The records of one data log as a load of `dialect`'s table sees them: each key's stored
// instant, their span and the records at the latest one.
class DataLogPlan {
 public:
  // Requires `records` to outlive the plan, unchanged.
  DataLogPlan(const marquetel::DataRecords& records, const Dialect& dialect);

  // False when no key holds a record: the load then sends nothing.
  bool has_records() const noexcept { return has_records_; }
  // The earliest and the latest stored instant of the keys, a key without records included.
  // Requires has_records().
  const marquetel::Timestamp& min_dt() const noexcept { return min_dt_; }
  const marquetel::Timestamp& max_dt() const noexcept { return max_dt_; }
  // The end-of-log snapshot at max_dt, given the names of the site's rows at or before max_dt:
  // every name of the records or of `db_names` that the records at max_dt lack, with no state
  // (the log's names first, in their order), then the records at max_dt. Those are the list of
  // the latest key that has max_dt; where the dialect rounds, every key in max_dt's step gives
  // its records, in the log's order, the first of each name kept.
  std::vector<marquetel::LogBitState> end_log_entries(std::vector<std::string> db_names) const;

 private:
  friend class DataLogRows;
  const marquetel::DataRecords& records_;
  std::vector<marquetel::Timestamp> stored_;  // per key, in the records' order
  // Per key: another key has the same stored instant, so its names are checked against those
  // of the records before it. Only where the dialect rounds: on PostgreSQL such a pair (two
  // zoned times of one instant) is sent as it is, and the key refuses it.
  std::vector<bool> shared_;
  marquetel::Timestamp min_dt_, max_dt_;
  std::vector<marquetel::LogBitState> at_max_;
  std::size_t at_max_left_out_ = 0;  // records at max_dt of a name an earlier one had
  bool has_records_ = false;
};

// The rows of a data-log load, made one at a time from the records as they are sent: the
// records whose key the site lacks, in the records' order, then `end_log` at max_dt, with the
// records at max_dt left out when `end_log` is not empty (they are in it). A record whose name
// an earlier record of the log has at the same stored instant is left out like a stored one.
// Rows hold the insert columns of the data-log table (loc_id, loc_ip, date_time, var_name,
// var_state, is_end_of_log). Requires every argument to outlive the source.
class DataLogRows final : public RowSource {
 public:
  DataLogRows(const DataLogPlan& plan, const DataLogKeySet& existing,
              const std::vector<marquetel::LogBitState>& end_log, const std::string& loc_id,
              const std::string& loc_ip);
  bool next(Row& row) override;
  // The records left out so far because an earlier record of the log had their name at their
  // stored instant (all of them once next() has returned false).
  std::size_t same_instant_left_out() const noexcept { return left_out_; }

 private:
  void fill(Row& row, const marquetel::Timestamp& ts, const marquetel::LogBitState& s, bool end);

  const DataLogPlan& plan_;
  const DataLogKeySet& existing_;
  const std::vector<marquetel::LogBitState>& end_log_;
  const std::string& loc_id_;
  const std::string& loc_ip_;
  std::size_t key_ = 0;  // the key being read
  const marquetel::LogBitState* state_ = nullptr;
  const marquetel::LogBitState* states_end_ = nullptr;
  DataLogKey probe_;
  DataLogKeySet seen_;  // the names met at shared instants
  std::size_t end_pos_ = 0;
  std::size_t left_out_ = 0;
};

// The signature of a stored row read in signature column order (the crossing table's columns
// but pk_id), its date_time in `dialect`'s stored form, or nullopt when the row is not of the
// site (`loc_ip`, `loc_id`) as given, character for character, or lacks a date_time.
std::optional<CrossingSignature> stored_crossing_signature(const Row& row,
                                                           const std::string& loc_ip,
                                                           const std::string& loc_id,
                                                           const Dialect& dialect);

// The rows of a crossing load that the site lacks, made one at a time as they are sent. Rows
// hold the crossing table's columns but pk_id; a reading the dialect cannot store is NULL.
// Requires every argument to outlive the source.
class CrossingRows final : public RowSource {
 public:
  CrossingRows(const std::vector<marquetel::XP4PredictorRow>& rows, const Dialect& dialect,
               const std::string& loc_ip, const std::string& loc_id);
  // The earliest and the latest stored date_time of the rows. Requires rows.
  const marquetel::Timestamp& min_dt() const noexcept { return min_dt_; }
  const marquetel::Timestamp& max_dt() const noexcept { return max_dt_; }
  // Chooses, in their order, the rows whose signature `existing` (the site's stored rows) lacks;
  // rows of the log are not compared with each other. Returns how many it chose: next() yields
  // those, and nothing before pick() ran.
  std::size_t pick(const CrossingSignatureSet& existing);
  bool next(Row& row) override;

 private:
  const std::vector<marquetel::XP4PredictorRow>& rows_;
  const Dialect dialect_;
  const std::string& loc_ip_;
  const std::string& loc_id_;
  std::vector<marquetel::Timestamp> times_;  // stored, per row
  marquetel::Timestamp min_dt_, max_dt_;
  std::vector<std::size_t> picked_;
  std::size_t at_ = 0;
};

}  // namespace korvane::db::detail
