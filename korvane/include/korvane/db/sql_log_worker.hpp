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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The statements of a data-log load, and one statement of a load (sql_log_worker_detail.hpp).
struct DataLogSql;
struct SpanStatement;

// What both workers share: the engine, the table declaration and the one connection (session).
class SqlLogWorkerBase : public LogWorker {
 public:
  void close() noexcept override;
  bool session_left_open() const noexcept override;
  void empty_table() override;
  std::int64_t get_db_rows_count() override;

  const TableDef& table() const noexcept { return lrm_; }
  const Dialect& dialect() const noexcept { return engine_.dialect(); }

 protected:
  // Checks the driver name (UnsupportedDriverError), then connects and creates the table or its
  // indexes when they are missing (DbApiError). A table name holding a NUL throws
  // marquetel::ValueError.
  SqlLogWorkerBase(const DatabaseUrl& conn_url, TableDef table);

  // The worker's connection. A connection that the server ended is first replaced by a new one
  // to the same URL, set up as the first was (its table is not checked again), with an INFO
  // record in the run log; a connect that fails throws its error, and no later call tries again.
  // Never after Ctrl-C. Throws DbApiError, or Interrupted from the connect.
  Connection& session();
  // The statement that waits until its transaction holds the lock of the site (`loc_ip`,
  // `loc_id`) in this table: the first statement of a load's transaction on session().
  BatchStatement lock_site_statement(const std::string& loc_ip, const std::string& loc_id) const;
  std::string ph(int n) const { return session_ ? session_->placeholder(n) : "?"; }
  // True when `index` of the table exists. Throws DbApiError.
  bool index_exists(const IndexDef& index);
  // Tells the worker that a load committed `rows` new rows; on PostgreSQL the table is analysed
  // once the rows stored since its statistics were last refreshed reach its size then, never
  // waiting for the table: one that another session's maintenance holds is noted in the run log
  // (debug) and tried again at the next threshold. An ANALYZE that is refused, or that the user
  // may not run, is noted likewise and not tried again by this worker. A connection that fails
  // or Ctrl-C leaves the committed load as it is: a connection the server ended is a warning in
  // the run log, with the server's reason, and is replaced before the next load (session());
  // the next step of the run ends it at Ctrl-C. Throws nothing.
  void note_rows_stored(std::int64_t rows);

  Engine engine_;
  TableDef lrm_;
  // The columns a load writes: all but an auto-numbered key, in table order.
  std::vector<const Column*> insert_columns_;
  std::unique_ptr<Connection> session_;

 private:
  static constexpr std::int64_t kAnalyzeMinRows = 100'000;
  // Sets analyze_after_ from the table's row count as its statistics hold it, and may_analyze_.
  void watch_statistics(bool exists);
  std::string analyze_sql() const;
  // Analyses the table unless another session holds it; false when it was skipped.
  bool analyze();
  // Replaces session_ with a new connection (see session()).
  void reopen();
  bool may_reopen_ = true;  // false once a reopen failed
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
  ~CrossingSystemEventLogWorker() override;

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
  // The query of the signatures of the site's rows with min_dt <= date_time <= max_dt.
  BatchStatement fetch_signatures_statement(const std::string& loc_ip, const std::string& loc_id,
                                            const marquetel::Timestamp& min_dt,
                                            const marquetel::Timestamp& max_dt) const;
  // The signatures of the rows that query read. A row whose loc_ip or loc_id differs from the
  // given text in any way (the server may compare texts ignoring case or trailing blanks) is left
  // out: it belongs to another site.
  SignatureSet signatures_of(const std::vector<Row>& rows, const std::string& loc_ip,
                             const std::string& loc_id) const;

  // The fetch of a site's stored rows in a time span, and the kinds of its columns.
  std::unique_ptr<const detail::SpanStatement> signatures_sql_;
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
  ~DataLogWorker() override;

  // Requires a SignalDataLog.
  std::int64_t log_entries_to_db(const marquetel::Marquetel& data_log,
                                 const std::string& loc_ip) override;
  // The same for records that come from elsewhere than a parsed file. Commits once, also when no
  // record is new (the end-of-log rows may still have moved); sends nothing for no records.
  // Returns the rows inserted less the end-of-log rows deleted.
  std::int64_t log_entries_to_db(std::string_view crc, std::string_view checksum,
                                 const marquetel::DataRecords& records, const std::string& loc_ip);

 private:
  struct SpanRead;
  // In the load's transaction: takes the site's lock, then changes the end-of-log rows of the
  // span [min_dt, max_dt] and reads its stored keys and the site's known names (see SpanRead).
  SpanRead lock_and_read_span(const std::string& loc_ip, const std::string& loc_id,
                              const marquetel::Timestamp& min_dt,
                              const marquetel::Timestamp& max_dt);

  std::unique_ptr<const detail::DataLogSql> sql_;
  bool last_site_was_new_ = false;  // the last load found no row of its site up to its max_dt
};

}  // namespace korvane::db
