// Statements on an ODBC connection: parameters bound with the C type of their value, results
// read as the kinds asked for, and the bulk inserts.
//
// Text parameters are declared as VARCHAR, which SQL Server compares with VARCHAR columns without
// converting the column; names of database objects go as NVARCHAR, as the catalog holds them.
// Timestamps are bound as SQL_TYPE_TIMESTAMP with the precision the dialect's column keeps
// (milliseconds for DATETIME, already rounded to its 1/300 s steps; microseconds on
// PostgreSQL). Every result a statement yields is read, so no error hides behind another
// result. Bulk inserts send many rows per statement: on SQL Server a multi-row INSERT ... VALUES
// within its limits on parameters and rows, on PostgreSQL an INSERT ... SELECT from unnest() of
// one array parameter per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/odbc_call_thread.hpp"
#include "korvane/db/database.hpp"

namespace korvane::db::detail {

// What a statement's SQL_SUCCESS_WITH_INFO records may be on `dialect`'s server (see
// InfoRecords): errors on SQL Server, notices on PostgreSQL.
InfoRecords info_records(DialectKind dialect);

// What the statements need of the connection that runs them.
class OdbcRunner {
 public:
  virtual ~OdbcRunner() = default;
  // A new statement handle on the connection.
  virtual StmtPtr new_statement() = 0;
  // Runs `job` on the connection's call thread and waits for it: throws what the job threw, or
  // what the connection throws when it gives the call up.
  virtual void run(const std::shared_ptr<Job>& job, std::string_view label) = 0;
};

// A bound parameter's storage; its address must not move between binding and execution.
struct ParamSlot {
  unsigned char bit = 0;
  SQLBIGINT integer = 0;
  double real = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  std::u16string text;
  SQLLEN ind = 0;
};

// One statement of a job's text, and what it gave: its rows, each column read as the kind given
// for it, when it is a query (`fetch`), else the rows it affected.
struct StatementPart {
  // A statement whose row count is kept.
  explicit StatementPart(std::string_view label) : label(label) {}
  // A query, its columns read as `kinds`.
  StatementPart(std::string_view label, std::vector<ColumnKind> kinds)
      : label(label), fetch(true), kinds(std::move(kinds)) {}

  std::string label;
  // The transaction's isolation level in front of its first statements: refused only with the
  // connection or a cancel, never named as a batch's failing statement.
  bool setting = false;
  bool fetch = false;
  // A statement run for its effect alone and sent on its own, whose rows, if it gives any, are
  // not read (PostgreSQL's advisory lock is a SELECT): no other statement's result can be
  // taken for its own. Every other part must get the kind of result it asks for.
  bool rows_ignored = false;
  std::vector<ColumnKind> kinds;
  SQLLEN count = -1;
  std::vector<Row> rows;
};

// One or more statements sent as one text with their parameters bound in order, run once, each
// statement's result read in turn (SQLMoreResults), every one of them to the end. Each result
// must be of its statement's kind (rows for a query, else a row count), and, where `info` says
// so, a call that returns SQL_SUCCESS_WITH_INFO with an error record fails as SQL_ERROR would.
// A failure is
// thrown under the label of the statement whose result the driver was giving. A failure that the
// driver reports from the execution itself may be any statement's (psqlODBC reports a batch's
// failure so, without the results before it): its label names every statement that may have
// failed, "a, b or c", and a statement that must be named alone goes in a job of its own.
class StatementJob final : public Job {
 public:
  StatementJob(StmtPtr stmt, std::size_t params, std::vector<StatementPart> parts)
      : slots(params), parts(std::move(parts)), stmt_(std::move(stmt)) {}

  void run() override;
  SQLHSTMT statement() const noexcept override { return stmt_.get(); }

  std::vector<ParamSlot> slots;  // sized once: the bound addresses stay put
  std::u16string sql;
  InfoRecords info = InfoRecords::kNotices;
  std::vector<StatementPart> parts;  // one per statement of `sql`, in order

 private:
  // The label of a failure reported from the execution.
  std::string execution_label() const;
  // Reads the current result into `part`.
  void read_result(StatementPart& part);
  StmtPtr stmt_;  // last: freed before what it is bound to
};

// A job running `sql` once with `params` bound on `handle`, its statements' results read into
// `parts`; text parameters go as NVARCHAR when `wide_text`, else as VARCHAR.
std::shared_ptr<StatementJob> statement_job(StmtPtr handle, DialectKind dialect,
                                            const std::string& sql,
                                            const std::vector<Value>& params,
                                            std::vector<StatementPart> parts, bool wide_text);

// Sends the rows `next_row` yields (nullptr after the last) into `table` in the dialect's
// batches, each a job of its own; returns the rows the server says it stored.
std::int64_t insert_rows(OdbcRunner& runner, const Dialect& dialect, const TableDef& table,
                         const std::vector<const Column*>& columns,
                         const std::function<const Row*()>& next_row);

}  // namespace korvane::db::detail
