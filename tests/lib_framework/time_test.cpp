// Zones, timestamps, the pre-transition rule for local times and the strptime-style reader.
#include "marquetel/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "marquetel/errors.hpp"

namespace marquetel {
namespace {

// cctz carries fields that are out of range, so cs(2024, 2, 30) would silently become 1 March;
// pass real dates only.
cctz::civil_second cs(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return cctz::civil_second(y, mo, d, h, mi, s);
}

// Every zone name the library can produce: the IXS fixed zones, the US zones and UTC. A missing
// tzdata link (US/* moved to tzdata-legacy on newer Debian) must show up here, not in a parser.
TEST(Zone, EveryNameTheLibraryProducesLoads) {
  std::vector<std::string> names = {"UTC",        "Etc/GMT+0",   "US/Eastern",
                                    "US/Central", "US/Mountain", "US/Pacific"};
  for (int n = -14; n <= 12; ++n) {
    if (n == 0) continue;
    // The sign is written by hand because to_string gives no plus; the number is made positive
    // first, so -14 gives "Etc/GMT-14" and not a double minus.
    names.push_back(std::string("Etc/GMT") + (n > 0 ? "+" : "-") + std::to_string(n < 0 ? -n : n));
  }
  // Six names above plus 26 from the loop (27 values from -14 to 12, without 0). The check stops a
  // changed bound from quietly testing fewer zones.
  ASSERT_EQ(names.size(), 32u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Zone z = load_zone(name);
    // The zone keeps the name it was asked for, not the name a link points to.
    EXPECT_EQ(z.name(), name);
  }
  // The fixed zones really are fixed at the reversed offset.
  EXPECT_EQ(Timestamp(cs(2024, 7, 1, 12), 0, load_zone("Etc/GMT+5")).utc_offset_seconds(),
            -5 * 3600);
  // Names with a minus lie east of Greenwich, so this one is ahead of UTC by 50400 seconds.
  EXPECT_EQ(Timestamp(cs(2024, 1, 1, 12), 0, load_zone("Etc/GMT-14")).utc_offset_seconds(),
            14 * 3600);
}

TEST(Zone, UnknownNamesThrowInsteadOfFallingBackToUtc) {
  // +13 and -15 are one step outside the range loaded above. The name with a trailing blank shows
  // that names are not trimmed before the lookup.
  for (const char* name : {"Etc/GMT+13", "Etc/GMT-15", "Mars/Olympus_Mons", "US/Eastern ", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW_MSG(load_zone(name), ZoneNotFoundError,
                     std::string("No time zone found with key ") + name);
  }
}

TEST(LocalToUtc, UsesTheOffsetInForceBeforeATransition) {
  struct Case {
    const char* zone;
    cctz::civil_second local;
    const char* utc;
    const char* why;
  };
  // For the skipped 02:30 the old offset of -5 gives 07:30 UTC, half an hour after the change at
  // 07:00. The repeated 01:30 is taken at -4, giving 05:30; the second occurrence would be 06:30.
  const std::vector<Case> cases = {
      {"US/Eastern", cs(2024, 3, 10, 2, 30), "2024-03-10T07:30:00+00:00",
       "skipped hour: pre-change offset -5, not the transition instant"},
      {"US/Eastern", cs(2024, 3, 10, 3, 0), "2024-03-10T07:00:00+00:00",
       "first valid time after the gap"},
      {"US/Eastern", cs(2024, 11, 3, 1, 30), "2024-11-03T05:30:00+00:00",
       "repeated hour: first occurrence"},
      {"US/Eastern", cs(2024, 11, 3, 2, 0), "2024-11-03T07:00:00+00:00", "after the repeat"},
      {"US/Pacific", cs(2024, 7, 1, 12), "2024-07-01T19:00:00+00:00", "summer time"},
      {"Etc/GMT+5", cs(1999, 12, 31, 23, 59, 59), "2000-01-01T04:59:59+00:00",
       "fixed zone across a year end"},
      {"UTC", cs(2024, 2, 29), "2024-02-29T00:00:00+00:00", "UTC unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(local_to_utc(c.local, 0, load_zone(c.zone)).isoformat(), c.utc);
  }
  // The second argument is in microseconds, so 250 prints as .000250 and is carried over unchanged
  // by the zone shift.
  EXPECT_EQ(local_to_utc(cs(2024, 1, 1), 250, load_zone("US/Central")).isoformat(),
            "2024-01-01T06:00:00.000250+00:00");
}

TEST(Timestamp, IsoformatLikePython) {
  const Zone eastern = load_zone("US/Eastern");
  struct Case {
    Timestamp t;
    const char* iso;
  };
  // A fraction is printed only when it is not zero, and then with six digits. An offset appears
  // only on a time with a zone. The skipped 02:30 keeps its wall clock and prints -05:00, in line
  // with local_to_utc.
  const std::vector<Case> cases = {
      {Timestamp(cs(2024, 1, 2, 3, 4, 5)), "2024-01-02T03:04:05"},
      {Timestamp(cs(2024, 1, 2, 3, 4, 5), 7), "2024-01-02T03:04:05.000007"},
      {Timestamp(cs(2024, 1, 2, 3, 4, 5), 500000, Zone::utc()), "2024-01-02T03:04:05.500000+00:00"},
      {Timestamp(cs(2024, 1, 2), 0, eastern), "2024-01-02T00:00:00-05:00"},
      {Timestamp(cs(2024, 7, 2), 0, eastern), "2024-07-02T00:00:00-04:00"},
      {Timestamp(cs(2024, 3, 10, 2, 30), 0, eastern), "2024-03-10T02:30:00-05:00"},
      {Timestamp(cs(2024, 1, 1), 0, load_zone("Etc/GMT-14")), "2024-01-01T00:00:00+14:00"},
      {Timestamp(cs(1, 1, 1)), "0001-01-01T00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(c.t.isoformat(), c.iso);
  }
}

TEST(Timestamp, AwareComparison) {
  const Zone eastern = load_zone("US/Eastern");
  const Zone utc = Zone::utc();
  // Different zones: by instant.
  EXPECT_EQ(Timestamp(cs(2024, 1, 1, 12), 0, eastern), Timestamp(cs(2024, 1, 1, 17), 0, utc));
  // Noon Eastern is 17:00 UTC, so 16:00 UTC comes first although its wall clock shows the later
  // hour.
  EXPECT_LT(Timestamp(cs(2024, 1, 1, 16), 0, utc), Timestamp(cs(2024, 1, 1, 12), 0, eastern));
  // Same zone: by wall clock, even across the repeated hour.
  EXPECT_LT(Timestamp(cs(2024, 11, 3, 1, 0), 0, eastern),
            Timestamp(cs(2024, 11, 3, 1, 30), 0, eastern));
  // Naive and aware are never equal, and cannot be ordered.
  const Timestamp naive(cs(2024, 1, 1, 17));
  // The wall clocks are equal here, so the missing zone alone makes the two differ. Equality
  // answers quietly where ordering throws.
  EXPECT_NE(naive, Timestamp(cs(2024, 1, 1, 17), 0, utc));
  EXPECT_THROW_MSG((void)(naive < Timestamp(cs(2024, 1, 1, 17), 0, utc)), TypeError,
                   "can't compare offset-naive and offset-aware datetimes");
}

TEST(ParseDatetime, AcceptedForms) {
  struct Case {
    const char* text;
    const char* format;
    const char* iso;
  };
  // Fields that the format lacks come from 1900-01-01 at midnight. Two-digit years up to 68 fall
  // in the 2000s and from 69 in the 1900s. A fraction is filled up on the right, so .5 is 500000
  // microseconds and .05 is 50000. 12 am is hour 0 while 12 pm stays 12, and day 032 is 1
  // February, one past the 31 days of January.
  const std::vector<Case> cases = {
      {"12-31-99 23:59:59", "%m-%d-%y %H:%M:%S", "1999-12-31T23:59:59"},
      {"1-5-24 1:2:3", "%m-%d-%y %H:%M:%S", "2024-01-05T01:02:03"},
      {"01- 5-24 01:02:03", "%m-%d-%y %H:%M:%S", "2024-01-05T01:02:03"},
      {"01-01-68 00:00:00", "%m-%d-%y %H:%M:%S", "2068-01-01T00:00:00"},
      {"01-01-69 00:00:00", "%m-%d-%y %H:%M:%S", "1969-01-01T00:00:00"},
      {"02-29-24 10:00:00", "%m-%d-%y %H:%M:%S", "2024-02-29T10:00:00"},
      {"01-02-24 \t 03:04:05", "%m-%d-%y %H:%M:%S", "2024-01-02T03:04:05"},
      {"05jAn24", "%d%b%y", "2024-01-05T00:00:00"},
      {"12:30 am", "%I:%M %p", "1900-01-01T00:30:00"},
      {"12:30 PM", "%I:%M %p", "1900-01-01T12:30:00"},
      {"01:00:00.5", "%H:%M:%S.%f", "1900-01-01T01:00:00.500000"},
      {"2024/07/01", "%Y/%m/%d", "2024-07-01T00:00:00"},
      {"01:00:00.05", "%H:%M:%S.%f", "1900-01-01T01:00:00.050000"},
      {"01:00:00.123456", "%H:%M:%S.%f", "1900-01-01T01:00:00.123456"},
      {"03 sEPTEMBER 2021 07:08:09 Pm", "%d %B %Y %I:%M:%S %p", "2021-09-03T19:08:09"},
      {"2021 032", "%Y %j", "2021-02-01T00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_datetime(c.text, c.format).isoformat(), c.iso);
    // A format compiled once reads every text the same way.
    EXPECT_EQ(DateTimeFormat(c.format).parse(c.text).isoformat(), c.iso);
  }
}

TEST(ParseDatetime, RefusedForms) {
  struct Case {
    const char* text;
    const char* message;
  };
  const char* fmt = "%m-%d-%y %H:%M:%S";
  // The message depends on how far the reading gets. Hour 24 and month 13 do not match their
  // directives, so the whole text is refused; second 60 and 30 February match and fail a later
  // range check. In 12-31-2024 %y takes only 20, and the next 2 is not the blank the format wants.
  // Leftover text is quoted with its leading blank, hence the two spaces before X.
  const std::vector<Case> cases = {
      {"02-30-24 10:00:00", "day is out of range for month"},
      {"02-29-23 10:00:00", "day is out of range for month"},
      {"12-31-24 24:00:00",
       "time data '12-31-24 24:00:00' does not match format '%m-%d-%y %H:%M:%S'"},
      {"12-31-24 23:59:60", "second must be in 0..59"},
      {"12-31-24 23:59:59 X", "unconverted data remains:  X"},
      {"12-31-2024 23:59:59",
       "time data '12-31-2024 23:59:59' does not match format '%m-%d-%y %H:%M:%S'"},
      {"13-01-24 00:00:00",
       "time data '13-01-24 00:00:00' does not match format '%m-%d-%y %H:%M:%S'"},
      {"", "time data '' does not match format '%m-%d-%y %H:%M:%S'"},
  };
  // One object serves the whole loop, so a refused text must not affect the next parse.
  const DateTimeFormat compiled(fmt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW_MSG(parse_datetime(c.text, fmt), ValueError, c.message);
    EXPECT_THROW_MSG(compiled.parse(c.text), ValueError, c.message);
  }
  // A bad directive is reported when the format is compiled, before there is a text to read.
  EXPECT_THROW_MSG(DateTimeFormat("%m-%Q"), ValueError, "'Q' is a bad directive in format '%m-%Q'");
  // The text "1" does not fit the format either, yet the error names the directive: the format is
  // checked first.
  EXPECT_THROW_MSG(parse_datetime("1", "%m-%Q"), ValueError,
                   "'Q' is a bad directive in format '%m-%Q'");
}

}  // namespace
}  // namespace marquetel
