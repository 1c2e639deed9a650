// The execution report of a `korvane process` run: what the run hands to the e-mail side, through
// the real binary, a real SMTP server on 127.0.0.1 and the real PostgreSQL server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "email_test_support.hpp"
#include "pipeline_test_support.hpp"

namespace {

using namespace pipeline_test;

class ReportTest : public PipelineTest {
 protected:
  // Settings that send the report unencrypted and without login to `port`.
  nlohmann::ordered_json smtp_settings(int port, nlohmann::ordered_json changes = {}) {
    nlohmann::ordered_json email = {{"email_backend", "smtp"},
                                    {"email_from_addr", "korvane@example.com"},
                                    {"email_to_addrs", {"ops@example.com"}},
                                    {"smtp_server", "127.0.0.1"},
                                    {"smtp_port", port},
                                    {"smtp_starttls", false},
                                    {"smtp_auth", false},
                                    {"smtp_timeout", 10}};
    if (changes.is_object()) {
      for (const auto& [k, v] : changes.items()) email[k] = v;
    }
    return settings("data", email);
  }
};

// The report holds every line the run logged up to the end of the capture, and only those.
TEST_F(ReportTest, ReportCarriesTheRunLog) {
  email_test::ServerProcess smtp("smtp_server.py", {"--record", (dir_ / "mail.jsonl").string()});
  write_file(logs() / "10.7.7.1 good.log", simple_mlkii());
  write_file(logs() / "site.log", simple_mlkii());
  write_settings(smtp_settings(smtp.port()));

  const RunResult r = process();

  EXPECT_EQ(r.status, 0) << r.err;
  const auto mails = email_test::read_json_lines(dir_ / "mail.jsonl");
  ASSERT_EQ(mails.size(), 1u) << r.out;
  const std::string message = mails[0]["content"].get<std::string>();
  EXPECT_NE(message.find("Subject: Korvane - Execution Report - "), std::string::npos);
  const std::string content = body_text(message);
  EXPECT_NE(content.find("| INFO     | Processed '10.7.7.1 good.log': 4 records added"),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("| WARNING  | Skipped 'site.log': Invalid filename format"),
            std::string::npos);
  // The sender's own note comes after the capture: run log only.
  EXPECT_EQ(content.find("Execution report email sent successfully"), std::string::npos);
  const auto records = log_records(dir_ / "debug.log");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "INFO | Execution report email sent successfully");
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
}

// A fatal setup failure still closes the run properly and mails what happened.
TEST_F(ReportTest, FatalSetupFailureIsReported) {
  email_test::ServerProcess smtp("smtp_server.py", {"--record", (dir_ / "mail.jsonl").string()});
  write_file(logs() / "10.7.7.2 x.log", simple_mlkii());
  write_settings(smtp_settings(smtp.port()));

  const RunResult r = process_with_faults("list-eio");

  EXPECT_EQ(r.status, 1);
  const auto mails = email_test::read_json_lines(dir_ / "mail.jsonl");
  ASSERT_EQ(mails.size(), 1u);
  const std::string content = body_text(mails[0]["content"].get<std::string>());
  EXPECT_NE(content.find("| ERROR    | Unhandled exception in log processing setup: "),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("| ERROR    | Traceback: "), std::string::npos);
}

// A run killed mid-way (SIGKILL as it moves its second file) leaves its session log behind; the
// next run's report holds that run's own lines only, exactly those it wrote to the run log.
TEST_F(ReportTest, ReportAfterAKilledRunHoldsOnlyItsOwnLines) {
  email_test::ServerProcess smtp("smtp_server.py", {"--record", (dir_ / "mail.jsonl").string()});
  write_file(logs() / "10.7.7.4 k.log", simple_mlkii("4a4a"));
  write_file(logs() / "10.7.7.5 k.log", simple_mlkii("5a5a"));
  write_settings(smtp_settings(smtp.port()));

  const RunResult killed = process_with_faults("kill-at-rename:2");

  ASSERT_TRUE(was_killed(killed)) << "not killed: " << killed.out << killed.err;
  // What the killed run leaves: its first file's line in the session log.
  ASSERT_EQ(log_records(dir_ / "session_email.log").size(), 1u);
  const std::size_t killed_records = log_records(dir_ / "debug.log").size();

  const RunResult r = process();

  EXPECT_EQ(r.status, 0) << r.err;
  const auto mails = email_test::read_json_lines(dir_ / "mail.jsonl");
  ASSERT_EQ(mails.size(), 1u) << r.out;
  write_file(dir_ / "report.txt", body_text(mails[0]["content"].get<std::string>()));
  const auto run_log = log_records(dir_ / "debug.log");
  // The rerun's run-log lines up to the line of its one file, the last it logs before the capture
  // stops (the sender's notes follow).
  const auto last = std::find_if(
      run_log.begin() + static_cast<std::ptrdiff_t>(killed_records), run_log.end(),
      [](const std::string& rec) { return rec.starts_with("INFO | Processed '10.7.7."); });
  ASSERT_NE(last, run_log.end());
  const std::vector<std::string> own(run_log.begin() + static_cast<std::ptrdiff_t>(killed_records),
                                     last + 1);
  EXPECT_EQ(log_records(dir_ / "report.txt"), own);
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
}

// Lines that could not be written to the session log (a full disk) are never passed over in
// silence: the report says how many it lacks, and when not one line could be written, no report
// goes out and the console says so. The run itself is unchanged.
TEST_F(ReportTest, LinesLostWritingTheSessionLogAreReported) {
  struct Case {
    std::string faults;
    bool mailed;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"session-log-enospc:1", true, "space comes back after the first line"},
      {"session-log-enospc", false, "full for the whole run"},
  };
  email_test::ServerProcess smtp("smtp_server.py", {"--record", (dir_ / "mail.jsonl").string()});
  write_settings(smtp_settings(smtp.port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    drop_table();
    fs::remove_all(processed());
    fs::remove(dir_ / "mail.jsonl");
    write_file(logs() / "10.7.8.1 a.log", simple_mlkii("8a8a"));
    write_file(logs() / "10.7.8.2 b.log", simple_mlkii("8b8b"));

    const RunResult r = process_with_faults(c.faults);

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> console = sorted_lines(r.out);
    std::vector<std::string> expected = {"Processed '10.7.8.1 a.log': 4 records added",
                                         "Processed '10.7.8.2 b.log': 4 records added"};
    if (!c.mailed) {
      expected.insert(expected.begin(),
                      "No execution report was sent: not one of the run's log lines could be "
                      "written to the session log (2 lost); the console and debug.log may hold "
                      "them");
    }
    EXPECT_EQ(console, expected) << r.out;
    EXPECT_EQ(row_count(), 8);
    const auto mails = email_test::read_json_lines(dir_ / "mail.jsonl");
    if (!c.mailed) {
      EXPECT_TRUE(mails.empty());
      continue;
    }
    ASSERT_EQ(mails.size(), 1u) << r.out;
    write_file(dir_ / "report.txt", body_text(mails[0]["content"].get<std::string>()));
    const std::vector<std::string> report = log_records(dir_ / "report.txt");
    ASSERT_EQ(report.size(), 2u) << slurp(dir_ / "report.txt");
    EXPECT_TRUE(report[0].starts_with("INFO | Processed '10.7.8.")) << report[0];
    EXPECT_EQ(report[1],
              "WARNING | 1 log line of this run could not be written to the session log, so the "
              "execution report lacks it; the console and debug.log may hold it");
  }
}

// A session log that cannot be removed at the end stays behind with a warning in the run log;
// the report goes out and the run ends as it would have.
TEST_F(ReportTest, ASessionLogThatCannotBeRemovedIsAWarning) {
  email_test::ServerProcess smtp("smtp_server.py", {"--record", (dir_ / "mail.jsonl").string()});
  write_file(logs() / "10.7.8.3 c.log", simple_mlkii());
  write_settings(smtp_settings(smtp.port()));

  const RunResult r = process_with_faults("session-log-unlink");

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines_of(r.out),
            std::vector<std::string>{"Processed '10.7.8.3 c.log': 4 records added"});
  EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
  const auto mails = email_test::read_json_lines(dir_ / "mail.jsonl");
  ASSERT_EQ(mails.size(), 1u);
  const std::string report = body_text(mails[0]["content"].get<std::string>());
  EXPECT_NE(report.find("Processed '10.7.8.3 c.log': 4 records added"), std::string::npos);
  const auto records = log_records(dir_ / "debug.log");
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "WARNING | Could not remove the session log '" +
                          (dir_ / "session_email.log").string() + "': Permission denied"),
            records.end())
      << slurp(dir_ / "debug.log");
  EXPECT_TRUE(fs::exists(dir_ / "session_email.log"));
}

// A session log name that is no file of its own (a link to another file, a folder): the run
// stops before anything else with one line that says why (never a traceback), and what stands
// at the name is left as it was.
TEST_F(ReportTest, ASessionLogThatIsNoFileOfItsOwnIsRefusedAndLeftAlone) {
  struct Case {
    const char* why;
    void (*make)(const fs::path& session, const fs::path& other);
    std::string said;
    bool (*still_there)(const fs::path& session);
  };
  const std::vector<Case> cases = {
      {"a symbolic link to another file",
       [](const fs::path& s, const fs::path& o) { fs::create_symlink(o, s); }, "is a symbolic link",
       [](const fs::path& s) { return fs::is_symlink(s); }},
      {"a folder", [](const fs::path& s, const fs::path&) { fs::create_directories(s / "inside"); },
       "is not a regular file", [](const fs::path& s) { return fs::is_directory(s / "inside"); }},
  };
  email_test::ServerProcess smtp("smtp_server.py", {"--record", (dir_ / "mail.jsonl").string()});
  const fs::path session = dir_ / "session_email.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(session);
    write_file(logs() / "10.7.8.4 d.log", simple_mlkii());
    write_settings(smtp_settings(smtp.port()));
    write_file(dir_ / "precious.txt", "not a log\n");
    c.make(session, dir_ / "precious.txt");

    const RunResult r = process();

    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(lines_of(r.out),
              std::vector<std::string>{"The session log '" + session.string() + "' " + c.said +
                                       "; nothing is written through it"});
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir_ / "precious.txt"), "not a log\n");
    EXPECT_TRUE(c.still_there(session));
    EXPECT_TRUE(fs::exists(logs() / "10.7.8.4 d.log"));
    EXPECT_TRUE(email_test::read_json_lines(dir_ / "mail.jsonl").empty());
  }
  fs::remove_all(session);
}

// E-mail problems become the run's last console line, as warnings, and change nothing else.
TEST_F(ReportTest, EmailProblemsAreWarningsAfterTheRun) {
  struct Case {
    nlohmann::ordered_json changes;
    std::string last_line_prefix;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{{"email_to_addrs", nullptr}},
       "Email backend 'smtp' missing required fields: email_to_addrs",
       "no recipients"},
      {{{"smtp_port", 1}}, "Failed to send email via smtp: ", "server unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    drop_table();
    write_file(logs() / "10.7.7.3 x.log", simple_mlkii());
    write_settings(smtp_settings(2525, c.changes));

    const RunResult r = process();

    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "Processed '10.7.7.3 x.log': 4 records added");
    EXPECT_EQ(lines[1].rfind(c.last_line_prefix, 0), 0u) << lines[1];
    EXPECT_EQ(log_records(dir_ / "debug.log").back().rfind("WARNING | " + c.last_line_prefix, 0),
              0u);
    fs::remove(dir_ / "debug.log");
  }
}

}  // namespace
