// The execution report at the end of a real `korvane process` run, against outside services
// that misbehave: the korvane binary in a scratch folder whose log folder is empty (the run
// reaches no database and still mails its one warning), a local HTTPS stand-in for the sending
// API and a local SMTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "email_test_support.hpp"
#include "process_support.hpp"

namespace {

namespace fs = std::filesystem;
using email_test::Certificates;
using email_test::HttpsServer;
using korvane_test::RunningKorvane;
using korvane_test::RunResult;
using nlohmann::json;

// A working folder with an empty log folder and settings that report through `email`.
class ReportRun {
 public:
  explicit ReportRun(const json& email) : dir_(email_test::make_temp_dir()) {
    fs::create_directory(dir_ / "logs");
    json settings = {{"logs_path", "logs"},
                     {"logs_type", "data"},
                     {"database_name", "korvane"},
                     {"table_name", "readings"},
                     {"server_driver", "postgresql+libpq"},
                     {"server_path", "127.0.0.1"},
                     {"server_port", 1},
                     {"server_username", "korvane"},
                     {"server_query", json::object()},
                     {"email_from_addr", "reports@example.com"},
                     {"email_to_addrs", {"ops@example.com"}}};
    settings.update(email);
    email_test::write_file(dir_ / "settings.json", settings.dump());
  }
  ~ReportRun() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ReportRun(const ReportRun&) = delete;
  ReportRun& operator=(const ReportRun&) = delete;

  // `korvane process settings.json` started there, with `env` added.
  std::unique_ptr<RunningKorvane> start(const std::map<std::string, std::string>& env) const {
    std::map<std::string, std::string> all = env;
    all.emplace("CURL_CA_BUNDLE", Certificates::get().ca.string());
    return std::make_unique<RunningKorvane>(
        dir_, std::vector<std::string>{"process", "settings.json"}, all);
  }
  std::string debug_log() const { return email_test::read_file(dir_ / "debug.log"); }

 private:
  fs::path dir_;
};

// A reply nested 200,000 deep or 300 MB long from the sending API fails the report like any
// malformed reply: the run ends normally with the failure as its last warning, and the long
// reply is not read into memory.
TEST(ReportRun, DeepOrHugeMailtrapReplyFailsTheReportOnly) {
  HttpsServer server({
      {"deep", email_test::nested_reply(R"({"success": true, "message_ids": )", 200'000)},
      {"huge", email_test::huge_reply(300'000'000)},
  });
  struct Case {
    const char* segment;
    std::string reason;
  };
  const Case cases[] = {
      {"deep", "Mailtrap API reply nests deeper than 64 levels (HTTP 200)"},
      {"huge", "Mailtrap API reply is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    ReportRun run({{"email_backend", "mailtrap"}, {"mailtrap_token", "mt-token-31"}});
    long peak_kib = 0;
    const RunResult r =
        run.start({{"KORVANE_MAILTRAP_API_URL", server.url(c.segment) + "/api/send"}})
            ->finish(std::chrono::seconds(60), &peak_kib);
    EXPECT_EQ(r.status, 0) << r.err;
    // The run's own warning (no files), then the failed report.
    EXPECT_TRUE(r.out.starts_with("There were no files of type")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nFailed to send email via mailtrap: " + c.reason + "\n"))
        << r.out;
    EXPECT_NE(run.debug_log().find("| WARNING  | Failed to send email via mailtrap: " + c.reason),
              std::string::npos)
        << run.debug_log();
    EXPECT_LT(peak_kib, korvane_test::kBoundedPeakKib);
  }
}

// An error list of a million characters from the sending API is quoted in bounded form: the run's
// last console line and its run-log record hold its first 1,000 characters and say it was cut.
TEST(ReportRun, AHugeErrorListIsQuotedInBoundedForm) {
  json replies;
  replies["errors"] = email_test::streamed_reply(
      400, {{R"({"success": false, "errors": [")", 1}, {"x", 1'000'000}, {R"("]})", 1}});
  HttpsServer server(replies);
  ReportRun run({{"email_backend", "mailtrap"}, {"mailtrap_token", "mt-token-32"}});
  const RunResult r =
      run.start({{"KORVANE_MAILTRAP_API_URL", server.url("errors") + "/api/send"}})->finish();
  EXPECT_EQ(r.status, 0) << r.ending() << "\n" << r.err;
  const std::string line = "Failed to send email via mailtrap: Mailtrap API error (HTTP 400): " +
                           std::string(1000, 'x') + "... [cut: 1000 of 1000000 characters shown]";
  EXPECT_TRUE(r.out.ends_with("\n" + line + "\n")) << r.out.size() << " bytes on the console";
  EXPECT_NE(run.debug_log().find("| WARNING  | " + line + "\n"), std::string::npos);
  EXPECT_LT(r.out.size(), 2000u);
}

// Ctrl-C 2 s after the SMTP server went silent after the message's data (its time-out being a
// minute) ends the run within 5 s, through the usual interrupt exit.
TEST(ReportRun, CtrlCEndsAStalledReportAtOnce) {
  const fs::path mail_dir = email_test::make_temp_dir();
  email_test::ServerProcess smtp(
      "smtp_server.py", {"--record", (mail_dir / "mail.jsonl").string(), "--stall-after", "data"});
  ReportRun run({{"email_backend", "smtp"},
                 {"smtp_server", "127.0.0.1"},
                 {"smtp_port", smtp.port()},
                 {"smtp_starttls", false},
                 {"smtp_auth", false},
                 {"smtp_timeout", 60}});
  const auto korvane = run.start({});
  ASSERT_TRUE(korvane_test::eventually([&] { return fs::exists(mail_dir / "mail.jsonl"); }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(korvane->interrupt()) << "korvane never caught SIGINT";
  const RunResult r = korvane->finish(std::chrono::seconds(5));
  fs::remove_all(mail_dir);
  EXPECT_EQ(r.status, 1) << "still running 5 s after Ctrl-C, or killed: " << r.out;
  EXPECT_EQ(r.err, "Aborted!\n");
}

}  // namespace
