// The golden-test tool and helper: what marquetel_dump prints, and how a mismatch is reported.
#include "golden.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using golden::Json;

TEST(Golden, FrameworkFixtures) {
  EXPECT_TRUE(golden::matches("framework/ixs_header.log", "IxsHeaderLog"));
  EXPECT_TRUE(golden::matches("framework/bad_byte.log", "IxsHeaderLog"));
  EXPECT_TRUE(golden::matches("framework/bad_offset.log", "IxsHeaderLog"));
  EXPECT_TRUE(golden::matches("framework/values.log", "IxsHeaderLog"));
}

// With no class name given, the tool still exits with 0 and prints an empty candidate list. Both
// sides are parsed before they are compared, so the layout of the printed JSON does not matter.
TEST(MarquetelDump, WithoutDetectionThereAreNoCandidates) {
  golden::DumpRun run = golden::run_dump(std::string(TEST_DATA_DIR) + "/framework/ixs_header.log");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(Json::parse(run.output), Json::parse(R"({"candidates": []})"));
}

TEST(MarquetelDump, FailuresPrintAnErrorObject) {
  golden::DumpRun run =
      golden::run_dump(std::string(TEST_DATA_DIR) + "/framework/absent.log", "IxsHeaderLog");
  // Exit code 1 means a run that failed, with the error still printed as JSON; a usage error gives
  // code 2 and prints nothing.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(Json::parse(run.output), Json::parse(R"({"error": {"type": "FileSystemError",
                                      "message": "No such file or directory"}})"));
}

TEST(MarquetelDump, UnknownClassIsAUsageError) {
  golden::DumpRun run =
      golden::run_dump(std::string(TEST_DATA_DIR) + "/framework/ixs_header.log", "NoSuchLog");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.output, "");
}

TEST(GoldenDiff, NamesTheFirstDifferingPlace) {
  struct Case {
    const char* expected;
    const char* actual;
    const char* diff;  // nullptr when equal
  };
  // Places are JSON Pointers: in the second case the walk enters "b" and stops at index 1, which
  // gives /b/1, and a slash inside a key is written ~1. Numbers compare by value, so 1 equals 1.0,
  // but "1" and 1 differ, and key order counts.
  const std::vector<Case> cases = {
      {R"({"a": 1, "b": [1, 2]})", R"({"a": 1.0, "b": [1, 2]})", nullptr},
      {R"({"a": 1, "b": [1, 2]})", R"({"a": 1, "b": [1, 3]})", "at /b/1: expected 2, got 3"},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})",
       "at /: key order differs: expected \"a\", got \"b\""},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", "at /: missing key \"b\""},
      {R"({"a": 1})", R"({"a": 1, "z": null})", "at /: unexpected key \"z\""},
      {R"({"rows": [{"x": "p"}]})", R"({"rows": [{"x": "q"}]})",
       "at /rows/0/x: expected \"p\", got \"q\""},
      {R"([1, 2, 3])", R"([1, 2])", "at /: expected 3 elements, got 2"},
      {R"({"a/b": null})", R"({"a/b": "1"})", "at /a~1b: expected null, got \"1\""},
      {R"({"x": "1"})", R"({"x": 1})", "at /x: expected \"1\", got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Json has to keep keys in the order of the text; with sorted keys the case about key order
    // would see two equal objects.
    auto d = golden::detail::first_difference(Json::parse(c.expected), Json::parse(c.actual));
    if (c.diff == nullptr) {
      EXPECT_FALSE(d) << *d;
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, c.diff);
    }
  }
}

}  // namespace
