// Data-recorder logs: the record builder (dating, reversal, held pairs, moved repeats, clock-change
// windows), each kind's line shapes, header values and errors, and the VPM-2 hex packets.
#include "marquetel/equip_data_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "detail/kinds.hpp"
#include "expect_throw_msg.hpp"
#include "lib_test_support.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"

namespace marquetel {
namespace {

// Builds small recorder logs from text and compares their records, written out as one string, with
// the expected string. The tables hold log lines; join_lines makes the text, build asks the kind
// for the log, and show writes the records in their stored order, so order is checked along with
// times and states. Small makers spell each recorder's line format. For random logs plain_records
// works out the answer a second way. For damaged logs text_from edits good ones, and then only the
// type of a thrown error matters.
std::unique_ptr<SignalDataLog> build(const LogKind& kind, std::string_view text) {
  std::unique_ptr<Marquetel> log = kind.build(text);
  // The cast is tried while log still owns the object, so a log of another family is freed on the
  // early return. Ownership is given up only after the cast succeeds, and the new pointer takes
  // the same object at once, with nothing in between that could throw.
  auto* data_log = dynamic_cast<SignalDataLog*>(log.get());
  if (data_log == nullptr) return nullptr;
  log.release();
  return std::unique_ptr<SignalDataLog>(data_log);
}

// Each line gets a line feed, the last one too. An empty list gives an empty text, which
// KindsAndParents shows to be enough for every kind but the VPM-2 one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The records in their order, compactly: "10:00:00 A=T B=F; 10:02:00.100000 C=?" (time of day
// only; the offset is checked separately where it matters).
std::string show(const DataRecords& records) {
  std::string out;
  for (const auto& [ts, states] : records) {
    if (!out.empty()) out += "; ";
    // The text is cut by position: 11 characters of date and "T" in front, 6 of offset behind.
    // From "2021-03-05T10:00:00.100000+00:00" this leaves "10:00:00.100000", and without a
    // fraction the 25 characters leave 8. An offset written as "Z" would break the cut.
    const std::string iso = ts.isoformat();
    out += iso.substr(11, iso.size() - 11 - 6);
    for (const LogBitState& s : states) {
      // The state is an optional bool, so its presence is tested before its value: a state that is
      // present but false must print "F", and only a missing one prints "?", the mark of a change
      // whose outcome a clock change made unknown.
      out += " " + s.name + "=" + (s.state ? (*s.state ? "T" : "F") : "?");
    }
  }
  return out;
}

// A log that builds but records nothing gives an empty string, so a failed cast needs a text of
// its own. An error thrown while building goes through to the caller, which
// RandomLogsAgreeWithThePlainWalk relies on.
std::string show(const LogKind& kind, const std::vector<std::string>& lines) {
  auto log = build(kind, join_lines(lines));
  return log ? show(log->data_records()) : "(not a data log)";
}

// The lines stand as in the file, top line first, also for logs written newest first; the expected
// text is in the order the records end up in, which may be the reverse, or neither when a folded
// window goes to the end.
struct Case {
  std::vector<std::string> lines;
  std::string expected;
  const char* why;
};

void expect_records(const LogKind& kind, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(show(kind, c.lines), c.expected);
  }
}

// Timestamp lines of the kinds used below.
std::string vhlc(std::string_view time) { return std::string(time) + " 05MAR21"; }
// The date is month first and the same on every line, so the time of day alone orders the blocks
// of a log. Two lines cannot lie on different days.
std::string vpm3(std::string_view time) { return "05-01-21 " + std::string(time); }

// One CWR-72B record: time, date, a 20-character text, name and state of 8, type.
std::string cwr(std::string_view time, std::string_view text, std::string_view name,
                std::string_view state, std::string_view type = "A01",
                std::string_view sep = "  ") {
  // Pads but never cuts: resize takes the larger of the two lengths, so "Track" grows to 20
  // characters, while a text over its width would keep its length and push the later columns to
  // the right.
  auto pad = [](std::string_view s, std::size_t n) {
    std::string out(s);
    out.resize(std::max(n, out.size()), ' ');
    return out;
  };
  // The fixed date is 2 January 2021, month first, which is why the limit errors below read
  // 2021-01-02. A different sep moves everything after the time, so it must count as two
  // characters for the columns to stay in place.
  return std::string(time) + std::string(sep) + "01/02/21  " + pad(text, 20) + "  " + pad(name, 8) +
         "  " + pad(state, 8) + "  " + std::string(type);
}

// One VPM-2 D-line: names of bits 0 to 7, each in a 12-character field.
std::string dline(int number, const std::vector<std::string>& names_bit0_first) {
  // Each name may have at most 12 characters, because 12 - n.size() is unsigned and would wrap
  // round. Eight names are needed for a full line: 3 characters of "D" and number, 96 of names and
  // 2 at the end make 101. An empty name leaves its field blank.
  std::string field;
  for (const auto& n : names_bit0_first) field += n + std::string(12 - n.size(), ' ');
  char num[3];
  // The number is written as two capital hex digits, so 15 gives "D0F". The buffer has room for
  // just those two and the terminator, which limits number to 255.
  std::snprintf(num, sizeof num, "%02X", number);
  return "D" + std::string(num) + field + "7F";
}

// One VPM-2 packet: "00", YYMMDDhhmmss, the data bytes, "0000".
std::string packet(std::string_view yymmddhhmmss, std::string_view data) {
  // With one data byte, two hex digits, the packet is 2 + 12 + 2 + 4 = 20 digits long. Each
  // further D-line in a log calls for two more digits of data.
  return "00" + std::string(yymmddhhmmss) + std::string(data) + "0000";
}

// The index of a name is its bit number. Packets are recorded from the top bit down, so expected
// texts list these names from B7 to B0.
const std::vector<std::string> kEightBits = {"B0", "B1", "B2", "B3", "B4", "B5", "B6", "B7"};

// ---- Record mapping -----------------------------------------------------------------------

TEST(DataRecordsMap, KeepsFirstAddedOrderAndMatchesKeysOfAnotherZoneByInstant) {
  // Eastern time is four hours behind UTC on 1 May, so 08:00 there and 12:00 UTC are one instant
  // with different wall clocks. A map that compared the written time would keep them apart.
  const Zone eastern = load_zone("US/Eastern");
  const Timestamp one_pm(cctz::civil_second(2021, 5, 1, 13, 0, 0), 0, Zone::utc());
  const Timestamp noon(cctz::civil_second(2021, 5, 1, 12, 0, 0), 0, Zone::utc());
  const Timestamp eight_am_eastern(cctz::civil_second(2021, 5, 1, 8, 0, 0), 0, eastern);

  DataRecords records;
  // One o'clock goes in before noon on purpose: a map sorted by time would put noon first and fail
  // the walk below.
  records.append(one_pm, {"A", true});
  records.append(noon, {"B", false});
  ASSERT_NE(records.find(eight_am_eastern), nullptr) << "the same instant in another zone";
  EXPECT_EQ(records.find(eight_am_eastern), records.find(noon));
  // This must join the entry made for noon instead of opening a third one, and the next append
  // must reach back to the first entry although others were touched since. Hence the size of 2 and
  // the states in the order they were added.
  records.append(eight_am_eastern, {"C", std::nullopt});
  records.append(one_pm, {"D", true});

  ASSERT_EQ(records.size(), 2u);
  auto it = records.begin();
  EXPECT_EQ(it->first, one_pm);
  EXPECT_EQ(it->second, (std::vector<LogBitState>{{"A", true}, {"D", true}}));
  ++it;
  EXPECT_EQ(it->first, noon);
  EXPECT_EQ(it->second, (std::vector<LogBitState>{{"B", false}, {"C", std::nullopt}}));
  // Lookup is exact to the microsecond; there is no search for a nearby time.
  EXPECT_EQ(records.find(one_pm.plus_micros(1)), nullptr);
}

// ---- Record builder ----------------------------------------------------------------------

TEST(DataLogBuilder, DatesPairsResetsAndDropsWhatHasNoTime) {
  // None of these logs has a second timestamp line, so there is no step in time that could mark
  // one as newest first, and the lines are read in file order. An empty expected text means that
  // the log was built without error and holds no records.
  expect_records(
      VHLCDataLog::log_kind(),
      {
          {{vhlc("10:00:00"), "A  T", "B  F"},
           "10:00:00 A=T B=F",
           "oldest first: a timestamp line dates the pairs after it"},
          {{vhlc("10:00:00") + "  A  T"},
           "10:00:00 A=T",
           "pairs on the timestamp line itself are dated by it"},
          {{"A  T", "VLPA Reset Occurred", vhlc("10:00:00"), "B  F"},
           "10:00:00 B=F",
           "a pair and a reset before the first timestamp have no date and are dropped"},
          {{vhlc("10:00:00"), "VLPA Reset Occurred"}, "10:00:00 LOG_RESET_EVENT=T", "a reset line"},
          {{vhlc("10:00:00"), "VLPA Reset Occurred  A  T"},
           "10:00:00 A=T",
           "a line with a pair is no reset line"},
          {{vhlc("10:00:00") + " VLPB Reset Occurred"},
           "10:00:00 LOG_RESET_EVENT=T",
           "a timestamp line that is also a reset line"},
          {{"A  T", "VLPA Reset Occurred", "B  F"}, "", "no timestamp line: nothing is recorded"},
          {{vhlc("10:00:00"), "A  on"}, "", "only T and F are state texts of this kind"},
      });
}

// The second log shows the order within a block. Reversed, it reads C, 10:00:00, reset, B,
// 10:01:00, Z: C waits for 10:00:00, the reset and B wait for 10:01:00 and keep that order, and Z
// finds no timestamp after it. In the third log a reset on a timestamp line comes after the pairs
// already waiting for that line, so A stands before it.
TEST(DataLogBuilder, HeldPairsAndResetsTakeTheTimeOfTheirOwnBlock) {
  // Written newest first: each timestamp line stands above its states, so once reversed the
  // states wait for the timestamp line that follows them.
  expect_records(
      VHLCDataLog::log_kind(),
      {
          {{vhlc("10:03:00"), "A  T", vhlc("10:02:00"), "B  T", vhlc("10:01:00"), "C  T"},
           "10:01:00 C=T; 10:02:00 B=T; 10:03:00 A=T",
           "three blocks, each at its own time"},
          {{"Z  T", vhlc("10:01:00"), "B  T", "VLPA Reset Occurred", vhlc("10:00:00"), "C  T"},
           "10:00:00 C=T; 10:01:00 LOG_RESET_EVENT=T B=T",
           "a reset is held with the pairs of its block; what stands above the newest timestamp "
           "has no time and is dropped"},
          {{vhlc("10:03:00") + " VLPA Reset Occurred", "C  T",
            vhlc("10:02:00") + " VLPB Reset Occurred", "A  T", vhlc("10:01:00"), "B  T"},
           "10:01:00 B=T; 10:02:00 A=T LOG_RESET_EVENT=T; 10:03:00 C=T LOG_RESET_EVENT=T",
           "a reset on a timestamp line is dated by that line, also the newest one"},
      });
  expect_records(XVPIMMSLog::log_kind(),
                 {
                     {{"1/2/21 12:00:02.000", "SIG_A FALSE", "1/2/21 12:00:01.500", "SIG_A TRUE"},
                      "12:00:01.500000 SIG_A=T; 12:00:02 SIG_A=F",
                      "newest first: each state at the time of its own block"},
                 });
  // Microlok II writes the states above the timestamp that dates them, oldest first.
  expect_records(MLKIIDataLog::log_kind(),
                 {
                     {{"Sig_1 (bit 12) is SET", "01/02/21 10:23:45.6 AM", "Sig_1 (bit 12) is clear",
                       "01/02/21 10:23:46.0 AM", "Sig_2 (bit 1) is SET"},
                      "10:23:45.600000 Sig_1=T; 10:23:46 Sig_1=F",
                      "states wait for the next timestamp; those after the last one are dropped"},
                 });
}

// Two rules find the direction. Kinds with separate timestamp lines compare the steps forward and
// back between timestamps that have a pair line between them, and are reversed only when the steps
// back win. In the third VHLC log nothing counts, so 10:03 to 10:02 and 10:02 to 10:01 both become
// windows: the first folds A and B into 10:02, and the second folds C and that result into 10:01,
// giving C, A, B.
TEST(DataLogBuilder, DirectionTest) {
  expect_records(
      VHLCDataLog::log_kind(),
      {
          {{vhlc("10:01:00"), "A  T", vhlc("10:02:00"), "B  T", vhlc("10:03:00"), "C  T"},
           "10:01:00 A=T; 10:02:00 B=T; 10:03:00 C=T",
           "rising times: kept in file order"},
          {{vhlc("10:01:00"), "A  T", vhlc("10:03:00"), "B  T", vhlc("10:02:00"), "C  T"},
           "10:01:00 A=T; 10:02:00 B=? C=?",
           "one step each way is a tie: oldest first, so the step back is a clock change"},
          {{vhlc("10:03:00") + " A  T", vhlc("10:02:00") + " B  T", vhlc("10:01:00") + " C  T"},
           "10:01:00 C=? A=? B=?",
           "states only on timestamp lines count nothing: read as written, every step back folds"},
          {{vhlc("10:03:00"), "A  T", vhlc("10:03:00"), vhlc("10:02:00"), "B  T"},
           "10:02:00 B=T; 10:03:00 A=T",
           "a repeated equal timestamp keeps the state line seen before it: one step back counts"},
      });
  // Here every record carries its own time, and the first time is compared with the next one that
  // differs. In the last log that is 12:00:01 against 12:00:00.50, so the lines are reversed and
  // TK2, the lower of the two equal times, comes before TK1.
  expect_records(
      MicroAideCWR72B::log_kind(),
      {
          {{cwr("12:00:02.00", "Track", "TK1", "Off"), cwr("12:00:01.00", "Track", "TK1", "On")},
           "12:00:01 TK1=T; 12:00:02 TK1=F",
           "newest first: the first time is later"},
          {{cwr("12:00:01.00", "Track", "TK1", "On"), cwr("12:00:01.00", "Track", "TK1", "Off")},
           "12:00:01 TK1=T; 12:00:01.100000 TK1=F",
           "all records at one time: file order"},
          {{cwr("12:00:01.00", "Track", "TK1", "On"), cwr("12:00:01.00", "Track", "TK2", "On"),
            cwr("12:00:00.50", "Track", "TK1", "Off")},
           "12:00:00.500000 TK1=F; 12:00:01 TK2=T TK1=T",
           "equal times are passed over until the first time that differs"},
      });
}

// Eleven equal pairs fill 10:00:00 to 10:00:00.9 and then 10:00:01, since a walk starting on a
// full second may cross into the next one. The pair logged at 10:00:01 finds its name already
// there and moves to 10:00:01.1, although it is the first of its own block.
TEST(DataLogBuilder, RepeatedNameMovesToTheNextFreeTenth) {
  std::vector<std::string> lines = {vhlc("10:00:00")};
  for (int i = 0; i < 11; ++i) lines.push_back("A  T");
  lines.push_back(vhlc("10:00:01"));
  lines.push_back("A  F");
  EXPECT_EQ(show(VHLCDataLog::log_kind(), lines),
            "10:00:00 A=T; 10:00:00.100000 A=T; 10:00:00.200000 A=T; 10:00:00.300000 A=T; "
            "10:00:00.400000 A=T; 10:00:00.500000 A=T; 10:00:00.600000 A=T; "
            "10:00:00.700000 A=T; 10:00:00.800000 A=T; 10:00:00.900000 A=T; 10:00:01 A=T; "
            "10:00:01.100000 A=F");

  // The limit applies to the time a repeat is moved to, not to the one it starts from. From .95
  // the first move gives 1.05, whose fraction is low again, so it passes. From .05 the places are
  // .05 to .85, nine in all.
  expect_records(
      MicroAideCWR72B::log_kind(),
      {
          {{cwr("12:00:00.95", "Track", "TK1", "On"), cwr("12:00:00.95", "Track", "TK1", "Off")},
           "12:00:00.950000 TK1=T; 12:00:01.050000 TK1=F",
           "from .95 the move lands in the next second"},
          {{cwr("12:00:00.05", "Track", "TK1", "On"), cwr("12:00:00.05", "Track", "TK1", "On"),
            cwr("12:00:00.05", "Track", "TK1", "On"), cwr("12:00:00.05", "Track", "TK1", "On"),
            cwr("12:00:00.05", "Track", "TK1", "On"), cwr("12:00:00.05", "Track", "TK1", "On"),
            cwr("12:00:00.05", "Track", "TK1", "On"), cwr("12:00:00.05", "Track", "TK1", "On"),
            cwr("12:00:00.05", "Track", "TK1", "On")},
           "12:00:00.050000 TK1=T; 12:00:00.150000 TK1=T; 12:00:00.250000 TK1=T; "
           "12:00:00.350000 TK1=T; 12:00:00.450000 TK1=T; 12:00:00.550000 TK1=T; "
           "12:00:00.650000 TK1=T; 12:00:00.750000 TK1=T; 12:00:00.850000 TK1=T",
           "nine records from .05 fit below .9"},
      });
}

// A moved time with a fraction above .9 is refused. From .85 the first move gives .95 and fails at
// once. The message names the refused time, not the logged one, and the record that could not be
// placed.
TEST(DataLogBuilder, IncrementLimitFailsTheLog) {
  EXPECT_THROW_MSG(
      build(MicroAideCWR72B::log_kind(), join_lines({cwr("12:00:00.85", "Track", "TK1", "On"),
                                                     cwr("12:00:00.85", "Track", "TK1", "Off")})),
      ValueError,
      "Record time was incremented too much.\n"
      "Time: 2021-01-02 12:00:00.950000+00:00\n"
      "Name - State:TK1 - False");
  // The first nine of these take .05 to .85, so it is the tenth that reaches .95. Together with
  // the nine-record case above this fixes the limit from both sides.
  std::vector<std::string> ten(10, cwr("12:00:00.05", "Track", "TK1", "On"));
  EXPECT_THROW_MSG(build(MicroAideCWR72B::log_kind(), join_lines(ten)), ValueError,
                   "Record time was incremented too much.\n"
                   "Time: 2021-01-02 12:00:00.950000+00:00\n"
                   "Name - State:TK1 - True");
}

// A block earlier than the one before it opens a window from its own time to that earlier block's
// time. In the fourth log the windows are 10:05 to 10:10, then 10:03 to 10:05: the first leaves B
// and C at 10:05, which the second takes in after D. In the last log only a reset stands between
// the two times; it does not count for the direction, or the lone step back would reverse the log
// and open no window.
TEST(DataLogBuilder, ClockChangeWindows) {
  expect_records(
      VHLCDataLog::log_kind(),
      {
          {{vhlc("10:01:00"), "A  T", vhlc("10:02:00"), "A  F  B  T", vhlc("10:03:00"), "C  T",
            vhlc("10:05:00"), "A  T", vhlc("10:02:00"), vhlc("10:06:00"), "D  F"},
           "10:01:00 A=T; 10:06:00 D=F; 10:02:00 A=? B=? C=?",
           "the span stepped back over folds into its start, which goes to the end"},
          {{vhlc("10:00:00"), "A  T", vhlc("10:00:05"), "B  T", "B  F", vhlc("10:00:01"), "C  T"},
           "10:00:00 A=T; 10:00:05.100000 B=F; 10:00:01 B=? C=?",
           "both ends belong to the window; a repeat moved past its end stays"},
          {{vhlc("10:05:00"), vhlc("10:02:00"), vhlc("10:06:00"), "A  T"},
           "10:06:00 A=T",
           "a window without records adds nothing"},
          {{vhlc("10:00:00"), "A  T", vhlc("10:10:00"), "B  T", vhlc("10:05:00"), "C  T",
            vhlc("10:03:00"), "D  T", vhlc("10:20:00"), "E  T"},
           "10:00:00 A=T; 10:20:00 E=T; 10:03:00 D=? B=? C=?",
           "a later window that holds the start of an earlier one takes its names along"},
          {{vhlc("10:00:00"), "VLPA Reset Occurred", vhlc("09:59:00"), "A  T"},
           "09:59:00 LOG_RESET_EVENT=? A=?",
           "a reset inside a window becomes undetermined too"},
      });
}

// A repeat walks the tenths from its own time, over records that other times' repeats (or the
// log itself) put there, whatever order they came in; moved records are placed before the
// clock-change windows fold their span.
TEST(DataLogBuilder, RepeatsFindTheNextFreeTenthWhateverFilledTheWay) {
  // Twelve pairs from one time need ten tenths and two places in the next second, so they end at
  // 10:00:01.1. That puts moved records where the following block wants to write its own.
  std::vector<std::string> twelve_a = {vhlc("10:00:00")};
  for (int i = 0; i < 12; ++i) twelve_a.push_back("A  T");
  std::vector<std::string> stepped_back = twelve_a;
  // Times and pairs share one list; a leading "1" tells a time, which still needs its date, from a
  // pair, which starts with a letter. The second 10:00:00 is the step back that opens the window.
  for (const char* line : {"10:00:01", "A  F", "B  T", "10:00:00", "A  F"}) {
    stepped_back.push_back(line[0] == '1' ? vhlc(line) : line);
  }
  expect_records(VHLCDataLog::log_kind(),
                 {
                     {stepped_back,
                      "10:00:01.100000 A=T; 10:00:01.200000 A=F; 10:00:01.300000 A=F; "
                      "10:00:00 A=? B=?",
                      "twelve repeats reach 10:00:01.1; a repeat from 10:00:01 goes on to .2; "
                      "one from 10:00:00 after the step back walks past all of them to .3, "
                      "outside the window, which folds 10:00:00 to 10:00:01"},
                 });
  // Twenty names share one instant, and the repeats then ask for one near the end and one at the
  // start. N18 and N1 both move to .1, N21 is new and stays at the full second, and the next N18
  // must pass .1 to reach .2.
  std::string many_names = vhlc("10:00:00");
  std::string at_ten = "10:00:00";
  for (int i = 1; i <= 20; ++i) {
    many_names += "  N" + std::to_string(i) + " T";
    at_ten += " N" + std::to_string(i) + "=T";
  }
  expect_records(VHLCDataLog::log_kind(),
                 {
                     {{many_names + "  N18 F  N1 F  N21 T  N18 T"},
                      at_ten + " N21=T; 10:00:00.100000 N18=F N1=F; 10:00:00.200000 N18=T",
                      "twenty names at one instant, then repeats of the last and the first"},
                 });
  // The three A pairs take .0, .1 and .2. At .1 the next A walks past .2 to .3, out of the window
  // from .1 to .2, while B settles at .1 and is folded. The second A at .9 takes 12:00:01, so the
  // A logged there goes to 1.1, but C stays beside the moved A.
  expect_records(
      XVPIMMSLog::log_kind(),
      {
          {{"1/2/21 12:00:00.000", "A TRUE", "A TRUE", "A TRUE", "1/2/21 12:00:00.200", "B TRUE",
            "1/2/21 12:00:00.100", "A FALSE", "B FALSE", "1/2/21 12:00:00.900", "A TRUE", "A TRUE",
            "1/2/21 12:00:01.000", "A FALSE", "C TRUE"},
           "12:00:00 A=T; 12:00:00.300000 A=F; 12:00:00.900000 A=T; 12:00:01 A=T C=T; "
           "12:00:01.100000 A=F; 12:00:00.100000 A=? B=?",
           "repeats at the window's times move within and past it before it folds; two at .9 "
           "carry into the next second, where the log's own record of the name moves on"},
      });
  // The step back is from .15 to .05, and both ends are folded. What was moved to .25 and .35 lies
  // outside and keeps its state, so these come before the folded entry, which is added last.
  expect_records(
      MicroAideCWR72B::log_kind(),
      {
          {{cwr("12:00:00.05", "Track", "TK1", "On"), cwr("12:00:00.05", "Track", "TK1", "Off"),
            cwr("12:00:00.15", "Track", "TK1", "On"), cwr("12:00:00.05", "Track", "TK1", "Off")},
           "12:00:00.250000 TK1=T; 12:00:00.350000 TK1=F; 12:00:00.050000 TK1=?",
           "a repeat from .05 fills .15, so the record at .15 moves to .25 and the "
           "last repeat from .05 walks on to .35; the step back folds .05 to .15"},
      });
  // Eight records fill .05 to .75. The first one from .55 passes .65 and .75 and takes .85, and
  // the second is pushed to .95. The limit therefore also catches a walk blocked by records that
  // started at another time.
  std::vector<std::string> eight(8, cwr("12:00:00.05", "Track", "TK1", "On"));
  eight.push_back(cwr("12:00:00.55", "Track", "TK1", "Off"));
  eight.push_back(cwr("12:00:00.55", "Track", "TK1", "On"));
  EXPECT_THROW_MSG(build(MicroAideCWR72B::log_kind(), join_lines(eight)), ValueError,
                   "Record time was incremented too much.\n"
                   "Time: 2021-01-02 12:00:00.950000+00:00\n"
                   "Name - State:TK1 - True");
}

// The records of an oldest-first log whose blocks are (time, pairs), worked out the slow, obvious
// way: each repeat walks one tenth at a time, each window looks at every key. Times are
// milliseconds after 12:00:00. Returns show()'s text, or the limit error's message.
std::string plain_records(const std::vector<std::pair<int, std::vector<LogBitState>>>& blocks) {
  // A plain vector keeps the times in the order they were first used, as the real records do, and
  // is searched from the front each time. It is slow but has no index that could share a mistake
  // with the library's.
  std::vector<std::pair<int, std::vector<LogBitState>>> keys;
  // Places one state: a time not yet used gets a new entry, a used time without this name takes
  // the state at its end, and otherwise the time goes up a tenth and is looked up again. The state
  // must be known, since the error text reads its value.
  auto add = [&keys](int t, const LogBitState& s) {
    for (;;) {
      auto key =
          std::find_if(keys.begin(), keys.end(), [t](const auto& k) { return k.first == t; });
      if (key == keys.end()) {
        keys.push_back({t, {s}});
        return;
      }
      // Only the name decides whether a place is taken. An equal state under the same name still
      // moves on, and other names at that time do not matter.
      if (std::none_of(key->second.begin(), key->second.end(),
                       [&s](const LogBitState& r) { return r.name == s.name; })) {
        key->second.push_back(s);
        return;
      }
      t += 100;
      // The check comes after the step and before the next lookup, so a time is refused even if
      // its place would be free. 850 becomes 950 and fails; 900 becomes 1000, whose remainder is
      // 0, and passes.
      if (t % 1000 > 900) {
        // The message must equal the library's to the letter, because the random test compares the
        // two. The date is the one in that test's lines, and the milliseconds are written as six
        // digits: 950 gives .950000.
        char when[64];
        std::snprintf(when, sizeof when, "2021-01-02 12:%02d:%02d.%06d+00:00", t / 60000,
                      t / 1000 % 60, t % 1000 * 1000);
        throw std::string("Record time was incremented too much.\nTime: ") + when +
            "\nName - State:" + s.name + " - " + (*s.state ? "True" : "False");
      }
    }
  };
  std::vector<std::pair<int, int>> windows;
  try {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      // Only neighbouring blocks are compared, by their logged times and not by where their
      // records moved. The windows are just noted here; folding waits until every record is
      // placed, as a repeat may still land inside a window.
      if (b > 0 && blocks[b - 1].first > blocks[b].first) {
        windows.push_back({blocks[b].first, blocks[b - 1].first});
      }
      for (const LogBitState& s : blocks[b].second) add(blocks[b].first, s);
    }
  } catch (const std::string& message) {
    return message;
  }
  // Windows are folded in the order they opened, each on the result of the one before. That lets a
  // later window take in an entry an earlier one left at its start.
  for (auto [start, end] : windows) {
    std::vector<std::string> names;
    std::vector<std::pair<int, std::vector<LogBitState>>> kept;
    for (auto& key : keys) {
      // Both ends belong to the window. Entries outside keep their order and move to kept; those
      // inside give up only their names, each once, in the order first met.
      if (key.first < start || key.first > end) {
        kept.push_back(std::move(key));
        continue;
      }
      for (const LogBitState& s : key.second) {
        if (std::find(names.begin(), names.end(), s.name) == names.end()) names.push_back(s.name);
      }
    }
    keys = std::move(kept);
    // The folded entry goes behind everything kept, even when its time is earlier. Without names
    // nothing is added, so an empty window leaves no trace. The names are filled in afterwards
    // through keys.back(), which is valid only because this push has just happened.
    if (!names.empty()) keys.push_back({start, {}});
    for (const std::string& name : names) keys.back().second.push_back({name, std::nullopt});
  }
  std::string out;
  for (const auto& [t, states] : keys) {
    char when[32];
    std::snprintf(when, sizeof when, "12:%02d:%02d", t / 60000, t / 1000 % 60);
    if (!out.empty()) out += "; ";
    out += when;
    // Adding 1000 and cutting the first digit keeps leading zeros: 50 becomes 1050, then "050",
    // and with the three zeros ".050000". A full second gets no fraction, to match isoformat as
    // show prints it.
    if (t % 1000 != 0) out += "." + std::to_string(1000 + t % 1000).substr(1) + "000";
    for (const LogBitState& s : states) {
      out += " " + s.name + "=" + (s.state ? (*s.state ? "T" : "F") : "?");
    }
  }
  return out;
}

TEST(DataLogBuilder, RandomLogsAgreeWithThePlainWalk) {
  // Times on a grid of 50 ms, mostly rising in small steps and sometimes set back, a few names
  // repeated often: repeats chain across seconds, collide with later blocks, reach the limit
  // from the half tenths, and windows fold spans that hold moved records.
  std::mt19937 rng(15);
  // Seven of the eleven steps go forward, three go back and one stays, so most logs keep reading
  // as oldest first while windows are still common. The 50 and -250 steps move times onto and off
  // the half tenths, where the limit can be reached.
  const int steps[] = {0, 50, 100, 100, 100, 200, 300, 1000, -100, -250, -1200};
  const char* names[] = {"A", "B", "C"};
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::pair<int, std::vector<LogBitState>>> blocks;
    std::vector<std::string> lines;
    int t = 5000 + 50 * static_cast<int>(rng() % 20);
    int ascending = 0;
    int descending = 0;
    for (int b = 0, n = 3 + static_cast<int>(rng() % 12); b < n; ++b) {
      if (b > 0) {
        // The time is held at zero or above, because the lines can show nothing before 12:00:00. A
        // step cut down to no change counts neither way, just as an equal timestamp does.
        const int next = std::max(0, t + steps[rng() % std::size(steps)]);
        ascending += next > t;
        descending += next < t;
        t = next;
      }
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "1/2/21 12:%02d:%02d.%03d", t / 60000, t / 1000 % 60,
                    t % 1000);
      lines.push_back(stamp);
      blocks.push_back({t, {}});
      // Each block gets at least one pair, so a pair line stands between any two timestamps and
      // every step counts for the direction. Without that the two counters would not match how the
      // log is read.
      for (int p = 0, m = 1 + static_cast<int>(rng() % 5); p < m; ++p) {
        const bool state = rng() % 2 == 0;
        // Even rounds use only "A", which makes long chains of repeats; odd rounds mix three
        // names, so that moved and fresh records share times.
        const char* name = names[rng() % (round % 2 ? 3 : 1)];
        lines.push_back(std::string(name) + (state ? " TRUE" : " FALSE"));
        blocks.back().second.push_back({name, state});
      }
    }
    // plain_records reads blocks in file order only, so it has no answer for a log that is
    // reversed. A tie is kept, since a tie is read as oldest first.
    if (descending > ascending) continue;  // would be read as newest first
    ++compared;
    const std::string expected = plain_records(blocks);
    try {
      // The expected text is either records or the limit message. If the library throws, its
      // message is compared in the handler; if it builds a log where the plain walk hit the limit,
      // this comparison fails, so a missing error is noticed too.
      EXPECT_EQ(show(XVPIMMSLog::log_kind(), lines), expected) << join_lines(lines);
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), expected) << join_lines(lines);
    }
  }
  // Guards against a change to the steps that makes nearly every round skip: the test would then
  // pass while comparing almost nothing.
  EXPECT_GT(compared, 300);
}

// In the first log the top time is 10:05:30. Read upwards, 10:09, 10:08 and then 10:03 are passed
// without a window, and 10:03, the first time below the top one, ends the tail. In the second log
// 10:05 only equals the top time, so the drop to 10:02 still belongs to the tail, and D and A meet
// at 10:05 with their states intact.
TEST(DataLogBuilder, ReversedLogIgnoresStepsInItsStaleTail) {
  // Newest first; the bottom blocks (10:08, 10:09) are older than they look: the recorder's
  // buffer wrapped. Steps among them open no window; the step from 10:07 back to 10:05:30, after
  // the first time older than the top of the file, does.
  expect_records(
      VHLCDataLog::log_kind(),
      {
          {{vhlc("10:05:30"), "X  T", vhlc("10:07:00"), "A  T", vhlc("10:06:00"), "B  T",
            vhlc("10:05:00"), "C  T", vhlc("10:04:00"), "D  T", vhlc("10:03:00"), "E  T",
            vhlc("10:08:00"), "F  T", vhlc("10:09:00"), "G  T"},
           "10:09:00 G=T; 10:08:00 F=T; 10:03:00 E=T; 10:04:00 D=T; 10:05:00 C=T; "
           "10:05:30 B=? A=? X=?",
           "stale tail"},
          {{vhlc("10:05:00"), "A  T", vhlc("10:04:00"), "B  T", vhlc("10:03:00"), "C  T",
            vhlc("10:02:00"), "F  T", vhlc("10:05:00"), "D  T", vhlc("10:06:00"), "E  T"},
           "10:06:00 E=T; 10:05:00 D=T A=T; 10:02:00 F=T; 10:03:00 C=T; 10:04:00 B=T",
           "a tail time equal to the top's does not end the tail"},
      });
}

// ---- Kinds --------------------------------------------------------------------------------

TEST(DataLogKinds, IXSVPM3LineShapes) {
  // Each log is one timestamp and one line, so a missing record can only come from the shape of
  // that line. Where two pairs share a line, the one still recorded shows that a bad pair does not
  // spoil its neighbour.
  expect_records(
      IXSVPM3DataLog::log_kind(),
      {
          {{vpm3("10:00:00"), "ABCDEFGHIJKLMNOP=T"},
           "10:00:00 EFGHIJKLMNOP=T",
           "a longer name keeps its last 12 characters"},
          {{vpm3("10:00:00"), "SIG_A=TRUE  SIG_B=T"},
           "10:00:00 SIG_B=T",
           "a word character after the state: no pair"},
          {{vpm3("10:00:00"), "SIG_A     =F SIG_B= T"},
           "10:00:00 SIG_A=F",
           "blanks before '=' only"},
          {{vpm3("10:00:00"), "sig_A=T"}, "10:00:00 _A=T", "lower-case letters end the name"},
          {{vpm3("10:00:00"), "  Processor Reset"}, "10:00:00 LOG_RESET_EVENT=T", "reset"},
          {{vpm3("10:00:00"), "Log Erased By USER  SIG_A=T"},
           "10:00:00 SIG_A=T",
           "a line with a pair is no reset"},
      });
}

// Case matters differently by record type. An ordinary "Off" is upper-cased before it is read, but
// for system power "On" and "OFF" are resets and "off" gives nothing. In the last log the
// separator is two characters but three bytes in UTF-8, so columns counted in bytes would be one
// off.
TEST(DataLogKinds, MicroAideCWR72BLineShapes) {
  expect_records(MicroAideCWR72B::log_kind(),
                 {
                     {{cwr("12:34:56.78", "Track circuit", "tk 1", "Off")},
                      "12:34:56.780000 TK 1=F",
                      "hundredths kept; name and state trimmed and upper-cased"},
                     {{cwr("12:00:00.00", "Signal", "SIG2", "Up", "D03"),
                       cwr("12:00:00.00", "Switch", "SW1", "Down", "L01"),
                       cwr("12:00:00.00", "Lamp", "LMP", "Set", "T02"),
                       cwr("12:00:00.00", "Vital", "VR", "Clear", "V09")},
                      "12:00:00 SIG2=T SW1=F LMP=T VR=F",
                      "types A D L T V give pairs"},
                     {{cwr("12:00:01.00", "System Power", "Power", "On", "S01"),
                       cwr("12:00:02.00", "System Power", "Power", "OFF", "S01"),
                       cwr("12:00:03.00", "System Power", "Power", "off", "S01"),
                       cwr("12:00:04.00", "Door", "Door", "Open", "S02")},
                      "12:00:01 LOG_RESET_EVENT=T; 12:00:02 LOG_RESET_EVENT=T",
                      "power on and off are resets; other system records give nothing"},
                     {{cwr("12:00:01.00", "Track", "TK1", "On", "A01", "\u00A0 ")},
                      "12:00:01 TK1=T",
                      "a no-break space between time and date is one character"},
                 });
}

// The pairs stand above their timestamp here. A line refused as a timestamp therefore dates
// nothing, and the empty result in the last log shows that the waiting pair was dropped, not that
// the pair itself was misread.
TEST(DataLogKinds, MLKIILineShapes) {
  expect_records(
      MLKIIDataLog::log_kind(),
      {
          {{"Sig_1 (bit 12) is SET", "Sw-2.N (bit 3) is clear", "01/02/21 10:23:45.6 PM"},
           "22:23:45.600000 Sig_1=T Sw-2.N=F",
           "names keep their case"},
          {{"Sig_1 (bit 12) is CLEAR", "Sig_2 (bit 1) is set", "01/02/21 10:23:45.6 AM"},
           "",
           "state words only as SET and clear"},
          {{"Sig_1 (bit 12) is SET", "01/02/21 12:00:00.0 AM"},
           "00:00:00 Sig_1=T",
           "12 AM is midnight"},
          {{"Sig_1 (bit 12) is SET", "01/02/21 10:23:45.67 AM"},
           "",
           "two fraction digits make no timestamp line"},
      });
}

// Names keep their last 16 characters, against 12 for the VPM-3. The lower-case month does not
// raise an error: the line is no timestamp at all, so the pair below it stays undated.
TEST(DataLogKinds, VHLCLineShapes) {
  expect_records(VHLCDataLog::log_kind(),
                 {
                     {{vhlc("10:00:00"), "VLP  Reset Occurred"},
                      "10:00:00 LOG_RESET_EVENT=T",
                      "any non-digit after VLP"},
                     {{vhlc("10:00:00"), "VLP1 Reset Occurred"}, "", "a digit after VLP: no reset"},
                     {{vhlc("10:00:00"), "ABCDEFGHIJKLMNOPQ T"},
                      "10:00:00 BCDEFGHIJKLMNOPQ=T",
                      "a name of 17 loses its first character"},
                     {{"13:45:07 05mar21", "A  T"}, "", "the month must be in capitals"},
                 });
}

// The two related kinds do not read each other's states: XVPIDataLog takes T and F, XVPIMMSLog
// takes TRUE and FALSE. In each log below, a pair in the other spelling is passed over while its
// neighbours are kept.
TEST(DataLogKinds, XVPILineShapes) {
  expect_records(XVPIDataLog::log_kind(),
                 {
                     {{" 1/02/2021  9:05:00", "SIG_A T   SIG_B TRUE"},
                      "09:05:00 SIG_A=T",
                      "leading blank, two blanks, one-digit hour"},
                     {{"12/31/2020 23:59:59", "SIG_A F"}, "23:59:59 SIG_A=F", "one blank"},
                     {{"1/02/21 9:05:00", "SIG_A T"}, "", "two-digit year: no timestamp line"},
                 });
  expect_records(XVPIMMSLog::log_kind(),
                 {
                     {{"1/2/21 12:34:56.789", "SIG_A TRUE  SIG_B T  SIG_C    FALSE"},
                      "12:34:56.789000 SIG_A=T SIG_C=F",
                      "milliseconds; TRUE and FALSE only"},
                 });
}

// All five logs carry the same two header lines, so a kind that wrongly read them would show an
// offset. For the VPM-3 the offset is -04:00 and not the header's -5 hours, because 1 May falls in
// daylight saving time.
TEST(DataLogKinds, OnlyVPM3ReadsAZone) {
  const std::vector<std::string> header = {"TIME ZONE   -5 hours from GMT",
                                           "DAYLIGHT SAVINGS   Enabled"};
  struct ZoneCase {
    const LogKind* kind;
    std::string line;
    std::string first_key;
  };
  const std::vector<ZoneCase> cases = {
      {&IXSVPM3DataLog::log_kind(), "05-01-21 13:45:00 SIG_A=T", "2021-05-01T13:45:00-04:00"},
      {&VHLCDataLog::log_kind(), "13:45:00 01MAY21 SIG_A T", "2021-05-01T13:45:00+00:00"},
      {&XVPIDataLog::log_kind(), "5/01/2021 13:45:00 SIG_A T", "2021-05-01T13:45:00+00:00"},
      {&XVPIMMSLog::log_kind(), "5/1/21 13:45:00.000 SIG_A TRUE", "2021-05-01T13:45:00+00:00"},
      {&MicroAideCWR72B::log_kind(), cwr("13:45:00.00", "Track", "SIG_A", "On"),
       "2021-01-02T13:45:00+00:00"},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name));
    auto log = build(*c.kind, join_lines({header[0], header[1], c.line}));
    ASSERT_EQ(log->data_records().size(), 1u);
    EXPECT_EQ(log->data_records().begin()->first.isoformat(), c.first_key);
    // Kinds are compared by address, which works because each class hands out one LogKind object.
    EXPECT_EQ(log->timezone().name(), c.kind == &IXSVPM3DataLog::log_kind() ? "US/Eastern" : "UTC");
  }
}

TEST(DataLogKinds, DaylightSavingReadingsTakeTheOffsetBeforeTheChange) {
  // Readings are tagged, not converted: the skipped 02:30 and the repeated 01:30 stay as
  // written, and show the offset in force before the change.
  auto log = build(IXSVPM3DataLog::log_kind(),
                   join_lines({"TIME ZONE   -5 hours from GMT", "DAYLIGHT SAVINGS   Enabled",
                               "03-14-21 02:30:00", "SIG_A=T", "11-07-21 01:30:00", "SIG_A=F"}));
  // The full text is collected instead of using show, which cuts off the offset, the very thing
  // under test here.
  std::vector<std::string> keys;
  for (const auto& entry : log->data_records()) keys.push_back(entry.first.isoformat());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"2021-03-14T02:30:00-05:00", "2021-11-07T01:30:00-04:00"}));
}

TEST(DataLogKinds, CrcAndChecksum) {
  struct CrcCase {
    const LogKind* kind;
    std::vector<std::string> lines;
    std::string crc;
    std::string checksum;
  };
  // The VPM-2 kind refuses a text without a D-line, so its cases need one before the CRC can be
  // asked for at all.
  const std::string d00 = dline(0, kEightBits);
  // The values pin the exact text that is taken. Hex letters are upper-cased where lower case is
  // accepted, the first matching MLKII line wins over the later 9999, and its "0x" is dropped. For
  // the VHLC the label only has to begin the text, so "Eprom 12" matches "Eprom 1" and "Eprom 2"
  // does not. Without a matching line the answer is "NONE".
  const std::vector<CrcCase> cases = {
      {&IXSVPM3DataLog::log_kind(), {"EPT CRC: 1a2b", "EPT Checksum 0b1c"}, ": 1A2B", "0B1C"},
      {&MLKIIDataLog::log_kind(),
       {"x", "  Application CRC: 0x1a2b  ", "Application CRC: 9999"},
       "1A2B",
       "NONE"},
      {&MLKIIDataLog::log_kind(), {"Application CRC: "}, "CRC:", "NONE"},
      {&MLKIIDataLog::log_kind(), {"Application CRC:0x1a2b"}, "NONE", "NONE"},
      {&VHLCDataLog::log_kind(), {"Equation Eprom 1  CRC:  7e4d  Checksum:  1a2b"}, "7E4D", "1A2B"},
      {&VHLCDataLog::log_kind(), {"Equation Eprom 12 Checksum:  0002 CRC:  01"}, "01", "0002"},
      {&VHLCDataLog::log_kind(), {"Equation Eprom 2  CRC:  7e4d  Checksum:  1a2b"}, "NONE", "NONE"},
      {&IXSVPM2GDALog::log_kind(), {"Application CRC= 1A2B\t Checksum= 3C4D", d00}, "1A2B", "3C4D"},
      {&IXSVPM2GDALog::log_kind(), {"Application CRC= 1a2b Checksum= 3c4d", d00}, "NONE", "NONE"},
      {&MicroAideCWR72B::log_kind(), {"EPT CRC 1234", "Application CRC: 5678"}, "NONE", "NONE"},
      {&XVPIDataLog::log_kind(), {"EPT CRC 1234"}, "NONE", "NONE"},
      {&XVPIMMSLog::log_kind(), {"EPT CRC 1234"}, "NONE", "NONE"},
  };
  for (const CrcCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name) + ": " + c.lines[0]);
    auto log = build(*c.kind, join_lines(c.lines));
    EXPECT_EQ(log->crc(), c.crc);
    EXPECT_EQ(log->checksum(), c.checksum);
  }
}

TEST(DataLogKinds, KindsAndParents) {
  const LogKind& family = SignalDataLog::log_kind();
  EXPECT_TRUE(family.is_abstract());
  EXPECT_TRUE(family.is_or_derives_from(Marquetel::log_kind()));
  for (const LogKind* kind :
       {&IXSVPM2GDALog::log_kind(), &IXSVPM3DataLog::log_kind(), &MicroAideCWR72B::log_kind(),
        &MLKIIDataLog::log_kind(), &VHLCDataLog::log_kind(), &XVPIDataLog::log_kind(),
        &XVPIMMSLog::log_kind()}) {
    SCOPED_TRACE(std::string(kind->name));
    EXPECT_TRUE(kind->is_or_derives_from(family));
    EXPECT_FALSE(kind->is_abstract());
    // An empty text is enough for the other six kinds. The built log must then report the very
    // kind object it was built from, not that of a parent class.
    const std::string text = kind == &IXSVPM2GDALog::log_kind() ? dline(0, kEightBits) : "";
    EXPECT_EQ(&build(*kind, text)->kind(), kind);
  }
  EXPECT_TRUE(XVPIMMSLog::log_kind().is_or_derives_from(XVPIDataLog::log_kind()));
  EXPECT_FALSE(XVPIDataLog::log_kind().is_or_derives_from(XVPIMMSLog::log_kind()));
  EXPECT_EQ(XVPIMMSLog::log_kind().name, "XVPIMMSLog");
}

TEST(DataLogKinds, Errors) {
  EXPECT_THROW_MSG(build(MicroAideCWR72B::log_kind(),
                         join_lines({cwr("12:00:00.00", "Track", "TK1", "Occupied")})),
                   TypeError,
                   "State change could not be identified as either True or False. Error line:\n" +
                       cwr("12:00:00.00", "Track", "TK1", "Occupied"));
  // A missing "Equation Eprom 1" line only gives "NONE", but once the line is there both labels
  // must be in it. Each of the two is left out in turn.
  EXPECT_THROW_MSG(build(VHLCDataLog::log_kind(), "Equation Eprom 1  CRC:  7e4d\n"), ValueError,
                   "Label \"Checksum:\" not found in the \"Equation Eprom 1\" line: "
                   "'Equation Eprom 1  CRC:  7e4d'");
  EXPECT_THROW_MSG(build(VHLCDataLog::log_kind(), "Equation Eprom 1  Checksum:  1a2b\n"),
                   ValueError,
                   "Label \"CRC:\" not found in the \"Equation Eprom 1\" line: "
                   "'Equation Eprom 1  Checksum:  1a2b'");
  // Timestamp texts that the patterns let through but the time formats refuse fail the log,
  // wherever they stand.
  EXPECT_THROW_MSG(
      build(VHLCDataLog::log_kind(), join_lines({vhlc("10:00:00"), "A  T", "25:61:00 05MAR21"})),
      ValueError, "time data '25:61:00 05MAR21' does not match format '%H:%M:%S %d%b%y'");
  // The digits have the right shape, so the line counts as a timestamp, and only the calendar
  // refuses 31 April. The MLKII case below fails likewise because a 12-hour clock has no hour 00.
  EXPECT_THROW_MSG(build(IXSVPM3DataLog::log_kind(), "04-31-21 10:00:00\n"), ValueError,
                   "day is out of range for month");
  EXPECT_THROW_MSG(build(MLKIIDataLog::log_kind(), "01/02/21 00:10:00.0 AM\n"), ValueError,
                   "time data '01/02/21 00:10:00.0 AM' does not match format "
                   "'%m/%d/%y %I:%M:%S.%f %p'");
  EXPECT_THROW_MSG(build(XVPIMMSLog::log_kind(), "1/2/21 12:34:56,789\n"), ValueError,
                   "time data '1/2/21 12:34:56,789' does not match format '%m/%d/%y %H:%M:%S.%f'");
}

// ---- VPM-2 GDA ----------------------------------------------------------------------------

TEST(DataLogVPM2, PacketsBecomeChanges) {
  // Bit 0 belongs to the first name field and has the value 01; bit 7 belongs to the last and has
  // the value 80. Each packet is compared with the one before it, so 00, 80, 81, 81 record all
  // bits, then B7, then B0, then nothing.
  const std::string d00 = dline(0, kEightBits);
  // In the third log 01 sets bit 0 and clears bit 7, both named A: the top bit is read first, so
  // bit 0 has the last word and A is true. In the one with digits in the names, the D-line starts
  // with the 20 digits D0 000102103000 FF 0000, a packet of 2 January 2000 whose FF sets both
  // named bits. The first two digits need not be 00.
  expect_records(
      IXSVPM2GDALog::log_kind(),
      {
          {{d00, packet("210102103000", "01")},
           "10:30:00 B7=F B6=F B5=F B4=F B3=F B2=F B1=F B0=T",
           "the first packet is recorded whole, top bit first; 01 is bit 0"},
          {{d00, packet("210102103000", "00"), packet("210102103001", "80"),
            packet("210102103002", "81"), packet("210102103003", "81")},
           "10:30:00 B7=F B6=F B5=F B4=F B3=F B2=F B1=F B0=F; 10:30:01 B7=T; 10:30:02 B0=T",
           "later packets only where they change; an unchanged packet records nothing"},
          {{dline(0, {"A", "", "", "", "", "", "", "A"}), packet("210102103000", "01"),
            packet("210102103001", "80")},
           "10:30:00 A=T; 10:30:01 A=F",
           "a name in two fields: one entry, whose state is that of its last field (bit 0)"},
          {{dline(0, {"", "B1", "", "", "", "", "", ""}), packet("210102103000", "FD"),
            packet("210102103001", "00"), packet("210102103002", "02")},
           "10:30:00 B1=F; 10:30:02 B1=T",
           "blank fields are never recorded"},
          {{d00, "xx" + packet("210102103000", "01") + "ABCDEF0123",
            "00210102103001810000" + std::string("G"), "0021010210300281000"},
           "10:30:00 B7=F B6=F B5=F B4=F B3=F B2=F B1=F B0=T; 10:30:01 B7=T",
           "the first 20 digits of a longer run; a shorter run is no packet"},
          {{d00, "0021010210300001000a", "0021010210300101000A"},
           "10:30:01 B7=F B6=F B5=F B4=F B3=F B2=F B1=F B0=T",
           "lower-case letters are not hex digits"},
          {{d00, packet("210102103000", "00"), packet("210102103000", "01"),
            packet("210102103000", "00")},
           "10:30:00 B7=F B6=F B5=F B4=F B3=F B2=F B1=F B0=F; 10:30:00.100000 B0=T; "
           "10:30:00.200000 B0=F",
           "changes within one second move by tenths"},
          {{d00, packet("210102100000", "00"), packet("210102100005", "01"),
            packet("210102100002", "03"), packet("210102100010", "07")},
           "10:00:00 B7=F B6=F B5=F B4=F B3=F B2=F B1=F B0=F; 10:00:10 B2=T; 10:00:02 B0=? B1=?",
           "a packet clock that steps back folds the span into its start"},
          {{d00, packet("211231240000", "01")},
           "00:00:00 B7=F B6=F B5=F B4=F B3=F B2=F B1=F B0=T",
           "hour 24 is the next midnight"},
          {{dline(0, {"00102103000F", "F0000", "", "", "", "", "", ""})},
           "10:30:00 F0000=T 00102103000F=T",
           "a D-line whose text holds a run of hex digits yields a packet too"},
          {{d00}, "", "D-lines but no packet"},
      });

  // show leaves out date and offset, so these are checked here: hour 24 of 31 December must also
  // carry the year over, and the time zone line must have no effect on this kind.
  auto log =
      build(IXSVPM2GDALog::log_kind(),
            join_lines({"TIME ZONE   -5 hours from GMT", d00, packet("211231240000", "01")}));
  EXPECT_EQ(log->timezone().name(), "UTC");
  EXPECT_EQ(log->data_records().begin()->first.isoformat(), "2022-01-01T00:00:00+00:00");
}

TEST(DataLogVPM2, SixteenDLinesDecodeEveryByte) {
  // 16 data bytes are 128 bits: more than any integer holds.
  std::vector<std::string> lines;
  // Only bits 0 and 7 of each byte are named, which gives 32 states and tells the two ends of a
  // byte apart.
  for (int i = 0; i < 16; ++i) {
    lines.push_back(dline(i, {"N" + std::to_string(i) + "_0", "", "", "", "", "", "",
                              "N" + std::to_string(i) + "_7"}));
  }
  std::string data;
  // Even bytes set bit 0 and odd bytes set bit 7, so bytes read in the wrong order or from the
  // wrong end swap true and false.
  for (int i = 0; i < 16; ++i) data += i % 2 == 0 ? "01" : "80";
  lines.push_back(packet("210102103000", data));
  auto log = build(IXSVPM2GDALog::log_kind(), join_lines(lines));
  const auto& states = log->data_records().begin()->second;
  // The count is asserted first because the loop indexes up to 31. States follow the D-lines in
  // order, with bit 7 before bit 0 within each: N0_7 is false and N0_0 true, then N1_7 is true and
  // N1_0 false.
  ASSERT_EQ(states.size(), 32u);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(states[2 * i], (LogBitState{"N" + std::to_string(i) + "_7", i % 2 == 1}));
    EXPECT_EQ(states[2 * i + 1], (LogBitState{"N" + std::to_string(i) + "_0", i % 2 == 0}));
  }
}

TEST(DataLogVPM2, Errors) {
  const std::string d00 = dline(0, kEightBits);
  const std::string d01 = dline(1, kEightBits);
  const std::string d02 = dline(2, kEightBits);
  struct ErrCase {
    std::vector<std::string> lines;
    const char* why;
  };
  // D-lines must be numbered 00, 01 and so on, in file order and without gaps. The last case has a
  // "D" and 100 hex digits, the length of a real D-line, so it reads as number AA straight after
  // 00.
  for (const ErrCase& c : std::vector<ErrCase>{
           {{d00, d02}, "a gap"},
           {{d00, d00}, "a repeat"},
           {{d01, d00}, "a wrong order"},
           {{d01}, "not starting at 00"},
           {{d00, "x D" + std::string(100, 'A')}, "a hex run that reads as a D-line"},
       }) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW_MSG(build(IXSVPM2GDALog::log_kind(), join_lines(c.lines)), FileFormatError, "");
  }

  // Finding no D-line at all is a different error type from finding them in a wrong order.
  EXPECT_THROW_MSG(build(IXSVPM2GDALog::log_kind(),
                         join_lines({"Application CRC= 1A2B Checksum= 3C4D", "nothing else"})),
                   ValueError,
                   "No bit-name line (\"D00 ...\") found: the log names no bits to read");

  // These cover month 13, days that do not exist (2021 is no leap year), and minute and second 60.
  // Hour 24 is allowed only as 24:00:00, so 24:01 fails. The last has a hex letter in the seconds:
  // it passes as packet digits but not as a number.
  for (const char* when :
       {"211301103000", "210431103000", "210100103000", "210229103000", "210102240100",
        "210102250000", "210102106000", "210102103060", "2101021030A0"}) {
    SCOPED_TRACE(when);
    const std::string p = packet(when, "01");
    EXPECT_THROW_MSG(build(IXSVPM2GDALog::log_kind(), join_lines({d00, p})), ValueError,
                     "Data packet holds no real date and time: '" + p + "'");
  }
}

// ---- Damaged input ------------------------------------------------------------------------

// `seed` with one to four random edits (insert, replace or delete one character), always at
// character boundaries so that the text stays valid UTF-8, as every decoded log is.
std::string text_from(const std::string& seed, std::mt19937& rng,
                      const std::vector<std::string>& pieces) {
  std::string text = seed;
  const unsigned edits = 1 + rng() % 4;
  for (unsigned e = 0; e < edits; ++e) {
    // UTF-8 continuation bytes have 10 as their top two bits. The text is captured by reference,
    // so each edit is judged on what the edits before it left, and the bound check makes the end
    // of the text a boundary.
    auto is_continuation = [&](std::size_t i) {
      return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    // The position may equal the size, so that text can also be added at the end. One that falls
    // inside a character moves on to the next: in the two bytes C3 A9, landing on A9 goes past it.
    std::size_t pos = rng() % (text.size() + 1);
    while (is_continuation(pos)) ++pos;
    // The length takes in the whole character, so two bytes for C3 A9. At the end of the text it
    // is 0: replacing then acts as inserting, and deleting changes nothing.
    std::size_t len = pos < text.size() ? 1 : 0;
    while (is_continuation(pos + len)) ++len;
    const std::string& piece = pieces[rng() % pieces.size()];
    switch (rng() % 3) {
      case 0:
        text.insert(pos, piece);
        break;
      case 1:
        text.replace(pos, len, piece);
        break;
      default:
        text.erase(pos, len);
        break;
    }
  }
  return text;
}

// Every kind built from damaged versions of small logs of every kind may fail only with the
// library's own errors.
TEST(DataLogDamagedInput, OnlyLibraryErrorsEscape) {
  // There are six seeds, each a valid small log with headers, pairs and resets where its format
  // has them, so that a few edits still leave enough structure to get deep into the parser. The
  // fifth mixes the lines of the two XVPI kinds.
  const std::vector<std::string> seeds = {
      join_lines({"EPT CRC 1a2b", "TIME ZONE   -5 hours from GMT", "DAYLIGHT SAVINGS   Enabled",
                  vpm3("10:00:00"), "SIG_A=T  TK-1 =F", "Processor Reset", vpm3("09:59:59"),
                  "SIG_A=F"}),
      join_lines({cwr("12:00:02.00", "Track", "TK1", "Off"),
                  cwr("12:00:01.00", "System Power", "Power", "On", "S01"),
                  cwr("12:00:01.00", "Track", "TK1", "On")}),
      join_lines({"Application CRC: 0x1a2b", "Sig_1 (bit 12) is SET", "01/02/21 10:23:45.6 AM",
                  "Sig_1 (bit 12) is clear", "01/02/21 10:23:46.0 PM"}),
      join_lines({"Equation Eprom 1  CRC:  7e4d  Checksum:  1a2b", vhlc("10:00:00"), "A  T  B F",
                  "VLPA Reset Occurred", vhlc("09:00:00"), "A  F"}),
      join_lines({" 1/02/2021  9:05:10", "SIG_A  T", "1/2/21 12:34:56.789", "SIG_A TRUE"}),
      join_lines({"Application CRC= 1A2B Checksum= 3C4D", dline(0, kEightBits),
                  dline(1, kEightBits), packet("210102103000", "0180"),
                  packet("210102103000", "0181")}),
  };
  // The kinds come from the library's own list for this family and not from a list kept here. Each
  // text is tried on all of them, so every parser also meets the other formats.
  const std::vector<const LogKind*>& kinds = *detail::family_log_kinds("equip_data_log");
  // The pieces are characters the line patterns look for, digits that push dates and hours out of
  // range, multi-byte and unusual separator characters, and a run of 24 hex digits long enough to
  // read as a packet. The empty one turns a replacement into a deletion.
  const std::vector<std::string> pieces = {
      "0",      "1",      "9",      "A",  "F",
      "T",      "D",      ":",      "/",  ".",
      " ",      "  ",     "=",      "\n", "\u00A0",
      "\u001F", "\u2028", "\u00E9", "24", "00",
      "-",      "",       "PM",     "=T", "FFFFFFFFFFFFFFFFFFFFFFFF"};
  // Damaged IXS headers may name offsets without a US zone; their warnings are not under test.
  set_diagnostic_sink([](std::string_view, LogLevel, std::string_view) {});
  // A fixed seed and plain remainders, instead of a library distribution, give the same 6000 texts
  // on every platform. One generator serves all seeds, so changing a seed log changes the later
  // texts as well; the trace prints the text itself, which is enough to repeat a failure alone.
  std::mt19937 rng(20240229);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 1000; ++round) {
      const std::string text = text_from(seed, rng, pieces);
      SCOPED_TRACE(text);
      lib_test::expect_only_library_errors(kinds, text);
    }
  }
  // Takes out the silent sink once the last text is done, so that it does not stay in place for
  // tests that run later in the same process.
  set_diagnostic_sink(nullptr);
}

}  // namespace
}  // namespace marquetel
