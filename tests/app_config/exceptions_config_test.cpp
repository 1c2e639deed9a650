// The exception family's messages and flags, the constants, the log-kind map and the release.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvane/config.hpp"
#include "korvane/exceptions.hpp"
#include "korvane/version.hpp"
#include "marquetel/equip_data_log.hpp"
#include "marquetel/text.hpp"
#include "marquetel/xp4_log.hpp"

using namespace korvane;

namespace {

TEST(ExceptionsTest, MessagesAndRecoverableFlags) {
  struct Case {
    // Returning by value as the base type slices the derived exception down to a KorvaneException.
    // The text and the flag must therefore be stored in the base when the object is built; a
    // derived class that supplied them by overriding a virtual function would fail here.
    std::function<KorvaneException()> make;
    std::string message;
    bool recoverable;
  };
  // The recoverable flag defaults to false for the base and is false for SystemError; the other
  // derived classes in the table set it to true. Arguments go into the text as given: the line
  // break and quotes in the log name are not escaped, and the database URL is repeated exactly as
  // passed.
  const std::vector<Case> cases = {
      {[] { return KorvaneException("plain"); }, "plain", false},
      {[] { return KorvaneException("plain", true); }, "plain", true},
      {[] { return InvalidConfigError("bad file"); }, "bad file", true},
      {[] { return InvalidLogTypeError("a\n'b'.log", "no kind"); },
       "Invalid log type for 'a\n'b'.log': no kind", true},
      {[] { return InvalidFilenameFormatError("x.log", "<ip> name.log"); },
       "Invalid filename format for 'x.log'. Expected format: <ip> name.log", true},
      {[] { return LogTypeMismatchError("x.log", "data", "XP4SystemEventLog"); },
       "Log type mismatch for 'x.log': expected 'data', but found 'XP4SystemEventLog'", true},
      {[] { return EmailConfigurationError("smtp", {}); },
       "Email backend 'smtp' missing required fields: ", true},
      {[] { return EmailConfigurationError("smtp", {"email_pw"}); },
       "Email backend 'smtp' missing required fields: email_pw", true},
      {[] {
         // Two fields show the separator and that the names keep the order in which they were
         // passed.
         return EmailConfigurationError("smtp", {"email_pw", "smtp_server"});
       },
       "Email backend 'smtp' missing required fields: email_pw, smtp_server", true},
      {[] { return DatabaseError("db"); }, "db", true},
      {[] { return DatabaseConnectionError("postgresql://u:***@h/db"); },
       "Failed to connect to database 'postgresql://u:***@h/db'", true},
      {[] { return DatabaseConnectionError("postgresql://h/db", ""); },
       "Failed to connect to database 'postgresql://h/db'", true},
      {[] { return DatabaseConnectionError("postgresql://h/db", "refused"); },
       "Failed to connect to database 'postgresql://h/db': refused", true},
      {[] { return EmailSendError("mailtrap", "401"); }, "Failed to send email via mailtrap: 401",
       true},
      {[] { return SystemError("broken install"); }, "broken install", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const KorvaneException e = c.make();
    EXPECT_EQ(std::string(e.what()), c.message);
    // what() and message() have to agree, since callers may read either.
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.recoverable(), c.recoverable);
  }
}

// Tells whether a handler for the given type would catch what raise throws. The second clause
// swallows other exceptions so that they count as false instead of ending the test; a callable
// that throws nothing gives false too.
template <class Handler>
bool caught_by(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const Handler&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST(ExceptionsTest, FamiliesCatchTheirOwn) {
  // Each callable throws its concrete type directly, so nothing is sliced and the handlers see the
  // real class hierarchy.
  const auto config = [] { throw InvalidConfigError("x"); };
  const auto mismatch = [] { throw LogTypeMismatchError("f", "a", "b"); };
  const auto email_cfg = [] { throw EmailConfigurationError("smtp", {}); };
  const auto db_conn = [] { throw DatabaseConnectionError("u"); };
  const auto send = [] { throw EmailSendError("smtp", "r"); };
  const auto sys = [] { throw SystemError("s"); };
  EXPECT_TRUE(caught_by<UserInputError>(config));
  EXPECT_TRUE(caught_by<UserInputError>(mismatch));
  EXPECT_TRUE(caught_by<UserInputError>(email_cfg));
  EXPECT_FALSE(caught_by<UserInputError>(send));
  // A failed database connection belongs to two families, ConnectionError and DatabaseError, while
  // a failed e-mail belongs to the first alone. Code that handles both families must mind the
  // order of its catch clauses, because the first match wins.
  EXPECT_TRUE(caught_by<ConnectionError>(db_conn));
  EXPECT_TRUE(caught_by<ConnectionError>(send));
  EXPECT_TRUE(caught_by<DatabaseError>(db_conn));
  EXPECT_FALSE(caught_by<DatabaseError>(send));
  EXPECT_FALSE(caught_by<ConnectionError>(sys));
  // Every lambda has a type of its own, so std::function gives them a common one to loop over.
  for (const auto& raise :
       std::vector<std::function<void()>>{config, mismatch, email_cfg, db_conn, send, sys}) {
    // A handler does not match a base class that is ambiguous. DatabaseConnectionError, reachable
    // through two families, must therefore contain a single KorvaneException, or this check fails
    // for it.
    EXPECT_TRUE(caught_by<KorvaneException>(raise));
    // SystemError is unrelated to the standard std::system_error despite the similar name, so a
    // handler for the latter lets it pass.
    EXPECT_FALSE(caught_by<std::system_error>(raise));
  }
}

TEST(ConfigTest, ConstantsThatOtherPartsRelyOn) {
  // The count is in characters, not bytes: the warning sign U+26A0 takes three bytes in UTF-8 and
  // still has to count as one.
  EXPECT_EQ(marquetel::text::char_count(CONFIG.cli.SYMBOL_ERROR), 1u);
  EXPECT_EQ(marquetel::text::char_count(CONFIG.cli.SYMBOL_WARNING), 1u);
  EXPECT_EQ(CONFIG.cli.SYMBOL_WARNING, "\u26A0");
  EXPECT_EQ(CONFIG.settings.VALID_LOG_EXTENSIONS[0], ".log");
  EXPECT_EQ(CONFIG.settings.VALID_LOG_EXTENSIONS[1], ".txt");
  EXPECT_EQ(LoggingConfig::LEVEL_ERROR, "ERROR");
  EXPECT_EQ(CONFIG.logging.ROTATION_SIZE, "2 MB");
  EXPECT_EQ(to_string(LogType::crossing_system_event), "crossing_system_event");
  // Names are matched with their exact case: "data" is a log type and "Data" is not, and likewise
  // for "SMTP" below.
  EXPECT_EQ(parse_log_type("Data"), std::nullopt);
  EXPECT_EQ(parse_email_backend_type("SMTP"), std::nullopt);
  EXPECT_EQ(parse_email_backend_type("mailtrap"), EmailBackendType::mailtrap);
}

TEST(ConfigTest, LogTypeMapIsCompleteWithoutFillingAndInOrder) {
  init_log_type_map();  // changes nothing
  // ASSERT ends the test on a wrong size, so the indexing below cannot run past the end.
  ASSERT_EQ(LOG_TYPE_MAP.size(), 2u);
  EXPECT_EQ(LOG_TYPE_MAP[0].first, "data");
  // Addresses are compared, so the map must point to the very object log_kind() returns, not to an
  // equal copy.
  EXPECT_EQ(LOG_TYPE_MAP[0].second, &marquetel::SignalDataLog::log_kind());
  EXPECT_EQ(LOG_TYPE_MAP[1].first, "crossing_system_event");
  EXPECT_EQ(LOG_TYPE_MAP[1].second, &marquetel::XP4SystemEventLog::log_kind());
}

// Every kind has its own registry entry, and every name read back gives the same kind, so a kind
// added to the enum without an entry (or with a copied one) is caught here.
TEST(ConfigTest, RegistryHoldsEveryLogTypeOnce) {
  ASSERT_EQ(LOG_TYPE_REGISTRY.size(), LOG_TYPES.size());
  for (LogType type : LOG_TYPES) {
    const LogTypeInfo& info = log_type_info(type);
    SCOPED_TRACE(std::string(info.name));
    EXPECT_EQ(info.type, type);
    // If two entries shared a name, reading it back could give just one of their types, and the
    // loop would fail for the other.
    EXPECT_EQ(parse_log_type(info.name), type);
    EXPECT_NE(info.log_kind, nullptr);
  }
  EXPECT_EQ(log_type_choices(), "'data' or 'crossing_system_event'");
  EXPECT_EQ(email_backend_choices(), "'smtp' or 'mailtrap'");
  // "2 MB" is decimal, 2 x 1,000,000 bytes, and not 2 x 1,048,576 = 2,097,152.
  EXPECT_EQ(ROTATION_SIZE_BYTES, 2'000'000u);
}

TEST(VersionTest, RecordedReleaseOrFallback) {
  EXPECT_EQ(get_version(), KORVANE_RELEASE);
  EXPECT_EQ(version_string(), KORVANE_RELEASE);
  EXPECT_EQ(recorded_release("korvane"), std::optional<std::string>(KORVANE_RELEASE));
  EXPECT_EQ(recorded_release("someone-else"), std::nullopt);
  // A package without a recorded release yields nullopt, and the caller supplies the fallback;
  // recorded_release does not do so itself.
  EXPECT_EQ(recorded_release("other").value_or(std::string(FALLBACK_VERSION)), "0.1.0");
}

}  // namespace
