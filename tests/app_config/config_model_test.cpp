// Building ProcessLogsConfig from settings objects, and loading settings files.
#include "korvane/models/config_model.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "korvane/config_loader.hpp"
#include "korvane/exceptions.hpp"
#include "marquetel/errors.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using korvane::ConfigLoader;
using korvane::ProcessLogsConfig;

namespace {

// Each test works inside its own folder, which holds two folders and a plain file. Settings can
// then use short relative paths, and reports can be compared word for word. The working directory
// belongs to the whole process, so these tests must not run side by side in threads.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can leave the test folder before deleting it.
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("korvane_cfg_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "done");
    // A path that exists but is not a folder, for the cases that need one.
    std::ofstream(dir_ / "readme.txt") << "x";
    // Comes last because changing into a folder that does not exist yet throws.
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    // A test may have taken rights away from the folder, and remove_all could then not empty it.
    // Rights are added to this folder alone, so a test that locks something deeper has to unlock
    // it itself.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Holds just the seven required keys with valid values. A test that changes one key can
  // therefore put any failure down to that change.
  static json good() {
    return json::parse(R"({
      "logs_path": "logs", "logs_type": "data", "database_name": "db", "table_name": "t",
      "server_driver": "postgresql", "server_path": "localhost", "server_query": {}
    })");
  }

  // The report of building `settings`, or "" when it builds.
  static std::string report(const json& settings) {
    // Only a ValidationError becomes a report. Any other exception leaves this function and fails
    // the test, so a wrong exception type cannot pass for a report.
    try {
      ProcessLogsConfig::from_json(settings);
      return "";
    } catch (const marquetel::ValidationError& e) {
      return e.what();
    }
  }

  void write(const std::string& name, const std::string& bytes) {
    // Binary mode writes the bytes as given, which matters for the files with carriage returns and
    // raw non-ASCII bytes. The temporary stream closes at the end of the statement, so the file is
    // complete on return.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  fs::path old_cwd_;
  fs::path dir_;
};

// Builds the full report for a single failure: the heading in the singular, the key's location,
// then the message indented by two spaces. Items inside a key are located with a dot, as in
// "email_to_addrs.1".
std::string one(const std::string& loc, const std::string& msg) {
  return "1 validation error for ProcessLogsConfig\n" + loc + "\n  " + msg;
}

// `before`, a NUL, then `after`.
json nul(const std::string& before, const std::string& after) {
  // The NUL is added by count, because a literal with "\0" in it would be cut there when turned
  // into a std::string.
  return before + std::string(1, '\0') + after;
}
constexpr const char* kHoldsNul = "Input should not contain a null character";

TEST_F(SettingsTest, FieldFailuresTable) {
  struct Case {
    const char* key;
    json value;            // discarded value: remove the key
    std::string expected;  // the whole report, "" when the settings build
  };
  // A discarded value can stand for "no such key" because no settings value has that type. Null
  // could not, since null is itself an input the table tests.
  const json absent = json(json::value_t::discarded);
  // The two ports follow different rules. server_port takes a JSON integer and refuses "5432" and
  // 5432.0, while the SMTP numbers also take numeric text and whole floats, so " +3600 " loads. A
  // value like 1e20 must be reported as out of range. Null is accepted for optional keys such as
  // email_pw but refused for smtp_starttls. Choices such as logs_type must match exactly, with no
  // trimming and no change of case, whereas a path like " no_such//sub/ " is trimmed and tidied to
  // "no_such/sub".
  const std::vector<Case> cases = {
      {"logs_path", absent, one("logs_path", "Field required")},
      {"logs_path", " no_such//sub/ ", one("logs_path", "Log path does not exist: no_such/sub")},
      {"logs_path", "readme.txt/", one("logs_path", "Log path must be a directory: readme.txt")},
      {"logs_path", "", ""},  // the working directory
      {"logs_path", 5, one("logs_path", "Input is not a valid path")},
      {"logs_type", "Data", one("logs_type", "Input should be 'data' or 'crossing_system_event'")},
      {"logs_type", " data", one("logs_type", "Input should be 'data' or 'crossing_system_event'")},
      {"logs_type", "crossing_system_event", ""},
      {"database_name", "   ", one("database_name", "String should have at least 1 character")},
      {"database_name", 12, one("database_name", "Input should be a valid string")},
      {"database_name", nullptr, one("database_name", "Input should be a valid string")},
      {"server_query", absent, one("server_query", "Field required")},
      {"server_query", json::parse(R"({"driver": 18})"),
       one("server_query.driver", "Input should be a valid string")},
      {"server_query", "x", one("server_query", "Input should be a valid dictionary")},
      {"server_port", "5432", one("server_port", "Input should be a valid integer")},
      {"server_port", 5432.0, one("server_port", "Input should be a valid integer")},
      {"server_port", true, one("server_port", "Input should be a valid integer")},
      {"server_port", 0, one("server_port", "Input should be greater than or equal to 1")},
      {"server_port", 65536, one("server_port", "Input should be less than or equal to 65535")},
      {"server_port", 65535, ""},
      {"server_port", nullptr, ""},
      {"smtp_port", 587.5,
       one("smtp_port", "Input should be a valid integer, got a number with a fractional part")},
      {"smtp_port", "58x7",
       one("smtp_port", "Input should be a valid integer, unable to parse string as an integer")},
      {"smtp_port", "0", one("smtp_port", "Input should be greater than or equal to 1")},
      {"smtp_port", 1e20, one("smtp_port", "Input should be less than or equal to 65535")},
      {"smtp_port", false, one("smtp_port", "Input should be a valid integer")},
      {"smtp_timeout", 3601, one("smtp_timeout", "Input should be less than or equal to 3600")},
      {"smtp_timeout", " +3600 ", ""},
      {"smtp_starttls", nullptr, one("smtp_starttls", "Input should be a valid boolean")},
      {"smtp_auth", "true", one("smtp_auth", "Input should be a valid boolean")},
      {"processed_path", "", one("processed_path", "processed_path cannot be empty")},
      {"processed_path", " \u00a0", one("processed_path", "processed_path cannot be empty")},
      {"processed_path", "readme.txt",
       one("processed_path", "Processed path must be a directory: readme.txt")},
      {"processed_path", "not_yet/made", ""},
      {"processed_path", nullptr, ""},
      {"email_backend", "SMTP", one("email_backend", "Input should be 'smtp' or 'mailtrap'")},
      {"email_to_addrs", json::array(),
       one("email_to_addrs", "email_to_addrs must contain at least one email address")},
      {"email_to_addrs", "a@example.com", one("email_to_addrs", "Input should be a valid list")},
      {"email_to_addrs", json::parse(R"(["a@example.com", "b@localhost"])"),
       one("email_to_addrs.1",
           "value is not a valid email address: The part after the @-sign is not valid. It "
           "should have a period.")},
      {"email_pw", " \t", one("email_pw", "Token/password cannot be empty")},
      {"email_pw", nullptr, ""},
      {"mailtrap_token", "  ", one("mailtrap_token", "Token/password cannot be empty")},
      {"smtp_server", "   ", one("smtp_server", "smtp_server cannot be empty")},
      {"smtp_server", "smtp relay.example.com",
       one("smtp_server", "smtp_server cannot contain whitespace")},
      {"smtp_server", "smtp\u00a0relay\u000bexample.com", ""},
      // A NUL would cut the text short where it reaches C: another database, another driver, a
      // shorter password. The report names the key and never shows the text.
      {"database_name", nul("k", "v"), one("database_name", kHoldsNul)},
      {"server_driver", nul("postgresql+libpq", "x"), one("server_driver", kHoldsNul)},
      {"logs_type", nul("data", ""), one("logs_type", kHoldsNul)},
      {"server_password", nul("Pw-", "Hidden-7702"), one("server_password", kHoldsNul)},
      {"email_pw", nul("", "Hidden-7703"), one("email_pw", kHoldsNul)},
      {"mailtrap_token", nul("Tok-", "Hidden-7704"), one("mailtrap_token", kHoldsNul)},
      {"server_query", json::object({{"application_name", nul("k", "v")}}),
       one("server_query.application_name", kHoldsNul)},
      {"server_query", json::object({{std::string("sslmode\0x", 9), "disable"}}),
       one("server_query", kHoldsNul)},
      {"email_to_addrs", json::array({nul("a@example.com", "b")}),
       one("email_to_addrs.0", kHoldsNul)},
      {"logs_path", nul("logs", "x"), one("logs_path", "Path must not contain a null character")},
      {"Logs_Path", "x", ""},  // unknown keys are ignored
      {"processed_folder", "x", ""},
  };
  for (const Case& c : cases) {
    // dump works for the discarded value too, and it escapes a NUL, so every case leaves a
    // readable trace.
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // Each case starts from a fresh copy, so changes do not pile up from one row to the next.
    json settings = good();
    if (c.value.is_discarded()) {
      settings.erase(c.key);
    } else {
      settings[c.key] = c.value;
    }
    // The whole report is compared, so an additional failure next to the expected one is caught as
    // well.
    EXPECT_EQ(report(settings), c.expected);
  }
}

TEST_F(SettingsTest, OneReportListsEveryFailureInFieldOrder) {
  json settings = good();
  // Set before logs_path, yet reported after it: the order comes from the fields and not from the
  // settings object.
  settings["smtp_port"] = 0;
  settings["logs_path"] = "missing";
  settings["processed_path"] = "missing";  // same folder, but only field failures are reported
  // The middle address is valid, so the locations 0 and 2 show that items keep their place in the
  // list. The four failures are logs_path, these two addresses and smtp_port.
  settings["email_to_addrs"] = json::parse(R"(["bad", "ok@example.com", "a@b.test"])");
  EXPECT_EQ(report(settings),
            "4 validation errors for ProcessLogsConfig\n"
            "logs_path\n  Log path does not exist: missing\n"
            "email_to_addrs.0\n  value is not a valid email address: An email address must have "
            "an @-sign.\n"
            "email_to_addrs.2\n  value is not a valid email address: The part after the @-sign is "
            "a special-use or reserved name that cannot be used with email.\n"
            "smtp_port\n  Input should be greater than or equal to 1");
}

TEST_F(SettingsTest, SecretsNeverAppearInReports) {
  json settings = good();
  // All three secrets have the wrong type, which guarantees a failure for each one and gives a
  // careless report the chance to quote the value.
  settings["server_password"] = 12345678;
  settings["email_pw"] = json::array({"hunter2"});
  settings["mailtrap_token"] = json::object({{"tok", "s3cr3t"}});
  const std::string r = report(settings);
  // Without this check an empty report would pass the searches below.
  EXPECT_NE(r, "");
  EXPECT_EQ(r.find("12345678"), std::string::npos);
  EXPECT_EQ(r.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.find("s3cr3t"), std::string::npos);
}

TEST_F(SettingsTest, ProcessedPathMustNotBeLogsPath) {
  // This rule concerns two fields together, so the report has no location line between the heading
  // and the message.
  const std::string same =
      "1 validation error for ProcessLogsConfig\n"
      "  processed_path must not be the same folder as logs_path";
  fs::create_directory_symlink(dir_ / "logs", dir_ / "link");
  // Five spellings of one folder: a trailing slash, an absolute path, a leading dot, a symbolic
  // link and a detour through another folder. Comparing the texts would miss them, so the check
  // has to find out where the paths really lead.
  for (const std::string& p :
       {std::string("logs/"), (dir_ / "logs").string(), std::string("./logs"), std::string("link"),
        std::string("done/../logs")}) {
    SCOPED_TRACE(p);
    json settings = good();
    settings["processed_path"] = p;
    EXPECT_EQ(report(settings), same);
  }
  json inside = good();
  // A folder inside the log folder is a different folder and allowed, even though it does not
  // exist yet.
  inside["processed_path"] = "logs/processed";
  EXPECT_EQ(report(inside), "");
}

// A bind mount of the log folder is the same folder under another path.
TEST_F(SettingsTest, ProcessedPathBindMountedFromLogsPathIsTheSameFolder) {
  // The mount point has to exist before the mount.
  fs::create_directories(dir_ / "mirror");
  // Root may be refused a mount too, for instance in a container, so a failed mount also skips the
  // test.
  if (::geteuid() != 0 ||
      ::mount((dir_ / "logs").c_str(), (dir_ / "mirror").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts need root";
  }
  json settings = good();
  settings["processed_path"] = "mirror";
  // Taken while the mount is in place. The mount is then removed before the check, because
  // TearDown could not delete a folder that is still a mount point.
  const std::string r = report(settings);
  ::umount2((dir_ / "mirror").c_str(), MNT_DETACH);
  EXPECT_EQ(r,
            "1 validation error for ProcessLogsConfig\n"
            "  processed_path must not be the same folder as logs_path");
}

TEST_F(SettingsTest, ValuesAreTrimmedAndNormalised) {
  json settings = good();
  settings["logs_path"] = " ./logs//";
  // The leading character is a wide space outside ASCII, so trimming has to know Unicode white
  // space.
  settings["database_name"] = "\u3000 db \t";
  settings["server_query"] = json::parse(R"({" TrustServerCertificate ": " yes ", "driver": "x"})");
  // An empty user name is a value and stays one, unlike the password, which is absent and loads as
  // no value.
  settings["server_username"] = "";
  // The no-break spaces at the ends are trimmed, but the one inside the name stays.
  settings["smtp_server"] = "\u00a0 smtp\u00a0relay.example.com \t";
  settings["smtp_port"] = "587";
  settings["smtp_timeout"] = 30.0;
  // The display name and brackets are dropped. The domain is put in lower case, while the part
  // before the @ keeps its capitals.
  settings["email_from_addr"] = "  Report Bot <Bot@EXAMPLE.com> ";
  settings["email_to_addrs"] =
      json::parse(R"(["\"Ops, night\" <x@b\u00dcro.example>", "Jos\u0065\u0301@example.com"])");
  const ProcessLogsConfig c = ProcessLogsConfig::from_json(settings);
  EXPECT_EQ(c.logs_path, fs::path("logs"));
  EXPECT_EQ(c.database_name, "db");
  // A fatal check, because the next lines index into the list.
  ASSERT_EQ(c.server_query.size(), 2u);
  EXPECT_EQ(c.server_query[0],
            (std::pair<std::string, std::string>{"TrustServerCertificate", "yes"}));
  EXPECT_EQ(c.server_query[1].first, "driver");
  EXPECT_EQ(c.server_username, std::optional<std::string>(""));
  EXPECT_EQ(c.server_password, std::nullopt);
  EXPECT_EQ(c.smtp_server, std::optional<std::string>("smtp\u00a0relay.example.com"));
  EXPECT_EQ(c.smtp_port, 587);
  EXPECT_EQ(c.smtp_timeout, 30);
  // Neither switch is in the settings, so both show their default of true.
  EXPECT_TRUE(c.smtp_starttls);
  EXPECT_TRUE(c.smtp_auth);
  EXPECT_EQ(c.email_from_addr, std::optional<std::string>("Bot@example.com"));
  ASSERT_TRUE(c.email_to_addrs.has_value());
  EXPECT_EQ((*c.email_to_addrs)[0], "x@b\u00fcro.example");
  // The letter and its combining accent become the single character U+00E9, so both ways of typing
  // the address give the same text.
  EXPECT_EQ((*c.email_to_addrs)[1], "Jos\u00e9@example.com");  // NFC
  // With no processed_path the folder is "processed" under logs_path.
  EXPECT_EQ(c.processed_folder(), fs::path("logs/processed"));

  json here = good();
  here["logs_path"] = "";
  // An empty logs_path means the working directory, so the result must be the relative "processed"
  // and not "/processed" at the root.
  EXPECT_EQ(ProcessLogsConfig::from_json(here).processed_folder(), fs::path("processed"));
}

TEST_F(SettingsTest, QueryKeysEqualOnceTrimmedAreOneOption) {
  json settings = good();
  // The two sslmode keys differ only in their spaces. Once trimmed they are one option, which
  // keeps the place of the first and takes the value of the last, so sslmode comes before driver
  // with the value "require".
  settings["server_query"] =
      json::parse(R"({"sslmode ": "disable", "driver": "x", " sslmode": " require "})");
  const ProcessLogsConfig c = ProcessLogsConfig::from_json(settings);
  EXPECT_EQ(c.server_query, (std::vector<std::pair<std::string, std::string>>{
                                {"sslmode", "require"}, {"driver", "x"}}));
}

TEST_F(SettingsTest, BackendMetadata) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ProcessLogsConfig::get_required_fields_for_backend("smtp"),
            (V{"email_pw", "smtp_server"}));
  EXPECT_EQ(ProcessLogsConfig::get_required_fields_for_backend("mailtrap"), V{"mailtrap_token"});
  // Backend names must match exactly, and an unknown one gives an empty list instead of an
  // exception.
  EXPECT_EQ(ProcessLogsConfig::get_required_fields_for_backend("SMTP"), V{});
  // email_pw is needed only while smtp_auth is on, and the result names that switch.
  EXPECT_EQ(ProcessLogsConfig::get_required_when("email_pw"),
            std::optional<std::string>("smtp_auth"));
  // No value means the field has no such condition. An unknown field name throws instead, so the
  // two cases cannot be confused.
  EXPECT_EQ(ProcessLogsConfig::get_required_when("smtp_server"), std::nullopt);
  EXPECT_THROW(ProcessLogsConfig::get_required_when("nope"), std::out_of_range);
  // A new setting has to raise this number and join the name list in the table test below.
  EXPECT_EQ(ProcessLogsConfig::field_names().size(), 22u);
}

// The settings table drives from_json, the help and the backends' rules: each key must sit at its
// enumerator's index, under its own name, and the help must list the keys as it always has.
TEST(SettingsFieldTable, FollowsTheEnumAndTheDeclarationOrder) {
  const auto& fields = korvane::settings_fields();
  const auto& names = ProcessLogsConfig::field_names();
  // A fatal check, because the loop uses one index for both lists.
  ASSERT_EQ(names.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(std::string(fields[i].name));
    // A field's enumerator serves as its index in the table, so a row inserted at a different
    // place from its enumerator is caught here.
    EXPECT_EQ(static_cast<std::size_t>(fields[i].field), i);
    // Compares addresses: the lookup must return the table's own row and not a different row or a
    // copy.
    EXPECT_EQ(&korvane::settings_field(fields[i].field), &fields[i]);
    EXPECT_EQ(names[i], fields[i].name);
    // Every row needs both functions, and a row added without one of them fails here.
    EXPECT_NE(fields[i].load, nullptr);
    EXPECT_NE(fields[i].is_missing, nullptr);
  }
  const std::vector<std::string_view> expected = {
      "logs_path",       "logs_type",      "database_name",       "table_name",
      "server_driver",   "server_path",    "server_query",        "server_username",
      "server_password", "server_port",    "processed_path",      "email_backend",
      "email_from_addr", "email_to_addrs", "email_reply_to_addr", "email_pw",
      "smtp_server",     "smtp_port",      "smtp_starttls",       "smtp_auth",
      "smtp_timeout",    "mailtrap_token"};
  EXPECT_EQ(names, expected);
}

TEST(SettingsFieldTable, HelpListsTheKeysAsBefore) {
  // True selects the seven required keys and false the optional ones. The second line of
  // server_query starts at column 22, below the text of the first.
  EXPECT_EQ(
      korvane::settings_help_lines(true),
      "  logs_path           Path to folder containing logs to parse\n"
      "  logs_type           Type of logs: 'data' or 'crossing_system_event'\n"
      "  database_name       Name of the database\n"
      "  table_name          Name of the database table\n"
      "  server_driver       Database driver: mssql+odbc (SQL Server) or postgresql+libpq\n"
      "  server_path         Database server path (e.g., COMP-NAME\\SQLEXPRESS01 or "
      "192.168.1.1)\n"
      "  server_query        Additional parameters (e.g., {\"driver\": \"ODBC Driver 18 for SQL "
      "Server\"}\n"
      "                      for SQL Server; {} or e.g. {\"sslmode\": \"require\"} for "
      "PostgreSQL)\n");
  // Names are padded to 18 characters and followed by two spaces. email_reply_to_addr has 19, so
  // its text starts one column further right than the others.
  EXPECT_EQ(
      korvane::settings_help_lines(false),
      "  server_username     Username for server login (PostgreSQL: the role name)\n"
      "  server_password     Password for server login (omit for Windows authentication)\n"
      "  server_port         Database server port (1-65535; defaults to the driver's default)\n"
      "  processed_path      Folder processed logs are moved to (default: "
      "<logs_path>/processed)\n"
      "  email_backend       Email backend: 'smtp' or 'mailtrap'\n"
      "  email_from_addr     Email address for sending reports\n"
      "  email_to_addrs      List of recipient email addresses\n"
      "  email_reply_to_addr  Optional Reply-To address for any email backend\n"
      "  email_pw            SMTP password (required when smtp_auth is true)\n"
      "  smtp_server         SMTP server address\n"
      "  smtp_port           SMTP server port (defaults to 587)\n"
      "  smtp_starttls       Upgrade SMTP with STARTTLS (defaults to true)\n"
      "  smtp_auth           Authenticate with email_from_addr/email_pw (defaults to true)\n"
      "  smtp_timeout        SMTP connection timeout in seconds (1-3600; defaults to 30)\n"
      "  mailtrap_token      Mailtrap API token\n");
}

// ---------------------------------------------------------------------------------------------
// The loader

TEST_F(SettingsTest, LoaderMessages) {
  const std::string ok = good().dump();
  // The extension may be in any case, so this one loads. "site.json.bak" ends in another
  // extension, and ".json" counts as a name without one.
  write("site.JSON", ok);
  write("site.json.bak", ok);
  write(".json", ok);
  write("empty.json", "");
  write("blank.json", " \r\n\t");
  write("extra.json", "{}\r\n {}");
  // The closing brace is char 17: one brace, eleven characters for the quoted key, the colon, the
  // newline and three spaces come before it. The newline is char 13, which makes it column 4.
  write("missing_value.json", "{\"logs_path\":\n   }");
  write("trailing.json", "{\"a\": 1,}");
  write("nan.json", "{\"a\": NaN}");
  // Well-formed JSON, but the number is too large for a double, so it gets a message of its own.
  write("huge.json", "{\"a\": 1e400}");
  write("invalid.json", "{\"smtp_port\": 0}");
  // The doubled backslash puts a JSON escape into the file, which keeps its bytes ASCII while the
  // loaded name still contains the accented letter.
  write("escaped.json",
        "{\"logs_path\": \"logs\", \"logs_type\": \"data\", \"database_name\": \"d\\u00e9\","
        " \"table_name\": \"t\", \"server_driver\": \"p\", \"server_path\": \"h\", "
        "\"server_query\": {}}");
  struct Case {
    std::string path;
    std::string message;  // "" when it loads
  };
  // A missing file is reported before its extension is looked at, as "nothing.txt" shows. Paths
  // are tidied in the messages, so "./nothing.json" appears without its dot. The eight failures of
  // invalid.json are the seven required keys it lacks and its smtp_port.
  const std::vector<Case> cases = {
      {"nothing.txt", "Config file not found: nothing.txt"},
      {"./nothing.json", "Config file not found: nothing.json"},
      {"site.json.bak", "Config file must have .json extension: site.json.bak"},
      {".json", "Config file must have .json extension: .json"},
      {"empty.json",
       "Invalid JSON syntax in empty.json: Expecting value: line 1 column 1 (char 0)"},
      {"blank.json",
       "Invalid JSON syntax in blank.json: Expecting value: line 2 column 2 (char 3)"},
      {"extra.json", "Invalid JSON syntax in extra.json: Extra data: line 2 column 2 (char 4)"},
      {"missing_value.json",
       "Invalid JSON syntax in missing_value.json: Expecting value: line 2 column 4 (char 17)"},
      {"trailing.json",
       "Invalid JSON syntax in trailing.json: Expecting property name enclosed in double quotes: "
       "line 1 column 9 (char 8)"},
      {"nan.json", "Invalid JSON syntax in nan.json: Expecting value: line 1 column 7 (char 6)"},
      {"huge.json",
       "Invalid JSON syntax in huge.json: Number out of range: line 1 column 7 (char 6)"},
      {"invalid.json",
       "Configuration validation failed:\n8 validation errors for ProcessLogsConfig\n"
       "logs_path\n  Field required\nlogs_type\n  Field required\ndatabase_name\n  Field required\n"
       "table_name\n  Field required\nserver_driver\n  Field required\nserver_path\n  Field "
       "required\n"
       "server_query\n  Field required\nsmtp_port\n  Input should be greater than or equal to 1"},
      {"site.JSON", ""},
      {"escaped.json", ""},
      {"./site.JSON/", ""},  // a trailing separator still names the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.message.empty()) {
      EXPECT_NO_THROW(ConfigLoader(c.path).load());
    } else {
      EXPECT_THROW_MSG(ConfigLoader(c.path).load(), korvane::InvalidConfigError, c.message);
    }
  }
  // Loading without an error is not enough here, since the escape must also have been decoded.
  EXPECT_EQ(ConfigLoader("escaped.json").load().database_name, "d\u00e9");
}

TEST_F(SettingsTest, LoaderFailuresThatPassThrough) {
  // A file must be pure ASCII, so a byte order mark is refused at its first byte, before the empty
  // object behind it matters.
  write("bom.json", "\xEF\xBB\xBF{}");
  write("accent.json", "{\"database_name\": \"d\xC3\xA9\"}");
  // Valid JSON that is not an object fails as a TypeError and not as a syntax error.
  write("array.json", "[1, 2]");
  // The name passes as a settings file, so the failure comes from its being a folder.
  fs::create_directory(dir_ / "folder.json");
  EXPECT_THROW_MSG(ConfigLoader("bom.json").load(), marquetel::DecodeError,
                   "'ascii' codec can't decode byte 0xef in position 0: ordinal not in range(128)");
  EXPECT_THROW(ConfigLoader("accent.json").load(), marquetel::DecodeError);
  EXPECT_THROW(ConfigLoader("array.json").load(), marquetel::TypeError);
  EXPECT_THROW(ConfigLoader("folder.json").load(), fs::filesystem_error);
}

TEST_F(SettingsTest, LoaderKeepsTheCauseOfAnInvalidFile) {
  write("invalid.json", "{\"smtp_port\": 0}");
  try {
    ConfigLoader("invalid.json").load();
    // Reached only when load returns normally, which would otherwise let the test pass without
    // checking anything.
    FAIL() << "loaded";
  } catch (const korvane::InvalidConfigError& e) {
    // rethrow_if_nested does nothing when there is no nested exception, so this fails if the
    // loader drops the cause.
    EXPECT_THROW(std::rethrow_if_nested(e), marquetel::ValidationError);
  }
}

TEST_F(SettingsTest, UnreadableFileIsNamedWithoutItsFolder) {
  // Permission bits do not stop root, so the file would open and the test could not see the
  // failure.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::create_directory(dir_ / "sub");
  write("sub/locked.json", "{}");
  fs::permissions(dir_ / "sub/locked.json", fs::perms::none);
  // The message gives the file name without "sub/", unlike the not-found message, which shows the
  // path.
  EXPECT_THROW_MSG(ConfigLoader("sub/locked.json").load(), korvane::InvalidConfigError,
                   "Config file locked.json could not be opened: Permission denied");
}

TEST_F(SettingsTest, FindConfigSearchesDepthFirstAndSurvivesLinkCycles) {
  fs::create_directories(dir_ / "tree/a/deep");
  fs::create_directories(dir_ / "tree/b");
  write("tree/a/deep/site.json", "{}");
  // Differs from the other file only in its capital letter, so the searches below also show that
  // case counts.
  write("tree/b/Site.json", "{}");
  // The link leads back to the top of the tree, so a search that followed it blindly would go
  // round in circles.
  fs::create_directory_symlink(dir_ / "tree", dir_ / "tree/b/loop");
  write("local.json", "{}");

  // A file that the name reaches from the working directory wins over the tree and is returned as
  // given, without the folder.
  EXPECT_EQ(ConfigLoader::find_config("local.json", dir_ / "tree"), fs::path("local.json"));
  EXPECT_EQ(ConfigLoader::find_config("site.json", dir_ / "tree"), dir_ / "tree/a/deep/site.json");
  // Neither file has this exact spelling, and a near match is not offered.
  EXPECT_EQ(ConfigLoader::find_config("SITE.json", dir_ / "tree"), std::nullopt);
  EXPECT_EQ(ConfigLoader::find_config("", dir_ / "tree"), std::nullopt);
  // The tree does contain a/deep/site.json, but the search compares file names alone, so a name
  // with a folder in it finds nothing there.
  EXPECT_EQ(ConfigLoader::find_config("deep/site.json", dir_ / "tree"), std::nullopt);
  EXPECT_EQ(ConfigLoader::find_config("Site.json", dir_ / "tree"), dir_ / "tree/b/Site.json");
}

TEST_F(SettingsTest, FindConfigStopsAtAFolderItCannotList) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  fs::create_directories(dir_ / "tree/closed");
  fs::permissions(dir_ / "tree/closed", fs::perms::none);
  // A folder that cannot be listed raises an error. Skipping it would report the file as absent
  // although part of the tree was not searched.
  EXPECT_THROW(ConfigLoader::find_config("x.json", dir_ / "tree"), fs::filesystem_error);
  // TearDown restores rights on the top folder alone, so this one has to be opened again here or
  // remove_all could not list it.
  fs::permissions(dir_ / "tree/closed", fs::perms::owner_all);
}

}  // namespace
