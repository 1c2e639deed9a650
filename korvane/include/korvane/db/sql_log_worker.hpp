// The database workers: each owns one connection to one table and writes parsed logs into it
// without storing a row twice.
//
// Both tables live under the configured name in the connection's default schema and are created
// when missing (an existing table of that name keeps its columns and key; only the indexes below
// are added to it when they are missing):
//
//   data-log table (DataLogWorker), one row per site, instant and variable:
//     loc_id VARCHAR(8), loc_ip VARCHAR(15), date_time TIMESTAMP (naive UTC), var_name VARCHAR(50),
//     var_state BOOLEAN NULL, is_end_of_log BOOLEAN; key (loc_id, loc_ip, date_time, var_name)
//     index <table>_names_idx (loc_id, loc_ip, var_name, date_time): the names a site has known
//     up to an instant, found with one probe per name instead of reading the site's history
//
//   crossing-system-event table (CrossingSystemEventLogWorker), one row per XP4 predictor line:
//     pk_id numbered by the database (the key), loc_id, loc_ip, date_time, 52 nullable flags
//     isl1-4, mdr1-12, aux1-12, cwe1-12, ap1-12, and 8 nullable floats tk1rx ... tk4ph
//     index <table>_site_time_idx (loc_id, loc_ip, date_time): a load reads the site's rows of
//     its time span, which without it is a scan of the whole table
//
// On SQL Server date_time is a DATETIME, which keeps the time of day in steps of 1/300 s: a load
// compares and sends every timestamp already in its step, so a record stored once is found again,
// and of two records of one variable in one step only the first in the log's order is stored
// (the run log counts the others). Its FLOAT holds no NaN or infinity: such a reading is stored
// as NULL there and compared as one.
//
// An index name is the table's name and a suffix; a table name too long for PostgreSQL's
// 63-byte names is cut and followed by a hash of the whole name, so that two long names sharing
// a beginning still get different index names.
//
// A site is the pair (loc_ip, loc_id): the equipment's address from the file name and the log's
// CRC followed by its checksum. Every read, change and delete of a load is restricted to the
// log's site.
//
// Each load runs in one transaction that is committed at most once. Any failure rolls it back
// before the exception leaves the worker, so nothing of a failed load can reach the table through
// a later commit, and the next load starts on a clean connection.
//
// Several runs may load into one table at once (two folders, or the same folder twice). A load
// decides what is new from the rows it reads and then inserts, so the first statement of its
// transaction takes a lock on (table, site) that any other load of that site into that table
// waits for: what it read is still what is there when it inserts. Loads of different sites do
// not wait for each other. Creating a missing table is serialised the same way, on a lock of the
// table name, because two creators at the same moment can both fail to see the other's table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvane/db/database.hpp"
#include "korvane/db/log_worker.hpp"
#include "marquetel/equip_data_log.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/time.hpp"
#include "marquetel/xp4_log.hpp"

namespace korvane::db {

// The label of the CREATE TABLE statement in DbApiError::statement(): a failure with it is a
// failure to create the table, not to reach the database.
inline constexpr std::string_view kCreateTableStatement = "create table";

namespace detail {

// The keys of the locks above. They depend on the texts alone (the same in every run, build and
// platform), so runs of different builds still exclude each other. Two different inputs may
// share a key; they then only wait for each other.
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

// The statements of the loads, built once per worker for its dialect and its transport's
// placeholders. Kept apart from the workers so each dialect's text can be checked on its own.
// What a data-log statement takes as its parameters: the site and the log's span.
enum class SpanParam : std::uint8_t { kLocIp, kLocId, kMinDt, kMaxDt };
// A statement's text and its parameters in the order the text takes them, which differs between
// the dialects (a positional "?" cannot be named twice).
struct SpanStatement {
  std::string sql;
  std::vector<SpanParam> params;
  friend bool operator==(const SpanStatement& s, std::string_view text) { return s.sql == text; }
  friend std::ostream& operator<<(std::ostream& out, const SpanStatement& s) {
    return out << s.sql;
  }
};
struct DataLogSql {
  SpanStatement fetch_keys;     // -> date_time, var_name in [min_dt, max_dt]
  SpanStatement is_superseded;  // -> a row when an ordinary row stands at max_dt
  // the end-of-log rows in [min_dt, max_dt] without a state, and every one at max_dt
  SpanStatement delete_end_rows;
  // the end-of-log rows in [min_dt, max_dt] without a state
  SpanStatement delete_stateless_end_rows;
  // the end-of-log rows in [min_dt, max_dt] with a state become ordinary
  SpanStatement clear_end_flag;
  // fetch_keys, then (NULL, var_name) per name of the site's rows at or before max_dt, in one
  // query
  SpanStatement fetch_keys_and_names;
};
DataLogSql data_log_sql(const Dialect& dialect, const TableDef& table, PlaceholderFn ph);
// (loc_ip, loc_id, min_dt, max_dt) -> the signature columns
std::string crossing_signatures_sql(const Dialect& dialect, const TableDef& table,
                                    PlaceholderFn ph);

// ---- what a load writes, decided without a server ----------------------------------------------
//
// Every timestamp a load stores or compares is in the form the table's column holds it
// (normalize_datetime_to_naive_utc, then Dialect::stored_timestamp): its span, the stored keys it
// looks for, the rows it sends and the end-of-log instant. On SQL Server, whose DATETIME keeps
// steps of 1/300 s, two instants in one step are one instant.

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

// What decides whether a crossing row is stored already, in a fixed layout: the date_time (naive
// UTC, microseconds on the wall clock, as the table stores it), the 52 flags as bits in column
// order with a mask of the empty ones, and the 8 readings in column order, each rounded to 10
// decimal places, with a mask of the empty ones. The site is not part of it: the signatures of
// one set belong to one site. An empty reading holds 0.0, a -0.0 is kept as 0.0 and every NaN
// as one same NaN, so that equal content means equal bits. A reading the table cannot hold is
// stored as NULL and so is empty here too.
struct CrossingSignature {
  static constexpr int kFlags = 52;
  static constexpr int kReadings = 8;
  std::int64_t date_time = 0;
  std::uint64_t flags = 0;
  std::uint64_t flag_nulls = 0;
  std::uint32_t reading_nulls = 0;
  std::array<double, kReadings> readings{};
  friend bool operator==(const CrossingSignature& a, const CrossingSignature& b) noexcept;
};
struct CrossingSignatureHash {
  std::size_t operator()(const CrossingSignature& sig) const noexcept;
};
using CrossingSignatureSet = std::unordered_set<CrossingSignature, CrossingSignatureHash>;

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

// What both workers share: the engine, the table declaration and the one connection (session).
class SqlLogWorkerBase : public LogWorker {
 public:
  void close() noexcept override;
  void empty_table() override;
  std::int64_t get_db_rows_count() override;

  const TableDef& table() const noexcept { return lrm_; }
  const Dialect& dialect() const noexcept { return engine_.dialect(); }

 protected:
  // Checks the driver name (UnsupportedDriverError), then connects and creates the table or its
  // indexes when they are missing (DbApiError). A table name holding a NUL throws
  // marquetel::ValueError.
  SqlLogWorkerBase(const DatabaseUrl& conn_url, TableDef table);

  Connection& session();
  // Waits until this transaction holds the lock of the site (`loc_ip`, `loc_id`) in this table.
  // Requires an open transaction on session(). Throws DbApiError.
  void lock_site(const std::string& loc_ip, const std::string& loc_id);
  std::string ph(int n) const { return session_ ? session_->placeholder(n) : "?"; }
  // True when `index` of the table exists. Throws DbApiError.
  bool index_exists(const IndexDef& index);
  // Tells the worker that a load committed `rows` new rows; on PostgreSQL the table is analysed
  // once the rows stored since its statistics were last refreshed reach its size then. An ANALYZE
  // that is refused, or that the user may not run, is noted in the run log (debug) and not tried
  // again by this worker. Throws only Interrupted.
  void note_rows_stored(std::int64_t rows);

  Engine engine_;
  TableDef lrm_;
  // The columns a load writes: all but an auto-numbered key, in table order.
  std::vector<const Column*> insert_columns_;
  std::unique_ptr<Connection> session_;

 private:
  static constexpr std::int64_t kAnalyzeMinRows = 10'000;
  // Sets analyze_after_ from the table's row count as its statistics hold it, and may_analyze_.
  void watch_statistics(bool exists);
  std::int64_t stored_since_analyze_ = 0;
  std::int64_t analyze_after_ = 0;  // 0: never (not PostgreSQL, or refused)
  bool may_analyze_ = false;
};

}  // namespace detail

// The worker of the log kind "crossing_system_event" (XP4 system-event logs).
class CrossingSystemEventLogWorker : public detail::SqlLogWorkerBase {
 public:
  // Throws as SqlLogWorkerBase's constructor: UnsupportedDriverError before any contact,
  // DbInterfaceError / DbOperationalError / DbError from connecting or creating the table.
  CrossingSystemEventLogWorker(const DatabaseUrl& conn_url, const std::string& table_name);

  // Requires an XP4SystemEventLog.
  std::int64_t log_entries_to_db(const marquetel::Marquetel& data_log,
                                 const std::string& loc_ip) override;
  // The same for rows that come from elsewhere than a parsed file: a row is stored unless a row
  // of the site holds the same values in every column but pk_id (readings compared after
  // rounding to 10 decimal places; NaN equal to NaN). Rows of one call are not compared with each
  // other. Nothing is committed when nothing is new. Returns the rows stored.
  std::int64_t log_entries_to_db(std::string_view crc, std::string_view checksum,
                                 const std::vector<marquetel::XP4PredictorRow>& rows,
                                 const std::string& loc_ip);

  // What decides whether a row is stored already (see detail::CrossingSignature).
  using Signature = detail::CrossingSignature;
  using SignatureHash = detail::CrossingSignatureHash;
  using SignatureSet = detail::CrossingSignatureSet;

  // The signature `row` has once stored, for whichever site: on PostgreSQL, or as `dialect`'s
  // table stores it.
  static Signature signature_of(const marquetel::XP4PredictorRow& row);
  static Signature signature_of(const marquetel::XP4PredictorRow& row, const Dialect& dialect);

 private:
  // The signatures of the site's rows with min_dt <= date_time <= max_dt. A row whose loc_ip or
  // loc_id differs from the given text in any way (the server may compare texts ignoring case
  // or trailing blanks) is left out: it belongs to another site.
  SignatureSet fetch_existing_signatures(const std::string& loc_ip, const std::string& loc_id,
                                         const marquetel::Timestamp& min_dt,
                                         const marquetel::Timestamp& max_dt);

  // The fetch of a site's stored rows in a time span, and the kinds of its columns.
  std::string signatures_sql_;
  std::vector<ColumnKind> signature_kinds_;
};

// Rounds to 10 decimal places as Python's round(x, 10) does. Infinities and NaN come back as
// they are.
double round_to_10_places(double x);

// The worker of the log kind "data" (data-recorder logs), which also keeps the end-of-log rows:
// at the latest instant of the data loaded for a site, one row per variable known for that site,
// with its state there (NULL when the log did not record it at that instant).
class DataLogWorker : public detail::SqlLogWorkerBase {
 public:
  // Throws as CrossingSystemEventLogWorker's constructor.
  DataLogWorker(const DatabaseUrl& conn_url, const std::string& table_name);

  // Requires a SignalDataLog.
  std::int64_t log_entries_to_db(const marquetel::Marquetel& data_log,
                                 const std::string& loc_ip) override;
  // The same for records that come from elsewhere than a parsed file. Commits once, also when no
  // record is new (the end-of-log rows may still have moved); sends nothing for no records.
  // Returns the rows inserted less the end-of-log rows deleted.
  std::int64_t log_entries_to_db(std::string_view crc, std::string_view checksum,
                                 const marquetel::DataRecords& records, const std::string& loc_ip);

  // A stored (date_time, var_name) key.
  using Key = detail::DataLogKey;
  using KeyHash = detail::DataLogKeyHash;
  using KeySet = detail::DataLogKeySet;

 private:
  // True when the site has an ordinary row at `max_dt`: a later load already covered it.
  bool is_superseded(const std::string& loc_ip, const std::string& loc_id,
                     const marquetel::Timestamp& max_dt);
  // Inside [min_dt, max_dt) (or [min_dt, max_dt] when !max_dt_is_end) end-of-log rows with no
  // state are deleted and those with a state become ordinary; with max_dt_is_end every
  // end-of-log row at max_dt is deleted. Commits nothing; returns the rows deleted.
  std::int64_t remove_end_log_entries(const std::string& loc_ip, const std::string& loc_id,
                                      const marquetel::Timestamp& min_dt,
                                      const marquetel::Timestamp& max_dt, bool max_dt_is_end);
  // The site's stored keys with min_dt <= date_time <= max_dt, end-of-log rows included, and,
  // when `names` is given, the names of the site's rows at or before max_dt into it.
  KeySet fetch_existing_keys(const std::string& loc_ip, const std::string& loc_id,
                             const marquetel::Timestamp& min_dt, const marquetel::Timestamp& max_dt,
                             std::vector<std::string>* names);

  detail::DataLogSql sql_;
};

}  // namespace korvane::db
