// The `check-new` command, run as the installed program would be: the korvane binary in a
// scratch working directory, talking to a local HTTPS stand-in for the announcement service.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "email_test_support.hpp"
#include "process_support.hpp"
#include "run_log_test_support.hpp"

namespace {

using email_test::Certificates;
using email_test::HttpsServer;
using nlohmann::json;

struct CommandRun {
  int status;
  std::string out;
  std::string debug_log;
};

// Runs `korvane check-new` in a fresh directory with the service at `base_url` (none: unset).
CommandRun check_new(const std::string& base_url) {
  auto dir = email_test::make_temp_dir();
  std::string cmd = "cd '" + dir.string() + "' && env -u KORVANE_VERSION_SERVICE_URL " +
                    "CURL_CA_BUNDLE='" + Certificates::get().ca.string() + "' " +
                    "KORVANE_VERSION_SERVICE_TOKEN=secret-token-42 " +
                    (base_url.empty() ? "" : "KORVANE_VERSION_SERVICE_URL='" + base_url + "' ") +
                    "'" KORVANE_BINARY "' check-new 2>&1";
  CommandRun r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.debug_log = email_test::read_file(dir / "debug.log");
  std::filesystem::remove_all(dir);
  return r;
}

// Runs `korvane check-new` against the service at `base_url`, which must hang on the request;
// once the service has the request, the program gets one SIGINT, as from Ctrl-C.
CommandRun interrupt_check_new(const HttpsServer& server, const std::string& base_url) {
  auto dir = email_test::make_temp_dir();
  std::string cmd =
      "cd '" + dir.string() + "' && exec env CURL_CA_BUNDLE='" + Certificates::get().ca.string() +
      "' " + "KORVANE_VERSION_SERVICE_TOKEN=secret-token-42 " + "KORVANE_VERSION_SERVICE_URL='" +
      base_url + "' " + "'" KORVANE_BINARY "' check-new >out.txt 2>err.txt";
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    throw std::runtime_error("cannot start korvane");
  // Wait (bounded) until the request has arrived and is being held.
  for (int i = 0; i < 600 && server.requests().empty(); ++i) usleep(50'000);
  EXPECT_EQ(server.requests().size(), 1u) << "the request never reached the service";
  EXPECT_TRUE(korvane_test::interrupt_when_listening(pid)) << "korvane never caught SIGINT";
  int status = 0;
  waitpid(pid, &status, 0);
  CommandRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = email_test::read_file(dir / "out.txt") + "--stderr--\n" +
          email_test::read_file(dir / "err.txt");
  r.debug_log = email_test::read_file(dir / "debug.log");
  std::filesystem::remove_all(dir);
  return r;
}

// "newer" and "same" are relative to the program's own release, so that a release bump leaves
// this file alone.
const json kReplies = {
    {"stall", {{"stall", true}}},
    {"newer",
     {{"status", 200},
      {"body", R"({"result": 0, "messages": [{"content": ")" KORVANE_RELEASE R"(.1"}]})"}}},
    {"same",
     {{"status", 200},
      {"body", R"({"result": 0, "messages": [{"content": ")" KORVANE_RELEASE R"("}]})"}}},
    {"bad", {{"status", 200}, {"body", R"({"result": 0, "messages": [{"content": "soon"}]})"}}},
    {"error500", {{"status", 500}, {"body", R"({"result": 1, "message": "Internal error"})"}}},
    {"html502",
     {{"status", 502}, {"body", "<html><body><h1>502 Bad Gateway</h1></body></html>\n"}}},
    {"deep", email_test::nested_reply(R"({"result": 0, "messages": )", 200'000)},
    {"huge", email_test::huge_reply(300'000'000)},
};

// `korvane check-new` started in the background against the service at `base_url`.
std::unique_ptr<korvane_test::RunningKorvane> start_check_new(const std::filesystem::path& dir,
                                                              const std::string& base_url) {
  return std::make_unique<korvane_test::RunningKorvane>(
      dir, std::vector<std::string>{"check-new"},
      std::map<std::string, std::string>{{"CURL_CA_BUNDLE", Certificates::get().ca.string()},
                                         {"KORVANE_VERSION_SERVICE_TOKEN", "secret-token-42"},
                                         {"KORVANE_VERSION_SERVICE_URL", base_url}});
}

TEST(CheckNewCommand, GivesEachAnswerAndExitsZero) {
  HttpsServer server(kReplies);
  struct Case {
    std::string url;
    std::string answer;
  };
  const Case cases[] = {
      {server.url("newer"), "There is a new version available."},
      {server.url("same"), "Application is currently up-to-date."},
      {"", "Could not determine if a new version is available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CommandRun r = check_new(c.url);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "New version check initiated.\n" + c.answer + "\n");
    EXPECT_NE(r.debug_log.find("| INFO     | New version check initiated.\n"), std::string::npos);
    EXPECT_NE(r.debug_log.find("| INFO     | " + c.answer + "\n"), std::string::npos);
    EXPECT_EQ(r.debug_log.find("secret-token-42"), std::string::npos);
  }
}

TEST(CheckNewCommand, MalformedReplyEndsThroughTheFatalBoundary) {
  HttpsServer server(kReplies);
  CommandRun r = check_new(server.url("bad"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "New version check initiated.\n"
            "\u274C A fatal error occurred during version check that caused the script to stop. "
            "See 'debug.log' for details.\n");
  EXPECT_NE(r.debug_log.find("| ERROR    | Unhandled exception in version check: Invalid version: "
                             "'soon'\n"),
            std::string::npos)
      << r.debug_log;
  EXPECT_EQ(r.debug_log.find("secret-token-42"), std::string::npos);
}

// A check that cannot tell writes to the run log, at INFO and above, exactly the command's own
// records: the initiation and the answer, or the initiation and the fatal boundary's two ERROR
// records. Why it could not tell is detail, at DEBUG, so that a monitor counting WARNING and
// ERROR records sees none for a service that is down.
TEST(CheckNewCommand, FailedChecksLogTheCommandsRecordsOnly) {
  HttpsServer server(kReplies);
  HttpsServer untrusted(kReplies, /*trusted=*/false);
  const std::string initiated = "INFO    |New version check initiated.";
  const std::string unknown = "INFO    |Could not determine if a new version is available.";
  struct Case {
    const char* why;
    std::string url;
    std::vector<std::string> records;  // INFO and above; the traceback by its first line
    std::string detail;                // a DEBUG record starting so
    int status;
  };
  const Case cases[] = {
      {"unreachable service",
       "https://127.0.0.1:1/none",
       {initiated, unknown},
       "DEBUG   |Version check request failed: ",
       0},
      {"untrusted certificate",
       untrusted.url("same"),
       {initiated, unknown},
       "DEBUG   |Version check request failed: SSL certificate problem",
       0},
      {"HTTP 500 with a JSON error body",
       server.url("error500"),
       {initiated, unknown},
       "DEBUG   |The version-announcement service answered with HTTP status 500",
       0},
      {"HTTP 502 with an HTML body",
       server.url("html502"),
       {initiated,
        "ERROR   |Unhandled exception in version check: Malformed reply from the "
        "version-announcement service: the body is not JSON",
        "ERROR   |Traceback:"},
       "DEBUG   |The version-announcement service answered with HTTP status 502",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const CommandRun r = check_new(c.url);
    EXPECT_EQ(r.status, c.status) << r.out;
    std::vector<std::string> shown;
    bool detail = false;
    for (const std::string& record : korvane_test::records(r.debug_log)) {
      if (record.starts_with("DEBUG   |")) {
        detail = detail || record.starts_with(c.detail);
        continue;
      }
      shown.push_back(record.starts_with("ERROR   |Traceback:") ? "ERROR   |Traceback:" : record);
    }
    EXPECT_EQ(shown, c.records) << r.debug_log;
    EXPECT_TRUE(detail) << r.debug_log;
  }
}

// A reply nested 200,000 deep, or 300 MB long, is a malformed reply like any other: the fatal
// boundary ends the command with status 1 (no crash), and the long one is not read into memory.
TEST(CheckNewCommand, DeepOrHugeReplyIsMalformedAndCostsNoMemory) {
  HttpsServer server(kReplies);
  struct Case {
    const char* segment;
    std::string reason;
  };
  const Case cases[] = {
      {"deep", "the body nests deeper than 64 levels"},
      {"huge", "the reply is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    auto dir = email_test::make_temp_dir();
    long peak_kib = 0;
    const korvane_test::RunResult r =
        start_check_new(dir, server.url(c.segment))->finish(std::chrono::seconds(60), &peak_kib);
    const std::string debug_log = email_test::read_file(dir / "debug.log");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "New version check initiated.\n"
              "\u274C A fatal error occurred during version check that caused the script to stop. "
              "See 'debug.log' for details.\n");
    EXPECT_NE(debug_log.find("| ERROR    | Unhandled exception in version check: Malformed reply "
                             "from the version-announcement service: " +
                             c.reason + "\n"),
              std::string::npos)
        << debug_log;
    EXPECT_LT(peak_kib, korvane_test::kBoundedPeakKib);
  }
}

// A service that takes the request and never answers costs the command its time limit (30 s),
// then the answer is the one for an unreachable service, and the run log says why.
TEST(CheckNewCommand, SilentServiceEndsTheCommandByItself) {
  HttpsServer server(kReplies);
  auto dir = email_test::make_temp_dir();
  const korvane_test::RunResult r =
      start_check_new(dir, server.url("stall"))->finish(std::chrono::seconds(50));
  const std::string debug_log = email_test::read_file(dir / "debug.log");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "New version check initiated.\n"
            "Could not determine if a new version is available.\n");
  // The whole request's 30 s limit ended it: curl says how long it ran, a little over 30 s on a
  // busy machine.
  constexpr std::string_view kTimedOut =
      "| DEBUG    | Version check request failed: Operation timed out after ";
  const std::size_t at = debug_log.find(kTimedOut);
  ASSERT_NE(at, std::string::npos) << debug_log;
  const long ran_ms = std::stol(debug_log.substr(at + kTimedOut.size()));
  EXPECT_GE(ran_ms, 30'000) << debug_log;
  EXPECT_LT(ran_ms, 35'000) << debug_log;
}

// A first Ctrl-C stops a request that the service never answers, and the program leaves through
// its usual interrupt exit rather than waiting (or dying on a second Ctrl-C).
TEST(CheckNewCommand, CtrlCStopsAHangingRequest) {
  HttpsServer server(kReplies);
  CommandRun r = interrupt_check_new(server, server.url("stall"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "New version check initiated.\n--stderr--\nAborted!\n");
  EXPECT_EQ(r.debug_log.find("Could not determine"), std::string::npos) << r.debug_log;
  EXPECT_EQ(r.debug_log.find("Unhandled exception"), std::string::npos) << r.debug_log;
}

}  // namespace
