// Release-number ordering and the version-announcement client against a local HTTPS server
// that answers with a table of replies.
#include "korvane/version_client.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "email_test_support.hpp"
#include "expect_throw_msg.hpp"
#include "marquetel/errors.hpp"

namespace {

using email_test::Certificates;
using email_test::HttpsServer;
using email_test::ScopedEnv;
using korvane::ReleaseNumber;
using korvane::VersionAnnouncementClient;
using nlohmann::json;

// The client's answers are compared as whole strings. kUnknown stands both for a request that
// failed and for a valid reply that announces nothing; the run log tells the failed ones apart.
constexpr const char* kNew = "There is a new version available.";
constexpr const char* kUpToDate = "Application is currently up-to-date.";
constexpr const char* kUnknown = "Could not determine if a new version is available.";

TEST(ReleaseNumber, OrdersNumericallyFromTheLeft) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a - b
  };
  // The pairs fix the less obvious rules: missing parts count as zero ("1.6" equals "1.6.0"),
  // leading zeros, a leading "v" and surrounding blanks are ignored, and numbers compare by value,
  // so "rc10" sorts after "rc9". Pre-releases rank a, b, rc and then the release itself.
  const Case cases[] = {
      {"1.10.0", "1.9.0", 1},    {"1.6.0", "1.6.0", 0},        {"1.6", "1.6.0", 0},
      {"1.5.9", "1.6.0", -1},    {"2", "1.99.99", 1},          {"v1.7.0", "1.7.0", 0},
      {"1.7.0rc1", "1.7.0", -1}, {"1.7.0a2", "1.7.0b1", -1},   {"1.7.0b3", "1.7.0rc1", -1},
      {"1.7.0rc1", "1.6.9", 1},  {"01.006.0", "1.6", 0},       {" 1.6.0\n", "1.6.0", 0},
      {"1.6.0.1", "1.6.0", 1},   {"1.6.0rc10", "1.6.0rc9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = ReleaseNumber::parse(c.a), b = ReleaseNumber::parse(c.b);
    // All three operators are checked for each pair, so they cannot contradict one another. For
    // order 0, == must hold while > and < must both be false.
    EXPECT_EQ(a == b, c.order == 0);
    EXPECT_EQ(a > b, c.order > 0);
    EXPECT_EQ(a < b, c.order < 0);
  }
}

TEST(ReleaseNumber, RefusesWhatIsNoReleaseNumber) {
  // Each text breaks the form in its own way: nothing at all, no digits, an empty part at the end,
  // start or middle, an unknown suffix, a stray character after the pre-release number, and a
  // comma as separator.
  for (const char* text : {"", "latest", "1.", ".1", "1..2", "1.6.0-beta", "1.6.0rc1x", "1,6"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW_MSG(ReleaseNumber::parse(text), marquetel::ValueError,
                     std::string("Invalid version: '") + text + "'");
  }
}

// The release the client is asked about is the build's own. The announcements are written
// around it, so that a release bump leaves this file alone.
const std::string kRunning = KORVANE_RELEASE;
// kReplies is built from these strings during static initialisation, which follows the order of
// definition within a file, so they have to stay above it.
const std::string kAbove = kRunning + ".1";   // a further number counts
const std::string kEqual = kRunning + ".0";   // a further zero does not
const std::string kBelow = kRunning + "rc1";  // a pre-release sorts before its release

// A reply announcing `contents`, first one first.
json announcing(std::initializer_list<std::string> contents, int status = 200) {
  // The contents are pasted into the JSON text without escaping, so a quote or backslash in one of
  // them would break the reply. The order is kept, which the "first_only" reply depends on.
  std::string list;
  for (const std::string& content : contents)
    list += (list.empty() ? "" : ", ") + (R"({"content": ")" + content + R"("})");
  return {{"status", status}, {"body", R"({"result": 0, "messages": [)" + list + "]}"}};
}

// A valid reply announcing nothing, padded with blanks to `bytes`.
json padded_reply(std::size_t bytes) {
  // Blanks after the value are legal JSON, so size alone decides the outcome. The text is 31 bytes
  // long, which leaves 1048545 blanks for 1 MiB. `bytes` must not be smaller than the text, or the
  // unsigned subtraction wraps.
  const std::string reply = R"({"result": 0, "messages": null})";
  return email_test::streamed_reply(200,
                                    {{reply, 1}, {" ", static_cast<long>(bytes - reply.size())}});
}

// First path segment -> reply of the stand-in service.
const json kReplies = {
    {"newer", announcing({kAbove})},
    {"same", announcing({kEqual})},
    {"older", announcing({kBelow})},
    {"tens", announcing({"1.10.0"})},  // asked about 1.9.0
    {"first_only", announcing({kBelow, kAbove})},
    {"empty_list", {{"status", 200}, {"body", R"({"result": 0, "messages": []})"}}},
    {"null_list", {{"status", 200}, {"body", R"({"result": 0, "messages": null})"}}},
    {"empty_first", {{"status", 200}, {"body", R"({"result": 0, "messages": [{}]})"}}},
    {"null_body", {{"status", 200}, {"body", "null"}}},
    {"error", {{"status", 200}, {"body", R"({"result": 1, "message": "channel closed"})"}}},
    {"no_result", {{"status", 200}, {"body", R"({"message": "bad token"})"}}},
    {"http_error", {{"status", 500}, {"body", R"({"result": 1, "message": "oops"})"}}},
    {"http_error_ok_body", announcing({kAbove}, 404)},
    {"not_json", {{"status", 502}, {"body", "<html>Bad Gateway</html>"}}},
    {"error_without_message", {{"status", 200}, {"body", R"({"result": 1})"}}},
    {"no_messages", {{"status", 200}, {"body", R"({"result": 0})"}}},
    {"no_content", {{"status", 200}, {"body", R"({"result": 0, "messages": [{"title": "x"}]})"}}},
    {"bad_content",
     {{"status", 200}, {"body", R"({"result": 0, "messages": [{"content": "soon"}]})"}}},
    {"redirect_https",
     {{"status", 307},
      {"body", ""},
      {"headers", {{"Location", "https://127.0.0.1:{port}/newer/message/getmessages/"}}}}},
    {"redirect_http",
     {{"status", 307},
      {"body", ""},
      {"headers", {{"Location", "http://127.0.0.1:{port}/newer/message/getmessages/"}}}}},
    {"stall", {{"stall", true}}},
    // The limits of a reply, each just inside and just past: 64 levels of nesting (brackets
    // inside a text, escaped quotes included, do not count) and 1 MiB.
    {"depth_64", email_test::nested_reply(R"({"result": 0, "messages": null, "pad": )", 63)},
    {"depth_65", email_test::nested_reply(R"({"result": 0, "messages": null, "pad": )", 64)},
    {"brackets_in_text",
     {{"status", 200},
      {"body", R"({"result": 0, "messages": null, "pad": "\")" + std::string(100, '[') + "\"}"}}},
    {"size_1mib", padded_reply(1 << 20)},
    {"size_1mib_and_1", padded_reply((1 << 20) + 1)},
};

// GoogleTest builds a new fixture for each test, so every test starts with its own server and an
// empty list of requests.
class VersionClientTest : public ::testing::Test {
 protected:
  // Without this setting the client would refuse the local server's certificate and the answers
  // would all be kUnknown. It is declared first, so it is in place before the server starts and is
  // undone last.
  ScopedEnv ca_{"CURL_CA_BUNDLE", Certificates::get().ca.string()};
  HttpsServer server_{kReplies};
  const ReleaseNumber running_ = ReleaseNumber::parse(kRunning);

  // Makes a new client for each call. The segment becomes part of the service URL and so selects
  // the entry of kReplies that comes back.
  std::string ask(const std::string& segment, const std::string& token = "tok",
                  const std::string& running = kRunning) {
    return VersionAnnouncementClient(server_.url(segment), token)
        .new_version_msg(ReleaseNumber::parse(running));
  }
};

TEST_F(VersionClientTest, AnswersFromTheFirstAnnouncement) {
  struct Case {
    const char* segment;
    const char* answer;
    // Overridden for "tens" alone, which needs a fixed pair: 1.10.0 is newer than 1.9.0 by number,
    // though a comparison as text would call it older.
    std::string running = kRunning;
  };
  // "first_only" lists an older release before a newer one and must still answer up-to-date,
  // because later entries are not looked at. A 404 with a valid body is answered from that body.
  // The depth, bracket and size entries announce nothing, so kUnknown there means the reply was
  // accepted without an exception.
  const Case cases[] = {
      {"newer", kNew},
      {"same", kUpToDate},
      {"older", kUpToDate},
      {"tens", kNew, "1.9.0"},
      {"first_only", kUpToDate},
      {"empty_list", kUnknown},
      {"null_list", kUnknown},
      {"empty_first", kUnknown},
      {"null_body", kUnknown},
      {"error", kUnknown},
      {"no_result", kUnknown},
      {"http_error", kUnknown},
      {"http_error_ok_body", kNew},
      {"redirect_https", kNew},
      {"redirect_http", kUnknown},
      {"depth_64", kUnknown},
      {"brackets_in_text", kUnknown},
      {"size_1mib", kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(ask(c.segment, "tok", c.running), c.answer);
  }
}

TEST_F(VersionClientTest, MalformedRepliesAreErrors) {
  // Shared by the cases about the reply's structure. "bad_content" goes without it, since its
  // structure is sound and the error is the one ReleaseNumber::parse gives for the text "soon".
  const std::string prefix = "Malformed reply from the version-announcement service: ";
  struct Case {
    const char* segment;
    std::string message;
  };
  // A missing "messages" is an error, whereas an empty or null list merely gives kUnknown.
  // "not_json" arrives with status 502, yet the complaint is about its body. "depth_65" nests 64
  // levels inside the outer object, which counts as one itself.
  const Case cases[] = {
      {"not_json", prefix + "the body is not JSON"},
      {"error_without_message", prefix + "an error reply without \"message\""},
      {"no_messages", prefix + "no \"messages\""},
      {"no_content", prefix + "the first announcement has no \"content\""},
      {"bad_content", "Invalid version: 'soon'"},
      {"depth_65", prefix + "the body nests deeper than 64 levels"},
      {"size_1mib_and_1", prefix + "the reply is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_THROW_MSG(ask(c.segment), marquetel::ValueError, c.message);
  }
}

TEST_F(VersionClientTest, RequestIsOneFormPostWithTheTokenEscaped) {
  // Each special character would damage a form body if sent raw: "+" reads as a blank, "&" would
  // end the token early and "=" separates name from value. The "é" checks that escaping works on
  // the UTF-8 bytes, giving %C3%A9.
  ask("newer", "a+b&c=d é");
  auto got = server_.requests();
  // One entry means that the client neither retried nor sent a probe first. The assertion also
  // guards the got[0] accesses below.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/newer/message/getmessages/");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0]["body"], "token=a%2Bb%26c%3Dd%20%C3%A9&Channel=korvane_stable&Time=0");
}

TEST_F(VersionClientTest, UnreachableUntrustedOrUnsetServiceGivesNoAnswer) {
  // Serves the same replies under a certificate the test CA does not vouch for. Its "newer" entry
  // would give kNew, so kUnknown shows that the connection was refused.
  HttpsServer impostor(kReplies, /*trusted=*/false);
  EXPECT_EQ(VersionAnnouncementClient(impostor.url("newer"), "tok").new_version_msg(running_),
            kUnknown);
  // No request arrived, so the token was never sent to the untrusted server.
  EXPECT_TRUE(impostor.requests().empty());

  int closed_port;
  {
    // Starting a server and letting it go out of scope yields a port on which nothing should be
    // listening any more.
    HttpsServer gone(kReplies);
    closed_port = gone.port();
  }
  EXPECT_EQ(VersionAnnouncementClient("https://127.0.0.1:" + std::to_string(closed_port), "tok")
                .new_version_msg(running_),
            kUnknown);

  // The default client takes both settings from the environment; without them it asks nobody.
  {
    // The URL points at a working server with a newer release, so the missing token is the only
    // reason left for kUnknown.
    ScopedEnv url("KORVANE_VERSION_SERVICE_URL", server_.url("newer"));
    ScopedEnv token("KORVANE_VERSION_SERVICE_TOKEN", std::nullopt);
    EXPECT_EQ(VersionAnnouncementClient().new_version_msg(running_), kUnknown);
  }
  // Has to come before the next block, which does send a request to this server.
  EXPECT_TRUE(server_.requests().empty());
  {
    ScopedEnv url("KORVANE_VERSION_SERVICE_URL", server_.url("newer"));
    ScopedEnv token("KORVANE_VERSION_SERVICE_TOKEN", "tok");
    // The counterpart with both variables set: kNew shows that the environment is really read.
    EXPECT_EQ(VersionAnnouncementClient().new_version_msg(running_), kNew);
  }
}

// Every way a request can end without an answer says why in the run log, as detail (DEBUG; the
// token never): a service that takes the request and never answers, one that never finishes the
// TLS handshake (each given up after the time limit), an untrusted certificate, a redirect to
// plain http, an error status.
TEST_F(VersionClientTest, WhyARequestGaveNoAnswerGoesToTheRunLog) {
  HttpsServer impostor(kReplies, /*trusted=*/false);
  email_test::SilentListener silent;
  struct Case {
    std::string url;
    std::string logged;
  };
  // The two time-outs differ in their text: "stall" is reached over a finished TLS handshake and
  // fails as an operation, while the silent port never gets that far and fails as a connection.
  const Case cases[] = {
      {server_.url("stall"), "DEBUG | Version check request failed: Operation timed out after "},
      {"https://127.0.0.1:" + std::to_string(silent.port()),
       "DEBUG | Version check request failed: Connection timed out after "},
      {impostor.url("newer"),
       "DEBUG | Version check request failed: SSL certificate problem: self-signed "
       "certificate"},
      {server_.url("redirect_http"), "DEBUG | Version check request failed: Protocol \"http\""},
      {server_.url("http_error"),
       "DEBUG | The version-announcement service answered with HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Created inside the loop so that each case sees its own lines only and the count of one below
    // holds.
    email_test::LogCapture log;
    // The one-second limit keeps the two cases that wait for a time-out short.
    EXPECT_EQ(VersionAnnouncementClient(c.url, "secret-token-42", std::chrono::seconds(1))
                  .new_version_msg(running_),
              kUnknown);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // Only the start is compared, because the time-out messages go on with details that vary from
    // run to run.
    EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
    EXPECT_EQ(log.text().find("secret-token-42"), std::string::npos);
  }
}

}  // namespace
