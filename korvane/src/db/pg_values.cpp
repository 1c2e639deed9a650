/*
 * Converts cells between libpq and Value in both directions. On the way in, result_rows hands each
 * non-NULL cell to decode_binary, which picks the byte layout from the column's OID, and as_kind
 * then converts the value where the caller named a kind. On the way out, append_copy_row and
 * TextParams both write text, but only the COPY path escapes it, since tabs and line feeds are
 * syntax there. The caller carries the timestamp cache from row to row.
 */
#include "db/pg_values.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "db/database_detail.hpp"
#include "marquetel/time.hpp"

namespace korvane::db::detail {
namespace {

// Microseconds from 1970-01-01 to 2000-01-01, PostgreSQL's timestamp epoch.
constexpr std::int64_t kPgEpochUnixMicros = 946'684'800'000'000;

std::uint64_t read_be(const char* p, int n) {
  std::uint64_t v = 0;
  // Where char is signed, a byte of 0x80 or more would sign-extend without the cast and set the
  // higher bits of v. The bytes 01 02 give 1 * 256 + 2 = 258.
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// True when the whole of `text` reads as `out`.
template <typename Number>
bool parse_whole(const std::string& text, Number& out) {
  const char* end = text.data() + text.size();
  // Both the end pointer and the error code must match: "12x" fails on the pointer, an empty text
  // or a number out of range on the code.
  return std::from_chars(text.data(), end, out) == std::from_chars_result{end, std::errc{}};
}

// Text of one value for COPY's text format.
void append_copy_value(std::string& out, const Value& v, TimestampTextCache& cache) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "\\N";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? 't' : 'f';
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += format_double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          for (char c : x) {
            switch (c) {
              // Doubling the backslash also keeps a text that reads \N apart from NULL.
              case '\\':
                out += "\\\\";
                break;
              case '\n':
                out += "\\n";
                break;
              case '\r':
                out += "\\r";
                break;
              case '\t':
                out += "\\t";
                break;
              default:
                out += c;
            }
          }
        } else {
          // An empty wall_us differs from any time, so the first timestamp is always formatted.
          if (cache.wall_us != x.wall_micros()) {
            cache.text.clear();
            append_timestamp(cache.text, x);
            cache.wall_us = x.wall_micros();
          }
          out += cache.text;
        }
      },
      v);
}

}  // namespace

Value decode_binary(Oid type, std::string_view bytes) {
  const char* p = bytes.data();
  switch (type) {
    case kBoolOid:
      return bytes.size() == 1 && p[0] != 0;
    case kInt2Oid:
      // Narrowing to 16 bits restores the sign before widening: FF FE is read as 65534 and becomes
      // -2.
      return static_cast<std::int64_t>(static_cast<std::int16_t>(read_be(p, 2)));
    case kInt4Oid:
      return static_cast<std::int64_t>(static_cast<std::int32_t>(read_be(p, 4)));
    case kInt8Oid:
      return static_cast<std::int64_t>(read_be(p, 8));
    case kFloat4Oid: {
      std::uint32_t bits = static_cast<std::uint32_t>(read_be(p, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<double>(f);
    }
    case kFloat8Oid: {
      std::uint64_t bits = read_be(p, 8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
      return std::string(bytes);
    case kTimestampOid: {
      auto micros = static_cast<std::int64_t>(read_be(p, 8));
      if (micros == INT64_MAX || micros == INT64_MIN)
        throw DbError("timestamp 'infinity' cannot be read");
      // A wire value of 0 is 2000-01-01 00:00. UTC serves only for the conversion and is then
      // dropped, which leaves a naive time.
      return marquetel::Timestamp::from_unix_micros(micros + kPgEpochUnixMicros,
                                                    marquetel::Zone::utc())
          .with_zone(std::nullopt);
    }
    default:
      throw DbError("unsupported column type (oid " + std::to_string(type) + ") in a result");
  }
}

Value as_kind(Value v, ColumnKind want) {
  if (std::holds_alternative<std::monostate>(v)) return v;
  // At most one of these is non-null. A case without a fitting conversion breaks out to the throw
  // at the end, as for text wanted as a boolean or a boolean wanted as text.
  const auto* b = std::get_if<bool>(&v);
  const auto* n = std::get_if<std::int64_t>(&v);
  const auto* d = std::get_if<double>(&v);
  const auto* t = std::get_if<std::string>(&v);
  switch (want) {
    case ColumnKind::kBoolean:
      if (b) return v;
      if (n) return *n != 0;
      break;
    case ColumnKind::kInteger: {
      if (n) return v;
      if (b) return std::int64_t{*b ? 1 : 0};
      // Within int64's range: a double of 2^63 or more is not.
      if (d && std::isfinite(*d) && *d >= -0x1p63 && *d < 0x1p63)
        return static_cast<std::int64_t>(*d);
      // The text must be a whole integer: "42" is read, but "42.0" is refused because parsing
      // stops at the point.
      std::int64_t parsed = 0;
      if (t && parse_whole(*t, parsed)) return parsed;
      break;
    }
    case ColumnKind::kFloat: {
      if (d) return v;
      // Beyond 2^53 not every integer has its own double, so a large value may be rounded.
      if (n) return static_cast<double>(*n);
      double parsed = 0;
      if (t && parse_whole(*t, parsed)) return parsed;
      break;
    }
    case ColumnKind::kText:
      if (t) return v;
      if (n) return std::to_string(*n);
      if (d) return format_double(*d);
      break;
    case ColumnKind::kTimestamp:
      if (std::holds_alternative<marquetel::Timestamp>(v)) return v;
      break;
  }
  throw DbError("a result value cannot be read as the kind asked for");
}

std::vector<Row> result_rows(const PGresult* res, const std::vector<ColumnKind>& kinds) {
  const int rows = PQntuples(res);
  const int cols = PQnfields(res);
  std::vector<Row> out;
  out.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    Row row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      Value value;
      // Decoding goes cell by cell, so a column of an unsupported type throws only at its first
      // non-NULL cell.
      if (!PQgetisnull(res, r, c))
        value = decode_binary(PQftype(res, c),
                              std::string_view(PQgetvalue(res, r, c),
                                               static_cast<std::size_t>(PQgetlength(res, r, c))));
      row.push_back(c < static_cast<int>(kinds.size()) ? as_kind(std::move(value), kinds[c])
                                                       : std::move(value));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::int64_t> affected_rows(const PGresult* res) {
  // PQcmdTuples takes a non-const pointer, hence the cast, and gives an empty string when the tag
  // has no count.
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(res));
  if (tuples == nullptr || *tuples == '\0') return std::nullopt;
  return std::stoll(tuples);
}

void append_copy_row(std::string& out, const Row& row, TimestampTextCache& cache) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += '\t';
    append_copy_value(out, row[i], cache);
  }
  out += '\n';
}

// The vectors get their full size up front, so a skipped entry is already a NULL of type 0, and
// the strings never move: a short string may hold its characters inside itself, and moving it
// would leave values_ dangling. An int64 5, a NULL and "x" give the types 20, 0 and 0.
TextParams::TextParams(const std::vector<Value>& params)
    : texts_(params.size()), values_(params.size(), nullptr), types_(params.size(), 0) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    if (std::holds_alternative<std::monostate>(v)) continue;
    if (auto b = std::get_if<bool>(&v)) {
      texts_[i] = *b ? "t" : "f";
      types_[i] = kBoolOid;
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
      texts_[i] = std::to_string(*n);
      types_[i] = kInt8Oid;
    } else if (auto d = std::get_if<double>(&v)) {
      texts_[i] = format_double(*d);
      types_[i] = kFloat8Oid;
    } else if (auto str = std::get_if<std::string>(&v)) {
      texts_[i] = *str;
    } else {
      texts_[i] = format_timestamp(std::get<marquetel::Timestamp>(v));
      types_[i] = kTimestampOid;
    }
    // Taken only after the text is assigned, since assigning may move the characters.
    values_[i] = texts_[i].c_str();
  }
}

}  // namespace korvane::db::detail
