// What both workers share: their lock keys and index names, the site condition of their
// statements, and the lifecycle of a worker's table and connection (see the header for the tables
// and the rules of a load).
#include "korvane/db/sql_log_worker.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "korvane/config.hpp"
#include "korvane/interrupt.hpp"
#include "korvane/log.hpp"

namespace korvane::db {

namespace {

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

namespace detail {

SpanSql site_where() {
  const auto& db = CONFIG.database;
  return std::string(db.COL_LOC_IP) + " = " + SpanSql::param(SpanParam::kLocIp) + " AND " +
         std::string(db.COL_LOC_ID) + " = " + SpanSql::param(SpanParam::kLocId);
}

SpanSql date_time_is(std::string_view op, SpanParam p) {
  return std::string(CONFIG.database.COL_DATE_TIME) + " " + std::string(op) + " " +
         SpanSql::param(p);
}

SpanSql site_span(SpanParam from, SpanParam to) {
  return site_where() + " AND " + date_time_is(">=", from) + " AND " + date_time_is("<=", to);
}

void wrong_log_class(std::string_view worker, std::string_view wanted,
                     const marquetel::Marquetel& got) {
  throw marquetel::TypeError(std::string(worker) + " stores " + std::string(wanted) +
                             " logs, not " + std::string(got.kind().name));
}

std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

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

// ---- common lifecycle ------------------------------------------------------------------------

SqlLogWorkerBase::SqlLogWorkerBase(const DatabaseUrl& conn_url, TableDef table)
    : engine_(conn_url), lrm_(std::move(table)) {
  for (const Column& c : lrm_.columns)
    if (!c.autoincrement) insert_columns_.push_back(&c);
  const Dialect& d = engine_.dialect();
  d.quote_identifier(lrm_.name);  // refuses a NUL before anything is sent
  session_ = engine_.connect();
  session_->stop_at_interrupt();  // Ctrl-C ends the run's loads wherever it lands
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
  const std::uint64_t lock = create_table_lock_key(lrm_.name);
  session_->execute(d.transaction_lock_sql(lock, ph(1)), d.transaction_lock_params(lock),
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

// ANALYZE of the columns the loads' statements select by: those of the key and the indexes. The
// planner needs no more, and each column more costs a sort of the sample (the crossing table has
// sixty).
std::string SqlLogWorkerBase::analyze_sql() const {
  std::vector<std::string> columns;
  auto add = [&columns](const std::string& name) {
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
  };
  for (const Column& c : lrm_.columns)
    if (c.primary_key) add(c.name);
  for (const IndexDef& index : lrm_.indexes)
    for (const std::string& name : index.columns) add(name);
  // SKIP_LOCKED: a table that another session's maintenance holds (VACUUM, CREATE INDEX
  // CONCURRENTLY, an ANALYZE) is skipped at once instead of waited for.
  std::string sql = "ANALYZE (SKIP_LOCKED) " + dialect().quote_identifier(lrm_.name) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
  return sql + ")";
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
      if (!analyze()) {
        stored_since_analyze_ = 0;  // tried again at the next threshold
        app_log(Level::debug, "The statistics of table '" + lrm_.name +
                                  "' are refreshed later: another session's maintenance holds "
                                  "the table");
        return;
      }
      stored_since_analyze_ = 0;
      watch_statistics(true);
      return;
    } catch (const DbOperationalError& e) {
      // The connection, not the refresh, failed: the load before was committed. A connection
      // that the server ended is replaced before the next load.
      if (session_->server_ended())
        app_log(Level::warning, "The statistics of table '" + lrm_.name +
                                    "' were not refreshed: the connection was lost: " + e.what());
      return;
    } catch (const Interrupted&) {
      return;  // the load before was committed; the run ends at its next step
    } catch (const DbApiError& e) {
      refused = e.what();
    }
  }
  // The loads stay exact; only their plans may age, and the autovacuum still analyses.
  analyze_after_ = 0;
  app_log(Level::debug, "The statistics of table '" + lrm_.name +
                            "' are not refreshed during the run: " + refused);
}

// The ANALYZE runs in a transaction of its own, so that whether it took the table's lock (or
// skipped the table) can be read before that lock goes with the commit.
bool SqlLogWorkerBase::analyze() {
  Connection& conn = session();
  Transaction tx(conn);
  conn.execute(analyze_sql(), {}, "analyze table");
  const bool analysed =
      !conn.query(
               "SELECT 1 FROM pg_catalog.pg_locks WHERE pid = pg_catalog.pg_backend_pid() AND "
               "locktype = 'relation' AND relation = pg_catalog.to_regclass(" +
                   ph(1) + ") AND mode = 'ShareUpdateExclusiveLock' AND granted",
               {dialect().quote_identifier(lrm_.name)}, {ColumnKind::kInteger}, "analyze table")
           .empty();
  tx.commit();
  return analysed;
}

Connection& SqlLogWorkerBase::session() {
  if (!session_) throw DbInterfaceError("the worker's connection is closed");
  // Only a session the server ended is replaced: one this side gave up (a server that went
  // silent) may still hold its transaction's locks, which a new session would wait behind.
  if (may_reopen_ && session_->server_ended() && !interrupt_requested()) reopen();
  return *session_;
}

void SqlLogWorkerBase::reopen() {
  may_reopen_ = false;  // a server that stays down costs one connect, not one per load
  std::unique_ptr<Connection> fresh = engine_.connect();
  fresh->stop_at_interrupt();
  session_ = std::move(fresh);
  may_reopen_ = true;
  app_log(Level::info, "Reconnected to the database after the server closed the connection");
}

BatchStatement SqlLogWorkerBase::lock_site_statement(const std::string& loc_ip,
                                                     const std::string& loc_id) const {
  const std::uint64_t lock = site_lock_key(lrm_.name, loc_ip, loc_id);
  return {dialect().transaction_lock_sql(lock, ph(1)),
          dialect().transaction_lock_params(lock),
          "lock site",
          {},
          /*apart=*/true};
}

void SqlLogWorkerBase::close() noexcept { session_.reset(); }

bool SqlLogWorkerBase::session_left_open() const noexcept {
  return session_ && session_->session_left_open();
}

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

}  // namespace korvane::db
