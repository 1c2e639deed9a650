// GCPEventLog: header items, zone line, rule line and the fixed table columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "gcp_test_util.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/gcp_log.hpp"

namespace marquetel {
namespace {

using gcp_test::event_row;
using gcp_test::join;

// A line that starts the table in the tests below. Its column widths do not steer the reading:
// RuleLineNeedsFourEqualsAndTwoBlanks gets a row with a much shorter rule.
const std::string kRule =
    "====  =======================  ================  ================  ===========  =====";

std::vector<std::string> unrecognized(const Marquetel& log) {
  return log.unrecognized_lines().value_or(std::vector<std::string>{"<none>"});
}

TEST(GcpEventLog, EmptyTextGivesLocalEpochDefaults) {
  // Empty text is accepted, not refused: each getter has a default, and the times fall back to
  // 1970-01-01 in the log's zone, here UTC.
  GCPEventLog log("");
  EXPECT_EQ(log.crc(), "NONE");
  EXPECT_EQ(log.checksum(), "NONE");
  EXPECT_EQ(log.timezone().name(), "UTC");
  EXPECT_TRUE(log.rows().empty());
  EXPECT_TRUE(log.site_info().empty());
  EXPECT_TRUE(log.software_info().empty());
  EXPECT_EQ(log.report_period().first.isoformat(), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(log.report_period().second.isoformat(), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(log.log_pulled_on().isoformat(), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(unrecognized(log), std::vector<std::string>{});
}

TEST(GcpEventLog, ZoneFromFirstTimeZoneLineInKeyValueForm) {
  struct Case {
    std::string text;
    std::string_view zone;
    const char* why;
  };
  // The first line that has both the words and a key-value form settles the zone. In the CST row
  // that line names no known zone, so the result is UTC and the later Central is not consulted. A
  // candidate without a colon does not settle anything, so the search goes on to Pacific.
  const Case cases[] = {
      {join({"Time Zone       : Central"}), "US/Central", "plain"},
      {join({"TIME ZONE: eastern"}), "US/Eastern", "any case of key and value"},
      {join({"Time Zone Central", "Unit time zone = local : Pacific"}), "US/Pacific",
       "a candidate without a colon is passed over"},
      {join({"Time Zone : CST", "Time Zone : Central"}), "UTC", "an unknown name still decides"},
      {join({"Timezone : Central"}), "UTC", "one word is no candidate"},
      {join({"Site Information", "====", "Unit Time Zone : Mountain"}), "US/Mountain",
       "inside a block"},
      {join({kRule, "Time Zone : Eastern"}), "US/Eastern", "below the rule too"},
      {join({"Log pulled on 01-Jul-2024 12:00:00", "Time Zone : Eastern"}), "US/Eastern",
       "zone applies to header times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GCPEventLog log(c.text);
    EXPECT_EQ(log.timezone().name(), c.zone);
    // Most of these texts have no pull time, so the default is checked here: it too must carry the
    // log's zone, or the dereference would fail.
    EXPECT_EQ(log.log_pulled_on().zone()->name(), c.zone);
  }
  GCPEventLog log(join({"Log pulled on 01-Jul-2024 12:00:00", "Time Zone : Eastern"}));
  // The zone line stands below the pull time and still gives it -04:00, so the zone has to be
  // known before header times are built.
  EXPECT_EQ(log.log_pulled_on().isoformat(), "2024-07-01T12:00:00-04:00");
}

TEST(GcpEventLog, HeaderBlocksPeriodAndPullTime) {
  // The second "Site Information" has no line of equals signs under it and still opens a block.
  // Inside a block a "From" line is an ordinary pair; after a blank line has closed the block, the
  // same kind of line sets the report period.
  GCPEventLog log(join({
      "Log pulled on   12-Mar-2024 08:15:00",
      "Site Information",
      "================",
      "Site Name   : MAIN ST XING",
      "Non-Vital Software",  // the line that ends a block is still a heading
      "==================",
      "Version     : 5.2.1",
      "From        : 01-Mar-2024 00:00:00",  // right after the last pair: joins the block
      "",
      "Site Information",
      "Mile Post   : 12.34",  // a later block replaces the earlier one whole
      "",
      " From       : garbage",  // indented: no period line
      "From the unit",          // no key-value form: ignored
      "Total Entries : 57",     // begins with "To" but is no "To" line
      "From        : 02-Mar-2024 00:00:00",
      "To          : 12-Mar-2024 08:15:00",
      "Loose Key   : stored nowhere",
  }));
  EXPECT_EQ(log.log_pulled_on().isoformat(), "2024-03-12T08:15:00+00:00");
  // Site Name from the first block is gone, since the maps are replaced and not merged.
  EXPECT_EQ(log.site_info(), (GCPInfoMap{{"Mile Post", "12.34"}}));
  EXPECT_EQ(log.software_info(),
            (GCPInfoMap{{"Version", "5.2.1"}, {"From", "01-Mar-2024 00:00:00"}}));
  // The start is 2 March, not 1 March, because the earlier "From" went to the software block.
  EXPECT_EQ(log.report_period().first.isoformat(), "2024-03-02T00:00:00+00:00");
  EXPECT_EQ(log.report_period().second.isoformat(), "2024-03-12T08:15:00+00:00");
  EXPECT_TRUE(log.rows().empty());
}

TEST(GcpEventLog, HalfAPeriodIsNoPeriod) {
  GCPEventLog log(join({"Time Zone : Central", "From : 01-Mar-2024 00:00:00"}));
  // The lone start date is dropped and both ends take the default. That default is midnight on the
  // wall clock of the log's zone, hence -06:00, and not the UTC epoch converted to Central.
  EXPECT_EQ(log.report_period().first.isoformat(), "1970-01-01T00:00:00-06:00");
  EXPECT_EQ(log.report_period().second.isoformat(), "1970-01-01T00:00:00-06:00");
}

TEST(GcpEventLog, UnreadableHeaderDateFailsTheLog) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Whatever follows "Log pulled on" is read as the date, so a colon there spoils it. A bad "From"
  // fails even without a "To", although half a period would not be used. In the last text the
  // blank line matters: without it "To" would join the site block and its two-digit year would not
  // be read as a date.
  const Case cases[] = {
      {join({"Log pulled on: 12-Mar-2024 08:15:00"}),
       "time data ': 12-Mar-2024 08:15:00' does not match format '%d-%b-%Y %H:%M:%S'"},
      {join({"Log pulled on"}), "time data '' does not match format '%d-%b-%Y %H:%M:%S'"},
      {join({"From : 31-Feb-2024 00:00:00"}), "day is out of range for month"},
      {join({"To   :   "}), "time data '' does not match format '%d-%b-%Y %H:%M:%S'"},
      {join({"Site Information", "A : 1", "", "To : 12-Mar-24 08:15:00"}),
       "time data '12-Mar-24 08:15:00' does not match format '%d-%b-%Y %H:%M:%S'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The constructor does the parsing, so a failure leaves no partly filled log.
    EXPECT_THROW_MSG(GCPEventLog log(c.text), ValueError, c.message);
  }
}

TEST(GcpEventLog, RuleLineNeedsFourEqualsAndTwoBlanks) {
  const std::string row = event_row("05-Mar-2024 13:45:07.25");
  // A line of equals signs without a gap is what underlines header headings, so it must not start
  // the table. The next two lines fail for having three signs and for being indented.
  EXPECT_TRUE(GCPEventLog(join({"==========", row})).rows().empty());
  EXPECT_TRUE(GCPEventLog(join({"=== ===  ===", row})).rows().empty());
  EXPECT_TRUE(GCPEventLog(join({" ====  ====", row})).rows().empty());
  // The shortest form that works: four signs, two blanks, then more signs of any number.
  EXPECT_EQ(GCPEventLog(join({"====  ===", row})).rows().size(), 1u);
  // Without a rule everything is header: nothing is unrecognized either.
  GCPEventLog no_rule(join({row, "garbage"}));
  // Only lines below a rule can be unrecognized, so even "garbage" is not listed.
  EXPECT_EQ(unrecognized(no_rule), std::vector<std::string>{});
}

TEST(GcpEventLog, TableLinesByColumn) {
  struct Case {
    std::string line;
    bool is_row;
    std::string date_time, card_slot, entry_type, entry_text;
    const char* why;
  };
  // The resize makes the line exactly 86 characters, so its last index is 85. The entry text
  // starts at index 86, which is where the X of the next row lands; the blank after it is trimmed.
  std::string l86 = event_row("07-Mar-2024 10:00:00.00", "Slot 5", "CLEAR", "");
  l86.resize(86, ' ');
  std::string non_ascii = event_row("05-Mar-2024 13:45:07.25");
  // The replacement has the same four characters but five bytes, so byte-based columns would shift
  // by one from here on. It relies on event_row putting "MAIN" in the line; without it, replace
  // would throw out_of_range.
  non_ascii.replace(non_ascii.find("MAIN"), 4, "CÔTE");
  // The date-time must start at character 6, after a four-character code and two blanks. The
  // misplaced variants keep the 23-character width, so the other columns stay aligned and the date
  // alone decides. A fraction of .25 becomes 250000 microseconds.
  const Case cases[] = {
      {event_row("05-Mar-2024 13:45:07.25"), true, "2024-03-05T13:45:07.250000+00:00", "Track 1",
       "ALARM", "Island", "all columns"},
      {event_row("05-mar-2024 13:45:07.25"), true, "2024-03-05T13:45:07.250000+00:00", "Track 1",
       "ALARM", "Island", "month in lower case"},
      {"3F2D  06-Mar-2024 09:00:00.50", true, "2024-03-06T09:00:00.500000+00:00", "", "", "",
       "nothing after the date-time"},
      {l86, true, "2024-03-07T10:00:00+00:00", "Slot 5", "CLEAR", "", "86 characters: no text"},
      {l86 + "X ", true, "2024-03-07T10:00:00+00:00", "Slot 5", "CLEAR", "X",
       "87 characters and more: text"},
      {non_ascii, true, "2024-03-05T13:45:07.250000+00:00", "Track 1", "ALARM", "Island",
       "columns count characters, not bytes"},
      {event_row(" 05-Mar-2024 13:45:07.2"), false, "", "", "", "", "one column late"},
      {"3F2A 05-Mar-2024 13:45:07.25", false, "", "", "", "", "one column early"},
      {event_row("05-Mar-2024  13:45:07.2"), false, "", "", "", "", "two blanks inside"},
      {event_row("31-Feb-2024 13:45:07.25"), false, "", "", "", "", "no such day"},
      {"CRC   Date/Time               Equipment", false, "", "", "", "", "repeated heading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GCPEventLog log(join({kRule, c.line}));
    // A refused table line is kept word for word and the log still builds. 31 February shows the
    // contrast with the header, where the same date makes the constructor throw.
    if (!c.is_row) {
      EXPECT_TRUE(log.rows().empty());
      EXPECT_EQ(unrecognized(log), std::vector<std::string>{c.line});
      continue;
    }
    // An assertion and not an expectation, because rows()[0] below would read past the end of an
    // empty list.
    ASSERT_EQ(log.rows().size(), 1u);
    const GCPEventRow& r = log.rows()[0];
    EXPECT_EQ(r.date_time.isoformat(), c.date_time);
    EXPECT_EQ(r.card_slot, c.card_slot);
    EXPECT_EQ(r.entry_type, c.entry_type);
    EXPECT_EQ(r.entry_text, c.entry_text);
    // A line that became a row must not be listed as unrecognized as well.
    EXPECT_EQ(unrecognized(log), std::vector<std::string>{});
  }
}

TEST(GcpEventLog, RowsKeepFileOrderAndBlankLinesAreSkipped) {
  // The line of blank, tab and no-break space counts as blank, so it is neither a row nor
  // unrecognized. The footer comes after valid rows and is listed without ending the log in an
  // error.
  GCPEventLog log(join({kRule, event_row("07-Mar-2024 10:00:00.00"), "", " \t\u00a0",
                        event_row("05-Mar-2024 10:00:00.00"), "footer"}));
  ASSERT_EQ(log.rows().size(), 2u);
  // The 7th comes before the 5th as in the text: rows are not sorted by time.
  EXPECT_EQ(log.rows()[0].date_time.day(), 7);
  EXPECT_EQ(log.rows()[1].date_time.day(), 5);
  EXPECT_EQ(unrecognized(log), std::vector<std::string>{"footer"});
}

}  // namespace
}  // namespace marquetel
