// The two database workers (see the header for the tables and the rules of a load).
#include "korvane/db/sql_log_worker.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "korvane/config.hpp"
#include "korvane/db/log_data_processor.hpp"
#include "korvane/log.hpp"

namespace korvane::db {

using marquetel::Timestamp;

namespace {

// "loc_ip = $1 AND loc_id = $2": the site condition every statement of a load starts with.
// `first` is the number of loc_ip's placeholder; loc_id's follows it.
std::string site_where(PlaceholderFn ph, int first = 1) {
  const auto& db = CONFIG.database;
  return std::string(db.COL_LOC_IP) + " = " + ph(first) + " AND " + std::string(db.COL_LOC_ID) +
         " = " + ph(first + 1);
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

// ---- the crossing table's columns -----------------------------------------------------------

namespace {

using marquetel::XP4PredictorRow;
using Signature = detail::CrossingSignature;
using FlagMember = std::optional<bool> XP4PredictorRow::*;
using ReadingMember = std::optional<double> XP4PredictorRow::*;

// The crossing table's columns but pk_id, in table order, and where a load takes each value
// from. The flag and reading columns are the predictor row's fields themselves, read off its
// field table, so the table, the stored rows and the signatures cannot drift apart by name.
struct CrossingLayout {
  enum class Source : std::uint8_t { kLocId, kLocIp, kDateTime, kFlag, kReading };
  struct Slot {
    Source source;
    int index;  // among the flags or among the readings
  };
  std::vector<Column> columns;
  std::vector<Slot> slots;  // one per column
  std::array<FlagMember, Signature::kFlags> flags{};
  std::array<ReadingMember, Signature::kReadings> readings{};
};

[[noreturn]] void layout_mismatch(const std::string& what) {
  throw std::logic_error("crossing table and XP4PredictorRow disagree: " + what);
}

// loc_id, loc_ip and date_time, then a nullable column per field in field order. The row's own
// date_time is no column of its own: it is stored, as naive UTC, in the date_time column. The
// signature holds the flags as bits of one word and the readings in a fixed array, so their
// counts are part of the layout too.
CrossingLayout derive_crossing_layout(
    const std::vector<marquetel::FieldDef<XP4PredictorRow>>& fields) {
  using Source = CrossingLayout::Source;
  const auto& db = CONFIG.database;
  CrossingLayout out;
  auto add = [&out](Column column, Source source, int index) {
    for (const Column& c : out.columns)
      if (c.name == column.name) layout_mismatch("two columns named " + c.name);
    out.columns.push_back(std::move(column));
    out.slots.push_back({source, index});
  };
  add({std::string(db.COL_LOC_ID), ColumnKind::kText, db.LOC_ID_LENGTH, false}, Source::kLocId, 0);
  add({std::string(db.COL_LOC_IP), ColumnKind::kText, db.LOC_IP_LENGTH, false}, Source::kLocIp, 0);
  add({std::string(db.COL_DATE_TIME), ColumnKind::kTimestamp, 0, false}, Source::kDateTime, 0);
  int flags = 0;
  int readings = 0;
  bool date_time = false;
  for (const auto& f : fields) {
    const std::string name(f.name);
    if (name == db.COL_PK_ID) layout_mismatch("two columns named " + name);
    if (auto t = std::get_if<marquetel::Timestamp XP4PredictorRow::*>(&f.member);
        t && *t == &XP4PredictorRow::date_time) {
      if (date_time) layout_mismatch("two fields hold date_time");
      date_time = true;
    } else if (auto flag = std::get_if<FlagMember>(&f.member)) {
      if (flags < Signature::kFlags) out.flags[flags] = *flag;
      add({name, ColumnKind::kBoolean, 0, true}, Source::kFlag, flags++);
    } else if (auto reading = std::get_if<ReadingMember>(&f.member)) {
      if (readings < Signature::kReadings) out.readings[readings] = *reading;
      add({name, ColumnKind::kFloat, 0, true}, Source::kReading, readings++);
    } else {
      layout_mismatch("field " + name + " is neither a flag nor a reading");
    }
  }
  if (!date_time) layout_mismatch("no field holds date_time");
  if (flags != Signature::kFlags || readings != Signature::kReadings)
    layout_mismatch(std::to_string(flags) + " flags and " + std::to_string(readings) +
                    " readings, not " + std::to_string(Signature::kFlags) + " and " +
                    std::to_string(Signature::kReadings));
  return out;
}

// Derived once; a field table that no longer fits throws here, so no worker is ever built on it.
const CrossingLayout& crossing_layout() {
  static const CrossingLayout layout = derive_crossing_layout(XP4PredictorRow::fields());
  return layout;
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

std::vector<Column> crossing_columns(
    const std::vector<marquetel::FieldDef<XP4PredictorRow>>& fields) {
  return derive_crossing_layout(fields).columns;
}

TableDef crossing_system_event_table(const std::string& table_name) {
  const auto& db = CONFIG.database;
  TableDef t{
      table_name,
      {{std::string(db.COL_PK_ID), ColumnKind::kInteger, 0, false, true, true}},
      {{index_name(table_name, "site_time_idx"),
        {std::string(db.COL_LOC_ID), std::string(db.COL_LOC_IP), std::string(db.COL_DATE_TIME)}}}};
  const std::vector<Column>& rest = crossing_layout().columns;
  t.columns.insert(t.columns.end(), rest.begin(), rest.end());
  return t;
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
  // The site and its rows from one instant to another: loc_ip, loc_id, from, to.
  const std::string span =
      site_where(ph) + " AND " + date_time + " >= " + ph(3) + " AND " + date_time + " <= " + ph(4);
  const std::vector<P> span_params = {P::kLocIp, P::kLocId, P::kMinDt, P::kMaxDt};
  // PostgreSQL's planner, when its statistics say a site holds next to no rows (a table not yet
  // analysed, or a site new since), may read a span through the names index, which cannot bound
  // date_time: every entry of the site. Rows asked for in the primary key's order leave the key's
  // range as the one plan without a sort, and a change applies to the rows that such a select
  // picked by their row address.
  const std::string key_order = " ORDER BY " + date_time + ", " + var_name;
  auto change = [&](const std::string& verb, const std::string& where) {
    if (!pg) return verb + " WHERE " + where;
    return verb + " WHERE ctid = ANY(ARRAY(SELECT ctid FROM " + t + " WHERE " + where + key_order +
           "))";
  };
  DataLogSql s;
  s.fetch_keys = {"SELECT " + date_time + ", " + var_name + " FROM " + t + " WHERE " + span +
                      (pg ? key_order : ""),
                  span_params};
  if (pg) {
    // An instant as a span of one: an equality would leave the primary key's order to var_name,
    // which the names index gives as well.
    s.is_superseded = {
        "SELECT 1 FROM " + t + " WHERE " + span + " AND " + eol_false + key_order + " LIMIT 1",
        {P::kLocIp, P::kLocId, P::kMaxDt, P::kMaxDt}};
  } else {
    s.is_superseded = {
        d.select_first_sql(
            "1", table, site_where(ph) + " AND " + date_time + " = " + ph(3) + " AND " + eol_false),
        {P::kLocIp, P::kLocId, P::kMaxDt}};
  }
  s.delete_stateless_end_rows = {
      change("DELETE FROM " + t, span + " AND " + eol_true + " AND " + var_state + " IS NULL"),
      span_params};
  s.delete_end_rows = {
      change("DELETE FROM " + t, span + " AND " + eol_true + " AND (" + var_state + " IS NULL OR " +
                                     date_time + " = " + ph(5) + ")"),
      {P::kLocIp, P::kLocId, P::kMinDt, P::kMaxDt, P::kMaxDt}};
  s.clear_end_flag = {change("UPDATE " + t + " SET " + eol_false,
                             span + " AND " + eol_true + " AND " + var_state + " IS NOT NULL"),
                      span_params};

  // The names of the site's rows at or before max_dt.
  if (pg) {
    // A skip scan over the names index: each step is one probe that finds the next name of the
    // site with its earliest row, and a name is kept when that row is not after max_dt. Every
    // step is an ORDER BY ... LIMIT 1 in the index's own order, which the primary key cannot
    // give: no estimate makes it a read of the site's history.
    const std::string step = "SELECT " + var_name + ", " + date_time + " FROM " + t + " WHERE ";
    const std::string order = " ORDER BY " + var_name + ", " + date_time + " LIMIT 1";
    auto names = [&](int first) {
      return "WITH RECURSIVE known(" + var_name + ", first_dt) AS ((" + step +
             site_where(ph, first) + order + ") UNION ALL SELECT next." + var_name +
             ", next.first_dt FROM known CROSS JOIN LATERAL (" + step + site_where(ph, first + 2) +
             " AND " + var_name + " > known." + var_name + order + ") AS next(" + var_name +
             ", first_dt)) SELECT ";
    };
    const std::vector<P> names_params = {P::kLocIp, P::kLocId, P::kLocIp, P::kLocId, P::kMaxDt};
    // The names come back with no date_time, which no stored key lacks.
    s.fetch_keys_and_names = {"(" + s.fetch_keys.sql + ") UNION ALL (" + names(5) +
                                  "NULL::timestamp, " + var_name +
                                  " FROM known WHERE first_dt <= " + ph(9) + ")",
                              span_params};
    s.fetch_keys_and_names.params.insert(s.fetch_keys_and_names.params.end(), names_params.begin(),
                                         names_params.end());
  } else {
    // SQL Server allows no TOP or subquery in a recursive member: this reads the site's entries
    // of the names index.
    s.fetch_keys_and_names = {
        s.fetch_keys.sql + " UNION ALL SELECT DISTINCT CAST(NULL AS DATETIME), " + var_name +
            " FROM " + t + " WHERE " + site_where(ph, 5) + " AND " + date_time + " <= " + ph(7),
        {P::kLocIp, P::kLocId, P::kMinDt, P::kMaxDt, P::kLocIp, P::kLocId, P::kMaxDt}};
  }
  return s;
}

std::string crossing_signatures_sql(const Dialect& d, const TableDef& table, PlaceholderFn ph) {
  const std::string date_time(CONFIG.database.COL_DATE_TIME);
  std::string cols;
  for (const Column& c : table.columns) {
    if (c.autoincrement) continue;
    cols += (cols.empty() ? "" : ", ") + c.name;
  }
  return "SELECT " + cols + " FROM " + d.quote_identifier(table.name) + " WHERE " + site_where(ph) +
         " AND " + date_time + " >= " + ph(3) + " AND " + date_time + " <= " + ph(4);
}

// ---- common lifecycle ------------------------------------------------------------------------

SqlLogWorkerBase::SqlLogWorkerBase(const DatabaseUrl& conn_url, TableDef table)
    : engine_(conn_url), lrm_(std::move(table)) {
  for (const Column& c : lrm_.columns)
    if (!c.autoincrement) insert_columns_.push_back(&c);
  const Dialect& d = engine_.dialect();
  d.quote_identifier(lrm_.name);  // refuses a NUL before anything is sent
  session_ = engine_.connect();
  // An existing table is used as it is, without taking a lock, once it has its indexes.
  const bool exists = session_->table_exists(lrm_);
  if (d.kind() == DialectKind::kPostgreSQL) watch_statistics(exists);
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
    session_->execute_catalog(d.create_missing_table_sql(lrm_, ph(1)),
                              d.create_missing_table_params(lrm_), kCreateTableStatement);
  try {
    for (const IndexDef* index : missing)
      session_->execute_catalog(d.create_missing_index_sql(lrm_, *index, ph(1)),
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
  return !conn.query_catalog(dialect().index_exists_sql(conn.placeholders()),
                             dialect().index_exists_params(lrm_, index), {ColumnKind::kInteger},
                             "find index")
              .empty();
}

// PostgreSQL plans each statement from the table's statistics, which only ANALYZE (ours or the
// autovacuum's, now and then) brings up to date. A first backlog loaded into a new table grows it
// many times over within one run, and a table never analysed looks empty to the planner. The
// worker refreshes them itself each time the rows it stored since the last refresh reach the
// table's rows at that refresh (and at least kAnalyzeMinRows): a handful of times in the longest
// run, since the planner scales what it knows by the table's current size in between. SQL
// Server updates its statistics itself when a query needs them.
void SqlLogWorkerBase::watch_statistics(bool exists) {
  analyze_after_ = kAnalyzeMinRows;
  may_analyze_ = true;  // a table this worker creates is its own
  if (!exists) return;
  // ANALYZE of another's table only warns that it skipped it: ask first. The owner and the
  // database's owner may, and so may a superuser, whom pg_has_role counts as a member of both.
  const auto rows = session_->query(
      "SELECT c.reltuples, pg_catalog.pg_has_role(c.relowner, 'USAGE') OR "
      "pg_catalog.pg_has_role(d.datdba, 'USAGE') FROM pg_catalog.pg_class c, "
      "pg_catalog.pg_database d WHERE c.oid = pg_catalog.to_regclass(" +
          ph(1) + ") AND d.datname = pg_catalog.current_database()",
      {dialect().quote_identifier(lrm_.name)}, {ColumnKind::kFloat, ColumnKind::kBoolean},
      "read table statistics");
  if (rows.empty()) return;
  const double* tuples = std::get_if<double>(&rows[0][0]);
  const bool* may = std::get_if<bool>(&rows[0][1]);
  may_analyze_ = may != nullptr && *may;
  // reltuples is -1 (or 0 before PostgreSQL 14) for a table never analysed.
  if (tuples != nullptr && *tuples > 0)
    analyze_after_ = std::max(kAnalyzeMinRows, static_cast<std::int64_t>(*tuples));
}

void SqlLogWorkerBase::note_rows_stored(std::int64_t rows) {
  if (analyze_after_ == 0 || rows <= 0) return;
  stored_since_analyze_ += rows;
  if (stored_since_analyze_ < analyze_after_) return;
  std::string refused;
  if (!may_analyze_) {
    refused = "only the table's owner may analyse it";
  } else {
    try {
      session().execute("ANALYZE " + dialect().quote_identifier(lrm_.name), {}, "analyze table");
      stored_since_analyze_ = 0;
      watch_statistics(true);
      return;
    } catch (const DbError& e) {
      refused = e.what();
    }
  }
  // The loads stay exact; only their plans may age, and the autovacuum still analyses.
  analyze_after_ = 0;
  app_log(Level::debug, "The statistics of table '" + lrm_.name +
                            "' are not refreshed during the run: " + refused);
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

namespace {

// A reading as the signature holds it: rounded, -0.0 as 0.0, one NaN for all.
double signature_reading(double x) {
  if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  x = round_to_10_places(x);
  return x == 0 ? 0.0 : x;
}

Signature signature_of_row(const XP4PredictorRow& row, std::int64_t date_time,
                           const Dialect& dialect) {
  const CrossingLayout& layout = crossing_layout();
  Signature sig;
  sig.date_time = date_time;
  for (int i = 0; i < Signature::kFlags; ++i) {
    const std::optional<bool>& flag = row.*layout.flags[i];
    if (!flag)
      sig.flag_nulls |= std::uint64_t{1} << i;
    else if (*flag)
      sig.flags |= std::uint64_t{1} << i;
  }
  for (int i = 0; i < Signature::kReadings; ++i) {
    const std::optional<double>& reading = row.*layout.readings[i];
    if (reading && dialect.can_store_float(*reading))
      sig.readings[i] = signature_reading(*reading);
    else
      sig.reading_nulls |= 1u << i;  // stored as NULL
  }
  return sig;
}

}  // namespace

std::optional<Signature> detail::stored_crossing_signature(const Row& row,
                                                           const std::string& loc_ip,
                                                           const std::string& loc_id,
                                                           const Dialect& dialect) {
  using Source = CrossingLayout::Source;
  const CrossingLayout& layout = crossing_layout();
  Signature sig;
  for (std::size_t p = 0; p < layout.slots.size(); ++p) {
    const Value& v = row[p];
    const int i = layout.slots[p].index;
    switch (layout.slots[p].source) {
      case Source::kLocId:
      case Source::kLocIp: {
        const std::string& want = layout.slots[p].source == Source::kLocId ? loc_id : loc_ip;
        auto text = std::get_if<std::string>(&v);
        if (text == nullptr || *text != want) return std::nullopt;
        break;
      }
      case Source::kDateTime: {
        auto t = std::get_if<Timestamp>(&v);
        if (t == nullptr) return std::nullopt;
        // In the step a driver may give as a finer fraction than the one it takes.
        sig.date_time = dialect.stored_timestamp(*t).wall_micros();
        break;
      }
      case Source::kFlag:
        if (auto b = std::get_if<bool>(&v)) {
          if (*b) sig.flags |= std::uint64_t{1} << i;
        } else {
          sig.flag_nulls |= std::uint64_t{1} << i;
        }
        break;
      case Source::kReading:
        if (auto d = std::get_if<double>(&v))
          sig.readings[i] = signature_reading(*d);
        else
          sig.reading_nulls |= 1u << i;
        break;
    }
  }
  return sig;
}

namespace {

// The table row of a predictor row, its values as the row holds them (readings unrounded; one
// the table cannot hold as NULL). Writes the stored row of `row` into `out`, overwriting what a
// previous row left there.
void fill_stored_row(Row& out, const XP4PredictorRow& row, const Timestamp& date_time,
                     const std::string& loc_ip, const std::string& loc_id, const Dialect& dialect) {
  using Source = CrossingLayout::Source;
  const CrossingLayout& layout = crossing_layout();
  out.resize(layout.slots.size());
  for (std::size_t i = 0; i < layout.slots.size(); ++i) {
    const CrossingLayout::Slot& slot = layout.slots[i];
    Value& v = out[i];
    switch (slot.source) {
      case Source::kLocId:
        v = loc_id;
        break;
      case Source::kLocIp:
        v = loc_ip;
        break;
      case Source::kDateTime:
        v = date_time;
        break;
      case Source::kFlag:
        if (const auto& flag = row.*layout.flags[slot.index])
          v.emplace<bool>(*flag);
        else
          v.emplace<std::monostate>();
        break;
      case Source::kReading:
        if (const auto& reading = row.*layout.readings[slot.index];
            reading && dialect.can_store_float(*reading))
          v.emplace<double>(*reading);
        else
          v.emplace<std::monostate>();
        break;
    }
  }
}

// Python's round(x, 10) by the slow, obviously right route: glibc prints the exact binary value
// correctly rounded (ties to even); reading that decimal back gives the nearest double. 1e308
// needs 309 digits before the point.
double round_to_10_places_by_text(double x) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.10f", x);
  return std::strtod(buf, nullptr);
}

}  // namespace

double round_to_10_places(double x) {
  if (!std::isfinite(x)) return x;
  const double ax = std::fabs(x);
  // Far below the tenth place: zero, with the sign kept as Python keeps it.
  if (ax < 1e-200) return std::copysign(0.0, x);
  // Readings are small. Below 2^52 / 1e10 the scaled value p + e (p the rounded product, e its
  // exact error, which fma gives without underflow this far from the denormals) has an integer
  // part n that is a double, and n / 1e10 is one correctly rounded division of exact operands:
  // the double nearest the decimal n * 10^-10.
  if (ax < 4.0e5) {
    const double p = ax * 1e10;
    const double e = std::fma(ax, 1e10, -p);
    double n = std::floor(p);
    const double frac = p - n;  // exact: the fraction of a double below 2^52
    // Rounding is monotonic, so p lies on the same side of n + 0.5 as the exact value unless it
    // is n + 0.5 itself; then e decides, and an exact tie goes to the even integer.
    if (frac > 0.5 || (frac == 0.5 && (e > 0 || (e == 0 && std::fmod(n, 2.0) != 0)))) n += 1;
    return std::copysign(n / 1e10, x);
  }
  return round_to_10_places_by_text(x);
}

std::size_t detail::CrossingSignatureHash::operator()(const Signature& sig) const noexcept {
  std::size_t seed = mix(static_cast<std::size_t>(sig.date_time), sig.flags);
  seed = mix(seed, sig.flag_nulls ^ (std::uint64_t{sig.reading_nulls} << 52));
  for (double d : sig.readings) seed = mix(seed, std::bit_cast<std::uint64_t>(d));
  return seed;
}

namespace detail {
bool operator==(const Signature& a, const Signature& b) noexcept {
  if (a.date_time != b.date_time || a.flags != b.flags || a.flag_nulls != b.flag_nulls ||
      a.reading_nulls != b.reading_nulls)
    return false;
  // Bits, not ==: a NaN reading matches a stored NaN (otherwise its row would be stored again on
  // every load), and the signature holds one form of zero and of NaN only.
  for (int i = 0; i < Signature::kReadings; ++i)
    if (std::bit_cast<std::uint64_t>(a.readings[i]) != std::bit_cast<std::uint64_t>(b.readings[i]))
      return false;
  return true;
}
}  // namespace detail

Signature CrossingSystemEventLogWorker::signature_of(const XP4PredictorRow& row) {
  return signature_of(row, Dialect(DialectKind::kPostgreSQL));
}

Signature CrossingSystemEventLogWorker::signature_of(const XP4PredictorRow& row,
                                                     const Dialect& dialect) {
  return signature_of_row(
      row, dialect.stored_timestamp(normalize_datetime_to_naive_utc(row.date_time)).wall_micros(),
      dialect);
}

detail::CrossingRows::CrossingRows(const std::vector<XP4PredictorRow>& rows, const Dialect& dialect,
                                   const std::string& loc_ip, const std::string& loc_id)
    : rows_(rows), dialect_(dialect), loc_ip_(loc_ip), loc_id_(loc_id) {
  times_.reserve(rows.size());
  for (const XP4PredictorRow& row : rows)
    times_.push_back(dialect.stored_timestamp(normalize_datetime_to_naive_utc(row.date_time)));
  if (times_.empty()) return;
  const auto [min_dt, max_dt] = std::minmax_element(times_.begin(), times_.end());
  min_dt_ = *min_dt;
  max_dt_ = *max_dt;
}

std::size_t detail::CrossingRows::pick(const CrossingSignatureSet& existing) {
  picked_.clear();
  picked_.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (existing.empty() ||
        !existing.count(signature_of_row(rows_[i], times_[i].wall_micros(), dialect_)))
      picked_.push_back(i);
  at_ = 0;
  return picked_.size();
}

bool detail::CrossingRows::next(Row& row) {
  if (at_ == picked_.size()) return false;
  const std::size_t i = picked_[at_++];
  fill_stored_row(row, rows_[i], times_[i], loc_ip_, loc_id_, dialect_);
  return true;
}

CrossingSystemEventLogWorker::CrossingSystemEventLogWorker(const DatabaseUrl& conn_url,
                                                           const std::string& table_name)
    : SqlLogWorkerBase(conn_url, detail::crossing_system_event_table(table_name)),
      signatures_sql_(detail::crossing_signatures_sql(dialect(), lrm_, session().placeholders())) {
  for (const Column* c : insert_columns_) signature_kinds_.push_back(c->kind);
}

CrossingSystemEventLogWorker::SignatureSet CrossingSystemEventLogWorker::fetch_existing_signatures(
    const std::string& loc_ip, const std::string& loc_id, const Timestamp& min_dt,
    const Timestamp& max_dt) {
  auto rows = session().query(signatures_sql_, {loc_ip, loc_id, min_dt, max_dt}, signature_kinds_,
                              "fetch signatures");
  SignatureSet out;
  out.reserve(rows.size());
  for (const Row& row : rows)
    if (auto sig = detail::stored_crossing_signature(row, loc_ip, loc_id, dialect()))
      out.insert(*sig);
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
    std::string_view crc, std::string_view checksum, const std::vector<XP4PredictorRow>& rows,
    const std::string& loc_ip) {
  if (rows.empty()) return 0;
  const std::string loc_id = create_location_id(crc, checksum);
  detail::CrossingRows source(rows, dialect(), loc_ip, loc_id);

  Connection& conn = session();
  Transaction tx(conn);
  lock_site(loc_ip, loc_id);
  const SignatureSet existing =
      fetch_existing_signatures(loc_ip, loc_id, source.min_dt(), source.max_dt());
  // Nothing new: nothing to commit; the guard ends the read-only transaction.
  if (source.pick(existing) == 0) return 0;
  const std::int64_t added = conn.insert_rows_from(lrm_, insert_columns_, source);
  tx.commit();
  note_rows_stored(added);
  return added;
}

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

// The values of `statement`'s parameters, in its order.
std::vector<Value> span_values(const detail::SpanStatement& statement, const std::string& loc_ip,
                               const std::string& loc_id, const Timestamp& min_dt,
                               const Timestamp& max_dt) {
  std::vector<Value> values;
  values.reserve(statement.params.size());
  for (const detail::SpanParam p : statement.params) {
    switch (p) {
      case detail::SpanParam::kLocIp:
        values.emplace_back(loc_ip);
        break;
      case detail::SpanParam::kLocId:
        values.emplace_back(loc_id);
        break;
      case detail::SpanParam::kMinDt:
        values.emplace_back(min_dt);
        break;
      case detail::SpanParam::kMaxDt:
        values.emplace_back(max_dt);
        break;
    }
  }
  return values;
}

// True when the site has an ordinary row at `max_dt`: a later load already covered it.
bool is_superseded(Connection& conn, const detail::DataLogSql& sql, const std::string& loc_ip,
                   const std::string& loc_id, const Timestamp& max_dt) {
  const auto& st = sql.is_superseded;
  return !conn.query(st.sql, span_values(st, loc_ip, loc_id, max_dt, max_dt),
                     {ColumnKind::kInteger}, "find superseding row")
              .empty();
}

// Inside [min_dt, max_dt) (or [min_dt, max_dt] when !max_dt_is_end) end-of-log rows with no
// state are deleted and those with a state become ordinary; with max_dt_is_end every end-of-log
// row at max_dt is deleted. Commits nothing; returns the rows deleted.
std::int64_t remove_end_log_entries(Connection& conn, const detail::DataLogSql& sql,
                                    const std::string& loc_ip, const std::string& loc_id,
                                    const Timestamp& min_dt, const Timestamp& max_dt,
                                    bool max_dt_is_end) {
  // With max_dt_is_end the stateful end-of-log rows at max_dt go with the stateless ones, so
  // the flag is only cleared on rows before max_dt, as it should be.
  const auto& del = max_dt_is_end ? sql.delete_end_rows : sql.delete_stateless_end_rows;
  const std::int64_t deleted = conn.execute(
      del.sql, span_values(del, loc_ip, loc_id, min_dt, max_dt), "delete end-of-log rows");
  const auto& clear = sql.clear_end_flag;
  conn.execute(clear.sql, span_values(clear, loc_ip, loc_id, min_dt, max_dt),
               "clear end-of-log flags");
  return std::max<std::int64_t>(deleted, 0);  // a driver may say -1 for none
}

// The site's stored keys with min_dt <= date_time <= max_dt, end-of-log rows included, and, when
// `names` is given, the names of the site's rows at or before max_dt into it.
detail::DataLogKeySet fetch_existing_keys(Connection& conn, const detail::DataLogSql& sql,
                                          const std::string& loc_ip, const std::string& loc_id,
                                          const Timestamp& min_dt, const Timestamp& max_dt,
                                          std::vector<std::string>* names) {
  const auto& st = names ? sql.fetch_keys_and_names : sql.fetch_keys;
  auto rows = conn.query(st.sql, span_values(st, loc_ip, loc_id, min_dt, max_dt),
                         {ColumnKind::kTimestamp, ColumnKind::kText}, "fetch keys");
  detail::DataLogKeySet keys;
  keys.reserve(rows.size());
  const Dialect& d = conn.dialect();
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
  lock_site(loc_ip, loc_id);
  const bool max_dt_is_end = !is_superseded(conn, *sql_, loc_ip, loc_id, plan.max_dt());
  std::int64_t added = -remove_end_log_entries(conn, *sql_, loc_ip, loc_id, plan.min_dt(),
                                               plan.max_dt(), max_dt_is_end);
  // Keys are read after the removals: a record whose key held an end-of-log placeholder that was
  // just deleted must go in, or it would be lost.
  std::vector<std::string> db_names;
  const detail::DataLogKeySet existing =
      fetch_existing_keys(conn, *sql_, loc_ip, loc_id, plan.min_dt(), plan.max_dt(),
                          max_dt_is_end ? &db_names : nullptr);
  std::vector<marquetel::LogBitState> end_log;
  if (max_dt_is_end) end_log = plan.end_log_entries(std::move(db_names));

  detail::DataLogRows rows(plan, existing, end_log, loc_id, loc_ip);
  const std::int64_t inserted = conn.insert_rows_from(lrm_, insert_columns_, rows);
  // Only where instants are rounded: SQL Server's DATETIME.
  if (const std::size_t left_out = rows.same_instant_left_out(); left_out > 0)
    app_log(Level::debug, "Left out " + std::to_string(left_out) + " record(s) of site " + loc_ip +
                              " " + loc_id +
                              " that fell into the 1/300 s DATETIME step of an earlier record of "
                              "the same variable");
  tx.commit();  // also with no rows: it carries the end-of-log removals
  note_rows_stored(inserted);
  return added + inserted;
}

}  // namespace korvane::db
