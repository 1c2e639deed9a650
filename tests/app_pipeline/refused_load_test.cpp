// `korvane process` against a server that refuses a load: a trigger that refuses the first bulk
// insert at its start, in the middle of its rows or at COMMIT, a statement time-out that fires
// after the rows, a server process that ends its own session. The real binary against the real
// server (the triggers also through the test PgBouncer), through libpq and through ODBC, for
// both kinds of table. The refused file fails with the server's own message and stays; the
// connection is read back to a known state, so the next files load on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "korvane/db/sql_log_worker.hpp"
#include "pipeline_test_support.hpp"
#include "process_support.hpp"

namespace {

using namespace pipeline_test;
using namespace std::chrono_literals;
using korvane_test::RunningKorvane;
using Lines = std::vector<std::string>;
using Param = std::tuple<std::string, std::string>;  // server_driver, logs_type

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto& [driver, logs_type] = info.param;
  return (driver.ends_with("odbc") ? "odbc_" : "libpq_") + logs_type;
}

constexpr int kFiles = 3;
constexpr const char* kRefusal = "refused by the test trigger";

class RefusedLoadTest : public PipelineTest, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (IsSkipped()) return;
    // Names within PostgreSQL's 63 characters, with room for those korvane derives from them.
    table_ = "refused_" + std::to_string(::getpid()) + "_" + param_name({GetParam(), 0});
    const korvane::db::Dialect pg(korvane::db::DialectKind::kPostgreSQL);
    table_sql_ = pg.quote_identifier(table_);
    sequence_ = pg.quote_identifier(table_ + "_calls");
    function_ = pg.quote_identifier(table_ + "_refuse");
    drop_trigger_parts();
  }
  void TearDown() override {
    if (admin_) drop_trigger_parts();
    PipelineTest::TearDown();
  }

  const std::string& driver() const { return std::get<0>(GetParam()); }
  const std::string& logs_type() const { return std::get<1>(GetParam()); }

  // The table, made as korvane makes it, with the trigger `create` (its text with "{table}" and
  // "{function}" in place of the names) calling a function whose body runs `action` on the
  // statement or row that counts `nth` (a sequence counts every call, in every transaction).
  void refuse_on(int nth, const std::string& action, const std::string& create) {
    const korvane::db::DatabaseUrl url = libpq_url();
    if (logs_type() == "data")
      korvane::db::DataLogWorker(url, table_).close();
    else
      korvane::db::CrossingSystemEventLogWorker(url, table_).close();
    admin_->execute("CREATE SEQUENCE " + sequence_, {}, "sequence");
    admin_->execute("CREATE FUNCTION " + function_ +
                        "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF nextval('" + sequence_ +
                        "') = " + std::to_string(nth) + " THEN " + action +
                        "; END IF; RETURN NEW; END$$",
                    {}, "function");
    std::string sql = create;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{table}", table_sql_}, {"{function}", function_}})
      for (std::size_t at; (at = sql.find(name)) != std::string::npos;)
        sql.replace(at, name.size(), value);
    admin_->execute(sql, {}, "trigger");
  }

  // Logs 0 .. kFiles-1, each of its own site, of about `records` records.
  void write_logs(int records) {
    for (int f = 0; f < kFiles; ++f)
      write_file(logs() / log_name(f),
                 logs_type() == "data" ? data_log(f, records / 10) : crossing_log(f, records));
  }
  static std::string log_name(int f) {
    return site_ip(f) + " refused " + std::to_string(f) + ".log";
  }

  // The settings of a run through `driver()`, straight to the server or through the pooler,
  // with `options` (server settings as "-c name=value ...") for the session.
  void write_run_settings(bool through_pooler, const std::string& options = "") {
    nlohmann::ordered_json query = nlohmann::ordered_json::object();
    if (driver().ends_with("odbc")) {
      query["driver"] = "PostgreSQL Unicode";
      if (!options.empty()) query["pqopt"] = "options='" + options + "'";
    } else if (!options.empty()) {
      query["options"] = options;
    }
    nlohmann::ordered_json s =
        settings(logs_type(), {{"server_driver", driver()}, {"server_query", query}});
    if (through_pooler) s["server_port"] = std::stoi(pooler_->port);
    write_settings(s);
  }

  // The console lines of the files that failed and of those that loaded.
  static Lines failed_lines(const RunResult& r) {
    Lines out;
    for (const std::string& line : lines_of(r.out))
      if (line.find("Error processing ") != std::string::npos) out.push_back(line);
    return out;
  }
  static int loaded(const RunResult& r) {
    int n = 0;
    for (const std::string& line : lines_of(r.out)) n += line.rfind("Processed '", 0) == 0;
    return n;
  }
  // The run log's failure records of the files ("Unhandled exception in <file>: ...").
  Lines file_failures() const {
    Lines out;
    for (const std::string& rec : log_records(dir_ / "debug.log"))
      if (rec.rfind("ERROR | Unhandled exception in ", 0) == 0) out.push_back(rec);
    return out;
  }
  int files_left() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(logs())) n += e.is_regular_file();
    return n;
  }

  // The next run loads what stayed, and nothing fails.
  void expect_rerun_loads_the_rest(int left) {
    const RunResult again = process();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(failed_lines(again), Lines{}) << again.out;
    EXPECT_EQ(loaded(again), left) << again.out;
    EXPECT_EQ(files_left(), 0);
  }

  // Run `r` failed exactly one file, for `cause`, and loaded the others; the next run loads that
  // file.
  void expect_one_file_failed_with(const RunResult& r, const std::string& cause) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(failed_lines(r).size(), 1u) << r.out;
    EXPECT_EQ(loaded(r), kFiles - 1) << r.out;
    const Lines failures = file_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(cause), std::string::npos) << failures[0];
    EXPECT_EQ(files_left(), 1);
    expect_rerun_loads_the_rest(1);
  }

  std::optional<ServerAddress> pooler_ = korvane_test::pg_pooler_server();
  std::string table_sql_, sequence_, function_;

 private:
  void drop_trigger_parts() {
    admin_->execute("DROP TABLE IF EXISTS " + table_sql_, {}, "drop");
    admin_->execute("DROP FUNCTION IF EXISTS " + function_, {}, "drop");
    admin_->execute("DROP SEQUENCE IF EXISTS " + sequence_, {}, "drop");
  }
};

// The first bulk insert of the run (a COPY over libpq, an INSERT batch over ODBC) is refused
// where the server may refuse it: before its first row, in the middle of its rows, at COMMIT.
// Exactly that file fails, with the trigger's message; the files after it load on the same
// connection, and the next run loads the refused file.
TEST_P(RefusedLoadTest, ARefusedInsertFailsOnlyItsFile) {
  struct Case {
    int nth;
    const char* create;
    int records;  // about as many per file
    const char* why;
  };
  const Case cases[] = {
      {1,
       "CREATE TRIGGER refuse BEFORE INSERT ON {table} FOR EACH STATEMENT EXECUTE FUNCTION "
       "{function}()",
       // Megabytes of rows, which the server still reads and drops when the refusal has long
       // been read: any answer of the server to that COPY that comes after its refusal then
       // comes while the next statements are waiting for theirs.
       60'000, "at its start"},
      {500,
       "CREATE TRIGGER refuse BEFORE INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION "
       "{function}()",
       2000, "in the middle of its rows"},
      {1,
       "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON {table} DEFERRABLE INITIALLY "
       "DEFERRED FOR EACH ROW EXECUTE FUNCTION {function}()",
       2000, "at COMMIT"},
  };
  for (const bool through_pooler : {false, true}) {
    if (through_pooler && !pooler_) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (through_pooler ? ", through the pooler" : ""));
      TearDown();
      fs::create_directories(logs());
      refuse_on(c.nth, std::string("RAISE EXCEPTION '") + kRefusal + "'", c.create);
      // ODBC sends no COPY: a batch refused at its start needs no more rows than the others.
      write_logs(driver().ends_with("odbc") ? 2000 : c.records);
      write_run_settings(through_pooler);

      expect_one_file_failed_with(process(), kRefusal);
    }
  }
}

// A statement time-out that fires once the rows went out (a trigger after the insert outlasts
// it): the file fails with the time-out's own message, not with what the failed transaction
// then does, and the next files load.
TEST_P(RefusedLoadTest, AStatementTimeOutAfterTheRowsIsTheFilesCause) {
  refuse_on(1, "PERFORM pg_sleep(5)",
            "CREATE TRIGGER slow AFTER INSERT ON {table} FOR EACH STATEMENT EXECUTE FUNCTION "
            "{function}()");
  write_logs(200);
  write_run_settings(false, "-c statement_timeout=300");

  expect_one_file_failed_with(process(), "canceling statement due to statement timeout");
}

// The server ends the session in the middle of a load: that file fails with the server's
// reason, never saying that the server stopped answering, which it never did; the next file
// opens a new session (an INFO record) and it and the rest load. The next run loads the failed
// file and nothing else.
TEST_P(RefusedLoadTest, ASessionTheServerEndedFailsOnlyItsFile) {
  for (const bool through_pooler : {false, true}) {
    if (through_pooler && !pooler_) continue;
    SCOPED_TRACE(through_pooler ? "through the pooler" : "straight");
    TearDown();
    fs::create_directories(logs());
    refuse_on(1, "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5)",
              "CREATE TRIGGER ended BEFORE INSERT ON {table} FOR EACH STATEMENT EXECUTE FUNCTION "
              "{function}()");
    write_logs(200);
    write_run_settings(through_pooler);

    const RunResult r = process();

    Lines reconnected;
    bool statement_named = false;
    for (const std::string& rec : log_records(dir_ / "debug.log")) {
      if (rec.rfind("INFO | Reconnected to the database", 0) == 0) reconnected.push_back(rec);
      statement_named = statement_named || rec.rfind("DEBUG | The failed statement: ", 0) == 0;
    }
    EXPECT_EQ(reconnected,
              Lines{"INFO | Reconnected to the database after the server closed the connection"});
    EXPECT_TRUE(statement_named);
    const Lines failures = file_failures();
    ASSERT_EQ(failures.size(), 1u) << r.out;
    EXPECT_EQ(failures[0].find("stopped answering"), std::string::npos) << failures[0];
    // The pooler ends its client's connection with its own reason.
    expect_one_file_failed_with(
        r, through_pooler ? "" : "terminating connection due to administrator command");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RefusedLoadTest,
                         ::testing::Combine(::testing::Values("postgresql+libpq",
                                                              "postgresql+odbc"),
                                            ::testing::Values("data", "crossing_system_event")),
                         param_name);

}  // namespace
