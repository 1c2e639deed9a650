// The execution report end to end through a real SMTP server: subject from a fixed clock in the
// local zone, the captured log as the body, the closing log lines.
#include "korvane/email/sender.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "email_test_support.hpp"
#include "expect_throw_msg.hpp"
#include "korvane/email/smtp_backend.hpp"
#include "korvane/exceptions.hpp"

namespace {

using email_test::LogCapture;
using email_test::ScopedEnv;
using email_test::ServerProcess;
using korvane::EmailConfigurationError;
using korvane::EmailSendError;
using korvane::ProcessLogsConfig;
using korvane::email::send_execution_report;

// The local zone for one test; the C library reads TZ only when told to.
class ScopedZone {
 public:
  // env_ is initialised before the body runs, so tzset() already sees the new TZ value; without
  // the call the C library could go on using the zone it read earlier.
  explicit ScopedZone(const char* zone) : env_("TZ", zone) { tzset(); }
  ~ScopedZone() { tzset(); }

 private:
  ScopedEnv env_;
};

// Builds the instant from UTC parts whatever zone is set, since timegm, unlike mktime, ignores TZ.
// struct tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class SendExecutionReportTest : public ::testing::Test {
 protected:
  // Starts a recording SMTP server and points valid settings at it. TLS and login are off, so no
  // password is required and a test can break one setting at a time.
  SendExecutionReportTest()
      : dir_(email_test::make_temp_dir()),
        server_("smtp_server.py", {"--record", (dir_ / "record.jsonl").string()}) {
    cfg_.email_backend = korvane::EmailBackendType::smtp;
    cfg_.email_from_addr = "reports@example.com";
    cfg_.email_to_addrs = std::vector<std::string>{"ops@example.com"};
    cfg_.smtp_server = "127.0.0.1";
    cfg_.smtp_port = server_.port();
    cfg_.smtp_starttls = false;
    cfg_.smtp_auth = false;
  }
  ~SendExecutionReportTest() override {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads the record again on each call, so call it after the send; the tests rely on an empty
  // list when no mail arrived.
  std::vector<nlohmann::json> received() const {
    return email_test::read_json_lines(dir_ / "record.jsonl");
  }

  // Must stay declared before server_: members are initialised in this order, and the server's
  // arguments use the folder.
  std::filesystem::path dir_;
  ServerProcess server_;
  ProcessLogsConfig cfg_;
};

TEST_F(SendExecutionReportTest, SubjectHasLocalMinuteAndBodyIsTheLogUnchanged) {
  ScopedZone paris("Europe/Paris");  // UTC+1 in March
  const std::string log_text =
      "2025-03-07 06:05:01 | INFO     | Processing 10.0.0.1 log.txt\n"
      "2025-03-07 06:05:02 | WARNING  | Datei übersprungen ✓\n";
  LogCapture log;

  // 05:05:59 UTC is 06:05:59 in Paris, so a subject made from UTC would show 05:05 and a rounded
  // one 06:06.
  send_execution_report(cfg_, log_text, utc(2025, 3, 7, 5, 5, 59));

  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  std::string content = got[0]["content"];
  // Seconds are dropped, not rounded into the next minute.
  EXPECT_NE(content.find("\r\nSubject: Korvane - Execution Report - 2025-03-07 06:05\r\n"),
            std::string::npos)
      << content;
  EXPECT_EQ(got[0]["mail_from"], "reports@example.com");
  EXPECT_EQ(got[0]["rcpt_tos"], nlohmann::json({"ops@example.com"}));
  std::string body64 = content.substr(content.find("\r\n\r\n") + 4);
  // Only the part after the first blank line is compared, so the subject and addresses can be
  // empty here. Rendering the same text keeps the test independent of how the body is encoded.
  std::string expected64 = korvane::email::detail::render_message("", log_text, "", {}, "");
  EXPECT_EQ(body64, expected64.substr(expected64.find("\r\n\r\n") + 4));
  // The backend logs its line first, and the sender adds its own only after the send has returned.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO | Email sent successfully via SMTP (127.0.0.1)",
                                      "INFO | Execution report email sent successfully"}));
}

TEST_F(SendExecutionReportTest, WithoutBackendNothingIsSentOrLogged) {
  cfg_.email_backend.reset();
  LogCapture log;
  send_execution_report(cfg_, "text");
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SendExecutionReportTest, FailuresPassUnchangedAndNoSuccessLine) {
  LogCapture log;
  cfg_.email_to_addrs.reset();  // the caller tests recipients first; the backend refuses none
  EXPECT_THROW_MSG(send_execution_report(cfg_, "text"), EmailSendError,
                   "Failed to send email via smtp: No recipients given");
  // Recipients are restored so that the missing server is the only fault left. It is found as a
  // configuration error before any send, hence the other exception type.
  cfg_.email_to_addrs = std::vector<std::string>{"ops@example.com"};
  cfg_.smtp_server.reset();
  EXPECT_THROW_MSG(send_execution_report(cfg_, "text"), EmailConfigurationError,
                   "Email backend 'smtp' missing required fields: smtp_server");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(received().empty());
}

}  // namespace
