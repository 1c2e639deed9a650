// The application's built-in constants, the closed sets of log kinds and e-mail backends that a
// settings file may name, and the registry of log kinds: per kind its name and the equipment-log
// class its files must be. The database worker of each kind is chosen in the database layer
// (korvane/db/log_worker_factory.hpp), which sits above this one.
//
// Everything that does not vary from site to site lives in the one immutable record `CONFIG`,
// read as CONFIG.<group>.<NAME>, e.g. CONFIG.logging.RETENTION_COUNT. What varies per site comes
// from the settings file (korvane/models/config_model.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/log.hpp"

namespace marquetel {
struct LogKind;
}

namespace korvane {

// Console styling.
struct CLIConfig {
  const std::string_view COLOR_ERROR = "red";  // errors and the fatal-error line
  const std::string_view COLOR_CRITICAL = "bright_red";
  const std::string_view COLOR_WARNING = "yellow";  // warnings and the non-fatal error line
  const std::string_view COLOR_INFO = "green";
  const std::string_view COLOR_DEBUG = "cyan";
  const std::string_view SYMBOL_ERROR = "\u274C";    // one code point: cross mark
  const std::string_view SYMBOL_WARNING = "\u26A0";  // one code point, no variation selector
};

// Column names and widths of the two database tables.
struct DatabaseConfig {
  const std::string_view COL_LOC_ID = "loc_id";
  const std::string_view COL_LOC_IP = "loc_ip";
  const std::string_view COL_DATE_TIME = "date_time";
  const std::string_view COL_VAR_NAME = "var_name";
  const std::string_view COL_VAR_STATE = "var_state";
  const std::string_view COL_IS_END_OF_LOG = "is_end_of_log";
  const std::string_view COL_PK_ID = "pk_id";
  const int LOC_ID_LENGTH = 8;     // characters of loc_id
  const int LOC_IP_LENGTH = 15;    // characters of loc_ip (a dotted IPv4 address)
  const int VAR_NAME_LENGTH = 50;  // characters of var_name
};

// Defaults of the e-mailed execution report and the session log it is made from.
struct EmailConfig {
  const int DEFAULT_SMTP_PORT = 587;
  const int DEFAULT_SMTP_TIMEOUT = 30;  // seconds
  // "{date}" is replaced by the local date and time as "%Y-%m-%d %H:%M".
  const std::string_view SUBJECT_TEMPLATE = "Korvane - Execution Report - {date}";
  // The session log, in the working directory.
  const std::string_view EMAIL_LOG_FILENAME = run_log::kSessionFileName;
  const std::string_view EMAIL_LOG_ENCODING = "utf-8";
};

struct FileConfig {
  // The run log, in the working directory.
  const std::string_view DEBUG_LOG_FILENAME = run_log::kFileName;
};

// The run log and the level names of the application logger.
struct LoggingConfig {
  const std::string_view DEFAULT_LEVEL = LEVEL_NAMES[static_cast<int>(run_log::kDefaultLevel)];
  // Decimal megabytes: 2,000,000 bytes (ROTATION_SIZE_BYTES).
  const std::string_view ROTATION_SIZE = run_log::kRotationSize;
  const int RETENTION_COUNT = run_log::kRetentionCount;  // rotated run-log files kept
  const std::string_view LOG_FORMAT =
      "{time:YYYY-MM-DD HH:mm:ss} | <level>{level: <8}</level> | {message}";

  // The level names, lowest to highest. Constants of the group, not fields of a record.
  static constexpr std::string_view LEVEL_DEBUG = LEVEL_NAMES[static_cast<int>(Level::debug)];
  static constexpr std::string_view LEVEL_INFO = LEVEL_NAMES[static_cast<int>(Level::info)];
  static constexpr std::string_view LEVEL_WARNING = LEVEL_NAMES[static_cast<int>(Level::warning)];
  static constexpr std::string_view LEVEL_ERROR = LEVEL_NAMES[static_cast<int>(Level::error)];
  static constexpr std::string_view LEVEL_CRITICAL = LEVEL_NAMES[static_cast<int>(Level::critical)];
};

// Naming of settings files, log files and the processed folder.
struct SettingsConfig {
  const std::string_view CONFIG_FILE_EXTENSION = ".json";
  const std::string_view PROCESSED_FOLDER_NAME = "processed";
  // Compared with a file's extension in lower case. Not the library's own list of accepted
  // extensions, which also holds ".cap".
  const std::array<std::string_view, 2> VALID_LOG_EXTENSIONS = {".log", ".txt"};
};

struct AppConfig {
  const CLIConfig cli{};
  const DatabaseConfig database{};
  const EmailConfig email{};
  const FileConfig files{};
  const LoggingConfig logging{};
  const SettingsConfig settings{};
};

// The one instance.
inline constexpr AppConfig CONFIG{};

// The log kinds a settings file may name in `logs_type`, in this order.
enum class LogType { data, crossing_system_event };
inline constexpr std::array<LogType, 2> LOG_TYPES = {LogType::data, LogType::crossing_system_event};

// What the settings know about one log kind. Adding a kind means adding it to LogType, giving it
// an entry in LOG_TYPE_REGISTRY, from which the tables of this header derive, and giving it its
// database worker in LOG_WORKER_CLASSES (korvane/db/log_worker_factory.hpp), which the build
// checks for every kind.
struct LogTypeInfo {
  LogType type;
  std::string_view name;  // the `logs_type` text
  // The library class that a log file of this kind must be or derive from.
  const marquetel::LogKind& (*log_kind)();
};

// One entry per LogType, at the index of its enumerator.
extern const std::array<LogTypeInfo, LOG_TYPES.size()> LOG_TYPE_REGISTRY;
const LogTypeInfo& log_type_info(LogType type) noexcept;

// "data" / "crossing_system_event".
std::string_view to_string(LogType type) noexcept;
// The kind named exactly (letter case and white space included) by `name`; nullopt otherwise.
std::optional<LogType> parse_log_type(std::string_view name) noexcept;
// The kind names quoted and joined as a settings message or the help lists them:
// "'data' or 'crossing_system_event'".
std::string log_type_choices();

// The e-mail backends a settings file may name in `email_backend`, in this order, each with its
// name. The e-mail layer (korvane/email/registry.hpp) builds them from a table of its own, which
// the build checks against this one.
enum class EmailBackendType { smtp, mailtrap };
struct EmailBackendName {
  EmailBackendType type;
  std::string_view name;  // the `email_backend` text
};
inline constexpr std::array<EmailBackendName, 2> EMAIL_BACKEND_NAMES = {{
    {EmailBackendType::smtp, "smtp"},
    {EmailBackendType::mailtrap, "mailtrap"},
}};
// "smtp" / "mailtrap".
constexpr std::string_view to_string(EmailBackendType type) noexcept {
  for (const EmailBackendName& backend : EMAIL_BACKEND_NAMES)
    if (backend.type == type) return backend.name;
  return {};
}
// The backend named exactly by `name`; nullopt otherwise.
std::optional<EmailBackendType> parse_email_backend_type(std::string_view name) noexcept;

// Each log kind's name with the library class that a log file of that kind must be or derive
// from (test with LogKind::is_or_derives_from), in order: "data" -> SignalDataLog and
// "crossing_system_event" -> XP4SystemEventLog. A view of LOG_TYPE_REGISTRY, complete from the
// start of the program.
using LogTypeMap = std::vector<std::pair<std::string, const marquetel::LogKind*>>;
extern const LogTypeMap LOG_TYPE_MAP;

// Does nothing: LOG_TYPE_MAP needs no filling. Kept so that start-up reads as it always has.
void init_log_type_map() noexcept;

// The e-mail backend names quoted and joined: "'smtp' or 'mailtrap'".
std::string email_backend_choices();

}  // namespace korvane
