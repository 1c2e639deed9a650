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

std::string index_name(std::string_view table_name, std::string_view suffix) {
  constexpr std::size_t kMaxName = 63;  // PostgreSQL's NAMEDATALEN - 1, in bytes
  std::string name = std::string(table_name) + "_" + std::string(suffix);
  if (name.size() <= kMaxName) return name;
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08llx",
                static_cast<unsigned long long>(lock_key({"korvane index", table_name}) >> 32));
  std::size_t keep = kMaxName - suffix.size() - 10;
  // Never cut inside a UTF-8 sequence: the server refuses a name that is not valid UTF-8.
  while (keep > 0 && (static_cast<unsigned char>(table_name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(table_name.substr(0, keep)) + "_" + hash + "_" + std::string(suffix);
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
      },
      {{index_name(table_name, "names_idx"),
        {std::string(db.COL_LOC_ID), std::string(db.COL_LOC_IP), std::string(db.COL_VAR_NAME),
         std::string(db.COL_DATE_TIME)}}}};
}

TableDef crossing_system_event_table(const std::string& table_name) {
  const auto& db = CONFIG.database;
  TableDef t{
      table_name,
      {},
      {{index_name(table_name, "site_time_idx"),
        {std::string(db.COL_LOC_ID), std::string(db.COL_LOC_IP), std::string(db.COL_DATE_TIME)}}}};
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
  const std::string span = site + " AND date_time >= " + ph(3) + " AND date_time <= " + ph(4);
  DataLogSql s;
  s.fetch_keys = "SELECT date_time, var_name FROM " + t + " WHERE " + span;
  s.is_superseded =
      d.select_first_sql("1", table, site + " AND date_time = " + ph(3) + " AND " + eol_false);
  s.delete_stateless_end_rows =
      "DELETE FROM " + t + " WHERE " + span + " AND " + eol_true + " AND var_state IS NULL";
  s.delete_end_rows = "DELETE FROM " + t + " WHERE " + span + " AND " + eol_true +
                      " AND (var_state IS NULL OR date_time = " + ph(5) + ")";
  s.clear_end_flag = "UPDATE " + t + " SET " + eol_false + " WHERE " + span + " AND " + eol_true +
                     " AND var_state IS NOT NULL";

  // The names of the site's rows at or before max_dt: `with` + "SELECT " + `names`, where
  // `first` is the number of the loc_ip placeholder, followed by loc_id's and max_dt's.
  std::string with, names;
  auto known_names = [&](int first) {
    const std::string at_site = "loc_ip = " + ph(first) + " AND loc_id = " + ph(first + 1);
    const std::string max = ph(first + 2);
    // The skip scan names the site twice, which positional "?" markers cannot share.
    if (d.kind() == DialectKind::kPostgreSQL && ph(1) != "?") {
      // A skip scan over the names index: each step finds the next name with one probe, and a
      // name is kept when its earliest row is not after max_dt, one more probe. The site's
      // history is never read row by row.
      with = "WITH RECURSIVE known(var_name) AS (SELECT min(var_name) FROM " + t + " WHERE " +
             at_site + " UNION ALL SELECT (SELECT min(var_name) FROM " + t + " WHERE " + at_site +
             " AND var_name > known.var_name) FROM known WHERE known.var_name IS NOT NULL) ";
      names =
          "known.var_name FROM known WHERE known.var_name IS NOT NULL AND EXISTS (SELECT 1 "
          "FROM " +
          t + " WHERE " + at_site + " AND var_name = known.var_name AND date_time <= " + max + ")";
    } else {
      // SQL Server allows no subquery in a recursive member: this reads the site's entries of
      // the names index.
      with.clear();
      names = "DISTINCT var_name FROM " + t + " WHERE " + at_site + " AND date_time <= " + max;
    }
  };
  known_names(1);
  s.known_names = with + "SELECT " + names;
  known_names(5);
  // The names come back with no date_time, which no stored key lacks.
  const std::string no_time =
      d.kind() == DialectKind::kPostgreSQL ? "NULL::timestamp, " : "CAST(NULL AS DATETIME), ";
  const bool distinct = names.starts_with("DISTINCT ");
  s.fetch_keys_and_names = with + s.fetch_keys + " UNION ALL SELECT " +
                           (distinct ? "DISTINCT " + no_time + names.substr(9) : no_time + names);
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
  // An existing table is used as it is, without taking a lock, once it has its indexes.
  const bool exists = session_->table_exists(lrm_);
  std::vector<const IndexDef*> missing;
  for (const IndexDef& index : lrm_.indexes)
    if (!exists || !index_exists(index)) missing.push_back(&index);
  if (exists && missing.empty()) return;
  // Another run may be creating them right now. Under the lock its table and indexes are either
  // committed and seen, or not begun; the statements themselves skip what exists as a last guard.
  Transaction tx(*session_);
  session_->execute(d.transaction_lock_sql(ph(1)),
                    {d.transaction_lock_param(create_table_lock_key(lrm_.name))},
                    "lock table creation");
  if (!exists && !session_->table_exists(lrm_))
    session_->execute(d.create_missing_table_sql(lrm_, ph(1)), d.create_missing_table_params(lrm_),
                      kCreateTableStatement);
  try {
    for (const IndexDef* index : missing)
      session_->execute(d.create_missing_index_sql(lrm_, *index, ph(1)),
                        d.create_missing_index_params(lrm_, *index), "create index");
    tx.commit();
  } catch (const DbError&) {
    // A table of that name that lacks our columns is still used as it is: its loads fail on
    // their own statements, as they always did, and a new table is never left without its
    // indexes.
    if (!exists) throw;
  }
}

bool SqlLogWorkerBase::index_exists(const IndexDef& index) {
  Connection& conn = session();
  return !conn.query(dialect().index_exists_sql(placeholders_of(conn)),
                     dialect().index_exists_params(lrm_, index), {ColumnKind::kInteger},
                     "find index")
              .empty();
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

std::int64_t CrossingSystemEventLogWorker::log_entries_to_db(const marquetel::Marquetel& data_log,
                                                             const std::string& loc_ip) {
  auto* log = dynamic_cast<const marquetel::XP4SystemEventLog*>(&data_log);
  if (log == nullptr)
    wrong_log_class("CrossingSystemEventLogWorker", "XP4SystemEventLog", data_log);
  return log_entries_to_db(log->crc(), log->checksum(), log->rows(), loc_ip);
}

std::int64_t CrossingSystemEventLogWorker::log_entries_to_db(
    std::string_view crc, std::string_view checksum,
    const std::vector<marquetel::XP4PredictorRow>& rows, const std::string& loc_ip) {
  if (rows.empty()) return 0;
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
  if (new_rows.empty()) return 0;  // nothing to commit; the guard ends the read-only transaction

  std::vector<const Column*> columns;
  for (const Column& c : lrm_.columns)
    if (!c.autoincrement) columns.push_back(&c);
  conn.insert_rows(lrm_, columns, new_rows);
  tx.commit();
  return static_cast<std::int64_t>(new_rows.size());  // insert_rows stores all of them or throws
}

// ---- data-log worker -------------------------------------------------------------------------

std::size_t DataLogWorker::KeyHash::operator()(const Key& k) const noexcept {
  return mix(k.first.hash(), std::hash<std::string>{}(k.second));
}

DataLogWorker::DataLogWorker(const DatabaseUrl& conn_url, const std::string& table_name)
    : SqlLogWorkerBase(conn_url, detail::data_log_table(table_name)),
      sql_(detail::data_log_sql(dialect(), lrm_, placeholders_of(session()))) {}

bool DataLogWorker::is_superseded(const std::string& loc_ip, const std::string& loc_id,
                                  const Timestamp& max_dt) {
  return !session()
              .query(sql_.is_superseded, {loc_ip, loc_id, max_dt}, {ColumnKind::kInteger},
                     "find superseding row")
              .empty();
}

std::int64_t DataLogWorker::remove_end_log_entries(const std::string& loc_ip,
                                                   const std::string& loc_id,
                                                   const Timestamp& min_dt, const Timestamp& max_dt,
                                                   bool max_dt_is_end) {
  Connection& conn = session();
  // With max_dt_is_end the stateful end-of-log rows at max_dt go with the stateless ones, so
  // the flag is only cleared on rows before max_dt, as it should be.
  const std::int64_t deleted =
      max_dt_is_end ? conn.execute(sql_.delete_end_rows, {loc_ip, loc_id, min_dt, max_dt, max_dt},
                                   "delete end-of-log rows")
                    : conn.execute(sql_.delete_stateless_end_rows, {loc_ip, loc_id, min_dt, max_dt},
                                   "delete end-of-log rows");
  conn.execute(sql_.clear_end_flag, {loc_ip, loc_id, min_dt, max_dt}, "clear end-of-log flags");
  return std::max<std::int64_t>(deleted, 0);  // a driver may say -1 for none
}

DataLogWorker::KeySet DataLogWorker::fetch_existing_keys(const std::string& loc_ip,
                                                         const std::string& loc_id,
                                                         const Timestamp& min_dt,
                                                         const Timestamp& max_dt,
                                                         std::vector<std::string>* names) {
  Connection& conn = session();
  auto rows = names ? conn.query(sql_.fetch_keys_and_names,
                                 {loc_ip, loc_id, min_dt, max_dt, loc_ip, loc_id, max_dt},
                                 {ColumnKind::kTimestamp, ColumnKind::kText}, "fetch keys")
                    : conn.query(sql_.fetch_keys, {loc_ip, loc_id, min_dt, max_dt},
                                 {ColumnKind::kTimestamp, ColumnKind::kText}, "fetch keys");
  KeySet keys;
  keys.reserve(rows.size());
  for (auto& row : rows) {
    auto& name = std::get<std::string>(row[1]);
    if (auto* ts = std::get_if<Timestamp>(&row[0]))
      keys.emplace(*ts, std::move(name));
    else if (names)
      names->push_back(std::move(name));
  }
  return keys;
}

std::vector<marquetel::LogBitState> DataLogWorker::make_end_log_entries(
    const marquetel::DataRecords& records, const Timestamp& max_key,
    std::vector<std::string> db_names) {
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
  for (auto& name : db_names)
    if (seen.insert(name).second) out.push_back({std::move(name), std::nullopt});
  if (at_max) out.insert(out.end(), at_max->begin(), at_max->end());
  return out;
}

std::int64_t DataLogWorker::log_entries_to_db(const marquetel::Marquetel& data_log,
                                              const std::string& loc_ip) {
  auto* log = dynamic_cast<const marquetel::SignalDataLog*>(&data_log);
  if (log == nullptr) wrong_log_class("DataLogWorker", "SignalDataLog", data_log);
  return log_entries_to_db(log->crc(), log->checksum(), log->data_records(), loc_ip);
}

namespace {

// The rows of a data-log load, made one at a time from the parsed records: the records the
// table lacks, in the records' order, then the end-of-log snapshot at max_dt. Holding them all
// at once would cost several times the parsed log.
class DataLogRows final : public RowSource {
 public:
  DataLogRows(const marquetel::DataRecords& records, const DataLogWorker::KeySet& existing,
              const std::vector<marquetel::LogBitState>& end_log, const std::string& loc_id,
              const std::string& loc_ip, const Timestamp& max_dt)
      : existing_(existing),
        end_log_(end_log),
        loc_id_(loc_id),
        loc_ip_(loc_ip),
        max_dt_(max_dt),
        key_(records.begin()),
        keys_end_(records.end()) {}

  bool next(Row& row) override {
    for (;;) {
      if (key_ == keys_end_) break;
      if (!state_) {
        ts_ = normalize_datetime_to_naive_utc(key_->first);
        // The records at max_dt come back as end-of-log rows.
        if (!end_log_.empty() && ts_ == max_dt_) {
          ++key_;
          continue;
        }
        state_ = key_->second.data();
        states_end_ = state_ + key_->second.size();
      }
      if (state_ == states_end_) {
        state_ = nullptr;
        ++key_;
        continue;
      }
      const marquetel::LogBitState& s = *state_++;
      probe_.first = ts_;
      probe_.second = s.name;
      if (!existing_.count(probe_)) {
        fill(row, ts_, s, false);
        return true;
      }
    }
    if (end_pos_ == end_log_.size()) return false;
    fill(row, max_dt_, end_log_[end_pos_++], true);
    return true;
  }

 private:
  void fill(Row& row, const Timestamp& ts, const marquetel::LogBitState& s, bool end) {
    row.resize(6);
    row[0] = loc_id_;
    row[1] = loc_ip_;
    row[2] = ts;
    row[3] = s.name;
    row[4] = s.state ? Value(*s.state) : Value(std::monostate{});
    row[5] = end;
  }

  const DataLogWorker::KeySet& existing_;
  const std::vector<marquetel::LogBitState>& end_log_;
  const std::string& loc_id_;
  const std::string& loc_ip_;
  const Timestamp max_dt_;
  marquetel::DataRecords::const_iterator key_, keys_end_;
  const marquetel::LogBitState* state_ = nullptr;
  const marquetel::LogBitState* states_end_ = nullptr;
  Timestamp ts_;
  DataLogWorker::Key probe_;
  std::size_t end_pos_ = 0;
};

}  // namespace

std::int64_t DataLogWorker::log_entries_to_db(std::string_view crc, std::string_view checksum,
                                              const marquetel::DataRecords& records,
                                              const std::string& loc_ip) {
  const std::string loc_id = create_location_id(crc, checksum);
  // The span is taken over the stored (UTC) values: around a daylight-saving change the latest
  // wall-clock key need not be the latest instant, and a key outside the span would never be
  // found as stored.
  std::optional<Timestamp> min_dt, max_dt;
  const Timestamp* max_key = nullptr;
  bool any_record = false;
  for (const auto& [key, list] : records) {
    const Timestamp ts = normalize_datetime_to_naive_utc(key);
    if (!min_dt || ts < *min_dt) min_dt = ts;
    if (!max_dt || *max_dt < ts || (*max_dt == ts && *max_key < key)) {
      max_dt = ts;
      max_key = &key;
    }
    any_record = any_record || !list.empty();
  }
  if (!any_record) return 0;

  Connection& conn = session();
  Transaction tx(conn);
  lock_site(loc_ip, loc_id);
  const bool max_dt_is_end = !is_superseded(loc_ip, loc_id, *max_dt);
  std::int64_t added = -remove_end_log_entries(loc_ip, loc_id, *min_dt, *max_dt, max_dt_is_end);
  // Keys are read after the removals: a record whose key held an end-of-log placeholder that was
  // just deleted must go in, or it would be lost.
  std::vector<std::string> db_names;
  const KeySet existing =
      fetch_existing_keys(loc_ip, loc_id, *min_dt, *max_dt, max_dt_is_end ? &db_names : nullptr);
  std::vector<marquetel::LogBitState> end_log;
  if (max_dt_is_end) end_log = make_end_log_entries(records, *max_key, std::move(db_names));

  std::vector<const Column*> columns;
  for (const Column& c : lrm_.columns) columns.push_back(&c);
  DataLogRows rows(records, existing, end_log, loc_id, loc_ip, *max_dt);
  added += conn.insert_rows_from(lrm_, columns, rows);
  tx.commit();  // also with no rows: it carries the end-of-log removals
  return added;
}

}  // namespace korvane::db
