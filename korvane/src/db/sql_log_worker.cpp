// The two database workers (see the header for the tables and the rules of a load).
#include "korvane/db/sql_log_worker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <unordered_map>

#include "korvane/config.hpp"
#include "korvane/db/log_data_processor.hpp"

namespace korvane::db {

using marquetel::Timestamp;

namespace {

std::string dollar_placeholder(int n) { return "$" + std::to_string(n); }
std::string question_placeholder(int) { return "?"; }

detail::PlaceholderFn placeholders_of(const Connection& conn) {
  return conn.placeholder(1) == "?" ? question_placeholder : dollar_placeholder;
}

// "loc_ip = $1 AND loc_id = $2": the site condition every statement of a load starts with.
std::string site_where(detail::PlaceholderFn ph) {
  return "loc_ip = " + ph(1) + " AND loc_id = " + ph(2);
}

[[noreturn]] void wrong_log_class(std::string_view worker, std::string_view wanted,
                                  const marquetel::Marquetel& got) {
  throw marquetel::TypeError(std::string(worker) + " stores " + std::string(wanted) +
                             " logs, not " + std::string(got.kind().name));
}

std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// FNV-1a over each part behind its length (so "ab"+"c" and "a"+"bc" differ), then the splitmix64
// finaliser to spread FNV's weak high bits. Written out rather than std::hash, whose values may
// change between library versions: two builds must agree on a key.
std::uint64_t lock_key(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  for (std::string_view part : parts) {
    std::uint64_t n = part.size();
    for (int i = 0; i < 8; ++i) add(static_cast<unsigned char>(n >> (8 * i)));
    for (char c : part) add(static_cast<unsigned char>(c));
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

}  // namespace

// ---- tables and statements -------------------------------------------------------------------

namespace detail {

std::uint64_t site_lock_key(std::string_view table_name, std::string_view loc_ip,
                            std::string_view loc_id) {
  return lock_key({"korvane load", table_name, loc_ip, loc_id});
}

std::uint64_t create_table_lock_key(std::string_view table_name) {
  return lock_key({"korvane create table", table_name});
}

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
      }};
}

TableDef crossing_system_event_table(const std::string& table_name) {
  const auto& db = CONFIG.database;
  TableDef t{table_name, {}};
  t.columns.push_back({std::string(db.COL_PK_ID), ColumnKind::kInteger, 0, false, true, true});
  t.columns.push_back({std::string(db.COL_LOC_ID), ColumnKind::kText, db.LOC_ID_LENGTH, false});
  t.columns.push_back({std::string(db.COL_LOC_IP), ColumnKind::kText, db.LOC_IP_LENGTH, false});
  t.columns.push_back({std::string(db.COL_DATE_TIME), ColumnKind::kTimestamp, 0, false});
  for (const auto& [prefix, count] :
       {std::pair{"isl", 4}, {"mdr", 12}, {"aux", 12}, {"cwe", 12}, {"ap", 12}})
    for (int i = 1; i <= count; ++i)
      t.columns.push_back({prefix + std::to_string(i), ColumnKind::kBoolean, 0, true});
  for (int i = 1; i <= 4; ++i) {
    t.columns.push_back({"tk" + std::to_string(i) + "rx", ColumnKind::kFloat, 0, true});
    t.columns.push_back({"tk" + std::to_string(i) + "ph", ColumnKind::kFloat, 0, true});
  }
  return t;
}

DataLogSql data_log_sql(const Dialect& d, const TableDef& table, PlaceholderFn ph) {
  const std::string t = d.quote_identifier(table.name);
  const std::string site = site_where(ph);
  const std::string eol_true = "is_end_of_log = " + std::string(d.bool_literal(true));
  const std::string eol_false = "is_end_of_log = " + std::string(d.bool_literal(false));
  DataLogSql s;
  s.fetch_keys = "SELECT date_time, var_name FROM " + t + " WHERE " + site +
                 " AND date_time >= " + ph(3) + " AND date_time <= " + ph(4);
  s.is_superseded =
      d.select_first_sql("1", table, site + " AND date_time = " + ph(3) + " AND " + eol_false);
  s.delete_end_at_max =
      "DELETE FROM " + t + " WHERE " + site + " AND date_time = " + ph(3) + " AND " + eol_true;
  for (int inclusive = 0; inclusive < 2; ++inclusive) {
    const std::string interior = site + " AND date_time >= " + ph(3) + " AND date_time " +
                                 (inclusive ? "<= " : "< ") + ph(4) + " AND " + eol_true;
    s.delete_interior_null[inclusive] =
        "DELETE FROM " + t + " WHERE " + interior + " AND var_state IS NULL";
    s.clear_interior_flag[inclusive] =
        "UPDATE " + t + " SET " + eol_false + " WHERE " + interior + " AND var_state IS NOT NULL";
  }
  s.known_names =
      "SELECT DISTINCT var_name FROM " + t + " WHERE " + site + " AND date_time <= " + ph(3);
  return s;
}

std::string crossing_signatures_sql(const Dialect& d, const TableDef& table, PlaceholderFn ph) {
  std::string cols;
  for (const Column& c : table.columns) {
    if (c.autoincrement) continue;
    cols += (cols.empty() ? "" : ", ") + c.name;
  }
  return "SELECT " + cols + " FROM " + d.quote_identifier(table.name) + " WHERE " + site_where(ph) +
         " AND date_time >= " + ph(3) + " AND date_time <= " + ph(4);
}

// ---- common lifecycle ------------------------------------------------------------------------

SqlLogWorkerBase::SqlLogWorkerBase(const DatabaseUrl& conn_url, TableDef table)
    : engine_(conn_url), lrm_(std::move(table)) {
  const Dialect& d = engine_.dialect();
  d.quote_identifier(lrm_.name);  // refuses a NUL before anything is sent
  session_ = engine_.connect();
  // Only a missing table is created; an existing one is used as it is, without taking a lock.
  if (session_->table_exists(lrm_)) return;
  // Another run may be creating it right now. Under the lock its table is either committed and
  // seen, or not begun; the statement itself skips an existing table as a last guard.
  Transaction tx(*session_);
  session_->execute(d.transaction_lock_sql(ph(1)),
                    {d.transaction_lock_param(create_table_lock_key(lrm_.name))},
                    "lock table creation");
  if (!session_->table_exists(lrm_))
    session_->execute(d.create_missing_table_sql(lrm_, ph(1)), d.create_missing_table_params(lrm_),
                      kCreateTableStatement);
  tx.commit();
}

Connection& SqlLogWorkerBase::session() {
  if (!session_) throw DbInterfaceError("the worker's connection is closed");
  return *session_;
}

void SqlLogWorkerBase::lock_site(const std::string& loc_ip, const std::string& loc_id) {
  Connection& conn = session();
  conn.execute(dialect().transaction_lock_sql(conn.placeholder(1)),
               {dialect().transaction_lock_param(site_lock_key(lrm_.name, loc_ip, loc_id))},
               "lock site");
}

void SqlLogWorkerBase::close() noexcept { session_.reset(); }

void SqlLogWorkerBase::empty_table() {
  Connection& conn = session();
  Transaction tx(conn);
  conn.execute("DELETE FROM " + dialect().quote_identifier(lrm_.name), {}, "empty table");
  tx.commit();
}

std::int64_t SqlLogWorkerBase::get_db_rows_count() {
  auto rows = session().query(dialect().count_sql(lrm_), {}, {ColumnKind::kInteger}, "count rows");
  return std::get<std::int64_t>(rows.at(0).at(0));
}

}  // namespace detail

// ---- crossing-system-event worker ------------------------------------------------------------

double round_to_10_places(double x) {
  if (!std::isfinite(x)) return x;
  // glibc prints the exact binary value correctly rounded (ties to even); reading that decimal
  // back gives the nearest double. 1e308 needs 309 digits before the point.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.10f", x);
  return std::strtod(buf, nullptr);
}

std::size_t CrossingSystemEventLogWorker::SignatureHash::operator()(
    const Signature& sig) const noexcept {
  std::size_t seed = sig.size();
  for (const Value& v : sig) {
    std::size_t h = v.index();
    if (auto b = std::get_if<bool>(&v))
      h = mix(h, *b);
    else if (auto n = std::get_if<std::int64_t>(&v))
      h = mix(h, std::hash<std::int64_t>{}(*n));
    else if (auto d = std::get_if<double>(&v))
      h = std::isnan(*d) ? mix(h, 0x7ff8) : mix(h, std::hash<double>{}(*d == 0 ? 0.0 : *d));
    else if (auto s = std::get_if<std::string>(&v))
      h = mix(h, std::hash<std::string>{}(*s));
    else if (auto t = std::get_if<Timestamp>(&v))
      h = mix(h, t->hash());
    seed = mix(seed, h);
  }
  return seed;
}

bool CrossingSystemEventLogWorker::SignatureEqual::operator()(const Signature& a,
                                                              const Signature& b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].index() != b[i].index()) return false;
    if (auto x = std::get_if<double>(&a[i])) {
      const double y = std::get<double>(b[i]);
      // A reading of NaN matches a stored NaN: otherwise its row is stored again on every load.
      if (!(*x == y || (std::isnan(*x) && std::isnan(y)))) return false;
    } else if (!(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

CrossingSystemEventLogWorker::CrossingSystemEventLogWorker(const DatabaseUrl& conn_url,
                                                           const std::string& table_name)
    : SqlLogWorkerBase(conn_url, detail::crossing_system_event_table(table_name)) {
  for (const Column& c : lrm_.columns) {
    if (c.name == CONFIG.database.COL_PK_ID) continue;
    if (c.kind == ColumnKind::kFloat)
      float_sig_positions_.push_back(static_cast<int>(signature_cols_.size()));
    signature_cols_.push_back(c.name);
  }
}

CrossingSystemEventLogWorker::Signature CrossingSystemEventLogWorker::normalize_signature(
    Signature sig) const {
  for (int pos : float_sig_positions_)
    if (auto d = std::get_if<double>(&sig[static_cast<std::size_t>(pos)]))
      *d = round_to_10_places(*d);
  return sig;
}

CrossingSystemEventLogWorker::SignatureSet CrossingSystemEventLogWorker::fetch_existing_signatures(
    const std::string& loc_ip, const std::string& loc_id, const Timestamp& min_dt,
    const Timestamp& max_dt) {
  Connection& conn = session();
  std::vector<ColumnKind> kinds;
  for (const Column& c : lrm_.columns)
    if (!c.autoincrement) kinds.push_back(c.kind);
  auto rows = conn.query(detail::crossing_signatures_sql(dialect(), lrm_, placeholders_of(conn)),
                         {loc_ip, loc_id, min_dt, max_dt}, kinds, "fetch signatures");
  SignatureSet out;
  out.reserve(rows.size());
  for (auto& row : rows) out.insert(normalize_signature(std::move(row)));
  return out;
}

void CrossingSystemEventLogWorker::log_entries_to_db(const marquetel::Marquetel& data_log,
                                                     const std::string& loc_ip) {
  auto* log = dynamic_cast<const marquetel::XP4SystemEventLog*>(&data_log);
  if (log == nullptr)
    wrong_log_class("CrossingSystemEventLogWorker", "XP4SystemEventLog", data_log);
  log_entries_to_db(log->crc(), log->checksum(), log->rows(), loc_ip);
}

void CrossingSystemEventLogWorker::log_entries_to_db(
    std::string_view crc, std::string_view checksum,
    const std::vector<marquetel::XP4PredictorRow>& rows, const std::string& loc_ip) {
  if (rows.empty()) return;
  const std::string loc_id = create_location_id(crc, checksum);

  // Candidates in signature order: loc_id, loc_ip, date_time (naive UTC), then the row's fields
  // of the same names; a field the row lacks stays empty.
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < signature_cols_.size(); ++i) position.emplace(signature_cols_[i], i);
  const std::size_t date_pos = position.at(CONFIG.database.COL_DATE_TIME);
  std::vector<Signature> candidates;
  candidates.reserve(rows.size());
  for (const auto& row : rows) {
    Signature sig(signature_cols_.size());
    for (auto& [name, value] : row.to_mapping()) {
      auto it = position.find(name);
      if (it != position.end()) sig[it->second] = std::move(value);
    }
    sig[position.at(CONFIG.database.COL_LOC_ID)] = loc_id;
    sig[position.at(CONFIG.database.COL_LOC_IP)] = loc_ip;
    if (auto t = std::get_if<Timestamp>(&sig[date_pos])) *t = normalize_datetime_to_naive_utc(*t);
    candidates.push_back(std::move(sig));
  }
  Timestamp min_dt = std::get<Timestamp>(candidates.front()[date_pos]);
  Timestamp max_dt = min_dt;
  for (const auto& c : candidates) {
    const Timestamp& t = std::get<Timestamp>(c[date_pos]);
    if (t < min_dt) min_dt = t;
    if (max_dt < t) max_dt = t;
  }

  Connection& conn = session();
  Transaction tx(conn);
  lock_site(loc_ip, loc_id);
  const SignatureSet existing = fetch_existing_signatures(loc_ip, loc_id, min_dt, max_dt);
  std::vector<Row> new_rows;
  for (auto& c : candidates)
    if (!existing.count(normalize_signature(c))) new_rows.push_back(std::move(c));
  if (new_rows.empty()) return;  // nothing to commit; the guard ends the read-only transaction

  std::vector<const Column*> columns;
  for (const Column& c : lrm_.columns)
    if (!c.autoincrement) columns.push_back(&c);
  conn.insert_rows(lrm_, columns, new_rows);
  tx.commit();
}

// ---- data-log worker -------------------------------------------------------------------------

std::size_t DataLogWorker::KeyHash::operator()(const Key& k) const noexcept {
  return mix(k.first.hash(), std::hash<std::string>{}(k.second));
}

DataLogWorker::DataLogWorker(const DatabaseUrl& conn_url, const std::string& table_name)
    : SqlLogWorkerBase(conn_url, detail::data_log_table(table_name)) {}

DataLogWorker::KeySet DataLogWorker::fetch_existing_keys(const std::string& loc_ip,
                                                         const std::string& loc_id,
                                                         const Timestamp& min_dt,
                                                         const Timestamp& max_dt) {
  Connection& conn = session();
  auto sql = detail::data_log_sql(dialect(), lrm_, placeholders_of(conn));
  auto rows = conn.query(sql.fetch_keys, {loc_ip, loc_id, min_dt, max_dt},
                         {ColumnKind::kTimestamp, ColumnKind::kText}, "fetch keys");
  KeySet keys;
  keys.reserve(rows.size());
  for (auto& row : rows)
    keys.emplace(std::get<Timestamp>(row[0]), std::move(std::get<std::string>(row[1])));
  return keys;
}

bool DataLogWorker::is_superseded(const std::string& loc_ip, const std::string& loc_id,
                                  const Timestamp& max_dt) {
  Connection& conn = session();
  auto sql = detail::data_log_sql(dialect(), lrm_, placeholders_of(conn));
  return !conn.query(sql.is_superseded, {loc_ip, loc_id, max_dt}, {ColumnKind::kInteger},
                     "find superseding row")
              .empty();
}

void DataLogWorker::remove_end_log_entries(const std::string& loc_ip, const std::string& loc_id,
                                           const Timestamp& min_dt, const Timestamp& max_dt,
                                           bool max_dt_is_end) {
  Connection& conn = session();
  auto sql = detail::data_log_sql(dialect(), lrm_, placeholders_of(conn));
  if (max_dt_is_end)
    conn.execute(sql.delete_end_at_max, {loc_ip, loc_id, max_dt}, "delete end-of-log rows");
  const int inclusive = max_dt_is_end ? 0 : 1;
  conn.execute(sql.delete_interior_null[inclusive], {loc_ip, loc_id, min_dt, max_dt},
               "delete end-of-log rows");
  conn.execute(sql.clear_interior_flag[inclusive], {loc_ip, loc_id, min_dt, max_dt},
               "clear end-of-log flags");
}

std::vector<marquetel::LogBitState> DataLogWorker::make_end_log_entries(
    const marquetel::DataRecords& records, const Timestamp& max_key, const std::string& loc_ip,
    const std::string& loc_id, const Timestamp& max_dt) {
  Connection& conn = session();
  auto sql = detail::data_log_sql(dialect(), lrm_, placeholders_of(conn));
  auto db_names = conn.query(sql.known_names, {loc_ip, loc_id, max_dt}, {ColumnKind::kText},
                             "fetch known names");
  const std::vector<marquetel::LogBitState>* at_max = records.find(max_key);
  std::unordered_set<std::string> recorded_at_max;
  if (at_max)
    for (const auto& s : *at_max) recorded_at_max.insert(s.name);

  // Names without a record at the latest instant, in a stable order: the log's first, then the
  // ones only the table knows.
  std::vector<marquetel::LogBitState> out;
  std::unordered_set<std::string> seen = recorded_at_max;
  for (const auto& [key, list] : records)
    for (const auto& s : list)
      if (seen.insert(s.name).second) out.push_back({s.name, std::nullopt});
  for (auto& row : db_names) {
    auto& name = std::get<std::string>(row[0]);
    if (seen.insert(name).second) out.push_back({std::move(name), std::nullopt});
  }
  if (at_max) out.insert(out.end(), at_max->begin(), at_max->end());
  return out;
}

void DataLogWorker::log_entries_to_db(const marquetel::Marquetel& data_log,
                                      const std::string& loc_ip) {
  auto* log = dynamic_cast<const marquetel::SignalDataLog*>(&data_log);
  if (log == nullptr) wrong_log_class("DataLogWorker", "SignalDataLog", data_log);
  log_entries_to_db(log->crc(), log->checksum(), log->data_records(), loc_ip);
}

void DataLogWorker::log_entries_to_db(std::string_view crc, std::string_view checksum,
                                      const marquetel::DataRecords& records,
                                      const std::string& loc_ip) {
  const std::string loc_id = create_location_id(crc, checksum);
  struct Candidate {
    Timestamp ts;
    const marquetel::LogBitState* state;
  };
  std::vector<Candidate> candidates;
  // The span is taken over the stored (UTC) values: around a daylight-saving change the latest
  // wall-clock key need not be the latest instant, and a key outside the span would never be
  // found as stored.
  std::optional<Timestamp> min_dt, max_dt;
  const Timestamp* max_key = nullptr;
  for (const auto& [key, list] : records) {
    const Timestamp ts = normalize_datetime_to_naive_utc(key);
    if (!min_dt || ts < *min_dt) min_dt = ts;
    if (!max_dt || *max_dt < ts || (*max_dt == ts && *max_key < key)) {
      max_dt = ts;
      max_key = &key;
    }
    for (const auto& s : list) candidates.push_back({ts, &s});
  }
  if (candidates.empty()) return;

  Connection& conn = session();
  Transaction tx(conn);
  lock_site(loc_ip, loc_id);
  const bool max_dt_is_end = !is_superseded(loc_ip, loc_id, *max_dt);
  remove_end_log_entries(loc_ip, loc_id, *min_dt, *max_dt, max_dt_is_end);
  // Keys are read after the removals: a record whose key held an end-of-log placeholder that was
  // just deleted must go in, or it would be lost.
  const KeySet existing = fetch_existing_keys(loc_ip, loc_id, *min_dt, *max_dt);
  std::vector<marquetel::LogBitState> end_log;
  if (max_dt_is_end) end_log = make_end_log_entries(records, *max_key, loc_ip, loc_id, *max_dt);

  std::vector<Row> rows;
  rows.reserve(candidates.size() + end_log.size());
  auto add_row = [&](const Timestamp& ts, const marquetel::LogBitState& s, bool end) {
    Value state = s.state ? Value(*s.state) : Value(std::monostate{});
    rows.push_back(Row{loc_id, loc_ip, ts, s.name, std::move(state), end});
  };
  Key probe;
  for (const Candidate& c : candidates) {
    if (!end_log.empty() && c.ts == *max_dt) continue;  // comes back as an end-of-log row
    probe.first = c.ts;
    probe.second = c.state->name;
    if (!existing.count(probe)) add_row(c.ts, *c.state, false);
  }
  for (const auto& s : end_log) add_row(*max_dt, s, true);

  std::vector<const Column*> columns;
  for (const Column& c : lrm_.columns) columns.push_back(&c);
  conn.insert_rows(lrm_, columns, rows);
  tx.commit();  // also with no rows: it carries the end-of-log removals
}

}  // namespace korvane::db
