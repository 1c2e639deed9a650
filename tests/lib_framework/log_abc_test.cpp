// The log base class, log kinds as values, reading log files, and the IXS header functions.
#include "marquetel/log_abc.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "lib_test_support.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace marquetel {
namespace {

namespace fs = std::filesystem;

// ---- small test kinds --------------------------------------------------------------------------

// What the last hook call saw; hooks get nothing but the lines.
std::vector<std::string>& seen_lines() {
  // The list outlives the log that filled it, so a test can read it after the constructor has
  // returned. It is shared by all tests here and shows only the latest call of none_pair.
  static std::vector<std::string> lines;
  return lines;
}

// The lines are copied into strings of the list's own, and assign drops what an earlier log left
// there. Only kinds that use this hook update seen_lines().
std::pair<std::string, std::string> none_pair(const Lines& lines) {
  seen_lines().assign(lines.begin(), lines.end());
  return {"NONE", "NONE"};
}

// The sharp s at the end becomes two letters in upper case, so the CRC reads as "3F2ASS". A
// byte-wise ASCII conversion would leave it as it is and fail the tests.
std::pair<std::string, std::string> lower_hex(const Lines&) { return {"3f2a\u00DF", "0b1c"}; }

// A minimal concrete kind: "NONE" twice and the default zone.
class PlainLog : public Marquetel {
 public:
  // The first hook supplies the CRC and checksum pair. The second is null, which leaves the log in
  // the default zone, UTC.
  explicit PlainLog(std::string_view text) : Marquetel(text, {&none_pair, nullptr}) {}
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};
// The second argument names the parent kind, which is the link that is_or_derives_from follows. It
// has to match the C++ base class, or the two hierarchies would disagree.
MARQUETEL_DEFINE_KIND(PlainLog, Marquetel)

// A family base without a CRC hook, and a kind below it with one.
class FamilyBase : public Marquetel {
 public:
  static const LogKind& log_kind();

 protected:
  // A family passes on the hooks of the concrete kind below it, so each kind can bring its own CRC
  // reader. The constructor is protected because only derived kinds may build this part.
  FamilyBase(std::string_view text, const HeaderHooks& hooks) : Marquetel(text, hooks) {}
};
MARQUETEL_DEFINE_ABSTRACT_KIND(FamilyBase, Marquetel)

class HexLog : public FamilyBase {
 public:
  explicit HexLog(std::string_view text) : FamilyBase(text, {&lower_hex, nullptr}) {}
  static const LogKind& log_kind();
  const LogKind& kind() const override;
  // Gives the text as the hook returned it, without the upper-casing that crc() applies, so a test
  // can see both forms.
  const std::string& stored_crc() const { return crc_; }
};
MARQUETEL_DEFINE_KIND(HexLog, FamilyBase)

// A kind whose parsing fails after the base construction.
class FailingLog : public Marquetel {
 public:
  // The base constructor has already run the hook when this throws, so the error comes from the
  // kind's own parsing step and not from the header.
  explicit FailingLog(std::string_view text) : Marquetel(text, {&none_pair, nullptr}) {
    throw FileFormatError("no table found");
  }
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};
MARQUETEL_DEFINE_KIND(FailingLog, Marquetel)

// A kind with a forgotten CRC hook.
class HooklessLog : public Marquetel {
 public:
  // Empty braces leave both hooks null. A null zone hook is allowed, but a null CRC hook makes the
  // base constructor throw NotImplementedError.
  explicit HooklessLog(std::string_view text) : Marquetel(text, {}) {}
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};
MARQUETEL_DEFINE_KIND(HooklessLog, Marquetel)

// ---- a temporary folder with small verbs to write fixtures -------------------------------------

using TempDir = lib_test::TempDirTest;

// ---- base construction -------------------------------------------------------------------------

TEST(Marquetel, MinimalKindGivesDefaults) {
  PlainLog log("any text\n");
  EXPECT_EQ(log.crc(), "NONE");
  EXPECT_EQ(log.checksum(), "NONE");
  EXPECT_EQ(log.timezone().name(), "UTC");
  // A log built from text has no path. The optional stays empty, while the two text accessors
  // below return fixed phrases instead of an empty string.
  EXPECT_FALSE(log.log_file_path());
  EXPECT_FALSE(log.unrecognized_lines());
  EXPECT_EQ(log.log_file_name(), "File name unknown");
  EXPECT_EQ(log.log_file_path_str(), "File path unknown");
  // Addresses are compared because a kind is identified by its one object, not by its name.
  EXPECT_EQ(&log.kind(), &PlainLog::log_kind());
}

TEST(Marquetel, HooksSeeTheLinesOfTheSplitRule) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // LF, CR, CR LF, form feed, vertical tab and \x1e each end a line, and CR LF counts as one end.
  // A final line end adds no empty line, but an empty line in the middle is kept, as are trailing
  // blanks: "a \n\nb\t\n" gives "a ", "" and "b\t".
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"a \n\nb\t\n", {"a ", "", "b\t"}},
      {"page 1\x0cpage 2\x0b"
       "v\x1e"
       "r",
       {"page 1", "page 2", "v", "r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Building the log is what runs none_pair and fills seen_lines(); the log itself is not looked
    // at.
    PlainLog log(c.text);
    EXPECT_EQ(seen_lines(), c.lines);
  }
}

TEST(Marquetel, CrcAndChecksumAreUpperCasedOnReadOnly) {
  HexLog log("");
  EXPECT_EQ(log.crc(), "3F2ASS");
  // The second read must give the same text as the first, and stored_crc() below must still give
  // the lower-case form, so reading converts a copy and leaves the member alone.
  EXPECT_EQ(log.crc(), "3F2ASS");
  EXPECT_EQ(log.checksum(), "0B1C");
  EXPECT_EQ(log.stored_crc(), "3f2a\u00DF");
}

TEST(Marquetel, ConstructionErrorsPassThrough) {
  EXPECT_THROW_MSG(FailingLog("x"), FileFormatError, "no table found");
  EXPECT_THROW_MSG(HooklessLog("x"), NotImplementedError, "log kind supplies no CRC/checksum hook");
}

TEST(Marquetel, FilePathAccessors) {
  PlainLog log("");
  struct Case {
    fs::path path;
    const char* name;
    const char* text;
  };
  // The name is the last real component of the path, so a trailing slash or "." is skipped:
  // "dir/./" gives "dir", where the standard filename() would give an empty name. The path text is
  // returned as it was set, without being normalized.
  const std::vector<Case> cases = {
      {"logs/10.0.0.1 site.LOG", "10.0.0.1 site.LOG", "logs/10.0.0.1 site.LOG"},
      {"/var/logs/a.log/", "a.log", "/var/logs/a.log/"},
      {"a.log", "a.log", "a.log"},
      {"dir/./", "dir", "dir/./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    log.set_log_file_path(c.path);
    EXPECT_EQ(log.log_file_name(), c.name);
    EXPECT_EQ(log.log_file_path_str(), c.text);
  }
  // Setting an empty optional brings back the fixed phrases, even after a path was set.
  log.set_log_file_path(std::nullopt);
  EXPECT_EQ(log.log_file_name(), "File name unknown");
  EXPECT_EQ(log.log_file_path_str(), "File path unknown");
}

// ---- log kinds as values -----------------------------------------------------------------------

TEST(LogKind, WalksTheParentChain) {
  const LogKind& base = Marquetel::log_kind();
  EXPECT_EQ(base.name, "Marquetel");
  EXPECT_TRUE(base.is_abstract());
  EXPECT_EQ(HexLog::log_kind().name, "HexLog");
  // A kind counts as derived from itself. The chain here is HexLog, FamilyBase, Marquetel, and it
  // is followed upwards only, so a base does not derive from its child and siblings are unrelated.
  EXPECT_TRUE(HexLog::log_kind().is_or_derives_from(HexLog::log_kind()));
  EXPECT_TRUE(HexLog::log_kind().is_or_derives_from(FamilyBase::log_kind()));
  EXPECT_TRUE(HexLog::log_kind().is_or_derives_from(base));
  EXPECT_FALSE(FamilyBase::log_kind().is_or_derives_from(HexLog::log_kind()));
  EXPECT_FALSE(PlainLog::log_kind().is_or_derives_from(FamilyBase::log_kind()));
  EXPECT_FALSE(base.is_or_derives_from(PlainLog::log_kind()));
}

TEST(LogKind, BuildsConcreteKindsOnly) {
  // build() takes the log text and creates the kind through its value alone, so the caller needs
  // no C++ type. For an abstract kind it throws and names the class.
  auto log = HexLog::log_kind().build("text");
  ASSERT_TRUE(log);
  EXPECT_EQ(&log->kind(), &HexLog::log_kind());
  EXPECT_EQ(log->crc(), "3F2ASS");
  EXPECT_THROW_MSG(FamilyBase::log_kind().build("x"), NotImplementedError,
                   "Can't instantiate abstract class FamilyBase");
  EXPECT_THROW_MSG(Marquetel::log_kind().build("x"), NotImplementedError,
                   "Can't instantiate abstract class Marquetel");
}

// ---- extensions and from_path ------------------------------------------------------------------

TEST(LogExtension, DropsLeadingDotsThenTakesTheLastDot) {
  struct Case {
    const char* path;
    const char* ext;
    bool valid;
  };
  // Only the last component counts, and its leading dots are dropped first: "..log" becomes "log",
  // which has no dot left and so no extension. "e..log" keeps its dots and is cut at the last one,
  // giving ".log". The extension keeps its case, while the validity test ignores case. A trailing
  // dot or blank belongs to the extension and makes it invalid.
  const std::vector<Case> cases = {
      {"a.log", ".log", true},
      {"a.LOG", ".LOG", true},
      {"a.TxT", ".TxT", true},
      {"a.cap", ".cap", true},
      {"a.tar.log", ".log", true},
      {"e..log", ".log", true},
      {"x/.hidden.txt", ".txt", true},
      {"a.csv", ".csv", false},
      {"a", "", false},
      {".log", "", false},
      {"..log", "", false},
      {"...", "", false},
      {"a.log.", ".", false},
      {"dir.log/a", "", false},
      {"dir/a.log/", ".log", true},
      {"a.log ", ".log ", false},
      {"a.l\u00F6g", ".l\u00F6g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(log_extension(c.path), c.ext);
    EXPECT_EQ(has_valid_log_extension(c.path), c.valid);
  }
}

TEST_F(TempDir, FromPathRefusesBadExtensionsBeforeOpening) {
  struct Case {
    const char* name;
    const char* message;
  };
  // The message ends with the extension as log_extension returns it, so for "noext" and ".log"
  // nothing follows the colon and blank.
  const std::vector<Case> cases = {
      {"missing.CSV", "Invalid file extension: .CSV"},
      {"noext", "Invalid file extension: "},
      {".log", "Invalid file extension: "},
      {"trailing.log.", "Invalid file extension: ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these files exists: the extension test comes first.
    EXPECT_THROW_MSG(Marquetel::from_path(PlainLog::log_kind(), dir_ / c.name),
                     InvalidFileTypeError, c.message);
  }
}

TEST_F(TempDir, FromPathBuildsTheKindAndRecordsThePath) {
  // The CR LF line ends let the check on seen_lines() below show that no carriage return reaches
  // the hooks.
  const fs::path p = write("10.1.1.1 yard.TxT", "EPT CRC 1\r\nline two\r\n");
  auto log = Marquetel::from_path(HexLog::log_kind(), p);
  EXPECT_EQ(&log->kind(), &HexLog::log_kind());
  ASSERT_TRUE(log->log_file_path());
  EXPECT_EQ(*log->log_file_path(), p);
  EXPECT_EQ(log->log_file_name(), "10.1.1.1 yard.TxT");
  EXPECT_EQ(log->log_file_path_str(), p.string());

  // The file is read again as PlainLog because only its hook records the lines; the hook of HexLog
  // ignores them.
  auto plain = Marquetel::from_path(PlainLog::log_kind(), p);
  EXPECT_EQ(seen_lines(), (std::vector<std::string>{"EPT CRC 1", "line two"}));
}

TEST_F(TempDir, FromPathPassesReadAndConstructionErrorsThrough) {
  // Returns the code of the file system error and checks on the way that it carries the path. When
  // nothing is thrown it returns an empty code, which then fails the comparison at the call.
  auto fs_error = [](const fs::path& p) -> std::error_code {
    try {
      Marquetel::from_path(PlainLog::log_kind(), p);
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1(), p);
      return e.code();
    }
    return {};
  };
  EXPECT_EQ(fs_error(dir_ / "absent.log"), std::errc::no_such_file_or_directory);
  // The folder has a valid extension, so it passes the extension test and the error comes from the
  // attempt to read it.
  fs::create_directory(dir_ / "folder.log");
  EXPECT_EQ(fs_error(dir_ / "folder.log"), std::errc::is_a_directory);
  // The position in the message counts from 0: 'o' is 0, 'k' is 1, the line feed is 2 and the bad
  // byte is 3.
  const fs::path bad = write("bad.log", "ok\n\x81");
  EXPECT_THROW_MSG(Marquetel::from_path(PlainLog::log_kind(), bad), DecodeError,
                   "'charmap' codec can't decode byte 0x81 in position 3: character maps to "
                   "<undefined>");
  const fs::path good = write("good.log", "x");
  EXPECT_THROW_MSG(Marquetel::from_path(FailingLog::log_kind(), good), FileFormatError,
                   "no table found");
  EXPECT_THROW_MSG(Marquetel::from_path(FamilyBase::log_kind(), good), NotImplementedError,
                   "Can't instantiate abstract class FamilyBase");
}

TEST_F(TempDir, ReadLogTextDecodesStrictlyAndUnifiesLineEnds) {
  // The bytes are read as Windows-1252 and returned as UTF-8. A UTF-8 byte order mark gets no
  // special treatment and turns into three characters, 0x85 becomes an ellipsis, and the form feed
  // stays because only CR LF and CR are rewritten to LF here.
  EXPECT_EQ(read_log_text(write("a.log", "\xEF\xBB\xBFh1\r\nh2\rh3\x0c\x85 \xE9\n")),
            "\u00EF\u00BB\u00BFh1\nh2\nh3\x0c\u2026 \u00E9\n");
  EXPECT_EQ(read_log_text(write("empty.log", "")), "");
  // A large file is read whole.
  std::string big(200000, 'x');
  // CR LF shrinks to LF, so the 200005 bytes written come back as 200004.
  big += "\r\nend";
  EXPECT_EQ(read_log_text(write("big.log", big)).size(), big.size() - 1);
  // Plain ASCII without carriage returns comes back byte for byte, past the read buffer's size.
  std::string plain(300000, 'y');
  plain += "\n\tend\x7f";
  EXPECT_EQ(read_log_text(write("plain.log", plain)), plain);
  // Windows-1252 assigns no character to these five bytes, and strict decoding throws instead of
  // putting in a substitute.
  for (char b : {'\x81', '\x8D', '\x8F', '\x90', '\x9D'}) {
    // The cast through unsigned char makes the trace show 129 for 0x81 and not a negative number
    // where char is signed.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(b)));
    EXPECT_THROW(read_log_text(write("bad.log", std::string("abc") + b)), DecodeError);
  }
}

// ---- IXS header: CRC and checksum --------------------------------------------------------------

TEST(IxsCrcChk, LabelsAnywhereRestOfLineStrippedAndUpperCased) {
  struct Case {
    std::vector<std::string> lines;
    std::string crc;
    std::string checksum;
    const char* why;
  };
  // Both values start as "NONE", and reading stops once neither is "NONE". In the first case the
  // pair is complete at the third line, so "ffff" is not read. With 11, 22 and then a checksum, 22
  // wins because the pair was still open. A value "none" is upper-cased to the marker itself, so a
  // later CRC replaces it. The \x1c case is split into two literals because the hex escape would
  // otherwise take in the "a".
  const std::vector<Case> cases = {
      {{"EPT CRC      3f2a", "other", "EPT Checksum 0b1c", "EPT CRC ffff"},
       "3F2A",
       "0B1C",
       "pair complete: later lines are not read"},
      {{"nothing", "here"}, "NONE", "NONE", "no labels"},
      {{"EPT CRC 12", "x"}, "12", "NONE", "CRC only"},
      {{"EPT Checksum ab"}, "NONE", "AB", "checksum only"},
      {{"EPT CRC 11", "EPT CRC 22", "EPT Checksum 33"}, "22", "33", "a later CRC replaces"},
      {{"EPT CRC", "EPT Checksum 9"}, "", "9", "label at line end: empty text counts as found"},
      {{"EPT CRC x EPT Checksum y"}, "X EPT CHECKSUM Y", "NONE", "both labels: a CRC line"},
      {{"EPT CRC: 1a2b", "EPT Checksum = 3c"}, ": 1A2B", "= 3C", "separators stay"},
      {{"EPT CRC none", "EPT Checksum 1", "EPT CRC 2"},
       "2",
       "1",
       "a value reading NONE counts as not found"},
      {{"  Box EPT CRC\t3f \u00A0", "ept checksum 5"}, "3F", "NONE", "labels compare with case"},
      {{"EPT CRC \x1c"
        "a\x1f"},
       "A",
       "NONE",
       "strip uses the full white-space set"},
      {{"EPT CRC stra\u00DFe"}, "STRASSE", "NONE", "full upper-casing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The lines are built from c.lines, which stays alive until the call below is done.
    Lines lines(c.lines.begin(), c.lines.end());
    auto [crc, checksum] = ixs_crc_chk_from_lines(lines);
    EXPECT_EQ(crc, c.crc);
    EXPECT_EQ(checksum, c.checksum);
  }
}

// ---- IXS header: time zone ---------------------------------------------------------------------

struct RecordingSink {
  struct Entry {
    std::string logger;
    LogLevel level;
    std::string message;
  };
  // Entries own copies of the texts, since the views handed to the sink need not stay valid after
  // the call.
  std::vector<Entry> entries;
  // The installed function holds a pointer to this object, so the object must stay where it is
  // until its destructor removes the function.
  RecordingSink() {
    set_diagnostic_sink([this](std::string_view logger, LogLevel level, std::string_view msg) {
      entries.push_back({std::string(logger), level, std::string(msg)});
    });
  }
  // Brings back the default sink and not the one set before, so two recorders must not overlap.
  // Without this the next message would go to a destroyed object.
  ~RecordingSink() { set_diagnostic_sink(nullptr); }
};

TEST(IxsTimezone, OffsetAndDaylightSaving) {
  struct Case {
    std::vector<std::string> lines;
    std::string zone;
    std::string warning;  // "" when none
  };
  const std::string none;
  // Etc zone names carry the opposite sign: "-5 hours from GMT" is Etc/GMT+5. Daylight saving
  // counts only as the label, white space and exactly "Enabled", and it turns -5 to -8 into US
  // zones; other offsets keep the fixed zone and give a warning. The last line of each sort wins,
  // so Enabled followed by Disabled is off. A line with both labels is taken as a time zone line
  // only, and a "TIME ZONE" line without the offset phrase is ignored.
  const std::vector<Case> cases = {
      {{"nothing"}, "UTC", none},
      {{"DAYLIGHT SAVINGS   Enabled"}, "UTC", none},
      {{"TIME ZONE   -5 hours from GMT"}, "Etc/GMT+5", none},
      {{"TIME ZONE   -5 hours from GMT", "DAYLIGHT SAVINGS   Enabled"}, "US/Eastern", none},
      {{"DAYLIGHT SAVINGS   Enabled (US)", "TIME ZONE   -6 hours from GMT"}, "US/Central", none},
      {{"TIME ZONE   -7 hours from GMT", "DAYLIGHT SAVINGS Enabled"}, "US/Mountain", none},
      {{"TIME ZONE   -8 hours from GMT", "DAYLIGHT SAVINGS\tEnabled"}, "US/Pacific", none},
      {{"TIME ZONE   -5 hours from GMT", "DAYLIGHT SAVINGS   Disabled"}, "Etc/GMT+5", none},
      {{"TIME ZONE   -5 hours from GMT", "DAYLIGHT SAVINGS: Enabled"}, "Etc/GMT+5", none},
      {{"TIME ZONE   -5 hours from GMT", "DAYLIGHT SAVINGS   ENABLED"}, "Etc/GMT+5", none},
      {{"TIME ZONE   -5 hours from GMT", "DAYLIGHT SAVINGS   Enabled",
        "DAYLIGHT SAVINGS   Disabled"},
       "Etc/GMT+5",
       none},
      {{"TIME ZONE   -5 hours from GMT DAYLIGHT SAVINGS   Enabled"}, "Etc/GMT+5", none},
      {{"TIME ZONE   +3 hours from GMT"}, "Etc/GMT-3", none},
      {{"TIME ZONE    0 hours from GMT"}, "Etc/GMT+0", none},
      {{"TIME ZONE  +14 hours from GMT"}, "Etc/GMT-14", none},
      {{"TIME ZONE  -12 hours from GMT"}, "Etc/GMT+12", none},
      {{"TIME ZONE   -5 hours from GMT", "TIME ZONE   -6 hours from GMT",
        "DAYLIGHT SAVINGS   Enabled"},
       "US/Central",
       none},
      {{"TIME ZONE   +3 hours from GMT", "DAYLIGHT SAVINGS   Enabled"},
       "Etc/GMT-3",
       "No DST-observing US timezone mapping for IXS GMT offset 3; using fixed timezone "
       "Etc/GMT-3"},
      {{"TIME ZONE    0 hours from GMT", "DAYLIGHT SAVINGS   Enabled"},
       "Etc/GMT+0",
       "No DST-observing US timezone mapping for IXS GMT offset 0; using fixed timezone "
       "Etc/GMT+0"},
      {{"TIME ZONE -10 hours from GMT", "DAYLIGHT SAVINGS Enabled"},
       "Etc/GMT+10",
       "No DST-observing US timezone mapping for IXS GMT offset -10; using fixed timezone "
       "Etc/GMT+10"},
      // Tolerated forms.
      {{"TIME ZONE   -5 hours from GMT", "event: TIME ZONE changed by operator"},
       "Etc/GMT+5",
       none},
      {{"-5 hours from GMT (TIME ZONE)"}, "Etc/GMT+5", none},
      {{"TIME ZONE\u00A0\u00A0-5 hours from GMT"}, "Etc/GMT+5", none},
      {{"TIME ZONE 1_0 hours from GMT"}, "Etc/GMT-10", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    // Each case gets a fresh recorder, so a warning from an earlier case cannot be counted here.
    RecordingSink sink;
    Lines lines(c.lines.begin(), c.lines.end());
    EXPECT_EQ(ixs_timezone_from_lines(lines).name(), c.zone);
    if (c.warning.empty()) {
      EXPECT_TRUE(sink.entries.empty());
    } else {
      // The fatal check comes first because the lines below read entries[0].
      ASSERT_EQ(sink.entries.size(), 1u);
      EXPECT_EQ(sink.entries[0].logger, "marquetel.log_abc");
      EXPECT_EQ(sink.entries[0].level, LogLevel::kWarning);
      EXPECT_EQ(sink.entries[0].message, c.warning);
    }
  }
}

TEST(IxsTimezone, UnreadableOffsetStopsAtTheFirstBadLine) {
  struct Case {
    std::vector<std::string> lines;
    const char* message;
  };
  // The error is thrown at the first line that cannot be read: in the third case a good offset
  // follows but is not reached, and in the last case the message quotes the first of two bad
  // lines.
  const std::vector<Case> cases = {
      {{"TIME ZONE   xx hours from GMT"},
       "invalid GMT offset in IXS header line 'TIME ZONE   xx hours from GMT'"},
      {{"TIME ZONE -5.5 hours from GMT"},
       "invalid GMT offset in IXS header line 'TIME ZONE -5.5 hours from GMT'"},
      {{"TIME ZONE     hours from GMT", "TIME ZONE   -5 hours from GMT"},
       "invalid GMT offset in IXS header line 'TIME ZONE     hours from GMT'"},
      {{"TIME ZONE  EST hours from GMT", "TIME ZONE   ?? hours from GMT"},
       "invalid GMT offset in IXS header line 'TIME ZONE  EST hours from GMT'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Lines lines(c.lines.begin(), c.lines.end());
    EXPECT_THROW_MSG(ixs_timezone_from_lines(lines), ValueError, c.message);
  }
}

TEST(IxsTimezone, OffsetsWithoutAZoneFailAfterTheWarning) {
  {
    // The Etc zones run from GMT-14 to GMT+12, so -13 turns into Etc/GMT+13, which does not exist.
    // Daylight saving is not enabled here, so no recorder is needed.
    std::vector<std::string> text = {"TIME ZONE  -13 hours from GMT"};
    Lines lines(text.begin(), text.end());
    EXPECT_THROW_MSG(ixs_timezone_from_lines(lines), ZoneNotFoundError,
                     "No time zone found with key Etc/GMT+13");
  }
  // Now daylight saving is enabled as well. The warning is recorded even though the call throws,
  // which shows that it is given before the zone is loaded.
  RecordingSink sink;
  std::vector<std::string> text = {"TIME ZONE  +15 hours from GMT", "DAYLIGHT SAVINGS Enabled"};
  Lines lines(text.begin(), text.end());
  EXPECT_THROW_MSG(ixs_timezone_from_lines(lines), ZoneNotFoundError,
                   "No time zone found with key Etc/GMT-15");
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(sink.entries[0].message,
            "No DST-observing US timezone mapping for IXS GMT offset 15; using fixed timezone "
            "Etc/GMT-15");
}

TEST(IxsTimezone, DstTableHasExactlyTheFourUsZones) {
  // The range covers the offsets of the fixed Etc zones and two more at the negative end. Each
  // value other than -5 to -8 must give an empty optional, which the zone function takes as the
  // sign to warn and fall back.
  for (int offset = -14; offset <= 14; ++offset) {
    SCOPED_TRACE(offset);
    auto zone = ixs_dst_timezone(offset);
    switch (offset) {
      case -5:
        // Comparing the optional directly with the name also covers an empty one, which counts as
        // unequal and is not dereferenced.
        EXPECT_EQ(zone, "US/Eastern");
        break;
      case -6:
        EXPECT_EQ(zone, "US/Central");
        break;
      case -7:
        EXPECT_EQ(zone, "US/Mountain");
        break;
      case -8:
        EXPECT_EQ(zone, "US/Pacific");
        break;
      default:
        EXPECT_FALSE(zone);
    }
  }
}

// ---- the diagnostic logger's default sink ------------------------------------------------------

TEST(DiagnosticLogger, DefaultSinkWritesTheBareMessageToStandardError) {
  // A null sink selects the built-in one. It is set here so that the test does not depend on what
  // ran before.
  set_diagnostic_sink(nullptr);
  ::testing::internal::CaptureStderr();
  log_diagnostic(LogLevel::kWarning, "careful");
  log_diagnostic(LogLevel::kInfo, "quiet");
  // The captured text holds neither the level nor the logger name, and the info message is
  // dropped. Reading it also ends the capture.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "careful\n");
}

// ---- IXS local time ----------------------------------------------------------------------------

TEST(IxsDatetimeToUtc, ReadsLocalTimeAndConvertsToUtc) {
  struct Case {
    const char* text;
    const char* zone;
    const char* utc;
  };
  // Two-digit years up to 68 fall in the 2000s and from 69 in the 1900s. On 2024-11-03 the time
  // 01:30 occurs twice in US/Eastern, and the first, at four hours behind UTC, is taken: 05:30. On
  // 2024-03-10 the time 02:30 is skipped by the clocks, and the offset before the change, five
  // hours, gives 07:30. Etc/GMT-3 is three hours ahead, so 04:05:06 becomes 01:05:06.
  const std::vector<Case> cases = {
      {" 12-31-99 23:59:59 ", "Etc/GMT+5", "2000-01-01T04:59:59+00:00"},
      {"01-01-68 00:00:00", "UTC", "2068-01-01T00:00:00+00:00"},
      {"01-01-69 00:00:00", "UTC", "1969-01-01T00:00:00+00:00"},
      {"11-03-24 01:30:00", "US/Eastern", "2024-11-03T05:30:00+00:00"},
      {"03-10-24 02:30:00", "US/Eastern", "2024-03-10T07:30:00+00:00"},
      {"3-5-24 4:5:6", "US/Pacific", "2024-03-05T12:05:06+00:00"},
      {"03- 5-24\t\t04:05:06", "Etc/GMT-3", "2024-03-05T01:05:06+00:00"},
      {"02-29-24 10:00:00", "UTC", "2024-02-29T10:00:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Timestamp t = ixs_datetime_to_utc(c.text, load_zone(c.zone));
    // The result must carry a zone, and the check is fatal because the next line reads through it.
    ASSERT_TRUE(t.zone());
    EXPECT_EQ(t.zone()->name(), "UTC");
    EXPECT_EQ(t.isoformat(), c.utc);
  }
}

TEST(IxsDatetimeToUtc, RefusesTextThatIsNoRealTime) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The messages show which step refused the text. Hour 24 or a slash does not fit the pattern,
  // text left after a full match is reported as it stands, and a day such as 02-29-23 fits the
  // pattern but not the calendar. Second 60 also fits the pattern and is refused only afterwards.
  const std::vector<Case> cases = {
      {"02-30-24 10:00:00", "day is out of range for month"},
      {"02-29-23 10:00:00", "day is out of range for month"},
      {"12-31-24 24:00:00",
       "time data '12-31-24 24:00:00' does not match format '%m-%d-%y %H:%M:%S'"},
      {"12-31-24 23:59:60", "second must be in 0..59"},
      {"12-31-24 23:59:59 X", "unconverted data remains:  X"},
      {"12/31/24 23:59:59",
       "time data '12/31/24 23:59:59' does not match format '%m-%d-%y %H:%M:%S'"},
      {"12-31-24", "time data '12-31-24' does not match format '%m-%d-%y %H:%M:%S'"},
  };
  const Zone utc = Zone::utc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW_MSG(ixs_datetime_to_utc(c.text, utc), ValueError, c.message);
  }
}

}  // namespace
}  // namespace marquetel
