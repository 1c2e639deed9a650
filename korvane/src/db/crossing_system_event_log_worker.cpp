// The worker of the crossing-system-event table: its columns, read off the predictor row's
// field table, the signatures that decide whether a row is stored already, and its loads.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "db/sql_log_worker_detail.hpp"
#include "korvane/config.hpp"
#include "korvane/db/log_data_processor.hpp"
#include "korvane/db/sql_log_worker.hpp"

namespace korvane::db {

using detail::mix;
using detail::wrong_log_class;
using marquetel::Timestamp;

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

// ---- table and statement ---------------------------------------------------------------------

namespace detail {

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

SpanStatement crossing_signatures_sql(const Dialect& d, const TableDef& table, PlaceholderFn ph) {
  std::string cols;
  for (const Column& c : table.columns) {
    if (c.autoincrement) continue;
    cols += (cols.empty() ? "" : ", ") + c.name;
  }
  return ("SELECT " + cols + " FROM " + d.quote_identifier(table.name) + " WHERE " + site_span())
      .statement(d, ph);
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
      signatures_sql_(std::make_unique<const detail::SpanStatement>(
          detail::crossing_signatures_sql(dialect(), lrm_, session().placeholders()))) {
  for (const Column* c : insert_columns_) signature_kinds_.push_back(c->kind);
}

CrossingSystemEventLogWorker::~CrossingSystemEventLogWorker() = default;

BatchStatement CrossingSystemEventLogWorker::fetch_signatures_statement(
    const std::string& loc_ip, const std::string& loc_id, const Timestamp& min_dt,
    const Timestamp& max_dt) const {
  const detail::SpanStatement& st = *signatures_sql_;
  return {st.sql, st.values(loc_ip, loc_id, min_dt, max_dt), "fetch signatures", signature_kinds_};
}

CrossingSystemEventLogWorker::SignatureSet CrossingSystemEventLogWorker::signatures_of(
    const std::vector<Row>& rows, const std::string& loc_ip, const std::string& loc_id) const {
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
  // The lock and the read go out as one batch: one wait for the server.
  const std::vector<BatchResult> read = conn.run_batch(
      {lock_site_statement(loc_ip, loc_id),
       fetch_signatures_statement(loc_ip, loc_id, source.min_dt(), source.max_dt())});
  const SignatureSet existing = signatures_of(read[1].rows, loc_ip, loc_id);
  // Nothing new: nothing to commit; the guard ends the read-only transaction.
  if (source.pick(existing) == 0) return 0;
  const std::int64_t added = conn.insert_rows_from(lrm_, insert_columns_, source);
  tx.commit();
  note_rows_stored(added);
  return added;
}

}  // namespace korvane::db
