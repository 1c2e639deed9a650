// The settings file's JSON syntax check: valid documents, and the problem named for each kind of
// damage with the place it is reported at.
#include "json_syntax.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using korvane::json_syntax_problem;

TEST(JsonSyntaxTest, ValidDocuments) {
  // The raw strings hand the escapes to the checker as written, among them a surrogate pair, which
  // is valid only as a pair. The numbers in the last document mark the edges of a double: the
  // largest, the smallest above zero, and 1e-400, which is too small to represent but is still
  // accepted, unlike 1e400 in the next test.
  const std::vector<std::string> documents = {
      "{}",
      " \t\r\n[] \n",
      "0",
      "\"\"",
      R"({"a": [1, -0.5, 2e10, 3E-2, -0, 1.5e+3, true, false, null], "b": {"c": {}}})",
      R"(["\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00"])",
      "[1.7976931348623157e308, 5e-324, 1e-400]",
  };
  for (const std::string& d : documents) {
    SCOPED_TRACE(d);
    EXPECT_EQ(json_syntax_problem(d), std::nullopt);
  }
}

TEST(JsonSyntaxTest, FirstProblemAndWhereItIs) {
  struct Case {
    std::string document;
    std::string problem;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)", "empty document"},
      {" \n\t", "Expecting value: line 2 column 2 (char 3)", "white space only"},
      {"{} {}", "Extra data: line 1 column 4 (char 3)", "a second value"},
      {"01", "Extra data: line 1 column 2 (char 1)", "leading zero"},
      {"1.", "Extra data: line 1 column 2 (char 1)", "fraction without digits"},
      {"1e", "Extra data: line 1 column 2 (char 1)", "exponent without digits"},
      {"NaN", "Expecting value: line 1 column 1 (char 0)", "NaN"},
      {"[-Infinity]", "Expecting value: line 1 column 2 (char 1)", "minus without digits"},
      {"tru", "Expecting value: line 1 column 1 (char 0)", "cut literal"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)", "trailing comma in a list"},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)",
       "trailing comma in an object"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
       "single-quoted key"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)", "missing colon"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)", "missing comma in a list"},
      {"{\"a\": 1 \"b\": 2}", "Expecting ',' delimiter: line 1 column 9 (char 8)",
       "missing comma in an object"},
      {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)", "unclosed list"},
      {"{\"a\": [}", "Expecting value: line 1 column 8 (char 7)", "wrong closing bracket"},
      {"[\"abc", "Unterminated string starting at: line 1 column 2 (char 1)", "unclosed string"},
      {"\"a\\", "Unterminated string starting at: line 1 column 1 (char 0)",
       "backslash at the end"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)", "raw tab"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)", "raw line end"},
      {"\"a\\x\"", "Invalid \\escape: line 1 column 3 (char 2)", "unknown escape"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)", "bad hex digit"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)", "short escape"},
      {"\"\\uDC00\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)", "lone low surrogate"},
      {"\"\\uD800\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)", "lone high surrogate"},
      {"\"x\\uD800\\u0041\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)",
       "high surrogate before no low one"},
      {"[1e400]", "Number out of range: line 1 column 2 (char 1)", "past the double range"},
      {"-1e400", "Number out of range: line 1 column 1 (char 0)", "negative, past the range"},
      {"{\n  \"a\": 1,\n  \"b\": \n}", "Expecting value: line 4 column 1 (char 20)",
       "line and column after line ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The whole text is compared, so a right problem at a wrong position fails as well.
    EXPECT_EQ(json_syntax_problem(c.document), std::optional<std::string>(c.problem));
  }
}

// The check keeps its own stack of open containers: nesting far deeper than a recursive reader
// could follow is judged like any other document.
TEST(JsonSyntaxTest, DeepNestingNeedsNoRecursion) {
  // A million levels would overflow a typical call stack if each level took a function call.
  constexpr std::size_t kDepth = 1'000'000;
  const std::string open(kDepth, '[');
  EXPECT_EQ(json_syntax_problem(open + std::string(kDepth, ']')), std::nullopt);
  // With one bracket missing the document has 1,000,000 + 999,999 = 1,999,999 characters, so its
  // end is char 1999999, column 2000000. The outermost list is still open there and already holds
  // a value, which is why a comma is expected and not a value.
  EXPECT_EQ(json_syntax_problem(open + std::string(kDepth - 1, ']')),
            std::optional<std::string>("Expecting ',' delimiter: line 1 column 2000000 (char "
                                       "1999999)"));
}

}  // namespace
