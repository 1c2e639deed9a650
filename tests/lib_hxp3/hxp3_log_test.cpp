// Tests of the HXP-3 dump parsers: fixed-width fields, the date tracker, framing and the system
// setup, and the three section logs (golden dumps of a full fixture, small dumps for the edges).
#include "marquetel/hxp3_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "detail/hxp3_log.hpp"
#include "detail/kinds.hpp"
#include "expect_throw_msg.hpp"
#include "golden.hpp"
#include "lib_test_support.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace {

using marquetel::FileFormatError;
using marquetel::HXP3EventRow;
using marquetel::HXP3SystemEventLog;
using marquetel::HXP3TrainDataLog;
using marquetel::HXP3TrainDataRow;
using marquetel::HXP3TrainRecordLog;
using marquetel::HXP3TrainRecordRow;
using marquetel::Timestamp;
using marquetel::UnrecognizedLineError;
using marquetel::ValueError;
using marquetel::Zone;
namespace hx = marquetel::detail::hxp3;

// Left-out time fields mean midnight, which is what the date tracker returns for "00:00:00".
Timestamp utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return Timestamp::from_fields(y, mo, d, h, mi, s, us, Zone::utc());
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Puts `value` right-aligned into characters [col, col + width) of `line`, padding with blanks.
void put(std::string& line, std::size_t col, std::string_view value, std::size_t width) {
  // The line must be long enough before the replace, which needs its start inside the string. The
  // value must not be wider than the column, or it would overwrite characters to the left. For
  // example, "12" in a column at 60 of width 3 lands on 61 and 62; an empty value leaves the
  // blanks alone.
  if (line.size() < col + width) line.resize(col + width, ' ');
  line.replace(col + width - value.size(), value.size(), value);
}

// A system event / train data row: record number, day, time, then the columns
// mdr aux isl1 cwe1 isl2 cwe2 aux1 aux2 aux3 rx phase (give "" for a blank column), and the last
// column (remark or speed) from character 70.
std::string event_row(int day, std::string_view time, const std::vector<std::string_view>& cols,
                      std::string_view last) {
  // Starts and widths leave one blank between neighbours: the column at 28 is 4 wide and ends
  // before 32, and the next starts at 33. A caller may pass fewer than eleven values but not more,
  // since the loop indexes both arrays by position.
  static constexpr std::size_t kCol[11] = {20, 24, 28, 33, 38, 43, 48, 52, 56, 60, 64};
  static constexpr std::size_t kWidth[11] = {3, 3, 4, 4, 4, 4, 3, 3, 3, 3, 5};
  // The prefix is 19 characters for one-digit and two-digit days alike: 6 for the record number, 3
  // for the day, 2 blanks and 8 for the time. The first column can then start at 20 for any day.
  std::string line = "  100 " + std::string(day < 10 ? "  " : " ") + std::to_string(day) + "  " +
                     std::string(time);
  for (std::size_t i = 0; i < cols.size(); ++i) put(line, kCol[i], cols[i], kWidth[i]);
  // Pads short rows so that the last column starts at 70 even when few or no column values were
  // given.
  line.resize(70, ' ');
  return line + std::string(last);
}

// The nine flags are 0 but rx and phase are 1, so a row built from this list has a value in each
// of the eleven columns and passes the flag check.
const std::vector<std::string_view> kAllZero = {"0", "0", "0", "0", "0", "0",
                                                "0", "0", "0", "1", "1"};

// Puts the date line above the section because each log needs it and takes its starting month from
// it. With the default, a row of day 5 is dated 5 February 2026 until a rise of the day steps the
// month back.
std::string dump(const std::vector<std::string>& section,
                 const std::string& date_line = "February 24, 2026  15:05") {
  std::vector<std::string> lines = {"Harmon Crossing Processor, HXP-3R2", date_line, ""};
  lines.insert(lines.end(), section.begin(), section.end());
  return join(lines);
}

// ---- fixed-width fields ------------------------------------------------------------------------

TEST(Hxp3FixedWidth, CutsByCharacterPositions) {
  struct Case {
    std::string line;
    hx::ExtractedFields expected;
    const char* why;
  };
  // Twenty blanks bring the next appended character to position 20, the start of mdr. In the case
  // with two-byte characters the prefix is 20 characters but 22 bytes, so cutting by bytes would
  // find only blanks in mdr.
  const std::string pad20(20, ' ');
  const std::vector<Case> cases = {
      {pad20.substr(0, 19), {}, "line ends before the first column"},
      {pad20, {}, "line ends exactly at a column's start"},
      {pad20 + "  1 0", {{"mdr", "1"}, {"aux", "0"}}, "line ends inside aux: the part that exists"},
      {pad20 + "  1" + " " + "   " + " " + "1 ",
       {{"mdr", "1"}, {"isl1", "1"}},
       "line ends inside isl1 (28-32): the part that exists, stripped; blank aux left out"},
      {event_row(1, "00:00:00", {"1", "", "", "", "", "", "", "", "", "12", "345"}, "  TK 1  "),
       {{"mdr", "1"}, {"rx", "12"}, {"phase", "345"}, {"remarks", "TK 1"}},
       "open last column stripped at both ends, inner blank kept"},
      {"\xC2\xB0\xC2\xB0" + pad20.substr(2) + "  1",
       {{"mdr", "1"}},
       "two-byte characters count as one position each"},
      {"\t" + pad20.substr(1) + "  1", {{"mdr", "1"}}, "a tab is one character, not expanded"},
      {"", {}, "empty line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A blank column must be absent from the result, not present with an empty string: the flag
    // check below accepts missing columns but looks at the text of the present ones.
    EXPECT_EQ(hx::extract_fixed_width_columns(c.line, hx::sys_event_col_slices()), c.expected);
  }
}

TEST(Hxp3FixedWidth, OnlyPresentFlagColumnsMustHoldZeroOrOne) {
  struct Case {
    hx::ExtractedFields fields;
    bool valid;
  };
  // The whole text has to be a single 0 or 1, so "01" fails although it is a number. Values in rx,
  // phase, remarks and speed are not judged here, whatever they hold.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"mdr", "1"}, {"aux3", "0"}}, true},
      {{{"rx", "TX-OFF"}, {"phase", "-"}, {"remarks", "x"}, {"speed", "?"}}, true},
      {{{"isl2", "01"}}, false},
      {{{"cwe1", "2"}}, false},
      {{{"aux", "T"}}, false},
      {{{"mdr", "1."}}, false},
      {{{"aux1", "-"}}, false},
      {{{"mdr", "1"}, {"cwe2", "1 0"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fields));
    EXPECT_EQ(hx::validate_bool_fields(c.fields), c.valid);
  }
}

TEST(Hxp3FixedWidth, TableLayouts) {
  // The row records and the dump rely on these exact columns; a shifted entry misreads every row.
  const auto& sys = hx::sys_event_col_slices();
  const auto& td = hx::train_data_col_slices();
  ASSERT_EQ(sys.size(), 12u);
  ASSERT_EQ(td.size(), 12u);
  // The first eleven columns are the same in both tables; the twelfth differs in name only among
  // the properties checked here, and in the system event table it is open-ended.
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(sys[i].start, td[i].start);
    EXPECT_EQ(sys[i].end, td[i].end);
    EXPECT_EQ(sys[i].name, td[i].name);
  }
  EXPECT_EQ(sys[11].name, "remarks");
  EXPECT_EQ(td[11].name, "speed");
  EXPECT_EQ(sys[11].start, 70);
  EXPECT_EQ(sys[11].end, marquetel::text::npos);
  // Thirteen columns match the thirteen fields that follow date_time in HXP3TrainRecordRow. Unlike
  // the remarks column, the last one has a fixed end, so text from character 77 on is not part of
  // it.
  EXPECT_EQ(hx::tr_col_slices().size(), 13u);
  EXPECT_EQ(hx::tr_col_slices().back().start, 74);
  EXPECT_EQ(hx::tr_col_slices().back().end, 77);
}

TEST(Hxp3Records, FieldNamesInDeclarationOrder) {
  using V = std::vector<std::string_view>;
  // The dump has one rx and one phase column per line, but this record has two of each: a line
  // with remark TK1 fills rx1 and phase1, one with TK2 fills rx2 and phase2.
  EXPECT_EQ(HXP3EventRow::field_names(),
            (V{"date_time", "mdr", "aux", "isl1", "cwe1", "isl2", "cwe2", "aux1", "aux2", "aux3",
               "rx1", "rx2", "phase1", "phase2"}));
  EXPECT_EQ(HXP3TrainDataRow::field_names(), (V{"date_time", "mdr", "aux", "isl", "cwe", "aux1",
                                                "aux2", "aux3", "rx", "phase", "speed"}));
  EXPECT_EQ(HXP3TrainRecordRow::field_names(),
            (V{"date_time", "det_speed", "avg_speed", "isl1_speed", "isl2_speed", "mdr_time",
               "aux_time", "cwe1_time", "prd1_time", "cwe2_time", "prd2_time", "aux1_time",
               "aux2_time", "aux3_time"}));
}

// ---- date tracker ------------------------------------------------------------------------------

TEST(Hxp3DateTracker, StepsBackOneMonthPerRiseOfTheDay) {
  struct Case {
    Timestamp file_date;
    std::vector<int> days;
    std::vector<Timestamp> expected;
    const char* why;
  };
  // In the first case 3 and 1 stay in March, 28 is larger than 1 and moves to February, the second
  // 28 and 15 stay there, and 31 is larger than 15 and moves to January. Rows are read newest
  // first, so a rising day can only mean an earlier month.
  const std::vector<Case> cases = {
      {utc(2026, 3, 15, 9, 30),
       {3, 1, 28, 28, 15, 31},
       {utc(2026, 3, 3), utc(2026, 3, 1), utc(2026, 2, 28), utc(2026, 2, 28), utc(2026, 2, 15),
        utc(2026, 1, 31)},
       "only a strictly larger day steps back"},
      {utc(2026, 1, 10), {5, 20}, {utc(2026, 1, 5), utc(2025, 12, 20)}, "January to December"},
      {utc(2026, 3, 2),
       {28, 27},
       {utc(2026, 3, 28), utc(2026, 3, 27)},
       "the first row never steps, even after the dump's own day"},
      {utc(2026, 5, 1), {1, 1}, {utc(2026, 5, 1), utc(2026, 5, 1)}, "same day never steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The tracker remembers its month and the last day it saw, so each case needs a fresh one and
    // the days must be passed in file order.
    hx::DateTracker tracker(c.file_date);
    std::vector<Timestamp> got;
    for (int day : c.days) got.push_back(tracker.datetime_from_day_time(day, "00:00:00"));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Hxp3DateTracker, TakesTheTimeOfDay) {
  hx::DateTracker tracker(utc(2026, 2, 24, 15, 5));
  EXPECT_EQ(tracker.datetime_from_day_time(24, "14:58:31"), utc(2026, 2, 24, 14, 58, 31));
  // The parts of the time are read as integers, so a blank or a plus sign around the digits is
  // accepted: " 7:+5: 0" is 07:05:00.
  EXPECT_EQ(tracker.datetime_from_day_time(24, " 7:+5: 0"), utc(2026, 2, 24, 7, 5, 0));
}

TEST(Hxp3DateTracker, ImpossibleTimestampsRaiseButStillMoveTheState) {
  hx::DateTracker tracker(utc(2026, 3, 20));
  EXPECT_EQ(tracker.datetime_from_day_time(5, "00:00:00"), utc(2026, 3, 5));
  // A gap of two months still counts as one: February has no day 30.
  EXPECT_THROW_MSG(tracker.datetime_from_day_time(30, "00:00:00"), ValueError,
                   "day is out of range for month");
  // The failed call moved to February and remembered day 30: day 29 stays in February 2026,
  // which has no 29th either.
  EXPECT_THROW_MSG(tracker.datetime_from_day_time(29, "00:00:00"), ValueError,
                   "day is out of range for month");
  // Day 28 is below the remembered 29, so the month stays February and this call succeeds: the two
  // failures before it left the tracker usable.
  EXPECT_EQ(tracker.datetime_from_day_time(28, "23:59:59"), utc(2026, 2, 28, 23, 59, 59));
  EXPECT_THROW_MSG(tracker.datetime_from_day_time(28, "24:00:00"), ValueError,
                   "hour must be in 0..23");
  EXPECT_THROW_MSG(tracker.datetime_from_day_time(0, "10:00:00"), ValueError,
                   "day is out of range for month");
  // Day 0 is impossible as well, yet the error speaks of the time: its three parts are split and
  // converted before the date is built. The next check shows the same for a part that is no
  // number.
  EXPECT_THROW_MSG(tracker.datetime_from_day_time(0, "10:00"), ValueError,
                   "not enough values to unpack (expected 3, got 2)");
  EXPECT_THROW_MSG(tracker.datetime_from_day_time(0, "10:00:xx"), ValueError,
                   "invalid literal for int() with base 10: 'xx'");
}

// ---- file date-time, framing, setup -----------------------------------------------------------

TEST(Hxp3Framing, FileDatetimeIsTheFirstMatchAnywhere) {
  struct Case {
    std::string text;
    Timestamp expected;
    const char* why;
  };
  // In the third case the line with "9:00" is passed over as if it were not a date, and the search
  // goes on to the July line. A text that merely resembles a date therefore does not stop the
  // search.
  const std::vector<Case> cases = {
      {"x\nFebruary 24, 2026  15:05\nMarch 1, 2026  10:00\n", utc(2026, 2, 24, 15, 5),
       "a later date line does not count"},
      {"Menu\nTrain Record Log\n  May 3,\n 2025\t07:09 extra", utc(2025, 5, 3, 7, 9),
       "white space may span line breaks, and the date may stand after a section"},
      {"June 1, 2026 9:00\nJuly 2, 2026 09:00\n", utc(2026, 7, 2, 9, 0),
       "the hour needs two digits"},
      {"february 1, 2026 10:00\nAugust 31, 2024 23:59", utc(2024, 8, 31, 23, 59),
       "month names are case-sensitive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(hx::parse_file_datetime(c.text), c.expected);
  }
  EXPECT_THROW_MSG(hx::parse_file_datetime("Train Record Log\n12:00\n"), ValueError,
                   "Could not find file datetime in log header");
  // Text of the right shape is then checked as a real date and time, so an impossible day or
  // minute gives its own message and not the one for a missing date.
  EXPECT_THROW_MSG(hx::parse_file_datetime("February 30, 2026  15:05"), ValueError,
                   "day is out of range for month");
  EXPECT_THROW_MSG(hx::parse_file_datetime("March 3, 2026  15:60"), ValueError,
                   "minute must be in 0..59");
}

TEST(Hxp3Framing, SplitsSectionsByTitlesAndClosers) {
  // A closer or title has to match the whole line apart from outer blanks, so "Main Menu: 1) more"
  // and "Train Record Log and more" stay ordinary lines. Lines outside a section are dropped, and
  // a title seen again adds to the lines already collected: "tr 2" follows "tr 1" and its blank
  // line.
  const std::string text = join({
      "before any section",
      "Main Menu:",
      "Train Record Log   ",
      "tr 1",
      "",
      "  Main Menu:  ",
      "tr dropped after a closer",
      "Train Record Log",
      "tr 2",
      "Main Menu: 1) more",
      "Train Record Log and more",
      "System Event Log",
      "se 1",
      "  Track #1 - Train Data Log",
      "td1 a",
      "Track #02 - Train Data Log",
      "Track #01 - Train Data Log",
      "td1 b",
      "Track #1 - TRAIN DATA LOG",
      "January 1, 2026 10:00 closes",
      "td1 dropped",
      "HXP-3R2 Recorder",
      "Track #2 - Train Data Log",
      "td2 a",
  });
  // The sections hold string views, so the text is kept in a local that lives until the last
  // comparison; the temporary list of lines may go.
  hx::Sections s = hx::split_into_sections(marquetel::text::split_lines(text));
  using V = std::vector<std::string_view>;
  EXPECT_EQ(s.train_record_lines,
            (V{"tr 1", "", "tr 2", "Main Menu: 1) more", "Train Record Log and more"}));
  EXPECT_EQ(s.system_event_lines, (V{"se 1"}));
  // Tracks are matched by number, not by spelling: "#1" and "#01" share one entry, as do "#02" and
  // "#2". The upper-case title is no title, so it is kept as a line of track 1.
  ASSERT_EQ(s.train_data_lines.size(), 2u);
  EXPECT_EQ(s.train_data_lines[0].first, 1);
  EXPECT_EQ(s.train_data_lines[0].second, (V{"td1 a", "td1 b", "Track #1 - TRAIN DATA LOG"}));
  EXPECT_EQ(s.train_data_lines[1].first, 2);
  EXPECT_EQ(s.train_data_lines[1].second, (V{"td2 a"}));
}

TEST(Hxp3Framing, NoSectionsGiveEmptyLists) {
  // The splitter does not fail when nothing is found; it is the log constructors that turn an
  // empty section into a FileFormatError.
  hx::Sections s = hx::split_into_sections(
      marquetel::text::split_lines("February 24, 2026  15:05\nMain Menu:\n"));
  EXPECT_TRUE(s.train_record_lines.empty());
  EXPECT_TRUE(s.system_event_lines.empty());
  EXPECT_TRUE(s.train_data_lines.empty());
}

TEST(Hxp3Framing, TrackNumberBeyond64BitsIsABadValue) {
  // Twenty nines are about 1.0e20, more than even an unsigned 64-bit number holds (about 1.8e19).
  // It must raise an error and not wrap round to some other track number.
  EXPECT_THROW_MSG(hx::split_into_sections(marquetel::text::split_lines(
                       "Track #99999999999999999999 - Train Data Log\n")),
                   ValueError, "Number does not fit 64 bits: '99999999999999999999'");
}

// An option row: the key, its colon, and the values from character 28 on.
std::string option_row(const std::string& key, const std::string& values) {
  // The key is padded, or cut, to 26 characters, and the colon and blank take 26 and 27, so the
  // values start at 28.
  std::string line = key;
  line.resize(26, ' ');
  return line + ": " + values;
}

hx::SetupMapping setup_of(const std::vector<std::string>& lines) {
  // This text is gone when the function returns, so the mapping must own its keys and values.
  std::string text = join(lines);
  return hx::parse_system_setup(marquetel::text::split_lines(text));
}

using Pair = std::pair<std::string, std::string>;

TEST(Hxp3Setup, HeaderValuesWithoutStatusPart) {
  // Without "Current Status of System:" only the version and the system are read, from any line.
  hx::SetupMapping s = setup_of({
      "Harmon Crossing Processor, HXP-3R2",
      "Software Version: 2.31",
      "Power : 12 V",
      "   System = HXP-3R2, Dual, B   ",
      "Train Record Log",
      "Software Version 3",
      "System = Later One",
  });
  ASSERT_EQ(s.size(), 2u);
  // The value is the text right after the words "Software Version", colon included. The later
  // "Software Version 3" does not replace it, whereas the last "System =" line does replace the
  // earlier one.
  EXPECT_EQ(s.items()[0].first, "Software Version");
  EXPECT_EQ(std::get<std::string>(s.items()[0].second), ": 2.31");
  EXPECT_EQ(std::get<std::string>(*s.find("System")), "Later One");
}

TEST(Hxp3Setup, StatusPartAndOptionsTable) {
  // The status part runs up to the line with TRACK 1 and TRACK 2; after it each row needs a colon
  // and two values from character 28 on. "Opt 47" ends the reading without an entry of its own, so
  // "Opt 8" is not reached.
  hx::SetupMapping s = setup_of({
      "System = Early",
      "Current Status of System:",
      "Current Status of System:",  // an ordinary status line now: its value is empty
      " !Alarm : on",
      "!Note : skipped",
      "Status 1:  Track 1:  Track 2:",
      "System : Replaced",
      "Key only :   ",
      "             TRACK 1      TRACK 2",
      "  ---- -- ---",
      " - -\t-",  // a tab makes it an ordinary row; it has no colon
      "Track 1: x   Track 2: y      A            B",
      "Opt 4  Short           : 7",  // 28 characters or fewer: no values
      "Opt 5  Spaced                3 blanks   here",
      option_row("Opt 6  Values", "1    2    3"),
      "Opt 47 : x",
      "Opt 8  After               : 1    2",
  });
  // System keeps the first place it got from the early line and only its value changes. "!Alarm"
  // is kept because a blank stands before the mark, while "!Note" at the line start is skipped.
  // "Key only" has no value and gives no entry, and the third value of "Opt 6" is dropped.
  std::vector<std::pair<std::string, hx::SetupMapping::Value>> expected = {
      {"System", std::string("Replaced")},
      {"!Alarm", std::string("on")},
      {"Track 1", Pair{"A", "B"}},
      {"Opt 6  Values", Pair{"1", "2"}},
  };
  EXPECT_EQ(s.items(), expected);
}

TEST(Hxp3Setup, LongerOpt47KeyEndsTheSetupAndTitlesEndIt) {
  // A key that merely begins with "Opt 47" is stored first and ends the reading after that, so
  // "Opt 470" has an entry and "Opt 1" has none.
  hx::SetupMapping a = setup_of({"Current Status of System:", "TRACK 1 TRACK 2",
                                 option_row("Opt 470", "1    2"), option_row("Opt 1", "5")});
  EXPECT_EQ(a.items(), (std::vector<hx::SetupMapping::Item>{{"Opt 470", Pair{"1", "2"}}}));
  // Once a section title has ended the setup, a second "Current Status of System:" does not start
  // it again, so neither the second Mode nor Other is read.
  hx::SetupMapping b = setup_of({"Current Status of System:", "Mode : A", "  System Event Log  ",
                                 "Mode : B", "Current Status of System:", "Other : C"});
  EXPECT_EQ(b.items(), (std::vector<hx::SetupMapping::Item>{{"Mode", std::string("A")}}));
}

// ---- the logs: goldens -------------------------------------------------------------------------

TEST(Hxp3Golden, FullDump) {
  // The same dump goes through all three log kinds, each compared with its own JSON file, because
  // each kind reports a different section.
  EXPECT_TRUE(golden::matches("hxp3/dump_full.txt", "HXP3TrainRecordLog",
                              "hxp3/dump_full.train_record.json"));
  EXPECT_TRUE(golden::matches("hxp3/dump_full.txt", "HXP3SystemEventLog",
                              "hxp3/dump_full.system_event.json"));
  EXPECT_TRUE(
      golden::matches("hxp3/dump_full.txt", "HXP3TrainDataLog", "hxp3/dump_full.train_data.json"));
}

TEST(Hxp3Golden, DumpWithoutDate) {
  EXPECT_TRUE(golden::matches("hxp3/no_date.txt", "HXP3SystemEventLog"));
}

TEST(Hxp3Logs, BaseFacts) {
  // One data row is enough for the log to be built; with no line under the title the constructor
  // would throw instead.
  HXP3TrainRecordLog log(dump({"Train Record Log", "   1  10:00:00 "}));
  EXPECT_EQ(log.crc(), "NONE");
  EXPECT_EQ(log.checksum(), "NONE");
  EXPECT_EQ(log.timezone().name(), "UTC");
  EXPECT_EQ(log.file_datetime(), utc(2026, 2, 24, 15, 5));
  EXPECT_EQ(log.kind().name, "HXP3TrainRecordLog");
  EXPECT_TRUE(log.kind().is_or_derives_from(marquetel::HXP3Base::log_kind()));
  EXPECT_EQ(marquetel::HXP3Base::log_kind().name, "_HXP3Base");
  EXPECT_TRUE(marquetel::HXP3Base::log_kind().is_abstract());
  // system_setup hands out the stored mapping: a change is seen by the next read.
  log.system_setup().set("Added", std::string("yes"));
  EXPECT_EQ(std::get<std::string>(*log.system_setup().find("Added")), "yes");
}

// ---- the logs: whole-log failures -------------------------------------------------------------

TEST(Hxp3Logs, MissingSectionsAndDates) {
  // This dump has a valid date line, so the missing section is the first thing that can fail.
  const std::string no_sections = dump({"Main Menu:"});
  EXPECT_THROW_MSG(HXP3TrainRecordLog{no_sections}, FileFormatError,
                   "No Train Record Log section found");
  EXPECT_THROW_MSG(HXP3SystemEventLog{no_sections}, FileFormatError,
                   "No System Event Log section found");
  EXPECT_THROW_MSG(HXP3TrainDataLog{no_sections}, FileFormatError,
                   "No Train Data Log section found");
  // A title closed at once holds no line.
  EXPECT_THROW_MSG(HXP3TrainRecordLog{dump({"Train Record Log", "Main Menu:"})}, FileFormatError,
                   "No Train Record Log section found");
  EXPECT_THROW_MSG(HXP3SystemEventLog{dump({"System Event Log", "Train Record Log", "x"})},
                   FileFormatError, "No System Event Log section found");
  // The file date comes first.
  EXPECT_THROW_MSG(HXP3TrainDataLog{"Track #1 - Train Data Log\n"}, ValueError,
                   "Could not find file datetime in log header");
}

TEST(Hxp3Logs, TrainRecordFailures) {
  // A case gives its own date_line only when the month or year of the dump matters to the result;
  // the others use the February default.
  struct Case {
    std::vector<std::string> lines;
    std::string message;
    bool unrecognized_line_error;
    std::string date_line = "February 24, 2026  15:05";
  };
  // The first message quotes the line with escapes: the no-break space appears as \xa0 and the
  // backslash is doubled. Year 0001 fails because rows under a marker belong to the day before it,
  // and 1 January of year 1 has no day before. In the March case that same rule gives 31 December
  // 2028, so the current year is 2028, a leap year in which 29 February exists.
  const std::vector<Case> cases = {
      {{"   1^ABC 1, 00:00:00, it's\xC2\xA0here\\"},
       R"(Unknown month in Train Record event: "   1^ABC 1, 00:00:00, it's\xa0here\\")",
       true},
      {{"   2  10:00:00 ", "   1^FEB 30, 00:00:00, headed for unrecognized"},
       "day is out of range for month",
       false},
      {{"   1^JAN 2, 00:00:00, 0000"}, "year 0 is out of range", false},
      // In a March dump the event lies in 2028 (the current year), the marker's date in 2027.
      {{"   2^JAN 1, 00:00:00, 2029", "   1^FEB 29, 00:00:00, 2027"},
       "day is out of range for month",
       false,
       "March 1, 2026  10:00"},
      {{"   1^JAN 1, 00:00:00, 0001"}, "date value out of range", false},
      {{"   1  24:00:00  12"}, "hour must be in 0..23", false},
      {{"   1^MAR 1, 00:60:00, POWER OFF"}, "minute must be in 0..59", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    std::vector<std::string> section = {"Train Record Log"};
    section.insert(section.end(), c.lines.begin(), c.lines.end());
    const std::string text = dump(section, c.date_line);
    if (c.unrecognized_line_error)
      EXPECT_THROW_MSG(HXP3TrainRecordLog{text}, UnrecognizedLineError, c.message);
    else
      EXPECT_THROW_MSG(HXP3TrainRecordLog{text}, ValueError, c.message);
  }
}

// The first row of a section does not step the month back, so days 30 and 31 are tried in February
// 2026, which has 28 days.
TEST(Hxp3Logs, DataRowDatesImpossibleInTheTrackersMonth) {
  // File month February: a reset row of day 30 fails although it would give no row.
  EXPECT_THROW_MSG(HXP3SystemEventLog{dump(
                       {"System Event Log", event_row(30, "01:00:00", {}, "HXP-3R2 RESET")})},
                   ValueError, "day is out of range for month");
  // A row that its bad flag would reject is dated first.
  EXPECT_THROW_MSG(
      HXP3TrainDataLog{dump({"Track #1 - Train Data Log", event_row(31, "01:00:00", {"9"}, "")})},
      ValueError, "day is out of range for month");
}

// ---- the logs: behaviour -----------------------------------------------------------------------

TEST(Hxp3Logs, TrainRecordYearRuleAndMarkers) {
  HXP3TrainRecordLog log(dump({
      "Train Record Log",
      "   9^DEC 31, 10:00:00, POWER OFF",  // above any marker: the current year, 2026
      "   8^FEB  1, 10:00:00, POWER OFF",  // file month: always the file year
      "   7^FEB 24, 00:00:00,  2026 ",     // marker: rows below lie on 23 February
      "   6  01:02:03 ",
      "   5^JAN  1, 00:00:00, 2026",  // marker: rows below lie on 31 December 2025
      "   4  04:05:06   7 ",
      "   3^DEC 31, 11:00:00, HXP-3R2 RESET",  // now the current year, 2025
      "   2^FEB  2, 10:00:00, RESET",          // still the file year
      "   1^MAR  3, 00:00:00, 20260",          // five digits: no marker, no reset
      "   0^MAR  3, 00:00:00, 26",
      "   0^MAR  3, 00:00:00, power off",
  }));
  // Only the two data rows become rows; they come back oldest first, each dated the day before the
  // marker above it.
  ASSERT_EQ(log.rows().size(), 2u);
  EXPECT_EQ(log.rows()[0].date_time, utc(2025, 12, 31, 4, 5, 6));
  EXPECT_EQ(log.rows()[0].det_speed, 7);
  EXPECT_EQ(log.rows()[0].avg_speed, std::nullopt);
  EXPECT_EQ(log.rows()[1].date_time, utc(2026, 2, 23, 1, 2, 3));
  // The resets are ordered by time, not by place in the file: the line of 2 February is the last
  // one read but comes third here. The two year markers add nothing to this list.
  EXPECT_EQ(log.processor_reset_timestamps(),
            (std::vector<Timestamp>{utc(2025, 12, 31, 11), utc(2026, 2, 1, 10), utc(2026, 2, 2, 10),
                                    utc(2026, 12, 31, 10)}));
  // The three lines hold valid dates, so it is their last part that is rejected: the year needs
  // exactly four digits and POWER OFF must be in capitals. They are kept in file order.
  EXPECT_EQ(*log.unrecognized_lines(),
            (std::vector<std::string>{"   1^MAR  3, 00:00:00, 20260", "   0^MAR  3, 00:00:00, 26",
                                      "   0^MAR  3, 00:00:00, power off"}));
}

TEST(Hxp3Logs, SystemEventMergeOnlyNeighbours) {
  // The first three lines share one time and stand together, so they become one record; the last
  // has the same time but is cut off by the 09:00 line. Rows are the file order reversed and not
  // sorted by time, so index 0 is the last line, at 10:00.
  const std::vector<std::string_view> tk = {"1", "0", "1", "0", "1", "0", "0", "0", "0", "5", "6"};
  HXP3SystemEventLog log(dump({
      "System Event Log",
      event_row(5, "10:00:00", {"1", "", "", "", "", "", "", "", "", "1", "1"}, "TK1"),
      event_row(5, "10:00:00", {"0", "1", "", "", "", "", "", "", "", "2", "2"}, "TK1"),
      event_row(5, "10:00:00", {"", "0", "", "", "", "", "", "", "", "3", "3"}, "TK2"),
      event_row(5, "09:00:00", tk, "TK2"),
      event_row(5, "10:00:00", tk, "TK1"),
  }));
  ASSERT_EQ(log.rows().size(), 3u) << "a run of three merges, the separated row stays apart";
  const HXP3EventRow& merged = log.rows()[2];
  EXPECT_EQ(merged.date_time, utc(2026, 2, 5, 10));
  // For each field the topmost line with a value counts. The first line gives mdr 1 over the 0
  // below it, but its aux is blank, so aux comes from the second line. By the same rule rx1 is 1
  // and not 2.
  EXPECT_EQ(merged.mdr, true) << "the highest line in the file wins";
  EXPECT_EQ(merged.aux, true);
  EXPECT_EQ(merged.rx1, 1);
  EXPECT_EQ(merged.rx2, 3);
  EXPECT_EQ(log.rows()[1].date_time, utc(2026, 2, 5, 9));
  EXPECT_EQ(log.rows()[1].rx1, 5) << "carried forward from the oldest row";
  EXPECT_EQ(log.rows()[1].rx2, 5);
  EXPECT_EQ(log.rows()[0].rx2, std::nullopt) << "no value before the first one";
}

TEST(Hxp3Logs, SystemEventOnlyHeadings) {
  // These lines are accepted without a record and without being reported as unrecognized. The
  // section does have lines, so the log is built with no rows and does not throw.
  HXP3SystemEventLog log(dump({"System Event Log", "Rec. Day Time", "---- ---", "",
                               "  THEY ARE NOT USED", "  # note", "  REFER TO EVENT BUFFER"}));
  EXPECT_TRUE(log.rows().empty());
  EXPECT_TRUE(log.processor_reset_timestamps().empty());
  EXPECT_TRUE(log.unrecognized_lines()->empty());
  EXPECT_EQ(log.used_columns(), (std::set<std::string>{"date_time"}));
  // The record has fourteen fields; without rows only date_time counts as used, which leaves
  // thirteen.
  EXPECT_EQ(log.unused_columns().size(), 13u);
}

TEST(Hxp3Logs, SystemEventRowsWithoutARecordStillMoveTheMonth) {
  // Reading down: day 5, then a day-3 line that gives no row, then day 4. The rise from 3 to 4
  // steps back a month only if the day-3 line passed through the date tracker.
  struct Case {
    std::string middle;
    const char* why;
  };
  const Case cases[] = {
      {event_row(3, "10:00:00", kAllZero, "TK3"), "remark names no track"},
      {event_row(3, "10:00:00", kAllZero, "tk1"), "remark in lower case"},
      {event_row(3, "10:00:00", {"2"}, "TK1"), "flag column holds 2"},
      {event_row(3, "10:00:00", {}, "HXP-3R2 RESET"), "reset row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HXP3SystemEventLog log(dump({"System Event Log", event_row(5, "10:00:00", kAllZero, "TK1"),
                                 c.middle, event_row(4, "10:00:00", kAllZero, "TK1")}));
    ASSERT_EQ(log.rows().size(), 2u);
    // Had the middle line been skipped before dating, the days would run 5, 4 and this row would
    // be 4 February. The result in January shows that 3 was remembered and 4 counted as a rise.
    EXPECT_EQ(log.rows()[0].date_time, utc(2026, 1, 4, 10));
    EXPECT_EQ(log.rows()[1].date_time, utc(2026, 2, 5, 10));
  }
}

TEST(Hxp3Logs, SystemEventCutsColumnsByCharacters) {
  // No-break spaces (two bytes each in the decoded text) stand in the separators before the
  // columns; byte positions would shift every value.
  std::string row =
      event_row(5, "10:00:00", {"1", "0", "1", "0", "0", "1", "0", "0", "1", "42", "7"}, "TK2");
  // The row keeps its number of characters but grows by two bytes. Cut by bytes, the rx column
  // would start on the 1 of aux3, where 42 is expected.
  row.replace(0, 2, "\xC2\xA0\xC2\xA0");
  HXP3SystemEventLog log(dump({"System Event Log", row}));
  ASSERT_EQ(log.rows().size(), 1u);
  EXPECT_EQ(log.rows()[0].aux3, true);
  EXPECT_EQ(log.rows()[0].cwe2, true);
  EXPECT_EQ(log.rows()[0].rx2, 42);
  EXPECT_EQ(log.rows()[0].phase2, 7);
}

TEST(Hxp3Logs, TrainDataTracksAndHalfSeconds) {
  HXP3TrainDataLog log(dump({
      "Track #7 - Train Data Log",
      "Track #1 - Train Data Log",
      event_row(5, "10:00:01", kAllZero, "3"),
      event_row(5, "10:00:00", kAllZero, "2"),
      event_row(5, "10:00:01", kAllZero, "1"),
      "   1---End---",
      event_row(5, "10:00:01", kAllZero, "0"),
  }));
  // Tracks come out by number although track 7 stands first in the file, and a title without lines
  // still gives a track with no rows.
  ASSERT_EQ(log.track_data().size(), 2u);
  const auto& t1 = log.track_data()[0];
  EXPECT_EQ(t1.track_number, 1);
  ASSERT_EQ(t1.rows.size(), 4u);
  // Rows are in reversed file order. The last two lines share 10:00:01, and the End line between
  // them does not separate them, so the older keeps the whole second and the next gets half a
  // second more. The first line has the same second again but stands beyond the 10:00:00 row, so
  // it starts a new group at the whole second.
  EXPECT_EQ(t1.rows[0].date_time, utc(2026, 2, 5, 10, 0, 1));
  EXPECT_EQ(t1.rows[0].speed, 0);
  EXPECT_EQ(t1.rows[1].date_time, utc(2026, 2, 5, 10, 0, 1, 500000));
  EXPECT_EQ(t1.rows[1].speed, 1);
  EXPECT_EQ(t1.rows[2].date_time, utc(2026, 2, 5, 10, 0, 0)) << "groups are consecutive rows only";
  EXPECT_EQ(t1.rows[3].date_time, utc(2026, 2, 5, 10, 0, 1));
  EXPECT_EQ(t1.used_columns, (std::set<std::string>{"date_time", "speed", "rx", "phase"}));
  const auto& t7 = log.track_data()[1];
  EXPECT_EQ(t7.track_number, 7);
  EXPECT_TRUE(t7.rows.empty());
  // Track 7 has no rows and lists the same four columns as track 1, so these count as used without
  // any values. Of the eleven fields seven are left over.
  EXPECT_EQ(t7.used_columns, (std::set<std::string>{"date_time", "speed", "rx", "phase"}));
  EXPECT_EQ(t7.unused_columns.size(), 7u);
}

// ---- robustness --------------------------------------------------------------------------------

// Damaged copies of the full fixture: cut short, a line end removed, a no-break space or tab
// dropped into the columns. Construction either succeeds or throws one of the library's errors.
TEST(Hxp3Logs, DamagedDumpsThrowOnlyLibraryErrors) {
  const std::string text =
      marquetel::read_log_text(std::string(TEST_DATA_DIR) + "/hxp3/dump_full.txt");
  // Each damaged text is given to all log kinds of this family, since damage in one section must
  // not bring a foreign exception out of any of them.
  auto try_all = [](const std::string& t) {
    lib_test::expect_only_library_errors(*marquetel::detail::family_log_kinds("hxp3_log"), t);
  };
  for (std::size_t at = 0; at < text.size(); at += 7) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them keeps each cut and
    // insertion on a character boundary, so the damage concerns the layout and not the encoding.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    try_all(text.substr(0, at));
    std::string damaged = text;
    // The step of 7 is odd, so offsets alternate between even and odd, and with them the tab and
    // the no-break space. Both count as one character but differ in bytes, which shifts the
    // columns behind them by one position.
    damaged.insert(at, at % 2 ? "\xC2\xA0" : "\t");
    try_all(damaged);
    // Joins two lines into one, at the sampled offsets that happen to hold a line end.
    if (text[at] == '\n') try_all(text.substr(0, at) + text.substr(at + 1));
  }
}

}  // namespace
