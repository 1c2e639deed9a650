// The log type detector: which kinds a text is recognised as (identify_log_text), and what
// get_log_info does with files (extension rule, reading, the returned text).

#include "marquetel/detector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "detail/detector.hpp"
#include "expect_throw_msg.hpp"
#include "lib_test_support.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"

namespace marquetel {
namespace {

namespace fs = std::filesystem;

// ---- small text builders ----------------------------------------------------------------------

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// "<n> filler lines", each ending in LF, that match no identifier.
std::string filler(std::size_t n) {
  std::string s;
  for (std::size_t i = 1; i <= n; ++i) s += "filler line " + std::to_string(i) + "\n";
  return s;
}

// An XP4-style title line: title, white space, date, white space, time.
std::string titled(std::string_view title, std::string_view ws16 = blanks(16),
                   std::string_view ws4 = blanks(4), std::string_view time = "13:45:07") {
  // The defaults give a line that matches, with 16 and 4 blanks and an 8-character time. A near
  // miss overrides one argument and leaves the rest valid, so a refusal can be traced to that one
  // part.
  return std::string(title) + std::string(ws16) + "03-05-24" + std::string(ws4) + std::string(time);
}

// A VPM-3 title line (the caller puts it on line 2 or later).
std::string vpm3_title(std::string_view ws16 = blanks(16)) {
  // The blanks before the time are fixed at 4; only the run before the date can be varied.
  return "Data Log" + std::string(ws16) + "03-05-24" + blanks(4) + "13:45:07";
}

// A Micro-Aide CWR-72B record line with a 20-character description.
std::string cwr_record(std::string_view description, std::string_view type = "S01") {
  // The description is inserted as given, without padding, so the caller must supply all 20
  // characters, trailing blank included: "Crossing gate arm 1 " is 19 characters and one blank.
  return "13:45:07.25  03/05/24  " + std::string(description) + "  XR1       ON        " +
         std::string(type);
}

const std::string kVhlcLine = "13:45:07 05MAR24";
const std::string kMlkiiLine = "03/05/24 01:45:07.5 PM";
// The leading blank belongs to the sample: one blank before the date is accepted, two are not.
const std::string kXvpiLine = " 3/05/2024  1:45:07";
const std::string kMmsLine = "3/5/24 13:45:07.123";
// The first field has a lower-case letter on purpose: it is accepted there, while a lower-case
// month in the same row is refused.
const std::string kStatRow = "1a3 05MAR24 13:45:07.5  XR1 OFF";
// The mark must match to the letter; the HXP-3 cases below show that a changed letter case or a
// missing blank after the comma makes it go unnoticed.
const std::string kHxp3Mark = "Harmon Crossing Processor, HXP-3";

using Names = std::vector<std::string>;

// Turns the detector's pointers into names in the same order, so that a failed comparison prints
// readable text. Each pointer is dereferenced unchecked and must not be null.
Names names_of(const std::vector<const LogKind*>& kinds) {
  Names out;
  for (const LogKind* k : kinds) out.emplace_back(k->name);
  return out;
}

// The number that opens many of the why texts is the entry's place in the identifier table,
// counted from 1. An empty expected list means that no kind at all may be reported.
struct Case {
  std::string why;
  std::string text;
  Names expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Exact equality also catches surplus candidates: a near miss written for one entry fails as
    // well if some other entry picks it up.
    EXPECT_EQ(names_of(identify_log_text(c.text)), c.expected);
  }
}

// ---- the identifier table ---------------------------------------------------------------------

TEST(IdentifyLogText, EachEntryAndItsNearMisses) {
  // Matching texts stand beside variants that differ from them in one detail, such as 15 or 17
  // white-space characters instead of 16. When a pattern is changed on purpose, the neighbouring
  // cases show which limit has moved.
  check_cases({
      // 1-3: XP4 titles, anywhere in the header; any 16 + 4 white-space characters.
      {"1 system event title", titled("Crossing System Event Log"), {"XP4SystemEventLog"}},
      {"1 title in the middle of a line",
       "IXS  " + titled("Crossing System Event Log") + "  x",
       {"XP4SystemEventLog"}},
      {"1 tab among the 16",
       titled("Crossing System Event Log", blanks(7) + "\t" + blanks(8)),
       {"XP4SystemEventLog"}},
      {"1 line end among the 16",
       titled("Crossing System Event Log", blanks(15) + "\n"),
       {"XP4SystemEventLog"}},
      {"1 15 white-space characters", titled("Crossing System Event Log", blanks(15)), {}},
      {"1 17 white-space characters", titled("Crossing System Event Log", blanks(17)), {}},
      {"1 3 white-space characters before the time",
       titled("Crossing System Event Log", blanks(16), blanks(3)),
       {}},
      {"1 time of 7 characters",
       titled("Crossing System Event Log", blanks(16), blanks(4), "13:45:7"),
       {}},
      {"2 train data title", "XP4\n" + titled("Train Data Log"), {"XP4TrainDataLog"}},
      {"3 train record title", titled("Train Record Log"), {"XP4TrainRecordLog"}},
      {"3 lower-case title", titled("Train record Log"), {}},

      // 4-6: GCP headings and titles.
      {"4 event table heading",
       "CRC    Date/Time          Equipment  Sitename  Card/Slot  Type  Entry Text",
       {"GCPEventLog"}},
      {"4 heading wrapped over lines",
       "CRC Date/Time Equipment\n   Sitename\tCard/Slot\nType Entry Text",
       {"GCPEventLog"}},
      {"4 two blanks inside 'Entry Text'",
       "CRC Date/Time Equipment Sitename Card/Slot Type Entry  Text",
       {}},
      {"5 train history title",
       "   Train History Log (All Moves)   page 1",
       {"GCPTrainHistoryLog"}},
      {"5 two blanks before the parenthesis", "Train History Log  (All Moves)", {}},
      {"6 train move title", "Train Move History Report (All Moves)", {"GCPTrainMoveLog"}},
      {"6 other selection", "Train Move History Report (Last Move)", {}},

      // 7-11, 13: the first pattern character is a line feed, so line 1 never counts.
      {"7 VPM-3 title on line 2", "ElectroLogIXS VPM-3\n" + vpm3_title(), {"IXSVPM3DataLog"}},
      {"7 VPM-3 title on line 1", vpm3_title() + "\nmore", {}},
      {"7 tab among the 16 blanks", "x\n" + vpm3_title(blanks(7) + "\t" + blanks(8)), {}},
      {"7 17 blanks", "x\n" + vpm3_title(blanks(17)), {}},
      {"8 VHLC line 2", "VHLC\n" + kVhlcLine, {"VHLCDataLog"}},
      {"8 VHLC line 1 only", kVhlcLine + "\nmore", {}},
      {"8 lower-case month", "VHLC\n13:45:07 05mar24", {}},
      {"8 indented timestamp", "VHLC\n " + kVhlcLine, {}},
      {"9 Microlok II", "MLK\n" + kMlkiiLine, {"MLKIIDataLog"}},
      {"9 without AM/PM", "MLK\n03/05/24 01:45:07.5 XM", {}},
      {"10 XVPI, blank before the date, two before a 7-character time",
       "XVPI\n" + kXvpiLine,
       {"XVPIDataLog"}},
      {"10 XVPI without blanks", "XVPI\n03/05/2024 13:45:07", {"XVPIDataLog"}},
      {"10 two blanks before the date", "XVPI\n  3/05/2024 13:45:07", {}},
      {"11 XVPI MMS", "MMS\n" + kMmsLine, {"XVPIMMSLog"}},
      {"11 comma before the milliseconds", "MMS\n3/5/24 13:45:07,123", {"XVPIMMSLog"}},
      {"11 line feed before the milliseconds", "MMS\n3/5/24 13:45:07\n123", {}},

      // 12: VPM-2 CRC line, upper-case hex only, white space may be a line end.
      {"12 CRC line", "Application CRC= 1A2B    Checksum= 00FF", {"IXSVPM2GDALog"}},
      {"12 checksum on the next line", "Application CRC= 1A2B\nChecksum= 00FF", {"IXSVPM2GDALog"}},
      {"12 lower-case hex", "Application CRC= 1a2b    Checksum= 00FF", {}},
      {"12 no white space", "Application CRC= 1A2BChecksum= 00FF", {}},

      // 13: the 20-character field counts characters, not bytes.
      {"13 CWR-72B record", "CWR\n" + cwr_record("Crossing gate arm 1 "), {"MicroAideCWR72B"}},
      {"13 description with non-ASCII letters",
       "CWR\n" + cwr_record("Übergang Süd Weiche "),
       {"MicroAideCWR72B"}},
      {"13 description of 19 characters", "CWR\n" + cwr_record("Übergang Süd Weiche"), {}},
      {"13 record type S is accepted",
       "CWR\n" + cwr_record("Crossing gate arm 1 ", "S07"),
       {"MicroAideCWR72B"}},
      {"13 unknown record type", "CWR\n" + cwr_record("Crossing gate arm 1 ", "X01"), {}},

      // 14: only from the very first character of the text.
      {"14 stat row first", kStatRow + "\n1A4 05MAR24 13:45:08.0  XR1 ON", {"GCPStatLog"}},
      {"14 tab separated", "1A3\t05MAR24\t13:45:07.5", {"GCPStatLog"}},
      {"14 after an empty line", "\n" + kStatRow, {}},
      {"14 after another line", "GCP STAT LOG\n" + kStatRow, {}},
      {"14 indented", " " + kStatRow, {}},
      {"14 after a byte-order mark", "\xEF\xBB\xBF" + kStatRow, {}},
      {"14 after a form feed", "\f" + kStatRow, {}},
      {"14 lower-case month", "1A3 05mar24 13:45:07.5", {}},

      {"nothing recognisable", "some text\nand more text\n", {}},
      {"empty text", "", {}},
  });
}

TEST(IdentifyLogText, TableOrderDecidesNotMatchPosition) {
  check_cases({
      {"2 before 9, the Microlok line first",
       "MLK\n" + kMlkiiLine + "\n" + titled("Train Data Log"),
       {"XP4TrainDataLog"}},
      {"1 before 3, the train record title first",
       titled("Train Record Log") + "\n" + titled("Crossing System Event Log"),
       {"XP4SystemEventLog"}},
      {"4 before 5",
       "Train History Log (All Moves)\nCRC Date/Time Equipment Sitename "
       "Card/Slot Type Entry Text",
       {"GCPEventLog"}},
      {"7 before 8, the VHLC line first",
       "x\n" + kVhlcLine + "\n" + vpm3_title(),
       {"IXSVPM3DataLog"}},
      {"9 before 12, the CRC line first",
       "Application CRC= 1A2B  Checksum= 00FF\n" + kMlkiiLine,
       {"MLKIIDataLog"}},
      {"10 before 11, the MMS line first", "x\n" + kMmsLine + "\n" + kXvpiLine, {"XVPIDataLog"}},
      {"8 before 14, the stat row first", kStatRow + "\n" + kVhlcLine, {"VHLCDataLog"}},
      // An HXP-3 train record title over a date line of 15 blanks reads as entry 3 (line end +
      // 15 blanks are 16 white-space characters); the dump's sections are then not looked for.
      {"3 takes an HXP-3 title over a 15-blank date line",
       kHxp3Mark + "\nTrain Record Log\n" + blanks(15) + "03-05-24    13:45:07\n",
       {"XP4TrainRecordLog"}},
      {"an identifier hit leaves HXP-3 sections unsearched",
       kHxp3Mark + "\nSystem Event Log\n" + kVhlcLine + "\n",
       {"VHLCDataLog"}},
  });
}

// ---- the header: the first 150 lines, every break made a line feed ----------------------------

TEST(IdentifyLogText, HeaderIsTheFirst150Lines) {
  EXPECT_EQ(names_of(identify_log_text(filler(149) + kVhlcLine)), Names{"VHLCDataLog"});
  EXPECT_EQ(names_of(identify_log_text(filler(150) + kVhlcLine)), Names{});
  // Patterns that match anywhere are capped too.
  EXPECT_EQ(names_of(identify_log_text(filler(149) + titled("Train Data Log"))),
            Names{"XP4TrainDataLog"});
  EXPECT_EQ(names_of(identify_log_text(filler(150) + titled("Train Data Log"))), Names{});
}

TEST(IdentifyLogText, EveryLineBreakCountsAndBecomesALineFeed) {
  // These breaks are neither LF nor CR, so a splitter that knows only the usual line ends would
  // leave them inside a line.
  const std::vector<std::pair<std::string, std::string>> breaks = {
      {"form feed", "\f"},         {"vertical tab", "\v"},       {"file separator", "\x1c"},
      {"group separator", "\x1d"}, {"record separator", "\x1e"},
  };
  for (const auto& [name, brk] : breaks) {
    SCOPED_TRACE(name);
    // The VHLC pattern starts with a line feed and the text contains none, so a match proves that
    // the break was turned into one before the patterns ran.
    EXPECT_EQ(names_of(identify_log_text("VHLC" + brk + kVhlcLine)), Names{"VHLCDataLog"});
    // Line 150 / 151, every other break being this one: a header cut by counting line feeds
    // alone would reach further.
    for (std::size_t line : {150u, 151u}) {
      std::string text;
      for (std::size_t i = 1; i < line; ++i)
        text += "filler " + std::to_string(i) + (i % 2 ? brk : std::string("\n"));
      text += kVhlcLine + "\n";
      EXPECT_EQ(names_of(identify_log_text(text)), line == 150 ? Names{"VHLCDataLog"} : Names{})
          << "timestamp on line " << line;
    }
  }
}

// ---- HXP-3 dumps --------------------------------------------------------------------------------

TEST(IdentifyLogText, Hxp3SectionsAfterThePlatformMark) {
  const std::string mark = kHxp3Mark + " R2\nSoftware Version 1.0\n";
  check_cases({
      {"system event title in the header, track title after line 150",
       mark + "System Event Log\n  305  24  14:58:31\n" + filler(160) +
           "Track #1 - Train Data Log\n",
       {"HXP3SystemEventLog", "HXP3TrainDataLog"}},
      {"all three, in table order whatever the text order",
       mark + "Track #2 - Train Data Log\nrow\nSystem Event Log\nrow\nTrain Record Log\nrow\n",
       {"HXP3TrainRecordLog", "HXP3SystemEventLog", "HXP3TrainDataLog"}},
      {"two tracks give the train data sections once",
       mark + "Track #1 - Train Data Log\nrow\nTrack #2 - Train Data Log\nrow\n",
       {"HXP3TrainDataLog"}},
      {"blanks, tabs and blank lines around a title",
       mark + "\n  \n \t System Event Log \t\n\n",
       {"HXP3SystemEventLog"}},
      {"form feed and vertical tab inside the title's line",
       mark + "\fTrain Record Log\v\n",
       {"HXP3TrainRecordLog"}},
      {"title as the last characters, no line after it",
       mark + "System Event Log",
       {"HXP3SystemEventLog"}},
      {"mark in the middle of a line",
       "Model: " + kHxp3Mark + "R2\nSystem Event Log\n",
       {"HXP3SystemEventLog"}},
      {"other text after a title", mark + "System Event Log (page 2)\nTrain Record Log:\n", {}},
      {"other text before a title", mark + "see System Event Log\n", {}},
      {"track without a number", mark + "Track # - Train Data Log\n", {}},
      {"mark but no title", mark + "Main Menu:\n", {}},
      {"titles without the mark", "System Event Log\nTrain Record Log\n", {}},
      {"mark in other letter case", "Harmon crossing processor, HXP-3\nSystem Event Log\n", {}},
      {"mark written otherwise", "Harmon Crossing Processor,HXP-3\nSystem Event Log\n", {}},
      {"mark only on line 151", filler(150) + mark + "System Event Log\n", {}},
      {"mark on line 150", filler(149) + mark + "System Event Log\n", {"HXP3SystemEventLog"}},
  });
}

// The expected message quotes the XP4 system event pattern because that entry is tried first.
// Changing this pattern, or putting another entry before it, changes the message and this test
// with it.
TEST(IdentifyLogText, InvalidUtf8IsAnErrorNotNoMatch) {
  // Text from read_log_text is always valid; anything else must not pass as "unrecognised".
  EXPECT_THROW_MSG(identify_log_text("VHLC\n\xff\xfe"), ValueError,
                   "pattern match failed: UTF-8 error: illegal byte (0xfe or 0xff) (pattern "
                   "Crossing System Event Log\\s{16}[0-9]{2}-[0-9]{2}-[0-9]{2}\\s{4}[0-9:]{8})");
}

// ---- the tables -------------------------------------------------------------------------------

TEST(DetectorTables, AllPatternsCompileInTheirOrder) {
  Names identifiers;
  for (const auto& [kind, pattern] : detail::LOG_IDENTIFIERS()) {
    // ASSERT stops at a missing pattern, before the later checks use the table.
    ASSERT_NE(pattern, nullptr);
    identifiers.emplace_back(kind->name);
  }
  // The order is part of the behaviour, since the first matching entry wins. A new entry must be
  // placed with the texts of its neighbours in mind, and it shifts the numbers used in the cases
  // above.
  EXPECT_EQ(identifiers, (Names{"XP4SystemEventLog", "XP4TrainDataLog", "XP4TrainRecordLog",
                                "GCPEventLog", "GCPTrainHistoryLog", "GCPTrainMoveLog",
                                "IXSVPM3DataLog", "VHLCDataLog", "MLKIIDataLog", "XVPIDataLog",
                                "XVPIMMSLog", "IXSVPM2GDALog", "MicroAideCWR72B", "GCPStatLog"}));

  Names sections;
  for (const auto& [kind, pattern] : detail::HXP3_SECTION_IDENTIFIERS()) {
    ASSERT_NE(pattern, nullptr);
    sections.emplace_back(kind->name);
  }
  // Unlike the identifiers, several sections can be reported for one text. This order becomes the
  // order of the candidates, so it also decides which one comes first.
  EXPECT_EQ(sections, (Names{"HXP3TrainRecordLog", "HXP3SystemEventLog", "HXP3TrainDataLog"}));

  // Collects the addresses of the patterns, not their contents. Two entries that shared one
  // compiled pattern would collapse into one element and lower the count.
  std::set<const Regex*> distinct = {&detail::HXP3_PLATFORM_RE()};
  for (const auto& entry : detail::LOG_IDENTIFIERS()) distinct.insert(entry.second);
  for (const auto& entry : detail::HXP3_SECTION_IDENTIFIERS()) distinct.insert(entry.second);
  // 1 platform mark, 14 identifiers and 3 sections make 18; adding an entry to either table means
  // raising this number.
  EXPECT_EQ(distinct.size(), 18u);

  // Every kind handed out can be built: no abstract kind stands in the tables.
  for (const auto& entry : detail::LOG_IDENTIFIERS()) EXPECT_FALSE(entry.first->is_abstract());
  for (const auto& entry : detail::HXP3_SECTION_IDENTIFIERS())
    EXPECT_FALSE(entry.first->is_abstract());
}

// ---- get_log_info on files ----------------------------------------------------------------------

using GetLogInfo = lib_test::TempDirTest;

// Built from kVhlcLine when the program starts, so it must stay below that constant: within one
// source file such objects are initialised in the order of their definitions. The CR LF ends let
// the tests see the conversion to LF.
const std::string kVhlcFile = "VHLC\r\n" + kVhlcLine + "\r\n";

TEST_F(GetLogInfo, AcceptedExtensionsInAnyLetterCase) {
  // The names also cover a blank and additional dots: in "site one.2024.txt" only the part after
  // the last dot counts.
  for (std::string name :
       {"a.log", "b.TXT", "c.Cap", "d.LoG", "site one.2024.txt", "..hidden.log"}) {
    SCOPED_TRACE(name);
    LogIdentification info = get_log_info(write(name, kVhlcFile));
    EXPECT_EQ(names_of(info.candidates), Names{"VHLCDataLog"});
    // The text is optional, and an empty optional never equals a string, so this also checks that
    // a text was returned.
    EXPECT_EQ(info.text, "VHLC\n" + kVhlcLine + "\n");
  }
}

TEST_F(GetLogInfo, RefusedExtensionsThrowEmptyMessageBeforeOpening) {
  // Dots at the start of a name do not open an extension: ".log" and "..log" are refused, while
  // "..hidden.log" above passes because its last dot follows other characters. std::filesystem's
  // own extension() would give ".log" for "..log", so it cannot simply replace the rule.
  for (std::string name :
       {"a.csv", "noext", ".log", "..log", "a.log.", "a.", "a.log.bak", "a.lo g", "a.logx"}) {
    SCOPED_TRACE(name);
    // Missing: the refusal comes before any attempt to open.
    EXPECT_THROW_MSG(get_log_info(dir_ / name), InvalidFileTypeError, "");
    // Present but undecodable: still the refusal, so the file was not read.
    EXPECT_THROW_MSG(get_log_info(write(name, "VHLC\n\x90")), InvalidFileTypeError, "");
  }
}

// The extension is accepted here, so the call gets as far as opening the file, and the error
// differs in type from the refusal above.
TEST_F(GetLogInfo, MissingFileWithAcceptedExtensionIsAFileSystemError) {
  const fs::path missing = dir_ / "missing.log";
  try {
    get_log_info(missing);
    // Reached only when nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "no error for a missing file";
  } catch (const fs::filesystem_error& e) {
    // Two error codes are equal only if value and category both agree, so the error has to carry
    // the generic category that make_error_code gives, not just the same number.
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(e.path1(), missing);
    // The standard library decides how what() joins message, path and code. The expected text is
    // therefore taken from an exception built in the same way rather than written out.
    EXPECT_STREQ(e.what(),
                 fs::filesystem_error("cannot read log file", missing,
                                      std::make_error_code(std::errc::no_such_file_or_directory))
                     .what());
  }
}

TEST_F(GetLogInfo, UndecodableByteIsADecodeError) {
  // Positions count from 0: "VHLC" and the line feed take 0 to 4, which leaves 5 for the bad byte.
  // The timestamp is joined on as a separate string because a hex escape takes in every hex digit
  // after it, so a literal "\x9013" would not be the byte 0x90.
  EXPECT_THROW_MSG(get_log_info(write("bad.log", "VHLC\n\x90" + kVhlcLine)), DecodeError,
                   "'charmap' codec can't decode byte 0x90 in position 5: character maps to "
                   "<undefined>");
}

TEST_F(GetLogInfo, UnrecognisedOrEmptyFileGivesNoCandidateAndNoText) {
  for (std::string bytes :
       {std::string(), std::string("nothing to see\r\nhere\r\n"), kVhlcLine + "\n"}) {
    SCOPED_TRACE(bytes);
    LogIdentification info = get_log_info(write("plain.txt", bytes));
    EXPECT_TRUE(info.candidates.empty());
    // The text is withheld even though the file was read, so a caller must check for it before
    // using it.
    EXPECT_FALSE(info.text.has_value());
  }
}

// The literal is split after \xFC because the "d" that follows is itself a hex digit and would
// otherwise become part of the escape.
TEST_F(GetLogInfo, TextComesBackExactlyAsRead) {
  // cp1252 decoding and CR LF / lone CR made LF; nothing trimmed.
  const std::string bytes = "VHLC\r\n" + kVhlcLine +
                            "\r\nWeiche S\xFC"
                            "d\rend \x80";
  LogIdentification info = get_log_info(write("site.log", bytes));
  EXPECT_EQ(names_of(info.candidates), Names{"VHLCDataLog"});
  // The candidates' text must equal what a separate read of the same file gives, so a caller need
  // not read it again.
  EXPECT_EQ(info.text, read_log_text(dir_ / "site.log"));
  // Spells out the conversion: byte 0xFC becomes ü and 0x80 becomes €, both as UTF-8, and the lone
  // CR before "end" becomes a line feed. No line feed is added after the last line.
  EXPECT_EQ(info.text, "VHLC\n" + kVhlcLine + "\nWeiche Süd\nend €");
}

TEST_F(GetLogInfo, Hxp3DumpGivesItsSectionsAndText) {
  const std::string text =
      kHxp3Mark + "\nSystem Event Log\nrow\n" + filler(200) + "Track #1 - Train Data Log\nrow\n";
  LogIdentification info = get_log_info(write("dump.txt", text));
  EXPECT_EQ(names_of(info.candidates), (Names{"HXP3SystemEventLog", "HXP3TrainDataLog"}));
  // The input is plain ASCII with LF ends, so decoding and line-end conversion leave it unchanged
  // and it can be compared directly.
  EXPECT_EQ(info.text, text);
}

}  // namespace
}  // namespace marquetel
