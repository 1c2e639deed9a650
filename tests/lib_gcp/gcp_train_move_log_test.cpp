// GCPTrainMoveLog: header, table start and end, columns and route, reversal, used columns.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gcp_test_util.hpp"
#include "marquetel/gcp_log.hpp"

namespace marquetel {
namespace {

using gcp_test::join;
using gcp_test::move_row;

// In both heading strings the last column starts at character 53, counted from 0: the dash groups
// take 18, 3 and five times 5 characters with one blank after each, so 19 + 4 + 5 * 6 = 53. The
// route tests below depend on that position.
const std::string kHeading = "Date/Time          Trk  Warn Move    Det   Avg   Isl Route";
const std::string kUnder = "------------------ --- ----- ----- ----- ----- ----- -----";

// Keeps the order of rows(), so a comparison with a list checks the order and repeated rows as
// well as the times themselves.
std::vector<std::string> times(const GCPTrainMoveLog& log) {
  std::vector<std::string> out;
  for (const auto& r : log.rows()) out.push_back(r.date_time.isoformat());
  return out;
}

TEST(GcpTrainMoveLog, EmptyText) {
  GCPTrainMoveLog log("");
  EXPECT_TRUE(log.rows().empty());
  EXPECT_EQ(log.unrecognized_lines(), std::vector<std::string>{});
  EXPECT_TRUE(log.site_info().empty());
  EXPECT_EQ(log.timezone().name(), "UTC");
  // With no rows at all, four columns still count as used; the other four need differing values
  // first, as the last test of this suite shows.
  EXPECT_EQ(log.used_columns(),
            (std::set<std::string>{"date_time", "track", "move_type", "warn_time"}));
  EXPECT_EQ(log.unused_columns(),
            (std::set<std::string>{"det_speed", "avg_speed", "isl_speed", "route"}));
}

// The dump lists the newest move first and rows() returns the oldest first, so the second line of
// the table is checked as row 0. The arguments of move_row run time, track, move type, route,
// detection, warning, average and island speed, which is not the order of the printed columns.
TEST(GcpTrainMoveLog, RowColumns) {
  const GCPTrainMoveLog log(join({
      "Train Move History Report (All Moves)",
      "Site Name      : MAIN ST XING",
      "Time Zone      : Eastern",  // no zone is read: times stay UTC
      kHeading,
      kUnder,
      move_row("12-Mar-24 08:01:15", "1", "THRU", "EB  MAIN 1  ", "45", "32", "44", "43"),
      move_row("12-Mar-24 07:00:00", "02", "", "", "-", "...", "TX", "7"),
  }));
  ASSERT_EQ(log.rows().size(), 2u);
  const GCPTrainMoveRow& older = log.rows()[0];
  EXPECT_EQ(older.date_time.isoformat(), "2024-03-12T07:00:00+00:00");
  EXPECT_EQ(older.track, 2);
  // Text that is no number ("...", "-", "TX") gives an empty optional instead of making the line
  // unrecognized. A blank move type stays an empty string, while a blank route becomes nullopt.
  EXPECT_EQ(older.warn_time, std::nullopt);
  EXPECT_EQ(older.move_type, "");
  EXPECT_EQ(older.det_speed, std::nullopt);
  EXPECT_EQ(older.avg_speed, std::nullopt);
  EXPECT_EQ(older.isl_speed, 7);
  EXPECT_EQ(older.route, std::nullopt);
  const GCPTrainMoveRow& newer = log.rows()[1];
  EXPECT_EQ(newer.date_time.isoformat(), "2024-03-12T08:01:15+00:00");
  EXPECT_EQ(newer.track, 1);
  EXPECT_EQ(newer.warn_time, 32);
  EXPECT_EQ(newer.move_type, "THRU");
  EXPECT_EQ(newer.det_speed, 45);
  EXPECT_EQ(newer.avg_speed, 44);
  EXPECT_EQ(newer.isl_speed, 43);
  EXPECT_EQ(newer.route, "EB  MAIN 1");
  EXPECT_EQ(log.site_info(), (GCPInfoMap{{"Site Name", "MAIN ST XING"}, {"Time Zone", "Eastern"}}));
}

TEST(GcpTrainMoveLog, RouteNeedsTextBeyondColumn53) {
  struct Case {
    std::string line;
    std::optional<std::string> route;
    const char* why;
  };
  std::string bare = move_row("12-Mar-24 08:01:15", "1", "THRU", "");
  // Forces the line to exactly 52 characters, so the first character a case appends lands at index
  // 52, the separator, and the second at index 53, where the route starts. That is why "X" is lost
  // and " W" is read.
  bare.resize(52, ' ');
  const Case cases[] = {
      {bare, std::nullopt, "52 characters"},
      {bare + " ", std::nullopt, "exactly 53 characters"},
      {bare + "  \t ", std::nullopt, "only white space after column 53"},
      {bare + " W", "W", "one character"},
      {bare + "X", std::nullopt, "column 52 is not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GCPTrainMoveLog log(join({kHeading, kUnder, c.line}));
    ASSERT_EQ(log.rows().size(), 1u);
    EXPECT_EQ(log.rows()[0].route, c.route);
  }
}

TEST(GcpTrainMoveLog, WhereTheTableEnds) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> times;
    std::vector<std::string> unrecognized;
    const char* why;
  };
  const std::string r1 = move_row("12-Mar-24 08:00:00");
  const std::string r2 = move_row("12-Mar-24 07:00:00");
  // Expected times are oldest first, the reverse of the lines, while unrecognized lines stay in
  // file order. Lines after the end of the table go into neither list.
  const Case cases[] = {
      {{kHeading, kUnder, r1, "", r2}, {"2024-03-12T08:00:00+00:00"}, {}, "a blank line ends it"},
      {{kHeading, kUnder, "", r1}, {}, {}, "a blank line right under the heading: nothing"},
      {{kHeading, kUnder, r1, "  -- Train History Log File --", r2},
       {"2024-03-12T08:00:00+00:00"},
       {},
       "the train history file line ends it"},
      {{"Train History Log File", "", kHeading, kUnder, r1, r2},
       {"2024-03-12T07:00:00+00:00", "2024-03-12T08:00:00+00:00"},
       {},
       "end lines above the heading do not count"},
      {{"  " + kHeading, r1, r2},
       {"2024-03-12T07:00:00+00:00"},
       {},
       "an indented heading counts; the line under it is skipped"},
      {{kHeading, kUnder, "12-Mar-2024 08:00:00  1", "31-Apr-24 08:00:00  1", " " + r1, r2},
       {"2024-03-12T07:00:00+00:00"},
       {"12-Mar-2024 08:00:00  1", "31-Apr-24 08:00:00  1", " " + r1},
       "four-digit year, no such day, indented: unrecognized"},
      {{"Site Name : X", r1, r2, "", "Note : after"},
       {"2024-03-12T07:00:00+00:00", "2024-03-12T08:00:00+00:00"},
       {"Site Name : X"},
       "no heading: the table starts at the top"},
      {{kHeading, kUnder, r1, r1},
       {"2024-03-12T08:00:00+00:00", "2024-03-12T08:00:00+00:00"},
       {},
       "nothing is merged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    GCPTrainMoveLog log(text);
    EXPECT_EQ(times(log), c.times);
    EXPECT_EQ(log.unrecognized_lines(), c.unrecognized);
  }
}

TEST(GcpTrainMoveLog, WithoutHeadingRowsAreSiteInfoToo) {
  // Without a heading the same line is read twice, as a table row and as a "key : value" pair. The
  // pair splits at the first colon, index 12 in "15-Jan-24 14:30:00", so the key is "15-Jan-24 14"
  // and the value starts at index 13 with "30:00".
  const std::string row = move_row("15-Jan-24 14:30:00");
  GCPTrainMoveLog log(join({"Site Name : X", row}));
  ASSERT_EQ(log.site_info().size(), 2u);
  EXPECT_EQ(log.site_info()[1].first, "15-Jan-24 14");
  EXPECT_EQ(log.site_info()[1].second, row.substr(13));
}

// Detection speed is 45 in both rows and route has one value beside a blank, so neither counts as
// used; average speed has 44 and 40 and does. Track, move type and warning time are constant here
// and are still listed.
TEST(GcpTrainMoveLog, UsedColumnsNeedTwoValues) {
  GCPTrainMoveLog log(
      join({kHeading, kUnder, move_row("12-Mar-24 08:00:00", "1", "THRU", "EB", "45", "30", "44"),
            move_row("12-Mar-24 07:00:00", "1", "THRU", "", "45", "30", "40")}));
  EXPECT_EQ(log.used_columns(),
            (std::set<std::string>{"date_time", "track", "move_type", "warn_time", "avg_speed"}));
  EXPECT_EQ(log.unused_columns(), (std::set<std::string>{"det_speed", "isl_speed", "route"}));
}

}  // namespace
}  // namespace marquetel
