// The Mailtrap backend against a local HTTPS server standing in for the sending API.
#include "korvane/email/mailtrap_backend.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "email_test_support.hpp"
#include "expect_throw_msg.hpp"
#include "korvane/exceptions.hpp"
#include "korvane/interrupt.hpp"

namespace {

using email_test::Certificates;
using email_test::HttpsServer;
using email_test::LogCapture;
using email_test::ScopedEnv;
using korvane::EmailSendError;
using korvane::ProcessLogsConfig;
using korvane::email::MailtrapBackend;
using nlohmann::json;

// Kept as one constant because the tests look for it in the Authorization header and also check
// that it stays out of log lines and error messages.
constexpr const char* kToken = "mt-token-0123456789";

// The key is the first path segment of the request URL, so a test picks its reply through
// endpoint(). Nested pairs become JSON objects because nlohmann::json reads a list of two-element
// lists that start with a string as an object. "moved" points at the "ok" case, so a followed
// redirect would show up as a success with a second request. "long_ok" stays below the 1 MiB bound
// with about 900,000 bytes, and "huge" exceeds it with 3 MiB of padding.
const json kReplies = {
    {"ok", {{"status", 200}, {"body", R"({"success": true, "message_ids": ["0c7fd939-1"]})"}}},
    {"unauthorized",
     {{"status", 401}, {"body", R"({"success": false, "errors": ["Unauthorized"]})"}}},
    {"invalid",
     {{"status", 400},
      {"body", R"({"success": false, "errors": ["'to' is invalid", "'subject' is missing"]})"}}},
    {"gateway", {{"status", 502}, {"body", "<html>Bad Gateway</html>"}}},
    {"garbled", {{"status", 200}, {"body", "not json"}}},
    {"stall", {{"stall", true}}},
    {"refused",
     {{"status", 200}, {"body", R"({"success": false, "errors": ["Sending is paused"]})"}}},
    {"moved",
     {{"status", 302},
      {"body", ""},
      {"headers", {{"Location", "https://127.0.0.1:{port}/ok/api/send"}}}}},
    {"deep", email_test::nested_reply(R"({"success": true, "message_ids": )", 200'000)},
    {"deep_error", email_test::nested_reply(R"({"errors": )", 200'000, 400)},
    {"long_ok", email_test::streamed_reply(
                    200, {{R"({"success": true, "pad": ")", 1}, {"x", 900'000}, {"\"}", 1}})},
    {"huge", email_test::streamed_reply(
                 200, {{R"({"success": true, "pad": ")", 1}, {"x", 3 << 20}, {"\"}", 1}})},
};

// Complete, valid Mailtrap settings; a test changes just the field it is about, so a failure can
// be traced to that field. The smtp_timeout of 10 seconds bounds the Mailtrap request too, despite
// its name.
ProcessLogsConfig settings() {
  ProcessLogsConfig cfg;
  cfg.email_backend = korvane::EmailBackendType::mailtrap;
  cfg.email_from_addr = "reports@example.com";
  cfg.email_to_addrs = std::vector<std::string>{"ops@example.com"};
  cfg.mailtrap_token = kToken;
  cfg.smtp_timeout = 10;
  return cfg;
}

class MailtrapBackendTest : public ::testing::Test {
 protected:
  // Names the test CA, so that the backend accepts the certificate of the local server.
  ScopedEnv ca_{"CURL_CA_BUNDLE", Certificates::get().ca.string()};
  // GoogleTest builds a new fixture for each test, so the list of recorded requests starts empty
  // and tests can compare absolute counts.
  HttpsServer server_{kReplies};

  // Points the backend at the case `segment` of the local server.
  ScopedEnv endpoint(const std::string& segment) {
    // The caller must keep the returned object in a named variable until the send is over: the
    // setting lasts only as long as the object, and a discarded result would end it before the
    // backend runs.
    return ScopedEnv("KORVANE_MAILTRAP_API_URL", server_.url(segment) + "/api/send");
  }
};

TEST_F(MailtrapBackendTest, PostsTheMailAndLogsTheReply) {
  auto at = endpoint("ok");
  ProcessLogsConfig cfg = settings();
  cfg.email_reply_to_addr = "desk@example.com";
  LogCapture log;
  const std::string body = "2 files loaded\nGrüße ✓\n";

  MailtrapBackend(cfg).send("Korvane - Execution Report - 2025-03-07 06:05", body,
                            "reports@example.com", {"b@example.com", "a@example.com"});

  auto got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/ok/api/send");
  EXPECT_EQ(got[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  // Both sides are parsed before they are compared, so key order, blanks and the escaping of
  // non-ASCII letters in the request do not matter.
  EXPECT_EQ(json::parse(got[0]["body"].get<std::string>()), json::parse(R"({
              "from": {"email": "reports@example.com", "name": "Orvelin LogSender"},
              "to": [{"email": "b@example.com"}, {"email": "a@example.com"}],
              "reply_to": {"email": "desk@example.com"},
              "subject": "Korvane - Execution Report - 2025-03-07 06:05",
              "text": "2 files loaded\nGrüße ✓\n",
              "category": "Execution Report"})"));
  // The logged reply is the parsed JSON written out again, not the server's bytes: the server
  // sends "success" first, but the log has the keys sorted and no blanks.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO | Email sent successfully via Mailtrap (response: "
                                     "{\"message_ids\":[\"0c7fd939-1\"],\"success\":true})"});
  EXPECT_EQ(log.text().find(kToken), std::string::npos);
}

// A long success reply goes to the run log in bounded form, cut with a mark.
TEST_F(MailtrapBackendTest, ALongReplyIsLoggedInBoundedForm) {
  auto at = endpoint("long_ok");
  LogCapture log;
  MailtrapBackend(settings()).send("s", "b", "reports@example.com", {"a@example.com"});
  // The reply as the log rewrites it, with "pad" sorted before "success". It has 8 characters
  // before the padding and 17 after it, 900,025 in all, so the 1,000 characters shown are those 8
  // and 992 times "x".
  const std::string reply = R"({"pad":")" + std::string(900'000, 'x') + R"(","success":true})";
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO | Email sent successfully via Mailtrap "
                                     "(response: " +
                                     reply.substr(0, 1000) + "... [cut: 1000 of " +
                                     std::to_string(reply.size()) + " characters shown])"});
}

TEST_F(MailtrapBackendTest, NoReplyToWithoutTheSettingAndBadBytesAreReplaced) {
  auto at = endpoint("ok");
  ProcessLogsConfig cfg = settings();
  // Log text may carry bytes that are not UTF-8 (an odd file name); the report still goes out.
  MailtrapBackend(cfg).send("s", "file \xE9t\xE9.log moved", "reports@example.com",
                            {"ops@example.com"});
  auto got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  json mail = json::parse(got[0]["body"].get<std::string>());
  // The key has to be absent, not present with a null or empty value.
  EXPECT_FALSE(mail.contains("reply_to"));
  // Each lone E9 byte is invalid in UTF-8 and becomes EF BF BD, the replacement character U+FFFD;
  // the ASCII around it is unchanged.
  EXPECT_EQ(mail["text"], "file \xEF\xBF\xBDt\xEF\xBF\xBD.log moved");
}

TEST_F(MailtrapBackendTest, FailuresAreSendErrors) {
  struct Case {
    std::string segment;
    std::string message;
    // Requests that this row alone may cause; 1 means that the backend neither retries nor follows
    // a redirect.
    int requests;
    const char* why;
  };
  const Case cases[] = {
      {"unauthorized",
       "Failed to send email via mailtrap: Mailtrap API error (HTTP 401): Unauthorized", 1,
       "a rejected token"},
      {"invalid",
       "Failed to send email via mailtrap: Mailtrap API error (HTTP 400): 'to' is invalid, "
       "'subject' is missing",
       1, "every error the service lists"},
      {"gateway", "Failed to send email via mailtrap: Mailtrap API error (HTTP 502)", 1,
       "an error page that is not JSON is not quoted"},
      {"garbled",
       "Failed to send email via mailtrap: Mailtrap API reply is not a JSON object (HTTP 200)", 1,
       "a success status with a body that is not JSON"},
      {"refused",
       "Failed to send email via mailtrap: Mailtrap API error (HTTP 200): Sending is paused", 1,
       "success false is no success"},
      {"moved", "Failed to send email via mailtrap: Mailtrap API error (HTTP 302)", 1,
       "redirects are not followed"},
      {"deep",
       "Failed to send email via mailtrap: Mailtrap API reply nests deeper than 64 levels (HTTP "
       "200)",
       1, "a reply nested 200,000 deep is refused before it is parsed"},
      {"deep_error", "Failed to send email via mailtrap: Mailtrap API error (HTTP 400)", 1,
       "an error reply nested too deep is not quoted"},
      {"huge", "Failed to send email via mailtrap: Mailtrap API reply is larger than 1 MiB", 1,
       "a reply past 1 MiB is not read to its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The rows share one server whose list keeps growing, so a row is judged by the difference
    // from this count.
    std::size_t before = server_.requests().size();
    // Declared inside the loop so that the endpoint of one row is gone before the next row sets
    // its own.
    auto at = endpoint(c.segment);
    ProcessLogsConfig cfg = settings();
    LogCapture log;
    EXPECT_THROW_MSG(MailtrapBackend(cfg).send("s", "b", "reports@example.com", {"o@example.com"}),
                     EmailSendError, c.message);
    EXPECT_EQ(server_.requests().size() - before, static_cast<std::size_t>(c.requests));
    // A failed send speaks only through its exception; logging it is left to the caller, which
    // would otherwise report it twice.
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
}

TEST_F(MailtrapBackendTest, MissingTokenFailsBeforeAnyRequest) {
  // The endpoint would answer with success, so the empty request list at the end proves that the
  // token is checked before anything is sent.
  auto at = endpoint("ok");
  ProcessLogsConfig cfg = settings();
  cfg.mailtrap_token.reset();
  EXPECT_THROW_MSG(MailtrapBackend(cfg).send("s", "b", "reports@example.com", {"o@example.com"}),
                   EmailSendError, "Failed to send email via mailtrap: Mailtrap token is not set");
  EXPECT_TRUE(server_.requests().empty());
}

// A token that would break the Authorization header (extra header lines, or cut short at a NUL)
// is refused before any request, and not quoted.
TEST_F(MailtrapBackendTest, TokenThatBreaksTheHeaderFailsBeforeAnyRequest) {
  auto at = endpoint("ok");
  // The last token needs its explicit length of 6: without it the string would end at the NUL and
  // be the harmless "tok", which the backend accepts.
  for (std::string token :
       {std::string("tok\r\nX-Injected: 1"), std::string("tok\nen"), std::string("tok\0en", 6)}) {
    SCOPED_TRACE(token);
    ProcessLogsConfig cfg = settings();
    cfg.mailtrap_token = token;
    EXPECT_THROW_MSG(
        MailtrapBackend(cfg).send("s", "b", "reports@example.com", {"o@example.com"}),
        EmailSendError,
        "Failed to send email via mailtrap: Mailtrap token must not contain line breaks or NUL "
        "characters");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MailtrapBackendTest, UntrustedCertificateIsRefused) {
  // The fixture still names the test CA, but this server's certificate does not come from it. The
  // TLS handshake fails before any HTTP is sent, so the Authorization header with the token never
  // leaves the client.
  HttpsServer impostor(kReplies, /*trusted=*/false);
  ScopedEnv at("KORVANE_MAILTRAP_API_URL", impostor.url("ok") + "/api/send");
  ProcessLogsConfig cfg = settings();
  EXPECT_THROW_MSG(MailtrapBackend(cfg).send("s", "b", "reports@example.com", {"o@example.com"}),
                   EmailSendError,
                   "Failed to send email via mailtrap: SSL certificate problem: self-signed "
                   "certificate");
  EXPECT_TRUE(impostor.requests().empty()) << "the token never reached the impostor";
}

// Without a time-out a stalled service would hold the end of the run forever.
TEST_F(MailtrapBackendTest, StalledServiceTimesOut) {
  email_test::SilentListener silent;
  ScopedEnv at("KORVANE_MAILTRAP_API_URL",
               "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/send");
  ProcessLogsConfig cfg = settings();
  // Replaces the 10 seconds of settings() to keep the test short, and shows that this setting
  // governs the Mailtrap request as well.
  cfg.smtp_timeout = 1;
  try {
    MailtrapBackend(cfg).send("s", "b", "reports@example.com", {"o@example.com"});
    FAIL() << "no exception";
  } catch (const EmailSendError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to send email via mailtrap: "));
    // The text after the prefix is libcurl's and holds varying figures such as elapsed
    // milliseconds, so only its stable part is checked.
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}

// Ctrl-C during a send stops it at once, and the run leaves as interrupted rather than as a
// failed send. A Ctrl-C that came before the send (the end of an interrupted run) still lets the
// report go out.
TEST_F(MailtrapBackendTest, CtrlCStopsOnlyASendItInterrupts) {
  ProcessLogsConfig cfg = settings();
  korvane::install_interrupt_handler();
  {
    auto at = endpoint("stall");
    // The signal must arrive while the send is waiting. Sent earlier, it would count as a Ctrl-C
    // from before the send, which the backend lets pass. The thread therefore polls until the
    // server has recorded the request, for at most 600 times 50 ms, or 30 seconds, and then
    // signals in either case so that join() cannot hang.
    std::thread ctrl_c([&] {
      for (int i = 0; i < 600 && server_.requests().empty(); ++i) usleep(50'000);
      kill(getpid(), SIGINT);
    });
    EXPECT_THROW(MailtrapBackend(cfg).send("s", "b", "reports@example.com", {"o@example.com"}),
                 korvane::Interrupted);
    // Has to run before the block ends, since destroying a joinable std::thread terminates the
    // program. EXPECT_THROW does not leave the function when it fails, so this line is reached
    // then too.
    ctrl_c.join();
  }
  // The flag stays set after the interrupted send, which makes the next block a send that starts
  // with an old Ctrl-C pending. The backend must react to a new interrupt, not merely to the flag
  // being set.
  EXPECT_TRUE(korvane::interrupt_requested());
  {
    auto at = endpoint("ok");
    EXPECT_NO_THROW(MailtrapBackend(cfg).send("s", "b", "reports@example.com", {"o@example.com"}));
  }
  // One stalled request and one that succeeded.
  EXPECT_EQ(server_.requests().size(), 2u);
  korvane::install_interrupt_handler();  // clears the flag for the tests that follow
  // Restores the default action, so that Ctrl-C ends the test program again.
  std::signal(SIGINT, SIG_DFL);
}

TEST_F(MailtrapBackendTest, PlainHttpEndpointIsRefused) {
  // Host, port and path are those of the working server and only the scheme differs.
  ScopedEnv at("KORVANE_MAILTRAP_API_URL",
               "http://127.0.0.1:" + std::to_string(server_.port()) + "/ok/api/send");
  ProcessLogsConfig cfg = settings();
  try {
    MailtrapBackend(cfg).send("s", "b", "reports@example.com", {"o@example.com"});
    FAIL() << "no exception";
  } catch (const EmailSendError& e) {
    // Only the prefix is fixed here; the reason behind it may change, as long as it does not quote
    // the token.
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to send email via mailtrap: "));
    EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
  }
}

}  // namespace
