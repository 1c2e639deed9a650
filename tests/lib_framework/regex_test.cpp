// The Regex wrapper: Python `re` semantics over PCRE2, with \s meaning exactly our white-space set.
#include "detail/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace marquetel {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  text::append_utf8(s, c);
  return s;
}

TEST(Regex, BackslashSMatchesExactlyTheWhiteSpaceSet) {
  static const Regex bare("^a\\sb$");
  static const Regex in_class("^[0-9A-Z_\\-\\s]+$");
  static const Regex counted("^x\\s{3}y$");
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                                        0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string s = utf8(c);
    EXPECT_TRUE(bare.search("a" + s + "b"));
    EXPECT_TRUE(in_class.search("AB" + s + "9-_"));
    EXPECT_TRUE(counted.search("x" + s + s + s + "y"));
  }
  // PCRE2's own \s takes U+180E; Python's does not.
  for (char32_t c : {char32_t{0x180E}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x08}}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(bare.search("a" + utf8(c) + "b"));
    EXPECT_FALSE(in_class.search("AB" + utf8(c)));
  }
}

TEST(Regex, DollarAlsoMatchesBeforeAFinalLineFeedOnly) {
  static const Regex re("abc$");
  EXPECT_TRUE(re.search("abc"));
  EXPECT_TRUE(re.search("abc\n"));
  EXPECT_FALSE(re.search("abc\n\n"));
  EXPECT_FALSE(re.search("abc\r"));
  EXPECT_FALSE(re.search("abc\x0c"));
}

TEST(Regex, LineFeedIsTheOnlyNewline) {
  static const Regex dot("a.b");
  EXPECT_TRUE(dot.search("a\rb"));
  EXPECT_TRUE(dot.search("a\u2028b"));
  EXPECT_FALSE(dot.search("a\nb"));

  Regex::Options ml;
  ml.multiline = true;
  static const Regex line_start("^b", ml);
  EXPECT_TRUE(line_start.search("a\nb"));
  EXPECT_FALSE(line_start.search("a\rb"));
  EXPECT_FALSE(
      line_start.search("a\x0c"
                        "b"));
  EXPECT_FALSE(line_start.search("a\u0085b"));
  // A line feed that ends the subject opens one more (empty) line, as in Python.
  static const Regex blank_line("^\\s*$", ml);
  std::vector<std::size_t> starts;
  for (const Match& m : blank_line.finditer("a\n\nb\n")) starts.push_back(m.start());
  EXPECT_EQ(starts, (std::vector<std::size_t>{2, 5}));
  // Without MULTILINE, ^ is the start of the subject only.
  static const Regex subject_start("^b");
  EXPECT_FALSE(subject_start.search("a\nb"));
}

TEST(Regex, SearchMatchFullmatch) {
  static const Regex re("a|ab");
  EXPECT_TRUE(re.search("xab"));
  EXPECT_FALSE(re.match("xab"));
  ASSERT_TRUE(re.match("ab"));
  EXPECT_EQ(re.match("ab")->group(), "a");
  // fullmatch tries the other alternative rather than failing on the first.
  ASSERT_TRUE(re.fullmatch("ab"));
  EXPECT_EQ(re.fullmatch("ab")->group(), "ab");
  EXPECT_FALSE(Regex("abc").fullmatch("abc\n"));
  // match and search from a position.
  static const Regex digits("\\d+");
  ASSERT_TRUE(digits.match("ab12", 2));
  EXPECT_EQ(digits.match("ab12", 2)->group(), "12");
  EXPECT_FALSE(digits.match("ab12", 1));
}

TEST(Regex, FinditerIsNonOverlappingAndAdvancesPastEmptyMatches) {
  auto texts = [](const Regex& re, std::string_view s) {
    std::vector<std::string> out;
    for (const Match& m : re.finditer(s))
      out.push_back(std::to_string(m.start()) + ":" + std::string(m.group()));
    return out;
  };
  EXPECT_EQ(texts(Regex("\\d+"), "a1b22c333"), (std::vector<std::string>{"1:1", "3:22", "6:333"}));
  EXPECT_EQ(texts(Regex("aa"), "aaaaa"), (std::vector<std::string>{"0:aa", "2:aa"}));
  // Python: ['', 'x', '', ''] at 0, 1, 2, 3.
  EXPECT_EQ(texts(Regex("x*"), "axb"), (std::vector<std::string>{"0:", "1:x", "2:", "3:"}));
  // An empty match after a multi-byte character advances by the whole character.
  EXPECT_EQ(texts(Regex("x*"), "\u20AC"), (std::vector<std::string>{"0:", "3:"}));
}

TEST(Regex, NamedAndOptionalGroups) {
  static const Regex re("(?P<hour>\\d{2}):(?P<minute>\\d{2})(?::(?P<second>\\d{2}))?");
  auto m = re.search("at 12:34 o'clock");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("hour"), "12");
  EXPECT_EQ(m->group(2), "34");
  EXPECT_FALSE(m->group_opt("second"));
  EXPECT_FALSE(m->matched(3));
  EXPECT_EQ(m->group("second"), "");
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->end(), 8u);
  EXPECT_EQ(re.group_count(), 3);
  EXPECT_EQ(re.group_index("minute"), 2);
  EXPECT_EQ(re.group_index("nope"), -1);
}

TEST(Regex, ManyGroupsKeepTheirOffsets) {
  // More groups than a match holds without allocating; the unset ones stay unset.
  static const Regex re("(a)(b)(c)(d)(e)(f)(g)(h)(i)(x)?(j)(k)");
  auto m = re.search("--abcdefghijk");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group_count(), 12);
  EXPECT_EQ(m->group(9), "i");
  EXPECT_FALSE(m->matched(10));
  EXPECT_EQ(m->group(12), "k");
  EXPECT_EQ(m->start(12), 12u);
  const Match copy = *m;
  EXPECT_EQ(copy.group(11), "j");
  EXPECT_FALSE(copy.matched(13));
}

TEST(Regex, DotCountsCharactersNotBytes) {
  static const Regex three("^.{3}$");
  EXPECT_TRUE(three.search("\u00E4\u00F6\u00FC"));
  EXPECT_TRUE(three.search("\u20ACab"));
  EXPECT_FALSE(three.search("\u20ACa"));
  static const Regex word("\\w+");
  EXPECT_EQ(word.search("--\u00E9t\u00E9--")->group(), "\u00E9t\u00E9");
}

TEST(Regex, BadPatternAndBadSubjectAreErrors) {
  EXPECT_THROW_MSG(Regex("(unclosed"), ValueError,
                   "bad pattern at position 9: missing closing parenthesis (pattern (unclosed)");
  // Invalid UTF-8 in the subject is an error, never "no match".
  static const Regex re("a");
  EXPECT_THROW_MSG(re.search(std::string("b\xFF")), ValueError,
                   "pattern match failed: UTF-8 error: illegal byte (0xfe or 0xff) (pattern a)");
  // finditer checks the whole subject, not only the text before its first match.
  EXPECT_THROW_MSG(re.finditer(std::string("a a\xFF")), ValueError,
                   "pattern match failed: UTF-8 error: illegal byte (0xfe or 0xff) (pattern a)");
}

}  // namespace
}  // namespace marquetel
