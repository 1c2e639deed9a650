// GCPTrainHistoryLog: header and creation time, zone, table start, merging of paired lines,
// reversal and used columns.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "gcp_test_util.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/gcp_log.hpp"

namespace marquetel {
namespace {

using gcp_test::history_row;

// A line like this marks where the table starts, and the line right below it is passed over
// unread.
const char* const kHeading = "Date/Time            Trk  Warn Time(s)    Det Speed   Isl Speed";

// Builds a full log around the table lines. The dashes fill the place under the heading that the
// reader skips; without them the first table line would be lost. With Central as the zone, rows of
// 11 March 2024 read as -05:00.
std::string history(const std::vector<std::string>& table, std::string zone = "Central") {
  std::string text =
      "Site Name:      MAIN ST XING\n"
      "Creation Date:  Mon Mar 11 2024\n"
      "Creation Time:  2:05:09 PM " +
      zone +
      "\n"
      "Train History Log (All Moves)\n" +
      kHeading + "\n" + std::string(20, '-') + "\n";
  for (const auto& l : table) text += l + "\n";
  return text;
}

// "<time> t<track> i<isl>/<isl_2>" per record, in output order.
std::vector<std::string> summary(const GCPTrainHistoryLog& log) {
  std::vector<std::string> out;
  // An absent speed prints as "-", so it cannot be confused with a speed of 0.
  auto num = [](const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  // Dropping 11 characters removes the date and the T, so "2024-03-11T13:58:12-05:00" becomes
  // "13:58:12-05:00".
  for (const auto& r : log.rows())
    out.push_back(r.date_time.isoformat().substr(11) + " t" + num(r.track) + " i" +
                  num(r.isl_speed) + "/" + num(r.isl_speed_2));
  return out;
}

// Without any text the accessors still have answers: UTC, and midnight of 1 January 1970 as
// creation time. Date, track and warning time count as used even when there are no rows.
TEST(GcpTrainHistoryLog, EmptyText) {
  GCPTrainHistoryLog log("");
  EXPECT_TRUE(log.rows().empty());
  EXPECT_EQ(log.unrecognized_lines(), std::vector<std::string>{});
  EXPECT_TRUE(log.site_info().empty());
  EXPECT_EQ(log.timezone().name(), "UTC");
  EXPECT_EQ(log.creation_datetime().isoformat(), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(log.used_columns(), (std::set<std::string>{"date_time", "track", "warn_time"}));
  EXPECT_EQ(log.unused_columns(),
            (std::set<std::string>{"det_speed", "isl_speed", "avg_speed", "isl_speed_2"}));
}

// Neighbouring rows with the same time and track become one record: the island speed of the upper
// row goes to isl_speed and that of the lower row to isl_speed_2. Merging runs from the top before
// the list is reversed; the other order would swap the two speeds and pair three equal rows
// differently.
TEST(GcpTrainHistoryLog, PairedLinesMergeThenReverse) {
  struct Case {
    std::vector<std::string> table;
    std::vector<std::string> records;
    const char* why;
  };
  // With speeds 44, 41 and 40, the first two pair up and 40 stays alone, then the reversal puts 40
  // in front. Tracks "01" and "1" both print as t1 but do not pair, because the text is compared
  // and not the number. In the last case 03:30 at -05:00 and 02:30 at -06:00 are both 08:30 UTC,
  // so comparing instants would wrongly merge them.
  const Case cases[] = {
      {{history_row("11-Mar-2024 13:58:12", "1", "44"),
        history_row("11-Mar-2024 13:58:12", "1", "41")},
       {"13:58:12-05:00 t1 i44/41"},
       "same time and track: one record"},
      {{history_row("11-Mar-2024 13:58:12", "1", "44"),
        history_row("11-Mar-2024 13:58:12", "2", "41")},
       {"13:58:12-05:00 t2 i41/-", "13:58:12-05:00 t1 i44/-"},
       "other track: two records, oldest first"},
      {{history_row("11-Mar-2024 13:58:12", "01", "44"),
        history_row("11-Mar-2024 13:58:12", "1", "41")},
       {"13:58:12-05:00 t1 i41/-", "13:58:12-05:00 t1 i44/-"},
       "tracks compare as written"},
      {{history_row("11-Mar-2024 13:58:12", "1", "44"),
        history_row("11-Mar-2024 13:58:12", "1", "41"),
        history_row("11-Mar-2024 13:58:12", "1", "40")},
       {"13:58:12-05:00 t1 i40/-", "13:58:12-05:00 t1 i44/41"},
       "three alike: a pair from the top, then one"},
      {{history_row("11-Mar-2024 13:58:12", "1", "44"), "", "--- page 2 ---",
        history_row("11-Mar-2024 13:58:12", "1", "41")},
       {"13:58:12-05:00 t1 i44/41"},
       "blank and unrecognized lines between do not part a pair"},
      {{history_row("10-Mar-2024 03:30:00", "1", "44"),
        history_row("10-Mar-2024 02:30:00", "1", "41")},
       {"02:30:00-06:00 t1 i41/-", "03:30:00-05:00 t1 i44/-"},
       "same instant, other wall clock: no pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GCPTrainHistoryLog log(history(c.table));
    EXPECT_EQ(summary(log), c.records);
  }
}

// A line that cannot be read as a row is set aside and the rest of the log is still parsed. The
// day needs two digits here, although parse_train_history_datetime alone accepts one; the padding
// in history_row keeps the later columns in place, so the short day is what makes that line fail.
TEST(GcpTrainHistoryLog, TableLines) {
  GCPTrainHistoryLog log(history({
      history_row("11-Mar-2024 13:00:00", "1"),
      history_row("15-Abc-2024 13:00:00", "1"),
      history_row("31-Feb-2024 13:00:00", "1"),
      " " + history_row("11-Mar-2024 12:00:00", "1"),
      history_row("1-Mar-2024 12:00:00", "1"),
      "   ",
      history_row("11-Mar-2024 11:00:00", "1"),
  }));
  EXPECT_EQ(summary(log),
            (std::vector<std::string>{"11:00:00-05:00 t1 i40/-", "13:00:00-05:00 t1 i40/-"}));
  // These keep file order; the reversal applies to the rows alone.
  EXPECT_EQ(log.unrecognized_lines(),
            (std::vector<std::string>{history_row("15-Abc-2024 13:00:00", "1"),
                                      history_row("31-Feb-2024 13:00:00", "1"),
                                      " " + history_row("11-Mar-2024 12:00:00", "1"),
                                      history_row("1-Mar-2024 12:00:00", "1")}));
}

// The line below the heading is taken for the underline without a look at its content, so the
// 13:00 row is neither a record nor an unrecognized line.
TEST(GcpTrainHistoryLog, RowUnderTheHeadingIsSkipped) {
  GCPTrainHistoryLog log(std::string(kHeading) + "\n" + history_row("11-Mar-2024 13:00:00", "1") +
                         "\n" + history_row("11-Mar-2024 12:00:00", "2") + "\n");
  EXPECT_EQ(summary(log), std::vector<std::string>{"12:00:00+00:00 t2 i40/-"});
  EXPECT_EQ(log.unrecognized_lines(), std::vector<std::string>{});
}

TEST(GcpTrainHistoryLog, WithoutHeadingOrTitle) {
  // No "Date/Time" heading: every line is a table line. No title: every line is a header line.
  const std::string row = history_row("15-Jan-2024 14:30:00", "1");
  GCPTrainHistoryLog log("Site Name: X\n" + row + "\n");
  EXPECT_EQ(log.unrecognized_lines(), std::vector<std::string>{"Site Name: X"});
  EXPECT_EQ(summary(log), std::vector<std::string>{"14:30:00+00:00 t1 i40/-"});
  // The row is read twice, once as a header pair and once as a record. As a pair it splits at its
  // first colon, at index 14 inside the time, so the key is "15-Jan-2024 14" and the value starts
  // at index 15.
  ASSERT_EQ(log.site_info().size(), 2u);
  EXPECT_EQ(log.site_info()[1].first, "15-Jan-2024 14");
  EXPECT_EQ(log.site_info()[1].second, row.substr(15));
}

// The weekday is dropped from the date and the time is searched for within its line. 12 AM becomes
// hour 0 and 12 PM stays 12. When the date has too few words or no time is found, the result is
// midnight of 1 January 1970 as a wall clock in the log's own zone, hence -06:00 and not the UTC
// instant.
TEST(GcpTrainHistoryLog, CreationDateTime) {
  struct Case {
    std::string date, time;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {"Mon Mar 11 2024", "2:05:09 PM Central", "2024-03-11T14:05:09-05:00", "PM"},
      {"Mon Mar 11 2024", "12:05:09 am Central", "2024-03-11T00:05:09-05:00", "12 AM"},
      {"Mon Mar 11 2024", "12:05:09 Pm Central", "2024-03-11T12:05:09-05:00", "12 PM"},
      {"Mon Mar 11 2024", "09:05:09 AM Central", "2024-03-11T09:05:09-05:00", "AM"},
      {"Mon Mar 11 2024", "14:05:09 Central", "2024-03-11T14:05:09-05:00", "24-hour clock"},
      {"Mon  mar  1  2024", "at 2:05:09 Central", "2024-03-01T02:05:09-06:00",
       "runs of blanks, time found inside"},
      {"Mar 11 2024", "14:05:09 Central", "1970-01-01T00:00:00-06:00", "three words: default"},
      {"", "14:05:09 Central", "1970-01-01T00:00:00-06:00", "no date: default"},
      {"Mon Mar 11 2024", "unknown Central", "1970-01-01T00:00:00-06:00", "no time: default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GCPTrainHistoryLog log("Creation Date: " + c.date + "\nCreation Time: " + c.time + "\n");
    // The zone is read independently of the date and time, so it holds even where the creation
    // time falls back to the default.
    EXPECT_EQ(log.timezone().name(), "US/Central");
    EXPECT_EQ(log.creation_datetime().isoformat(), c.want);
  }
}

// Once there are enough words and a time, the default no longer applies and a bad value throws.
// The message shows the text without its weekday, and an AM or PM selects the 12-hour format, in
// which hour 14 does not fit.
TEST(GcpTrainHistoryLog, UnreadableCreationDateFailsTheLog) {
  struct Case {
    std::string date, time, message;
  };
  const Case cases[] = {
      {"Mon January 15 2024", "14:05:09",
       "time data 'January 15 2024 14:05:09' does not match format '%b %d %Y %H:%M:%S'"},
      {"Mon, Jan 15, 2024", "14:05:09",
       "time data 'Jan 15, 2024 14:05:09' does not match format '%b %d %Y %H:%M:%S'"},
      {"Mon Jan 15 2024 x", "14:05:09",
       "time data 'Jan 15 2024 x 14:05:09' does not match format '%b %d %Y %H:%M:%S'"},
      {"Thu Feb 30 2024", "14:05:09", "day is out of range for month"},
      {"Mon Jan 15 2024", "24:00:00",
       "time data 'Jan 15 2024 24:00:00' does not match format '%b %d %Y %H:%M:%S'"},
      {"Mon Jan 15 2024", "14:05:09 PM",
       "time data 'Jan 15 2024 14:05:09 PM' does not match format '%b %d %Y %I:%M:%S %p'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date + " / " + c.time);
    std::string text = "Creation Date: " + c.date + "\nCreation Time: " + c.time + "\n";
    EXPECT_THROW_MSG(GCPTrainHistoryLog log(text), ValueError, c.message);
  }
}

TEST(GcpTrainHistoryLog, OnlyTheFirstCreationTimeLineNamesTheZone) {
  GCPTrainHistoryLog log(
      " Creation Time: 1:00:00 Pacific\n"  // indented: a site entry, neither zone nor time
      "Creation Date: Mon Mar 11 2024\n"
      "Creation Time: no time yet Eastern\n"
      "Creation Time: 3:00:00 Central\n"  // gives the time, not the zone
      "Train History Log (All Moves)\n"
      "Creation Time: 4:00:00 Mountain\n");  // below the title: not read
  // Zone and time may come from different lines: Eastern from the first unindented one, 3:00:00
  // from the first that holds a time. They combine to 03:00 at -04:00, with Central ignored.
  EXPECT_EQ(log.timezone().name(), "US/Eastern");
  EXPECT_EQ(log.creation_datetime().isoformat(), "2024-03-11T03:00:00-04:00");
  EXPECT_EQ(log.site_info(), (GCPInfoMap{{"Creation Time", "1:00:00 Pacific"}}));
}

// A column counts as used when its rows hold at least two different values. Island speed has 40
// and 39; detector speed has 41 twice; the average has "---", which is no value, and a single 42.
// Warning time is 30 in both rows but belongs to the three columns that count as used regardless.
// The times differ, so no rows merge and isl_speed_2 stays empty.
TEST(GcpTrainHistoryLog, UsedColumnsNeedTwoValues) {
  GCPTrainHistoryLog log(history({
      history_row("11-Mar-2024 13:00:00", "1", "40", "30", "41", "---"),
      history_row("11-Mar-2024 12:00:00", "1", "39", "30", "41", "42"),
  }));
  EXPECT_EQ(log.used_columns(),
            (std::set<std::string>{"date_time", "track", "warn_time", "isl_speed"}));
  // Together the two sets hold each of the seven fields once.
  EXPECT_EQ(log.unused_columns(), (std::set<std::string>{"det_speed", "avg_speed", "isl_speed_2"}));
}

}  // namespace
}  // namespace marquetel
