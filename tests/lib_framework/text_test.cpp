// Text helpers: cp1252 decoding, the line-split rule, the white-space set, character slicing and
// full upper-casing.
#include "marquetel/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "marquetel/errors.hpp"

namespace marquetel::text {
namespace {

// Expected values are built with append_utf8, the library's own encoder, so the tests that use
// this helper compare one library function with another. U+00A0, for example, gives the two bytes
// C2 A0.
std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// The whole 0x80..0x9F block: the part of cp1252 that is neither ASCII nor Latin-1. 0 marks the
// five bytes without a character.
TEST(DecodeCp1252, HighBlockFollowsTheCodePage) {
  // Indexed by byte minus 0x80: byte 0x85 reads entry 5, the ellipsis U+2026. Zero is free to act
  // as the marker because no byte in this block maps to U+0000.
  const char32_t expected[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
  };
  // The counter is an int because a signed char holding 0x80 would be negative and the bounds
  // would not work.
  for (int b = 0x80; b <= 0x9F; ++b) {
    SCOPED_TRACE(b);
    std::string byte(1, static_cast<char>(b));
    if (expected[b - 0x80] == 0) {
      EXPECT_THROW(decode_cp1252(byte), DecodeError);
    } else {
      EXPECT_EQ(decode_cp1252(byte), utf8(expected[b - 0x80]));
    }
  }
}

// Together with the high-block test this covers the single-byte inputs except CR, which
// LineEndsAndWhatStays takes.
TEST(DecodeCp1252, AsciiAndLatin1MapToThemselves) {
  // An unsigned char counter would wrap from 0xFF to 0 and the loop would not end.
  for (int b = 0; b <= 0xFF; ++b) {
    if (b >= 0x80 && b <= 0x9F) continue;
    if (b == '\r') continue;  // line ends are made uniform
    SCOPED_TRACE(b);
    // The count constructor keeps byte 0 as a one-character string. Above 0x9F the output grows:
    // byte 0xE9 comes back as the two bytes C3 A9.
    EXPECT_EQ(decode_cp1252(std::string(1, static_cast<char>(b))), utf8(static_cast<char32_t>(b)));
  }
}

TEST(DecodeCp1252, UndefinedByteAnywhereFailsTheWholeText) {
  // The position counts from the start of the text, not of the line: "ok line\n" fills 0 to 7 and
  // "bad " 8 to 11, so the byte is at 12. The good first line does not save the text.
  EXPECT_THROW_MSG(decode_cp1252("ok line\nbad \x8F here"), DecodeError,
                   "'charmap' codec can't decode byte 0x8f in position 12: character maps to "
                   "<undefined>");
  // The failure is a bad-value error, as callers catch it.
  EXPECT_THROW(decode_cp1252("\x9D"), ValueError);
}

TEST(DecodeCp1252, LineEndsAndWhatStays) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  // In "a\r\r\nb" the first CR stands alone and the second belongs to the LF, so two line feeds
  // result; turning every CR into LF by itself would give three. The literal with \x85 is split
  // before the b because b is a hex digit and would be read into the escape.
  const std::vector<Case> cases = {
      {"a\r\nb\rc\n", "a\nb\nc\n", "CR LF and lone CR become LF"},
      {"a\r\r\nb", "a\n\nb", "CR then CR LF: two line ends"},
      {"a\n\rb", "a\n\nb", "LF CR is two line ends"},
      {"x\r", "x\n", "final lone CR"},
      {"\xEF\xBB\xBFhead", "\u00EF\u00BB\u00BFhead", "a byte-order mark is text"},
      {"a\x85"
       "b",
       "a\u2026b", "0x85 is an ellipsis, not NEL"},
      {"t\t \x0c\x0b\x1c", "t\t \x0c\x0b\x1c", "tabs, blanks, FF, VT, FS stay"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decode_cp1252(c.in), c.out);
  }
}

TEST(SplitLines, BreakRule) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
    const char* why;
  };
  // A break closes a line rather than separating two, which is why "a\n" gives one line and "\n"
  // gives one empty line. The U+00C5 row is there because its bytes C3 85 end like those of NEL,
  // C2 85, so a test of the last byte alone would split it.
  const std::vector<Case> cases = {
      {"", {}, "empty text has no lines"},
      {"a", {"a"}, "no break: one line"},
      {"a\n", {"a"}, "final break opens no line"},
      {"\n", {""}, "a lone break is one empty line"},
      {"a\n\nb", {"a", "", "b"}, "two breaks give an empty line"},
      {"a\r\nb", {"a", "b"}, "CR LF is one break"},
      {"a\r\rb", {"a", "", "b"}, "two CRs are two breaks"},
      {"a\n\r\nb", {"a", "", "b"}, "LF then CR LF"},
      {"a\r", {"a"}, "final CR"},
      {"a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"},
       "VT FF FS GS RS break"},
      {"a\u0085b", {"a", "b"}, "NEL breaks"},
      {"a\u2028b\u2029c", {"a", "b", "c"}, "LS and PS break"},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"},
       "U+001F is white space but no break"},
      {"\u00C5\u00C5", {"\u00C5\u00C5"}, "0x85 as a UTF-8 continuation byte is no NEL"},
      {"  a \t\nb ", {"  a \t", "b "}, "nothing is trimmed"},
      {"a\u2027b", {"a\u2027b"}, "U+2027 is no break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> got;
    for (auto v : split_lines(c.in)) got.emplace_back(v);
    EXPECT_EQ(got, c.out);
  }
}

// Long runs of printable ASCII are passed eight bytes at a time: a break, or a character that is
// none, at every place of such a word and of the next one must still be seen for what it is.
TEST(SplitLines, BreaksAndNearMissesAnywhereInALongLine) {
  // CR LF counts as one break though it has two bytes, while "\n\n" is two breaks and needs an
  // extra expected line below.
  const std::vector<std::string> breaks = {"\n",   "\r",   "\r\n", "\x0b",   "\x0c",   "\x1c",
                                           "\x1d", "\x1e", "\n\n", "\u0085", "\u2028", "\u2029"};
  // Each of these sits close to a break: 0x1F follows 0x1E, U+00A0 shares the lead byte C2 with
  // NEL, and U+2027 (E2 80 A7) is one below U+2028. NUL needs the count constructor, since a plain
  // literal would end at it and give an empty string.
  const std::vector<std::string> no_breaks = {
      "\x1f", "\t", std::string(1, '\0'), "\x7f", "\u00e9", "\u00c5", "\u00a0", "\u2027"};
  // The 24 letters fill three eight-byte words, and the piece under test moves from before the
  // first letter to after the last.
  for (std::size_t at = 0; at <= 24; ++at) {
    const std::string a(at, 'a');
    const std::string b(24 - at, 'b');
    for (const std::string& br : breaks) {
      SCOPED_TRACE("break " + py_repr(br) + " at " + std::to_string(at));
      // The part before the break is a line even when empty: with the break at 0 the result starts
      // with "".
      std::vector<std::string> want = {a};
      if (br == "\n\n") want.push_back("");
      // With the break at 24 nothing follows it, and a final break opens no line.
      if (!b.empty()) want.push_back(b);
      const std::string text = a + br + b;
      std::vector<std::string> got;
      for (auto v : split_lines(text)) got.emplace_back(v);
      EXPECT_EQ(got, want);
    }
    for (const std::string& nb : no_breaks) {
      SCOPED_TRACE("no break " + py_repr(nb) + " at " + std::to_string(at));
      const std::string text = a + nb + b;
      std::vector<std::string> got;
      for (auto v : split_lines(text)) got.emplace_back(v);
      EXPECT_EQ(got, std::vector<std::string>{text});
    }
  }
}

TEST(IsAscii, AHighByteAnywhereCounts) {
  // Sizes up to 20 include the empty string, whole multiples of eight and lengths with a
  // remainder.
  for (std::size_t size = 0; size <= 20; ++size) {
    SCOPED_TRACE(size);
    // 0x7F is the highest ASCII byte and 0x80, used below, the lowest that is not, so the limit is
    // tested from both sides.
    EXPECT_TRUE(is_ascii(std::string(size, '\x7f')));
    for (std::size_t at = 0; at < size; ++at) {
      std::string s(size, 'a');
      s[at] = '\x80';
      EXPECT_FALSE(is_ascii(s)) << "high byte at " << at;
    }
  }
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<char32_t>& white_space() {
  static const std::vector<char32_t> set = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
      0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return set;
}

TEST(WhiteSpace, IsExactlyTheSet) {
  for (char32_t c : white_space()) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_space(c));
    // Two characters at the end and one at the start show that whole runs go. For U+3000 (E3 80
    // 80) strip has to recognise a three-byte character from its end.
    EXPECT_EQ(strip(utf8(c) + "x" + utf8(c) + utf8(c)), "x");
  }
  // Near misses: zero-width and format characters, the Mongolian vowel separator, NUL, 0x08.
  for (char32_t c : {char32_t{0x00}, char32_t{0x08}, char32_t{0x7F}, char32_t{0x180E},
                     char32_t{0x200B}, char32_t{0x2060}, char32_t{0xFEFF}, char32_t{0x2027}}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_space(c));
    EXPECT_EQ(strip(utf8(c) + "x"), utf8(c) + "x");
  }
}

TEST(Strip, KeepsInnerSpaceAndHandlesAllSpace) {
  EXPECT_EQ(strip(" \t a b \u3000"), "a b");
  EXPECT_EQ(strip(" \u2003\x1f "), "");
  EXPECT_EQ(lstrip("  a "), "a ");
  EXPECT_EQ(rstrip("  a \u00A0"), "  a");
}

TEST(SliceChars, CountsCharactersAndClamps) {
  struct Case {
    std::string s;
    std::ptrdiff_t start;
    std::ptrdiff_t end;
    std::string out;
  };
  const std::string mixed = "a\u00F1b\u20ACc";  // a ñ b € c
  // Negative bounds count back from the end: on the five characters of mixed, -2 means 3 and
  // leaves the last two. Bounds beyond either end are pulled in, so -100 becomes 0 and 100 becomes
  // 5, and a start at or past the end gives an empty result instead of an error.
  const std::vector<Case> cases = {
      {mixed, 1, 3, "\u00F1b"},    {mixed, 3, npos, "\u20ACc"},
      {mixed, 3, 100, "\u20ACc"},  {mixed, -2, npos, "\u20ACc"},
      {mixed, -100, 2, "a\u00F1"}, {mixed, 10, 20, ""},
      {mixed, 3, 1, ""},           {mixed, 0, -1, "a\u00F1b\u20AC"},
      {"abcde", -3, -1, "cd"},     {"abcde", 2, 99, "cde"},
      {"abcde", 5, 6, ""},         {"", 0, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " [" + std::to_string(c.start) + ", " + std::to_string(c.end) + ")");
    EXPECT_EQ(slice_chars(c.s, c.start, c.end), c.out);
  }
}

TEST(CharCutter, ManyColumnsOfOneLineCountCharacters) {
  // A no-break space and an en dash early in the line must not shift the columns after them.
  const std::string line = "12\u00A0\u2013 ab  \u00E9xyz";
  // The line has 13 characters in 17 bytes. "ab" is at character 5 but byte 8, so a cut by bytes
  // would return the wrong text.
  const CharCutter cutter(line);
  EXPECT_EQ(cutter.length(), 13u);
  const std::vector<Column> table = {
      {0, 2, "n"},       {2, 4, "marks"},  {5, 7, "ab"},
      {9, npos, "rest"}, {12, 40, "tail"}, {20, 30, "past"},
  };
  const std::vector<std::string> want = {"12", "\u00A0\u2013", "ab", "\u00E9xyz", "z", ""};
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    const std::string_view got = cutter.cut(table[i]);
    EXPECT_EQ(got, want[i]);
    EXPECT_EQ(got, slice_chars(line, table[i].start, table[i].end));
    if (!got.empty()) {
      // The result is a view into line, not a copy, so line must outlive it. Empty results are
      // left out because nothing here fixes where they point.
      EXPECT_TRUE(got.data() >= line.data() && got.data() < line.data() + line.size());
    }
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_upper('q'), 'Q');
  // '@' and '`' differ by 0x20 just as letter pairs do, so a case change without a range check
  // would turn one into the other.
  EXPECT_EQ(ascii_lower('@'), '@');  // the byte just below 'A'
  EXPECT_EQ(ascii_upper('`'), '`');  // the byte just below 'a'
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
  EXPECT_TRUE(ascii_iequals("Feb", "fEB"));
  EXPECT_FALSE(ascii_iequals("Feb", "Fe"));
  EXPECT_FALSE(ascii_iequals("@", "`"));            // equal once bit 5 is set, yet no letters
  EXPECT_FALSE(ascii_iequals("\u00C9", "\u00E9"));  // É and é: not ASCII letters
}

TEST(NextChar, StepsOneCodePointAndStopsAtTheEnd) {
  struct Case {
    std::string s;
    char32_t c;
    std::size_t next;
  };
  // The cut-short row has only two of the three bytes that E2 announces. The low bits of E2 give
  // 2, shifted by six that is 0x80, and the low bits of 0x82 add 2, so 0x82 comes back and the
  // index stops at 2.
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\u00E9x", U'\u00E9', 2},
      {"\u20AC", U'\u20AC', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {std::string("\xE2\x82"), char32_t{0x82 | (0x2 << 6)}, 2},  // cut short: never past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(py_repr(c.s));
    std::size_t i = 0;
    EXPECT_EQ(next_char(c.s, i), c.c);
    EXPECT_EQ(i, c.next);
  }
}

TEST(ToUpper, FullUnicodeMapping) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The mapping can change the length, so it cannot work in place character by character: the
  // ligature's three bytes become the two of "FI". The capital of U+00FF is U+0178, outside
  // Latin-1, so a fixed distance between cases would not do.
  const std::vector<Case> cases = {
      {"1a2b", "1A2B"},
      {"stra\u00DFe", "STRASSE"},  // ß becomes two letters
      {"\u00B5", "\u039C"},        // micro sign -> Greek capital mu
      {"\u00FF", "\u0178"},        // ÿ -> Ÿ
      {"\uFB01x", "FIX"},          // the fi ligature
      {": 0b1c-\u00E9", ": 0B1C-\u00C9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_upper(c.in), c.out);
  }
}

}  // namespace
}  // namespace marquetel::text
