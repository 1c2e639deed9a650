// What the workers' loads write, decided without a server: the rows a data-log load sends for its
// records and the site's stored keys, and the rows a crossing load sends for its rows and the
// site's stored signatures, on SQL Server (no SQL Server is at hand) and on PostgreSQL. The real
// loads run this same code between their statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/database_detail.hpp"
#include "db/sql_log_worker_detail.hpp"
#include "korvane/db/sql_log_worker.hpp"

namespace korvane::db {
namespace {

using marquetel::DataRecords;
using marquetel::LogBitState;
using marquetel::Timestamp;
using marquetel::XP4PredictorRow;

const Dialect kSqlServer(DialectKind::kSqlServer);
const Dialect kPostgres(DialectKind::kPostgreSQL);
const std::string kIp = "10.0.0.1";
const std::string kId = "ABCD";
constexpr std::optional<bool> kNull = std::nullopt;

// "HH:MM:SS[.ffffff]" on 2024-02-29 (a leap day), naive.
Timestamp at(const std::string& time) {
  const std::string fmt = time.size() > 8 ? "%Y-%m-%d %H:%M:%S.%f" : "%Y-%m-%d %H:%M:%S";
  return marquetel::parse_datetime("2024-02-29 " + time, fmt);
}

struct Instant {
  std::string time;
  std::vector<LogBitState> states;
};

DataRecords records(const std::vector<Instant>& instants) {
  DataRecords out;
  for (const Instant& i : instants)
    for (const LogBitState& s : i.states) out.append(at(i.time), s);
  return out;
}

// A sent row as "HH:MM:SS.ffffff name state[ EOL]"; state is t, f or -.
std::string describe(const Row& row) {
  const Timestamp& ts = std::get<Timestamp>(row.at(2));
  const Value& state = row.at(4);
  const std::string s = std::holds_alternative<std::monostate>(state) ? "-"
                        : std::get<bool>(state)                       ? "t"
                                                                      : "f";
  return ts.format("%H:%M:%S.%f") + " " + std::get<std::string>(row.at(3)) + " " + s +
         (std::get<bool>(row.at(5)) ? " EOL" : "");
}

std::vector<std::string> drain(RowSource& source) {
  std::vector<std::string> out;
  Row row;
  while (source.next(row)) {
    EXPECT_EQ(row.size(), 6u);
    EXPECT_EQ(row.at(0), Value(kId));
    EXPECT_EQ(row.at(1), Value(kIp));
    out.push_back(describe(row));
  }
  return out;
}

// ---- data-log rows ---------------------------------------------------------------------------

TEST(DataLogRows, KeysAreComparedAsTheTableStoresThem) {
  struct Case {
    const char* why;
    const Dialect& dialect;
    std::vector<Instant> log;
    std::vector<std::pair<std::string, std::string>> stored;  // (time, name) of stored keys
    bool max_dt_is_end;
    std::vector<std::string> want;
    std::size_t left_out;
  };
  const std::vector<Case> cases = {
      {"a stored step keeps out the log's finer time of it",
       kSqlServer,
       {{"12:00:00.789", {{"A", true}}}, {"12:00:01", {{"B", true}}}},
       {{"12:00:00.790", "A"}},
       false,
       {"12:00:01.000000 B t"},
       0},
      {"PostgreSQL compares the microseconds",
       kPostgres,
       {{"12:00:00.789", {{"A", true}}}, {"12:00:01", {{"B", true}}}},
       {{"12:00:00.790", "A"}},
       false,
       {"12:00:00.789000 A t", "12:00:01.000000 B t"},
       0},
      {"rows are sent in their step",
       kSqlServer,
       {{"12:00:00.9944", {{"A", true}}},
        {"12:00:00.995", {{"B", false}}},
        {"12:00:00.9995", {{"C", kNull}}}},
       {},
       false,
       {"12:00:00.993000 A t", "12:00:00.997000 B f", "12:00:01.000000 C -"},
       0},
      {"two records of a name 2 ms apart in one step: the first in the log's order is kept",
       kSqlServer,
       {{"12:00:00.004", {{"A", false}}},
        {"12:00:00.002", {{"A", true}}},
        {"12:00:01", {{"B", true}}}},
       {},
       false,
       {"12:00:00.003000 A f", "12:00:01.000000 B t"},
       1},
      {"the first of a step already stored: the other is left out as well",
       kSqlServer,
       {{"12:00:00.002", {{"A", true}}},
        {"12:00:00.004", {{"A", false}}},
        {"12:00:01", {{"B", true}}}},
       {{"12:00:00.003", "A"}},
       false,
       {"12:00:01.000000 B t"},
       1},
      {"other names in the same step are other keys",
       kSqlServer,
       {{"12:00:00.002", {{"A", true}}}, {"12:00:00.004", {{"B", false}, {"A", false}}}},
       {},
       false,
       {"12:00:00.003000 A t", "12:00:00.003000 B f"},
       1},
      {"on PostgreSQL two times of one name are two keys",
       kPostgres,
       {{"12:00:00.002", {{"A", true}}}, {"12:00:00.004", {{"A", false}}}},
       {},
       false,
       {"12:00:00.002000 A t", "12:00:00.004000 A f"},
       0},
      {"the end-of-log rows carry the whole latest step, the first record of each name",
       kSqlServer,
       {{"12:00:00", {{"A", true}, {"C", true}}},
        {"12:00:01.004", {{"B", false}}},
        {"12:00:01.002", {{"A", false}}},
        {"12:00:01.003", {{"B", true}}}},
       {},
       true,
       {"12:00:00.000000 A t", "12:00:00.000000 C t", "12:00:01.003000 C - EOL",
        "12:00:01.003000 B f EOL", "12:00:01.003000 A f EOL"},
       1},
      {"on PostgreSQL the latest instant is one key's",
       kPostgres,
       {{"12:00:00", {{"A", true}, {"C", true}}},
        {"12:00:01.004", {{"B", false}}},
        {"12:00:01.002", {{"A", false}}}},
       {},
       true,
       {"12:00:00.000000 A t", "12:00:00.000000 C t", "12:00:01.002000 A f",
        "12:00:01.004000 A - EOL", "12:00:01.004000 C - EOL", "12:00:01.004000 B f EOL"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const DataRecords recs = records(c.log);
    const detail::DataLogPlan plan(recs, c.dialect);
    ASSERT_TRUE(plan.has_records());
    detail::DataLogKeySet stored;
    for (const auto& [time, name] : c.stored) stored.emplace(at(time), name);
    const std::vector<LogBitState> end_log =
        c.max_dt_is_end ? plan.end_log_entries({}) : std::vector<LogBitState>{};
    detail::DataLogRows rows(plan, stored, end_log, kId, kIp);
    EXPECT_EQ(drain(rows), c.want);
    EXPECT_EQ(rows.same_instant_left_out(), c.left_out);
  }
}

TEST(DataLogPlan, SpanIsTakenInTheStoredForm) {
  const DataRecords recs = records(
      {{"12:00:00.0009", {{"A", true}}}, {"12:00:00.9991", {{"A", false}}}, {"12:00:00.5", {}}});
  const detail::DataLogPlan ms(recs, kSqlServer);
  EXPECT_EQ(ms.min_dt(), at("12:00:00"));
  EXPECT_EQ(ms.max_dt(), at("12:00:01"));
  const detail::DataLogPlan pg(recs, kPostgres);
  EXPECT_EQ(pg.min_dt(), at("12:00:00.0009"));
  EXPECT_EQ(pg.max_dt(), at("12:00:00.9991"));
  EXPECT_FALSE(detail::DataLogPlan(records({}), kSqlServer).has_records());
}

// What the server compares a stored date_time with, in 100 ns (datetime2's precision). SQL Server,
// from compatibility level 130 on: a DATETIME holds whole ticks of 1/300 s, shown as .xx0, .xx3
// and .xx7 ms but compared at their exact value (.127 is .1266667, .453 is .4533333); Microsoft's
// drivers send a timestamp parameter as a datetime2(3), which is compared as it is unless the
// statement casts it to DATETIME, which first rounds it to a tick as a stored value was rounded.
// PostgreSQL compares microseconds with microseconds.
std::int64_t exact_value(const Dialect& dialect, const Timestamp& stored) {
  const std::int64_t micros = stored.wall_micros();
  if (dialect.stores_timestamps_exactly()) return micros * 10;
  const std::int64_t tens = micros / 10'000 * 10'000;  // the times here are after 1970
  const std::int64_t shown = micros - tens;            // 0, 3,000 or 7,000 us: tick 0, 1 or 2
  const std::int64_t tick = shown == 0 ? 0 : shown == 3'000 ? 1 : shown == 7'000 ? 2 : -1;
  if (tick < 0) throw std::logic_error("not a DATETIME tick: " + stored.format("%H:%M:%S.%f"));
  return tens * 10 + (tick * 100'000 + 1) / 3;  // 0, 33,333 or 66,667
}

// Whether each timestamp parameter of a SQL Server statement is cast to DATETIME, in the order
// the text takes them, read off the statement's text.
std::vector<bool> timestamp_casts(const detail::SpanStatement& s) {
  std::vector<bool> out;
  std::size_t n = 0;
  for (std::size_t pos = s.sql.find('?'); pos != std::string::npos;
       pos = s.sql.find('?', pos + 1), ++n) {
    if (n >= s.params.size()) throw std::logic_error("more placeholders than parameters: " + s.sql);
    if (s.params[n] != detail::SpanParam::kMinDt && s.params[n] != detail::SpanParam::kMaxDt)
      continue;
    out.push_back(pos >= 5 && s.sql.compare(pos - 5, 5, "CAST(") == 0 &&
                  s.sql.compare(pos + 1, 13, " AS DATETIME)") == 0);
  }
  if (n != s.params.size()) throw std::logic_error("fewer placeholders than parameters: " + s.sql);
  return out;
}

std::string question_mark(int) { return "?"; }
std::string dollar(int n) { return "$" + std::to_string(n); }

// The statements of a data-log load, in the load's order, on a table held in memory that stores
// and compares date_time as `dialect`'s server does (exact_value) and refuses a second row of a
// key, as the primary key does at the commit. It stands for the server: the plan and the rows are
// the real load's own, and which of its timestamp parameters a statement casts is read off the
// dialect's own statements; what each statement selects is written out here.
class ModelTable {
 public:
  explicit ModelTable(const Dialect& dialect)
      : dialect_(dialect),
        sql_(detail::data_log_sql(dialect, detail::data_log_table("t"),
                                  dialect.stores_timestamps_exactly() ? dollar : question_mark)) {}

  // Loads `recs` for the one site as DataLogWorker::log_entries_to_db does; returns the rows
  // added (inserted less deleted) and sets `left_out`. A load that fails changes nothing, as
  // its transaction is rolled back.
  std::int64_t load(const DataRecords& recs, std::size_t* left_out = nullptr) {
    const auto before = rows_;
    try {
      return load_rows(recs, left_out);
    } catch (...) {
      rows_ = before;
      throw;
    }
  }

  // The names the names read finds up to the compared value `max` (exact_value's units), as its
  // recursive skip scan reads the names index (var_name, date_time): the first entry, then at
  // each step the first entry of a later name; a name is kept when its first entry is not after
  // `max`.
  std::vector<std::string> skip_scan_names(std::int64_t max) const {
    std::set<std::pair<std::string, std::int64_t>> index;
    for (const auto& [key, row] : rows_)
      index.emplace(key.second, exact_value(dialect_, key.first));
    std::vector<std::string> out;
    for (auto it = index.begin(); it != index.end();
         it = index.upper_bound({it->first, std::numeric_limits<std::int64_t>::max()}))
      if (it->second <= max) out.push_back(it->first);
    return out;
  }
  // The same as the names of the site's rows up to `max`, distinct and sorted.
  std::vector<std::string> distinct_names(std::int64_t max) const {
    std::set<std::string> names;
    for (const auto& [key, row] : rows_)
      if (exact_value(dialect_, key.first) <= max) names.insert(key.second);
    return {names.begin(), names.end()};
  }
  // What the server compares a max_dt parameter of the names read with.
  std::int64_t compared(const Timestamp& max_dt) const {
    return exact_value(dialect_, dialect_.stored_timestamp(max_dt));
  }

  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const auto& [key, row] : rows_)
      out.push_back(key.first.format("%H:%M:%S.%f") + " " + key.second + " " +
                    (row.first ? (*row.first ? "t" : "f") : "-") + (row.second ? " EOL" : ""));
    return out;
  }

 private:
  using Key = std::pair<Timestamp, std::string>;

  std::int64_t load_rows(const DataRecords& recs, std::size_t* left_out) {
    const detail::DataLogPlan plan(recs, dialect_);
    if (!plan.has_records()) return 0;
    const bool pg = dialect_.stores_timestamps_exactly();
    auto in = [this](const Key& key, const std::vector<std::int64_t>& dt) {
      const std::int64_t v = exact_value(dialect_, key.first);
      return v >= dt[0] && v <= dt[1];
    };
    // is_superseded: first, an ordinary row at max_dt (on PostgreSQL a span of one instant)
    const auto sup = operands(sql_.is_superseded, plan, pg ? 5 : 4);
    bool superseded = false;
    for (const auto& [key, row] : rows_)
      if (exact_value(dialect_, key.first) == sup[0] && !row.second) superseded = true;
    // remove_end_log_entries: [min_dt, max_dt], and with max_dt the end every end-of-log row there
    std::int64_t added = 0;
    const auto del = superseded ? operands(sql_.delete_stateless_end_rows, plan, 2)
                                : operands(sql_.delete_end_rows, plan, 3);
    for (auto it = rows_.begin(); it != rows_.end();) {
      const auto& [key, row] = *it;
      const bool at_max = !superseded && exact_value(dialect_, key.first) == del[2];
      if (in(key, del) && row.second && (!row.first || at_max)) {
        it = rows_.erase(it);
        --added;
        continue;
      }
      ++it;
    }
    const auto clear = operands(sql_.clear_end_flag, plan, 2);
    for (auto& [key, row] : rows_)
      if (in(key, clear) && row.second && row.first) row.second = false;
    // fetch_existing_keys, with the known names when max_dt is the end
    const auto fetch = superseded ? operands(sql_.fetch_keys, plan, 2)
                                  : operands(sql_.fetch_keys_and_names, plan, 3);
    detail::DataLogKeySet existing;
    for (const auto& [key, row] : rows_)
      if (in(key, fetch)) existing.insert(key);
    std::vector<LogBitState> end_log;
    if (!superseded) end_log = plan.end_log_entries(skip_scan_names(fetch[2]));
    detail::DataLogRows source(plan, existing, end_log, kId, kIp);
    Row row;
    while (source.next(row)) {
      const std::optional<bool> state = std::holds_alternative<std::monostate>(row[4])
                                            ? std::nullopt
                                            : std::optional<bool>(std::get<bool>(row[4]));
      // An insert converts its parameter to the column's type: a DATETIME rounds it to a tick.
      const Key key{dialect_.stored_timestamp(std::get<Timestamp>(row[2])),
                    std::get<std::string>(row[3])};
      if (!rows_.emplace(key, std::pair{state, std::get<bool>(row[5])}).second)
        throw std::runtime_error("primary key refuses " + describe(row));
      ++added;
    }
    if (left_out) *left_out = source.same_instant_left_out();
    return added;
  }

  // What the server compares date_time with for each timestamp parameter of `s`, in order:
  // `count` of them, or the model no longer fits the statement.
  std::vector<std::int64_t> operands(const detail::SpanStatement& s,
                                     const detail::DataLogPlan& plan, std::size_t count) const {
    const bool pg = dialect_.stores_timestamps_exactly();
    const std::vector<bool> casts = pg ? std::vector<bool>(s.params.size()) : timestamp_casts(s);
    std::vector<std::int64_t> out;
    for (const detail::SpanParam p : s.params) {
      if (p != detail::SpanParam::kMinDt && p != detail::SpanParam::kMaxDt) continue;
      const Timestamp& value = p == detail::SpanParam::kMinDt ? plan.min_dt() : plan.max_dt();
      const bool cast = casts.at(out.size());
      out.push_back(cast ? exact_value(dialect_, dialect_.stored_timestamp(value))
                         : value.wall_micros() * 10);
    }
    if (out.size() != count) throw std::logic_error("the model does not fit: " + s.sql);
    return out;
  }

  const Dialect& dialect_;
  const detail::DataLogSql sql_;
  std::map<Key, std::pair<std::optional<bool>, bool>> rows_;  // (var_state, is_end_of_log)
};

// The MMS data logs carry milliseconds, which DATETIME rounds: a log loaded again must find every
// record it stored the first time.
TEST(DataLogLoadOnSqlServer, MillisecondLogLoadedAgainAddsNothing) {
  const DataRecords log = records({{"12:34:56.789", {{"A", true}, {"B", false}}},
                                   {"12:34:56.994", {{"A", false}}},
                                   {"12:34:57.001", {{"C", true}}},
                                   {"12:34:57.995", {{"A", true}}},
                                   {"23:59:59.999", {{"B", true}}}});
  ModelTable table(kSqlServer);
  EXPECT_EQ(table.load(log), 8);
  const std::vector<std::string> want = {"12:34:56.790000 A t",     "12:34:56.790000 B f",
                                         "12:34:56.993000 A f",     "12:34:57.000000 C t",
                                         "12:34:57.997000 A t",     "00:00:00.000000 A - EOL",
                                         "00:00:00.000000 B t EOL", "00:00:00.000000 C - EOL"};
  std::vector<std::string> got = table.contents();
  std::vector<std::string> sorted_want = want;
  std::sort(got.begin(), got.end());
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(got, sorted_want);
  EXPECT_EQ(table.load(log), 0);
  EXPECT_EQ(table.load(log), 0);
  got = table.contents();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, sorted_want);
}

// The first and the last instant of a log fall on any of DATETIME's three steps in a ten
// milliseconds; the statements must find the rows stored at either end of the span.
TEST(DataLogLoadOnSqlServer, LogLoadedAgainAddsNothingOnWhicheverStepsItsSpanEnds) {
  for (const char* first : {"12:00:00.120", "12:00:00.123", "12:00:00.127"}) {
    for (const char* last : {"12:00:01.450", "12:00:01.453", "12:00:01.457"}) {
      SCOPED_TRACE(std::string(first) + " to " + last);
      const DataRecords log = records({{first, {{"A", true}, {"B", false}}},
                                       {"12:00:00.5", {{"C", true}}},
                                       {last, {{"A", false}}}});
      ModelTable table(kSqlServer);
      ASSERT_EQ(table.load(log), 6);
      const std::vector<std::string> stored = table.contents();
      std::int64_t added = -1;
      EXPECT_NO_THROW(added = table.load(log));
      EXPECT_EQ(added, 0);
      EXPECT_EQ(table.contents(), stored);
    }
  }
}

// The next download of a device starts inside the one before it, at an instant stored already;
// an older log loaded after a newer one ends where the newer one stored an ordinary row, and is
// superseded there.
TEST(DataLogLoadOnSqlServer, OverlappingLogsFindTheRowsStoredOnEveryStep) {
  for (const std::string step : {"0", "3", "7"}) {
    SCOPED_TRACE("instants on ." + step + " ms steps");
    const std::string overlap = "12:00:00.12" + step;
    const std::string end = "12:00:01.45" + step;
    ModelTable table(kSqlServer);
    ASSERT_EQ(table.load(records(
                  {{"12:00:00", {{"A", true}}}, {overlap, {{"B", true}}}, {end, {{"A", false}}}})),
              4);
    std::int64_t added = -1;
    EXPECT_NO_THROW(
        added = table.load(records(
            {{overlap, {{"B", true}}}, {end, {{"A", false}}}, {"12:00:02", {{"A", true}}}})));
    EXPECT_EQ(added, 1) << "the end-of-log row of B goes, those at 12:00:02 come";
    added = -1;
    EXPECT_NO_THROW(added = table.load(records(
                        {{"12:00:00.5", {{"C", true}}}, {end, {{"A", false}, {"C", false}}}})));
    EXPECT_EQ(added, 2) << "superseded: C's two records, no end-of-log row";
    const std::string o = overlap + "000", e = end + "000";  // with microseconds
    EXPECT_EQ(table.contents(),
              (std::vector<std::string>{"12:00:00.000000 A t", o + " B t", "12:00:00.500000 C t",
                                        e + " A f", e + " C f", "12:00:02.000000 A t EOL",
                                        "12:00:02.000000 B - EOL"}));
  }
}

TEST(DataLogLoadOnSqlServer, TwoRecordsOfANameInOneStepStoreOne) {
  const DataRecords log = records({{"08:00:00.005", {{"A", true}}},
                                   {"08:00:00.007", {{"A", false}}},
                                   {"08:00:00.500", {{"B", true}}}});
  ModelTable table(kSqlServer);
  std::size_t left_out = 0;
  EXPECT_EQ(table.load(log, &left_out), 3);
  EXPECT_EQ(left_out, 1u);
  EXPECT_EQ(table.contents(),
            (std::vector<std::string>{"08:00:00.007000 A t", "08:00:00.500000 A - EOL",
                                      "08:00:00.500000 B t EOL"}));
  EXPECT_EQ(table.load(log, &left_out), 0);
  EXPECT_EQ(left_out, 1u) << "counted on every load of the file";
}

// What the model does with the rows of PostgreSQL: its own microseconds, and the same log's two
// records as two keys; the model itself refuses a key twice.
TEST(DataLogLoadOnSqlServer, ModelOfPostgreSqlKeepsMicrosecondsAndRefusesAKeyTwice) {
  ModelTable pg(kPostgres);
  EXPECT_EQ(pg.load(records({{"08:00:00.005", {{"A", true}}}, {"08:00:00.007", {{"A", false}}}})),
            2);
  EXPECT_EQ(pg.contents(),
            (std::vector<std::string>{"08:00:00.005000 A t", "08:00:00.007000 A f EOL"}));
  // Two zoned times of one instant (the skipped hour is read with the offset before it).
  const marquetel::Zone eastern = marquetel::Zone::load("US/Eastern");
  DataRecords same_instant;
  same_instant.append(Timestamp::from_fields(2024, 3, 10, 2, 30, 0, 0, eastern), {"X", true});
  same_instant.append(Timestamp::from_fields(2024, 3, 10, 3, 30, 0, 0, eastern), {"X", false});
  same_instant.append(Timestamp::from_fields(2024, 3, 10, 4, 0, 0, 0, eastern), {"Y", true});
  EXPECT_THROW(ModelTable(kPostgres).load(same_instant), std::runtime_error);
  ModelTable ms(kSqlServer);
  std::size_t left_out = 0;
  EXPECT_EQ(ms.load(same_instant, &left_out), 3);
  EXPECT_EQ(left_out, 1u);
}

// The names read is a skip scan of the names index, one step per name; it must find exactly the
// names of the site's rows up to max_dt that a DISTINCT over those rows finds: with many names
// and rows, a name whose first row is after max_dt (left out) or exactly at it (kept), names that
// sort around each other, and a site with no row at all.
TEST(DataLogLoadOnSqlServer, NamesReadFindsTheNamesOfTheSiteUpToMaxDt) {
  for (const Dialect* dialect : {&kSqlServer, &kPostgres}) {
    SCOPED_TRACE(dialect->stores_timestamps_exactly() ? "PostgreSQL" : "SQL Server");
    ModelTable table(*dialect);
    for (const char* max : {"11:00:00", "12:30:00"}) {
      const std::int64_t v = table.compared(at(max));
      EXPECT_TRUE(table.skip_scan_names(v).empty()) << "a site with no row";
    }
    std::vector<Instant> early;
    for (int i = 0; i < 40; ++i) {
      Instant instant{"12:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".123", {}};
      for (int n = 0; n < 150; n += 1 + i % 7)
        instant.states.push_back({"N" + std::to_string(n), n % 2 == 0});
      early.push_back(std::move(instant));
    }
    ASSERT_GT(table.load(records(early)), 150);
    ASSERT_GT(table.load(records({{"12:30:00.003", {{"M late", true}, {"N7", false}}},
                                  {"13:00:00.997", {{"ZZ later", true}, {"A later", false}}}})),
              0);
    struct Case {
      const char* max;
      std::size_t names;
      const char* why;
    };
    const Case cases[] = {
        {"11:00:00", 0, "before every row"},
        {"12:00:00.123", 150, "the first instant: every early name starts there"},
        {"12:29:59", 150, "before the late names' first rows"},
        {"12:30:00.003", 151, "a name whose first row is at max_dt is kept"},
        {"13:00:00", 151, "names whose first row is after max_dt are left out"},
        {"14:00:00", 153, "after every row"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      const std::int64_t v = table.compared(at(c.max));
      EXPECT_EQ(table.skip_scan_names(v), table.distinct_names(v));
      EXPECT_EQ(table.skip_scan_names(v).size(), c.names);
    }
  }
}

// ---- crossing rows ---------------------------------------------------------------------------

XP4PredictorRow xrow(const std::string& time, std::optional<double> tk1rx, double tk4ph = 0.5) {
  XP4PredictorRow r;
  r.date_time = at(time).with_zone(marquetel::Zone::utc());
  r.isl1 = true;
  r.ap12 = false;
  r.tk1rx = tk1rx;
  r.tk4ph = tk4ph;
  return r;
}

// The readings (tk1rx, tk4ph) and date_time of every row `source` yields.
std::vector<std::string> readings(RowSource& source) {
  const TableDef table = detail::crossing_system_event_table("t");
  std::size_t tk1rx = 0, tk4ph = 0, date_time = 0;
  for (std::size_t i = 1; i < table.columns.size(); ++i) {
    if (table.columns[i].name == "tk1rx") tk1rx = i - 1;
    if (table.columns[i].name == "tk4ph") tk4ph = i - 1;
    if (table.columns[i].name == "date_time") date_time = i - 1;
  }
  auto text = [](const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::string("NULL");
    return detail::format_double(std::get<double>(v));
  };
  std::vector<std::string> out;
  Row row;
  while (source.next(row))
    out.push_back(std::get<Timestamp>(row.at(date_time)).format("%H:%M:%S.%f") + " " +
                  text(row.at(tk1rx)) + " " + text(row.at(tk4ph)));
  return out;
}

TEST(CrossingRows, ReadingsSqlServerCannotHoldAreNullAndFoundAgain) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<XP4PredictorRow> rows = {
      xrow("00:00:00", std::nan("")), xrow("00:00:00.25", inf), xrow("00:00:00.5", -inf, -inf),
      xrow("00:00:00.789", 1.5), xrow("00:00:01", std::nullopt)};

  detail::CrossingRows pg(rows, kPostgres, kIp, kId);
  EXPECT_EQ(pg.pick({}), rows.size());
  EXPECT_EQ(readings(pg),
            (std::vector<std::string>{"00:00:00.000000 NaN 0.5", "00:00:00.250000 Infinity 0.5",
                                      "00:00:00.500000 -Infinity -Infinity",
                                      "00:00:00.789000 1.5 0.5", "00:00:01.000000 NULL 0.5"}));

  detail::CrossingRows ms(rows, kSqlServer, kIp, kId);
  EXPECT_EQ(ms.min_dt(), at("00:00:00"));
  EXPECT_EQ(ms.max_dt(), at("00:00:01"));
  EXPECT_EQ(ms.pick({}), rows.size());
  EXPECT_EQ(readings(ms),
            (std::vector<std::string>{"00:00:00.000000 NULL 0.5", "00:00:00.250000 NULL 0.5",
                                      "00:00:00.500000 NULL NULL", "00:00:00.790000 1.5 0.5",
                                      "00:00:01.000000 NULL 0.5"}));

  // Loaded again: the stored rows, read back, are the signatures of the log's rows.
  for (const Dialect* dialect : {&kSqlServer, &kPostgres}) {
    SCOPED_TRACE(dialect->kind() == DialectKind::kSqlServer ? "SQL Server" : "PostgreSQL");
    detail::CrossingRows first(rows, *dialect, kIp, kId);
    first.pick({});
    CrossingSystemEventLogWorker::SignatureSet stored;
    Row row;
    while (first.next(row)) {
      auto sig = detail::stored_crossing_signature(row, kIp, kId, *dialect);
      ASSERT_TRUE(sig);
      stored.insert(*sig);
    }
    detail::CrossingRows again(rows, *dialect, kIp, kId);
    EXPECT_EQ(again.pick(stored), 0u);
    // A finite reading where NULL is stored is new, on SQL Server too.
    const std::vector<XP4PredictorRow> finite = {xrow("00:00:00", 2.0), xrow("00:00:01", 0.0)};
    detail::CrossingRows other(finite, *dialect, kIp, kId);
    EXPECT_EQ(other.pick(stored), 2u);
    EXPECT_EQ(readings(other).size(), 2u);
  }
  // On PostgreSQL a NaN is stored as NaN and matches only a NaN.
  const std::vector<XP4PredictorRow> nan_row = {xrow("00:00:01", std::nan(""))};
  detail::CrossingRows pg_nan(nan_row, kPostgres, kIp, kId);
  CrossingSystemEventLogWorker::SignatureSet pg_stored = {
      CrossingSystemEventLogWorker::signature_of(xrow("00:00:01", std::nullopt))};
  EXPECT_EQ(pg_nan.pick(pg_stored), 1u);
  detail::CrossingRows ms_nan(nan_row, kSqlServer, kIp, kId);
  CrossingSystemEventLogWorker::SignatureSet ms_stored = {
      CrossingSystemEventLogWorker::signature_of(xrow("00:00:01", std::nullopt), kSqlServer)};
  EXPECT_EQ(ms_nan.pick(ms_stored), 0u);
}

TEST(CrossingRows, StoredRowsOfAnotherSiteMatchNothing) {
  const std::vector<XP4PredictorRow> one = {xrow("00:00:00", 1.0)};
  detail::CrossingRows rows(one, kSqlServer, kIp, kId);
  rows.pick({});
  Row row;
  ASSERT_TRUE(rows.next(row));
  EXPECT_TRUE(detail::stored_crossing_signature(row, kIp, kId, kSqlServer));
  EXPECT_FALSE(detail::stored_crossing_signature(row, "10.0.0.2", kId, kSqlServer));
  EXPECT_FALSE(detail::stored_crossing_signature(row, kIp, "abcd", kSqlServer));
}

}  // namespace
}  // namespace korvane::db
