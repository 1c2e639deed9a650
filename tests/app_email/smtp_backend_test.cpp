// The SMTP backend against a real aiosmtpd server on 127.0.0.1 (STARTTLS with a CA made at test
// time, AUTH, a refused recipient), plus the rendering of the message.
#include "korvane/email/smtp_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base64.hpp"
#include "email_test_support.hpp"
#include "expect_throw_msg.hpp"
#include "korvane/exceptions.hpp"
#include "korvane/interrupt.hpp"
#include "process_support.hpp"

namespace {

using email_test::Certificates;
using email_test::LogCapture;
using email_test::ScopedEnv;
using email_test::ServerProcess;
using korvane::EmailSendError;
using korvane::ProcessLogsConfig;
using korvane::email::SMTPBackend;

constexpr const char* kFrom = "reports@example.com";
constexpr const char* kPassword = "s3cret-pw";

using korvane_test::base64_decode;

// A message split at its blank line: the header lines and the body text.
struct Parsed {
  std::vector<std::string> headers;
  std::string body;
};
Parsed split_message(const std::string& message) {
  Parsed p;
  auto end = message.find("\r\n\r\n");
  std::string head = message.substr(0, end);
  p.body = message.substr(end + 4);
  for (std::size_t start = 0;;) {
    auto nl = head.find("\r\n", start);
    p.headers.push_back(head.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 2;
  }
  return p;
}

// A server configuration for one test: plain, no AUTH, every recipient accepted, unless a verb
// below says otherwise.
struct ServerOptions {
  bool tls = false;             // offer STARTTLS
  std::string cert = "server";  // "server", "wrong_host" or "untrusted"
  bool auth = false;            // accept kFrom / kPassword
  bool auth_after_tls_only = false;
  std::vector<std::string> refuse;  // recipients answered with 550
  bool smtputf8 = false;            // offer SMTPUTF8
  std::string stall_after;          // "data" or "quit": silent from then on

  ServerOptions& starttls(std::string certificate = "server") {
    tls = true;
    cert = std::move(certificate);
    return *this;
  }
  ServerOptions& login(bool after_tls_only = false) {
    auth = true;
    auth_after_tls_only = after_tls_only;
    return *this;
  }
  ServerOptions& refusing(std::string address) {
    refuse.push_back(std::move(address));
    return *this;
  }
  ServerOptions& utf8(bool offered = true) {
    smtputf8 = offered;
    return *this;
  }
  ServerOptions& silent_after(std::string step) {
    stall_after = std::move(step);
    return *this;
  }
};
ServerOptions plain() { return {}; }

class SmtpServer {
 public:
  explicit SmtpServer(const ServerOptions& o) : dir_(email_test::make_temp_dir()) {
    const auto& c = Certificates::get();
    std::vector<std::string> args = {"--record", (dir_ / "record.jsonl").string(), "--record-quit",
                                     (dir_ / "quit.txt").string()};
    if (o.tls) {
      auto cert = o.cert == "wrong_host"  ? c.wrong_host_cert
                  : o.cert == "untrusted" ? c.untrusted_cert
                                          : c.server_cert;
      auto key = o.cert == "wrong_host"  ? c.wrong_host_key
                 : o.cert == "untrusted" ? c.untrusted_key
                                         : c.server_key;
      args.insert(args.end(), {"--cert", cert.string(), "--key", key.string()});
    }
    if (o.auth) args.insert(args.end(), {"--auth", std::string(kFrom) + ":" + kPassword});
    if (o.auth_after_tls_only) args.push_back("--auth-tls-only");
    for (const auto& r : o.refuse) args.insert(args.end(), {"--refuse", r});
    if (o.smtputf8) args.push_back("--smtputf8");
    if (!o.stall_after.empty()) args.insert(args.end(), {"--stall-after", o.stall_after});
    process_.emplace("smtp_server.py", args);
  }
  ~SmtpServer() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return process_->port(); }
  std::vector<nlohmann::json> received() const {
    return email_test::read_json_lines(dir_ / "record.jsonl");
  }
  // Whether a QUIT has reached the server.
  bool quit_received() const { return std::filesystem::exists(dir_ / "quit.txt"); }

 private:
  std::filesystem::path dir_;
  std::optional<ServerProcess> process_;
};

// Settings for a server on 127.0.0.1:port.
ProcessLogsConfig settings(int port, bool starttls, bool auth,
                           std::optional<std::string> pw = kPassword) {
  ProcessLogsConfig cfg;
  cfg.email_backend = korvane::EmailBackendType::smtp;
  cfg.email_from_addr = kFrom;
  cfg.email_to_addrs = std::vector<std::string>{"ops@example.com"};
  cfg.smtp_server = "127.0.0.1";
  cfg.smtp_port = port;
  cfg.smtp_starttls = starttls;
  cfg.smtp_auth = auth;
  cfg.smtp_timeout = 10;
  cfg.email_pw = pw;
  return cfg;
}

class SmtpBackendTest : public ::testing::Test {
 protected:
  // Every TLS connection trusts the test CA (and only through this setting).
  ScopedEnv ca_{"CURL_CA_BUNDLE", Certificates::get().ca.string()};
};

TEST_F(SmtpBackendTest, StartTlsAndLoginDeliverTheExactMessage) {
  SmtpServer server(plain().starttls().login(/*after_tls_only=*/true));
  ProcessLogsConfig cfg = settings(server.port(), true, true);
  cfg.email_reply_to_addr = "desk@example.com";
  // Non-ASCII text, a long line and LF line ends must survive the base64 round trip.
  std::string body = "Grüße aus Zürich — ✓ 2 files\nline two\n" + std::string(200, 'x') + "\n";
  LogCapture log;

  SMTPBackend(cfg).send("Korvane - Execution Report - 2025-03-07 06:05", body, kFrom,
                        {"a@example.com", "b@example.com", "c@example.com"});

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["tls"].get<bool>());
  EXPECT_EQ(got[0]["login"], kFrom);
  EXPECT_EQ(got[0]["mail_from"], kFrom);
  EXPECT_EQ(got[0]["rcpt_tos"],
            nlohmann::json({"a@example.com", "b@example.com", "c@example.com"}));
  Parsed msg = split_message(got[0]["content"].get<std::string>());
  EXPECT_EQ(msg.headers, (std::vector<std::string>{
                             "Content-Type: text/plain; charset=\"utf-8\"",
                             "MIME-Version: 1.0",
                             "Content-Transfer-Encoding: base64",
                             "Subject: Korvane - Execution Report - 2025-03-07 06:05",
                             "From: reports@example.com",
                             "To: a@example.com, b@example.com, c@example.com",
                             "Reply-To: desk@example.com",
                         }));
  EXPECT_EQ(base64_decode(msg.body), body);
  std::istringstream lines(msg.body);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 77u);  // 76 + CR
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO | Email sent successfully via SMTP (127.0.0.1)"});
  EXPECT_EQ(log.text().find(kPassword), std::string::npos);
}

TEST_F(SmtpBackendTest, RefusedRecipientDoesNotStopTheOthers) {
  SmtpServer server(plain().refusing("gone@example.com"));
  ProcessLogsConfig cfg = settings(server.port(), false, false, std::nullopt);

  SMTPBackend(cfg).send("s", "b", kFrom, {"a@example.com", "gone@example.com", "c@example.com"});

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["rcpt_tos"], nlohmann::json({"a@example.com", "c@example.com"}));
  Parsed msg = split_message(got[0]["content"].get<std::string>());
  EXPECT_EQ(msg.headers.size(), 6u) << "no Reply-To when it is not set";
  EXPECT_EQ(msg.headers[5], "To: a@example.com, gone@example.com, c@example.com");
}

// Which warning a combination of smtp_auth, smtp_starttls and email_pw gives, and what the
// server saw: upgrade and login happen exactly when asked for.
TEST_F(SmtpBackendTest, WarningMatrix) {
  struct Case {
    bool auth, starttls;
    std::optional<std::string> pw;
    std::vector<std::string> warnings;
    const char* why;
  };
  const std::string kPlainAuth =
      "WARNING | SMTP authentication enabled without STARTTLS; credentials are sent unencrypted";
  const std::string kIgnoredPw = "WARNING | smtp_auth is false; email_pw is ignored";
  const Case cases[] = {
      {true, true, kPassword, {}, "the default: upgrade and login, no warning"},
      {true, false, kPassword, {kPlainAuth}, "login on the plain connection"},
      {false, false, std::nullopt, {}, "neither: straight to the message"},
      {false, false, kPassword, {kIgnoredPw}, "password given but not used"},
      {false, true, kPassword, {kIgnoredPw}, "upgrade without login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SmtpServer server(plain().starttls().login());
    ProcessLogsConfig cfg = settings(server.port(), c.starttls, c.auth, c.pw);
    LogCapture log;

    SMTPBackend(cfg).send("s", "b", kFrom, {"ops@example.com"});

    std::vector<std::string> expected = c.warnings;
    expected.push_back("INFO | Email sent successfully via SMTP (127.0.0.1)");
    EXPECT_EQ(log.lines(), expected);
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tls"].get<bool>(), c.starttls);
    EXPECT_EQ(got[0]["login"].is_null(), !c.auth);
  }
}

// Failures reported by the server or the connection: each is an EmailSendError with libcurl's
// text, nothing is delivered and nothing is logged.
TEST_F(SmtpBackendTest, ConnectionFailuresAreSendErrors) {
  struct Case {
    ServerOptions server;
    bool starttls, auth;
    std::optional<std::string> pw;
    std::string message;
    const char* why;
  };
  // Written before the connection is opened, so it stays when the send fails later.
  const std::vector<std::string> kPlainAuth = {
      "WARNING | SMTP authentication enabled without STARTTLS; credentials are sent unencrypted"};
  const Case cases[] = {
      {plain().login(), true, true, kPassword,
       "Failed to send email via smtp: STARTTLS not supported.",
       "STARTTLS required but not offered: never falls back to clear text"},
      {plain().starttls("untrusted"), true, false, std::nullopt,
       "Failed to send email via smtp: SSL certificate problem: self-signed certificate",
       "certificate that chains to no trusted root"},
      {plain().starttls("wrong_host"), true, false, std::nullopt,
       "Failed to send email via smtp: SSL: no alternative certificate subject name matches "
       "target host name '127.0.0.1'",
       "certificate for another host"},
      {plain().starttls().login(), true, true, "wrong-password",
       "Failed to send email via smtp: Login denied (server reply: 535 5.7.8 Authentication "
       "credentials invalid)",
       "rejected login"},
      {plain(), false, true, kPassword,
       "Failed to send email via smtp: SMTP login failed: the server offers no authentication",
       "login required but the server offers none: never an unauthenticated send"},
      {plain().refusing("ops@example.com"), false, false, std::nullopt,
       "Failed to send email via smtp: RCPT failed: 550 (last error) (server reply: 550 5.1.1 "
       "Mailbox unavailable)",
       "every recipient refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SmtpServer server(c.server);
    ProcessLogsConfig cfg = settings(server.port(), c.starttls, c.auth, c.pw);
    LogCapture log;
    EXPECT_THROW_MSG(SMTPBackend(cfg).send("s", "b", kFrom, {"ops@example.com"}), EmailSendError,
                     c.message);
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(log.lines(), c.auth && !c.starttls ? kPlainAuth : std::vector<std::string>{});
  }
}

// A missing password or recipient list is found only once connected, upgraded and logged in:
// a failure of the connection itself is what the user must see first.
TEST_F(SmtpBackendTest, ConnectionFailuresComeBeforeMissingPasswordOrRecipients) {
  struct Case {
    ServerOptions server;
    bool starttls, auth;
    std::optional<std::string> pw;
    std::vector<std::string> to;
    std::string message;
    const char* why;
  };
  const std::vector<std::string> one = {"ops@example.com"};
  const Case cases[] = {
      {plain().login(), true, true, std::nullopt, one,
       "Failed to send email via smtp: STARTTLS not supported.",
       "no password, and the upgrade fails first"},
      {plain().login(),
       true,
       false,
       std::nullopt,
       {},
       "Failed to send email via smtp: STARTTLS not supported.",
       "no recipients, and the upgrade fails first"},
      {plain().starttls("untrusted"),
       true,
       false,
       std::nullopt,
       {},
       "Failed to send email via smtp: SSL certificate problem: self-signed certificate",
       "no recipients, and the certificate fails first"},
      {plain().starttls().login(),
       true,
       true,
       "wrong-password",
       {},
       "Failed to send email via smtp: Login denied (server reply: 535 5.7.8 Authentication "
       "credentials invalid)",
       "no recipients, and the login fails first"},
      {plain(),
       false,
       true,
       kPassword,
       {},
       "Failed to send email via smtp: SMTP login failed: the server offers no authentication",
       "no recipients, and the server offers no login"},
      {plain().starttls().login(),
       true,
       true,
       std::nullopt,
       {},
       "Failed to send email via smtp: Email password must be configured",
       "the password is needed for the login, before any recipient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SmtpServer server(c.server);
    ProcessLogsConfig cfg = settings(server.port(), c.starttls, c.auth, c.pw);
    EXPECT_THROW_MSG(SMTPBackend(cfg).send("s", "b", kFrom, c.to), EmailSendError, c.message);
    EXPECT_TRUE(server.received().empty());
  }
}

TEST_F(SmtpBackendTest, UnreachableServerIsASendErrorWithTheCause) {
  int closed_port;
  {
    SmtpServer server(plain());
    closed_port = server.port();
  }
  ProcessLogsConfig cfg = settings(closed_port, false, false, std::nullopt);
  try {
    SMTPBackend(cfg).send("s", "b", kFrom, {"ops@example.com"});
    FAIL() << "no exception";
  } catch (const EmailSendError& e) {
    EXPECT_TRUE(
        std::string(e.what()).starts_with("Failed to send email via smtp: Failed to connect"))
        << e.what();
    EXPECT_TRUE(e.recoverable());
    // The libcurl failure is kept as the cause.
    EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
  }
}

TEST_F(SmtpBackendTest, ServerThatNeverAnswersTimesOut) {
  email_test::SilentListener silent;
  ProcessLogsConfig cfg = settings(silent.port(), false, false, std::nullopt);
  cfg.smtp_timeout = 1;
  EXPECT_THROW_MSG(SMTPBackend(cfg).send("s", "b", kFrom, {"ops@example.com"}), EmailSendError,
                   "Failed to send email via smtp: server response timeout");
}

// Ctrl-C while the server keeps us waiting stops the send at once, as an interrupt rather than
// a failed send.
TEST_F(SmtpBackendTest, CtrlCStopsAStalledSend) {
  email_test::SilentListener silent;
  ProcessLogsConfig cfg = settings(silent.port(), false, false, std::nullopt);
  korvane::install_interrupt_handler();
  std::thread ctrl_c([&] {
    EXPECT_TRUE(silent.wait_for_connection(30'000));
    kill(getpid(), SIGINT);
  });
  EXPECT_THROW(SMTPBackend(cfg).send("s", "b", kFrom, {"ops@example.com"}), korvane::Interrupted);
  ctrl_c.join();
  korvane::install_interrupt_handler();  // clears the flag for the tests that follow
  std::signal(SIGINT, SIG_DFL);
}

// A server that takes the message's data and then says nothing more costs one time-out: the
// QUIT that follows the failure is not waited for as well.
TEST_F(SmtpBackendTest, ServerSilentAfterTheDataCostsOneTimeout) {
  SmtpServer server(plain().silent_after("data"));
  ProcessLogsConfig cfg = settings(server.port(), false, false, std::nullopt);
  cfg.smtp_timeout = 3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW_MSG(SMTPBackend(cfg).send("s", "b", kFrom, {"ops@example.com"}), EmailSendError,
                   "Failed to send email via smtp: server response timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500))
      << "two time-outs would take 6 s";
  EXPECT_EQ(server.received().size(), 1u);
}

// Ctrl-C while the server is silent after the data, or after QUIT once it took the message,
// ends the send at once (the time-out is a minute): the session is closed without waiting for
// any reply. A message the server took counts as sent.
TEST_F(SmtpBackendTest, CtrlCClosesASilentSessionAtOnce) {
  korvane::install_interrupt_handler();
  for (const std::string step : {"data", "quit"}) {
    SCOPED_TRACE(step);
    SmtpServer server(plain().silent_after(step));
    ProcessLogsConfig cfg = settings(server.port(), false, false, std::nullopt);
    cfg.smtp_timeout = 60;
    std::chrono::steady_clock::time_point pressed;
    // The server holds the step's command (the data are recorded before the silence, so is
    // QUIT): the client has sent it and waits for the reply.
    std::thread ctrl_c([&] {
      EXPECT_TRUE(korvane_test::eventually([&] {
        return step == "data" ? !server.received().empty() : server.quit_received();
      })) << "the server never got the step's command";
      pressed = std::chrono::steady_clock::now();
      kill(getpid(), SIGINT);
    });
    if (step == "data")
      EXPECT_THROW(SMTPBackend(cfg).send("s", "b", kFrom, {"ops@example.com"}),
                   korvane::Interrupted);
    else
      EXPECT_NO_THROW(SMTPBackend(cfg).send("s", "b", kFrom, {"ops@example.com"}));
    const auto ended = std::chrono::steady_clock::now();
    ctrl_c.join();
    EXPECT_LT(ended - pressed, std::chrono::seconds(2));
    korvane::install_interrupt_handler();  // clears the flag
  }
  std::signal(SIGINT, SIG_DFL);
}

// Addresses on the wire follow the mail RFCs: every domain in its ASCII (IDNA) form, in the
// envelope and the header fields; a local part that is not ASCII only to a server that offers
// SMTPUTF8, declared in MAIL FROM (and only then); a subject that is not ASCII in encoded words.
TEST_F(SmtpBackendTest, NonAsciiAddressesAreSentAsTheMailRulesAllow) {
  struct Case {
    ServerOptions server;
    bool secure;  // STARTTLS and login: the extensions that count come with the second EHLO
    std::string from;
    std::vector<std::string> to;
    std::string mail_from;
    nlohmann::json rcpt_tos;
    bool declared;  // MAIL FROM carries SMTPUTF8
    std::string from_header, to_header;
    const char* why;
  };
  const Case cases[] = {
      {plain(),
       false,
       "berichte@exämple.com",
       {"ops@bücher.example.com"},
       "berichte@xn--exmple-cua.com",
       {"ops@xn--bcher-kva.example.com"},
       false,
       "From: berichte@xn--exmple-cua.com",
       "To: ops@xn--bcher-kva.example.com",
       "domains only: ASCII forms, no SMTPUTF8 needed"},
      {plain().utf8().starttls().login(),
       true,
       kFrom,
       {"jörg@example.com", "ops@bücher.example.com"},
       kFrom,
       {"jörg@example.com", "ops@xn--bcher-kva.example.com"},
       true,
       "From: " + std::string(kFrom),
       "To: jörg@example.com, ops@xn--bcher-kva.example.com",
       "a recipient's local part: sent with SMTPUTF8"},
      {plain().utf8(),
       false,
       "jörg@exämple.com",
       {"ops@example.com"},
       "jörg@xn--exmple-cua.com",
       {"ops@example.com"},
       true,
       "From: jörg@xn--exmple-cua.com",
       "To: ops@example.com",
       "the sender's local part: sent with SMTPUTF8"},
      {plain().utf8(),
       false,
       kFrom,
       {"ops@example.com"},
       kFrom,
       {"ops@example.com"},
       false,
       "From: " + std::string(kFrom),
       "To: ops@example.com",
       "ASCII only: no SMTPUTF8 even where it is offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SmtpServer server(c.server);
    ProcessLogsConfig cfg = settings(server.port(), c.secure, c.secure);

    SMTPBackend(cfg).send("Bericht – Grüße", "b", c.from, c.to);

    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["mail_from"], c.mail_from);
    EXPECT_EQ(got[0]["rcpt_tos"], c.rcpt_tos);
    const auto& options = got[0]["mail_options"];
    EXPECT_EQ(std::find(options.begin(), options.end(), "SMTPUTF8") != options.end(), c.declared)
        << options;
    Parsed msg = split_message(got[0]["content"].get<std::string>());
    ASSERT_EQ(msg.headers.size(), 6u);
    EXPECT_EQ(msg.headers[3], "Subject: =?utf-8?B?QmVyaWNodCDigJMgR3LDvMOfZQ==?=");
    EXPECT_EQ(msg.headers[4], c.from_header);
    EXPECT_EQ(msg.headers[5], c.to_header);
  }
}

// A local part that is not ASCII never reaches a server that does not offer SMTPUTF8: the send
// fails saying so, and nothing is handed over. A Reply-To address alone cannot have SMTPUTF8
// declared for it.
TEST_F(SmtpBackendTest, NonAsciiLocalPartWithoutSmtpUtf8IsRefused) {
  struct Case {
    bool smtputf8;
    std::string from;
    std::string to;
    std::optional<std::string> reply_to;
    std::string message;
    const char* why;
  };
  const Case cases[] = {
      {false, kFrom, "jörg@example.com", std::nullopt,
       "Failed to send email via smtp: The SMTP server does not offer SMTPUTF8, which the "
       "address 'jörg@example.com' needs (its local part is not ASCII)",
       "a recipient"},
      {false, "jörg@exämple.com", "ops@example.com", std::nullopt,
       "Failed to send email via smtp: The SMTP server does not offer SMTPUTF8, which the "
       "address 'jörg@exämple.com' needs (its local part is not ASCII)",
       "the sender"},
      {true, kFrom, "ops@example.com", "jörg@example.com",
       "Failed to send email via smtp: The Reply-To address 'jörg@example.com' needs SMTPUTF8 "
       "(its local part is not ASCII), which is used only when the sender or a recipient needs "
       "it too",
       "the Reply-To address alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SmtpServer server(plain().utf8(c.smtputf8));
    ProcessLogsConfig cfg = settings(server.port(), false, false, std::nullopt);
    cfg.email_reply_to_addr = c.reply_to;
    EXPECT_THROW_MSG(SMTPBackend(cfg).send("s", "b", c.from, {c.to}), EmailSendError, c.message);
    EXPECT_TRUE(server.received().empty());
  }
}

// Failures of the settings and the input: exact reasons, the warning only where it is due,
// nothing delivered.
TEST_F(SmtpBackendTest, SettingsAndInputRefusedBeforeConnecting) {
  struct Case {
    std::function<void(ProcessLogsConfig&)> change;
    std::string subject;
    std::vector<std::string> to;
    std::string message;
    bool warned;  // the plain-login warning came before the failure
    const char* why;
  };
  const std::vector<std::string> kPlainAuth = {
      "WARNING | SMTP authentication enabled without STARTTLS; credentials are sent unencrypted"};
  const std::vector<std::string> one = {"ops@example.com"};
  const Case cases[] = {
      {[](auto& c) {
         c.smtp_server.reset();
         c.smtp_starttls = false;
       },
       "s", one, "Failed to send email via smtp: SMTP server must be configured", false,
       "no server: no warning even though auth without STARTTLS is set"},
      {[](auto& c) { c.email_pw.reset(); }, "s", one,
       "Failed to send email via smtp: Email password must be configured", true, "no password"},
      {[](auto&) {},
       "s",
       {},
       "Failed to send email via smtp: No recipients given",
       true,
       "no recipients"},
      {[](auto& c) { c.smtp_server = "user:pw@evil.example"; }, "s", one,
       "Failed to send email via smtp: smtp_server is not a host name or IP address: "
       "'user:pw@evil.example'",
       true, "user info would change where the connection goes"},
      {[](auto& c) { c.smtp_server = "127.0.0.1/path"; }, "s", one,
       "Failed to send email via smtp: smtp_server is not a host name or IP address: "
       "'127.0.0.1/path'",
       true, "a path is not a host"},
      {[](auto&) {}, "report\r\nBcc: victim@example.com", one,
       "Failed to send email via smtp: The subject must not contain line breaks or NUL "
       "characters",
       false, "header injection through the subject"},
      {[](auto&) {},
       "s",
       {"ops@example.com\r\nRCPT TO:<x@example.com>"},
       "Failed to send email via smtp: A recipient address must not contain line breaks or NUL "
       "characters",
       false,
       "command injection through an address"},
      {[](auto& c) { c.email_reply_to_addr = std::string("a@example.com\nX: y"); }, "s", one,
       "Failed to send email via smtp: The Reply-To address must not contain line breaks or NUL "
       "characters",
       false, "header injection through Reply-To"},
  };
  SmtpServer server(plain().login());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessLogsConfig cfg = settings(server.port(), false, true);
    c.change(cfg);
    LogCapture log;
    EXPECT_THROW_MSG(SMTPBackend(cfg).send(c.subject, "b", kFrom, c.to), EmailSendError, c.message);
    EXPECT_EQ(log.lines(), c.warned ? kPlainAuth : std::vector<std::string>{});
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(SmtpEndpoint, DefaultsArePort587AndThirtySeconds) {
  ProcessLogsConfig cfg;
  auto e = korvane::email::detail::smtp_endpoint(cfg);
  EXPECT_EQ(e.port, 587);
  EXPECT_EQ(e.timeout_seconds, 30);
  cfg.smtp_port = 2525;
  cfg.smtp_timeout = 5;
  e = korvane::email::detail::smtp_endpoint(cfg);
  EXPECT_EQ(e.port, 2525);
  EXPECT_EQ(e.timeout_seconds, 5);
}

TEST(SmtpMessage, LongRecipientListIsFoldedAtACommaAndUnfoldsToTheJoinedList) {
  std::vector<std::string> to;
  for (int i = 0; i < 60; ++i) to.push_back("recipient" + std::to_string(i) + "@example.com");
  std::string message = korvane::email::detail::render_message("s", "", "f@example.com", to, "");
  Parsed p = split_message(message);
  std::string to_field;
  for (const auto& h : p.headers) {
    EXPECT_LE(h.size(), 998u);
    if (h.starts_with("To: ") || h.starts_with(" ")) to_field += h;  // unfold: drop the CRLF
  }
  std::string joined;
  for (const auto& a : to) joined += (joined.empty() ? "" : ", ") + a;
  EXPECT_EQ(to_field, "To: " + joined);
  EXPECT_GT(std::count_if(p.headers.begin(), p.headers.end(),
                          [](const std::string& h) { return h.starts_with(" "); }),
            0);
}

// A long subject that is not ASCII becomes encoded words on folded lines of at most 78
// characters; no character is cut between two words, so each word decodes to whole UTF-8 text
// and together they give the subject back.
TEST(SmtpMessage, LongNonAsciiSubjectIsSplitIntoWholeCharacters) {
  std::string subject;
  for (int i = 0; i < 30; ++i) subject += "Grüße ✓ ";
  Parsed p = split_message(
      korvane::email::detail::render_message(subject, "", "f@example.com", {"t@example.com"}, ""));
  std::string decoded;
  int words = 0;
  for (const auto& h : p.headers) {
    if (!h.starts_with("Subject: ") && !h.starts_with(" ")) continue;
    EXPECT_LE(h.size(), 78u);
    const std::string word = h.substr(h.find("=?"));
    ASSERT_TRUE(word.starts_with("=?utf-8?B?") && word.ends_with("?=")) << word;
    const std::string text = base64_decode(word.substr(10, word.size() - 12));
    // A word starts on a character's first byte, never on a continuation byte.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(static_cast<unsigned char>(text.front()) & 0xC0, 0x80) << word;
    decoded += text;
    ++words;
  }
  EXPECT_EQ(decoded, subject);
  EXPECT_GT(words, 1);
}

}  // namespace
