// Tests of the libpq transport's values without a server: a result value read as another kind
// (and refused when it cannot be), the binary forms of the column types, a row in COPY's text
// format and the text parameters with their type OIDs.
#include "db/pg_values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "marquetel/time.hpp"

namespace korvane::db {
namespace {

using detail::as_kind;
using detail::decode_binary;
using marquetel::Timestamp;

// No zone is passed, which suits values that come from a column type without one; the decoding
// test below checks that its timestamps are not aware.
Timestamp ts(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  return Timestamp::from_fields(y, mo, d, h, mi, s, us);
}

// The big-endian bytes of `value`, `n` of them, as the server sends an integer.
std::string be(std::uint64_t value, int n) {
  // Starts as `n` zero bytes, so a value shorter than `n` bytes is padded at the front.
  std::string out(static_cast<std::size_t>(n), '\0');
  // Fills from the last byte to the first: char(value) keeps the low eight bits and the shift
  // brings down the next eight. be(0xFFFE, 2) writes FE at index 1, then FF at index 0. Bits above
  // the `n` bytes are dropped.
  for (int i = n - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = char(value);
  return out;
}

// The comparison is between two Values, so the alternative held must match as well as the content:
// an int64 1 where `true` is expected fails.
TEST(PgValues, AsKindConvertsAsADriverReadingAnotherType) {
  struct Case {
    Value in;
    ColumnKind want;
    Value expected;
    const char* why;
  };
  // The inputs are picked to tell near misses apart. -2.9 must give -2, where rounding or flooring
  // would give -3, and 0.1 must come out as "0.1", not as the seventeen digits
  // 0.10000000000000001. -0x1p63 is exactly -2^63, the lowest int64, so the lower bound is
  // inclusive.
  const std::vector<Case> cases = {
      {std::monostate{}, ColumnKind::kInteger, std::monostate{}, "NULL stays NULL"},
      {std::int64_t{2}, ColumnKind::kBoolean, true, "a number as a boolean"},
      {std::int64_t{0}, ColumnKind::kBoolean, false, "zero as false"},
      {true, ColumnKind::kInteger, std::int64_t{1}, "a boolean as 1"},
      {-2.9, ColumnKind::kInteger, std::int64_t{-2}, "a double cut toward zero"},
      {-0x1p63, ColumnKind::kInteger, std::numeric_limits<std::int64_t>::min(),
       "the lowest double int64 holds"},
      {std::string("-42"), ColumnKind::kInteger, std::int64_t{-42}, "decimal text"},
      {std::int64_t{7}, ColumnKind::kFloat, 7.0, "an integer as a double"},
      {std::string("2.5"), ColumnKind::kFloat, 2.5, "decimal text as a double"},
      {std::int64_t{-7}, ColumnKind::kText, std::string("-7"), "an integer as text"},
      {0.1, ColumnKind::kText, std::string("0.1"), "a double as its shortest text"},
      {ts(2024, 3, 10, 7, 30, 0), ColumnKind::kTimestamp, ts(2024, 3, 10, 7, 30, 0),
       "a timestamp as itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(as_kind(c.in, c.want), c.expected);
  }
}

// Conversions do not run both ways: an integer reads as a boolean or as text, yet text does not
// read as a boolean, nor a boolean as text.
TEST(PgValues, AsKindRefusesWhatDoesNotConvert) {
  struct Case {
    Value in;
    ColumnKind want;
    const char* why;
  };
  // 0x1p63 is 2^63, one more than the largest int64. That largest value itself rounds to 2^63 as a
  // double, so a range check that compares with it by <= would let this input through to an
  // undefined cast.
  const std::vector<Case> cases = {
      {0x1p63, ColumnKind::kInteger, "a double past int64"},
      {std::numeric_limits<double>::quiet_NaN(), ColumnKind::kInteger, "NaN"},
      {std::string("12x"), ColumnKind::kInteger, "text with more than a number"},
      {std::string(" 12"), ColumnKind::kInteger, "text with a blank before the number"},
      {std::string("99999999999999999999"), ColumnKind::kInteger, "text past int64"},
      {std::string(""), ColumnKind::kFloat, "empty text as a double"},
      {1.5, ColumnKind::kBoolean, "a double as a boolean"},
      {std::string("true"), ColumnKind::kBoolean, "text as a boolean"},
      {true, ColumnKind::kFloat, "a boolean as a double"},
      {true, ColumnKind::kText, "a boolean as text"},
      {ts(2024, 1, 1, 0, 0, 0), ColumnKind::kText, "a timestamp as text"},
      {std::string("2024-01-01 00:00:00"), ColumnKind::kTimestamp, "text as a timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW_MSG(as_kind(c.in, c.want), DbError,
                     "a result value cannot be read as the kind asked for");
  }
}

TEST(PgValues, DecodesTheBinaryFormOfEachColumnType) {
  struct Case {
    Oid type;
    std::string bytes;
    Value expected;
    const char* why;
  };
  // Integers of every width must arrive as int64 with their sign: be(0xFFFE, 2) is 65534 unsigned
  // but -2 as a smallint. 1.5 is exact in a float, so widening it to double leaves nothing to
  // round. The text case gives its length, since a string built from the bare literal would stop
  // at the zero byte.
  const std::vector<Case> cases = {
      {detail::kBoolOid, std::string(1, '\1'), true, "boolean"},
      {detail::kInt2Oid, be(0xFFFE, 2), std::int64_t{-2}, "a negative smallint keeps its sign"},
      {detail::kInt4Oid, be(0x80000000, 4), std::int64_t{std::numeric_limits<std::int32_t>::min()},
       "the lowest integer"},
      {detail::kInt8Oid, be(0xFFFFFFFFFFFFFFFF, 8), std::int64_t{-1}, "bigint -1"},
      {detail::kFloat4Oid, be(0x3FC00000, 4), 1.5, "real"},
      {detail::kFloat8Oid, be(0xBFB999999999999A, 8), -0.1, "double precision"},
      {detail::kBpcharOid, std::string("a\0b", 3), std::string("a\0b", 3), "text taken whole"},
      {detail::kTimestampOid, be(0, 8), ts(2000, 1, 1, 0, 0, 0), "the server's epoch"},
      {detail::kTimestampOid, be(static_cast<std::uint64_t>(-1), 8),
       ts(1999, 12, 31, 23, 59, 59, 999999), "a microsecond before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Value got = decode_binary(c.type, c.bytes);
    EXPECT_EQ(got, c.expected);
    // get_if gives null for the other alternatives, so the zone check runs for the two timestamp
    // cases alone.
    if (const auto* t = std::get_if<Timestamp>(&got)) {
      EXPECT_FALSE(t->is_aware());
    }
  }
}

TEST(PgValues, RefusesAnInfiniteTimestampAndAnUnknownType) {
  // PostgreSQL sends infinity as the largest int64 and -infinity as the smallest. Both must be
  // refused by name, not added to the epoch as microseconds.
  EXPECT_THROW_MSG(decode_binary(detail::kTimestampOid, be(0x7FFFFFFFFFFFFFFF, 8)), DbError,
                   "timestamp 'infinity' cannot be read");
  EXPECT_THROW_MSG(decode_binary(detail::kTimestampOid, be(0x8000000000000000, 8)), DbError,
                   "timestamp 'infinity' cannot be read");
  EXPECT_THROW_MSG(decode_binary(1700, "numeric"), DbError,
                   "unsupported column type (oid 1700) in a result");
}

TEST(PgValues, WritesRowsInCopyTextFormat) {
  // One cache serves all three rows, so a stale text kept from an earlier row would show up in a
  // later one.
  detail::TimestampTextCache cache;
  std::string out;
  detail::append_copy_row(out,
                          {std::monostate{}, true, std::int64_t{-3}, 0.5,
                           std::string("a\\b\tc\nd\re"), ts(2024, 1, 2, 3, 4, 5, 6)},
                          cache);
  // The second row's timestamp differs from the one the cache holds only in its microseconds.
  detail::append_copy_row(out, {false, ts(2024, 1, 2, 3, 4, 5, 7)}, cache);
  // Repeats the timestamp of the row before, and as the row's only column it must be followed by
  // the newline with no tab.
  detail::append_copy_row(out, {ts(2024, 1, 2, 3, 4, 5, 7)}, cache);
  // A raw tab would split the column and a raw newline would end the row, so both, like the
  // carriage return, become a backslash and a letter. The backslash is doubled, which keeps a text
  // holding \N apart from the NULL mark.
  EXPECT_EQ(out,
            "\\N\tt\t-3\t0.5\ta\\\\b\\tc\\nd\\re\t2024-01-02 03:04:05.000006\n"
            "f\t2024-01-02 03:04:05.000007\n"
            "2024-01-02 03:04:05.000007\n");
}

TEST(PgValues, SendsParametersAsTextWithTheirTypes) {
  const detail::TextParams p(
      {std::monostate{}, std::string("x"), true, std::int64_t{-9}, 1e300, ts(2024, 5, 6, 7, 8, 9)});
  // Stops the test on a wrong count, because the lines below read that many entries through raw
  // pointers.
  ASSERT_EQ(p.count(), 6);
  // Strings and NULL go with no type, so that the server takes the column's own.
  const std::vector<Oid> types(p.types(), p.types() + p.count());
  EXPECT_EQ(types, (std::vector<Oid>{0, 0, detail::kBoolOid, detail::kInt8Oid, detail::kFloat8Oid,
                                     detail::kTimestampOid}));
  // libpq takes a null pointer as SQL NULL. It is checked on its own, and the copy below starts at
  // entry 1, because a std::string cannot be built from a null pointer.
  EXPECT_EQ(p.values()[0], nullptr);
  const std::vector<std::string> texts(p.values() + 1, p.values() + p.count());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"x", "t", "-9", "1e+300", "2024-05-06 07:08:09.000000"}));
}

}  // namespace
}  // namespace korvane::db
