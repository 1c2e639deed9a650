// Field coercion, the row-record mechanism, value comparison and column usage.
#include "marquetel/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "marquetel/errors.hpp"

namespace marquetel {
namespace {

using std::string;

// ---- coercions ---------------------------------------------------------------------------------

TEST(CoerceBool, OnlyExactOneAndZero) {
  EXPECT_EQ(coerce_bool(string("1")), true);
  EXPECT_EQ(coerce_bool(string("0")), false);
  // No trimming and no other spelling is accepted, and values that are not texts give an empty
  // result too. This differs from coerce_int and coerce_float, which throw on them.
  for (const Value& v : {Value(string(" 1")), Value(string("1 ")), Value(string("01")),
                         Value(string("T")), Value(string("true")), Value(string("")), Value(true),
                         Value(std::int64_t{1}), Value(1.0), Value()}) {
    // The index tells which kind of value is held, so the texts in the list share one trace
    // number.
    SCOPED_TRACE(v.index());
    EXPECT_EQ(coerce_bool(v), std::nullopt);
  }
}

TEST(CoerceInt, WholeNumberGrammar) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // White space around the number is trimmed, including the no-break space. Then come at most one
  // sign and ASCII digits, with single underscores allowed only between digits: "1_000" is 1000,
  // but "1__0", "_1" and "1_" are refused. Numbers outside 64 bits become empty and are not
  // clamped, so one past the maximum gives no value.
  const std::vector<Case> cases = {
      {" 42 ", 42},
      {"+5", 5},
      {"-7", -7},
      {"007", 7},
      {"1_000", 1000},
      {"\u00A0 12\t", 12},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      // Beyond 64 bits: no usable number.
      {"9223372036854775808", std::nullopt},
      {"-99999999999999999999", std::nullopt},
      {"4.0", std::nullopt},
      {"***", std::nullopt},
      {"-", std::nullopt},
      {"+++", std::nullopt},
      {"1 2", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"TX-OFF", std::nullopt},
      {"tx-off", std::nullopt},
      {".", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12abc", std::nullopt},
      {"0x1f", std::nullopt},
      {"- 5", std::nullopt},
      {"+-5", std::nullopt},
      {"1e3", std::nullopt},
      {"\u0661\u0662", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(coerce_int(string(c.text)), c.value);
  }
}

TEST(CoerceFloat, DecimalGrammar) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Underscores must stand between digits in the exponent too: "1_0e1_0" is 10 times 10 to the
  // 10th, so 1e11. Values out of range are kept, unlike in coerce_int: "1e400" becomes infinity
  // and "1e-400" becomes 0. Hex floats, a decimal comma and an exponent without digits give an
  // empty result.
  const std::vector<Case> cases = {
      {" 3.5 ", 3.5},
      {"-0.25", -0.25},
      {"1e3", 1000.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"1_000.5", 1000.5},
      {"+2E-2", 0.02},
      {"1_0e1_0", 1e11},
      {"-inf", -inf},
      {"Infinity", inf},
      {"+INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.1", 0.1},
      {"007", 7.0},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"...", std::nullopt},
      {"TX-OFF", std::nullopt},
      {"-", std::nullopt},
      {"tx-off", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {".e5", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1__0", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"1.5.2", std::nullopt},
      {"1,5", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(coerce_float(string(c.text)), c.value);
  }
  // NaN is tested apart from the table because it does not equal itself, so an EXPECT_EQ on the
  // expected value would fail even for a right result.
  for (const char* nan : {"nan", "NaN", "-nan", " +NAN "}) {
    SCOPED_TRACE(nan);
    auto v = coerce_float(string(nan));
    ASSERT_TRUE(v);
    EXPECT_TRUE(std::isnan(*v));
  }
}

TEST(Coerce, EmptyStaysEmptyOtherKindsAreTypeErrors) {
  // An empty value is not an error, whereas a value that already has a type is refused, even when
  // it would fit, such as the whole number 5. The messages use Python's type names.
  EXPECT_EQ(coerce_int(Value()), std::nullopt);
  EXPECT_EQ(coerce_float(Value()), std::nullopt);
  EXPECT_THROW_MSG(coerce_int(Value(std::int64_t{5})), TypeError,
                   "CoercedInt expects a text, got int");
  EXPECT_THROW_MSG(coerce_int(Value(true)), TypeError, "CoercedInt expects a text, got bool");
  EXPECT_THROW_MSG(coerce_float(Value(2.5)), TypeError, "CoercedFloat expects a text, got float");
  EXPECT_THROW_MSG(coerce_float(Value(Timestamp())), TypeError,
                   "CoercedFloat expects a text, got datetime");
}

// ---- Python equality ---------------------------------------------------------------------------

TEST(ValuesEqual, PythonEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Zone utc = Zone::utc();
  // Built without a zone, so it is a naive time that matches no aware one, even with the same
  // clock reading.
  const Timestamp naive(cctz::civil_second(2024, 1, 1, 12));
  const Timestamp aware(cctz::civil_second(2024, 1, 1, 12), 0, utc);
  // In January US/Eastern is five hours behind UTC, so 07:00 here is the same instant as 12:00 in
  // aware.
  const Timestamp eastern(cctz::civil_second(2024, 1, 1, 7), 0, load_zone("US/Eastern"));
  struct Case {
    Value a;
    Value b;
    bool equal;
    const char* why;
  };
  // Whole numbers and floats are compared exactly. 9007199254740993 is 2**53 + 1, which a double
  // cannot hold; converting it would round to 2**53 and report a false match. The largest 64-bit
  // number would likewise round up to 2**63, and turning 2**63 back into a 64-bit integer would
  // overflow.
  const std::vector<Case> cases = {
      {std::int64_t{1}, 1.0, true, "int and float by value"},
      {true, std::int64_t{1}, true, "bool is a number"},
      {false, 0.0, true, "false equals 0.0"},
      {nan, nan, false, "NaN differs from itself"},
      {std::int64_t{9007199254740993}, 9007199254740992.0, false, "no lossy int to double"},
      {std::int64_t{9007199254740992}, 9007199254740992.0, true, "exact large value"},
      {std::numeric_limits<std::int64_t>::max(), 9223372036854775808.0, false, "2**63 overflow"},
      {Value(), Value(), true, "empty equals empty"},
      {string(""), Value(), false, "empty text is a value"},
      {string("1"), std::int64_t{1}, false, "text and number"},
      {string("a"), string("a"), true, "texts"},
      {naive, aware, false, "naive and aware are unequal"},
      {aware, eastern, true, "aware: same instant in another zone"},
      {aware, naive, false, "symmetric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(values_equal(c.a, c.b), c.equal);
    // The swapped call makes sure that the result does not depend on which side holds which kind.
    EXPECT_EQ(values_equal(c.b, c.a), c.equal);
  }
}

// ---- a small row record ------------------------------------------------------------------------

std::string not_blank(const Value& v) {
  // A check returns an empty string to accept a value, otherwise the message for the report.
  // Values that are not texts pass here, since get_if gives null for them.
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr && s->empty() ? "String should have at least 1 character" : "";
}

// The record passes itself to Record as the template argument, and the base works from kRecordName
// and fields() alone. A member missing from fields() would be left out of building, lookup and
// mapping.
struct ProbeRow : Record<ProbeRow> {
  static constexpr std::string_view kRecordName = "ProbeRow";
  Timestamp date_time;
  std::optional<bool> flag;
  // The default lets the tests tell a field that was left out, which stays 7, from one given as
  // empty, which loses the default.
  std::optional<std::int64_t> count = 7;
  std::optional<double> level;
  std::string label;

  static const std::vector<FieldDef<ProbeRow>>& fields() {
    // Each entry holds the name, the member, the conversion, whether the field is required, and an
    // optional check. The order matters: field_names(), to_mapping() and the error report all
    // follow it.
    static const std::vector<FieldDef<ProbeRow>> defs = {
        {"date_time", &ProbeRow::date_time, Conversion::kNone, true},
        {"flag", &ProbeRow::flag, Conversion::kCoercedBool},
        {"count", &ProbeRow::count, Conversion::kCoercedInt},
        {"level", &ProbeRow::level, Conversion::kCoercedFloat},
        {"label", &ProbeRow::label, Conversion::kNone, false, &not_blank},
    };
    return defs;
  }
};

const Timestamp kNoon(cctz::civil_second(2024, 5, 1, 12));

TEST(Record, BuildConvertsGivenFieldsAndKeepsDefaultsOfOmittedOnes) {
  // Names without a field are ignored. " TX-OFF " is no number and becomes empty without an error,
  // while label has no conversion and keeps its blanks.
  ProbeRow row = ProbeRow::build({{"date_time", kNoon},
                                  {"flag", string("1")},
                                  {"level", string(" TX-OFF ")},
                                  {"label", string(" raw ")},
                                  {"not_a_field", std::int64_t{3}}});
  EXPECT_EQ(row.date_time, kNoon);
  EXPECT_EQ(row.flag, true);
  EXPECT_EQ(row.count, 7);  // omitted: default, no conversion
  EXPECT_EQ(row.level, std::nullopt);
  EXPECT_EQ(row.label, " raw ");

  // The order of the given pairs is free. The label is left out and so stays empty, which
  // not_blank would refuse, but the check runs only on fields that are given.
  ProbeRow row2 = ProbeRow::build({{"count", string("+1_2")}, {"date_time", kNoon}});
  EXPECT_EQ(row2.count, 12);
  ProbeRow row3 = ProbeRow::build({{"date_time", kNoon}, {"count", Value()}});
  EXPECT_EQ(row3.count, std::nullopt);  // given empty: stays empty
}

TEST(Record, OneValidationErrorListsEveryFailedField) {
  EXPECT_THROW_MSG(ProbeRow::build({{"label", string("x")}}), ValidationError,
                   "1 validation error for ProbeRow\n"
                   "date_time\n"
                   "  Field required");
  // The report follows the field table and not the order of the arguments, and it gathers all
  // failures before throwing.
  EXPECT_THROW_MSG(ProbeRow::build({{"label", string("")}, {"flag", string("1")}}), ValidationError,
                   "2 validation errors for ProbeRow\n"
                   "date_time\n"
                   "  Field required\n"
                   "label\n"
                   "  String should have at least 1 character");
  // A field without conversion must be given the right kind. Label fails on its kind, and its own
  // check adds no second message.
  EXPECT_THROW_MSG(ProbeRow::build({{"date_time", string("2024-05-01")}, {"label", 1.5}}),
                   ValidationError,
                   "2 validation errors for ProbeRow\n"
                   "date_time\n"
                   "  Input should be a valid datetime, got str\n"
                   "label\n"
                   "  Input should be a valid string, got float");
  // A validation error is a bad-value error.
  EXPECT_THROW(ProbeRow::build({}), ValueError);
}

TEST(Record, WrongKindIntoCoercedFieldEscapesValidation) {
  // A typed value in a converted field throws TypeError straight out of build() and is not
  // collected into the ValidationError, so catching only that type would miss it.
  EXPECT_THROW_MSG(ProbeRow::build({{"date_time", kNoon}, {"count", std::int64_t{5}}}), TypeError,
                   "CoercedInt expects a text, got int");
}

TEST(ValidationError, ReportWithoutLocationAndItems) {
  // An item with an empty location prints only its indented message, while the others print the
  // location on a line before it.
  ValidationError e("Settings", {{"", "paths must differ"}, {"email_to_addrs.0", "bad address"}});
  EXPECT_EQ(std::string(e.what()),
            "2 validation errors for Settings\n"
            "  paths must differ\n"
            "email_to_addrs.0\n"
            "  bad address");
  EXPECT_EQ(e.model(), "Settings");
  ASSERT_EQ(e.items().size(), 2u);
  EXPECT_EQ(e.items()[1].loc, "email_to_addrs.0");
  EXPECT_STREQ(e.type_name(), "ValidationError");
}

TEST(Record, ByNameAccess) {
  ProbeRow row = ProbeRow::build({{"date_time", kNoon}, {"level", string("2.5")}});
  EXPECT_EQ(ProbeRow::field_names(),
            (std::vector<std::string_view>{"date_time", "flag", "count", "level", "label"}));
  EXPECT_TRUE(values_equal(row.get("level"), 2.5));
  // An empty optional comes back as the empty alternative of Value and not as false.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row.get("flag")));
  // Reading an unknown name throws, whereas build() and copy_with() ignore unknown names.
  EXPECT_THROW_MSG(row.get("nope"), ValueError, "ProbeRow has no field 'nope'");

  auto mapping = row.to_mapping();
  // Fields that were not given are listed too, so all five appear and count shows its default of
  // 7. The size check is fatal because the lines below index into the list.
  ASSERT_EQ(mapping.size(), 5u);
  EXPECT_EQ(mapping[0].first, "date_time");
  EXPECT_TRUE(values_equal(mapping[0].second, kNoon));
  EXPECT_EQ(mapping[2].first, "count");
  EXPECT_TRUE(values_equal(mapping[2].second, std::int64_t{7}));
}

TEST(Record, CopyWithSetsValuesWithoutConversionOrCheck) {
  ProbeRow row = ProbeRow::build({{"date_time", kNoon}, {"label", string("a")}});
  // The changes go into a copy, so row keeps its label and its count of 7. The unknown name
  // "ghost" is skipped.
  ProbeRow copy = row.copy_with({{"label", string("")}, {"count", Value()}, {"ghost", 1.0}});
  EXPECT_EQ(copy.label, "");  // the check would refuse it; copy_with does not check
  EXPECT_EQ(copy.count, std::nullopt);
  EXPECT_EQ(row.label, "a");
  EXPECT_EQ(row.count, 7);
  // No conversion either: a text cannot go into a whole-number field.
  EXPECT_THROW_MSG(row.copy_with({{"count", string("12")}}), TypeError,
                   "count: Input should be a valid integer, got str");
}

// ---- column usage ------------------------------------------------------------------------------

struct UsageRow : Record<UsageRow> {
  static constexpr std::string_view kRecordName = "UsageRow";
  Timestamp date_time;
  std::optional<std::int64_t> a;
  std::optional<double> b;
  std::string c;
  std::optional<bool> d;

  static const std::vector<FieldDef<UsageRow>>& fields() {
    // With only a name and a member, a field has no conversion, is not required and has no check.
    static const std::vector<FieldDef<UsageRow>> defs = {
        {"date_time", &UsageRow::date_time},
        {"a", &UsageRow::a},
        {"b", &UsageRow::b},
        {"c", &UsageRow::c},
        {"d", &UsageRow::d},
    };
    return defs;
  }
};

UsageRow usage_row(std::optional<std::int64_t> a, std::optional<double> b, std::string c,
                   std::optional<bool> d) {
  // Members are set directly instead of through build(). date_time keeps its default and is equal
  // in every row, yet the cases below expect it among the used columns.
  UsageRow r;
  r.a = a;
  r.b = b;
  r.c = std::move(c);
  r.d = d;
  return r;
}

TEST(ComputeUsedUnused, Cases) {
  using Set = std::set<std::string>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<UsageRow> rows;
    Set always;
    Set used;
    Set unused;
    const char* why;
  };
  // A column is used when its rows hold at least two different values, with empty ones skipped: 5,
  // empty, 5 is unused. An empty text is a value, so "x" and "" make c used. The comparison is
  // that of values_equal: NaN beside NaN counts as a difference, 0.0 beside -0.0 does not.
  // date_time and the always_used names are added even without rows, and such names do not show up
  // as unused.
  const std::vector<Case> cases = {
      {{}, {}, {"date_time"}, {"a", "b", "c", "d"}, "no rows: everything else unused"},
      {{},
       {"b", "ghost"},
       {"date_time", "b", "ghost"},
       {"a", "c", "d"},
       "always_used names need not be fields"},
      {{usage_row(5, {}, "", {}), usage_row({}, {}, "", {}), usage_row(5, {}, "", {})},
       {},
       {"date_time"},
       {"a", "b", "c", "d"},
       "5, empty, 5: unused"},
      {{usage_row(5, 1.0, "x", false), usage_row(6, 1.0, "", true)},
       {},
       {"date_time", "a", "c", "d"},
       {"b"},
       "two different values: used"},
      {{usage_row({}, nan, "", {}), usage_row({}, nan, "", {})},
       {},
       {"date_time", "b"},
       {"a", "c", "d"},
       "NaN differs from itself"},
      {{usage_row(1, 0.0, "k", false), usage_row(1, -0.0, "k", false)},
       {"a"},
       {"date_time", "a"},
       {"b", "c", "d"},
       "constant field kept by always_used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto [used, unused] = compute_used_unused(c.rows, c.always);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(unused, c.unused);
  }
}

}  // namespace
}  // namespace marquetel
