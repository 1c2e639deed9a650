// The database worker's interface, apart from the workers themselves (sql_log_worker.hpp), so that
// its users do not take in every worker and every log family those store.
#pragma once

#include <cstdint>
#include <string>

namespace marquetel {
class Marquetel;
}

namespace korvane::db {

// The interface the process command and the per-file pipeline use. Every worker is built from a
// database URL and a table name (see the implementations).
class LogWorker {
 public:
  virtual ~LogWorker() = default;

  // Ends an open transaction without committing and closes the connection. The worker is not
  // used afterwards. Never throws.
  virtual void close() noexcept = 0;
  // True once the worker's database session could not be ended cleanly (a failed rollback):
  // the server may hold its transaction and locks until this process ends, so a run must stop
  // rather than load further files, which other runs would wait for.
  virtual bool session_left_open() const noexcept { return false; }
  // Deletes every row of the table (all sites) and commits. Throws DbApiError.
  virtual void empty_table() = 0;
  // The number of rows in the whole table, all sites. Throws DbApiError.
  virtual std::int64_t get_db_rows_count() = 0;
  // Stores the rows of one parsed log for the site (`loc_ip`, the log's CRC + checksum) that the
  // table does not hold yet. Requires a log of the worker's own class: another class throws
  // marquetel::TypeError. Throws DbApiError when the database refuses a statement or the commit;
  // the table is then as it was before the call. Returns the rows the load added to the table:
  // those it inserted less those it deleted, as the database counted them.
  virtual std::int64_t log_entries_to_db(const marquetel::Marquetel& data_log,
                                         const std::string& loc_ip) = 0;
};

}  // namespace korvane::db
