// The values of the libpq transport, as they go to and come from PostgreSQL, decided without a
// server: the type OIDs, the binary form in which results come back, the conversion of a result
// value to the kind its caller asked for, COPY's text format and the text form of statement
// parameters.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/db/database.hpp"

namespace korvane::db::detail {

// The type OIDs that the transport reads and sends.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kNameOid = 19;
constexpr Oid kTimestampOid = 1114;

// The value of a non-NULL column of type `type` from its binary form `bytes`: booleans, the
// integers and floats, the text types and timestamp (a naive Timestamp). Throws DbError for a
// timestamp of 'infinity' or '-infinity' and for any other type.
Value decode_binary(Oid type, std::string_view bytes);

// `v` as the kind asked for: the conversions a driver makes when a column is read as another C
// type, as the ODBC transport reads it (numbers among themselves, a boolean as 1 or 0 and a
// number as a boolean, numbers to and from their decimal text). NULL stays NULL. Throws DbError
// for any other.
Value as_kind(Value v, ColumnKind want);

// The rows of a result in binary form, column c read as kinds[c] (as_kind) and a column past
// `kinds` as its type gives it. Throws DbError as decode_binary and as_kind do.
std::vector<Row> result_rows(const PGresult* res, const std::vector<ColumnKind>& kinds);

// The count of rows in the command tag of `res` ("INSERT 0 5", "COPY 12"), or nullopt when the
// tag carries none.
std::optional<std::int64_t> affected_rows(const PGresult* res);

// The text of the timestamp last written: a load's rows come in runs of one instant.
struct TimestampTextCache {
  std::optional<std::int64_t> wall_us;
  std::string text;
};

// Appends `row` as one line of COPY's text format: values separated by tabs, NULL as \N,
// booleans as t and f, backslash, LF, CR and tab escaped in text, the line ended by LF.
void append_copy_row(std::string& out, const Row& row, TimestampTextCache& cache);

// A statement's parameters as libpq takes them: text, with the type OIDs of the values (0, the
// column's own type, for strings and NULL). The pointers stay valid as long as the object.
class TextParams {
 public:
  explicit TextParams(const std::vector<Value>& params);
  TextParams(const TextParams&) = delete;
  TextParams& operator=(const TextParams&) = delete;

  int count() const noexcept { return static_cast<int>(values_.size()); }
  const Oid* types() const noexcept { return types_.data(); }
  // The texts, nullptr for NULL.
  const char* const* values() const noexcept { return values_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> values_;
  std::vector<Oid> types_;
};

}  // namespace korvane::db::detail
