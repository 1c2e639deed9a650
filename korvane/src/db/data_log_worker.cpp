// The worker of the data-log table: its table and statements, the pure choice of the rows a load
// sends, and its loads with their end-of-log rows.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "korvane/config.hpp"
#include "korvane/db/log_data_processor.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "korvane/log.hpp"

namespace korvane::db {

using detail::mix;
using detail::wrong_log_class;
using marquetel::Timestamp;

// ---- table and statements --------------------------------------------------------------------

namespace detail {

TableDef data_log_table(const std::string& table_name) {
  const auto& db = CONFIG.database;
  return TableDef{
      table_name,
      {
          {std::string(db.COL_LOC_ID), ColumnKind::kText, db.LOC_ID_LENGTH, false, true},
          {std::string(db.COL_LOC_IP), ColumnKind::kText, db.LOC_IP_LENGTH, false, true},
          {std::string(db.COL_DATE_TIME), ColumnKind::kTimestamp, 0, false, true},
          {std::string(db.COL_VAR_NAME), ColumnKind::kText, db.VAR_NAME_LENGTH, false, true},
          {std::string(db.COL_VAR_STATE), ColumnKind::kBoolean, 0, true, false},
          {std::string(db.COL_IS_END_OF_LOG), ColumnKind::kBoolean, 0, false, false},
      },
      {{index_name(table_name, "names_idx"),
        {std::string(db.COL_LOC_ID), std::string(db.COL_LOC_IP), std::string(db.COL_VAR_NAME),
         std::string(db.COL_DATE_TIME)}}}};
}

DataLogSql data_log_sql(const Dialect& d, const TableDef& table, PlaceholderFn ph) {
  const auto& db = CONFIG.database;
  const std::string date_time(db.COL_DATE_TIME);
  const std::string var_name(db.COL_VAR_NAME);
  const std::string var_state(db.COL_VAR_STATE);
  const std::string end_of_log(db.COL_IS_END_OF_LOG);
  const std::string t = d.quote_identifier(table.name);
  const std::string eol_true = end_of_log + " = " + std::string(d.bool_literal(true));
  const std::string eol_false = end_of_log + " = " + std::string(d.bool_literal(false));
  using P = SpanParam;
  const bool pg = d.kind() == DialectKind::kPostgreSQL;
  auto statement = [&](const SpanSql& sql) { return sql.statement(d, ph); };
  const SpanSql span = site_span();
  // PostgreSQL's planner, when its statistics say a site holds next to no rows (a table not yet
  // analysed, or a site new since), may read a span through the names index, which cannot bound
  // date_time: every entry of the site. Rows asked for in the primary key's order leave the key's
  // range as the one plan without a sort, and a change applies to the rows that such a select
  // picked by their row address.
  const std::string key_order = " ORDER BY " + date_time + ", " + var_name;
  auto change = [&](const std::string& verb, const SpanSql& where) {
    if (!pg) return verb + " WHERE " + where;
    return verb + " WHERE ctid = ANY(ARRAY(SELECT ctid FROM " + t + " WHERE " + where + key_order +
           "))";
  };
  DataLogSql s;
  const SpanSql fetch_keys = "SELECT " + date_time + ", " + var_name + " FROM " + t + " WHERE " +
                             span + (pg ? key_order : "");
  s.fetch_keys = statement(fetch_keys);
  // A row when an ordinary row of the site stands at max_dt. On PostgreSQL an instant as a span
  // of one: an equality would leave the primary key's order to var_name, which the names index
  // gives as well.
  const SpanSql superseding_row =
      pg ? "SELECT 1 FROM " + t + " WHERE " + site_span(P::kMaxDt, P::kMaxDt) + " AND " +
               eol_false + key_order + " LIMIT 1"
         : "SELECT TOP 1 1 FROM " + t + " WHERE " + site_where() + " AND " +
               date_time_is("=", P::kMaxDt) + " AND " + eol_false;
  s.find_superseding_row = statement(superseding_row);
  // Three answers in one row: superseded; whether the span holds an end-of-log row at all (most
  // loads find none, and skip the deletion and the update that would change nothing); whether
  // the site has any row up to max_dt (a site's first load finds none, and has no stored keys or
  // names to read). Each is a range of the primary key.
  const SpanSql has_end_rows = "SELECT 1 FROM " + t + " WHERE " + span + " AND " + eol_true;
  const SpanSql has_rows =
      "SELECT 1 FROM " + t + " WHERE " + site_where() + " AND " + date_time_is("<=", P::kMaxDt);
  if (pg) {
    // Scalar subqueries: EXISTS would drop their ORDER BY.
    s.is_superseded =
        statement("SELECT (" + superseding_row + ") IS NOT NULL, (" + has_end_rows + key_order +
                  " LIMIT 1) IS NOT NULL, (" + has_rows + key_order + " LIMIT 1) IS NOT NULL");
  } else {
    auto exists = [](const SpanSql& query) {
      return "CASE WHEN EXISTS (" + query + ") THEN 1 ELSE 0 END";
    };
    s.is_superseded = statement("SELECT " + exists(superseding_row) + ", " + exists(has_end_rows) +
                                ", " + exists(has_rows));
  }
  s.delete_stateless_end_rows = statement(
      change("DELETE FROM " + t, span + " AND " + eol_true + " AND " + var_state + " IS NULL"));
  s.delete_end_rows = statement(change("DELETE FROM " + t, span + " AND " + eol_true + " AND (" +
                                                               var_state + " IS NULL OR " +
                                                               date_time_is("=", P::kMaxDt) + ")"));
  // The same deletion as the one of the two above that the superseding row chooses, decided by
  // the server: the row is looked for once (an uncorrelated subquery), and the deletion changes
  // no ordinary row, so it finds what the check before it would have found.
  s.delete_end_rows_unless_superseded =
      statement(change("DELETE FROM " + t, span + " AND " + eol_true + " AND (" + var_state +
                                               " IS NULL OR (" + date_time_is("=", P::kMaxDt) +
                                               " AND (" + superseding_row + ") IS NULL))"));
  s.clear_end_flag =
      statement(change("UPDATE " + t + " SET " + eol_false,
                       span + " AND " + eol_true + " AND " + var_state + " IS NOT NULL"));

  // The names of the site's rows at or before max_dt.
  if (pg) {
    // A skip scan over the names index: each step is one probe that finds the next name of the
    // site with its earliest row, and a name is kept when that row is not after max_dt. Every
    // step is an ORDER BY ... LIMIT 1 in the index's own order, which the primary key cannot
    // give: no estimate makes it a read of the site's history.
    const std::string step = "SELECT " + var_name + ", " + date_time + " FROM " + t + " WHERE ";
    const std::string order = " ORDER BY " + var_name + ", " + date_time + " LIMIT 1";
    // `first_also` is a further condition of the first step: when it fails, no name is read.
    auto keys_and_names = [&](const SpanSql& first_also) {
      const SpanSql names = "WITH RECURSIVE known(" + var_name + ", first_dt) AS ((" + step +
                            site_where() + first_also + order + ") UNION ALL SELECT next." +
                            var_name + ", next.first_dt FROM known CROSS JOIN LATERAL (" + step +
                            site_where() + " AND " + var_name + " > known." + var_name + order +
                            ") AS next(" + var_name + ", first_dt)) SELECT ";
      // The names come back with no date_time, which no stored key lacks.
      return statement("(" + fetch_keys + ") UNION ALL (" + names + "NULL::timestamp, " + var_name +
                       " FROM known WHERE first_dt <= " + SpanSql::param(P::kMaxDt) + ")");
    };
    s.fetch_keys_and_names = keys_and_names("");
    s.fetch_keys_and_names_unless_superseded =
        keys_and_names(" AND (" + superseding_row + ") IS NULL");
  } else {
    // The same skip scan. SQL Server allows no TOP or subquery in a recursive member, but a
    // ranking function there ranks the rows of the current step alone: the site's rows after the
    // last name found, numbered in the names index's order, of which the first is the next name
    // with its earliest row. A site can have more names than the default limit of 100 steps.
    const std::string ranked = "SELECT later." + var_name + ", later." + date_time +
                               ", ROW_NUMBER() OVER (ORDER BY later." + var_name + ", later." +
                               date_time + ") AS rn FROM " + t +
                               " AS later INNER JOIN known ON later." + var_name + " > known." +
                               var_name + " WHERE ";
    auto keys_and_names = [&](const SpanSql& first_also) {
      const SpanSql names =
          "WITH known(" + var_name + ", first_dt) AS (SELECT " + var_name + ", " + date_time +
          " FROM (SELECT TOP (1) " + var_name + ", " + date_time + " FROM " + t + " WHERE " +
          site_where() + first_also + " ORDER BY " + var_name + ", " + date_time +
          ") AS first_name" + " UNION ALL SELECT step_row." + var_name + ", step_row." + date_time +
          " FROM (" + ranked + site_where() + ") AS step_row WHERE step_row.rn = 1) ";
      return statement(names + fetch_keys + " UNION ALL SELECT CAST(NULL AS DATETIME), " +
                       var_name + " FROM known WHERE first_dt <= " + SpanSql::param(P::kMaxDt) +
                       " OPTION (MAXRECURSION 0)");
    };
    s.fetch_keys_and_names = keys_and_names("");
    s.fetch_keys_and_names_unless_superseded =
        keys_and_names(" AND (" + superseding_row + ") IS NULL");
  }
  return s;
}

}  // namespace detail

// ---- data-log worker -------------------------------------------------------------------------

std::size_t detail::DataLogKeyHash::operator()(const DataLogKey& k) const noexcept {
  return mix(k.first.hash(), std::hash<std::string>{}(k.second));
}

detail::DataLogPlan::DataLogPlan(const marquetel::DataRecords& records, const Dialect& dialect)
    : records_(records) {
  // The span is taken over the stored (UTC) values: around a daylight-saving change the latest
  // wall-clock key need not be the latest instant, and a key outside the span would never be
  // found as stored.
  stored_.reserve(records.size());
  std::optional<std::size_t> max_key;  // the latest key of the latest instant
  for (const auto& [key, list] : records) {
    const std::size_t i = stored_.size();
    stored_.push_back(dialect.stored_timestamp(normalize_datetime_to_naive_utc(key)));
    const Timestamp& ts = stored_.back();
    if (i == 0 || ts < min_dt_) min_dt_ = ts;
    if (i == 0 || max_dt_ < ts || (max_dt_ == ts && records_.begin()[*max_key].first < key)) {
      max_dt_ = ts;
      max_key = i;
    }
    has_records_ = has_records_ || !list.empty();
  }
  if (!has_records_) return;
  if (dialect.stores_timestamps_exactly()) {
    at_max_ = records_.begin()[*max_key].second;
    return;
  }
  // Where instants are rounded, keys that are distinct in the log can share one: mark them, and
  // take the records at max_dt from all of its keys.
  shared_.assign(stored_.size(), false);
  std::vector<std::size_t> by_instant(stored_.size());
  for (std::size_t i = 0; i < by_instant.size(); ++i) by_instant[i] = i;
  std::sort(by_instant.begin(), by_instant.end(),
            [this](std::size_t a, std::size_t b) { return stored_[a] < stored_[b]; });
  for (std::size_t j = 1; j < by_instant.size(); ++j)
    if (stored_[by_instant[j - 1]] == stored_[by_instant[j]])
      shared_[by_instant[j - 1]] = shared_[by_instant[j]] = true;
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < stored_.size(); ++i) {
    if (stored_[i] != max_dt_) continue;
    for (const marquetel::LogBitState& s : records_.begin()[i].second) {
      if (names.insert(s.name).second)
        at_max_.push_back(s);
      else
        ++at_max_left_out_;
    }
  }
}

std::vector<marquetel::LogBitState> detail::DataLogPlan::end_log_entries(
    std::vector<std::string> db_names) const {
  // Names without a record at the latest instant, in a stable order: the log's first, then the
  // ones only the table knows.
  std::vector<marquetel::LogBitState> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : at_max_) seen.insert(s.name);
  for (const auto& [key, list] : records_)
    for (const auto& s : list)
      if (seen.insert(s.name).second) out.push_back({s.name, std::nullopt});
  for (auto& name : db_names)
    if (seen.insert(name).second) out.push_back({std::move(name), std::nullopt});
  out.insert(out.end(), at_max_.begin(), at_max_.end());
  return out;
}

detail::DataLogRows::DataLogRows(const DataLogPlan& plan, const DataLogKeySet& existing,
                                 const std::vector<marquetel::LogBitState>& end_log,
                                 const std::string& loc_id, const std::string& loc_ip)
    : plan_(plan),
      existing_(existing),
      end_log_(end_log),
      loc_id_(loc_id),
      loc_ip_(loc_ip),
      // The records at max_dt are not read below when the end-of-log rows carry them.
      left_out_(end_log.empty() ? 0 : plan.at_max_left_out_) {}

bool detail::DataLogRows::next(Row& row) {
  const std::size_t keys = plan_.stored_.size();
  while (key_ < keys) {
    const Timestamp& ts = plan_.stored_[key_];
    if (!state_) {
      // The records at max_dt come back as end-of-log rows.
      if (!end_log_.empty() && ts == plan_.max_dt_) {
        ++key_;
        continue;
      }
      const auto& list = plan_.records_.begin()[key_].second;
      state_ = list.data();
      states_end_ = state_ + list.size();
    }
    if (state_ == states_end_) {
      state_ = nullptr;
      ++key_;
      continue;
    }
    const marquetel::LogBitState& s = *state_++;
    probe_.first = ts;
    probe_.second = s.name;
    if (!plan_.shared_.empty() && plan_.shared_[key_] && !seen_.insert(probe_).second) {
      ++left_out_;  // an earlier record of the log has this key: left out as if stored
      continue;
    }
    if (!existing_.count(probe_)) {
      fill(row, ts, s, false);
      return true;
    }
  }
  if (end_pos_ == end_log_.size()) return false;
  fill(row, plan_.max_dt_, end_log_[end_pos_++], true);
  return true;
}

void detail::DataLogRows::fill(Row& row, const Timestamp& ts, const marquetel::LogBitState& s,
                               bool end) {
  row.resize(6);
  row[0] = loc_id_;
  row[1] = loc_ip_;
  row[2] = ts;
  row[3] = s.name;
  row[4] = s.state ? Value(*s.state) : Value(std::monostate{});
  row[5] = end;
}

DataLogWorker::DataLogWorker(const DatabaseUrl& conn_url, const std::string& table_name)
    : SqlLogWorkerBase(conn_url, detail::data_log_table(table_name)),
      sql_(std::make_unique<const detail::DataLogSql>(
          detail::data_log_sql(dialect(), lrm_, session().placeholders()))) {}

DataLogWorker::~DataLogWorker() = default;

namespace {

// The site's stored keys among `rows` (date_time, var_name, as fetch_keys and
// fetch_keys_and_names read them), and, when `names` is given, the names that come without a
// date_time into it.
detail::DataLogKeySet stored_keys(std::vector<Row>& rows, const Dialect& d,
                                  std::vector<std::string>* names) {
  detail::DataLogKeySet keys;
  keys.reserve(rows.size());
  for (auto& row : rows) {
    auto& name = std::get<std::string>(row[1]);
    if (auto* ts = std::get_if<Timestamp>(&row[0])) {
      // In the step a driver may give as a finer fraction than the one it takes.
      if (!d.stores_timestamps_exactly()) *ts = d.stored_timestamp(*ts);
      keys.emplace(*ts, std::move(name));
    } else if (names) {
      names->push_back(std::move(name));
    }
  }
  return keys;
}

}  // namespace

// What a load read and changed of its span under the site's lock, before it sends its rows:
// inside [min_dt, max_dt) (or [min_dt, max_dt] when superseded) the end-of-log rows with no
// state are deleted and those with a state become ordinary; when not superseded every
// end-of-log row at max_dt is deleted. The keys are read after those changes: a record whose
// key held an end-of-log placeholder that was just deleted must go in, or it would be lost.
struct DataLogWorker::SpanRead {
  bool superseded = false;  // the site has an ordinary row at max_dt: a later load covered it
  std::int64_t deleted = 0;
  detail::DataLogKeySet existing;  // the site's keys in [min_dt, max_dt]
  // The names of the site's rows at or before max_dt; only when not superseded.
  std::vector<std::string> names;
};

DataLogWorker::SpanRead DataLogWorker::lock_and_read_span(const std::string& loc_ip,
                                                          const std::string& loc_id,
                                                          const Timestamp& min_dt,
                                                          const Timestamp& max_dt) {
  Connection& conn = session();
  const detail::DataLogSql& sql = *sql_;
  auto statement = [&](const detail::SpanStatement& st, std::string_view label,
                       std::vector<ColumnKind> kinds = {}) {
    return BatchStatement{st.sql, st.values(loc_ip, loc_id, min_dt, max_dt), label,
                          std::move(kinds)};
  };
  const std::vector<ColumnKind> key_kinds{ColumnKind::kTimestamp, ColumnKind::kText};
  constexpr std::string_view kDelete = "delete end-of-log rows";
  constexpr std::string_view kClear = "clear end-of-log flags";
  constexpr std::string_view kFetch = "fetch keys";
  SpanRead out;
  // A site with no row up to max_dt (its first load) needs nothing but the check: the
  // statements after it would be planned only to find nothing. Whether the site is one is known
  // only from the check, so the guess is the last load's: a run that loads a new installation's
  // first files sends each the check alone, a run of later loads everything at once. A wrong
  // guess costs a round trip or the planning, never a row: the server's answers decide.
  if (!last_site_was_new_) {
    // All in one: the server decides what the check would decide (the deletion at max_dt, the
    // names that only a load ending the log needs), and the statements a check would skip find
    // nothing to change or read, through the same bounded ranges.
    std::vector<BatchResult> r = conn.run_batch(
        {lock_site_statement(loc_ip, loc_id),
         statement(sql.find_superseding_row, "find superseding row", {ColumnKind::kInteger}),
         statement(sql.delete_end_rows_unless_superseded, kDelete),
         statement(sql.clear_end_flag, kClear),
         statement(sql.fetch_keys_and_names_unless_superseded, kFetch, key_kinds)});
    out.superseded = !r[1].rows.empty();
    out.deleted = std::max<std::int64_t>(r[2].affected, 0);
    out.existing = stored_keys(r[4].rows, dialect(), out.superseded ? nullptr : &out.names);
    last_site_was_new_ = !out.superseded && out.names.empty();
    return out;
  }
  // Step by step: the check, then each statement only when its answer says it may change or
  // read anything.
  const std::vector<BatchResult> r = conn.run_batch(
      {lock_site_statement(loc_ip, loc_id),
       statement(sql.is_superseded, "find superseding row",
                 {ColumnKind::kBoolean, ColumnKind::kBoolean, ColumnKind::kBoolean})});
  // Both dialects answer the check's three questions in one row.
  const Row& check = r[1].rows.at(0);
  out.superseded = std::get<bool>(check[0]);
  const bool may_hold_end_rows = std::get<bool>(check[1]);
  const bool may_hold_rows = std::get<bool>(check[2]);
  last_site_was_new_ = !may_hold_rows;
  std::vector<BatchStatement> rest;
  if (may_hold_end_rows) {
    const auto& del = out.superseded ? sql.delete_stateless_end_rows : sql.delete_end_rows;
    rest.push_back(statement(del, kDelete));
    rest.push_back(statement(sql.clear_end_flag, kClear));
  }
  if (may_hold_rows) {
    const auto& fetch = out.superseded ? sql.fetch_keys : sql.fetch_keys_and_names;
    rest.push_back(statement(fetch, kFetch, key_kinds));
  }
  std::vector<BatchResult> done = conn.run_batch(rest);
  // a driver may say -1 for none
  if (may_hold_end_rows) out.deleted = std::max<std::int64_t>(done.front().affected, 0);
  if (may_hold_rows)
    out.existing = stored_keys(done.back().rows, dialect(), out.superseded ? nullptr : &out.names);
  return out;
}

std::int64_t DataLogWorker::log_entries_to_db(const marquetel::Marquetel& data_log,
                                              const std::string& loc_ip) {
  auto* log = dynamic_cast<const marquetel::SignalDataLog*>(&data_log);
  if (log == nullptr) wrong_log_class("DataLogWorker", "SignalDataLog", data_log);
  return log_entries_to_db(log->crc(), log->checksum(), log->data_records(), loc_ip);
}

std::int64_t DataLogWorker::log_entries_to_db(std::string_view crc, std::string_view checksum,
                                              const marquetel::DataRecords& records,
                                              const std::string& loc_ip) {
  const std::string loc_id = create_location_id(crc, checksum);
  const detail::DataLogPlan plan(records, dialect());
  if (!plan.has_records()) return 0;

  Connection& conn = session();
  Transaction tx(conn);
  SpanRead span = lock_and_read_span(loc_ip, loc_id, plan.min_dt(), plan.max_dt());
  // Not superseded, the load ends the site's log at max_dt.
  std::vector<marquetel::LogBitState> end_log;
  if (!span.superseded) end_log = plan.end_log_entries(std::move(span.names));

  detail::DataLogRows rows(plan, span.existing, end_log, loc_id, loc_ip);
  const std::int64_t inserted = conn.insert_rows_from(lrm_, insert_columns_, rows);
  // Only where instants are rounded: SQL Server's DATETIME.
  if (const std::size_t left_out = rows.same_instant_left_out(); left_out > 0)
    app_log(Level::debug, "Left out " + std::to_string(left_out) + " record(s) of site " + loc_ip +
                              " " + loc_id +
                              " that fell into the 1/300 s DATETIME step of an earlier record of "
                              "the same variable");
  tx.commit();  // also with no rows: it carries the end-of-log removals
  note_rows_stored(inserted);
  return inserted - span.deleted;
}

}  // namespace korvane::db
