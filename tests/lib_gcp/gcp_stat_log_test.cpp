// GCPStatLog: the row shape, the message rule, END OF BUFFER and whole-log failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "gcp_test_util.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/gcp_log.hpp"

namespace marquetel {
namespace {

using gcp_test::join;

// A row is three hexadecimal digits, a date, a time with tenths, two white-space characters and a
// message of at least one character. With three blanks after the tenths, two separate and the
// third opens the message, giving " XR1". With five and no text, one blank is kept as the message
// and the rest is trimmed.
TEST(GcpStatLog, OneLineEach) {
  struct Case {
    std::string line;
    std::optional<std::string> message;  // empty: the line is unrecognized
    // Left empty in the cases without a row, where it is not compared.
    std::string date_time;
    const char* why;
  };
  const Case cases[] = {
      {"1A3 05MAR24 13:45:07.5  XR1 OFF", "XR1 OFF", "2024-03-05T13:45:07.500000+00:00", "plain"},
      {"1a3\t05MAR24\t\t13:45:07.5\t\tXR1 ON", "XR1 ON", "2024-03-05T13:45:07.500000+00:00",
       "tabs for every separator"},
      {"1A3 05MAR24 13:45:07.5   XR1", " XR1", "2024-03-05T13:45:07.500000+00:00",
       "a third blank starts the message"},
      {"1A3 05MAR24 13:45:07.5  XR1 \t\u00a0 ", "XR1", "2024-03-05T13:45:07.500000+00:00",
       "trailing white space, NBSP too, is not message"},
      {"1A3 05MAR24 13:45:07.5     ", " ", "2024-03-05T13:45:07.500000+00:00",
       "a white-space tail of three gives its first character"},
      {"1A3 05MAR24 13:45:07.5  a  b", "a  b", "2024-03-05T13:45:07.500000+00:00",
       "inner blanks stay"},
      {"FFF 31DEC69 23:59:59.9  y", "y", "1969-12-31T23:59:59.900000+00:00", "year 69"},
      {"1A3 05MAR24 13:45:07.5 XR1", std::nullopt, "", "one blank before the message"},
      {"1A3 05MAR24 13:45:07.5  ", std::nullopt, "", "a white-space tail of two"},
      {" 1A3 05MAR24 13:45:07.5  XR1", std::nullopt, "", "indented"},
      {"1A3 05Mar24 13:45:07.5  XR1", std::nullopt, "", "month not in capitals"},
      {"1G3 05MAR24 13:45:07.5  XR1", std::nullopt, "", "not hexadecimal"},
      {"1A3 05MAR24 13:45:07  XR1", std::nullopt, "", "no tenths"},
      {"GCP STAT LOG", std::nullopt, "", "a title"},
      {"END OF BUFFER.", std::nullopt, "", "more than END OF BUFFER"},
      {"end of buffer", std::nullopt, "", "END OF BUFFER has case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GCPStatLog log(c.line);
    if (!c.message) {
      EXPECT_TRUE(log.rows().empty());
      // The line is kept exactly as written, with its indent or trailing blanks.
      EXPECT_EQ(log.unrecognized_lines(), std::vector<std::string>{c.line});
      continue;
    }
    ASSERT_EQ(log.rows().size(), 1u);
    EXPECT_EQ(log.rows()[0].message, *c.message);
    EXPECT_EQ(log.rows()[0].date_time.isoformat(), c.date_time);
    EXPECT_EQ(log.unrecognized_lines(), std::vector<std::string>{});
  }
}

// The marker is recognized with white space around it, and nothing below it is looked at. The
// 30FEB24 row would otherwise throw and fail the whole log.
TEST(GcpStatLog, EndOfBufferStopsReading) {
  GCPStatLog log(join({
      "",
      "STAT LOG",
      "1A3 05MAR24 13:45:07.5  first",
      "   ",
      "1A3 05MAR24 13:45:07.4  second",
      " \tEND OF BUFFER  ",
      "1A3 05MAR24 13:45:07.3  after the end",
      "1A3 30FEB24 13:45:07.3  impossible, but after the end",
      "garbage",
  }));
  // Rows stay in file order, unlike those of the train history log, which come out reversed.
  ASSERT_EQ(log.rows().size(), 2u);
  EXPECT_EQ(log.rows()[0].message, "first");
  EXPECT_EQ(log.rows()[1].message, "second");
  // Blank lines are dropped without being reported, so the title is all that remains.
  EXPECT_EQ(log.unrecognized_lines(), std::vector<std::string>{"STAT LOG"});
  EXPECT_EQ(log.timezone().name(), "UTC");
  EXPECT_EQ(log.crc(), "NONE");
}

// A form feed counts as white space, so a line holding just that is blank too.
TEST(GcpStatLog, EmptyOrBlankTextGivesNothing) {
  for (std::string_view text : {"", "\n\n", "  \n\t\n\f"}) {
    GCPStatLog log(text);
    EXPECT_TRUE(log.rows().empty());
    EXPECT_EQ(log.unrecognized_lines(), std::vector<std::string>{});
  }
}

// A line with the shape of a row but an impossible date throws from the constructor, so the good
// row before it is lost as well. The train history log differs: there such a line goes to the
// unrecognized ones. The messages are those of parse_stat_datetime, and day 00 counts as not
// fitting the format, while day 30 in February fits it and fails later.
TEST(GcpStatLog, RowShapeWithImpossibleDateFailsTheLog) {
  struct Case {
    std::string_view line;
    std::string_view message;
  };
  const Case cases[] = {
      {"1A3 30FEB24 13:45:07.5  XR1", "day is out of range for month"},
      {"1A3 05XYZ24 13:45:07.5  XR1",
       "time data '05XYZ24 13:45:07' does not match format '%d%b%y %H:%M:%S'"},
      {"1A3 00MAR24 13:45:07.5  XR1",
       "time data '00MAR24 13:45:07' does not match format '%d%b%y %H:%M:%S'"},
      {"1A3 05MAR24 25:00:00.5  XR1",
       "time data '05MAR24 25:00:00' does not match format '%d%b%y %H:%M:%S'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    std::string text = join({"1A3 05MAR24 13:45:07.5  good row", std::string(c.line)});
    EXPECT_THROW_MSG(GCPStatLog log(text), ValueError, std::string(c.message));
  }
}

}  // namespace
}  // namespace marquetel
