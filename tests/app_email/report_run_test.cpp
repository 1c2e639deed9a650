// The execution report at the end of a real `korvane process` run, against outside services
// that misbehave: the korvane binary in a scratch folder whose log folder is empty (the run
// reaches no database and still mails its one warning), a local HTTPS stand-in for the sending
// API and a local SMTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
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
      {"deep", email_test::streamed_reply(200, {{R"({"success": true, "message_ids": )", 1},
                                                {"[", 200'000},
                                                {"]", 200'000},
                                                {"}", 1}})},
      {"huge", email_test::streamed_reply(200, {{"[", 1}, {"0,", 150'000'000}, {"0]", 1}})},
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
    EXPECT_LT(peak_kib, 64 * 1024);
  }
}

}  // namespace
