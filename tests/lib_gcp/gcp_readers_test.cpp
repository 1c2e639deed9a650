// The readers that the four GCP logs share: zone names, key-value lines and blocks, the four
// date-time forms, and the row records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "detail/gcp_log.hpp"
#include "expect_throw_msg.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/gcp_log.hpp"

namespace marquetel {
namespace {

namespace gcp = detail::gcp;

// The whole name is stripped and compared without regard to case against four words. Whatever else
// comes in gives UTC and no error: "Central Standard Time" starts with a known word and still
// falls back, and so does "US/Central", which is a result here but not an accepted input.
TEST(GcpTzName, KnownNamesInAnyCaseElseUtc) {
  struct Case {
    std::string_view name;
    std::string_view zone;
  };
  const Case cases[] = {
      {"Central", "US/Central"},
      {" EASTERN\t", "US/Eastern"},
      {"pacific", "US/Pacific"},
      {"MoUnTaIn", "US/Mountain"},
      {"", "UTC"},
      {"   ", "UTC"},
      {"CST", "UTC"},
      {"Central Standard Time", "UTC"},
      {"US/Central", "UTC"},
      {"central\u00a0", "US/Central"},  // NBSP is white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(gcp::parse_tz_name(c.name).name(), c.zone);
  }
}

// A colon splits the line when at least one character stands before it and one after it, and
// blanks count as characters. Stripping comes after the split, so "Key: " gives an empty value
// while "Key:" gives no pair. In ":a:b" the colon at index 0 has nothing before it, so the second
// one splits and the key is ":a".
TEST(GcpKeyValue, FirstColonWithTextOnBothSides) {
  struct Case {
    std::string_view line;
    // An empty optional means no pair at all, which is a different result from a pair whose key or
    // value is empty.
    std::optional<std::pair<std::string_view, std::string_view>> kv;
    const char* why;
  };
  const Case cases[] = {
      {"Site Name       : MAIN ST XING", {{"Site Name", "MAIN ST XING"}}, "plain pair"},
      {"Key: ", {{"Key", ""}}, "a lone blank after the colon is enough"},
      {"Key:", std::nullopt, "nothing after the colon"},
      {"Start : 12:30:45", {{"Start", "12:30:45"}}, "a time stays whole"},
      {"  : x", {{"", "x"}}, "blank key"},
      {":a:b", {{":a", "b"}}, "a colon in front does not count"},
      {"::", std::nullopt, "only colon with text before it is last"},
      {":", std::nullopt, "lone colon"},
      {"", std::nullopt, "empty line"},
      {"no colon here", std::nullopt, "no colon"},
      {"Mile\u00a0Post\u00a0:\u00a012.34\u00a0", {{"Mile\u00a0Post", "12.34"}}, "NBSP is stripped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto kv = gcp::match_kv(c.line);
    // ASSERT leaves the test on a mismatch, so below this line both optionals are filled or both
    // are empty, and reading c.kv after the check of kv alone is valid.
    ASSERT_EQ(kv.has_value(), c.kv.has_value());
    if (!kv) continue;
    EXPECT_EQ(kv->key, c.kv->first);
    EXPECT_EQ(kv->value, c.kv->second);
  }
}

TEST(GcpKeyValue, LongRunsOfBlanksAreRead) {
  // A backtracking pattern stalls on this; the reader must give the ordinary answer.
  std::string line = "Key" + std::string(200000, ' ') + ":" + std::string(200000, ' ') + "v";
  auto kv = gcp::match_kv(line);
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "Key");
  EXPECT_EQ(kv->value, "v");
  // The blanks count as text before the colon, but nothing follows it, so there is no pair. A
  // failing match is the harder case for a backtracking pattern, which would try the many ways to
  // divide the blanks before giving up.
  EXPECT_FALSE(gcp::match_kv(std::string(200000, ' ') + ":"));
}

TEST(GcpKeyValueBlock, UnderlinesPairsAndStop) {
  struct Case {
    std::vector<std::string_view> lines;
    std::size_t start;
    // Pairs in order of first appearance. For A 1, B 2, A 3 the entry A stays in front and its
    // value becomes 3.
    GCPInfoMap map;
    // Index of the line where reading ended, or the line count when the block runs to the end.
    // When nothing is read, start itself comes back, even a 7 for a text of one line.
    std::size_t stop;
    const char* why;
  };
  const Case cases[] = {
      {{"Site Information", "====", "=", "A : 1", "B : 2", "", "C : 3"},
       1,
       {{"A", "1"}, {"B", "2"}},
       5,
       "underlines skipped, stops at the blank line"},
      {{"A : 1"}, 1, {}, 1, "start at the end"},
      {{"A : 1"}, 7, {}, 7, "start past the end"},
      {{" ====", "A : 1"}, 0, {}, 0, "an indented underline ends the block at once"},
      {{"A : 1", "=========", "B : 2"}, 0, {{"A", "1"}}, 1, "an underline after a pair ends it"},
      {{"A : 1", "====:====", "B : 2"},
       0,
       {{"A", "1"}, {"====", "===="}, {"B", "2"}},
       3,
       "an underline with a colon inside is a pair"},
      {{"A : 1", "B : 2", "A : 3"},
       0,
       {{"A", "3"}, {"B", "2"}},
       3,
       "a repeated key keeps its place and takes the last value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Lines lines(c.lines.begin(), c.lines.end());
    auto [map, stop] = gcp::parse_kv_block(lines, c.start);
    EXPECT_EQ(map, c.map);
    EXPECT_EQ(stop, c.stop);
  }
}

// The four date-time forms. `want` empty means the reader throws ValueError.
struct DateCase {
  std::string_view text;
  std::optional<std::string_view> want;
  const char* why;
};

// Takes the reader as a function pointer, so the three forms that arrive as one text share this
// loop. The zone is UTC throughout, which is why the expected texts end in +00:00.
void check_dates(const std::vector<DateCase>& cases,
                 Timestamp (*read)(std::string_view, const Zone&)) {
  const Zone utc = Zone::utc();
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.want) {
      // The fraction appears in the ISO text as six digits and is left out when it is zero:
      // hundredths of .25 give .250000, while .00 gives plain seconds.
      EXPECT_EQ(read(c.text, utc).isoformat(), *c.want);
    } else {
      EXPECT_THROW(read(c.text, utc), ValueError);
    }
  }
}

// This form is searched for inside the text, so words around it do no harm. The hundredths need
// two digits, and a date that has the right shape but does not exist is an error and not a reason
// to return some default.
TEST(GcpDates, EventDateTime) {
  check_dates(
      {
          {"05-Mar-2024 13:45:07.25", "2024-03-05T13:45:07.250000+00:00", "plain"},
          {"05-mar-2024 13:45:07.25", "2024-03-05T13:45:07.250000+00:00", "month in lower case"},
          {"05-Mar-2024\t13:45:07.00", "2024-03-05T13:45:07+00:00", "tab between date and time"},
          {"x 29-Feb-2024 23:59:59.99 y", "2024-02-29T23:59:59.990000+00:00", "found anywhere"},
          {"31-Feb-2024 13:45:07.25", std::nullopt, "no such day"},
          {"05-Mar-2024 24:00:00.00", std::nullopt, "hour 24"},
          {"05-Sep-2024 13:45:07.5", std::nullopt, "one digit of hundredths"},
      },
      &gcp::parse_event_datetime);
  // The day needs two digits in this form, although the train history form accepts one.
  EXPECT_THROW_MSG(gcp::parse_event_datetime("5-Mar-2024 13:45:07.25", Zone::utc()), ValueError,
                   "Cannot parse event datetime: '5-Mar-2024 13:45:07.25'");
  // The message shows the text as a quoted literal: single quotes normally, double quotes when the
  // text itself holds a single quote, and a tab written as \t.
  EXPECT_THROW_MSG(gcp::parse_event_datetime("it's\tno date", Zone::utc()), ValueError,
                   "Cannot parse event datetime: \"it's\\tno date\"");
}

// Day, hour, minute and second may have one digit here, so 4:3:9 reads as 04:03:09. The month
// still needs its three-letter name and the year its four digits.
TEST(GcpDates, TrainHistoryDateTime) {
  check_dates(
      {
          {" 15-Jan-2024 14:30:00 ", "2024-01-15T14:30:00+00:00", "stripped first"},
          {"5-JAN-2024 4:3:9", "2024-01-05T04:03:09+00:00", "one-digit fields"},
          {"15-Jan-2024   14:30:00", "2024-01-15T14:30:00+00:00", "a run of blanks"},
          {"15-Abc-2024 14:30:00", std::nullopt, "no such month"},
          {"15-Sept-2024 14:30:00", std::nullopt, "four-letter month"},
          {"15-Jan-24 14:30:00", std::nullopt, "two-digit year"},
          {"29-Feb-2023 14:30:00", std::nullopt, "not a leap year"},
          {"15-Jan-2024 14:30", std::nullopt, "no seconds"},
      },
      &gcp::parse_train_history_datetime);
}

// Two-digit years turn over between 68 and 69: 68 gives 2068 and 69 gives 1969. A four-digit year
// must fail and not be read as year 20 with digits left over.
TEST(GcpDates, TrainMoveDateTime) {
  check_dates(
      {
          {"12-Mar-24 08:01:15", "2024-03-12T08:01:15+00:00", "plain"},
          {"01-Jan-68 00:00:00", "2068-01-01T00:00:00+00:00", "68 is 2068"},
          {"01-Jan-69 00:00:00", "1969-01-01T00:00:00+00:00", "69 is 1969"},
          {"31-Apr-24 08:01:15", std::nullopt, "no such day"},
          {"12-Mar-2024 08:01:15", std::nullopt, "four-digit year"},
          {"12-Mar-24 08:60:15", std::nullopt, "minute 60"},
      },
      &gcp::parse_train_move_datetime);
}

// This reader takes the pieces of a row separately, so it does not fit check_dates and has its own
// loop. The tenths digit 5 becomes 500000 microseconds. Month names pass in any case here, though
// GCPStatLog accepts a row only with the month in capitals.
TEST(GcpDates, StatDateTime) {
  const Zone utc = Zone::utc();
  struct Case {
    std::string_view date, time, tenths;
    std::optional<std::string_view> want;
    const char* why;
  };
  const Case cases[] = {
      {"05MAR24", "13:45:07", "5", "2024-03-05T13:45:07.500000+00:00", "plain"},
      {"29FEB24", "23:59:59", "9", "2024-02-29T23:59:59.900000+00:00", "leap day"},
      {"31DEC69", "00:00:00", "0", "1969-12-31T00:00:00+00:00", "69 is 1969"},
      {"01JAN68", "00:00:00", "0", "2068-01-01T00:00:00+00:00", "68 is 2068"},
      {"05Mar24", "13:45:07", "5", "2024-03-05T13:45:07.500000+00:00", "any case of month"},
      {"00MAR24", "13:45:07", "5", std::nullopt, "day 0"},
      {"29FEB23", "13:45:07", "5", std::nullopt, "not a leap year"},
      {"05MAR24", "13:45:60", "5", std::nullopt, "second 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.want) {
      EXPECT_EQ(gcp::parse_stat_datetime(c.date, c.time, c.tenths, utc).isoformat(), *c.want);
    } else {
      EXPECT_THROW(gcp::parse_stat_datetime(c.date, c.time, c.tenths, utc), ValueError);
    }
  }
  // Two kinds of failure have different messages. 30FEB24 fits the format but names no real day,
  // while 05XYZ24 does not fit the format at all. The second message repeats date and time without
  // the tenths.
  EXPECT_THROW_MSG(gcp::parse_stat_datetime("30FEB24", "13:45:07", "5", utc), ValueError,
                   "day is out of range for month");
  EXPECT_THROW_MSG(gcp::parse_stat_datetime("05XYZ24", "13:45:07", "5", utc), ValueError,
                   "time data '05XYZ24 13:45:07' does not match format '%d%b%y %H:%M:%S'");
}

// On 10 March 2024 this zone jumps from 02:00 at -05:00 to 03:00 at -04:00, so 02:30 never occurs
// and keeps -05:00. On 3 November 01:30 occurs twice, and the earlier one, at -04:00, is chosen.
TEST(GcpDates, LocalTimesKeepTheirWallClock) {
  // Times are labelled, not converted: a skipped or repeated wall clock keeps its digits and takes
  // the offset in force before the change.
  const Zone eastern = load_zone("US/Eastern");
  struct Case {
    std::string_view text;
    std::string_view want;
    const char* why;
  };
  const Case cases[] = {
      {"10-Mar-2024 02:30:00", "2024-03-10T02:30:00-05:00", "skipped hour"},
      {"10-Mar-2024 03:30:00", "2024-03-10T03:30:00-04:00", "after the change"},
      {"03-Nov-2024 01:30:00", "2024-11-03T01:30:00-04:00", "repeated hour, first offset"},
      {"15-Jan-2024 12:00:00", "2024-01-15T12:00:00-05:00", "winter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Timestamp t = gcp::parse_train_history_datetime(c.text, eastern);
    EXPECT_EQ(t.isoformat(), c.want);
    // The zone itself must stay attached to the result, since an offset such as -05:00 does not
    // tell which zone it came from.
    EXPECT_EQ(t.zone()->name(), "US/Eastern");
  }
}

// The lists are compared as vectors, so a field that changes place fails as surely as one that is
// renamed. Note that the island speed stands before the average in a history row and after it in a
// move row.
TEST(GcpRecords, FieldsInDeclarationOrder) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(GCPEventRow::field_names(),
            (Names{"date_time", "card_slot", "entry_type", "entry_text"}));
  EXPECT_EQ(GCPStatRow::field_names(), (Names{"date_time", "message"}));
  EXPECT_EQ(GCPTrainHistoryRow::field_names(),
            (Names{"date_time", "track", "warn_time", "det_speed", "isl_speed", "avg_speed",
                   "isl_speed_2"}));
  EXPECT_EQ(GCPTrainMoveRow::field_names(),
            (Names{"date_time", "track", "warn_time", "move_type", "det_speed", "avg_speed",
                   "isl_speed", "route"}));
}

// Missing required fields raise an error, while missing optional ones stay empty. The first call
// also lacks warn_time, the speeds and route, yet only move_type is reported.
TEST(GcpRecords, BuildChecksAndConverts) {
  const Timestamp t = Timestamp::from_fields(2024, 3, 5, 13, 45, 7, 0, Zone::utc());
  EXPECT_THROW_MSG(GCPTrainMoveRow::build({{"date_time", t}, {"track", std::string("1")}}),
                   ValidationError,
                   "1 validation error for GCPTrainMoveRow\nmove_type\n  Field required");
  // Missing fields are gathered into one error in field order, and the heading counts them, with
  // "errors" in the plural from two on.
  EXPECT_THROW_MSG(GCPEventRow::build({{"date_time", t}, {"card_slot", std::string("x")}}),
                   ValidationError,
                   "2 validation errors for GCPEventRow\nentry_type\n  Field required\n"
                   "entry_text\n  Field required");

  GCPTrainHistoryRow bare = GCPTrainHistoryRow::build({{"date_time", t}});
  for (std::string_view name : GCPTrainHistoryRow::field_names()) {
    if (name == "date_time") continue;
    SCOPED_TRACE(std::string(name));
    // Reading a field by name gives a variant, and an absent value is held as monostate. Looping
    // over field_names brings a newly added field under this check too.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(bare.get(name)));
  }

  GCPTrainMoveRow row = GCPTrainMoveRow::build({{"date_time", t},
                                                {"track", std::string(" 007 ")},
                                                {"warn_time", std::string("TX-OFF")},
                                                {"move_type", std::string("")},
                                                {"det_speed", std::string("4.0")},
                                                {"unknown", std::string("ignored")}});
  // Number fields are converted from text: the blanks are stripped and the leading zeros do not
  // change the base, so " 007 " is 7.
  EXPECT_EQ(row.track, 7);
  // Text that is not a whole number empties the field and does not fail the row, so a status word
  // in a number column costs one value, not the record.
  EXPECT_EQ(row.warn_time, std::nullopt);
  // An empty string counts as present, so it satisfies the required field and is kept as it is.
  EXPECT_EQ(row.move_type, "");
  // "4.0" is not taken as a whole number, so the speed is empty and not 4.
  EXPECT_EQ(row.det_speed, std::nullopt);
  EXPECT_EQ(row.route, std::nullopt);
}

}  // namespace
}  // namespace marquetel
