// XP4 logs: golden files for realistic logs, then tables of edge lines fed as strings.
#include "marquetel/xp4_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "detail/kinds.hpp"
#include "detail/xp4_log.hpp"
#include "expect_throw_msg.hpp"
#include "golden.hpp"
#include "lib_test_support.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace marquetel {
namespace {

// ---- fixtures ---------------------------------------------------------------------------------

constexpr std::string_view kHeaderLine =
    "  Date     Time   1234 123456789012 123456789012 123456789012 123456789012 RX  PH RX  PH RX"
    "  PH RX  PH";
// Tables put this line where the reader skips one line after the header. Its content is not
// checked: a data row in its place is swallowed just the same, as the cases on the skipped line
// show.
constexpr std::string_view kUnderline =
    "  -------- -------- ---- ------------ ------------ ------------ ------------ ---- -- ---- -- "
    "---- -- ---- --";
// Zero hours means that a wall-clock time in a row equals its UTC time, so expected values can be
// written with "+00:00" and the same digits as the line.
constexpr std::string_view kUtcHeader = "TIME ZONE   0 hours from GMT\n";

// A full data row at `when`: isl1 set, every other flag clear, readings 250/87 ... 249/87.
std::string data_row(std::string_view when) {
  // `when` must be 17 characters wide, such as "06-01-24 11:00:00". The columns are cut at fixed
  // positions, so a shorter or longer time would move every flag and reading: isl1 has to land at
  // 18, tk1rx at 75 and the end of the line at 103.
  std::string row(when);
  row += " 1000 000000000000 000000000000 000000000000 000000000000  250 87 248 86 251 88 249 87";
  return row;
}

using lib_test::put;

// A predictor log: zone lines, the header line, the underline, then `lines` (newest first).
std::string table(const std::vector<std::string>& lines, std::string_view header = kUtcHeader) {
  // The title line stands before the header line and so never reaches the rows or the unrecognized
  // lines. A test that passes its own `header` replaces just the zone lines; an empty one gives a
  // log without zone lines.
  std::string text = "Crossing System Event Log                06-01-24    12:00:00\n";
  text += header;
  text += kHeaderLine;
  text += '\n';
  text += kUnderline;
  text += '\n';
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Works for any row type with a `date_time` member. The two plain overloads below win over this
// template on an exact match, which is what keeps RemovedRow and Timestamp vectors from being
// tried here and failing to compile.
template <class Row>
std::vector<std::string> times_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.date_time.isoformat());
  return out;
}

// A removed row holds its time one level down, in `row`.
std::vector<std::string> times_of(const std::vector<RemovedRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.row.date_time.isoformat());
  return out;
}

// Used for processor resets, which are bare timestamps without a row around them.
std::vector<std::string> times_of(const std::vector<Timestamp>& stamps) {
  std::vector<std::string> out;
  for (const auto& t : stamps) out.push_back(t.isoformat());
  return out;
}

// Builds the expected text of a time in UTC: iso("11:00:00") is "2024-06-01T11:00:00+00:00".
// Fractions are written out in full by the caller, as in "10:00:08.250000".
std::string iso(std::string_view hms, std::string_view date = "2024-06-01") {
  return std::string(date) + "T" + std::string(hms) + "+00:00";
}

// Only for failure messages and for the values other than doubles in row_text. Doubles go through
// std::to_string, which keeps six decimals, so two different readings may print alike here;
// row_text formats doubles itself for that reason.
std::string describe(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The choice is made at compile time for each alternative of the variant. bool needs its
        // own branch, since std::to_string would promote it to an integer and print 1 for true;
        // the last branch is left for the numbers.
        if constexpr (std::is_same_v<T, std::monostate>)
          return "empty";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>)
          return "'" + x + "'";
        else if constexpr (std::is_same_v<T, Timestamp>)
          return x.isoformat();
        else
          return std::to_string(x);
      },
      v);
}

// Empty matches only empty; other values compare by value (1 == 1.0).
::testing::AssertionResult same_value(const Value& got, const Value& want) {
  // Emptiness is settled first, so that values_equal is asked only about two filled values. An
  // empty flag therefore cannot pass for false, nor an empty reading for 0.
  const bool got_empty = std::holds_alternative<std::monostate>(got);
  const bool want_empty = std::holds_alternative<std::monostate>(want);
  const bool same = (got_empty || want_empty) ? got_empty == want_empty : values_equal(got, want);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << describe(got) << ", want " << describe(want);
}

// ---- golden files -----------------------------------------------------------------------------

TEST(XP4Golden, RealisticLogsMatchTheirDumps) {
  // `cls` is the kind's name, as in LogKind::name, under which the fixture is read. The same test
  // thus covers three log classes.
  struct Case {
    const char* fixture;
    const char* cls;
  };
  const Case cases[] = {
      // US/Central: stale rows, the repeated hour of the fall-back night, resets, recording
      // start, garbled lines, placeholders, NaN, a no-break space and en dashes before columns.
      {"xp4/system_event_us_central.log", "XP4SystemEventLog"},
      // Fixed zone Etc/GMT+5, LF line ends, "EPT CRC:" label, out-of-order rows, inf reading.
      {"xp4/system_event_fixed_zone.log", "XP4SystemEventLog"},
      // US/Eastern: a wall-clock time of the skipped hour is read with the earlier offset.
      {"xp4/system_event_us_eastern_skipped.log", "XP4SystemEventLog"},
      {"xp4/system_event_oldest_first.log", "XP4SystemEventLog"},
      {"xp4/system_event_no_header.log", "XP4SystemEventLog"},
      // Quarter seconds, a second with six rows, a column used only by a dropped row.
      {"xp4/train_data_us_eastern.log", "XP4TrainDataLog"},
      // Every edge of the train record columns, a second separator, an indented row.
      {"xp4/train_record_us_pacific.log", "XP4TrainRecordLog"},
      {"xp4/train_record_bad_date.log", "XP4TrainRecordLog"},
  };
  // EXPECT rather than ASSERT lets the remaining fixtures run after a mismatch; the trace names
  // the one that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_TRUE(golden::matches(c.fixture, c.cls));
  }
}

// ---- kinds ------------------------------------------------------------------------------------

TEST(XP4Kinds, ParentChainKeepsTrainLogsOutOfTheEventTable) {
  // The expected chain is XP4SystemEventLog, _XP4PredictorLog, _XP4BaseLog, Marquetel.
  // XP4TrainDataLog is a sibling of the system event log under _XP4PredictorLog, and
  // XP4TrainRecordLog hangs directly under Marquetel, so neither can be taken for a system event
  // log.
  const LogKind& sel = XP4SystemEventLog::log_kind();
  const LogKind& tdl = XP4TrainDataLog::log_kind();
  const LogKind& trl = XP4TrainRecordLog::log_kind();
  EXPECT_EQ(sel.name, "XP4SystemEventLog");
  EXPECT_EQ(tdl.name, "XP4TrainDataLog");
  EXPECT_EQ(trl.name, "XP4TrainRecordLog");
  EXPECT_EQ(sel.base->name, "_XP4PredictorLog");
  EXPECT_EQ(sel.base->base->name, "_XP4BaseLog");
  // Compared by address, not by name: a kind is one shared object, and code that walks the chain
  // may rely on pointer identity.
  EXPECT_EQ(sel.base->base->base, &Marquetel::log_kind());
  EXPECT_EQ(tdl.base, sel.base);
  EXPECT_EQ(trl.base, &Marquetel::log_kind());
  // The application loads what is, or derives from, XP4SystemEventLog.
  EXPECT_FALSE(tdl.is_or_derives_from(sel));
  EXPECT_FALSE(trl.is_or_derives_from(sel));
  // Deriving is checked over more than one step here: XP4BaseLog is the grandparent of the system
  // event log.
  EXPECT_TRUE(sel.is_or_derives_from(XP4BaseLog::log_kind()));
  EXPECT_TRUE(XP4BaseLog::log_kind().is_abstract());
}

// Builds the same text through three kinds, XP4PredictorLog's among them, which can be built
// although it is a parent of the other two. The train record kind is left out because it is not
// under XP4BaseLog.
TEST(XP4Kinds, BuildFromKindGivesThatKind) {
  const std::string text = table({data_row("06-01-24 11:00:00")});
  for (const LogKind* k : {&XP4SystemEventLog::log_kind(), &XP4TrainDataLog::log_kind(),
                           &XP4PredictorLog::log_kind()}) {
    SCOPED_TRACE(k->name);
    auto log = k->build(text);
    EXPECT_EQ(&log->kind(), k);
    // The cast to a reference throws std::bad_cast if the built object is not an XP4BaseLog, which
    // fails the test instead of reading through a null pointer.
    EXPECT_EQ(dynamic_cast<XP4BaseLog&>(*log).rows().size(), 1u);
  }
}

// ---- the row record ---------------------------------------------------------------------------

TEST(XP4PredictorRowTest, FieldsFollowTheColumnTable) {
  // The 61 names are date_time, four isl flags, 48 flags in four groups of twelve (indexes 5 to
  // 52) and eight readings (53 to 60). The names and the column table share one index, so a field
  // added to one must be added to the other at the same place.
  const auto names = XP4PredictorRow::field_names();
  ASSERT_EQ(names.size(), 61u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], detail::kXP4ColSlices[i].name);
  EXPECT_EQ(names[4], "isl4");
  EXPECT_EQ(names[53], "tk1rx");
  EXPECT_EQ(names[60], "tk4ph");
  const auto& s = detail::kXP4ColSlices;
  EXPECT_EQ(s[0].start, 0);
  // Ends are exclusive. The date column is 18 wide and so takes in the blank after the 17
  // characters of the time; that is why a stray character at position 17 spoils the date and not a
  // flag.
  EXPECT_EQ(s[0].end, 18);
  EXPECT_EQ(s[1].start, 18);
  EXPECT_EQ(s[4].start, 21);  // isl4 takes the blank after its group
  EXPECT_EQ(s[4].end, 23);
  // The first flag of this group starts at 23, so the twelfth is at 23 + 11 = 34. Like isl4 it is
  // two wide and takes the blank before the next group.
  EXPECT_EQ(s[16].start, 34);  // mdr12
  EXPECT_EQ(s[16].end, 36);
  EXPECT_EQ(s[53].start, 75);  // tk1rx
  EXPECT_EQ(s[60].start, 100);
  EXPECT_EQ(s[60].end, 103);
}

// Text that does not fit a field's type becomes empty instead of failing the row: "x" for a flag,
// "TX-OFF" for a reading. A number may have blanks around it and an underscore between digits, so
// " 1_000.5 " is 1000.5. The date is the one field that must be given.
TEST(XP4PredictorRowTest, BuildCoercesTextsAndRequiresDateTime) {
  const Timestamp t = Timestamp::from_fields(2024, 6, 1, 11, 0, 0, 0, Zone::utc());
  const XP4PredictorRow row = XP4PredictorRow::build({{"date_time", t},
                                                      {"isl1", std::string("1")},
                                                      {"isl2", std::string("0")},
                                                      {"isl3", std::string("x")},
                                                      {"tk1rx", std::string(" 1_000.5 ")},
                                                      {"tk1ph", std::string("TX-OFF")},
                                                      {"tk2rx", std::string("nan")}});
  EXPECT_EQ(row.isl1, true);
  EXPECT_EQ(row.isl2, false);
  EXPECT_EQ(row.isl3, std::nullopt);
  // isl4 was not in the input at all and ends up the same as isl3, whose text could not be read.
  EXPECT_EQ(row.isl4, std::nullopt);
  EXPECT_EQ(row.tk1rx, 1000.5);
  EXPECT_EQ(row.tk1ph, std::nullopt);
  // NaN is a value and not a missing reading, so the optional must be filled. ASSERT stops the
  // test before the next line would dereference an empty one.
  ASSERT_TRUE(row.tk2rx.has_value());
  EXPECT_TRUE(std::isnan(*row.tk2rx));

  // The mapping lists all 61 fields in column order, with those never set present as empty values.
  const auto mapping = row.to_mapping();
  ASSERT_EQ(mapping.size(), 61u);
  EXPECT_EQ(mapping[0].first, "date_time");
  EXPECT_EQ(std::get<Timestamp>(mapping[0].second), t);

  // copy_with changes just the named fields and keeps the rest, here isl1. A shift by 250'000
  // microseconds is the quarter-second step with which train data rows are spread.
  const XP4PredictorRow later = row.copy_with({{"date_time", t.plus_micros(250'000)}});
  EXPECT_EQ(later.date_time.microsecond(), 250'000);
  EXPECT_EQ(later.isl1, true);

  EXPECT_THROW_MSG(XP4PredictorRow::build({{"isl1", std::string("1")}}), ValidationError,
                   "1 validation error for XP4PredictorRow\ndate_time\n  Field required");
}

// ---- finding the table ------------------------------------------------------------------------

TEST(XP4Table, MissingHeaderIsAFormatError) {
  // The header must match character for character. The second text holds a perfectly readable data
  // row, yet without the header the constructor throws and gives no rows at all.
  const std::string cases[] = {
      "",
      "Crossing System Event Log\n" + data_row("06-01-24 11:00:00") + "\n",
      // One blank short of the header text, and the header in another letter case.
      std::string(kHeaderLine.substr(0, 40)) + std::string(kHeaderLine.substr(41)) + "\n",
      "  date     time   1234 123456789012 123456789012 123456789012 123456789012 RX  PH RX  PH "
      "RX  PH RX  PH\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW_MSG(XP4SystemEventLog log(text), FileFormatError,
                     "Log file data table not formatted as expected.");
  }
}

// Finding the table goes in steps: find the first header text, pass over white space, then skip
// everything up to and including the next line feed. What follows is the table. If no line feed
// ends the skipped line, the whole text is read as table lines, header included. Each case below
// bends one of these steps.
TEST(XP4Table, TheLineAfterTheHeaderIsSkipped) {
  const std::string r1 = data_row("06-01-24 11:00:00");
  const std::string r2 = data_row("06-01-24 10:00:00");
  const std::string hdr = std::string(kHeaderLine);
  const std::string ul = std::string(kUnderline);
  // `rows` is oldest first although the file is newest first, since the log turns the rows round.
  // `unrecognized` keeps the order of the file.
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> rows;
    std::vector<std::string> unrecognized;
  };
  const Case cases[] = {
      {"underline skipped", hdr + "\n" + ul + "\n" + r1 + "\n", {iso("11:00:00")}, {}},
      {"blank lines before the underline change nothing",
       hdr + "\n\n   \n\n" + ul + "\n" + r1 + "\n",
       {iso("11:00:00")},
       {}},
      {"a row straight after the header is the line skipped",
       hdr + "\n" + r1 + "\n" + r2 + "\n",
       {iso("10:00:00")},
       {}},
      {"header text followed by more on its line: the underline is read",
       hdr + " PAGE 1\n" + ul + "\n" + r1 + "\n",
       {iso("11:00:00")},
       {ul}},
      {"the first of two headers counts",
       hdr + "\n" + ul + "\n" + r1 + "\n" + hdr + "\n" + r2 + "\n",
       {iso("10:00:00"), iso("11:00:00")},
       {hdr}},
      {"line feed after the underline and nothing else", hdr + "\n" + ul + "\n", {}, {}},
      {"no line feed after the underline: the whole text is read",
       "Site 12\n" + r1 + "\n" + hdr + "\n" + ul,
       {iso("11:00:00")},
       {"Site 12", hdr, ul}},
      {"header and white space only, no underline",
       "Site 12\n" + hdr + "\n  \n",
       {},
       {"Site 12", hdr}},
      // A vertical tab is a line break but not the line feed that ends the skipped line.
      {"the skipped line ends at a line feed only",
       hdr + "\n" + ul + "\v" + r1 + "\n" + r2 + "\n",
       {iso("10:00:00")},
       {}},
  };
  // With " PAGE 1" after the header text, the rest of that line is what gets skipped, so the
  // underline is read as a table line and ends up unrecognized. With a vertical tab after the
  // underline, the row behind it is still on the skipped line and is lost without a trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XP4SystemEventLog log(c.text);
    EXPECT_EQ(times_of(log.rows()), c.rows);
    EXPECT_EQ(*log.unrecognized_lines(), c.unrecognized);
  }
}

// ---- table lines ------------------------------------------------------------------------------

TEST(XP4Table, EachKindOfLineHasItsFate) {
  // Each case is a log with a single table line, so the four outcomes can be told apart: a row, a
  // reset time, an unrecognized line, or nothing at all. The order of the tests matters:
  // "Processor Reset" is looked for before "Recording Start", and both before the line is read as
  // data. Their letter case counts.
  const std::string row = data_row("06-01-24 11:00:00");
  struct Case {
    const char* why;
    std::string line;
    std::vector<std::string> rows;
    std::vector<std::string> resets;
    // A flag is enough because the line, if unrecognized, must be kept whole and unchanged. A
    // reset whose time cannot be read is not unrecognized: it is dropped, and leaves neither a
    // timestamp nor a line.
    bool unrecognized;
  };
  const Case cases[] = {
      {"blank line", "", {}, {}, false},
      {"white space only", " \t\u00a0  ", {}, {}, false},
      {"reset", "06-01-24 10:30:00 Processor Reset", {}, {iso("10:30:00")}, false},
      {"reset reads only its first 17 characters",
       "06-01-24 10:30:00XProcessor Reset",
       {},
       {iso("10:30:00")},
       false},
      {"reset with a one-digit month",
       " 6-01-24 10:30:00 Processor Reset",
       {},
       {iso("10:30:00")},
       false},
      // Cut by bytes, the first 17 would end at "10:30:5", which still reads (as 10:30:05).
      {"reset with a no-break space inside its time",
       "06-01-24\u00a010:30:59 Processor Reset",
       {},
       {iso("10:30:59")},
       false},
      {"reset whose seconds lie past the 17th character",
       "  06-01-24 10:30:00 Processor Reset",
       {},
       {},
       false},
      {"reset without a time", "Processor Reset", {}, {}, false},
      {"reset after 17 blanks", std::string(17, ' ') + "Processor Reset", {}, {}, false},
      {"reset with an unreadable time", "13-01-24 10:30:00 Processor Reset", {}, {}, false},
      {"reset and recording start: a reset",
       "06-01-24 10:30:00 Processor Reset Recording Start",
       {},
       {iso("10:30:00")},
       false},
      {"recording start", "06-01-24 10:30:00 Recording Start", {}, {}, false},
      {"reset words in lower case make a data row",
       "06-01-24 10:30:00 processor reset",
       {iso("10:30:00")},
       {},
       false},
      {"a character right after the time", put(row, 17, "*"), {}, {}, true},
      {"date only", "06-01-24 10:30:00", {iso("10:30:00")}, {}, false},
      {"impossible date", put(row, 0, "02-30-24"), {}, {}, true},
      {"garbage", "*** COMM FAULT ***", {}, {}, true},
  };
  // With two extra blanks in front, the first 17 characters are "  06-01-24 10:30:", which lack
  // the seconds, so no reset is noted. With one blank and a one-digit month the text is again 17
  // long and reads as 10:30:00.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XP4SystemEventLog log(table({c.line}));
    EXPECT_EQ(times_of(log.rows()), c.rows);
    EXPECT_EQ(times_of(log.processor_reset_timestamps()), c.resets);
    const std::vector<std::string> want =
        c.unrecognized ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(*log.unrecognized_lines(), want);
  }
}

// Positions count characters, not bytes. A no-break space takes two bytes in UTF-8 and an en dash
// three, so cutting by bytes would move the later columns by one or two places. The cases put such
// a character before, in and well ahead of the column they look at.
TEST(XP4Table, ColumnsAreCutByCharacter) {
  // Row template: date, isl 1000, mdr 1 then clear, readings as in data_row.
  const std::string row = data_row("06-01-24 11:00:00");
  // `field` is looked up by name through get, so a case can check any column without naming the
  // member. A monostate in `want` means that the field must be empty, not false or zero.
  struct Case {
    const char* why;
    std::string line;
    std::string field;
    Value want;
  };
  // Examples of the cuts: isl4 is the two characters from 21, so "1 " is a set flag and "10" is
  // not a flag at all. Cut to 99 characters, the line leaves " 24" of " 249" in tk4rx, which reads
  // as 24; cut to 98, it has nothing left for tk4ph at 100.
  const Case cases[] = {
      {"flag set", row, "isl1", true},
      {"flag clear", row, "isl2", false},
      {"flag not available", put(row, 19, "x"), "isl2", std::monostate{}},
      {"two-character column, digit and blank", put(row, 21, "1 "), "isl4", true},
      {"two-character column with a stray character", put(row, 21, "10"), "isl4", std::monostate{}},
      {"last flag of the ap group", put(row, 73, "1"), "ap12", true},
      {"reading", row, "tk4ph", 87.0},
      {"reading placeholder", put(row, 75, "  --"), "tk1rx", std::monostate{}},
      {"reading in a short line", row.substr(0, 99), "tk4rx", 24.0},
      {"reading past a short line", row.substr(0, 98), "tk4ph", std::monostate{}},
      {"characters from 103 on are ignored", row + "999", "tk4ph", 87.0},
      // A no-break space as the separator after the time, and an en dash in a flag column:
      // two- and three-byte characters that must not shift the columns after them.
      {"no-break space before the flags", put(row, 17, " ").replace(17, 1, "\u00a0"), "tk4ph",
       87.0},
      {"no-break space before the flags, flag", put(row, 17, " ").replace(17, 1, "\u00a0"), "isl1",
       true},
      {"en dash in a flag", std::string(row).replace(24, 1, "\u2013"), "mdr2", std::monostate{}},
      {"en dash before a flag", std::string(row).replace(24, 1, "\u2013"), "mdr3", false},
      {"en dash before the readings", std::string(row).replace(24, 1, "\u2013"), "tk1rx", 250.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XP4SystemEventLog log(table({c.line}));
    // ASSERT, because rows()[0] below would read past the end if the line had been rejected.
    ASSERT_EQ(log.rows().size(), 1u);
    EXPECT_TRUE(same_value(log.rows()[0].get(c.field), c.want));
  }
}

// Columns past the end of a short line are empty, not cut from whatever follows.
TEST(XP4Table, ALineOfTheDateAloneGivesARowOfEmptyFields) {
  // Two lines, so that something follows the first short one in the text: a slice that ran past
  // the end of its line would pick up the second line's date. The times fall, so neither row is
  // removed as stale.
  XP4SystemEventLog log(table({"06-01-24 10:30:00", "06-01-24 10:29:00"}));
  ASSERT_EQ(log.rows().size(), 2u);
  for (const auto& row : log.rows()) {
    const auto mapping = row.to_mapping();
    // Starts at 1 because index 0 is date_time, the one field that such a line fills.
    for (std::size_t i = 1; i < mapping.size(); ++i) {
      SCOPED_TRACE(std::string(mapping[i].first));
      EXPECT_TRUE(std::holds_alternative<std::monostate>(mapping[i].second));
    }
  }
}

// The row holds a local time, and the zone lines of the header decide which instant it is;
// isoformat shows that instant in UTC. `utc` is therefore `local` less the offset in force at that
// time.
TEST(XP4Table, TimesFollowTheHeaderZone) {
  struct Case {
    const char* why;
    std::string zone_lines;
    std::string local;
    std::string utc;
  };
  // Worked through: 02:30 at five hours behind is 07:30 UTC. With daylight saving enabled, 10:00
  // in June is four hours behind, so 14:00. On 03-10-24 02:30 does not exist and takes the offset
  // from before the change, five hours, again 07:30. On 11-03-24 01:30 occurs twice, and the first
  // pass, still four hours behind, gives 05:30.
  const Case cases[] = {
      {"no zone lines: UTC", "", "06-01-24 10:00:00", "2024-06-01T10:00:00+00:00"},
      {"fixed zone", "TIME ZONE  -5 hours from GMT\n", "03-10-24 02:30:00",
       "2024-03-10T07:30:00+00:00"},
      {"daylight time", "TIME ZONE  -5 hours from GMT\nDAYLIGHT SAVINGS   Enabled\n",
       "06-01-24 10:00:00", "2024-06-01T14:00:00+00:00"},
      {"skipped hour: earlier offset", "TIME ZONE  -5 hours from GMT\nDAYLIGHT SAVINGS   Enabled\n",
       "03-10-24 02:30:00", "2024-03-10T07:30:00+00:00"},
      {"repeated hour: first pass", "TIME ZONE  -5 hours from GMT\nDAYLIGHT SAVINGS   Enabled\n",
       "11-03-24 01:30:00", "2024-11-03T05:30:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XP4SystemEventLog log(table({data_row(c.local)}, c.zone_lines));
    EXPECT_EQ(times_of(log.rows()), std::vector<std::string>{c.utc});
  }
}

// The zone is resolved even when the table has no lines, so a bad header fails the whole log. "xx"
// is not a number and gives ValueError; -13 reads as a number, but no zone belongs to it.
TEST(XP4Table, HeaderErrorsLeaveTheConstructor) {
  EXPECT_THROW(XP4SystemEventLog(table({}, "TIME ZONE  xx hours from GMT\n")), ValueError);
  EXPECT_THROW(XP4TrainDataLog(table({}, "TIME ZONE -13 hours from GMT\n")), ZoneNotFoundError);
  EXPECT_THROW(XP4TrainRecordLog("TIME ZONE -13 hours from GMT\n"), ZoneNotFoundError);
}

// ---- the short path for plain lines ------------------------------------------------------------

// Every field of a row, doubles to the last bit, so that two readings compare as texts
// (a NaN reading never equals another as a row field does).
std::string row_text(const XP4PredictorRow& row) {
  // Two rows give the same text when every field agrees. The field names are written too, so that
  // a value that slips into the neighbouring column shows up as a difference.
  std::string out;
  for (const auto& [name, value] : row.to_mapping()) {
    out += std::string(name) + "=";
    if (const auto* d = std::get_if<double>(&value)) {
      char buf[40];
      // Seventeen significant digits are enough to tell any two different doubles apart. The
      // longest finite result, with sign, point and exponent, is well below the 40 characters of
      // the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      out += buf;
    } else {
      out += describe(value);
    }
    out += " ";
  }
  return out;
}

// What a reader made of its lines, as comparable texts.
struct ReadOutcome {
  // Rows are kept as the texts of row_text and not as XP4PredictorRow, so that the defaulted
  // comparison below also holds for rows with a NaN reading.
  std::vector<std::string> rows;
  std::vector<std::string> resets;
  std::vector<std::string> unrecognized;
  std::vector<bool> used;

  // Compares all four vectors, including the order of their entries. A reader that finds the same
  // rows in another order counts as different.
  friend bool operator==(const ReadOutcome&, const ReadOutcome&) = default;
  // GoogleTest uses this operator to print both sides when two outcomes differ; without it the
  // message would show raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const ReadOutcome& o) {
    for (const auto& r : o.rows) os << "\n  row " << r;
    for (const auto& r : o.resets) os << "\n  reset " << r;
    for (const auto& u : o.unrecognized) os << "\n  unrecognized " << text::py_repr(u);
    os << "\n  used";
    for (bool u : o.used) os << (u ? '1' : '0');
    return os;
  }
};

// Takes the reader's state before any cleaning: rows are as read, with none removed or turned
// round.
ReadOutcome outcome_of(detail::XP4TableReader& reader) {
  ReadOutcome o;
  for (const auto& r : reader.table().rows) o.rows.push_back(row_text(r));
  o.resets = times_of(reader.table().resets);
  o.unrecognized = reader.table().unrecognized;
  // Sixty flags for the 61 fields less date_time. Comparing them matters because usage is noted
  // while lines are read, so a short path could read the rows correctly and still mark the wrong
  // columns.
  for (std::size_t i = 0; i < 60; ++i) o.used.push_back(reader.usage().used(i));
  return o;
}

// Reads `lines` with the short path and with the general reading alone, in `tz`.
std::pair<ReadOutcome, ReadOutcome> read_both_ways(const std::vector<std::string>& lines,
                                                   const Zone& tz) {
  // Two separate readers, since each gathers its own rows and column usage over all the lines it
  // is given. `read` may take the short path, while `read_general` goes straight to the general
  // reading, which serves as the reference.
  detail::XP4TableReader fast(tz);
  detail::XP4TableReader general(tz);
  for (const auto& l : lines) {
    fast.read(l);
    general.read_general(l);
  }
  return {outcome_of(fast), outcome_of(general)};
}

// Lines one character away from the plain layout that the short path must hand to the general
// reading (or read exactly as it would): each gives what it gave before the short path existed.
TEST(XP4ShortPath, NearMissLinesReadAsTheGeneralReadingReadsThem) {
  const std::string row = data_row("06-01-24 11:00:00");
  // The fate is stated in addition to the comparison, for both readings could agree and both be
  // wrong. None of these lines is a reset or a recording start, so two fates suffice.
  enum Fate { kRow, kUnrecognized };
  struct Case {
    const char* why;
    std::string line;
    Fate fate;
  };
  // The date column decides the fate; bad flags and readings just leave fields empty. Without its
  // first character the line has "6-01-24 11:00:00 1" in the 18 characters of the date column, the
  // last being a flag, so no date can be read. Cut to 16 characters the time ends in ":0", which
  // still reads, but cut to 15 it ends in ":" and does not.
  const Case cases[] = {
      // the date column
      {"plain row", row, kRow},
      {"one-digit month after a blank", put(row, 0, " 6"), kRow},
      {"one-digit month at the start: the time runs into the flags", row.substr(1), kUnrecognized},
      {"tab between date and time", put(row, 8, "\t"), kRow},
      {"unit separator between date and time", put(row, 8, "\x1f"), kRow},
      {"two blanks between date and time", "06-01-24  11:00:00" + row.substr(17), kRow},
      {"no-break space between date and time", std::string(row).replace(8, 1, "\u00a0"), kRow},
      {"second 60", put(row, 15, "60"), kUnrecognized},
      {"second 59", put(row, 15, "59"), kRow},
      {"minute 60", put(row, 12, "60"), kUnrecognized},
      {"hour 24", put(row, 9, "24"), kUnrecognized},
      {"hour 23", put(row, 9, "23"), kRow},
      {"month 00", put(row, 0, "00"), kUnrecognized},
      {"month 13", put(row, 0, "13"), kUnrecognized},
      {"day 00", put(row, 3, "00"), kUnrecognized},
      {"day 31 of June", put(row, 3, "31"), kUnrecognized},
      {"day 31 of July", put(row, 0, "07-31"), kRow},
      {"February 29 of a leap year", put(row, 0, "02-29-24"), kRow},
      {"February 29 of a common year", put(row, 0, "02-29-23"), kUnrecognized},
      {"February 29 of 2000", put(row, 0, "02-29-00"), kRow},
      {"year 68 is 2068", put(row, 6, "68"), kRow},
      {"year 69 is 1969", put(row, 6, "69"), kRow},
      {"slashes in the date", put(row, 0, "06/01/24"), kUnrecognized},
      {"dots in the time", put(row, 9, "11.00.00"), kUnrecognized},
      {"letter in the date", put(row, 4, "O"), kUnrecognized},
      {"Arabic-Indic digit in the date", std::string(row).replace(1, 1, "\u0666"), kUnrecognized},
      {"date column only", row.substr(0, 17), kRow},
      {"date column and its separator", row.substr(0, 18), kRow},
      {"date cut to a one-digit second", row.substr(0, 16), kRow},
      {"date cut before the seconds", row.substr(0, 15), kUnrecognized},
      // the columns after the date
      {"no-break space after the time", std::string(row).replace(17, 1, "\u00a0"), kRow},
      {"en dash in a flag", std::string(row).replace(24, 1, "\u2013"), kRow},
      {"non-ASCII in the last reading", std::string(row).replace(101, 1, "\u00e9"), kRow},
      {"non-ASCII right after the last column", row + "\u00e9\u2013", kRow},
      {"flag x", put(row, 19, "x"), kRow},
      {"flag of a unit separator", put(row, 19, "\x1f"), kRow},
      {"two-character flag, blank first", put(row, 21, " 1"), kRow},
      {"two-character flag, tab second", put(row, 21, "0\t"), kRow},
      {"two-character flag, two digits", put(row, 21, "11"), kRow},
      {"two-character flag, blanks", put(row, 21, "  "), kRow},
      {"reading with a sign", put(row, 75, "  +5"), kRow},
      {"negative reading", put(row, 75, "-1.5"), kRow},
      {"reading with an exponent", put(row, 75, " 1e3"), kRow},
      {"reading with a negative exponent", put(row, 75, "1e-2"), kRow},
      {"reading with an underscore", put(row, 75, "1_00"), kRow},
      {"reading with a doubled underscore", put(row, 75, "1__0"), kRow},
      {"reading of a point", put(row, 75, "   ."), kRow},
      {"reading with a trailing point", put(row, 75, "  1."), kRow},
      {"reading with a leading point", put(row, 75, " .5 "), kRow},
      {"reading nan", put(row, 75, " nan"), kRow},
      {"reading INF", put(row, 75, " INF"), kRow},
      {"reading of leading zeros", put(row, 75, "0007"), kRow},
      {"reading of two numbers", put(row, 75, " 2 5"), kRow},
      {"reading placeholder", put(row, 75, "  --"), kRow},
      {"reading TX-O", put(row, 75, "TX-O"), kRow},
      {"reading with a tab inside", put(row, 75, " 2\t5"), kRow},
      {"reading between unit separators",
       put(row, 75,
           "\x1f"
           "25\x1f"),
       kRow},
      {"reading of a letter", put(row, 79, "  x"), kRow},
      {"reading of a star", put(row, 79, "  *"), kRow},
      {"line ending inside a reading", row.substr(0, 99), kRow},
      {"line ending inside a flag group", row.substr(0, 30), kRow},
      {"line ending on a two-character flag", row.substr(0, 22), kRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // UTC has one offset for all times, while US/Eastern has two, so a short path that works out
    // offsets in its own way is compared under both.
    for (const char* zone : {"UTC", "US/Eastern"}) {
      SCOPED_TRACE(zone);
      const auto [fast, general] = read_both_ways({c.line}, load_zone(zone));
      EXPECT_EQ(fast, general);
      // Checked on the fast outcome alone; the comparison above carries the result over to the
      // general one.
      EXPECT_EQ(fast.rows.size(), c.fate == kRow ? 1u : 0u);
      EXPECT_EQ(fast.unrecognized.size(), c.fate == kUnrecognized ? 1u : 0u);
    }
  }
}

// Random lines near the table's layout: digits, separators, white space and the characters that
// move a line off the short path, over rows whose times cross the changes of daylight time.
TEST(XP4ShortPath, RandomLinesReadAsTheGeneralReadingReadsThem) {
  // Entries are strings because the last four take more than one byte in UTF-8. "0", "1" and the
  // blank appear twice and so are drawn more often, which keeps more of the damaged lines
  // readable. The letters can form "nan", "inf" and an exponent.
  static const std::vector<std::string> alphabet = {
      "0", "1", "0", "1", "2", "5", "9", " ",  " ",    "-",      ":",      ".",      "+",     "_",
      "e", "n", "a", "i", "f", "x", "*", "\t", "\x1f", "\u00a0", "\u2013", "\u00e9", "\u3000"};
  // In the US zones 02 on 03-10-24 is the skipped hour and 01 on 11-03-24 the repeated one; the
  // hours around them fall on either side of the change. The leap day and a plain summer day
  // complete the set.
  static const char* const dates[] = {"03-10-24 01", "03-10-24 02", "03-10-24 03", "11-03-24 00",
                                      "11-03-24 01", "11-03-24 02", "06-01-24 12", "02-29-24 23"};
  std::uint32_t seed = 2024;
  // A small generator with a fixed start, so that a failing run can be repeated. The result lies
  // in 0 to n - 1, and n must not be 0. The lowest eight bits are dropped because in a generator
  // that wraps at a power of two they repeat after short periods.
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    // The time takes 17 characters and the closing zero, so 24 leaves room.
    char when[24];
    std::snprintf(when, sizeof when, "%s:%02u:%02u", dates[next(8)], next(60), next(60));
    std::string line = data_row(when);
    // Damage a few characters (by character, so that the text stays UTF-8), or cut the line.
    std::u32string chars = text::decode_utf8(line);
    // Between none and three characters are replaced, and the same place may be hit twice. Lines
    // that get none remain plain and keep the short path in use.
    for (std::uint32_t k = next(4); k > 0; --k)
      chars[next(static_cast<std::uint32_t>(chars.size()))] =
          text::decode_utf8(alphabet[next(static_cast<std::uint32_t>(alphabet.size()))])[0];
    // About one line in ten is cut, to any length from 0 up to its full one. This must come after
    // the damage: an emptied line would make the loop above call next(0), a division by zero.
    if (next(10) == 0) chars.resize(next(static_cast<std::uint32_t>(chars.size()) + 1));
    lines.push_back(text::encode_utf8(chars));
  }
  // Etc/GMT-14 lies 14 hours ahead of UTC, as the sign in these names is reversed. It moves the
  // early times to the previous UTC day: 01:00 on 03-10-24 is 11:00 on 03-09-24.
  for (const char* zone : {"UTC", "US/Eastern", "US/Pacific", "Etc/GMT-14"}) {
    SCOPED_TRACE(zone);
    // All the lines go through one pair of readers, so the column usage built up over thousands of
    // rows is compared as well as the rows themselves.
    const auto [fast, general] = read_both_ways(lines, load_zone(zone));
    EXPECT_EQ(fast, general);
    // The damage must leave both kinds of line, or the comparison proves little.
    EXPECT_GT(fast.rows.size(), 1000u);
    // Of the 3000 lines, some must have lost their date, or the branch for unreadable lines would
    // hardly be compared.
    EXPECT_GT(fast.unrecognized.size(), 100u);
  }
}

// ---- cleaning ---------------------------------------------------------------------------------

// A log whose rows carry the given minutes past 10:00, in file order.
std::string minutes_log(const std::vector<int>& minutes) {
  // Minutes must be from 0 to 59, or the line has no valid time and is unrecognized. The rows
  // differ in nothing but their time, so the cleaning tests depend on order alone.
  std::vector<std::string> lines;
  for (int m : minutes) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "06-01-24 10:%02d:00", m);
    lines.push_back(data_row(buf));
  }
  return table(lines);
}

// The counterpart of minutes_log for expected values: {5, 6} becomes the ISO texts of 10:05:00 and
// 10:06:00 on the same day.
std::vector<std::string> at_minutes(const std::vector<int>& minutes) {
  std::vector<std::string> out;
  for (int m : minutes) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "10:%02d:00", m);
    out.push_back(iso(buf));
  }
  return out;
}

// Cleaning walks the file from the newest row down. First, leading rows not later than the last
// row of the file are set aside as stale. After that each kept row's time becomes the ceiling for
// the next, and a row later than the ceiling is removed. The kept rows are then turned round to
// oldest first.
TEST(XP4Cleaning, StaleAndOutOfOrderRowsAreSetAside) {
  struct Case {
    const char* why;
    std::vector<int> file;
    std::vector<int> rows;
    std::vector<int> removed;
    std::vector<std::string> reasons;
  };
  const std::string stale = "stale row at start of log";
  // In {10, 3, 8, 5} the last row is 5, so 10 is not stale. The ceiling goes to 10 and then 3; 8
  // and 5 both lie above 3 and are removed, even though 3 may look like the odd one. A single row
  // is kept, although it is not later than the last row, itself.
  const Case cases[] = {
      {"no rows", {}, {}, {}, {}},
      {"one row", {7}, {7}, {}, {}},
      {"newest first", {9, 8, 6, 5}, {5, 6, 8, 9}, {}, {}},
      {"stale rows up to the last row's time, equal included",
       {5, 4, 9, 8, 6, 5},
       {5, 6, 8, 9},
       {5, 4},
       {stale, stale}},
      {"ceiling drops later rows and never looks back",
       {10, 3, 8, 5},
       {3, 10},
       {8, 5},
       {"timestamp 2024-06-01 10:08:00+00:00 > ceiling 2024-06-01 10:03:00+00:00",
        "timestamp 2024-06-01 10:05:00+00:00 > ceiling 2024-06-01 10:03:00+00:00"}},
      {"equal neighbours and a row equal to the ceiling stay",
       {9, 7, 7, 8, 7, 2},
       {2, 7, 7, 7, 9},
       {8},
       {"timestamp 2024-06-01 10:08:00+00:00 > ceiling 2024-06-01 10:07:00+00:00"}},
      {"stale rows are listed before the anomalies",
       {1, 9, 4, 6, 1},
       {1, 4, 9},
       {1, 6},
       {stale, "timestamp 2024-06-01 10:06:00+00:00 > ceiling 2024-06-01 10:04:00+00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XP4SystemEventLog log(minutes_log(c.file));
    EXPECT_EQ(times_of(log.rows()), at_minutes(c.rows));
    EXPECT_EQ(times_of(log.removed_rows()), at_minutes(c.removed));
    std::vector<std::string> reasons;
    // Reasons are compared in the same order as the removed rows, so each must stand beside its
    // own row. The texts hold full timestamps and change with the time format.
    for (const auto& r : log.removed_rows()) reasons.push_back(r.reason);
    EXPECT_EQ(reasons, c.reasons);
  }
}

// In each of these files no row is later than the last one: in {4, 2, 4} all are at or below 4.
// The stale rule would take away the whole table, so the log is refused instead of coming out
// empty. A file of one row is exempt and stays readable.
TEST(XP4Cleaning, ATableThatWouldLoseEveryRowIsAnError) {
  const std::vector<int> cases[] = {{5, 5}, {3, 3, 3}, {1, 2, 3}, {4, 2, 4}};
  for (const auto& file : cases) {
    SCOPED_TRACE(::testing::PrintToString(file));
    EXPECT_THROW_MSG(XP4SystemEventLog log(minutes_log(file)), FileFormatError,
                     "Log rows are not in newest-first order.");
    EXPECT_THROW_MSG(XP4TrainDataLog log(minutes_log(file)), FileFormatError,
                     "Log rows are not in newest-first order.");
  }
}

// With {10, 3, 8} the last row is 8, so 10 is not stale; 8 then exceeds the ceiling 3 and is the
// one row removed.
TEST(XP4Cleaning, RemovedRowsCompareByRowAndReason) {
  XP4SystemEventLog log(minutes_log({10, 3, 8}));
  ASSERT_EQ(log.removed_rows().size(), 1u);
  const RemovedRow& r = log.removed_rows()[0];
  // The extra parentheses are needed: the preprocessor would take the commas inside the braces for
  // separate macro arguments.
  EXPECT_EQ(r, (RemovedRow{r.row,
                           "timestamp 2024-06-01 10:08:00+00:00 > ceiling 2024-06-01 "
                           "10:03:00+00:00"}));
  EXPECT_FALSE(r == (RemovedRow{r.row, "stale row at start of log"}));
  // data_row gives tk4ph the value 87, so 1.0 is a real change and the copy differs in this one
  // field.
  EXPECT_FALSE(r == (RemovedRow{r.row.copy_with({{"tk4ph", 1.0}}), r.reason}));
}

// A column is used only once two of its values differ: without rows, or with one filled row,
// only date_time is used.
TEST(XP4Cleaning, NoRowOrOneRowUsesOnlyTheDateColumn) {
  // `rows` is the number of rows expected. Resets and recording starts make no rows, so the first
  // case reaches the column count with an empty table.
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::size_t rows;
  };
  const Case cases[] = {
      {"no data rows",
       {"06-01-24 10:30:00 Processor Reset", "06-01-24 10:20:00 Recording Start"},
       0},
      {"one filled row", {data_row("06-01-24 11:00:00")}, 1},
  };
  for (const LogKind* k : {&XP4SystemEventLog::log_kind(), &XP4TrainDataLog::log_kind()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k->name) + ": " + c.why);
      const auto log = k->build(table(c.lines));
      // The base class is enough for everything checked here, so both kinds go through the same
      // lines; a wrong type would throw.
      const auto& p = dynamic_cast<const XP4BaseLog&>(*log);
      EXPECT_EQ(p.rows().size(), c.rows);
      EXPECT_TRUE(p.removed_rows().empty());
      EXPECT_EQ(p.used_columns(), std::set<std::string>{"date_time"});
      // All 61 fields less date_time. date_time counts as used even when there is no row to show a
      // difference.
      EXPECT_EQ(p.unused_columns().size(), 60u);
      EXPECT_EQ(p.unused_columns().count("date_time"), 0u);
    }
  }
}

TEST(XP4Cleaning, ColumnsAreUsedOnlyByDifferencesOnKeptRows) {
  const std::string r = data_row("06-01-24 10:00:00");
  // Makes the template row at 10:`minute`, with `text` written over the characters from `pos`.
  // Positions follow the column table: 18 is isl1, 19 isl2, 20 isl3, and 82 the four characters of
  // tk2rx.
  auto at = [&](int minute, std::size_t pos, std::string_view text) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "06-01-24 10:%02d:00", minute);
    return put(put(r, 0, buf), pos, text);
  };
  XP4SystemEventLog log(table({
      at(1, 18, "1"),   // stale: 10:01 is not later than the last row
      at(9, 19, "1"),   // isl2 set here only
      at(8, 19, " "),   // isl2 not available
      at(7, 19, "0"),   // isl2 clear: used
      at(12, 20, "1"),  // isl3 set only on an out-of-order row
      at(6, 82, " nan"),
      at(5, 82, " nan"),  // NaN differs even from NaN: tk2rx used
      at(1, 18, "1"),
  }));
  // The first 10:01 row is stale, as the file ends at 10:01. The 10:12 row comes after 10:07 and
  // is above that ceiling.
  EXPECT_EQ(log.removed_rows().size(), 2u);
  // isl2 is 1 at 10:09 and 0 at 10:07, both kept. isl3 differs only on the removed 10:12 row and
  // so does not count. That makes three used names, and 61 - 3 = 58 for the next check.
  EXPECT_EQ(log.used_columns(), (std::set<std::string>{"date_time", "isl2", "tk2rx"}));
  EXPECT_EQ(log.unused_columns().size(), 58u);
  EXPECT_EQ(log.unused_columns().count("isl1"), 1u);  // 1 on every kept row
  EXPECT_EQ(log.unused_columns().count("isl3"), 1u);
}

// Column usage is noted while the lines are read and only checked again on the kept rows when
// rows were removed: it must still be the generic rule over the kept rows.
TEST(XP4Cleaning, ColumnUsageIsTheGenericRuleOverTheKeptRows) {
  const std::string r = data_row("06-01-24 10:00:00");
  auto at = [&](int minute, std::size_t pos, std::string_view text) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "06-01-24 10:%02d:00", minute);
    return put(put(r, 0, buf), pos, text);
  };
  // The cases place a difference on kept rows, removed rows or both, since usage noted while
  // reading covers the removed rows too and may then claim too much. In the second case the stale
  // 10:01 row alone has isl2 set and tk2rx at 248; the kept rows all have 0 and 251.
  struct Case {
    const char* why;
    std::vector<std::string> lines;
  };
  // The last case puts a no-break space at 17, which takes that row off the short path. Its set
  // mdr1 must still count as a difference from the rows that were read by the short path.
  const Case cases[] = {
      {"nothing removed", {at(9, 19, "1"), at(8, 82, " 251"), at(7, 93, "nan"), at(6, 23, "1")}},
      {"a difference only on a stale row",
       {at(1, 19, "1"), at(9, 82, " 251"), at(8, 82, " 251"), at(1, 82, " 251")}},
      {"a difference only on an out-of-order row",
       {at(9, 23, "0"), at(5, 20, "1"), at(7, 82, " 1e3"), at(3, 23, "0")}},
      {"a difference on a removed row and again on kept ones",
       {at(1, 19, "1"), at(9, 19, "1"), at(8, 19, "0"), at(1, 19, "1")}},
      {"NaN on one kept row only",
       {at(1, 93, "nan"), at(9, 93, "nan"), at(8, 93, " 87"), at(1, 93, " 87")}},
      {"a flag set only on a general-path row",
       {at(9, 23, "0"), std::string(at(8, 23, "1")).replace(17, 1, "\u00a0"), at(7, 23, "0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XP4SystemEventLog log(table(c.lines));
    // The reference is worked out afresh from the finished rows, so no expected column names have
    // to be kept up to date here.
    const auto [used, unused] = compute_used_unused(log.rows());
    EXPECT_EQ(log.used_columns(), used);
    EXPECT_EQ(log.unused_columns(), unused);
  }
}

// Invariants over a long, shuffled-looking table: every row read is kept or removed once,
// kept rows are in time order, the column sets split the 61 names.
TEST(XP4Cleaning, InvariantsHoldOnAnIrregularTable) {
  std::vector<std::string> lines;
  // A fixed start makes the table the same on each run, so the counts cannot vary from one run to
  // the next.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 400; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int minute = static_cast<int>((seed >> 16) % 60);
    // Twenty rows share an hour, from 23 for the first twenty down to 23 - 399 / 20 = 4 for the
    // last. Minutes are drawn at random, so within an hour many rows lie above the ceiling and are
    // removed.
    const int hour = 23 - i / 20;  // mostly newest first, with disorder inside each hour
    char buf[24];
    std::snprintf(buf, sizeof buf, "06-01-24 %02d:%02d:00", hour, minute);
    std::string line = data_row(buf);
    // Sets one flag on some rows, at position 30, to give the column sets something besides the
    // date to tell apart.
    if (seed & 0x100) line = put(line, 30, "1");
    lines.push_back(line);
  }
  // The last row is earlier than all the others. Without it, leading rows could count as stale
  // against a random last row; with it, only the ceiling rule removes anything.
  lines.push_back(data_row("05-31-24 23:00:00"));
  XP4SystemEventLog log(table(lines));
  // No line here is a reset or unreadable, so each one is a row and must turn up either kept or
  // removed.
  EXPECT_EQ(log.rows().size() + log.removed_rows().size(), lines.size());
  EXPECT_TRUE(
      std::is_sorted(log.rows().begin(), log.rows().end(),
                     [](const auto& a, const auto& b) { return a.date_time < b.date_time; }));
  std::set<std::string> all(log.used_columns());
  all.insert(log.unused_columns().begin(), log.unused_columns().end());
  EXPECT_EQ(all.size(), 61u);
  // The union has 61 names and the sizes also add up to 61, so no name can be in both sets and
  // none is left out.
  EXPECT_EQ(log.used_columns().size() + log.unused_columns().size(), 61u);
}

// ---- train data -------------------------------------------------------------------------------

TEST(XP4TrainData, EntriesOfOneSecondSpreadOverQuarterSeconds) {
  // Six rows share 10:00:08, but a second has room for only four quarter-second places. The file
  // is newest first, so the last listed, 201, is the oldest and stays at :08; 202 to 204 follow at
  // .25, .50 and .75.
  const std::string r = data_row("06-01-24 10:00:00");
  // Writes the time at 9 and the tk1rx reading at 75. The reading then serves as a label that
  // shows which row went to which quarter second.
  auto at = [&](std::string_view hms, std::string_view rx) { return put(put(r, 9, hms), 75, rx); };
  XP4TrainDataLog log(table({
      at("10:00:09", " 301"),
      at("10:00:08", " 206"),
      at("10:00:08", " 205"),
      at("10:00:08", " 204"),
      at("10:00:08", " 203"),
      at("10:00:08", " 202"),
      at("10:00:08", " 201"),
      at("10:00:07", " 101"),
      at("10:00:05", "   1"),
  }));
  std::vector<std::string> got;
  for (const auto& row : log.rows())
    got.push_back(row.date_time.isoformat() + " " + std::to_string(static_cast<int>(*row.tk1rx)));
  EXPECT_EQ(got, (std::vector<std::string>{
                     iso("10:00:05") + " 1",
                     iso("10:00:07") + " 101",
                     // the four the file lists last for the second; 205 and 206 vanish
                     iso("10:00:08") + " 201",
                     iso("10:00:08.250000") + " 202",
                     iso("10:00:08.500000") + " 203",
                     iso("10:00:08.750000") + " 204",
                     iso("10:00:09") + " 301",
                 }));
  // The two rows without a place are not reported as removed: that list is for the cleaning rules,
  // and rows of equal time pass those.
  EXPECT_TRUE(log.removed_rows().empty());
  // Column usage is decided before the spreading: 205 and 206 still count.
  EXPECT_EQ(log.used_columns(), (std::set<std::string>{"date_time", "tk1rx"}));
}

// The last row is 10:08, so 10:10 is not stale, and the ceiling then falls to 10:03. The equal
// second row stays and moves to 10:03:00.25, while 10:08 is removed before the spreading and keeps
// its time as read.
TEST(XP4TrainData, RemovedRowsKeepWholeSeconds) {
  XP4TrainDataLog log(minutes_log({10, 3, 3, 8}));
  EXPECT_EQ(times_of(log.rows()),
            (std::vector<std::string>{iso("10:03:00"), iso("10:03:00.250000"), iso("10:10:00")}));
  EXPECT_EQ(times_of(log.removed_rows()), at_minutes({8}));
}

// ---- train record log -------------------------------------------------------------------------

constexpr std::string_view kSeparator =
    "-------- -------- ----- ---------------- --- --- --- ---------------- ------ ------ -------";

// The separator ends the heading; lines after it are data. There are no zone lines, so the times
// are read as UTC.
std::string record_log(const std::vector<std::string>& lines) {
  std::string text = "Train Record Log                11-12-24    10:22:41\n";
  text += "Date     Time     Track MDR Status       Det Avg ISL Direction        Detect Actual\n";
  text += kSeparator;
  text += '\n';
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// A train record line of the realistic layout.
constexpr std::string_view kRecord =
    "11-12-24 10:05:00     1 MDR1(01)          45  43  41 Eastbound        Normal     32      30";

TEST(XP4TrainRecord, ColumnsAndTheirEdges) {
  // As in the event table, positions count characters. The columns follow the dashes of the
  // separator: track at 18, MDR status at 24, speeds at 41, 45 and 49, direction at 53, detect
  // mode at 70, warning times at 77 and 84.
  struct Case {
    const char* why;
    std::string line;
    std::string field;
    Value want;
  };
  const std::string rec(kRecord);
  // What a blank or odd column means depends on the column. A blank direction is empty, but a
  // blank MDR status or detect mode is the empty text. "N/A" in a warning time leaves the field
  // empty, whereas a letter in the track column costs the whole line, as the next test shows.
  const Case cases[] = {
      {"track", rec, "track", std::int64_t{1}},
      {"track of stars", put(rec, 18, "  ***"), "track", std::monostate{}},
      {"mdr status paren removed", rec, "mdr_status", std::string("MDR1")},
      {"blank before the paren stays", put(rec, 24, "MDR2 (02)       "), "mdr_status",
       std::string("MDR2 ")},
      {"paren alone", put(rec, 24, "(02)            "), "mdr_status", std::string("")},
      {"blank mdr status", put(rec, 24, std::string(16, ' ')), "mdr_status", std::string("")},
      {"dash speed", put(rec, 41, "---"), "det_speed", std::monostate{}},
      {"spaced dash speed", put(rec, 41, " - "), "det_speed", std::monostate{}},
      {"signed speed", put(rec, 41, "+5 "), "det_speed", std::int64_t{5}},
      {"direction", rec, "direction", std::string("Eastbound")},
      {"blank direction is empty", put(rec, 53, std::string(16, ' ')), "direction",
       std::monostate{}},
      {"blank detect mode is the empty text", put(rec, 70, std::string(6, ' ')), "detect_mode",
       std::string("")},
      {"warning time has no character test", put(rec, 77, "   N/A"), "actual_warning_time",
       std::monostate{}},
      {"predicted warning time", rec, "predicted_warning_time", std::int64_t{30}},
      {"line ending inside the track column", rec.substr(0, 20), "track", std::monostate{}},
      {"line ending at position 21", std::string("11-12-24 10:05:00   7"), "track",
       std::int64_t{7}},
      {"line of the timestamp alone", rec.substr(0, 17), "detect_mode", std::string("")},
      {"no-break space after the time", std::string(rec).replace(17, 1, "\u00a0"), "avg_speed",
       std::int64_t{43}},
      {"en dash in the direction", put(rec, 53, "East").replace(57, 1, "\u2013"),
       "predicted_warning_time", std::int64_t{30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XP4TrainRecordLog log(record_log({c.line}));
    ASSERT_EQ(log.rows().size(), 1u);
    // Checked as well as the row count, so that a case cannot pass with its line listed twice,
    // once as a row and once as unrecognized.
    EXPECT_TRUE(log.unrecognized_lines()->empty());
    EXPECT_TRUE(same_value(log.rows()[0].get(c.field), c.want));
  }
}

// This log is stricter than the event table: a stray letter, a tab or a no-break space in a
// checked number column makes the line unrecognized instead of leaving the field empty. Resets
// follow the same rule in both, with the time taken from the first 17 characters.
TEST(XP4TrainRecord, UnreadableLinesAndResets) {
  const std::string rec(kRecord);
  struct Case {
    const char* why;
    std::string line;
    std::size_t rows;
    std::vector<std::string> resets;
    bool unrecognized;
  };
  const Case cases[] = {
      {"letter in the track", put(rec, 18, "  1a "), 0, {}, true},
      {"tab in the track", put(rec, 18, "\t   1"), 0, {}, true},
      {"no-break space in a speed", std::string(rec).replace(41, 1, "\u00a0"), 0, {}, true},
      {"indented timestamp", " " + rec, 0, {}, true},
      {"second separator", std::string(kSeparator), 0, {}, true},
      {"reset", "11-12-24 10:02:10 Processor Reset", 0, {"2024-11-12T10:02:10+00:00"}, false},
      {"reset words first", "Processor Reset at 11-12-24 10:02:10", 0, {}, false},
      {"reset after 17 blanks", std::string(17, ' ') + "Processor Reset", 0, {}, false},
      {"reset with recording start",
       "11-12-24 10:02:10 Processor Reset, Recording Start",
       0,
       {"2024-11-12T10:02:10+00:00"},
       false},
      {"reset with a no-break space inside its time",
       "11-12-24\u00a010:02:59 Processor Reset",
       0,
       {"2024-11-12T10:02:59+00:00"},
       false},
      {"reset with an impossible time", "11-12-24 25:02:10 Processor Reset", 0, {}, false},
      {"recording start", "11-12-24 10:02:10 Recording Start", 0, {}, false},
      {"white space", " \t ", 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XP4TrainRecordLog log(record_log({c.line}));
    EXPECT_EQ(log.rows().size(), c.rows);
    EXPECT_EQ(times_of(log.processor_reset_timestamps()), c.resets);
    const std::vector<std::string> want =
        c.unrecognized ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(*log.unrecognized_lines(), want);
  }
}

// The file order is 10:05, 10:01, 10:03, and the rows come out as its plain reverse, with no row
// removed for being out of order. The resets stand in the file with the earlier one first, so a
// mere reversal would fail the check on them.
TEST(XP4TrainRecord, RowsAreReversedNotSortedAndResetsSorted) {
  const std::string rec(kRecord);
  XP4TrainRecordLog log(record_log({
      put(rec, 9, "10:05:00"),
      "11-12-24 09:00:00 Processor Reset",
      put(rec, 9, "10:01:00"),
      "11-12-24 11:00:00 Processor Reset",
      put(put(rec, 9, "10:03:00"), 41, " 50"),
  }));
  EXPECT_EQ(times_of(log.rows()),
            (std::vector<std::string>{"2024-11-12T10:03:00+00:00", "2024-11-12T10:01:00+00:00",
                                      "2024-11-12T10:05:00+00:00"}));
  EXPECT_EQ(times_of(log.processor_reset_timestamps()),
            (std::vector<std::string>{"2024-11-12T09:00:00+00:00", "2024-11-12T11:00:00+00:00"}));
  // Only the time and det_speed (45, 45, 50) differ between the rows. track and mdr_status count
  // as used here although they are the same on every row, unlike in the event table, where a
  // column needs a difference.
  EXPECT_EQ(log.used_columns(),
            (std::set<std::string>{"date_time", "mdr_status", "track", "det_speed"}));
  EXPECT_EQ(log.unused_columns().size(), 6u);
}

// A missing separator is no error here, unlike a missing header in the event table. The title and
// the heading are then read as data lines and end up unrecognized, while the record itself is
// still found.
TEST(XP4TrainRecord, WithoutSeparatorEveryLineIsData) {
  XP4TrainRecordLog log(
      "Train Record Log                11-12-24    10:22:41\n"
      "Date     Time     Track\n" +
      std::string(kRecord) + "\n");
  EXPECT_EQ(log.rows().size(), 1u);
  EXPECT_EQ(*log.unrecognized_lines(),
            (std::vector<std::string>{"Train Record Log                11-12-24    10:22:41",
                                      "Date     Time     Track"}));
}

// These times have the right shape but name no real moment. The event table sets such a line aside
// as unrecognized; here the exception leaves the constructor and there is no log at all.
TEST(XP4TrainRecord, ImpossibleDateFailsTheLog) {
  const std::string rec(kRecord);
  for (std::string_view when :
       {"02-30-24 10:00:00", "13-01-24 10:00:00", "11-12-24 24:00:00", "11-12-24 10:60:00"}) {
    SCOPED_TRACE(when);
    EXPECT_THROW(XP4TrainRecordLog(record_log({put(rec, 0, when)})), ValueError);
  }
  // An unreadable number column is checked first: the line is only unrecognized.
  XP4TrainRecordLog log(record_log({put(put(rec, 0, "02-30-24"), 18, "    x")}));
  // Order of checks: the "x" in the track column rejects the line before its date is converted, so
  // the same 02-30-24 does not throw.
  EXPECT_EQ(log.unrecognized_lines()->size(), 1u);
}

// Removes one group of digits in parentheses, and only at the very end of the text. "MDR2(1)(2)"
// loses just the last group, "MDR2(A)" and "MDR2()" have no digits to match, and text after the
// group protects it. A blank before the group is kept.
TEST(XP4TrainRecord, CleanMdrStatus) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {
      {"MDR2(02)", "MDR2"},   {"MDR2 (02)", "MDR2 "},
      {"(02)", ""},           {"MDR2(1)(2)", "MDR2(1)"},
      {"MDR2(A)", "MDR2(A)"}, {"MDR2(02) x", "MDR2(02) x"},
      {"MDR2()", "MDR2()"},   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::clean_mdr_status(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace marquetel

// ---- damaged input ----------------------------------------------------------------------------

namespace marquetel {
namespace {

// Every construction either succeeds or fails with one of the library's own errors.
void expect_only_library_errors(std::string_view text) {
  // Hands over the kinds of the whole family, so that a text made for one log is also tried on the
  // others, where it is likely to have the wrong shape.
  lib_test::expect_only_library_errors(*detail::family_log_kinds("xp4_log"), text);
}

TEST(XP4Damage, TruncatedAndNoisyLogsRaiseOnlyLibraryErrors) {
  for (const char* fixture :
       {"xp4/system_event_us_central.log", "xp4/train_record_us_pacific.log"}) {
    SCOPED_TRACE(fixture);
    const std::string text = read_log_text(std::string(TEST_DATA_DIR) + "/" + fixture);
    // Runs through each length from the empty text to the whole file, hence the <=. The work grows
    // with the square of the file size, so large fixtures would make this slow.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // A byte of the form 10xxxxxx continues a UTF-8 character. Cutting in front of it would
      // split that character, so such places are passed over and each prefix stays valid UTF-8.
      if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
      expect_only_library_errors(std::string_view(text).substr(0, cut));
    }
  }
  // Table lines of random cp1252 characters under a valid header.
  std::uint32_t seed = 99;
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    unsigned char b = static_cast<unsigned char>(seed >> 24);
    // These five values have no character in cp1252, so a blank takes their place before the bytes
    // are decoded.
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) b = ' ';
    // Mostly digits, dashes, colons and blanks, so that some lines look like rows.
    if ((seed >> 8) % 4 != 0) b = static_cast<unsigned char>("0123456789-: \n1"[(seed >> 12) % 16]);
    bytes.push_back(static_cast<char>(b));
  }
  const std::string noise = text::decode_cp1252(bytes);
  // The noise is passed as one line but contains line feeds, so it breaks up into many table
  // lines. Its first piece stands right after the underline or the separator, and so is already
  // table data.
  expect_only_library_errors(table({noise}));
  expect_only_library_errors(record_log({noise}));
}

}  // namespace
}  // namespace marquetel
