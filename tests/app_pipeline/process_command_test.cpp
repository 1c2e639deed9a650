// `korvane process` end to end: the real binary in a temporary working folder against the real
// PostgreSQL server. Console lines, run-log records, moved files, stored rows and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_test_support.hpp"

namespace {

using namespace pipeline_test;
using Lines = std::vector<std::string>;

const std::string kBadName =
    "Invalid filename format for 'site 10.1.1.3.log'. Expected format: filename must start with "
    "valid IPv4 address (e.g., '192.168.1.1 logname.txt')";

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One folder with every way a file can go: two good data logs of two kinds of recorder, a name
// without an address, a log of the other kind, a file of no known kind, a file that cannot be
// decoded, a file whose identical copy is already processed, one whose processed namesake differs,
// and entries that are not listed at all.
TEST_F(PipelineTest, MixedFolderLoadsGoodFilesAndReportsEveryOther) {
  write_file(logs() / "10.1.1.1 good.log", simple_mlkii());
  write_file(logs() / "10.1.1.2 vpm3.LOG",
             "ElectroLogIXS VPM-3 Processor\nData Log                03-12-24    07:00:00\n"
             "EPT CRC      5d3a\nEPT Checksum 91c4\n\n"
             "03-11-24 18:40:05\n    XR_1=F\n03-11-24 18:39:58\n    XR_1=T   YR_2=T\n");
  write_file(logs() / "site 10.1.1.3.log", simple_mlkii());
  write_file(logs() / "10.1.1.4 xp4.txt", xp4_system_event_log());
  write_file(logs() / "10.1.1.5 notes.txt", "shopping list\nnothing to see\n");
  write_file(logs() / "10.1.1.6 bad.log", simple_mlkii() + "SIG_C (bit 3) is SET \x81\n");
  write_file(logs() / "10.1.1.7 dup.log", simple_mlkii("3c4d"));
  write_file(processed() / "10.1.1.7 dup.log", simple_mlkii("3c4d"));
  write_file(logs() / "10.1.1.8.log", simple_mlkii("5e6f"));
  write_file(processed() / "10.1.1.8.log", "an older, different log\n");
  // Not listed: another extension, a name whose only dot leads it, a folder with a log name.
  write_file(logs() / "10.1.1.9 capture.cap", simple_mlkii());
  write_file(logs() / "..log", simple_mlkii());
  fs::create_directories(logs() / "10.1.1.10 folder.log");
  write_settings(settings("data"));

  const RunResult r = process();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sorted_lines(r.out),
            sorted_lines("Processed '10.1.1.1 good.log': 4 records added\n"
                         "Processed '10.1.1.2 vpm3.LOG': 4 records added\n"
                         "Skipped 'site 10.1.1.3.log': " +
                         kBadName +
                         "\n"
                         "Skipped '10.1.1.4 xp4.txt': Log type mismatch for '10.1.1.4 xp4.txt': "
                         "expected 'SignalDataLog', but found 'XP4SystemEventLog'\n"
                         "Skipped '10.1.1.5 notes.txt': Invalid log type for '10.1.1.5 notes.txt': "
                         "Log type not identified\n"
                         "\u26A0 Error processing 10.1.1.6 bad.log, continuing with next item.\n"
                         "Processed '10.1.1.7 dup.log': 4 records added\n"
                         "Processed '10.1.1.8.log': 4 records added\n"));
  EXPECT_EQ(row_count(), 4 + 4 + 4 + 4);

  // Refused and failed files stay; loaded ones are moved; the identical duplicate is deleted and
  // the kept copy untouched; the differing one goes in beside its namesake.
  for (const char* stays : {"site 10.1.1.3.log", "10.1.1.4 xp4.txt", "10.1.1.5 notes.txt",
                            "10.1.1.6 bad.log", "10.1.1.9 capture.cap", "..log"}) {
    EXPECT_TRUE(fs::exists(logs() / stays)) << stays;
  }
  for (const char* moved :
       {"10.1.1.1 good.log", "10.1.1.2 vpm3.LOG", "10.1.1.7 dup.log", "10.1.1.8.log"}) {
    EXPECT_FALSE(fs::exists(logs() / moved)) << moved;
    EXPECT_TRUE(fs::exists(processed() / moved)) << moved;
  }
  EXPECT_EQ(slurp(processed() / "10.1.1.7 dup.log"), simple_mlkii("3c4d"));
  EXPECT_EQ(slurp(processed() / "10.1.1.8.log"), "an older, different log\n");
  EXPECT_EQ(slurp(processed() / "10.1.1.8 (2).log"), simple_mlkii("5e6f"));

  // The run log has the boundary's two records for the undecodable file and the move notes,
  // which never reach the console.
  const Lines records = log_records(dir_ / "debug.log");
  EXPECT_TRUE(contains(records,
                       "WARNING | '10.1.1.7 dup.log' already exists in processed folder, removing "
                       "original"));
  EXPECT_TRUE(contains(records,
                       "WARNING | '10.1.1.8.log' already exists in processed folder with different "
                       "content, kept both: moved in as '10.1.1.8 (2).log'"));
  bool unhandled = false;
  for (const std::string& rec : records) {
    if (rec.rfind("ERROR | Unhandled exception in 10.1.1.6 bad.log: ", 0) == 0) unhandled = true;
  }
  EXPECT_TRUE(unhandled);
  EXPECT_TRUE(contains(records, "ERROR | Traceback: Traceback (most recent call last):"));
  EXPECT_EQ(r.out.find("already exists"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
}

// Nothing is stored twice: the same logs brought back add nothing, in the data and in the
// crossing-system-event table alike.
TEST_F(PipelineTest, ReloadedFilesAddNothing) {
  struct Case {
    std::string logs_type;
    std::string name;
    std::string text;
    int first_load;
  };
  const std::vector<Case> cases = {
      {"data", "10.2.2.1 signals.log", simple_mlkii(), 4},
      {"crossing_system_event", "10.2.2.2 events.log", xp4_system_event_log(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logs_type);
    drop_table();
    fs::remove_all(processed());
    write_file(logs() / c.name, c.text);
    write_settings(settings(c.logs_type));

    RunResult r = process();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Processed '" + c.name + "': " + std::to_string(c.first_load) + " records added\n");
    EXPECT_EQ(row_count(), c.first_load);

    fs::remove_all(processed());  // so the reloaded file is moved, not deduplicated
    write_file(logs() / c.name, c.text);
    r = process();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Processed '" + c.name + "': 0 records added\n");
    EXPECT_EQ(row_count(), c.first_load);
    EXPECT_TRUE(fs::exists(processed() / c.name));
  }
}

// Records added are the change of the whole table's row count: the end-of-log rows that a load
// deletes count against the rows it inserts, so a load can report a negative number.
TEST_F(PipelineTest, RecordsAddedIsTheNetChangeOfTheTable) {
  const std::string crc = "7a7a";
  struct Step {
    std::string name;
    std::vector<MlkBlock> blocks;
    int records_added;
    const char* why;
  };
  const std::vector<Step> steps = {
      {"10.3.3.3 late.log",
       {{"03/01/24 12:00:00.0 PM", {"SIG_A (bit 1) is SET"}},
        {"03/01/24 01:00:00.0 PM", {"SIG_B (bit 2) is SET"}}},
       3,
       "A at noon, end-of-log rows for A (no state) and B at 13:00"},
      {"10.3.3.3 old.log",
       {{"03/01/24 08:00:00.0 AM", {"SIG_C (bit 3) is SET", "SIG_D (bit 4) is SET"}},
        {"03/01/24 09:00:00.0 AM", {"SIG_C (bit 3) is clear"}}},
       4,
       "C and D at 08:00, end-of-log rows for C and D (no state) at 09:00"},
      {"10.3.3.3 mid.log",
       {{"03/01/24 08:00:00.0 AM", {"SIG_C (bit 3) is SET"}},
        {"03/01/24 12:00:00.0 PM", {"SIG_A (bit 1) is SET"}}},
       -1,
       "nothing new; noon is covered already, so the stateless end-of-log row of D goes"},
      {"10.3.3.3 mid again.log",
       {{"03/01/24 08:00:00.0 AM", {"SIG_C (bit 3) is SET"}},
        {"03/01/24 12:00:00.0 PM", {"SIG_A (bit 1) is SET"}}},
       0,
       "the same log again changes nothing"},
  };
  write_settings(settings("data"));
  std::int64_t total = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    write_file(logs() / s.name, mlkii_log(crc, s.blocks));
    const RunResult r = process();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Processed '" + s.name + "': " + std::to_string(s.records_added) +
                         " records added\n");
    total += s.records_added;
    EXPECT_EQ(row_count(), total);
  }
}

// Runs that stop before the file loop: each reports one line, exits 0 and leaves the files.
TEST_F(PipelineTest, EarlyStopsReportAndExitZero) {
  write_file(dir_ / "not_a_folder", "x");
  struct Case {
    nlohmann::ordered_json changes;
    bool with_log_file;
    std::string out;  // exact console output, or the start of it when `prefix`
    bool prefix;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{{"logs_type", "everything"}},
       true,
       "Configuration validation failed:\n",
       true,
       "invalid settings"},
      {{{"processed_path", "not_a_folder/processed"}},
       true,
       "Could not create processed folder 'not_a_folder/processed': Not a directory\n",
       false,
       "processed folder cannot be made"},
      {{{"server_port", 1}},
       false,
       "There were no files of type ('.log', '.txt') found in logs.\n",
       false,
       "no log files: no connection is even tried (the port is closed)"},
      {{{"server_port", 1}},
       true,
       "Failed to connect to database 'postgresql+libpq://",
       true,
       "unreachable database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(logs());
    fs::create_directories(logs());
    if (c.with_log_file) write_file(logs() / "10.4.4.4 x.log", simple_mlkii());
    write_settings(settings("data", c.changes));

    const RunResult r = process();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.prefix) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.out.find(server_->password), std::string::npos) << "password shown";
    if (c.with_log_file) {
      EXPECT_TRUE(fs::exists(logs() / "10.4.4.4 x.log"));
    }
    EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
    EXPECT_FALSE(table_exists());
  }
  // The no-files run made the processed folder all the same.
  EXPECT_TRUE(fs::is_directory(processed()));
}

// A failure of the setup that no step expects (the log folder cannot be listed) ends the program
// with 1 after the closing steps.
TEST_F(PipelineTest, UnexpectedSetupFailureIsFatal) {
  write_file(logs() / "10.5.5.5 x.log", simple_mlkii());
  write_settings(settings("data"));

  const RunResult r = process_with_faults("list-eio");

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\u274C A fatal error occurred during log processing setup that caused the script to "
            "stop. See 'debug.log' for details.\n");
  const Lines records = log_records(dir_ / "debug.log");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().rfind("ERROR | Unhandled exception in log processing setup: ", 0), 0u)
      << records.front();
  EXPECT_TRUE(fs::exists(logs() / "10.5.5.5 x.log"));
  EXPECT_FALSE(fs::exists(dir_ / "session_email.log"));
}

// A login that may connect but not create tables: the run says the table could not be made,
// not that the database could not be reached, and stops as a connection failure does.
TEST_F(PipelineTest, TableThatCannotBeCreatedIsReportedAsSuch) {
  const std::string role = "nocreate_" + std::to_string(::getpid());
  admin_->execute("DROP ROLE IF EXISTS " + role, {}, "role");
  admin_->execute("CREATE ROLE " + role + " LOGIN PASSWORD 'nocreate-pw'", {}, "role");
  write_file(logs() / "10.6.6.6 x.log", simple_mlkii());
  write_settings(settings("data", {{"server_username", role}, {"server_password", "nocreate-pw"}}));

  const RunResult r = process();

  admin_->execute("DROP ROLE " + role, {}, "role");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Failed to create table '" + table_ + "' in database 'postgresql+libpq://" +
                       role + ":***@" + server_->host + ":" + server_->port + "/" +
                       server_->database + "': ERROR:  permission denied for schema public\n");
  EXPECT_TRUE(contains(log_records(dir_ / "debug.log"),
                       "ERROR | Failed to create table '" + table_ + "' in database " +
                           "'postgresql+libpq://" + role + ":***@" + server_->host + ":" +
                           server_->port + "/" + server_->database +
                           "': ERROR:  permission denied for schema public"));
  EXPECT_TRUE(fs::exists(logs() / "10.6.6.6 x.log"));
  EXPECT_FALSE(table_exists());
}

TEST(ProcessHelp, KeyListsAreShownAsLaidOut) {
  const std::string cmd = "COLUMNS=80 '" KORVANE_BINARY "' process --help 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  for (const char* line : {
           "Usage: korvane process [OPTIONS] CONFIG_FILE",
           "    server_driver       Database driver: mssql+odbc (SQL Server) or postgresql+libpq",
           "    email_reply_to_addr  Optional Reply-To address for any email backend",
           "    smtp_timeout        SMTP connection timeout in seconds (1-3600; defaults to 30)",
           "    \"server_driver\": \"postgresql+libpq\", \"server_path\": \"localhost\",",
       }) {
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n---\n" << out;
  }
  EXPECT_EQ(out.find('\b'), std::string::npos);
}

}  // namespace
