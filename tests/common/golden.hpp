// Golden tests for parsers: run the marquetel_dump tool on a fixture file and compare what it
// prints with the JSON file checked in next to the fixture ("<fixture>.json").
//
//   EXPECT_TRUE(golden::matches("xp4/system_event_basic.log"));
//   EXPECT_TRUE(golden::matches("xp4/hxp3_title.log", "XP4TrainRecordLog"));  // --class
//
// Paths are relative to TEST_DATA_DIR. The comparison is on parsed JSON (key order included, as
// the tool's output order is part of its contract); a mismatch names the first differing place as
// a JSON pointer with both values. With KORVANE_UPDATE_GOLDEN=1 in the environment the expected
// file is (re)written from the tool's output instead, and the check passes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace golden {

using Json = nlohmann::ordered_json;

struct DumpRun {
  int exit_code = -1;  // -1 when the tool did not exit normally
  std::string output;  // standard output
};

// Runs the dump tool on `file`, with --class when `class_name` is not empty. No shell is involved.
inline DumpRun run_dump(const std::filesystem::path& file, std::string_view class_name = {}) {
  std::vector<std::string> args = {MARQUETEL_DUMP};
  if (!class_name.empty()) {
    args.emplace_back("--class");
    args.emplace_back(class_name);
  }
  args.push_back(file.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  DumpRun run;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.exit_code = WEXITSTATUS(status);
  return run;
}

namespace detail {

inline std::string shown(const Json& j) {
  std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

inline std::string escape_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

inline bool same_scalar(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a == b;  // 1 and 1.0 are the same number
  return a.type() == b.type() && a == b;
}

// The first difference as "at <pointer>: ...", or nullopt when equal.
inline std::optional<std::string> first_difference(const Json& expected, const Json& actual,
                                                   const std::string& path = "") {
  const std::string where = "at " + (path.empty() ? std::string("/") : path) + ": ";
  if (expected.is_object() && actual.is_object()) {
    auto e = expected.begin();
    auto a = actual.begin();
    for (; e != expected.end() && a != actual.end(); ++e, ++a) {
      if (e.key() != a.key()) {
        if (!actual.contains(e.key())) return where + "missing key \"" + e.key() + "\"";
        if (!expected.contains(a.key())) return where + "unexpected key \"" + a.key() + "\"";
        return where + "key order differs: expected \"" + e.key() + "\", got \"" + a.key() + "\"";
      }
      if (auto d = first_difference(e.value(), a.value(), path + "/" + escape_token(e.key())))
        return d;
    }
    if (e != expected.end()) return where + "missing key \"" + e.key() + "\"";
    if (a != actual.end()) return where + "unexpected key \"" + a.key() + "\"";
    return std::nullopt;
  }
  if (expected.is_array() && actual.is_array()) {
    std::size_t n = std::min(expected.size(), actual.size());
    for (std::size_t i = 0; i < n; ++i)
      if (auto d = first_difference(expected[i], actual[i], path + "/" + std::to_string(i)))
        return d;
    if (expected.size() != actual.size())
      return where + "expected " + std::to_string(expected.size()) + " elements, got " +
             std::to_string(actual.size());
    return std::nullopt;
  }
  if (same_scalar(expected, actual)) return std::nullopt;
  return where + "expected " + shown(expected) + ", got " + shown(actual);
}

}  // namespace detail

// Runs the tool on TEST_DATA_DIR/<fixture> and compares with TEST_DATA_DIR/<fixture>.json (or
// TEST_DATA_DIR/<expected> when given).
inline ::testing::AssertionResult matches(const std::string& fixture,
                                          std::string_view class_name = {},
                                          const std::string& expected = {}) {
  const std::filesystem::path data = TEST_DATA_DIR;
  const std::filesystem::path input = data / fixture;
  const std::filesystem::path golden_path =
      data / (expected.empty() ? fixture + ".json" : expected);

  DumpRun run = run_dump(input, class_name);
  Json actual;
  try {
    actual = Json::parse(run.output);
  } catch (const Json::parse_error& e) {
    return ::testing::AssertionFailure()
           << "marquetel_dump on " << fixture << " exited with " << run.exit_code
           << " and printed no JSON: " << e.what() << "\n"
           << run.output;
  }
  const bool is_error = actual.is_object() && actual.contains("error");
  if (run.exit_code != (is_error ? 1 : 0))
    return ::testing::AssertionFailure()
           << "marquetel_dump on " << fixture << " exited with " << run.exit_code
           << (is_error ? " after printing an error" : " after printing a result");

  const char* update = std::getenv("KORVANE_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream out(golden_path, std::ios::binary | std::ios::trunc);
    out << actual.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    if (!out) return ::testing::AssertionFailure() << "cannot write " << golden_path;
    std::cerr << "golden: wrote " << golden_path.string() << '\n';
    return ::testing::AssertionSuccess();
  }

  std::ifstream in(golden_path, std::ios::binary);
  if (!in)
    return ::testing::AssertionFailure() << "no expected file " << golden_path.string()
                                         << " (run with KORVANE_UPDATE_GOLDEN=1 to create it)";
  std::stringstream buf;
  buf << in.rdbuf();
  Json want;
  try {
    want = Json::parse(buf.str());
  } catch (const Json::parse_error& e) {
    return ::testing::AssertionFailure() << golden_path.string() << " is not JSON: " << e.what();
  }
  if (auto diff = detail::first_difference(want, actual))
    return ::testing::AssertionFailure()
           << fixture << " differs from " << golden_path.filename().string() << " " << *diff;
  return ::testing::AssertionSuccess();
}

}  // namespace golden
