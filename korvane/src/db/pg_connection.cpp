// The libpq transport: PostgreSQL over its native protocol.
//
// Parameters go as text with their type OIDs (strings as "unknown", so the server takes the
// column's type); results come back in binary, which keeps timestamps and floats exact and makes
// them independent of the server's DateStyle and extra_float_digits (these forms, and COPY's
// text, are in pg_values). Bulk inserts use COPY ... FROM STDIN in text format inside the
// caller's transaction. A batch of statements goes out as one pipeline, so that it waits for the
// server once, and a transaction's BEGIN goes out with its first statement rather than alone.
// Every statement but COPY (a simple query: see copy_in) is sent as the unnamed extended-protocol
// statement, and nothing a load relies on outlives its transaction (no named prepared statement,
// no session setting), so a transaction-pooling pooler such as PgBouncer may hand each
// transaction to any server connection.
//
// Nothing here blocks in libpq: the connection is made with PQconnectPoll (pg_connect) and used
// in non-blocking mode, and every wait for the server is a poll() on its socket in short ticks, so
// a wait can end on Ctrl-C (interrupt_requested()) and a connect on its timeout. A statement has
// no time limit. On Ctrl-C the server is asked to cancel the statement and gets kCancelGrace to
// say it did; a server that stays silent is not waited on again: the connection is closed, which
// makes the server roll the transaction back. Nothing more is sent, and the connection is not
// closed, before the cancel request itself has completed or that grace has run out.
//
// A failure leaves the connection in a known state: every answer of a refused statement,
// pipeline or COPY is read (up to the pipeline's end, out of the COPY) before the connection is
// used again, or the connection is closed. A connection that the server ended fails every later
// call with the server's reason.
//
// libpq failures are translated in translate_failure() alone.
#include <libpq-fe.h>

#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db/call_wait.hpp"
#include "db/database_detail.hpp"
#include "db/pg_connect.hpp"
#include "db/pg_values.hpp"
#include "korvane/db/database.hpp"
#include "korvane/interrupt.hpp"

namespace korvane::db::detail {
namespace {

struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// A request to the server to cancel what the connection runs. PQcancel opens a connection of its
// own and waits for the server to close it, without a time limit, so it runs on a thread of its
// own, which the connection waits for (settle()) before it sends anything else or closes, for
// at most the grace that Ctrl-C gives the server: a pooler in front of the server may not
// survive a client that goes while its cancel request is still open. A server that never
// answers keeps only that thread.
class CancelRequest {
 public:
  // Sends the cancel of `conn`'s statement; its wait ends kCancelGrace from now.
  void send(PGconn* conn) {
    PGcancel* cancel = PQgetCancel(conn);
    if (cancel == nullptr) return;
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    try {
      std::thread([cancel, finished] {
        char errbuf[256];
        PQcancel(cancel, errbuf, sizeof errbuf);
        PQfreeCancel(cancel);
        finished->set_value();
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(cancel);  // no thread: the grace period alone decides
      return;
    }
    done_ = std::move(done);
    until_ = Clock::now() + kCancelGrace;
  }

  // Waits for the request sent last to complete, until its grace ran out at most.
  void settle() noexcept {
    if (!done_.valid()) return;
    done_.wait_until(until_);
    done_ = {};
  }

 private:
  std::future<void> done_;  // valid while a request may be in flight
  Clock::time_point until_;
};

bool failed(const PGresult* res) {
  const ExecStatusType st = PQresultStatus(res);
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE;
}

// The one place where libpq failures become our failure kinds. Only the primary message is kept:
// libpq's DETAIL lines can quote row values.
[[noreturn]] void translate_failure(PGconn* conn, const PGresult* res, std::string_view label) {
  std::string state;
  std::string message;
  if (res != nullptr) {
    if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) state = s;
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr) message = std::string(severity ? severity : "ERROR") + ":  " + primary;
  }
  if (message.empty()) message = PQerrorMessage(conn);
  if (message.empty()) message = "unknown libpq failure";
  if (PQstatus(conn) == CONNECTION_BAD || is_operational_state(state))
    throw DbOperationalError(message, state, std::string(label));
  throw DbError(message, state, std::string(label));
}

std::string numbered_placeholder(int n) { return "$" + std::to_string(n); }

// Sends the statement as the unnamed statement, its results asked for in binary. The unnamed
// statement is parsed and planned for these parameter values, and nothing of it outlives the
// statement, so a pooler may hand the next transaction to another server connection.
bool send_statement(PGconn* c, const std::string& sql, const std::vector<Value>& params) {
  const TextParams p(params);
  return PQsendQueryParams(c, sql.c_str(), p.count(), p.types(), p.values(), nullptr, nullptr, 1) !=
         0;
}

constexpr const char* kBeginSql = "BEGIN ISOLATION LEVEL READ COMMITTED";
constexpr std::string_view kBeginLabel = "begin";

class PgConnection final : public Connection {
 public:
  PgConnection(ConnPtr conn, const Dialect& dialect)
      : Connection(dialect), conn_(std::move(conn)) {}
  ~PgConnection() override {
    rollback();
    cancel_.settle();
  }

  PlaceholderFn placeholders() const noexcept override { return numbered_placeholder; }

  std::int64_t execute(const std::string& sql, const std::vector<Value>& params,
                       std::string_view label) override {
    ResultPtr res = run(sql, params, label);
    stop_if_interrupted();
    return affected_rows(res.get()).value_or(-1);
  }

  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params,
                         const std::vector<ColumnKind>& kinds, std::string_view label) override {
    ResultPtr res = run(sql, params, label);
    stop_if_interrupted();
    return result_rows(res.get(), kinds);
  }

  std::vector<BatchResult> run_batch(const std::vector<BatchStatement>& statements) override {
    std::vector<ResultPtr> results = pipeline(statements);
    stop_if_interrupted();
    std::vector<BatchResult> out(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (statements[i].kinds.empty())
        out[i].affected = affected_rows(results[i].get()).value_or(-1);
      else
        out[i].rows = result_rows(results[i].get(), statements[i].kinds);
    }
    return out;
  }

  std::int64_t insert_rows(const TableDef& table, const std::vector<const Column*>& columns,
                           const std::vector<Row>& rows) override {
    if (rows.empty()) return 0;
    auto it = rows.begin();
    return copy_in(table, columns,
                   [&]() -> const Row* { return it == rows.end() ? nullptr : &*it++; });
  }

  std::int64_t insert_rows_from(const TableDef& table, const std::vector<const Column*>& columns,
                                RowSource& source) override {
    Row row;
    if (!source.next(row)) return 0;
    bool first = true;
    return copy_in(table, columns, [&]() -> const Row* {
      if (first) {
        first = false;
        return &row;
      }
      return source.next(row) ? &row : nullptr;
    });
  }

  // The BEGIN goes out with the transaction's first statement (see pipeline()).
  void begin() override {
    refuse_after_interrupt(kBeginLabel);
    in_transaction_ = true;
    begin_pending_ = true;
  }

  void commit() override {
    constexpr std::string_view kLabel = "commit";
    refuse_after_interrupt(kLabel);
    if (begin_pending_) {  // nothing was sent: nothing to commit
      begin_pending_ = false;
      in_transaction_ = false;
      return;
    }
    // A COMMIT that the server carried out despite Ctrl-C is reported as done: the rows are in
    // the table, and the next checkpoint ends the run.
    ResultPtr res = run_unchecked("COMMIT", {}, kLabel, /*throw_if_interrupted=*/false);
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      // The rollback may close the connection: read the failure first.
      try {
        fail(res.get(), kLabel);
      } catch (...) {
        rollback();
        throw;
      }
    }
    in_transaction_ = false;
    // A COMMIT of a transaction that had failed ends it as a ROLLBACK, and libpq calls that a
    // success.
    if (std::strcmp(PQcmdStatus(res.get()), "COMMIT") != 0)
      throw DbError("the transaction was rolled back instead of committed", "",
                    std::string(kLabel));
  }

  void rollback() noexcept override {
    if (!in_transaction_) return;
    in_transaction_ = false;
    if (std::exchange(begin_pending_, false)) return;  // the server knows of no transaction
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) return;
    // A statement still in progress (left behind by a failure that could not read its answer to
    // the end) cannot be told apart from the ROLLBACK's own answer: closing the connection rolls
    // back just as well.
    if (PQtransactionStatus(conn_.get()) == PQTRANS_ACTIVE) {
      close(kUnknownState);
      return;
    }
    try {
      run_unchecked("ROLLBACK", {}, "rollback", /*throw_if_interrupted=*/true);
    } catch (...) {
      // Interrupted or a lost connection: either way the server ends the transaction.
    }
  }

  bool server_ended() const noexcept override {
    return conn_ && PQstatus(conn_.get()) == CONNECTION_BAD;
  }

 private:
  // COPY ... FROM STDIN of the rows `next_row` yields (nullptr after the last); returns the rows
  // the server says it stored.
  template <typename NextRow>
  std::int64_t copy_in(const TableDef& table, const std::vector<const Column*>& columns,
                       NextRow next_row) {
    constexpr std::string_view kLabel = "insert rows";
    std::string sql = "COPY " + dialect_.quote_identifier(table.name) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i]->name;
    sql += ") FROM STDIN";
    PGconn* c = refuse_after_interrupt(kLabel);
    if (begin_pending_) pipeline({});  // COPY cannot join a pipeline: the BEGIN goes alone
    start_wait();
    // COPY goes as a simple query, whose end is the COPY's own end whatever the server does.
    // Sent through the extended protocol, a COPY that the server refuses before it has read the
    // Sync that went with the statement (a trigger before the first row) answers that Sync at
    // once, and the Sync that goes with the COPY's end then answers a statement that is not
    // there: the next statements read the answers of the ones before them.
    if (!PQsendQuery(c, sql.c_str())) fail(nullptr, kLabel);
    flush(kLabel);
    ResultPtr start = collect(kLabel);
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) fail(start.get(), kLabel);

    // Rows go out in small pieces as they are made, so that the server stores the first rows
    // while the rest are still being written out here.
    constexpr std::size_t kPiece = 64 * 1024;
    std::string buf;
    buf.reserve(kPiece + 4096);
    bool sent = true;
    TimestampTextCache ts_cache;
    try {
      while (!stop_requested()) {
        const Row* next = next_row();
        if (next == nullptr) break;
        append_copy_row(buf, *next, ts_cache);
        if (buf.size() >= kPiece) {
          if (!(sent = put_copy_data(buf, kLabel))) break;
          buf.clear();
        }
      }
      if (sent && !stop_requested() && !buf.empty()) put_copy_data(buf, kLabel);
    } catch (...) {
      abandon_copy();
      throw;
    }
    // After Ctrl-C the COPY is ended as failed, so the server drops what it was sent.
    // Ending the COPY as failed is all the cancel it needs.
    const char* abort_message = nullptr;
    if (stop_requested()) {
      abort_message = "interrupted";
      wait_.note_interrupt();
    }
    // -1: the server ended the COPY itself (it refused it); its failure is read below.
    while (PQputCopyEnd(c, abort_message) == 0) wait(Want::kWrite, kLabel);
    flush(kLabel);
    // The COPY's outcome: its first failure, else its first result after the data.
    ResultPtr end = collect(kLabel);
    if (!end || PQresultStatus(end.get()) != PGRES_COMMAND_OK) fail(end.get(), kLabel);
    stop_if_interrupted();
    // Every server since 8.2 gives COPY's count; a count that is not there adds nothing to the
    // run's total.
    return affected_rows(end.get()).value_or(0);
  }

  // After a failure while the rows went out (a row that could not be made): ends the COPY as
  // failed, so that the server drops what it was sent, and reads its answer. A connection that
  // cannot be read back out of the COPY is closed.
  void abandon_copy() noexcept {
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) return;
    PGconn* c = conn_.get();
    constexpr std::string_view kLabel = "insert rows";
    try {
      while (PQputCopyEnd(c, "the load failed") == 0) wait(Want::kWrite, kLabel);
      flush(kLabel);
      for (ResultPtr res = next_result(kLabel); res; res = next_result(kLabel)) {
      }
      if (conn_ && PQtransactionStatus(c) != PQTRANS_ACTIVE) return;
    } catch (...) {
      // the server given up after Ctrl-C, or the connection lost: see below
    }
    close_unless_lost();
  }

  // The connection, or DbOperationalError when it was closed (why_closed_ says why) or the server
  // ended it (with the server's reason).
  PGconn* live(std::string_view label) {
    if (!conn_) throw DbOperationalError(why_closed_, "", std::string(label));
    if (PQstatus(conn_.get()) == CONNECTION_BAD) {
      std::string why = lost_;
      if (why.empty()) why = PQerrorMessage(conn_.get());  // lost before any statement saw it
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      throw DbOperationalError("the server closed the connection: " + why, lost_state_,
                               std::string(label));
    }
    return conn_.get();
  }

  // Closes the connection, which makes the server roll back its transaction; every later call
  // fails with `why`. A cancel request still in flight is waited for first.
  void close(std::string why) noexcept {
    cancel_.settle();
    conn_.reset();
    in_transaction_ = false;
    why_closed_ = std::move(why);
  }

  // Throws the failure of the statement `label` (translate_failure). When the server ended the
  // connection, its reason is kept for every later call.
  [[noreturn]] void fail(const PGresult* res, std::string_view label) {
    try {
      translate_failure(conn_.get(), res, label);
    } catch (const DbError& e) {
      if (lost_.empty() && PQstatus(conn_.get()) == CONNECTION_BAD) {
        lost_ = e.driver_message();
        lost_state_ = e.sqlstate();
      }
      throw;
    }
  }

  // The connection for a statement other than the rollback. Once Ctrl-C stopped the connection
  // (stop_at_interrupt), nothing more is sent: Interrupted is thrown.
  PGconn* refuse_after_interrupt(std::string_view label) {
    PGconn* c = live(label);
    stop_if_interrupted();
    return c;
  }

  // Also called when a statement returned: a Ctrl-C that came while it ran ends the work here,
  // whether or not the statement saw it.
  void stop_if_interrupted() const {
    if (stopped_by_interrupt()) throw Interrupted{};
  }

  // Starts the waits of one statement, once the last cancel request settled.
  void start_wait() {
    cancel_.settle();
    wait_ = CallWait();
  }

  bool stop_requested() const noexcept { return wait_.stop_requested(); }

  // Waits until the socket is ready for `want`. Throws as CallWait::given_up when the server
  // did not answer in time; the connection is then closed.
  void wait(Want want, std::string_view label) {
    for (;;) {
      const auto limit = wait_.next([this] { cancel_.send(conn_.get()); });
      if (!limit) {
        close(connection_closed(label).driver_message());
        wait_.given_up(label);
      }
      if (poll_socket(PQsocket(conn_.get()), want, *limit)) return;
    }
  }

  // Sends what libpq still holds of the statement.
  void flush(std::string_view label) {
    for (;;) {
      const int r = PQflush(conn_.get());
      if (r == 0) return;
      if (r < 0) fail(nullptr, label);
      wait(Want::kEither, label);
      if (!PQconsumeInput(conn_.get())) fail(nullptr, label);
    }
  }

  bool put_copy_data(const std::string& buf, std::string_view label) {
    for (;;) {
      const int r = PQputCopyData(conn_.get(), buf.data(), static_cast<int>(buf.size()));
      if (r != 0) return r == 1;
      wait(Want::kWrite, label);  // libpq's buffer is full until the socket takes more
    }
  }

  // The next result of the statement in progress, waiting for the server as long as it takes.
  ResultPtr next_result(std::string_view label) {
    while (PQconsumeInput(conn_.get()) && PQisBusy(conn_.get())) wait(Want::kRead, label);
    return ResultPtr(PQgetResult(conn_.get()));
  }

  // The statement's first failure, else its first result; every result is read. A COPY waiting
  // for its data has nothing more to read. Throws Interrupted when Ctrl-C reached the statement,
  // once the server answered.
  ResultPtr collect(std::string_view label, bool throw_if_interrupted = true) {
    ResultPtr first = next_result(label);
    const ExecStatusType st = PQresultStatus(first.get());
    if (first && st != PGRES_COPY_IN && st != PGRES_COPY_OUT)
      for (ResultPtr more = next_result(label); more; more = next_result(label))
        if (!failed(first.get()) && failed(more.get())) first = std::move(more);
    if (throw_if_interrupted && wait_.interrupted()) throw Interrupted{};
    return first;
  }

  // Sends the statements as one pipeline, after the transaction's BEGIN when that is still to
  // be sent, and reads every answer up to the pipeline's end before it returns or throws. On the
  // first failure the server skips the rest up to the end; that failure is thrown with its
  // statement's label, and the transaction is left failed for the rollback. Returns each
  // statement's result, in order. Whatever fails, no pipeline is left behind: the connection is
  // read back to the pipeline's end and leaves it, or is closed.
  std::vector<ResultPtr> pipeline(const std::vector<BatchStatement>& statements) {
    const bool begin = begin_pending_;
    std::vector<std::string_view> labels;
    if (begin) labels.push_back(kBeginLabel);
    for (const BatchStatement& s : statements) labels.push_back(s.label);
    if (labels.empty()) return {};
    PGconn* c = refuse_after_interrupt(labels.front());
    start_wait();
    if (!PQenterPipelineMode(c)) fail(nullptr, labels.front());
    begin_pending_ = false;
    PipelineStage stage = PipelineStage::kSending;
    try {
      std::vector<ResultPtr> results = pipeline_in(c, begin, statements, labels, stage);
      if (begin) results.erase(results.begin());
      return results;
    } catch (...) {
      leave_pipeline(stage);
      throw;
    }
  }

  // How far a pipeline went: its statements still going out, its end (the sync) sent, or its
  // end read.
  enum class PipelineStage { kSending, kSynced, kEnded };

  // The pipeline's work once the connection entered it; `stage` follows its progress.
  std::vector<ResultPtr> pipeline_in(PGconn* c, bool begin,
                                     const std::vector<BatchStatement>& statements,
                                     const std::vector<std::string_view>& labels,
                                     PipelineStage& stage) {
    if (begin && !send_statement(c, kBeginSql, {})) fail(nullptr, kBeginLabel);
    for (const BatchStatement& s : statements)
      if (!send_statement(c, s.sql, s.params)) fail(nullptr, s.label);
    if (!PQpipelineSync(c)) fail(nullptr, labels.back());
    stage = PipelineStage::kSynced;
    flush(labels.back());

    std::vector<ResultPtr> results;
    ResultPtr failure;
    std::string_view failed_label;
    for (const std::string_view label : labels) {
      ResultPtr res = next_result(label);
      if (!res) fail(failure.get(), failure ? failed_label : label);  // lost
      if (!failure && failed(res.get())) {
        failure = std::move(res);
        failed_label = label;
      }
      // Every error the server sent is read; the first one is the failure.
      for (ResultPtr more = next_result(label); more; more = next_result(label))
        if (!failure && failed(more.get())) {
          failure = std::move(more);
          failed_label = label;
        }
      if (!failure && PQresultStatus(res.get()) != PGRES_COMMAND_OK &&
          PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        failure = std::move(res);
        failed_label = label;
      }
      results.push_back(std::move(res));
    }
    ResultPtr end = next_result(labels.back());
    if (PQresultStatus(end.get()) != PGRES_PIPELINE_SYNC) {
      // A server that ended the session after its error sends no end: the error is the cause.
      if (failure) fail(failure.get(), failed_label);
      fail(end.get(), labels.back());
    }
    stage = PipelineStage::kEnded;
    if (!PQexitPipelineMode(c)) fail(nullptr, labels.back());
    if (wait_.interrupted()) throw Interrupted{};
    if (failure) fail(failure.get(), failed_label);
    return results;
  }

  // After a failure inside a pipeline: sends its end when that has not gone yet, reads every
  // answer up to it and leaves the pipeline. A connection that the server closed stays closed;
  // one that cannot be read back to the pipeline's end (the server given up after Ctrl-C, an
  // answer that is not the end) is closed.
  void leave_pipeline(PipelineStage stage) noexcept {
    if (!conn_ || PQpipelineStatus(conn_.get()) == PQ_PIPELINE_OFF) return;
    PGconn* c = conn_.get();
    constexpr std::string_view kLabel = "end pipeline";
    try {
      if (stage == PipelineStage::kSending) {
        if (PQstatus(c) != CONNECTION_OK || !PQpipelineSync(c)) return close_unless_lost();
        flush(kLabel);
      }
      while (stage != PipelineStage::kEnded && conn_ && PQstatus(c) == CONNECTION_OK) {
        ResultPtr res = next_result(kLabel);
        if (res && PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) stage = PipelineStage::kEnded;
      }
      if (stage == PipelineStage::kEnded && conn_ && PQexitPipelineMode(c)) return;
    } catch (...) {
      // the server given up, or the connection lost: see below
    }
    close_unless_lost();
  }

  // Closes a connection left in an unknown state; one that the server closed keeps its reason.
  void close_unless_lost() noexcept {
    if (conn_ && PQstatus(conn_.get()) != CONNECTION_BAD) close(kUnknownState);
  }

  ResultPtr run(const std::string& sql, const std::vector<Value>& params, std::string_view label) {
    refuse_after_interrupt(label);
    if (begin_pending_) {
      std::vector<ResultPtr> results = pipeline({BatchStatement{sql, params, label, {}}});
      return std::move(results.front());
    }
    ResultPtr res = run_unchecked(sql, params, label, /*throw_if_interrupted=*/true);
    const ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(res.get(), label);
    return res;
  }

  // Sends the statement and waits for its result. With `throw_if_interrupted` false Ctrl-C still
  // asks the server to cancel, but a result that comes back is returned rather than thrown away.
  ResultPtr run_unchecked(const std::string& sql, const std::vector<Value>& params,
                          std::string_view label, bool throw_if_interrupted) {
    PGconn* c = live(label);
    start_wait();
    if (!send_statement(c, sql, params)) fail(nullptr, label);
    flush(label);
    ResultPtr res = collect(label, throw_if_interrupted);
    if (!res) fail(nullptr, label);
    if (!throw_if_interrupted && wait_.interrupted()) {
      const ExecStatusType st = PQresultStatus(res.get());
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw Interrupted{};
    }
    return res;
  }

  // Why a connection is closed when a failure left it where no answer can be told from the next.
  static constexpr const char* kUnknownState =
      "the connection was closed after a failure left it in an unknown state";

  ConnPtr conn_;
  bool begin_pending_ = false;  // begin() ran, and its BEGIN is still to be sent
  CallWait wait_;               // the statement in progress
  CancelRequest cancel_;        // the last cancel request sent, while it may be in flight
  std::string why_closed_;      // why conn_ was closed
  std::string lost_;            // the server's reason when it ended the connection
  std::string lost_state_;      // and its SQLSTATE
};

}  // namespace

std::unique_ptr<Connection> connect_libpq(const DatabaseUrl& url, const Dialect& dialect) {
  return std::make_unique<PgConnection>(open_libpq(url), dialect);
}

}  // namespace korvane::db::detail
