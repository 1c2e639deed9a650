// Tests of the loads' statement pieces: placeholders numbered where the parameters stand, however
// the pieces were joined, and the parameter list that goes with them; and every statement of the
// two workers holding exactly its listed parameters.
#include "db/span_sql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "marquetel/time.hpp"

namespace korvane::db {
namespace {

using detail::SpanParam;
using detail::SpanSql;
using detail::SpanStatement;

std::string dollar(int n) { return "$" + std::to_string(n); }
// ODBC marks are matched by position, so the number is ignored.
std::string question(int) { return "?"; }

SpanSql param(SpanParam p) { return SpanSql::param(p); }

// Numbers must be given out when the statement is made, not when pieces are joined: `site` used
// twice has to read $1 to $4, not $1, $2, $1, $2.
TEST(SpanSql, NumbersPlaceholdersInTextOrderWhateverTheGrouping) {
  using P = SpanParam;
  const SpanSql site = "ip = " + param(P::kLocIp) + " AND id = " + param(P::kLocId);
  SpanSql doubled = site;
  // Both operands are the same object, so an append that reads its source while growing it would
  // lose or repeat parts.
  doubled += doubled;  // a piece joined to itself
  struct Case {
    SpanSql sql;
    std::string pg_text;  // with $n
    std::string ms_text;
    std::vector<SpanParam> params;
    const char* why;
  };
  // One parameter list serves both dialects, with an entry for each placeholder and repeats kept.
  // The texts differ in more than the mark: SQL Server wraps the two time parameters in a cast to
  // DATETIME and leaves the address and id bare.
  const Case cases[] = {
      {SpanSql("SELECT 1"), "SELECT 1", "SELECT 1", {}, "text alone"},
      {SpanSql(), "", "", {}, "nothing"},
      {param(P::kMaxDt), "$1", "CAST(? AS DATETIME)", {P::kMaxDt}, "a parameter alone"},
      {site + " OR " + site,
       "ip = $1 AND id = $2 OR ip = $3 AND id = $4",
       "ip = ? AND id = ? OR ip = ? AND id = ?",
       {P::kLocIp, P::kLocId, P::kLocIp, P::kLocId},
       "a piece used twice is numbered anew"},
      {doubled,
       "ip = $1 AND id = $2ip = $3 AND id = $4",
       "ip = ? AND id = ?ip = ? AND id = ?",
       {P::kLocIp, P::kLocId, P::kLocIp, P::kLocId},
       "a piece joined to itself"},
      {param(P::kMinDt) + (param(P::kMaxDt) + (" < " + param(P::kLocId))),
       "$1$2 < $3",
       "CAST(? AS DATETIME)CAST(? AS DATETIME) < ?",
       {P::kMinDt, P::kMaxDt, P::kLocId},
       "grouped from the right, parameters side by side and at the ends"},
      {((param(P::kMinDt) + param(P::kMaxDt)) + " < ") + param(P::kLocId),
       "$1$2 < $3",
       "CAST(? AS DATETIME)CAST(? AS DATETIME) < ?",
       {P::kMinDt, P::kMaxDt, P::kLocId},
       "the same grouped from the left"},
      {"a " + (SpanSql() + "b" + param(P::kLocIp) + "") + " c",
       "a b$1 c",
       "a b? c",
       {P::kLocIp},
       "empty pieces join without a trace"},
  };
  const Dialect pg(DialectKind::kPostgreSQL);
  const Dialect ms(DialectKind::kSqlServer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const SpanStatement on_pg = c.sql.statement(pg, dollar);
    EXPECT_EQ(on_pg.sql, c.pg_text);
    EXPECT_EQ(on_pg.params, c.params);
    const SpanStatement on_ms = c.sql.statement(ms, question);
    EXPECT_EQ(on_ms.sql, c.ms_text);
    EXPECT_EQ(on_ms.params, c.params);
  }
}

TEST(SpanSql, BindsTheValuesInTheStatementsOrder) {
  using P = SpanParam;
  const auto min_dt = marquetel::Timestamp::from_fields(2024, 3, 10, 7, 30, 0, 0);
  // One second apart, so that swapping the two times would show.
  const auto max_dt = min_dt.plus_micros(1'000'000);
  // The order here differs from the argument order of values(), and kMaxDt stands at both ends, so
  // max_dt must be bound twice, as $1 and as $5.
  const SpanStatement s =
      (param(P::kMaxDt) + param(P::kLocId) + param(P::kMinDt) + param(P::kLocIp) + param(P::kMaxDt))
          .statement(Dialect(DialectKind::kPostgreSQL), dollar);
  EXPECT_EQ(s.values("10.0.0.1", "SITE", min_dt, max_dt),
            (std::vector<Value>{max_dt, "SITE", min_dt, "10.0.0.1", max_dt}));
}

// Every placeholder of every load statement is one of its parameters: the numbers of the "$n"
// text run from 1 to the number of parameters in the order they stand, and the "?" text of
// either dialect holds as many marks. A placeholder written into the text by hand breaks this.
TEST(SpanSql, EveryLoadStatementHoldsItsParametersOnly) {
  struct Transport {
    DialectKind kind;
    PlaceholderFn placeholder;
    const char* name;
  };
  // The mark belongs to the transport and not to the dialect: PostgreSQL takes $n through libpq
  // but ? through ODBC.
  const Transport transports[] = {{DialectKind::kPostgreSQL, dollar, "libpq"},
                                  {DialectKind::kPostgreSQL, question, "PostgreSQL over ODBC"},
                                  {DialectKind::kSqlServer, question, "SQL Server"}};
  for (const Transport& tr : transports) {
    const Dialect d(tr.kind);
    const detail::DataLogSql s =
        detail::data_log_sql(d, detail::data_log_table("t"), tr.placeholder);
    // Listed by hand, so a statement added to the loads is checked once it has an entry here.
    const std::pair<const char*, SpanStatement> statements[] = {
        {"fetch_keys", s.fetch_keys},
        {"is_superseded", s.is_superseded},
        {"delete_end_rows", s.delete_end_rows},
        {"delete_stateless_end_rows", s.delete_stateless_end_rows},
        {"clear_end_flag", s.clear_end_flag},
        {"find_superseding_row", s.find_superseding_row},
        {"fetch_keys_and_names_unless_superseded", s.fetch_keys_and_names_unless_superseded},
        {"delete_end_rows_unless_superseded", s.delete_end_rows_unless_superseded},
        {"fetch_keys_and_names", s.fetch_keys_and_names},
        {"crossing signatures", detail::crossing_signatures_sql(
                                    d, detail::crossing_system_event_table("t"), tr.placeholder)},
    };
    for (const auto& [name, st] : statements) {
      SCOPED_TRACE(std::string(tr.name) + " " + name + ": " + st.sql);
      // Without this, a statement with neither parameters nor placeholders would pass the
      // comparisons below.
      EXPECT_FALSE(st.params.empty());
      std::vector<int> numbers;
      std::size_t marks = 0;
      // The scan knows nothing of SQL quoting: a ? or $ inside a literal or an operator counts as
      // a placeholder too.
      for (std::size_t at = 0; at < st.sql.size(); ++at) {
        if (st.sql[at] == '?') ++marks;
        if (st.sql[at] != '$') continue;
        // `end` stops at the first character that is not a digit, so "$12 " yields 12. A $ with no
        // digit after it leaves stoi an empty string, which throws and fails the test.
        std::size_t end = at + 1;
        while (end < st.sql.size() && st.sql[end] >= '0' && st.sql[end] <= '9') ++end;
        numbers.push_back(std::stoi(st.sql.substr(at + 1, end - at - 1)));
      }
      if (tr.placeholder == dollar) {
        EXPECT_EQ(marks, 0u);
        // With three parameters `want` is 1, 2, 3. `numbers` keeps the order of the text, so a
        // gap, a repeat or a swap makes the lists differ.
        std::vector<int> want(st.params.size());
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i + 1);
        EXPECT_EQ(numbers, want);
      } else {
        // Question marks carry no number, so only their count can be checked here; their order
        // rests on the numbered run of the PostgreSQL text.
        EXPECT_TRUE(numbers.empty());
        EXPECT_EQ(marks, st.params.size());
      }
    }
  }
}

}  // namespace
}  // namespace korvane::db
